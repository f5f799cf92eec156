#pragma once

// Load segments of one image that put different bytes at the same address: a loader writes
// them in table order and the last one wins, so what the device holds depends on an order no
// linker promises. The commands that write from an image refuse it.

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace binforge {
namespace elf {

// Fails, naming both address ranges and the first address that differs, when two PT_LOAD
// segments of `file` overlap in their file bytes and disagree there. Equal bytes may overlap.
KvErr CheckLoadSegmentsAgree(const KvElfFile& file);

// Fails, naming the section, when the image's section table would make a command that rebuilds
// the image (merge, sign) lose bytes or names: a section without a name (an empty or wiped
// section-name table), or an allocated SHT_NOBITS section inside the file bytes of a load
// segment, which the loader writes but a rebuild from the sections would drop.
KvErr CheckSectionsForRebuild(const KvElfFile& file);

} // namespace elf
} // namespace binforge
