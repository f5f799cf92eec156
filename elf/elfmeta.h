#pragma once

// Image checksum, the checksum and metadata sections, and the rebuilding of program headers.

#include <cstdint>
#include <vector>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace binforge {
namespace elf {

// Additive byte checksum of the image as device memory would hold it in the window
// [start, start + length) of load addresses: DeviceBytes of the window. A read failure deletes
// the file and ends the program.
uint32_t ComputeChecksumFromElf(const KvElfFile& file, uint64_t start, uint64_t length,
                                uint8_t fill);

// The part of a segment's file bytes that lies in [start, start + length), clipped at both
// ends: `from` bytes into the segment, `at` bytes into the range, `count` bytes long. False
// when they do not meet. Worked out by differences, so nothing wraps at the top of the space.
bool SegmentPartInRange(const GElf_Phdr& phdr, uint64_t start, uint64_t length, uint64_t* from,
                        uint64_t* at, uint64_t* count);

// True for a header whose file bytes a loader writes to the device once: a loadable segment
// with file bytes, not an exception index nested in one (the same bytes again).
bool IsDeviceSegment(const GElf_Phdr& phdr, const std::vector<GElf_Phdr>& phdrs);

// The device's bytes at [start, start + count) into `out`: `fill`, overlaid by every byte a
// device segment writes there, later headers winning.
KvErr DeviceBytes(const KvElfFile& file, uint64_t start, uint64_t count, uint8_t fill,
                  uint8_t* out);

// Stores the checksum in .kvchecksum and .kvmeta, creating either when the image lacks it.
// Changes the image in memory only; the caller writes it.
KvErr StoreMetaChecksums(KvElfFile* file, uint32_t checksum);

// Bytes 8..11 of the metadata = checksum + bytes 2..5, all big-endian; `data` holds >= 12 bytes.
void SetChecksumInMetaDataSection(uint8_t* data, uint32_t checksum);

// Takes the device-region sections out of the allocated set and rebuilds the program-header
// table with one PT_LOAD per allocated section. Other headers are kept where their sections
// still lie together; those that cannot be are left out and added to file->m_droppedHeaders.
// `allSections` false limits the table to sections at or below 0x80000000 and the one at the EEPROM
// region start.
KvErr AdjustHeaders(KvElfFile* file, bool keepLoaderMeta, uint32_t loaderMetaLimit,
                    bool allSections);

// A header other than PT_LOAD (thread-local template, exception index, notes, stack flags, ...)
// that readers of the image rely on, carried into a rebuilt table with its addresses and sizes.
// Its file offset follows `anchor`, the section its bytes start in.
struct KeptHeader {
    GElf_Phdr phdr;
    size_t anchor;               // 0: no bytes in the file; the offset stays
    uint64_t delta;              // p_offset - the anchor's offset
    std::vector<size_t> covered; // sections with bytes inside the header's file bytes
};

// The headers of the file's table worth keeping: not PT_LOAD (rebuilt), not PT_PHDR (the table
// is not loaded), and only while every section they cover is allocated.
std::vector<KeptHeader> KeepOtherHeaders(const KvElfFile& file);

// Sets kept[k] as entry first + k of the file's table, its offset moved with its anchor from
// `oldOffsets` (section offsets by index when the headers were taken) to the current layout.
// A header whose sections no longer lie together is a failure, or, with `apart`, listed there
// (by k) and its entry left unset.
KvErr PlaceKeptHeaders(KvElfFile* file, size_t first, std::vector<KeptHeader>& kept,
                       const std::vector<uint64_t>& oldOffsets,
                       std::vector<size_t>* apart = nullptr);

// True for an allocated section that AdjustHeaders, as the commands call it, takes out of the
// allocated set: its bytes are no longer loaded (the HEX file copies some of them by name).
bool RebuildUnloads(const KvElfFile& file, const GElf_Shdr& shdr);

} // namespace elf
} // namespace binforge
