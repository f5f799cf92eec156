// Overlapping load segments of one image, compared byte by byte.
#include "elf/elfsegments.h"

#include <algorithm>
#include <vector>

namespace binforge {
namespace elf {

namespace {

// Overlaps are compared in pieces of this size, so a damaged header cannot ask for gigabytes.
constexpr uint64_t PIECE = 64 * 1024;

} // namespace

KvErr CheckLoadSegmentsAgree(const KvElfFile& file) {
    std::vector<const GElf_Phdr*> loads;
    for (const GElf_Phdr& p : file.m_phdrs)
        if (p.p_type == PT_LOAD && p.p_filesz != 0)
            loads.push_back(&p);
    std::stable_sort(loads.begin(), loads.end(), [](const GElf_Phdr* a, const GElf_Phdr* b) {
        return a->p_paddr < b->p_paddr;
    });
    std::vector<uint8_t> first(PIECE);
    std::vector<uint8_t> second(PIECE);
    // Each segment against the earlier ones (by address) that reach into it.
    for (size_t j = 1; j < loads.size(); ++j) {
        const GElf_Phdr& b = *loads[j];
        for (size_t i = 0; i < j; ++i) {
            const GElf_Phdr& a = *loads[i];
            // Differences, so segments at the top of the address space cannot wrap.
            if (b.p_paddr - a.p_paddr >= a.p_filesz)
                continue;
            const uint64_t from = b.p_paddr;
            const uint64_t count = std::min(a.p_filesz - (from - a.p_paddr), b.p_filesz);
            for (uint64_t done = 0; done < count; done += PIECE) {
                const uint32_t n = static_cast<uint32_t>(std::min(PIECE, count - done));
                KvErr err = file.ReadPhdrData(&a, from - a.p_paddr + done, n, first.data());
                if (err.IsOK())
                    err = file.ReadPhdrData(&b, done, n, second.data());
                if (!err.IsOK())
                    return err;
                const auto diff = std::mismatch(first.begin(), first.begin() + n, second.begin());
                if (diff.first == first.begin() + n)
                    continue;
                const uint64_t at = from + done + static_cast<uint64_t>(diff.first - first.begin());
                return KvErr(KvErr::FAILURE,
                             L"%ls: the load segments at 0x%08llX..0x%08llX and "
                             L"0x%08llX..0x%08llX overlap with different bytes (first at "
                             L"0x%08llX); the device would hold whichever is written last",
                             file.m_fileName.c_str(), static_cast<unsigned long long>(a.p_paddr),
                             static_cast<unsigned long long>(a.p_paddr + a.p_filesz - 1),
                             static_cast<unsigned long long>(b.p_paddr),
                             static_cast<unsigned long long>(b.p_paddr + b.p_filesz - 1),
                             static_cast<unsigned long long>(at));
            }
        }
    }
    return KvErr();
}

KvErr CheckSectionsForRebuild(const KvElfFile& file) {
    // Bytes beyond the end of the file first: a section-name table there leaves every section
    // without a name, and the reason is where it lies.
    size_t fileSize = 0;
    if (elf_rawfile(file.m_elf, &fileSize) != nullptr) {
        for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
            const GElf_Shdr& shdr = file.m_shdrs[i];
            if (shdr.sh_type != SHT_NOBITS && shdr.sh_size != 0 &&
                (shdr.sh_offset > fileSize || shdr.sh_size > fileSize - shdr.sh_offset))
                return KvErr(KvErr::FAILURE,
                             L"%ls is truncated or damaged: section %u lies outside the file",
                             file.m_fileName.c_str(), static_cast<unsigned>(i));
        }
    }
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = file.m_shdrs[i];
        if (shdr.sh_type == SHT_NULL)
            continue;
        if (*file.GetString(shdr.sh_name) == '\0')
            return KvErr(KvErr::FAILURE, L"%ls is truncated or damaged: section %u has no name",
                         file.m_fileName.c_str(), static_cast<unsigned>(i));
        // Thread-local templates take no address space of their own.
        if (shdr.sh_type != SHT_NOBITS || (shdr.sh_flags & SHF_ALLOC) == 0 ||
            (shdr.sh_flags & SHF_TLS) != 0 || shdr.sh_size == 0)
            continue;
        for (const GElf_Phdr& p : file.m_phdrs) {
            if (p.p_type != PT_LOAD || p.p_filesz == 0)
                continue;
            // Differences, so values at the top of the address space cannot wrap.
            const bool meets = shdr.sh_addr >= p.p_vaddr ? shdr.sh_addr - p.p_vaddr < p.p_filesz
                                                         : p.p_vaddr - shdr.sh_addr < shdr.sh_size;
            if (!meets)
                continue;
            const std::wstring name = str_to_wstr(file.GetString(shdr.sh_name));
            return KvErr(KvErr::FAILURE,
                         L"%ls: section %ls at 0x%08llX has no bytes in the file (SHT_NOBITS) but "
                         L"lies in the file bytes of the load segment at 0x%08llX; rebuilding "
                         L"the image would drop the bytes the loader writes there",
                         file.m_fileName.c_str(), name.c_str(),
                         static_cast<unsigned long long>(shdr.sh_addr),
                         static_cast<unsigned long long>(p.p_paddr));
        }
    }
    return KvErr();
}

} // namespace elf
} // namespace binforge
