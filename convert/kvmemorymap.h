#pragma once

// The device's programmable memories, as the linker script describes them through the
// __kv_memory_N_start, __kv_memory_N_length and __kv_memory_N_row_size symbols, and the
// loadable bytes of an image that fall into them.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace fwpost {

using MemoryTriple = std::tuple<uint64_t, uint64_t, uint64_t>; // start, length, row size
using BoundsTriple = std::tuple<uint32_t, uint32_t, uint32_t>; // lowest, highest, row size

std::string SymNameMemStart(int n);
std::string SymNameMemLength(int n);
std::string SymNameMemRowSize(int n);

// Memories 0, 1, 2, ... up to the first number whose three symbols are not all present.
// Values are taken as they are; an image without memory symbols yields an empty list.
std::vector<MemoryTriple> GetMemories(const binforge::elf::KvElfFile& file);

// True for the program headers whose file bytes make up the device image.
using binforge::elf::IsLoadableSegment;

// CheckMemoriesApart over the memories' start and length.
binforge::KvErr CheckMemoriesApart(const std::vector<MemoryTriple>& mems);

// True when the segment's file extent (placed at its load address) meets the memory.
// A segment without file bytes meets it when its address lies inside, after the first byte.
bool SegmentOverlapsMemory(const GElf_Phdr& phdr, const MemoryTriple& memory);

// Per memory that any loadable segment meets: the lowest and highest (included) addresses of
// those whole segments, and the memory's row size. Memories without data get no entry.
std::vector<BoundsTriple> GetBounds(const binforge::elf::KvElfFile& file,
                                    const std::vector<MemoryTriple>& mems);

// The addresses lo..hi (both included) of a loadable segment's file bytes that lie in
// first..last; false when there are none. 64-bit, so a segment that runs past 4 GiB is cut at
// `last` instead of wrapping.
bool SegmentBytesIn(const GElf_Phdr& phdr, uint32_t first, uint32_t last, uint64_t& lo,
                    uint64_t& hi);

// Copies the loadable segments' bytes at addresses first..last (both included) into
// buf[offset + (address - first)]; bytes no segment supplies keep their value. Later segments
// overwrite earlier ones. Fails when a segment cannot be read or buf is too small.
binforge::KvErr GetMemoryData(const binforge::elf::KvElfFile& file, std::vector<uint8_t>& buf,
                              uint32_t first, uint32_t last, uint32_t offset);

// A stretch of loaded bytes, first..last (both included), and the sections whose bytes lie there.
struct UnheldBytes {
    uint64_t first;
    uint64_t last;
    std::string sections; // comma-separated; "no section" when none
};
// The file bytes of the loadable segments, at their load addresses, that lie in none of `mems`:
// what the HEX, S-record and binary files leave out. In address order, adjoining bytes joined.
std::vector<UnheldBytes> LoadedBytesOutsideMemories(const binforge::elf::KvElfFile& file,
                                                    const std::vector<MemoryTriple>& mems);

} // namespace fwpost
