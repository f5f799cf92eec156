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

} // namespace elf
} // namespace binforge
