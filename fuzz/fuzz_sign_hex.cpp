// Sign and merge with --hex: the image and its HEX file written and put in place together. With
// the first byte even the image is signed (CRC); odd, it is merged after the corpus image
// FUZZ_MERGE_BASE. A refusal through errx ends only the run and must leave neither file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commandline.h"
#include "cmd/commands.h"
#include "fuzzcommand.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    fuzzutil::ClearScratch();
    const bool merge = data[0] & 1;
    const std::string input = fuzzutil::WriteInput("input.elf", data + 1, size - 1);
    const std::string output = fuzzutil::ScratchDir() + "/out.elf";
    const std::string hex = fuzzutil::ScratchDir() + "/out.hex";

    std::vector<const char*> argv;
    if (merge)
        argv = {"fwpost",   "-M",           FUZZ_MERGE_BASE, input.c_str(),
                "--output", output.c_str(), "--hex",         hex.c_str()};
    else
        argv = {"fwpost",   "-S",           input.c_str(), "CRC",
                "--output", output.c_str(), "--hex",       hex.c_str()};
    fwpost::CommandLine cl;
    if (cl.ReadArguments(static_cast<int>(argv.size()), argv.data()) != binforge::KvErr::SUCCESS)
        __builtin_trap(); // the arguments are fixed and valid
    const int status = fuzzutil::RunCommand([&cl, merge] {
        if (merge)
            fwpost::cmd::MergeElfFiles(cl);
        else
            fwpost::cmd::SignElfFile(cl);
    });
    if (status == 0)
        fuzzutil::RequireOnly({"input.elf", "out.elf", "out.hex"});
    else
        fuzzutil::RequireOnly({"input.elf"});
    return 0;
}
