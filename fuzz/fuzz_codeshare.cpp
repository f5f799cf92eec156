// The code-share command end to end: the symbols text file and the walk over the symbol table.
// The input is the symbols text, a zero byte, then the image.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/commandline.h"
#include "cmd/commands.h"
#include "elf/elfxx.h"
#include "fuzzcommand.h"
#include "fuzzinput.h"

using binforge::elf::KvElfFile;

namespace {

// The command ends the program when the image cannot be read or lacks a symbol or string
// table; those inputs stop here instead.
bool CommandWouldRun(const std::wstring& image) {
    KvElfFile file(image);
    if (!file.Read(false).IsOK())
        return false;
    Elf_Scn* symScn = file.GetSection(".symtab");
    Elf_Scn* strScn = file.GetSection(".strtab");
    return symScn != nullptr && strScn != nullptr && file.GetFirstData(symScn) != nullptr &&
           file.GetFirstData(strScn) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::ClearScratch();
    const uint8_t* split = std::find(data, data + size, uint8_t{0});
    if (split == data + size)
        return 0;
    const std::string symbols =
        fuzzutil::WriteInput("symbols.txt", data, static_cast<size_t>(split - data));
    const std::string image =
        fuzzutil::WriteInput("input.elf", split + 1, static_cast<size_t>(data + size - split - 1));
    if (!CommandWouldRun(binforge::str_to_wstr(image)))
        return 0;

    fwpost::CommandLine cl;
    cl.m_action = binforge::CODESHARE;
    cl.m_inputs = {binforge::str_to_wstr(image), binforge::str_to_wstr(symbols), L"GCC"};
    cl.m_outputFile = binforge::str_to_wstr(fuzzutil::ScratchDir() + "/shared.s");
    // Names the image holds may still be refused (thread-local, not a plain symbol): the
    // command reports and ends the run, which the harness turns into a return.
    fuzzutil::RunCommand([&cl] { fwpost::cmd::GenerateCodeShareFile(cl); });
    return 0;
}
