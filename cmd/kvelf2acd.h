#pragma once

// Conversion of an application image into the rows of an ACD2 patch file.

#include <cstdint>
#include <memory>
#include <string>

#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/kverr.h"

namespace fwpost {

// Cuts the bytes of every memory the image uses into rows of that memory's row size (the row
// at __kv_boot_metadata_addr left out) and fills the header from the image's symbols and
// .kvmeta. `iv` becomes the file's "@EIV:" text (empty for none). On success `acd` holds the
// new file; on failure it is left as it was.
binforge::KvErr elf2acd(const binforge::elf::KvElfFile& file, uint8_t fillByte,
                        const std::wstring& iv,
                        std::unique_ptr<binforge::hex::KvZenoACD2File>& acd);

} // namespace fwpost
