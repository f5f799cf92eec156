// The checker's readers of the files made from an image: -C --hex and -C --patch (plain and
// with the rows encrypted) against a signed image of the corpus (FUZZ_VERIFY_IMAGE). The first
// byte chooses the reader; the rest is the file.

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
    const std::string file = fuzzutil::WriteInput("input.txt", data + 1, size - 1);
    const fuzzutil::AesKeyFiles aes = fuzzutil::WriteAesKeyFiles();
    const std::string& key = aes.key;
    const std::string& iv = aes.iv;

    std::vector<const char*> argv{"fwpost", "-C", FUZZ_VERIFY_IMAGE};
    switch (control % 3) {
    case 0:
        argv.insert(argv.end(), {"--hex", file.c_str()});
        break;
    case 1:
        argv.insert(argv.end(), {"--patch", file.c_str()});
        break;
    default:
        argv.insert(argv.end(), {"--patch", file.c_str(), "--patch-encrypt", "AES-128-CBC",
                                 "--patch-key", key.c_str(), "--patch-iv", iv.c_str()});
        break;
    }
    if (control & 0x80)
        argv.push_back("--json");
    fwpost::CommandLine cl;
    if (cl.ReadArguments(static_cast<int>(argv.size()), argv.data()) != binforge::KvErr::SUCCESS)
        __builtin_trap(); // the arguments are fixed and valid
    fuzzutil::RunCommand([&cl] { (void)fwpost::cmd::VerifyImage(cl); });
    fuzzutil::RequireOnly({"input.txt", "key.txt", "iv.txt"});
    return 0;
}
