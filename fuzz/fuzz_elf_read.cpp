// Opening an image and everything that only looks at it: section and symbol lookup, load
// addresses, section bytes, segment bytes, the allocation totals and the code-share walk.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cmd/kvcmddisplaysize.h"
#include "convert/kvmemorymap.h"
#include "elf/elfxx.h"
#include "elf/kvnames.h"
#include "fuzzinput.h"

using binforge::elf::KvElfFile;

namespace {

// Bounds the bytes read per section or segment, so one call stays cheap.
constexpr uint64_t READ_LIMIT = 1 << 16;

// Looked up by name whether or not the image has these sections, so absent names are exercised
// too.
const char* const SECTION_NAMES[] = {".text",
                                     ".data",
                                     ".bss",
                                     ".symtab",
                                     ".strtab",
                                     ".shstrtab",
                                     ".kvmeta",
                                     ".kvchecksum",
                                     ".kvbootloader",
                                     ".kv_boot_metadata",
                                     ".kv_app_signature",
                                     ".kv_toc_part2",
                                     ""};

// The tool's own symbol names plus two common ones, each queried present or absent.
const char* const SYMBOL_NAMES[] = {fwpost::SYM_NAME_BTLDR_META_START,
                                    fwpost::SYM_NAME_BTLDR_META_LEN,
                                    fwpost::SYM_NAME_APP_VERIFY_START,
                                    fwpost::SYM_NAME_APP_VERIFY_LEN,
                                    fwpost::SYM_NAME_APP_ID,
                                    fwpost::SYM_NAME_PRODUCT_ID,
                                    fwpost::SYM_NAME_CHECKSUM_TYPE,
                                    "main",
                                    "__kv_memory_0_start",
                                    ""};

// Visits every section header index, skipping those without a section or readable header, resolves
// each name, runs the lookups by that name, then reads the section's last bytes.
void Sections(const KvElfFile& file) {
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < file.m_shdrs.size(); ++i) {
        Elf_Scn* scn = file.GetSection(i);
        if (scn == nullptr)
            continue;
        GElf_Shdr shdr;
        if (!file.GetShdr(scn, &shdr).IsOK())
            continue;
        const std::string name = file.GetString(shdr.sh_name);
        (void)binforge::elf::GetSectionEx(&file, name);
        (void)binforge::elf::GetPhdrAddressForSection(file, shdr);
        (void)binforge::elf::SectionHasData(file, scn);
        // Reads at most READ_LIMIT bytes from the end: a 100000-byte section reads 65536 bytes at
        // offset 34464, a 100-byte one reads 100 bytes at offset 0.
        const uint64_t length = shdr.sh_size < READ_LIMIT ? shdr.sh_size : READ_LIMIT;
        buffer.assign(length, 0);
        (void)file.ReadData(scn, shdr.sh_size > length ? shdr.sh_size - length : 0, length,
                            buffer.data());
    }
    for (const char* name : SECTION_NAMES) {
        GElf_Shdr shdr;
        (void)binforge::elf::GetSectionEx(&file, name);
        (void)file.GetShdr(name, &shdr);
    }
}

void Segments(const KvElfFile& file) {
    // One buffer of READ_LIMIT bytes serves every segment, since no read asks for more.
    std::vector<uint8_t> buffer(READ_LIMIT);
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        (void)file.ReadPhdrData(&phdr, 0, READ_LIMIT, buffer.data());
        // Starts 16 bytes before the end of the file part and asks for 32, reaching past p_filesz:
        // with p_filesz 100 it covers offsets 84 to 116.
        if (phdr.p_filesz > 16)
            (void)file.ReadPhdrData(&phdr, phdr.p_filesz - 16, 32, buffer.data());
    }
}

// The walk of the code-share command over the symbol table.
void SymbolWalk(const KvElfFile& file) {
    for (const char* name : SYMBOL_NAMES) {
        GElf_Sym sym;
        (void)file.GetSymbol(name, &sym);
    }
    (void)fwpost::GetMemories(file);
    // Symbols need both tables' first data blocks; the walk stops when either section or its data
    // is missing.
    Elf_Scn* symScn = file.GetSection(".symtab");
    Elf_Data* symtab = symScn ? file.GetFirstData(symScn) : nullptr;
    Elf_Scn* strScn = file.GetSection(".strtab");
    Elf_Data* strtab = strScn ? file.GetFirstData(strScn) : nullptr;
    if (symtab == nullptr || strtab == nullptr)
        return;
    size_t length = 0;
    // Index 0 is ELF's reserved null symbol; the walk ends at the first index outside the table's
    // data.
    for (int index = 1; file.IsInDataRange(symtab, index); ++index) {
        GElf_Sym sym;
        // Name lengths are summed only for entries that read, so every name lookup runs; the total
        // is discarded.
        if (file.GetSymbol(symtab, index, &sym))
            length += file.GetSymbolName(strtab, &sym).size();
    }
    (void)length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzutil::WriteInput("input.elf", data, size);
    const std::wstring wide = binforge::str_to_wstr(path);
    KvElfFile file(wide);
    if (!file.Read(false).IsOK())
        return 0; // the commands stop here with the message
    Sections(file);
    Segments(file);
    SymbolWalk(file);
    // The first open is released here and not used again.
    file.Cleanup();

    // Opens the file again itself; it ends the program only when opening fails, which the
    // first open has ruled out.
    uint64_t code = 0, sram = 0, boot = 0;
    // The three totals are written into code, sram and boot and then discarded.
    binforge::elf::GetSizes(wide, 0x08000000, 0x0FFFFFFF, {".excluded"}, code, sram, boot);
    return 0;
}
