#pragma once

// The commands, one flow per file in this directory; main calls exactly one of them.

#include "cli/commandline.h"
#include "elf/elfxx.h"

namespace fwpost {
namespace cmd {

// Command functions: each reports its own failure through errx and exit status 1.
void DisplaySize(const CommandLine& cl);
void MergeElfFiles(const CommandLine& cl);
void SignElfFile(const CommandLine& cl);
void GeneratePatchFile(const CommandLine& cl);
void GenerateCodeShareFile(const CommandLine& cl);

// -I/--info: what the image holds, as a table or JSON. Ends with status 1 only when the image
// cannot be read.
void ShowImageInfo(const CommandLine& cl);
// -C/--verify: every check re-derived from the image's bytes. Returns the exit status: 1 when a
// check finds a mismatch, 0 otherwise; a file that cannot be read ends the program (status 1).
int VerifyImage(const CommandLine& cl);

// Sign and merge: a warning on stderr for each stretch of the finished image's loaded bytes that
// no memory holds, when a HEX, S-record or binary file (which leave them out) is asked for.
void WarnOfBytesOutsideMemories(const binforge::elf::KvElfFile& image, const CommandLine& cl);

} // namespace cmd
} // namespace fwpost
