#pragma once

#include <string>

namespace binforge {
namespace elf {

// The library's text for its most recent error, widened.
std::wstring ElfErrorText();

} // namespace elf
} // namespace binforge
