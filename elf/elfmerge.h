#pragma once

// Building blocks of the merge command: collecting the loadable sections of several
// images by load address, checking them for collisions, copying sections into the
// output image and computing its program headers.

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace binforge {
namespace elf {

// Adds every allocated section with bytes of `file` to `sections`, keyed by load address.
// A section at an address already taken must hold the same bytes, unless it is the
// checksum or metadata section, which only the first input contributes.
KvErr AddSections(const KvElfFile& file, const std::wstring& fileName,
                  std::set<elf_section>& sections);

// Fails when two neighbouring sections' load ranges intersect; names the last such pair.
KvErr CheckForOverlaps(const std::set<elf_section>& sections);

// Copies the section of `record` into `output` as a new ".mergedN" section at its load
// address. `usedNames` holds the output's section names; `counter` numbers the copies.
// `sourceIndex`, when given, is the load-address index of `source` (for loops over sections).
KvErr DuplicateSection(const KvElfFile& source, const elf_section& record, KvElfFile& output,
                       std::unordered_set<std::string>& usedNames, int* counter,
                       const LoadAddressIndex* sourceIndex = nullptr);

// One PT_LOAD header per collected section with bytes, in load-address order. The output's
// section headers must be laid out and current. Failures delete the output and end the
// process.
std::vector<GElf_Phdr> MakePhdrsForSections(KvElfFile& output, const std::wstring& firstInput,
                                            const std::set<elf_section>& sections);

} // namespace elf
} // namespace binforge
