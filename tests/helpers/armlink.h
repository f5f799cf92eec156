#pragma once

// Small ARM images linked on the fly by the real cross assembler and linker, for cases that the
// fixture images do not cover.

#include <cstdint>
#include <string>
#include <vector>

#include "helpers/testutil.h"

namespace testutil {

// Assembles `assembly` and links it with `script` into dir/name. Returns the image path, or
// an empty string with the tools' complaint in *error.
std::string LinkArmImage(const TempDir& dir, const std::string& name, const std::string& assembly,
                         const std::string& script, std::string* error);

// Assembler lines that emit `bytes` with .byte directives.
std::string AsmBytes(const std::vector<uint8_t>& bytes);

// Bytes that differ from their neighbours and from any plausible fill value pattern.
std::vector<uint8_t> PatternBytes(size_t count, uint8_t seed);

} // namespace testutil
