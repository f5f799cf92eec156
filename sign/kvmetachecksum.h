#pragma once

// The image checksum and the metadata that -S and -M store last.

#include <cstdint>
#include <string>
#include <vector>

#include "elf/elfloadimage.h"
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

// What an image written from `input` must load: the input's section bytes where its headers load
// them, without the sections the header rebuild takes out of the loaded set, and the ranges of
// the sections named in `stored` (whose bytes the command stores) in *exempt. Taken before the
// command changes any byte.
binforge::KvErr ExpectedLoadImage(const binforge::elf::KvElfFile& input,
                                  const std::vector<std::string>& stored,
                                  binforge::elf::LoadImage* image,
                                  std::vector<binforge::elf::LoadImage::Label>* exempt);

} // namespace fwpost
