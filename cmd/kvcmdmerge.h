#pragma once

// The merge step of -M: builds the merged image in the output's working file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "elf/elfxx.h"
#include "support/outputfile.h"

namespace fwpost {
namespace cmd {

// Builds the merge of `inputs` (the first one included, in command-line order; `files` holds
// them, read) as `output`, started in the working file of the output `target`: a copy of the
// first input that gains the loadable sections of the others, with its checksum and metadata
// recomputed, written. `output` shares the inputs' bytes: `files` must stay open until it is
// closed. Every failure ends the process, naming `target`; the working file is removed on the
// way out.
void PerformElfFileMerge(const std::vector<std::unique_ptr<binforge::elf::KvElfFile>>& files,
                         const std::vector<std::wstring>& inputs, uint8_t fillByte,
                         binforge::elf::KvElfFile& output, binforge::OutputFile& working,
                         const std::wstring& target);

} // namespace cmd
} // namespace fwpost
