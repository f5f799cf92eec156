// Section lookup by name and the mapping of sections to their load addresses.

#include "elf/elfxx.h"

#include <algorithm>
#include <set>
#include <utility>

namespace binforge {
namespace elf {

Elf_Scn* GetSectionEx(const KvElfFile* file, const std::string& name) {
    for (size_t i = 0; i < file->m_shdrs.size(); ++i) {
        if (CompareSecnNameEx(file->GetString(file->m_shdrs[i].sh_name), name) == 0)
            return file->GetSection(i);
    }
    return nullptr;
}

namespace {

// True when the loadable header holds the section's bytes at the section's own address, so
// the section is certainly what it loads there. Sections that share a run address (overlays)
// differ in where their bytes lie in the file; only this test tells their headers apart.
bool HoldsSectionInPlace(const GElf_Phdr& phdr, const GElf_Shdr& shdr) {
    return phdr.p_type == PT_LOAD && shdr.sh_type != SHT_NOBITS &&
           phdr.p_offset <= shdr.sh_offset && shdr.sh_offset - phdr.p_offset < phdr.p_filesz &&
           phdr.p_vaddr <= shdr.sh_addr &&
           shdr.sh_addr - phdr.p_vaddr == shdr.sh_offset - phdr.p_offset;
}

} // namespace

uint64_t GetPhdrAddressForSection(const KvElfFile& file, const GElf_Shdr& shdr) {
    // The first loadable header that holds the section's file offset decides, when it holds
    // the section in place.
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_type != PT_LOAD || phdr.p_filesz == 0 || phdr.p_offset > shdr.sh_offset ||
            shdr.sh_offset - phdr.p_offset >= phdr.p_filesz)
            continue;
        if (HoldsSectionInPlace(phdr, shdr))
            return shdr.sh_addr + phdr.p_paddr - phdr.p_vaddr;
        break;
    }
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

SegmentIndex::SegmentIndex(const std::vector<GElf_Phdr>& phdrs, Key key, bool loadOnly) {
    // Sweep over the interval ends: between two consecutive ends the answer is the smallest
    // index among the intervals open there.
    std::vector<std::pair<uint64_t, size_t>> opens, closes;
    for (size_t i = 0; i < phdrs.size(); ++i) {
        const GElf_Phdr& phdr = phdrs[i];
        if ((loadOnly && phdr.p_type != PT_LOAD) || phdr.p_filesz == 0)
            continue;
        const uint64_t start = key == BY_VADDR ? phdr.p_vaddr : phdr.p_offset;
        opens.emplace_back(start, i);
        if (phdr.p_filesz <= UINT64_MAX - start) // otherwise it holds everything above start
            closes.emplace_back(start + phdr.p_filesz, i);
    }
    std::sort(opens.begin(), opens.end());
    std::sort(closes.begin(), closes.end());
    std::set<size_t> open;
    size_t o = 0, c = 0;
    while (o < opens.size() || c < closes.size()) {
        uint64_t at = UINT64_MAX;
        if (o < opens.size())
            at = opens[o].first;
        if (c < closes.size())
            at = std::min(at, closes[c].first);
        for (; c < closes.size() && closes[c].first == at; ++c)
            open.erase(closes[c].second);
        for (; o < opens.size() && opens[o].first == at; ++o)
            open.insert(opens[o].second);
        m_starts.push_back(at);
        m_first.push_back(open.empty() ? NONE : *open.begin());
    }
}

size_t SegmentIndex::First(uint64_t x) const {
    auto after = std::upper_bound(m_starts.begin(), m_starts.end(), x);
    if (after == m_starts.begin())
        return NONE;
    return m_first[static_cast<size_t>(after - m_starts.begin()) - 1];
}

LoadAddressIndex::LoadAddressIndex(const KvElfFile& file)
    : m_file(file), m_byAddress(file.m_phdrs, SegmentIndex::BY_VADDR, false),
      m_byOffset(file.m_phdrs, SegmentIndex::BY_OFFSET, false),
      m_loadsByOffset(file.m_phdrs, SegmentIndex::BY_OFFSET, true) {}

uint64_t LoadAddressIndex::Lookup(const GElf_Shdr& shdr) const {
    // Linked images have no two loadable headers that share file bytes: the first is the one.
    size_t p = m_loadsByOffset.First(shdr.sh_offset);
    if (p != SegmentIndex::NONE && HoldsSectionInPlace(m_file.m_phdrs[p], shdr)) {
        const GElf_Phdr& phdr = m_file.m_phdrs[p];
        return shdr.sh_addr + phdr.p_paddr - phdr.p_vaddr;
    }
    p = m_byAddress.First(shdr.sh_addr);
    if (p != SegmentIndex::NONE) {
        const GElf_Phdr& phdr = m_file.m_phdrs[p];
        return shdr.sh_addr + phdr.p_paddr - phdr.p_vaddr;
    }
    p = m_byOffset.First(shdr.sh_offset);
    if (p != SegmentIndex::NONE) {
        const GElf_Phdr& phdr = m_file.m_phdrs[p];
        return shdr.sh_offset + phdr.p_paddr - phdr.p_offset;
    }
    return INVALID_ADDR;
}

bool IsNestedExceptionIndex(const GElf_Phdr& phdr, const std::vector<GElf_Phdr>& phdrs) {
    if (phdr.p_type != PT_ARM_EXIDX)
        return false;
    for (const GElf_Phdr& load : phdrs) {
        if (load.p_type == PT_LOAD && load.p_paddr <= phdr.p_paddr &&
            phdr.p_paddr - load.p_paddr <= load.p_filesz &&
            phdr.p_filesz <= load.p_filesz - (phdr.p_paddr - load.p_paddr))
            return true;
    }
    return false;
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
