#pragma once

// Conversion of an application image into the rows of an ACD2 patch file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/kvmemorymap.h"

#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/kverr.h"

namespace fwpost {

// Cuts the bytes of every memory the image uses into rows of that memory's row size (the row
// at __kv_boot_metadata_addr left out) and fills the header from the image's symbols and
// .kvmeta. `iv` becomes the file's "@EIV:" text (empty for none). On success `acd` holds the
// new file; on failure it is left as it was.
// What a patch file of an image holds, before any row byte is read: the header values and the
// row spans. Large images are written from this span by span (WriteACD2Rows), so the rows are
// never all in memory.
struct ACD2Layout {
    uint8_t fileVersion = 1;
    uint32_t deviceId = 0;
    uint8_t deviceRevision = 0;
    uint8_t checksumType = 0;
    uint8_t appId = 0;
    uint32_t productId = 0;
    std::wstring appInfo;
    // Per memory with data: rows of the row size from the lowest address until the highest
    // one is covered.
    std::vector<BoundsTriple> spans;
    bool haveSkip = false; // the row starting at `skip` is left out
    uint32_t skip = 0;
};

// Reads the layout with every check of elf2acd except those of reading the row bytes.
binforge::KvErr GetACD2Layout(const binforge::elf::KvElfFile& file, ACD2Layout& layout);

// Hands the bytes of the layout's rows, in file order and without the left-out row, to
// `rows`, a window of rows at a time: rows(first row's address, bytes, row count, row size)
// returns a failure to stop. Bytes no segment supplies are `fillByte`. Without `withBytes` only
// the rows' addresses are wanted: nothing is read and the bytes pointer is null.
binforge::KvErr ForEachACD2Rows(
    const binforge::elf::KvElfFile& file, const ACD2Layout& layout, uint8_t fillByte,
    const std::function<binforge::KvErr(uint32_t, const uint8_t*, size_t, uint32_t)>& rows,
    bool withBytes = true);

binforge::KvErr elf2acd(const binforge::elf::KvElfFile& file, uint8_t fillByte,
                        const std::wstring& iv,
                        std::unique_ptr<binforge::hex::KvZenoACD2File>& acd);

} // namespace fwpost
