// The merge command with corpus/fuzz_merge/sample.elf as the first input and the fuzz input as
// the second: reading, collection, overlap check, section copies, program headers, layout and
// write, the checksum step and the move into place. A refusal through errx ends only the run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/commandline.h"
#include "cmd/commands.h"
#include "fuzzcommand.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::ClearScratch();
    const std::string input = fuzzutil::WriteInput("input.elf", data, size);

    fwpost::CommandLine cl;
    cl.m_action = binforge::MERGE;
    cl.m_inputs = {binforge::str_to_wstr(FUZZ_MERGE_BASE), binforge::str_to_wstr(input)};
    cl.m_outputFile = binforge::str_to_wstr(fuzzutil::ScratchDir() + "/merged.elf");
    cl.m_fillByte = 0xFF;
    const int status = fuzzutil::RunCommand([&cl] { fwpost::cmd::MergeElfFiles(cl); });
    // A refused input leaves no file; an accepted one leaves the output alone.
    if (status == 0)
        fuzzutil::RequireOnly({"input.elf", "merged.elf"});
    else
        fuzzutil::RequireOnly({"input.elf"});
    return 0;
}
