// Section lookup by name and the mapping of sections to their load addresses.

#include "elf/elfxx.h"

namespace binforge {
namespace elf {

Elf_Scn* GetSectionEx(const KvElfFile* file, const std::string& name) {
    for (size_t i = 0; i < file->m_shdrs.size(); ++i) {
        if (CompareSecnNameEx(file->GetString(file->m_shdrs[i].sh_name), name) == 0)
            return file->GetSection(i);
    }
    return nullptr;
}

uint64_t GetPhdrAddressForSection(const KvElfFile& file, const GElf_Shdr& shdr) {
    // Differences instead of sums, so a header near the top of the address space cannot wrap.
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_vaddr <= shdr.sh_addr && shdr.sh_addr - phdr.p_vaddr < phdr.p_filesz)
            return shdr.sh_addr + phdr.p_paddr - phdr.p_vaddr;
    }
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_offset <= shdr.sh_offset && shdr.sh_offset - phdr.p_offset < phdr.p_filesz)
            return shdr.sh_offset + phdr.p_paddr - phdr.p_offset;
    }
    return INVALID_ADDR;
}

bool SectionHasData(const KvElfFile& file, Elf_Scn* scn) {
    GElf_Shdr shdr;
    if (!file.GetShdr(scn, &shdr).IsOK())
        return false;
    if ((shdr.sh_flags & SHF_ALLOC) == 0 || shdr.sh_type == SHT_NOBITS || shdr.sh_size == 0)
        return false;
    Elf_Data* data = file.GetFirstData(scn);
    return data != nullptr && data->d_size != 0 && data->d_buf != nullptr;
}

bool operator<(const elf_section& a, const elf_section& b) {
    return a.address < b.address;
}

} // namespace elf
} // namespace binforge
