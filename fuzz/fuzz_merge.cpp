// Collecting the loadable sections of merge inputs by load address, checking them for
// collisions, and copying them into an output image.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>

#include "elf/elfmerge.h"
#include "elf/elfxx.h"
#include "fuzzinput.h"
#include "support/fileutil.h"

using binforge::elf::elf_section;
using binforge::elf::KvElfFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::ClearScratch();
    const std::wstring input = binforge::str_to_wstr(fuzzutil::WriteInput("input.elf", data, size));
    // The first input of a merge is the base image the others are added to.
    const std::wstring base = binforge::str_to_wstr(FUZZ_MERGE_BASE);

    KvElfFile first(base);
    KvElfFile second(input);
    KvElfFile again(input);
    if (!first.Read(false).IsOK() || !second.Read(false).IsOK() || !again.Read(false).IsOK())
        return 0;

    // The same image twice: every section meets an equal one at its address.
    std::set<elf_section> alone;
    if (binforge::elf::AddSections(second, L"input.elf", alone).IsOK())
        (void)binforge::elf::AddSections(again, L"again.elf", alone);
    (void)binforge::elf::CheckForOverlaps(alone);

    std::set<elf_section> sections;
    if (!binforge::elf::AddSections(first, L"base.elf", sections).IsOK() ||
        !binforge::elf::AddSections(second, L"input.elf", sections).IsOK() ||
        !binforge::elf::CheckForOverlaps(sections).IsOK())
        return 0;

    const std::wstring target = binforge::str_to_wstr(fuzzutil::ScratchDir() + "/merged.elf");
    if (!binforge::file_copy(base, target, true))
        return 0;
    KvElfFile output(target);
    if (!output.Read(true).IsOK())
        return 0;
    std::unordered_set<std::string> usedNames;
    int counter = 0;
    for (const elf_section& record : sections) {
        if (record.file != &second)
            continue;
        if (!binforge::elf::DuplicateSection(second, record, output, usedNames, &counter).IsOK())
            return 0;
    }
    (void)output.Update();
    return 0;
}
