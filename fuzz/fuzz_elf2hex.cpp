// The memory map of an image and its conversion into an Intel HEX file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/kvelf2hex.h"
#include "convert/kvmemorymap.h"
#include "elf/elfxx.h"
#include "fuzzinput.h"

using binforge::elf::KvElfFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::ClearScratch();
    const std::string path = fuzzutil::WriteInput("input.elf", data, size);
    KvElfFile file(binforge::str_to_wstr(path));
    if (!file.Read(false).IsOK())
        return 0;

    const std::vector<fwpost::MemoryTriple> mems = fwpost::GetMemories(file);
    for (const fwpost::BoundsTriple& bounds : fwpost::GetBounds(file, mems)) {
        // A small window at each end of the span, through the same reader the writers use.
        const uint32_t lowest = std::get<0>(bounds);
        const uint32_t highest = std::get<1>(bounds);
        std::vector<uint8_t> buffer(64, 0xFF);
        (void)fwpost::GetMemoryData(file, buffer, lowest,
                                    lowest + 63 < lowest ? highest : lowest + 63, 0);
        (void)fwpost::GetMemoryData(file, buffer, highest >= 63 ? highest - 63 : 0, highest, 0);
    }

    const std::wstring hex = binforge::str_to_wstr(fuzzutil::ScratchDir() + "/out.hex");
    (void)fwpost::elf2hex(file, hex, 0xFF);
    return 0;
}
