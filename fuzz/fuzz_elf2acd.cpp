// The conversion of an application image into the rows of an ACD2 patch file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "convert/kvelf2acd.h"
#include "elf/elfxx.h"
#include "fuzzinput.h"
#include "hex/kvacd2file.h"

using binforge::elf::KvElfFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzutil::WriteInput("input.elf", data, size);
    KvElfFile file(binforge::str_to_wstr(path));
    if (!file.Read(false).IsOK())
        return 0;
    std::unique_ptr<binforge::hex::KvZenoACD2File> acd;
    if (fwpost::elf2acd(file, 0xFF, L"00112233445566778899AABBCCDDEEFF", acd).IsOK()) {
        std::ostringstream text;
        (void)acd->Write(text);
    }
    return 0;
}
