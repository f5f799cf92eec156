// Key and initialisation-vector text files as the sign command's parser reads them.
// The first byte chooses the scheme and where the input splits into key and IV file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commandline.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    const size_t keySize = size * (control & 0x7F) / 0x7F;
    const std::string key = fuzzutil::WriteInput("key.txt", data, keySize);
    const std::string iv = fuzzutil::WriteInput("iv.txt", data + keySize, size - keySize);

    // HMAC takes a key of any length; AES-CBC checks both the key and the IV length.
    std::vector<const char*> argv;
    if (control & 0x80)
        argv = {"fwpost", "-S", "a.elf", "HMAC", "SHA256", "--key", key.c_str()};
    else
        argv = {"fwpost",      "-S",    "a.elf",     "SHA256", "--encrypt",
                "AES-128-CBC", "--key", key.c_str(), "--iv",   iv.c_str()};
    fwpost::CommandLine cl;
    (void)cl.ReadArguments(static_cast<int>(argv.size()), argv.data());
    return 0;
}
