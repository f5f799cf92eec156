// The code-share command: an assembler file that defines chosen symbols of an image as
// absolute symbols at their addresses, so another application can link against them.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/commands.h"
#include "elf/elfxx.h"
#include "support/fileutil.h"
#include "support/inputfile.h"
#include "support/kverr.h"
#include "support/outputfile.h"

namespace fwpost {
namespace cmd {

namespace {

using binforge::errx;
using binforge::elf::KvElfFile;

enum class Toolchain { GCC, ARMCC, IAR };

bool ParseToolchain(const std::wstring& word, Toolchain* toolchain) {
    if (word == L"GCC")
        *toolchain = Toolchain::GCC;
    else if (word == L"ARMCC")
        *toolchain = Toolchain::ARMCC;
    else if (word == L"IAR")
        *toolchain = Toolchain::IAR;
    else
        return false;
    return true;
}

// One name per line, taken whole; a carriage return ending a line (CRLF text) is not part of
// the name.
std::vector<std::string> ParseSymbolNames(const std::string& text) {
    std::vector<std::string> names;
    binforge::LineReader lines(text);
    std::string_view line;
    while (lines.Next(line))
        if (!line.empty())
            names.emplace_back(line);
    return names;
}

// A name goes into the assembler text as it stands: anything but a plain symbol (letters,
// digits, '_', '.', '$' and, for IAR, '?'; no digit first) could end the directive and add
// code or data of its own.
bool IsPlainSymbol(std::string_view name, Toolchain toolchain) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$' ||
                           (c == '?' && toolchain == Toolchain::IAR);
        if (!plain)
            return false;
    }
    return true;
}

void AppendSymbol(std::string* out, Toolchain toolchain, const std::string& name, uint64_t value,
                  bool function) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%" PRIx64, value);
    switch (toolchain) {
    case Toolchain::GCC:
        // Without the type the linker takes the symbol for data and reaches a far one through
        // an ARM-state veneer, which faults on a Thumb-only core.
        *out += ".global " + name + "\n";
        if (function)
            *out += ".type " + name + ", %function\n";
        *out += ".equ " + name + ", " + hex + "\n\n";
        break;
    case Toolchain::ARMCC:
        *out += "        EXPORT " + name + " [CODE]\n" + name + " EQU " + hex + "\n";
        break;
    case Toolchain::IAR:
        *out += "        PUBLIC " + name + "\n" + name + " EQU " + hex + "\n";
        break;
    }
}

// Picks, for every chosen name, the one symbol-table entry to define: the global (else weak)
// one; without such an entry, the local ones when they all agree. Several local entries with
// different values (statics of several files) leave no right answer and fail. `chosen` gets
// the indices of the entries to define, ascending, and `found` the names that have one.
binforge::KvErr ChooseEntries(const KvElfFile& elf, Elf_Data* symtab, Elf_Data* strtab,
                              const std::unordered_set<std::string_view>& names,
                              std::vector<int>* chosen,
                              std::unordered_set<std::string_view>* found) {
    struct Entries {
        int global = 0; // index of the first global entry, else of the first weak one
        bool weakOnly = false;
        int firstLocal = 0;
        uint64_t localValue = 0;
        bool localsDiffer = false;
    };
    // Keyed by views into the string table, which stays loaded while the image is open.
    std::unordered_map<std::string_view, Entries> byName;
    byName.reserve(names.size());
    for (int index = 1; elf.IsInDataRange(symtab, index); ++index) {
        GElf_Sym sym;
        if (!elf.GetSymbol(symtab, index, &sym))
            continue;
        const std::string_view name = elf.SymbolNameView(strtab, &sym);
        if (names.count(name) == 0)
            continue;
        Entries& entries = byName[name];
        const int binding = GELF_ST_BIND(sym.st_info);
        if (binding == STB_GLOBAL && (entries.global == 0 || entries.weakOnly)) {
            entries.global = index;
            entries.weakOnly = false;
        } else if (binding == STB_WEAK && entries.global == 0) {
            entries.global = index;
            entries.weakOnly = true;
        } else if (binding != STB_GLOBAL && binding != STB_WEAK) {
            if (entries.firstLocal == 0) {
                entries.firstLocal = index;
                entries.localValue = sym.st_value;
            } else {
                entries.localsDiffer = entries.localsDiffer || sym.st_value != entries.localValue;
            }
        }
    }
    for (const auto& [name, entries] : byName) {
        found->insert(name);
        if (entries.global != 0) {
            chosen->push_back(entries.global);
            continue;
        }
        if (entries.localsDiffer) {
            // Rare: the values for the message are gathered again.
            std::wstring values;
            size_t count = 0;
            for (int index = 1; elf.IsInDataRange(symtab, index); ++index) {
                GElf_Sym sym;
                if (!elf.GetSymbol(symtab, index, &sym) || elf.SymbolNameView(strtab, &sym) != name)
                    continue;
                ++count;
                values += binforge::format_wide(L"%ls0x%llx", values.empty() ? L"" : L", ",
                                                static_cast<unsigned long long>(sym.st_value));
            }
            return binforge::KvErr(binforge::KvErr::FAILURE,
                                   L"symbol %ls is defined %zu times with different values (%ls) "
                                   L"and none of them is global: say which one to share by "
                                   L"making it global",
                                   binforge::str_to_wstr(std::string(name)).c_str(), count,
                                   values.c_str());
        }
        chosen->push_back(entries.firstLocal);
    }
    std::sort(chosen->begin(), chosen->end());
    return binforge::KvErr();
}

// The assembler text for the chosen entry of every chosen name, in symbol-table order. The
// chosen names that no entry carries go to `unmatched`, in the order given.
binforge::KvErr BuildCodeShareText(const KvElfFile& elf, Elf_Data* symtab, Elf_Data* strtab,
                                   const std::vector<std::string>& chosen, Toolchain toolchain,
                                   std::string* out, std::vector<std::string>& unmatched) {
    const std::unordered_set<std::string_view> names(chosen.begin(), chosen.end());
    std::vector<int> entries;
    std::unordered_set<std::string_view> found;
    binforge::KvErr err = ChooseEntries(elf, symtab, strtab, names, &entries, &found);
    if (!err.IsOK())
        return err;
    for (const int index : entries) {
        GElf_Sym sym;
        // A thread-local symbol's value is an offset into each thread's block: no address to
        // share, and exporting it would hand the other image address 0-something.
        if (elf.GetSymbol(symtab, index, &sym) && GELF_ST_TYPE(sym.st_info) == STT_TLS)
            return binforge::KvErr(
                binforge::KvErr::FAILURE,
                L"symbol %ls is thread-local: its value is an offset into each thread's storage, "
                L"not an address to share",
                binforge::str_to_wstr(
                    binforge::PrintableText(std::string(elf.SymbolNameView(strtab, &sym)), 200))
                    .c_str());
    }
    for (const int index : entries) {
        GElf_Sym sym;
        if (!elf.GetSymbol(symtab, index, &sym))
            continue;
        const std::string name(elf.SymbolNameView(strtab, &sym));
        if (!IsPlainSymbol(name, toolchain))
            return binforge::KvErr(
                binforge::KvErr::FAILURE,
                L"symbol \"%ls\" is not a plain assembler symbol (letters, digits, _, . and $, "
                L"not starting with a digit%ls) and cannot be written",
                binforge::str_to_wstr(binforge::PrintableText(name, 200)).c_str(),
                toolchain == Toolchain::IAR ? L"; ? for IAR" : L"");
        AppendSymbol(out, toolchain, name, sym.st_value, GELF_ST_TYPE(sym.st_info) == STT_FUNC);
    }
    if (toolchain != Toolchain::GCC)
        *out += "        END";
    std::unordered_set<std::string_view> reported;
    for (const std::string& name : chosen) {
        if (found.count(name) == 0 && reported.insert(name).second)
            unmatched.push_back(name);
    }
    return binforge::KvErr();
}

// The parts of the missing-table message that apply, or an empty text.
std::wstring MissingTablesMessage(Elf_Scn* symScn, Elf_Data* symtab, Elf_Scn* strScn,
                                  Elf_Data* strtab) {
    std::wstring message;
    if (symScn == nullptr)
        message += L" .symtab section not found.";
    if (symtab == nullptr)
        message += L" .symtab section has no data.";
    if (strScn == nullptr)
        message += L" .strtab section not found.";
    if (strtab == nullptr)
        message += L" .strtab section has no data.";
    return message;
}

} // namespace

void GenerateCodeShareFile(const CommandLine& cl) {
    const std::wstring& elfName = cl.m_inputs[0];
    const std::wstring& symbolsName = cl.m_inputs[1];
    const std::wstring& toolchainWord = cl.m_inputs[2];

    KvElfFile elf(elfName);
    binforge::KvErr err = elf.Read(false);
    if (!err.IsOK())
        errx(1, L"%ls: %ls", elfName.c_str(), err.m_message.c_str());

    std::string symbolsText;
    const binforge::KvErr read =
        binforge::ReadInputFile(symbolsName, binforge::SYMBOLS_FILE_CAP, symbolsText);
    if (!read.IsOK())
        errx(1, L"Error opening file: %ls: %ls", symbolsName.c_str(), read.m_message.c_str());

    Toolchain toolchain;
    if (!ParseToolchain(toolchainWord, &toolchain))
        errx(1,
             L"Invalid toolchain: %ls\nhint: the toolchain is one of GCC, ARMCC, IAR (upper case)",
             toolchainWord.c_str());

    const std::vector<std::string> names = ParseSymbolNames(symbolsText);

    Elf_Scn* symScn = elf.GetSection(".symtab");
    Elf_Data* symtab = symScn ? elf.GetFirstData(symScn) : nullptr;
    Elf_Scn* strScn = elf.GetSection(".strtab");
    Elf_Data* strtab = strScn ? elf.GetFirstData(strScn) : nullptr;
    const std::wstring missing = MissingTablesMessage(symScn, symtab, strScn, strtab);
    if (!missing.empty()) {
        // An older file under the output name would pass for the result of this run.
        binforge::RemoveStaleOutput(cl.m_outputFile);
        errx(1, L"%ls: %ls", elfName.c_str(), missing.c_str());
    }

    std::vector<std::string> unmatched;
    std::string text;
    err = BuildCodeShareText(elf, symtab, strtab, names, toolchain, &text, unmatched);
    if (!err.IsOK()) {
        binforge::RemoveStaleOutput(cl.m_outputFile);
        errx(1, L"%ls: %ls", elfName.c_str(), err.m_message.c_str());
    }
    for (const std::string& name : unmatched)
        binforge::print_err(L"WARNING: symbol " +
                            binforge::str_to_wstr(binforge::PrintableText(name, 200)) +
                            L" not found in " + elfName + L"\n");

    binforge::OutputFile output;
    err = output.Open(cl.m_outputFile);
    if (err.IsOK())
        err = output.Write(text.data(), text.size());
    if (err.IsOK())
        err = output.Commit();
    if (!err.IsOK()) {
        binforge::RemoveStaleOutput(cl.m_outputFile);
        errx(1, L"%ls", err.m_message.c_str());
    }
}

} // namespace cmd
} // namespace fwpost
