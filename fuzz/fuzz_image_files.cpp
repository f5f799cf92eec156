// The readers of the S-record and binary files and the SVG map: -C --srec and -C --bin against a
// signed image of the corpus (FUZZ_VERIFY_IMAGE), and -I --svg of an image. The first byte
// chooses the reader; the rest is the file.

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
    const uint8_t control = data[0];
    std::vector<const char*> argv{"fwpost"};
    std::string file;
    std::string svg;
    std::vector<std::string> left;
    switch (control % 3) {
    case 0:
        file = fuzzutil::WriteInput("input.srec", data + 1, size - 1);
        argv.insert(argv.end(), {"-C", FUZZ_VERIFY_IMAGE, "--srec", file.c_str()});
        left = {"input.srec"};
        break;
    case 1:
        // One binary per memory that holds data: the same bytes under each name --bin gives.
        file = fuzzutil::WriteInput("input.bin", data + 1, size - 1);
        fuzzutil::WriteInput("input-0.bin", data + 1, size - 1);
        fuzzutil::WriteInput("input-1.bin", data + 1, size - 1);
        argv.insert(argv.end(), {"-C", FUZZ_VERIFY_IMAGE, "--bin", file.c_str()});
        left = {"input.bin", "input-0.bin", "input-1.bin"};
        break;
    default:
        file = fuzzutil::WriteInput("input.elf", data + 1, size - 1);
        svg = fuzzutil::ScratchDir() + "/map.svg";
        argv.insert(argv.end(), {"-I", file.c_str(), "--svg", svg.c_str()});
        left = {"input.elf", "map.svg"};
        break;
    }
    if (control & 0x80)
        argv.push_back("--json");
    fwpost::CommandLine cl;
    if (cl.ReadArguments(static_cast<int>(argv.size()), argv.data()) != binforge::KvErr::SUCCESS)
        __builtin_trap(); // the arguments are fixed and valid
    if (control % 3 == 2)
        fuzzutil::RunCommand([&cl] { fwpost::cmd::ShowImageInfo(cl); });
    else
        fuzzutil::RunCommand([&cl] { (void)fwpost::cmd::VerifyImage(cl); });
    fuzzutil::RequireOnly(left);
    return 0;
}
