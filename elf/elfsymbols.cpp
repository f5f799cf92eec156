// Symbol lookup of KvElfFile through the class-independent symbol view.

#include <cstring>

#include "elf/elfxx.h"

namespace binforge {
namespace elf {

namespace {

// Number of whole symbol entries in a symbol-table block of a file of this class.
size_t SymbolCount(Elf* elf, const Elf_Data* symtab) {
    // Entry sizes are those of Elf64_Sym and Elf32_Sym. A 240-byte block of a 64-bit file holds 10
    // entries, and trailing bytes short of a whole entry are not counted.
    const size_t entrySize = gelf_getclass(elf) == ELFCLASS64 ? 24 : 16;
    return symtab->d_size / entrySize;
}

// The NUL-terminated name at offset inside the block, or null when it does not end there.
const char* NameAt(const Elf_Data* strtab, uint64_t offset) {
    if (strtab == nullptr || strtab->d_buf == nullptr || offset >= strtab->d_size)
        return nullptr;
    const char* start = static_cast<const char*>(strtab->d_buf) + offset;
    // The search stops at the block's end, so a name that runs off it is refused rather than read
    // past the buffer.
    if (std::memchr(start, '\0', strtab->d_size - offset) == nullptr)
        return nullptr;
    return start;
}

} // namespace

bool KvElfFile::IsInDataRange(Elf_Data* symtab, int index) const {
    // Index 0, the reserved null entry, and negative indexes are refused.
    if (symtab == nullptr || index <= 0)
        return false;
    return static_cast<size_t>(index) <= SymbolCount(m_elf, symtab);
}

bool KvElfFile::GetSymbol(Elf_Data* symtab, int index, GElf_Sym* sym) const {
    // Cleared first, so a caller that ignores the result sees an all-zero symbol on any failure.
    std::memset(sym, 0, sizeof *sym);
    if (!IsInDataRange(symtab, index))
        return false;
    if (gelf_getsym(symtab, index, sym) == nullptr) {
        std::memset(sym, 0, sizeof *sym);
        return false;
    }
    return true;
}

std::string KvElfFile::GetSymbolName(Elf_Data* strtab, const GElf_Sym* sym) const {
    return std::string(SymbolNameView(strtab, sym));
}

std::string_view KvElfFile::SymbolNameView(Elf_Data* strtab, const GElf_Sym* sym) const {
    const char* name = NameAt(strtab, sym->st_name);
    // An unterminated or out-of-range name comes back empty, like a symbol with no name.
    return name ? std::string_view(name) : std::string_view();
}

bool KvElfFile::GetSymbol(const std::string& name, GElf_Sym* sym) const {
    std::memset(sym, 0, sizeof *sym);
    if (name.empty())
        return false;
    Elf_Scn* symScn = GetSection(".symtab");
    Elf_Data* symtab = symScn ? GetFirstData(symScn) : nullptr;
    Elf_Scn* strScn = GetSection(".strtab");
    Elf_Data* strtab = strScn ? GetFirstData(strScn) : nullptr;
    // Both tables are required, so an image without .symtab or .strtab finds nothing.
    if (symtab == nullptr || strtab == nullptr)
        return false;

    const size_t count = SymbolCount(m_elf, symtab);
    // Starts at 1, past the null entry, and returns the first match in table order. Entries that
    // cannot be read are skipped.
    for (size_t i = 1; i < count; ++i) {
        GElf_Sym candidate;
        if (gelf_getsym(symtab, static_cast<int>(i), &candidate) == nullptr)
            continue;
        const char* candidateName = NameAt(strtab, candidate.st_name);
        if (candidateName != nullptr && name == candidateName) {
            *sym = candidate;
            return true;
        }
    }
    return false;
}

} // namespace elf
} // namespace binforge
