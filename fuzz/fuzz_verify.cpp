// -I/--info and -C/--verify on an image: loading, every check of -C (checksum, meta, boot
// metadata, both tables of contents, the CRC signature), as a table or as the JSON object.
// A refusal (errx, or the quiet exit of a JSON run) ends only the run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/commandline.h"
#include "cmd/commands.h"
#include "fuzzcommand.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::ClearScratch();
    const std::wstring input = binforge::str_to_wstr(fuzzutil::WriteInput("input.elf", data, size));

    fwpost::CommandLine cl;
    cl.m_inputs = {input};
    cl.m_hash = fwpost::cmd::HashType::CRC;
    cl.m_fillByte = 0xFF;
    // The table or the JSON object, by the input's length: each check costs a pass over the
    // flash window, so one report per input.
    cl.m_json = size % 2 == 1;
    cl.m_action = binforge::INFO;
    fuzzutil::RunCommand([&cl] { fwpost::cmd::ShowImageInfo(cl); });
    cl.m_action = binforge::VERIFY;
    fuzzutil::RunCommand([&cl] { (void)fwpost::cmd::VerifyImage(cl); });
    fuzzutil::RequireOnly({"input.elf"});
    return 0;
}
