// The patch command on an image: rows of each memory, the header, the streamed writer, and with
// the first byte odd the rows encrypted with AES-128-CBC, then the move into place. A refusal
// through errx ends only the run and must leave no file.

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
    const bool encrypt = data[0] & 1;
    const std::string input = fuzzutil::WriteInput("input.elf", data + 1, size - 1);
    const fuzzutil::AesKeyFiles aes = fuzzutil::WriteAesKeyFiles();
    const std::string& key = aes.key;
    const std::string& iv = aes.iv;
    const std::string output = fuzzutil::ScratchDir() + "/patch.kvacd2";

    std::vector<const char*> argv{"fwpost", "-P", input.c_str(), "--output", output.c_str()};
    if (encrypt)
        argv.insert(argv.end(),
                    {"--encrypt", "AES-128-CBC", "--key", key.c_str(), "--iv", iv.c_str()});
    fwpost::CommandLine cl;
    if (cl.ReadArguments(static_cast<int>(argv.size()), argv.data()) != binforge::KvErr::SUCCESS)
        __builtin_trap(); // the arguments are fixed and valid
    const int status = fuzzutil::RunCommand([&cl] { fwpost::cmd::GeneratePatchFile(cl); });
    if (status == 0)
        fuzzutil::RequireOnly({"input.elf", "key.txt", "iv.txt", "patch.kvacd2"});
    else
        fuzzutil::RequireOnly({"input.elf", "key.txt", "iv.txt"});
    return 0;
}
