#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwpost {
namespace cmd {

// Builds the merge of `inputs` (the first one included, in command-line order) in the file
// `target`: a copy of `firstInput` that gains the loadable sections of the others, with its
// checksum and metadata recomputed. Every failure deletes `target` and ends the process.
void PerformElfFileMerge(const std::wstring& firstInput, const std::vector<std::wstring>& inputs,
                         uint8_t fillByte, const std::wstring& target);

} // namespace cmd
} // namespace fwpost
