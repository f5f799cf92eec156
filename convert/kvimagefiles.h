#pragma once

// The S-record and raw binary forms of an image, made from the records of its HEX file so that
// every form holds the same bytes: the same rows, fill and special sections.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/kvmemorymap.h"
#include "hex/kvhexfile.h"
#include "support/kverr.h"
#include "support/outputfile.h"

namespace fwpost {

// Writes the HEX model's data records as S-records into `output`'s working file: an S0 record
// carrying `header`, one data record per HEX data record (same address, same bytes) and the
// end record with `entry`. The address width is the smallest that holds every address and the
// entry: S1/S9 below 64 KiB, S2/S8 below 16 MiB, S3/S7 otherwise. No count record.
binforge::KvErr WriteSrecFile(const binforge::hex::KvHexFile& hex, const std::string& header,
                              uint64_t entry, binforge::OutputFile& output);

// The raw bytes of one memory: from its start to the end of the last row that holds data.
struct BinaryImage {
    size_t memory = 0;  // index of the memory
    uint32_t start = 0; // the memory's start address
    std::vector<uint8_t> bytes;
};

// The HEX model's bytes per memory, fill between its records. A memory that holds no byte gives
// no image; bytes outside every memory go in none. A binary never spans two memories.
// The same one binary at a time: `visit` gets each image and the number of images there are,
// and the image's bytes are released before the next is made. Stops at visit's first failure.
binforge::KvErr
ForEachBinaryImage(const binforge::hex::KvHexFile& hex, const std::vector<MemoryTriple>& mems,
                   uint8_t fillByte,
                   const std::function<binforge::KvErr(const BinaryImage&, size_t count)>& visit);
binforge::KvErr MakeBinaryImages(const binforge::hex::KvHexFile& hex,
                                 const std::vector<MemoryTriple>& mems, uint8_t fillByte,
                                 std::vector<BinaryImage>& images);

} // namespace fwpost
