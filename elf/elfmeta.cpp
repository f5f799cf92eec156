#include "elf/elfmeta.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "support/fileutil.h"

namespace binforge {
namespace elf {

namespace {

// Segment bytes are summed through one buffer of this size: large reads, bounded memory.
constexpr size_t READ_PIECE = 1 << 20;
constexpr uint64_t CHECKSUM_SECTION_SIZE = 2;
constexpr uint64_t META_SECTION_SIZE = 12;
// Highest address that still gets a program header when not every section does.
constexpr uint64_t PROGRAM_HEADER_LIMIT = 0x80000000;

// Start addresses of the device regions whose sections never occupy program memory.
constexpr uint64_t UNALLOCATED_REGIONS[] = {CUSTNVL_ADDR,   WOLATCH_ADDR, CHECKSUM_ADDR,
                                            FLASHPROT_ADDR, META_ADDR,    CHIPPROT_ADDR};

std::wstring Widen(const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

void PrintLine(const std::wstring& line) {
    print_out(line + L"\n");
    std::fflush(stdout);
}

// The first data block of the named section, created zero-filled at `address` when the image
// has no such section. Fails when the block holds fewer than `minSize` bytes.
KvErr GetFieldBlock(KvElfFile* file, const char* name, uint64_t address, uint64_t minSize,
                    Elf_Data** block) {
    Elf_Scn* scn = GetSectionEx(file, name);
    if (scn == nullptr) {
        PrintLine(L"No ELF section " + Widen(name) + L" found, creating one");
        scn = CreateNewSection(file->m_elf, name, address, minSize);
    }
    Elf_Data* data = file->GetFirstData(scn);
    if (data == nullptr)
        return KvErr(KvErr::FAILURE, L"elf_getdata() failed : %s.", ElfErrorMessage());
    // A section without file contents (SHT_NOBITS) has nothing to store into.
    if (data->d_buf == nullptr || data->d_size < minSize)
        return KvErr(KvErr::FAILURE, L"%ls contains fewer than %u bytes", Widen(name).c_str(),
                     static_cast<unsigned>(minSize));
    *block = data;
    return KvErr();
}

uint32_t ReadBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteBigEndian32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

bool IsUnallocatedRegionStart(uint64_t address) {
    return std::find(std::begin(UNALLOCATED_REGIONS), std::end(UNALLOCATED_REGIONS), address) !=
           std::end(UNALLOCATED_REGIONS);
}

KvErr SectionCount(const KvElfFile& file, size_t* count) {
    if (elf_getshdrnum(file.m_elf, count) != 0)
        return KvErr(KvErr::FAILURE, L"elf_getshdrnum() failed: %s", ElfErrorMessage());
    return KvErr();
}

// Step 1: device-region sections (and an oversized loader-metadata section) lose SHF_ALLOC.
KvErr ClearDeviceRegionAlloc(KvElfFile* file, bool keepLoaderMeta, uint32_t loaderMetaLimit) {
    size_t count = 0;
    KvErr err = SectionCount(*file, &count);
    for (size_t i = 1; err.IsOK() && i < count; ++i) {
        Elf_Scn* scn = file->GetSection(i);
        GElf_Shdr shdr;
        if (scn == nullptr || !file->GetShdr(scn, &shdr).IsOK() || (shdr.sh_flags & SHF_ALLOC) == 0)
            continue;
        bool clear = IsUnallocatedRegionStart(shdr.sh_addr);
        if (!clear && !keepLoaderMeta)
            clear = CompareSecnNameEx(file->GetString(shdr.sh_name), LOADERMETA_SECTION) == 0 &&
                    shdr.sh_addr + shdr.sh_size > loaderMetaLimit;
        if (clear) {
            shdr.sh_flags &= ~static_cast<uint64_t>(SHF_ALLOC);
            err = file->SetShdr(scn, &shdr);
            // The kept headers below consult the cache.
            if (i < file->m_shdrs.size())
                file->m_shdrs[i].sh_flags = shdr.sh_flags;
        }
    }
    return err;
}

// Load address of a section with file contents: carried over from the first old PT_LOAD (in
// table order) that holds its bytes. The old table and the cached section offsets both describe
// the file as last read or laid out; the library may lay the file out anew before the caller
// writes it, so the cached offset is the one to compare.
uint64_t CarriedLoadAddress(const KvElfFile& file, const SegmentIndex& loads, size_t index,
                            const GElf_Shdr& shdr) {
    uint64_t offset = index < file.m_shdrs.size() ? file.m_shdrs[index].sh_offset : shdr.sh_offset;
    size_t p = loads.First(offset);
    if (p == SegmentIndex::NONE)
        return shdr.sh_addr;
    const GElf_Phdr& old = file.m_phdrs[p];
    return offset - old.p_offset + old.p_paddr;
}

// Step 2: one PT_LOAD per allocated section, file offsets still to be set. `owners` gets the
// section index of each. Thread-local zero data gets none: it takes no memory of its own, only a
// template size in the TLS header.
KvErr BuildProgramHeaders(const KvElfFile& file, bool allSections, std::vector<GElf_Phdr>* phdrs,
                          std::vector<size_t>* owners) {
    size_t count = 0;
    KvErr err = SectionCount(file, &count);
    // Indexed once: a merged image has as many old program headers as sections.
    const SegmentIndex loads(file.m_phdrs, SegmentIndex::BY_OFFSET, true);
    for (size_t i = 1; err.IsOK() && i < count; ++i) {
        Elf_Scn* scn = file.GetSection(i);
        GElf_Shdr shdr;
        if (scn == nullptr)
            continue;
        err = file.GetShdr(scn, &shdr);
        if (!err.IsOK() || (shdr.sh_flags & SHF_ALLOC) == 0)
            continue;
        if (!allSections && shdr.sh_addr > PROGRAM_HEADER_LIMIT && shdr.sh_addr != EEPROM_ADDR)
            continue;
        bool nobits = shdr.sh_type == SHT_NOBITS;
        if (nobits && (shdr.sh_flags & SHF_TLS) != 0)
            continue;
        GElf_Phdr phdr{};
        phdr.p_type = PT_LOAD;
        phdr.p_flags = PF_R | ((shdr.sh_flags & SHF_WRITE) ? PF_W : 0) |
                       ((shdr.sh_flags & SHF_EXECINSTR) ? PF_X : 0);
        phdr.p_offset = 0;
        phdr.p_vaddr = shdr.sh_addr;
        phdr.p_paddr = nobits ? shdr.sh_addr : CarriedLoadAddress(file, loads, i, shdr);
        phdr.p_filesz = nobits ? 0 : shdr.sh_size;
        phdr.p_memsz = shdr.sh_size;
        phdr.p_align = shdr.sh_addralign;
        phdrs->push_back(phdr);
        owners->push_back(i);
    }
    return err;
}

bool HasBytes(const GElf_Shdr& shdr) {
    return shdr.sh_type != SHT_NOBITS && shdr.sh_size != 0;
}

} // namespace

std::vector<KeptHeader> KeepOtherHeaders(const KvElfFile& file) {
    std::vector<KeptHeader> kept;
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_type == PT_NULL || phdr.p_type == PT_LOAD || phdr.p_type == PT_PHDR)
            continue;
        KeptHeader header{phdr, 0, 0, {}};
        bool survives = true;
        for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
            const GElf_Shdr& shdr = file.m_shdrs[i];
            const bool allocated = (shdr.sh_flags & SHF_ALLOC) != 0;
            if (phdr.p_filesz == 0) {
                // Only an address ties a header without file bytes to a section.
                if (header.anchor == 0 && phdr.p_memsz != 0 && allocated &&
                    shdr.sh_addr == phdr.p_vaddr)
                    header.anchor = i;
                continue;
            }
            if (!HasBytes(shdr) || shdr.sh_offset >= phdr.p_offset + phdr.p_filesz ||
                phdr.p_offset >= shdr.sh_offset + shdr.sh_size)
                continue;
            survives = survives && allocated;
            header.covered.push_back(i);
            if (header.anchor == 0 && shdr.sh_offset <= phdr.p_offset) {
                header.anchor = i;
                header.delta = phdr.p_offset - shdr.sh_offset;
            }
        }
        if (phdr.p_filesz != 0 && header.anchor == 0)
            survives = false; // its bytes are in no section: nothing to follow
        if (phdr.p_filesz == 0 && phdr.p_memsz != 0 && header.anchor == 0)
            survives = false;
        if (survives)
            kept.push_back(header);
    }
    return kept;
}

KvErr PlaceKeptHeaders(KvElfFile* file, size_t first, std::vector<KeptHeader>& kept,
                       const std::vector<uint64_t>& oldOffsets, std::vector<size_t>* apart) {
    for (size_t k = 0; k < kept.size(); ++k) {
        KeptHeader& header = kept[k];
        if (header.anchor != 0) {
            const uint64_t anchor = file->m_shdrs[header.anchor].sh_offset;
            // The layout may move sections apart; a header over several must still find each.
            bool together = true;
            for (size_t i : header.covered)
                together = together && file->m_shdrs[i].sh_offset - anchor ==
                                           oldOffsets[i] - oldOffsets[header.anchor];
            if (!together && apart != nullptr) {
                apart->push_back(k);
                continue;
            }
            if (!together)
                return KvErr(KvErr::FAILURE,
                             L"the program header of type 0x%X at 0x%llX cannot be kept: "
                             L"its sections no longer lie together in the file",
                             static_cast<unsigned>(header.phdr.p_type),
                             static_cast<unsigned long long>(header.phdr.p_vaddr));
            header.phdr.p_offset = anchor + header.delta;
        }
        KvErr err = file->SetPhdr(first + k, header.phdr);
        if (!err.IsOK())
            return err;
    }
    return KvErr();
}

namespace {

// Step 4: each PT_LOAD takes the file offset of its own section; sections that share an address
// (overlays) differ in where their bytes lie. Kept headers follow their anchors.
KvErr SetProgramHeaderOffsets(KvElfFile* file, const std::vector<size_t>& owners,
                              std::vector<KeptHeader>& kept,
                              const std::vector<uint64_t>& oldOffsets, std::vector<size_t>* apart) {
    for (size_t p = 0; p < owners.size(); ++p) {
        const GElf_Shdr& shdr = file->m_shdrs[owners[p]];
        if (!HasBytes(shdr) || (shdr.sh_flags & SHF_ALLOC) == 0)
            continue;
        GElf_Phdr phdr = file->m_phdrs[p];
        phdr.p_offset = shdr.sh_offset;
        KvErr err = file->SetPhdr(p, phdr);
        if (!err.IsOK())
            return err;
    }
    return PlaceKeptHeaders(file, owners.size(), kept, oldOffsets, apart);
}

} // namespace

bool SegmentPartInRange(const GElf_Phdr& phdr, uint64_t start, uint64_t length, uint64_t* from,
                        uint64_t* at, uint64_t* count) {
    if (phdr.p_filesz == 0 || length == 0)
        return false;
    if (phdr.p_paddr >= start) {
        *at = phdr.p_paddr - start;
        if (*at >= length)
            return false;
        *from = 0;
        *count = std::min(phdr.p_filesz, length - *at);
    } else {
        *from = start - phdr.p_paddr;
        if (*from >= phdr.p_filesz)
            return false;
        *at = 0;
        *count = std::min(phdr.p_filesz - *from, length);
    }
    return true;
}

bool IsDeviceSegment(const GElf_Phdr& phdr, const std::vector<GElf_Phdr>& phdrs) {
    return IsLoadableSegment(phdr) && phdr.p_filesz != 0 && !IsNestedExceptionIndex(phdr, phdrs);
}

KvErr DeviceBytes(const KvElfFile& file, uint64_t start, uint64_t count, uint8_t fill,
                  uint8_t* out) {
    std::fill(out, out + count, fill);
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        uint64_t from = 0, at = 0, n = 0;
        if (!IsDeviceSegment(phdr, file.m_phdrs) ||
            !SegmentPartInRange(phdr, start, count, &from, &at, &n))
            continue;
        if (const uint8_t* bytes = file.PhdrBytes(phdr, from, n)) {
            std::copy(bytes, bytes + n, out + at);
            continue;
        }
        for (uint64_t done = 0; done < n;) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(READ_PIECE, n - done));
            KvErr err = file.ReadPhdrData(&phdr, from + done, piece, out + at + done);
            if (!err.IsOK())
                return err;
            done += piece;
        }
    }
    return KvErr();
}

uint32_t ComputeChecksumFromElf(const KvElfFile& file, uint64_t start, uint64_t length,
                                uint8_t fill) {
    std::vector<uint8_t> window(static_cast<size_t>(length));
    if (!DeviceBytes(file, start, length, fill, window.data()).IsOK()) {
        // A half-summed image must not be taken for a finished one.
        file_delete(file.m_fileName);
        errx(1, L"ERROR: %ls: could not read program header data", file.m_fileName.c_str());
    }
    uint32_t sum = 0;
    for (uint8_t b : window)
        sum += b;
    return sum;
}

void SetChecksumInMetaDataSection(uint8_t* data, uint32_t checksum) {
    WriteBigEndian32(data + 8, checksum + ReadBigEndian32(data + 2));
}

KvErr StoreMetaChecksums(KvElfFile* file, uint32_t checksum) {
    Elf_Data* block = nullptr;
    KvErr err = GetFieldBlock(file, CHECKSUM_SECTION, CHECKSUM_ADDR, CHECKSUM_SECTION_SIZE, &block);
    if (!err.IsOK())
        return err;
    uint8_t* bytes = static_cast<uint8_t*>(block->d_buf);
    bytes[0] = static_cast<uint8_t>(checksum >> 8);
    bytes[1] = static_cast<uint8_t>(checksum);
    file->DirtyData(block);
    PrintLine(L"Application checksum calculated and stored in ELF section " +
              Widen(CHECKSUM_SECTION));

    err = GetFieldBlock(file, META_SECTION, META_ADDR, META_SECTION_SIZE, &block);
    if (!err.IsOK())
        return err;
    SetChecksumInMetaDataSection(static_cast<uint8_t*>(block->d_buf), checksum);
    PrintLine(L"Checksum calculated and stored in ELF section " + Widen(META_SECTION));
    file->DirtyData(block);
    return KvErr();
}

bool RebuildUnloads(const KvElfFile& file, const GElf_Shdr& shdr) {
    return (shdr.sh_flags & SHF_ALLOC) != 0 &&
           (IsUnallocatedRegionStart(shdr.sh_addr) ||
            (CompareSecnNameEx(file.GetString(shdr.sh_name), LOADERMETA_SECTION) == 0 &&
             shdr.sh_addr + shdr.sh_size > 0xFFFFFFFF));
}

KvErr AdjustHeaders(KvElfFile* file, bool keepLoaderMeta, uint32_t loaderMetaLimit,
                    bool allSections) {
    KvErr err = ClearDeviceRegionAlloc(file, keepLoaderMeta, loaderMetaLimit);
    if (!err.IsOK())
        return err;
    std::vector<GElf_Phdr> phdrs;
    std::vector<size_t> owners;
    err = BuildProgramHeaders(*file, allSections, &phdrs, &owners);
    if (!err.IsOK())
        return err;
    std::vector<KeptHeader> kept = KeepOtherHeaders(*file);
    std::vector<uint64_t> oldOffsets;
    for (const GElf_Shdr& shdr : file->m_shdrs)
        oldOffsets.push_back(shdr.sh_offset);

    // A kept header whose sections the new layout puts apart (the linker may emit one over
    // bytes of several segments, as for thread-local data in RAM below flash) cannot follow
    // them: it is left out, the table made again without it, and the caller told. What the
    // image loads comes from the PT_LOAD headers alone, and the caller checks that.
    for (;;) {
        err = file->NewPhdrTable(phdrs.size() + kept.size());
        for (size_t i = 0; err.IsOK() && i < phdrs.size(); ++i)
            err = file->SetPhdr(i, phdrs[i]);
        for (size_t k = 0; err.IsOK() && k < kept.size(); ++k)
            err = file->SetPhdr(phdrs.size() + k, kept[k].phdr);
        if (!err.IsOK())
            return err;
        file->DirtyElf();
        err = file->Update();
        if (!err.IsOK())
            return err;
        std::vector<size_t> apart;
        err = SetProgramHeaderOffsets(file, owners, kept, oldOffsets, &apart);
        if (!err.IsOK() || apart.empty())
            return err;
        for (auto k = apart.rbegin(); k != apart.rend(); ++k) {
            file->m_droppedHeaders.push_back(kept[*k].phdr);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*k));
        }
    }
}

} // namespace elf
} // namespace binforge
