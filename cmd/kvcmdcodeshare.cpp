// The code-share command: an assembler file that defines chosen symbols of an image as
// absolute symbols at their addresses, so another application can link against them.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "cmd/commands.h"
#include "elf/elfxx.h"
#include "support/fileutil.h"
#include "support/kverr.h"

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

// Reads the whole file; false when it cannot be opened or read (a directory, for one).
bool ReadWholeFile(const std::wstring& name, std::string* content) {
    int fd = ::open(binforge::wstr_to_str(name).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    content->clear();
    char chunk[4096];
    ssize_t got;
    while ((got = binforge::readfd(fd, chunk, sizeof chunk)) > 0)
        content->append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return got == 0;
}

// One name per line, taken whole: no trimming, so a carriage return stays part of the name.
std::unordered_set<std::string> ParseSymbolNames(const std::string& text) {
    std::unordered_set<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            names.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

void AppendSymbol(std::string* out, Toolchain toolchain, const std::string& name, uint64_t value) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%" PRIx64, value);
    switch (toolchain) {
    case Toolchain::GCC:
        *out += ".global " + name + "\n.equ " + name + ", " + hex + "\n\n";
        break;
    case Toolchain::ARMCC:
        *out += "        EXPORT " + name + " [CODE]\n" + name + " EQU " + hex + "\n";
        break;
    case Toolchain::IAR:
        *out += "        PUBLIC " + name + "\n" + name + " EQU " + hex + "\n";
        break;
    }
}

// The assembler text for every symbol-table entry whose name is chosen, in table order.
std::string BuildCodeShareText(const KvElfFile& elf, Elf_Data* symtab, Elf_Data* strtab,
                               const std::unordered_set<std::string>& names, Toolchain toolchain) {
    std::string out;
    for (int index = 1; elf.IsInDataRange(symtab, index); ++index) {
        GElf_Sym sym;
        if (!elf.GetSymbol(symtab, index, &sym))
            continue;
        const std::string name = elf.GetSymbolName(strtab, &sym);
        if (names.count(name) != 0)
            AppendSymbol(&out, toolchain, name, sym.st_value);
    }
    if (toolchain != Toolchain::GCC)
        out += "        END";
    return out;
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

bool SameFile(const std::wstring& a, const std::wstring& b) {
    struct stat sa, sb;
    if (::stat(binforge::wstr_to_str(a).c_str(), &sa) != 0 ||
        ::stat(binforge::wstr_to_str(b).c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The output in progress: written under a temporary name next to the output and renamed
// over it only when complete, so a failed run never leaves a partial file.
class PendingOutput {
public:
    explicit PendingOutput(const std::wstring& target)
        : m_target(target), m_temporary(target + L".tmp") {}
    ~PendingOutput() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    bool Open() {
        m_fd =
            ::open(binforge::wstr_to_str(m_temporary).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        return m_fd >= 0;
    }
    const std::wstring& Temporary() const { return m_temporary; }

    // Ends the program with the message after removing the partial file and any earlier
    // output, so that no output of a failed run remains.
    [[noreturn]] void Fail(const std::wstring& message) {
        ::close(m_fd);
        m_fd = -1;
        binforge::file_delete(m_temporary);
        binforge::file_delete(m_target);
        errx(1, L"%ls", message.c_str());
    }

    void Commit(const std::string& text) {
        const ssize_t written = binforge::writefd(m_fd, text.data(), text.size());
        if (written < 0 || static_cast<size_t>(written) != text.size() || ::fsync(m_fd) != 0)
            Fail(binforge::format_wide(L"Error writing file: %ls", m_target.c_str()));
        const int closed = ::close(m_fd);
        m_fd = -1;
        if (closed != 0)
            Fail(binforge::format_wide(L"Error writing file: %ls", m_target.c_str()));
        if (!binforge::file_rename(m_temporary, m_target))
            Fail(binforge::format_wide(L"Failed to move %ls to %ls", m_temporary.c_str(),
                                       m_target.c_str()));
    }

private:
    std::wstring m_target;
    std::wstring m_temporary;
    int m_fd = -1;
};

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
    if (!ReadWholeFile(symbolsName, &symbolsText))
        errx(1, L"Error opening file: %ls", symbolsName.c_str());

    Toolchain toolchain;
    if (!ParseToolchain(toolchainWord, &toolchain))
        errx(1,
             L"Invalid toolchain: %ls\nhint: the toolchain is one of GCC, ARMCC, IAR (upper case)",
             toolchainWord.c_str());

    PendingOutput output(cl.m_outputFile);
    // Truncating the temporary name must never destroy an input that happens to carry it.
    for (const std::wstring* input : {&elfName, &symbolsName}) {
        if (SameFile(output.Temporary(), *input))
            errx(1, L"ERROR: the temporary file \"%ls\" is the same file as the input \"%ls\"",
                 output.Temporary().c_str(), input->c_str());
    }
    if (!output.Open())
        errx(1, L"Error opening file: %ls", cl.m_outputFile.c_str());

    const std::unordered_set<std::string> names = ParseSymbolNames(symbolsText);

    Elf_Scn* symScn = elf.GetSection(".symtab");
    Elf_Data* symtab = symScn ? elf.GetFirstData(symScn) : nullptr;
    Elf_Scn* strScn = elf.GetSection(".strtab");
    Elf_Data* strtab = strScn ? elf.GetFirstData(strScn) : nullptr;
    const std::wstring missing = MissingTablesMessage(symScn, symtab, strScn, strtab);
    if (!missing.empty())
        output.Fail(binforge::format_wide(L"%ls: %ls", elfName.c_str(), missing.c_str()));

    output.Commit(BuildCodeShareText(elf, symtab, strtab, names, toolchain));
}

} // namespace cmd
} // namespace fwpost
