#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/outputfile.h"

namespace fwpost {
namespace cmd {

// Builds the merge of `inputs` (the first one included, in command-line order) in the working
// file of the output `target`: a copy of `firstInput` that gains the loadable sections of the
// others, with its checksum and metadata recomputed. Every failure ends the process, naming
// `target`; the working file is removed on the way out.
void PerformElfFileMerge(const std::wstring& firstInput, const std::vector<std::wstring>& inputs,
                         uint8_t fillByte, binforge::OutputFile& working,
                         const std::wstring& target);

} // namespace cmd
} // namespace fwpost
