/*
 * Shared command-line handling: argv is widened and passed to the derived parser's _ReadArguments,
 * which uses the helpers here to take option values, copy input names and read the fill byte. A
 * missing option value or a duplicate input ends the process through errx. A wrong argument count
 * or a malformed fill byte is reported and returned as FAILURE.
 */
#include "support/commandlinebase.h"

namespace binforge {

const std::wstring CommandLineBase::EmptyString;

const wchar_t* const APPLICATION_COPYRIGHT =
    L"Copyright (C) 2026 The fwpost developers.\n"
    L"This is free software: you are free to change and redistribute it.\n"
    L"There is NO WARRANTY, to the extent permitted by law.";

CommandLineBase::~CommandLineBase() = default;

KvErrStatus CommandLineBase::ReadArguments(int argc, const char* const* argv) {
    std::vector<std::wstring> args;
    // A negative argc reserves nothing and the loop adds nothing, so the parser gets an empty
    // list.
    args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i)
        args.push_back(str_to_wstr(argv[i]));
    return _ReadArguments(args);
}

KvErrStatus CommandLineBase::CheckArgs(const std::wstring& command, int actual, int expected) {
    if (actual == expected)
        return KvErr::SUCCESS;
    print_err(format_wide(L"Expected %d argument(s) for %ls but got %d\n", expected,
                          command.c_str(), actual));
    return KvErr::FAILURE;
}

const std::wstring& CommandLineBase::ReadStringArg(const std::vector<std::wstring>& args,
                                                   unsigned idx) {
    // Widened to size_t so idx + 1 cannot wrap; the option word itself is named in the message.
    if (static_cast<size_t>(idx) + 1 >= args.size())
        errx(1, L"%ls requires an argument", args[idx].c_str());
    return args[idx + 1];
}

void CommandLineBase::CopyToInputs(const std::vector<std::wstring>& args, int first, int count,
                                   std::vector<std::wstring>& out) {
    // Only args[first, first + count) are copied, so the caller must make sure they exist. The
    // duplicate check then runs over m_inputs.
    out.resize(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k)
        out[static_cast<size_t>(k)] = args[static_cast<size_t>(first + k)];
    CheckForDuplicateInputs();
}

void CommandLineBase::CheckForDuplicateInputs() {
    // Pairwise exact comparison, so names that differ only in spelling, such as a relative and an
    // absolute path to one file, are not caught. The first duplicate ends the process.
    for (size_t i = 0; i < m_inputs.size(); ++i)
        for (size_t j = i + 1; j < m_inputs.size(); ++j)
            if (m_inputs[i] == m_inputs[j])
                errx(1, L"Detected duplicate input file: %ls", m_inputs[i].c_str());
}

bool ParseByteValue(const std::wstring& text, uint8_t& value) {
    unsigned base = 10;
    size_t pos = 0;
    // "0x" or "0X" selects hex, another leading 0 selects octal, and a lone "0" stays decimal.
    // Bare "0x" leaves no digits and is refused.
    if (text.size() > 1 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        pos = 2;
    } else if (text.size() > 1 && text[0] == L'0') {
        base = 8;
        pos = 1;
    }
    if (pos >= text.size())
        return false;
    unsigned result = 0;
    for (; pos < text.size(); ++pos) {
        const wchar_t c = text[pos];
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<unsigned>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            digit = static_cast<unsigned>(c - L'a') + 10;
        else if (c >= L'A' && c <= L'F')
            digit = static_cast<unsigned>(c - L'A') + 10;
        else
            return false;
        // Refuses digits outside the base, such as 8 in octal or A in decimal.
        if (digit >= base)
            return false;
        // Example: "0377" is read in octal as 3, 37, 255.
        result = result * base + digit;
        // Stop before a long run of digits could wrap around into range.
        if (result > 0xFF)
            return false;
    }
    value = static_cast<uint8_t>(result);
    return true;
}

KvErrStatus CommandLineBase::ReadFillByte(const std::vector<std::wstring>& args, unsigned idx) {
    const std::wstring& text = ReadStringArg(args, idx);
    // m_fillByte changes only on a successful parse, so a refused value leaves the earlier one.
    if (ParseByteValue(text, m_fillByte))
        return KvErr::SUCCESS;
    print_err(L"ERROR: invalid " + args[idx] + L" value \"" + text +
              L"\": expected a byte value from 0 to 255\n"
              L"hint: write it in decimal (255), hexadecimal (0xFF) or octal (0377)\n");
    return KvErr::FAILURE;
}

void DisplayVersion(const std::wstring& name, const std::wstring& version) {
    print_out(name + L" " + version + L"\n" + APPLICATION_COPYRIGHT + L"\n");
}

} // namespace binforge
