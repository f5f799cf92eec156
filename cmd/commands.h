#pragma once

#include "app/commandline.h"

namespace fwpost {
namespace cmd {

// Command functions: each reports its own failure through errx and exit status 1.
void DisplaySize(const CommandLine& cl);
void MergeElfFiles(const CommandLine& cl);
void SignElfFile(const CommandLine& cl);
void GeneratePatchFile(const CommandLine& cl);
void GenerateCodeShareFile(const CommandLine& cl);

} // namespace cmd
} // namespace fwpost
