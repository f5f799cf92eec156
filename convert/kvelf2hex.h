#pragma once

// Conversion of a finished ELF image into an Intel HEX file for device programming: the
// loadable bytes of each memory in whole rows, then the special sections in a fixed order.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert/kvmemorymap.h"
#include "elf/elfxx.h"
#include "hex/kvhexfile.h"
#include "support/kverr.h"
#include "support/outputfile.h"

namespace fwpost {

using RegionPair = std::tuple<uint32_t, uint32_t>;        // address, size in bytes
using RegionLists = std::vector<std::vector<RegionPair>>; // one list per memory

// The memory assumed for an image that describes none.
inline constexpr uint64_t DEFAULT_MEMORY_START = 0x10000000;
inline constexpr uint64_t DEFAULT_MEMORY_LENGTH = 0x100000;
inline constexpr uint64_t DEFAULT_MEMORY_ROW_SIZE = 256;

// Reports that hexFile could not be made, removes an older regular file under that name and ends
// the process with status 1.
[[noreturn]] void FailHexFile(const std::wstring& hexFile, const binforge::KvErr& err);

// The files that sign and merge make of the finished image besides the image; empty names are
// not made.
struct ImageFileNames {
    std::wstring hex;  // Intel HEX
    std::wstring srec; // S-records of the same rows
    std::wstring bin;  // raw bytes, one file per memory that holds data
    // Every file the run reads or writes besides these, with what it is to the run ("input
    // file"): the binaries that --bin numbers must not be any of them.
    std::vector<std::pair<std::wstring, std::wstring>> inUse;
};

// Refuses a binary file name (one of the `count` that --bin numbers) that is one of the files in
// use, or `count` binaries that a device, FIFO or descriptor would have to take together. Called
// before that binary is written; nothing is put in place.
binforge::KvErr CheckBinaryNames(const ImageFileNames& files, const std::wstring& name,
                                 size_t count);

// Puts a finished image (written into `imageOutput`'s working file) in place together with the
// files named in `files`, made from the image in memory: all are complete before any replaces
// anything, and all are committed as one (binforge::CommitOutputs). Closes the image. Prints one
// line per binary file written. Any failure ends the process with status 1.
void CommitImageOutputs(binforge::elf::KvElfFile& image, binforge::OutputFile& imageOutput,
                        const ImageFileNames& files, uint8_t fillByte);

// Converts elfFile into hexFile. Any failure deletes hexFile and ends the process with status 1.
void GenerateHexFile(const std::wstring& elfFile, const std::wstring& hexFile, uint8_t fillByte);

// Writes the HEX file of an open image. The file appears only when it is complete: it is
// written through an OutputFile (a unique temporary renamed into place).
binforge::KvErr elf2hex(const binforge::elf::KvElfFile& file, const std::wstring& hexFile,
                        uint8_t fillByte);
// Writes the HEX text of an open image into `output`'s working file; the caller commits it.
binforge::KvErr WriteHexFile(const binforge::elf::KvElfFile& file, binforge::OutputFile& output,
                             uint8_t fillByte);

// The memories the conversion uses: those the image declares, or the default memory.
std::vector<MemoryTriple> ImageMemories(const binforge::elf::KvElfFile& file);
// The records of the HEX file of an open image, in file order.
binforge::KvErr BuildHexModel(const binforge::elf::KvElfFile& file,
                              const std::vector<MemoryTriple>& mems, uint8_t fillByte,
                              binforge::hex::KvHexFile& hex);

// For each memory, the extents (load address, file size) of the loadable segments that meet
// it, whole and in program-header order; segments without file bytes included.
RegionLists GetUsedRegions(const binforge::elf::KvElfFile& file,
                           const std::vector<MemoryTriple>& mems);

// For each memory, its extents widened to whole rows and joined into groups, by address.
RegionLists AlignRegionsToFullRows(const RegionLists& regions,
                                   const std::vector<MemoryTriple>& mems);

// Appends `size` bytes at `address`: the loadable segments' bytes, fillByte where none.
binforge::KvErr GetAndAppendData(const binforge::elf::KvElfFile& file,
                                 binforge::hex::KvHexFile* hex, uint32_t address, uint32_t size,
                                 uint8_t fillByte);

} // namespace fwpost

namespace binforge {
namespace elf {

inline constexpr uint32_t NO_SIZE_LIMIT = 0xFFFFFFFF;

// Appends the named section's bytes at its address; a missing section adds nothing. With a
// size limit, exactly that many bytes are appended, cut or padded with zeros.
KvErr CopySectionToHex(const KvElfFile& file, hex::KvHexFile* hex, const std::string& name,
                       uint32_t sizeLimit);

} // namespace elf
} // namespace binforge
