/*
 * Seals the bootloader metadata block, whose place and length come from two symbols: CRC-32C over
 * all but its last four bytes, stored in those four bytes least significant byte first. An image
 * without the section succeeds untouched. A missing symbol, a block shorter than the CRC, or
 * section data smaller than the block is refused before any byte changes.
 */
#include "crypto/kvcrc.h"
#include "elf/kvnames.h"
#include "sign/kvsign.h"

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {
constexpr uint32_t CRC_SIZE = 4;
}

KvErr PatchBootloaderMetadata(KvElfFile& file) {
    Elf_Scn* scn = binforge::elf::GetSectionEx(&file, SEC_NAME_BTLDR_META);
    if (scn == nullptr)
        return KvErr();
    const std::wstring section = binforge::str_to_wstr(SEC_NAME_BTLDR_META);

    GElf_Sym addrSym;
    GElf_Sym lenSym;
    if (!file.GetSymbol(SYM_NAME_BTLDR_META_START, &addrSym) ||
        !file.GetSymbol(SYM_NAME_BTLDR_META_LEN, &lenSym))
        return KvErr(KvErr::FAILURE,
                     L"ERROR patching bootloader metadata: ELF section %ls found, but one or both "
                     L"symbols %ls and %ls are missing",
                     section.c_str(), binforge::str_to_wstr(SYM_NAME_BTLDR_META_START).c_str(),
                     binforge::str_to_wstr(SYM_NAME_BTLDR_META_LEN).c_str());

    const uint32_t length = static_cast<uint32_t>(lenSym.st_value);
    // Example: start 0x2000, length 0x40 gives 0x203C. This value only appears in messages; the
    // bytes are addressed by offset within the section's first data block.
    const uint32_t crcAddress = static_cast<uint32_t>(addrSym.st_value) + length - CRC_SIZE;

    // Without room for the CRC inside the block, storing it would hit the bytes before the
    // section's start.
    if (length < CRC_SIZE)
        return KvErr(KvErr::FAILURE,
                     L"ERROR patching bootloader metadata: %ls is %u, too short to hold the "
                     L"%u-byte CRC",
                     binforge::str_to_wstr(SYM_NAME_BTLDR_META_LEN).c_str(), length, CRC_SIZE);

    Elf_Data* data = file.GetFirstData(scn);
    // The whole block must lie in the first data block, so both the covered bytes and the CRC slot
    // are within d_buf.
    if (data == nullptr || data->d_buf == nullptr || data->d_size < length)
        return KvErr(KvErr::FAILURE,
                     L"No allocated block of memory to update with bootloader checksum at 0x%lx",
                     static_cast<unsigned long>(crcAddress));

    uint8_t stored[CRC_SIZE];
    if (!file.ReadData(scn, length - CRC_SIZE, CRC_SIZE, stored).IsOK())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: section %ls: Unable to access checksum memory at 0x%lx",
                     section.c_str(), static_cast<unsigned long>(crcAddress));

    uint8_t* bytes = static_cast<uint8_t*>(data->d_buf);
    // Covers offsets [0, length - 4) of the data block, so a CRC already stored in the slot never
    // enters the sum.
    const uint32_t crc = Compute32bitCRC(bytes, bytes + (length - CRC_SIZE));
    // Little-endian: a CRC of 0x12345678 is stored as 78 56 34 12.
    for (uint32_t i = 0; i < CRC_SIZE; ++i)
        bytes[length - CRC_SIZE + i] = static_cast<uint8_t>(crc >> (8 * i));

    binforge::print_out(L"SUCCESS: calculated CRC-32C over ELF section " + section +
                        L" and stored\n");
    // Marked dirty only after the bytes change, so a later write includes the new CRC.
    file.DirtyData(data);
    return KvErr();
}

} // namespace cmd
} // namespace fwpost
