/*
 * Keeps one process-wide count of the bytes the run's outputs write, and checks memory
 * declarations. TakeRunOutputBytes adds to the count only while the total stays within
 * MAX_RUN_OUTPUT_BYTES, and ResetRunOutputBytes zeroes it between commands run in one process.
 * CheckMemoriesApart sorts the non-empty memories by start and compares each one with the memory
 * reaching furthest so far; CheckRowsInMemories checks each memory on its own.
 */
#include "support/limits.h"

#include <algorithm>

namespace binforge {

namespace {
uint64_t g_runOutputBytes = 0;
} // namespace

KvErr TakeRunOutputBytes(uint64_t size) {
    // The size is compared with the room left instead of being added, so a huge size cannot wrap.
    // The count never passes the maximum, so the subtraction cannot go below zero. With the count
    // at 4 GiB minus 10, a size of 11 is refused and the count stays.
    if (size > MAX_RUN_OUTPUT_BYTES - g_runOutputBytes)
        return KvErr(KvErr::FAILURE,
                     L"the output files of one run hold at most 4 GiB (0x%llX bytes) together, "
                     L"and this run would write more",
                     static_cast<unsigned long long>(MAX_RUN_OUTPUT_BYTES));
    g_runOutputBytes += size;
    return KvErr();
}

uint64_t RunOutputBytes() {
    return g_runOutputBytes;
}

void ResetRunOutputBytes() {
    g_runOutputBytes = 0;
}

KvErr CheckMemoriesApart(const std::vector<MemoryDeclaration>& memories) {
    // One past the last address, held at the top of the address space rather than wrapping.
    auto end = [](const MemoryDeclaration& m) {
        // For example, start 0xFFFFFFFFFFFFF000 with length 0x2000 gives an end of UINT64_MAX.
        return m.length > UINT64_MAX - m.start ? UINT64_MAX : m.start + m.length;
    };
    std::vector<size_t> order;
    for (size_t n = 0; n < memories.size(); ++n) {
        if (memories[n].length != 0)
            order.push_back(n);
    }
    // The stable sort keeps declaration order among equal starts, so the lower index of two
    // memories at one start becomes `furthest`.
    std::stable_sort(order.begin(), order.end(), [&memories](size_t a, size_t b) {
        return memories[a].start < memories[b].start;
    });
    // Sorted by start, a memory that meets any earlier one meets the one reaching furthest.
    size_t furthest = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const MemoryDeclaration& m = memories[order[i]];
        // When i is 0, `furthest` is not yet set, since index 0 may be a memory of length 0. For
        // memory 0 at (0x1000, 0x100) and memory 2 at (0x1080, 0x100), 0x1080 < 0x1100, so the
        // result is "memory 2 ... overlaps memory 0".
        if (i != 0 && memories[furthest].start <= m.start && m.start < end(memories[furthest])) {
            const MemoryDeclaration& other = memories[furthest];
            // "Repeats" only when both start and length match; the message shows the start and
            // length of the higher index.
            const bool same = other.start == m.start && other.length == m.length;
            const size_t first = std::min(furthest, order[i]);
            const size_t second = std::max(furthest, order[i]);
            return KvErr(KvErr::FAILURE,
                         same ? L"memory %zu (0x%llX, 0x%llX bytes) repeats memory %zu"
                              : L"memory %zu (0x%llX, 0x%llX bytes) overlaps memory %zu",
                         second, static_cast<unsigned long long>(memories[second].start),
                         static_cast<unsigned long long>(memories[second].length), first);
        }
        // Only a strictly larger end replaces `furthest`, so on a tie the earlier memory stays.
        if (i == 0 || end(m) > end(memories[furthest]))
            furthest = order[i];
    }
    return KvErr();
}

KvErr CheckRowsInMemories(const std::vector<MemoryDeclaration>& memories) {
    for (size_t n = 0; n < memories.size(); ++n) {
        const MemoryDeclaration& m = memories[n];
        if (m.length == 0 || m.rowSize == 0)
            continue;
        if (m.rowSize > m.length)
            return KvErr(KvErr::FAILURE,
                         L"__kv_memory_%zu_row_size (0x%llX) is larger than memory %zu (0x%llX "
                         L"bytes)",
                         n, static_cast<unsigned long long>(m.rowSize), n,
                         static_cast<unsigned long long>(m.length));
        // Start 0x1000 with row size 0x300 leaves 0x100 over, so that memory is refused.
        if (m.start % m.rowSize != 0)
            return KvErr(KvErr::FAILURE,
                         L"memory %zu at 0x%llX does not start on a multiple of its row size "
                         L"0x%llX: its first row would begin before the memory",
                         n, static_cast<unsigned long long>(m.start),
                         static_cast<unsigned long long>(m.rowSize));
    }
    return KvErr();
}

} // namespace binforge
