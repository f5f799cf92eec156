#pragma once

// The image checksum and the metadata that -S and -M store last.

#include <cstdint>
#include <string>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace fwpost {

// Last step of merge and sign on an open image: stores its checksum over the application flash
// window in .kvchecksum and .kvmeta and rebuilds the program headers. Reads the segment bytes
// as laid out now; the caller writes the image.
binforge::KvErr StoreImageChecksums(binforge::elf::KvElfFile& file, uint8_t fillByte);

// The same on a written image file: reopens it, stores its checksum over the
// application flash window in .kvchecksum and .kvmeta, rebuilds the program headers and
// writes it again.
binforge::KvErr PopulateSectionsKvmetaKvchecksum(const std::wstring& elfFile, uint8_t fillByte);

} // namespace fwpost
