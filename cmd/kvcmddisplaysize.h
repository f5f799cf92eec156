#pragma once

// The section sizes that -A prints.

#include <cstdint>
#include <set>
#include <string>

namespace binforge {
namespace elf {

// Adds up the allocated section sizes of an image: code (content at or below 0x7FFFFFFF),
// SRAM (address inside [sramStart, sramEnd]) and the part of code in ".kvbootloader".
// Sections named in `excluded` count nowhere. A file that cannot be opened ends the process.
void GetSizes(const std::wstring& fileName, uint32_t sramStart, uint32_t sramEnd,
              const std::set<std::string>& excluded, uint64_t& code, uint64_t& sram,
              uint64_t& bootloaderFlash);

} // namespace elf
} // namespace binforge
