#include "elf/elfmerge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "support/fileutil.h"

namespace binforge {
namespace elf {

namespace {

bool IsMetaOrChecksum(const std::string& name) {
    return name == META_SECTION || name == CHECKSUM_SECTION;
}

bool SameContents(const elf_section& earlier, uint64_t size, const Elf_Data* data) {
    if (earlier.size != size || earlier.data->d_size != data->d_size)
        return false;
    return data->d_size == 0 || std::memcmp(earlier.data->d_buf, data->d_buf, data->d_size) == 0;
}

unsigned long long ULL(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

} // namespace

KvErr AddSections(const KvElfFile& file, const std::wstring& fileName,
                  std::set<elf_section>& sections) {
    const LoadAddressIndex loadAddresses(file);
    for (size_t i = 0; i < file.m_shdrs.size(); ++i) {
        Elf_Scn* scn = file.GetSection(i);
        if (scn == nullptr)
            continue;
        GElf_Shdr shdr;
        if (!file.GetShdr(scn, &shdr).IsOK())
            continue;
        if ((shdr.sh_flags & SHF_ALLOC) == 0 || shdr.sh_type == SHT_NOBITS)
            continue;
        Elf_Data* data = file.GetFirstData(scn);
        if (data == nullptr || data->d_buf == nullptr)
            continue;

        const uint64_t address = loadAddresses.Lookup(shdr);
        if (address == INVALID_ADDR)
            return KvErr(KvErr::FAILURE, L"Load address not found for 0x%08llX", ULL(shdr.sh_addr));
        // The copy in the output keeps the alignment, and the output could not be laid out.
        if ((shdr.sh_addralign & (shdr.sh_addralign - 1)) != 0 || shdr.sh_addralign > UINT32_MAX)
            return KvErr(KvErr::FAILURE, L"%ls: section 0x%08llX has an invalid alignment (%llu)",
                         fileName.c_str(), ULL(shdr.sh_addr), ULL(shdr.sh_addralign));

        // The record only refers to the file; the merge never changes an input.
        elf_section record{
            const_cast<KvElfFile*>(&file), fileName, address, shdr.sh_size, data, scn};
        auto inserted = sections.insert(record);
        if (inserted.second)
            continue;

        // The merged image's checksum and metadata are the first input's, recomputed later.
        if (IsMetaOrChecksum(file.GetString(shdr.sh_name)))
            continue;
        const elf_section& earlier = *inserted.first;
        if (SameContents(earlier, shdr.sh_size, data))
            continue;
        return KvErr(KvErr::FAILURE,
                     L"Merge error: Section 0x%08llX at %ls overlaps section 0x%08llX from "
                     L"%ls,\nbut it contains different data",
                     ULL(shdr.sh_addr), fileName.c_str(), ULL(earlier.address),
                     earlier.filename.c_str());
    }
    return KvErr();
}

KvErr CheckForOverlaps(const std::set<elf_section>& sections) {
    KvErr result;
    if (sections.size() < 2)
        return result;
    auto earlier = sections.begin();
    for (auto later = std::next(earlier); later != sections.end(); earlier = later++) {
        // The set is ordered and unique by address, so earlier->address < later->address;
        // the ranges meet exactly when the later one starts inside the earlier one. Written
        // as a difference so that a range at the top of the address space cannot wrap.
        if (later->address - earlier->address < earlier->size)
            result = KvErr(KvErr::FAILURE,
                           L"Merge error: section at 0x%08llX from %ls overlaps section at %08llX "
                           L"from %ls",
                           ULL(earlier->address), earlier->filename.c_str(), ULL(later->address),
                           later->filename.c_str());
    }
    return result;
}

KvErr DuplicateSection(const KvElfFile& source, const elf_section& record, KvElfFile& output,
                       std::unordered_set<std::string>& usedNames, int* counter,
                       const LoadAddressIndex* sourceIndex) {
    GElf_Shdr shdr;
    KvErr err = source.GetShdr(record.scn, &shdr);
    if (!err.IsOK())
        return err;

    const std::string sourceName = source.GetString(shdr.sh_name);
    if (IsMetaOrChecksum(sourceName))
        return KvErr();

    std::string name;
    do {
        name = ".merged" + std::to_string((*counter)++);
    } while (usedNames.count(name) != 0);
    usedNames.insert(name);

    const uint64_t address =
        sourceIndex != nullptr ? sourceIndex->Lookup(shdr) : GetPhdrAddressForSection(source, shdr);
    if (address == INVALID_ADDR)
        return KvErr(KvErr::FAILURE, L"ERROR %ls: could not find phdr entry for section %ls",
                     source.m_fileName.c_str(), str_to_wstr(sourceName).c_str());

    const uint64_t flags = shdr.sh_flags & ~static_cast<uint64_t>(SHF_INFO_LINK | SHF_LINK_ORDER);
    Elf_Data* from = record.data;
    // The source's bytes serve the output as they are when they fill the section: the sources
    // stay open until the output is written.
    const void* lent = from != nullptr && from->d_buf != nullptr && from->d_size == shdr.sh_size
                           ? from->d_buf
                           : nullptr;
    Elf_Scn* copy = output.AddSection(name, SHT_PROGBITS, address, flags,
                                      static_cast<uint32_t>(shdr.sh_addralign), shdr.sh_size, lent);

    Elf_Data* to = output.GetFirstData(copy);
    if (from != nullptr && to != nullptr) {
        const size_t count = std::min(from->d_size, to->d_size);
        if (count != 0 && lent == nullptr)
            std::memcpy(to->d_buf, from->d_buf, count);
        // Bytes as the source file holds them (KvElfFile keeps file bytes): nothing converts.
        to->d_align = from->d_align;
        to->d_type = from->d_type;
        output.DirtyData(to);
    }
    return KvErr();
}

std::vector<GElf_Phdr> MakePhdrsForSections(KvElfFile& output, const std::wstring& firstInput,
                                            const std::set<elf_section>& sections) {
    // The output begins as a copy of the first input: its sections keep their indices there,
    // and the copies of other inputs' sections follow, each alone at its load address.
    size_t firstCount = 0;
    for (const elf_section& record : sections) {
        if (record.filename == firstInput)
            firstCount = record.file->m_shdrs.size();
    }
    std::unordered_map<uint64_t, uint64_t> offsetByAddress;
    for (size_t i = firstCount; i < output.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = output.m_shdrs[i];
        if ((shdr.sh_flags & SHF_ALLOC) != 0)
            offsetByAddress.emplace(shdr.sh_addr, shdr.sh_offset); // the first one keeps it
    }

    auto fail = [&output](const std::wstring& message) {
        output.Cleanup();
        file_delete(output.m_fileName);
        errx(1, L"%ls", message.c_str());
    };

    // Each input's program headers are indexed once, on its first section.
    std::map<const KvElfFile*, std::unique_ptr<LoadAddressIndex>> indexes;
    std::vector<GElf_Phdr> phdrs;
    for (const elf_section& record : sections) {
        if (!SectionHasData(*record.file, record.scn))
            continue;
        GElf_Shdr shdr;
        KvErr err = record.file->GetShdr(record.scn, &shdr);
        if (!err.IsOK())
            fail(record.filename + L": " + err.m_message);
        std::unique_ptr<LoadAddressIndex>& index = indexes[record.file];
        if (!index)
            index = std::make_unique<LoadAddressIndex>(*record.file);
        const uint64_t loadAddress = index->Lookup(shdr);
        if (loadAddress == INVALID_ADDR)
            fail(record.filename + L": phdr not found for " +
                 str_to_wstr(record.file->GetString(shdr.sh_name)));

        GElf_Phdr phdr{};
        phdr.p_type = PT_LOAD;
        phdr.p_flags = PF_R;
        if (shdr.sh_flags & SHF_WRITE)
            phdr.p_flags |= PF_W;
        if (shdr.sh_flags & SHF_EXECINSTR)
            phdr.p_flags |= PF_X;
        const bool first = record.filename == firstInput;
        phdr.p_vaddr = first ? shdr.sh_addr : loadAddress;
        const size_t own = elf_ndxscn(record.scn);
        auto mapped = offsetByAddress.find(phdr.p_vaddr);
        if (first && own < output.m_shdrs.size())
            phdr.p_offset = output.m_shdrs[own].sh_offset; // never another section's bytes
        else
            phdr.p_offset = mapped != offsetByAddress.end() ? mapped->second : shdr.sh_offset;
        phdr.p_paddr = loadAddress;
        Elf_Data* data = record.file->GetFirstData(record.scn);
        phdr.p_filesz = data != nullptr ? data->d_size : shdr.sh_size;
        phdr.p_memsz = shdr.sh_size;
        phdr.p_align = shdr.sh_addralign;
        phdrs.push_back(phdr);
    }
    return phdrs;
}

} // namespace elf
} // namespace binforge
