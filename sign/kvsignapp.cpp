// The application signature: gathers the verify range and stores the scheme's signature.
#include "convert/kvmemorymap.h"
#include "elf/elfmeta.h"
#include "elf/kvnames.h"
#include "sign/kvsign.h"
#include "support/fileutil.h"
#include "support/limits.h"

#include <algorithm>
#include <cstring>
#include <new>

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {

namespace {

// The verify range [start, start + length) as device memory holds it: the fill byte, overlaid
// by every byte a segment writes inside the range, later headers winning.
KvErr GatherVerifyRange(const KvElfFile& file, uint64_t start, uint32_t length, uint8_t fillByte,
                        std::vector<uint8_t>& image) {
    try {
        binforge::AssignLarge(image, length, fillByte);
    } catch (const std::bad_alloc&) {
        return KvErr(KvErr::FAILURE, L"Not enough memory for the %u-byte verify range", length);
    }
    return binforge::elf::DeviceBytes(file, start, length, fillByte, image.data());
}

// The verify range as stretches of the image where its bytes lie in memory, with `fill` (a
// block of fill bytes) for the gaps, so a large range is not copied. False when two segments in
// the range overlap or a segment's bytes are not in one block: GatherVerifyRange then.
bool ChainVerifyRange(const KvElfFile& file, uint64_t start, uint32_t length,
                      const std::vector<uint8_t>& fill, crypto::ByteChain& chain) {
    struct Piece {
        uint64_t offset;
        const uint8_t* bytes;
        uint64_t count;
    };
    std::vector<Piece> pieces;
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        uint64_t from = 0, offset = 0, count = 0;
        if (!binforge::elf::IsDeviceSegment(phdr, file.m_phdrs) ||
            !binforge::elf::SegmentPartInRange(phdr, start, length, &from, &offset, &count))
            continue;
        const uint8_t* bytes = file.PhdrBytes(phdr, from, count);
        if (bytes == nullptr)
            return false;
        pieces.push_back({offset, bytes, count});
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    uint64_t at = 0;
    auto addFill = [&](uint64_t upTo) {
        for (; at < upTo; at += std::min<uint64_t>(fill.size(), upTo - at))
            chain.Append(crypto::ByteView(fill.data(), std::min<uint64_t>(fill.size(), upTo - at)));
    };
    for (const Piece& piece : pieces) {
        if (piece.offset < at)
            return false; // later headers win where segments overlap
        addFill(piece.offset);
        chain.Append(crypto::ByteView(piece.bytes, piece.count));
        at = piece.offset + piece.count;
    }
    addFill(length);
    return true;
}

// The verify range must lie inside one memory the image declares or, without a memory map,
// inside the image's loadable extent.
KvErr CheckVerifyRange(const KvElfFile& file, uint64_t start, uint32_t length) {
    const uint64_t end = start + length;
    if (end < start)
        return KvErr(KvErr::FAILURE, L"ERROR: the verify range at 0x%llX of 0x%X bytes wraps",
                     static_cast<unsigned long long>(start), length);
    const std::vector<MemoryTriple> mems = GetMemories(file);
    for (const MemoryTriple& memory : mems) {
        const uint64_t low = std::get<0>(memory);
        const uint64_t high = low + std::get<1>(memory);
        if (high >= low && start >= low && end <= high)
            return KvErr();
    }
    if (!mems.empty())
        return KvErr(
            KvErr::FAILURE,
            L"ERROR: the verify range 0x%llX to 0x%llX lies outside every memory the image "
            L"declares",
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (!binforge::elf::IsLoadableSegment(phdr))
            continue;
        const uint64_t size = std::max(phdr.p_memsz, phdr.p_filesz);
        low = std::min(low, phdr.p_paddr);
        high = std::max(high, phdr.p_paddr + size);
    }
    if (length != 0 && (low > high || start < low || end > high))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the verify range 0x%llX to 0x%llX lies beyond the loadable extent of "
                     L"the image",
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return KvErr();
}

// The signature is stored after the range is signed: a range that holds any byte of its slot
// would no longer be the range signed, and no signature stored there could verify.
KvErr CheckRangeAvoidsSignatureSlot(const KvElfFile& file, uint64_t start, uint32_t length) {
    GElf_Shdr shdr;
    if (file.GetShdr(SEC_NAME_APP_SIGNATURE, &shdr) < 0 || shdr.sh_size == 0 || length == 0)
        return KvErr();
    uint64_t slot = binforge::elf::GetPhdrAddressForSection(file, shdr);
    if (slot == binforge::elf::INVALID_ADDR)
        slot = shdr.sh_addr;
    // Differences, so neither end wraps at the top of the space.
    const bool meets = slot >= start ? slot - start < length : start - slot < shdr.sh_size;
    if (!meets)
        return KvErr();
    return KvErr(KvErr::FAILURE,
                 L"ERROR: the verify range 0x%llX to 0x%llX overlaps the signature slot %ls at "
                 L"0x%llX to 0x%llX; no signature stored there could verify",
                 static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(start + length),
                 binforge::str_to_wstr(SEC_NAME_APP_SIGNATURE).c_str(),
                 static_cast<unsigned long long>(slot),
                 static_cast<unsigned long long>(slot + shdr.sh_size));
}

} // namespace

namespace cmd {

using crypto::CipherType;
using crypto::HashType;
using crypto::SecureMacType;

KvErr SignAppStoreInSignatureSection(KvElfFile& file, const crypto::Scheme& scheme,
                                     const crypto::KeySource& keys, uint8_t fillByte,
                                     std::vector<uint8_t>* bytesToSign) {
    const SecureMacType mac = scheme.mac;
    const HashType hash = scheme.hash;
    const std::wstring section = binforge::str_to_wstr(SEC_NAME_APP_SIGNATURE);
    if (mac == SecureMacType::UNSPECIFIED && hash == HashType::UNSPECIFIED) {
        if (file.GetSection(SEC_NAME_APP_SIGNATURE) != nullptr)
            binforge::print_out(L"ELF section " + section +
                                L" found, but no hash specified. Skipping application signature\n");
        return KvErr();
    }
    if (file.GetSection(SEC_NAME_APP_SIGNATURE) == nullptr)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: A digital signature request was made, but the %ls ELF section does "
                     L"not exist",
                     section.c_str());
    binforge::print_out(L"Found section " + section + L", attempting to sign application\n");

    GElf_Sym startSym;
    GElf_Sym lengthSym;
    if (!file.GetSymbol(SYM_NAME_APP_VERIFY_START, &startSym) ||
        !file.GetSymbol(SYM_NAME_APP_VERIFY_LEN, &lengthSym))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: attempting to sign application, but one or both  of '%ls' and '%ls' "
                     L"symbols are missing",
                     binforge::str_to_wstr(SYM_NAME_APP_VERIFY_START).c_str(),
                     binforge::str_to_wstr(SYM_NAME_APP_VERIFY_LEN).c_str());
    const uint64_t start = startSym.st_value;
    const uint32_t length = static_cast<uint32_t>(lengthSym.st_value);
    // Where the range lies, then its size: both before it is built.
    KvErr status = CheckVerifyRange(file, start, length);
    if (status.IsOK())
        status = CheckRangeAvoidsSignatureSlot(file, start, length);
    if (!status.IsOK())
        return status;
    // The range is built in memory and written out whole; damaged symbols could ask for GiB.
    if (lengthSym.st_value > binforge::MAX_VERIFY_RANGE)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the verify range of 0x%llX bytes is larger than 0x%llX bytes",
                     static_cast<unsigned long long>(lengthSym.st_value),
                     static_cast<unsigned long long>(binforge::MAX_VERIFY_RANGE));

    // The range is read as the rebuilt layout places it.
    status = binforge::elf::AdjustHeaders(&file, false, 0xFFFFFFFF, true);
    if (!status.IsOK())
        return status;
    status = file.Settle();
    if (!status.IsOK())
        return status;

    std::vector<uint8_t> image;
    const std::vector<uint8_t> fill(std::min<uint32_t>(length, 64 * 1024), fillByte);
    crypto::ByteChain range;
    if (!ChainVerifyRange(file, start, length, fill, range)) {
        status = GatherVerifyRange(file, start, length, fillByte, image);
        if (!status.IsOK())
            return status;
        range = crypto::ByteChain(image);
    }

    if (hash == HashType::CRC && mac == SecureMacType::UNSPECIFIED &&
        scheme.cipher != CipherType::UNSPECIFIED) {
        binforge::print_err(L"WARNING: this tool does not currently support secure signing "
                            L"using CRC checksums\n");
        binforge::print_err(L"         Signing application with un-encrypted CRC checksum\n");
    }
    // The range goes to libcrypto from memory; each step is described on the console as it
    // starts, never with key material.
    const auto report = [](const std::wstring& line) { binforge::print_out(line + L"\n"); };
    if (bytesToSign != nullptr) {
        // External signing: the signer outside gets these bytes; nothing is stored here.
        return crypto::BytesToSign(scheme, range, *bytesToSign, report);
    }
    std::vector<uint8_t> signature;
    status = crypto::ComputeSignature(scheme, keys, range, signature, report);
    if (status.IsOK())
        status = StoreDataInSection(&file, SEC_NAME_APP_SIGNATURE, std::move(signature));

    if (status.IsOK())
        binforge::print_out(L"SUCCESS: application signature calculated and stored in section "
                            L".kv_app_signature\n");
    return status;
}

} // namespace cmd

KvErr StoreDataInSection(KvElfFile* file, const std::string& sectionName,
                         std::vector<uint8_t> bytes) {
    const std::wstring name = binforge::str_to_wstr(sectionName);
    Elf_Scn* scn = binforge::elf::GetSectionEx(file, sectionName);
    if (scn == nullptr)
        return KvErr(KvErr::FAILURE, L"Section %ls of ELF file %ls does not exist", name.c_str(),
                     file->m_fileName.c_str());
    Elf_Data* data = file->GetFirstData(scn);
    if (data == nullptr)
        return KvErr(KvErr::FAILURE, L"%ls: elf_getdata() failed : %ls.", file->m_fileName.c_str(),
                     binforge::elf::ElfErrorText().c_str());
    if (bytes.size() > data->d_size)
        return KvErr(KvErr::FAILURE, L"%ls contains fewer than %u bytes", name.c_str(),
                     static_cast<unsigned>(bytes.size()));
    if (data->d_buf == nullptr)
        return KvErr(KvErr::FAILURE, L"%ls does not have a loadable section", name.c_str());
    if (!bytes.empty())
        std::memcpy(data->d_buf, bytes.data(), bytes.size());
    file->DirtyData(data);
    return KvErr();
}

} // namespace fwpost
