// The device's memories from the image's symbols, and the image bytes that fall into them.
#include "convert/kvmemorymap.h"

#include "support/limits.h"

#include <algorithm>

namespace fwpost {

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace {

// Builds the symbol name for memory n, e.g. n 2 with "_length" gives "__kv_memory_2_length"; the
// three public helpers below use it with their own suffix.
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
        // n is the count found so far, so memories are read by consecutive numbers and the loop
        // stops at the first number missing any of its three symbols: with symbols for 0 and 2
        // only, memory 2 is never read.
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

KvErr CheckMemoriesApart(const std::vector<MemoryTriple>& mems) {
    // Only start and length are passed on; the row size takes no part in the check.
    std::vector<binforge::MemoryDeclaration> declared;
    for (const MemoryTriple& memory : mems)
        declared.push_back({std::get<0>(memory), std::get<1>(memory)});
    return binforge::CheckMemoriesApart(declared);
}

bool SegmentOverlapsMemory(const GElf_Phdr& phdr, const MemoryTriple& memory) {
    const uint64_t start = std::get<0>(memory);
    const uint64_t length = std::get<1>(memory);
    // A memory of length 0 holds no address; without this test start + length - 1 would wrap.
    if (length == 0)
        return false;
    // Both ends are inclusive: a memory at 0x1000 of length 0x100 ends at 0x10FF, so a segment at
    // 0x10F0 with 0x20 file bytes meets it, while one starting at 0x1100 does not.
    return start < phdr.p_paddr + phdr.p_filesz && phdr.p_paddr <= start + length - 1;
}

std::vector<BoundsTriple> GetBounds(const KvElfFile& file, const std::vector<MemoryTriple>& mems) {
    std::vector<BoundsTriple> bounds;
    for (const MemoryTriple& memory : mems) {
        // Start inverted so the first segment met sets both; when no segment is met, highest stays
        // below lowest and the memory gets no entry.
        uint32_t lowest = 0xFFFFFFFF;
        uint32_t highest = 0;
        for (const GElf_Phdr& phdr : file.m_phdrs) {
            if (!IsLoadableSegment(phdr) || !SegmentOverlapsMemory(phdr, memory))
                continue;
            // The whole segment's extent is taken, not just the part inside the memory, and cut to
            // 32 bits.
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
    // Segments without file bytes have nothing to give; p_paddr + p_filesz is one past the
    // segment's last byte.
    if (!IsLoadableSegment(phdr) || phdr.p_filesz == 0 || phdr.p_paddr + phdr.p_filesz <= first ||
        phdr.p_paddr > last)
        return false;
    // Example: a segment at 0x0FF0 with 0x20 file bytes and the range 0x1000..0x1FFF give lo
    // 0x1000 and hi 0x100F.
    lo = std::max<uint64_t>(phdr.p_paddr, first);
    hi = std::min<uint64_t>(phdr.p_paddr + phdr.p_filesz - 1, last);
    return true;
}

KvErr GetMemoryData(const KvElfFile& file, std::vector<uint8_t>& buf, uint32_t first, uint32_t last,
                    uint32_t offset) {
    // An empty range, last below first, copies nothing and succeeds.
    if (last < first)
        return KvErr();
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        if (!SegmentBytesIn(phdr, first, last, lo, hi))
            continue;
        const uint64_t count = hi - lo + 1;
        // The place of the first byte: with first 0x1000, offset 8 and lo 0x1004, the bytes start
        // at buf[12].
        const uint64_t index = uint64_t{offset} + (lo - first);
        // The caller sizes the buffer; refuse rather than write past its end.
        if (index + count > buf.size())
            return KvErr(KvErr::FAILURE,
                         L"Buffer of 0x%llX bytes is too small for addresses 0x%llX to 0x%llX",
                         static_cast<unsigned long long>(buf.size()),
                         static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        // The read starts lo - p_paddr bytes into the segment's file data; segments go in
        // program-header order, so a later one overwrites what an earlier one put at the same
        // place.
        KvErr err = file.ReadPhdrData(&phdr, lo - phdr.p_paddr, static_cast<uint32_t>(count),
                                      buf.data() + index);
        if (!err.IsOK())
            return err;
    }
    return KvErr();
}

std::vector<UnheldBytes> LoadedBytesOutsideMemories(const KvElfFile& file,
                                                    const std::vector<MemoryTriple>& mems) {
    // Inclusive ends throughout, so a stretch reaching the top of the space does not wrap.
    using Stretch = std::pair<uint64_t, uint64_t>;
    // The last byte of size bytes from start, held at UINT64_MAX when the sum would pass it; size
    // must not be 0, which is why empty segments, memories and sections are left out before it is
    // called.
    auto lastOf = [](uint64_t start, uint64_t size) {
        return size - 1 > UINT64_MAX - start ? UINT64_MAX : start + (size - 1);
    };
    std::vector<Stretch> loaded;
    for (const GElf_Phdr& phdr : file.m_phdrs)
        if (IsLoadableSegment(phdr) && phdr.p_filesz != 0)
            loaded.emplace_back(phdr.p_paddr, lastOf(phdr.p_paddr, phdr.p_filesz));
    std::vector<Stretch> held;
    for (const MemoryTriple& m : mems)
        if (std::get<1>(m) != 0)
            held.emplace_back(std::get<0>(m), lastOf(std::get<0>(m), std::get<1>(m)));
    // Sorting by start lets each loaded stretch walk the memories in address order and stop at the
    // first memory past its end.
    std::sort(loaded.begin(), loaded.end());
    std::sort(held.begin(), held.end());

    std::vector<Stretch> outside;
    auto add = [&outside](uint64_t first, uint64_t last) {
        // A new stretch joins the previous one when it overlaps or touches it; the UINT64_MAX test
        // keeps second + 1 from wrapping to 0.
        if (!outside.empty() && outside.back().second != UINT64_MAX &&
            first <= outside.back().second + 1)
            outside.back().second = std::max(outside.back().second, last);
        else
            outside.emplace_back(first, last);
    };
    // Example: loaded 0x100..0x2FF with memories 0x000..0x1FF and 0x280..0x3FF: the first memory
    // moves at to 0x200, the second adds 0x200..0x27F and covers the rest, so only that gap is
    // outside.
    for (const Stretch& s : loaded) {
        uint64_t at = s.first; // the first byte not yet placed
        bool done = false;
        for (const Stretch& m : held) {
            // Memories ending before at cover nothing left of the stretch; once it is covered, the
            // remaining memories are skipped.
            if (done || m.second < at)
                continue;
            if (m.first > s.second)
                break;
            if (m.first > at)
                add(at, m.first - 1);
            if (m.second >= s.second)
                done = true;
            else
                at = m.second + 1;
        }
        // The tail after the last memory that began inside the stretch lies in none.
        if (!done)
            add(at, s.second);
    }

    std::vector<UnheldBytes> out;
    const binforge::elf::LoadAddressIndex loads(file);
    for (const Stretch& o : outside) {
        UnheldBytes u{o.first, o.second, ""};
        // Index 0 is ELF's null section header, so the search starts at 1; only allocated sections
        // with file bytes are named.
        for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
            const GElf_Shdr& shdr = file.m_shdrs[i];
            if ((shdr.sh_flags & SHF_ALLOC) == 0 || shdr.sh_type == SHT_NOBITS || shdr.sh_size == 0)
                continue;
            // Sections the load-address index gives no address are left out; the rest are named
            // when any of their bytes overlaps the stretch.
            const uint64_t at = loads.Lookup(shdr);
            if (at == binforge::elf::INVALID_ADDR || at > o.second ||
                lastOf(at, shdr.sh_size) < o.first)
                continue;
            u.sections +=
                (u.sections.empty() ? "" : ", ") + std::string(file.GetString(shdr.sh_name));
        }
        if (u.sections.empty())
            u.sections = "no section";
        out.push_back(std::move(u));
    }
    return out;
}

} // namespace fwpost
