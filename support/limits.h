#pragma once

// Limits shared by the commands that write files from an image (-S/-M --hex, -P, the signed
// range of -S) and by -C, which checks those files: whatever a writer accepts, the checker
// accepts too. Each is checked before anything of that size is read or allocated.

#include <cstdint>
#include <vector>

#include "support/kverr.h"

namespace binforge {

// Bytes of rows (the image's bytes and the fill around them) that one HEX or patch file holds,
// all memories together. Far beyond any device's memories; damaged memory symbols or segment
// addresses could otherwise ask for gigabytes of fill.
inline constexpr uint64_t MAX_ROW_BYTES = uint64_t{1} << 30;

// Bytes of the binary file of one memory, from the memory's start to the end of its last row.
inline constexpr uint64_t MAX_BINARY_BYTES = uint64_t{1} << 30;

// Bytes of the verify range that is signed and checked.
inline constexpr uint64_t MAX_VERIFY_RANGE = uint64_t{1} << 30;

// The most one run writes into its HEX, S-record, binary, patch, map and assembler files, all
// together: room for every form of any real device's image, and a bound on what damaged
// symbols (a huge row span in rows of one byte, thousands of names on a map) can ask for. The
// ELF output, written by the ELF library, is as large as its inputs and not counted.
inline constexpr uint64_t MAX_RUN_OUTPUT_BYTES = uint64_t{4} << 30;

// Counts `size` more bytes written by this run; fails without counting them when the run would
// pass MAX_RUN_OUTPUT_BYTES.
KvErr TakeRunOutputBytes(uint64_t size);
// The bytes counted so far, and a fresh count (for processes that run many commands, such as
// the fuzz harnesses and the tests).
uint64_t RunOutputBytes();
void ResetRunOutputBytes();

struct MemoryDeclaration {
    uint64_t start;
    uint64_t length;
    uint64_t rowSize = 0; // 0: not cut into rows
};

// Rows are written per memory, so a memory that overlaps or repeats another would write the same
// addresses twice: refused, with the two memories named. Memories of length 0 hold nothing and
// are passed over.
KvErr CheckMemoriesApart(const std::vector<MemoryDeclaration>& memories);

// Rows placed at multiples of the row size (HEX, S-record and binary files) never leave their
// memory: a row size larger than the memory, or a memory that does not start on a multiple of
// its row size, would put fill outside it (after its end, before its start). Refused, naming the
// memory, by those writers and the checker alike. Memories of length 0 and row size 0 are passed
// over.
KvErr CheckRowsInMemories(const std::vector<MemoryDeclaration>& memories);

} // namespace binforge
