#include "convert/kvmemorymap.h"

#include <algorithm>

namespace fwpost {

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace {

std::string SymNameMem(int n, const char* suffix) {
    return "__kv_memory_" + std::to_string(n) + suffix;
}

} // namespace

std::string SymNameMemStart(int n) {
    return SymNameMem(n, "_start");
}

std::string SymNameMemLength(int n) {
    return SymNameMem(n, "_length");
}

std::string SymNameMemRowSize(int n) {
    return SymNameMem(n, "_row_size");
}

std::vector<MemoryTriple> GetMemories(const KvElfFile& file) {
    std::vector<MemoryTriple> memories;
    for (;;) {
        const int n = static_cast<int>(memories.size());
        GElf_Sym start, length, rowSize;
        if (!file.GetSymbol(SymNameMemStart(n), &start) ||
            !file.GetSymbol(SymNameMemLength(n), &length) ||
            !file.GetSymbol(SymNameMemRowSize(n), &rowSize))
            break;
        memories.emplace_back(start.st_value, length.st_value, rowSize.st_value);
    }
    return memories;
}

bool SegmentOverlapsMemory(const GElf_Phdr& phdr, const MemoryTriple& memory) {
    const uint64_t start = std::get<0>(memory);
    const uint64_t length = std::get<1>(memory);
    // A memory of length 0 holds no address; without this test start + length - 1 would wrap.
    if (length == 0)
        return false;
    return start < phdr.p_paddr + phdr.p_filesz && phdr.p_paddr <= start + length - 1;
}

std::vector<BoundsTriple> GetBounds(const KvElfFile& file, const std::vector<MemoryTriple>& mems) {
    std::vector<BoundsTriple> bounds;
    for (const MemoryTriple& memory : mems) {
        uint32_t lowest = 0xFFFFFFFF;
        uint32_t highest = 0;
        for (const GElf_Phdr& phdr : file.m_phdrs) {
            if (!IsLoadableSegment(phdr) || !SegmentOverlapsMemory(phdr, memory))
                continue;
            const uint32_t low = static_cast<uint32_t>(phdr.p_paddr);
            const uint32_t high = static_cast<uint32_t>(phdr.p_paddr + phdr.p_filesz - 1);
            lowest = std::min(lowest, low);
            highest = std::max(highest, high);
        }
        if (highest >= lowest)
            bounds.emplace_back(lowest, highest, static_cast<uint32_t>(std::get<2>(memory)));
    }
    return bounds;
}

bool SegmentBytesIn(const GElf_Phdr& phdr, uint32_t first, uint32_t last, uint64_t& lo,
                    uint64_t& hi) {
    if (!IsLoadableSegment(phdr) || phdr.p_filesz == 0 || phdr.p_paddr + phdr.p_filesz <= first ||
        phdr.p_paddr > last)
        return false;
    lo = std::max<uint64_t>(phdr.p_paddr, first);
    hi = std::min<uint64_t>(phdr.p_paddr + phdr.p_filesz - 1, last);
    return true;
}

KvErr GetMemoryData(const KvElfFile& file, std::vector<uint8_t>& buf, uint32_t first, uint32_t last,
                    uint32_t offset) {
    if (last < first)
        return KvErr();
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        if (!SegmentBytesIn(phdr, first, last, lo, hi))
            continue;
        const uint64_t count = hi - lo + 1;
        const uint64_t index = uint64_t{offset} + (lo - first);
        // The caller sizes the buffer; refuse rather than write past its end.
        if (index + count > buf.size())
            return KvErr(KvErr::FAILURE,
                         L"Buffer of 0x%llX bytes is too small for addresses 0x%llX to 0x%llX",
                         static_cast<unsigned long long>(buf.size()),
                         static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        KvErr err = file.ReadPhdrData(&phdr, lo - phdr.p_paddr, static_cast<uint32_t>(count),
                                      buf.data() + index);
        if (!err.IsOK())
            return err;
    }
    return KvErr();
}

} // namespace fwpost
