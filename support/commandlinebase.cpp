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
    if (static_cast<size_t>(idx) + 1 >= args.size())
        errx(1, L"%ls requires an argument", args[idx].c_str());
    return args[idx + 1];
}

void CommandLineBase::CopyToInputs(const std::vector<std::wstring>& args, int first, int count,
                                   std::vector<std::wstring>& out) {
    out.resize(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k)
        out[static_cast<size_t>(k)] = args[static_cast<size_t>(first + k)];
    CheckForDuplicateInputs();
}

void CommandLineBase::CheckForDuplicateInputs() {
    for (size_t i = 0; i < m_inputs.size(); ++i)
        for (size_t j = i + 1; j < m_inputs.size(); ++j)
            if (m_inputs[i] == m_inputs[j])
                errx(1, L"Detected duplicate input file: %ls", m_inputs[i].c_str());
}

void DisplayVersion(const std::wstring& name, const std::wstring& version) {
    print_out(name + L" " + version + L"\n" + APPLICATION_COPYRIGHT + L"\n");
}

} // namespace binforge
