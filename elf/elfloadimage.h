#pragma once

// The load image of an ELF file: the bytes a loader writes at each device address, read through
// the program headers. Sign and merge rebuild the headers of the image they write; comparing
// load images before the output is put in place catches a rebuild that moved or lost bytes,
// whatever the layout that caused it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace binforge {
namespace elf {

class LoadImage {
public:
    // Bytes at [address, address + count), copied; later paints win where they overlap.
    void Paint(uint64_t address, const uint8_t* bytes, uint64_t count);
    // The same without a copy: `bytes` must stay valid and unchanged while the image lives.
    void Lend(uint64_t address, const uint8_t* bytes, uint64_t count);
    // The same with the `count` bytes of `block`, which the image keeps from now on.
    void Take(uint64_t address, std::shared_ptr<const uint8_t> block, uint64_t count);
    // Forgets [address, address + count).
    void Erase(uint64_t address, uint64_t count);
    // Where two images first disagree (an address that one holds and the other does not, or
    // holds with another byte): true with [*first, *end) the stretch of disagreement.
    bool FirstDifference(const LoadImage& other, uint64_t* first, uint64_t* end) const;

    // A named range of load addresses, for messages.
    struct Label {
        uint64_t address;
        uint64_t size;
        std::string name;
    };
    std::vector<Label> m_labels;

private:
    // Byte at `address`, if the image holds one.
    bool At(uint64_t address, uint8_t* value) const;

    // Bytes held at one stretch of addresses: a view into a block the image owns (`owner`) or
    // into lent memory (no owner). Erasing inside a run splits the view, never the bytes.
    struct Run {
        const uint8_t* bytes;
        uint64_t size;
        std::shared_ptr<const uint8_t> owner;
    };
    void Put(uint64_t address, Run run);

    std::map<uint64_t, Run> m_runs; // by start address, never overlapping
};

// The bytes of the file's allocated sections where its loadable headers load them: the section
// bytes that each PT_LOAD holds, at that header's physical address plus their place in it. Bytes
// of a segment that belong to no section (padding, headers) are left out. Labelled by section.
// Where the file holds its bytes in memory (ReadWhole, ReadMapped) they are lent, not copied:
// `file` must then stay open while the image lives, and changes made to its data in place show
// in the image.
KvErr SectionLoadImage(const KvElfFile& file, LoadImage* image);

// Every file byte of every PT_LOAD, at its physical address: what a loader writes. Where the
// file holds its bytes in memory (ReadWhole, ReadMapped) they are lent, not copied: `file` must
// then stay open and unchanged while the image lives.
KvErr SegmentLoadImage(const KvElfFile& file, LoadImage* image);

// Load ranges of the allocated sections with bytes of `file` that `wanted` picks, as labels.
std::vector<LoadImage::Label>
SectionLoadRanges(const KvElfFile& file,
                  const std::function<bool(const std::string& name, const GElf_Shdr&)>& wanted);

// Reads the image written to `path` and fails unless its load image equals `expected` outside
// the ranges in `exempt` (the bytes the command stores). The message names the first stretch of
// disagreement and the sections there.
KvErr CheckWrittenLoadImage(const std::wstring& path, LoadImage expected,
                            const std::vector<LoadImage::Label>& exempt);

} // namespace elf
} // namespace binforge
