// -A: code, SRAM and bootloader sizes of an image.
#include "cmd/kvcmddisplaysize.h"

#include "cmd/commands.h"
#include "elf/elfxx.h"
#include "support/kverr.h"

namespace binforge {
namespace elf {

void GetSizes(const std::wstring& fileName, uint32_t sramStart, uint32_t sramEnd,
              const std::set<std::string>& excluded, uint64_t& code, uint64_t& sram,
              uint64_t& bootloaderFlash) {
    KvElfFile file(fileName);
    // Only the headers are read: every figure below comes from the section headers in m_shdrs,
    // with no section contents loaded.
    KvErr err = file.ReadWithoutSections();
    if (!err.IsOK())
        errx(1, L"%ls: %ls", fileName.c_str(), err.m_message.c_str());

    code = 0;
    sram = 0;
    bootloaderFlash = 0;
    // Index 0 is the ELF null section header, so the walk starts at 1.
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = file.m_shdrs[i];
        const std::string name = file.GetString(shdr.sh_name);
        if ((shdr.sh_flags & SHF_ALLOC) == 0)
            continue;
        if (excluded.count(name) != 0)
            continue;
        // A NOBITS section such as .bss takes no code memory but can still count toward SRAM
        // below. Example: .data at 0x08000100, 0x40 bytes, adds 0x40 to both code and sram, while
        // .bss at 0x08000200 adds only to sram.
        if (shdr.sh_type != SHT_NOBITS && shdr.sh_addr <= 0x7FFFFFFF) {
            code += shdr.sh_size;
            if (CompareSecnNameEx(name, KVBOOTLOADER_SECTION) == 0)
                bootloaderFlash += shdr.sh_size;
        }
        // Initialised data in SRAM counts twice: stored in code memory, occupying SRAM.
        if (shdr.sh_addr >= sramStart && shdr.sh_addr <= sramEnd)
            sram += shdr.sh_size;
    }
}

} // namespace elf
} // namespace binforge

namespace fwpost {
namespace cmd {

namespace {
// Both bounds are inclusive, since GetSizes tests addr <= sramEnd.
constexpr uint32_t SRAM_START = 0x08000000;
constexpr uint32_t SRAM_END = 0x0FFFFFFF;
} // namespace

void DisplaySize(const CommandLine& cl) {
    // With no input an empty name is handed to GetSizes rather than reading past the end of
    // m_inputs.
    const std::wstring file = cl.m_inputs.empty() ? std::wstring() : cl.m_inputs[0];
    uint64_t code = 0;
    uint64_t sram = 0;
    uint64_t bootloaderFlash = 0;
    // The empty set excludes nothing, so every allocated section is counted.
    binforge::elf::GetSizes(file, SRAM_START, SRAM_END, {}, code, sram, bootloaderFlash);

    // The report covers application images; a bootloader's own flash is not accounted for.
    if (bootloaderFlash != 0)
        binforge::errx(1,
                       L"%ls: image contains %llu bytes of %s sections; the allocation report "
                       L"covers application images only",
                       file.c_str(), static_cast<unsigned long long>(bootloaderFlash),
                       binforge::elf::KVBOOTLOADER_SECTION);

    // One line, such as "code:1234\tsram:256".
    binforge::print_out(binforge::format_wide(L"code:%llu\tsram:%llu\n",
                                              static_cast<unsigned long long>(code),
                                              static_cast<unsigned long long>(sram)));
}

} // namespace cmd
} // namespace fwpost
