// The sign command on an image: the copy into the output's working file, the bootloader and
// table-of-contents CRCs, the CRC signature over the verify range, header adjustment, the
// layout and write of the library, the checksum step and the move into place. CRC needs no
// openssl, so every input runs the whole write path.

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
    cl.m_action = binforge::SIGN;
    cl.m_inputs = {binforge::str_to_wstr(input)};
    cl.m_outputFile = binforge::str_to_wstr(fuzzutil::ScratchDir() + "/signed.elf");
    cl.m_hash = fwpost::cmd::HashType::CRC;
    cl.m_fillByte = 0xFF;
    const int status = fuzzutil::RunCommand([&cl] { fwpost::cmd::SignElfFile(cl); });
    // A refused input leaves no file; an accepted one leaves the output alone.
    if (status == 0)
        fuzzutil::RequireOnly({"input.elf", "signed.elf"});
    else
        fuzzutil::RequireOnly({"input.elf"});
    return 0;
}
