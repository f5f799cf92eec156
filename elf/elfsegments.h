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

} // namespace elf
} // namespace binforge
