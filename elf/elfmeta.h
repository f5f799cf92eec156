#pragma once

// Image checksum, the checksum and metadata sections, and the rebuilding of program headers.

#include <cstdint>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace binforge {
namespace elf {

// Additive byte checksum of the image as device memory would hold it in the window
// [start, start + length) of load addresses: segment bytes from the file on disk, every
// other byte counting as `fill`. A read failure deletes the file and ends the program.
uint32_t ComputeChecksumFromElf(const KvElfFile& file, uint64_t start, uint64_t length,
                                uint8_t fill);

// Stores the checksum in .kvchecksum and .kvmeta, creating either when the image lacks it.
// Changes the image in memory only; the caller writes it.
KvErr StoreMetaChecksums(KvElfFile* file, uint32_t checksum);

// Bytes 8..11 of the metadata = checksum + bytes 2..5, all big-endian; `data` holds >= 12 bytes.
void SetChecksumInMetaDataSection(uint8_t* data, uint32_t checksum);

// Takes the device-region sections out of the allocated set and rebuilds the program-header
// table with one PT_LOAD per allocated section. `allSections` false limits the table to
// sections at or below 0x80000000 and the one at the EEPROM region start.
KvErr AdjustHeaders(KvElfFile* file, bool keepLoaderMeta, uint32_t loaderMetaLimit,
                    bool allSections);

} // namespace elf
} // namespace binforge
