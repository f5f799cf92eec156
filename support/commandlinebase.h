#pragma once

// The base of a command-line reader: actions, inputs, --fill and version output.

#include "support/kverr.h"
#include "support/noncopyable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace binforge {

enum ActionType : int32_t {
    UNSPECIFIED = 0,
    HELP = 1,
    VERSION = 2,
    MERGE = 4,
    SIGN = 5,
    PATCH = 7,
    CODESHARE = 8,
    ALLOCATION = 9,
    // Commands that only read an image and report on it.
    INFO = 10,
    VERIFY = 11,
};

// Generic argument reading; the tool's parser derives from it.
class CommandLineBase : private noncopyable {
public:
    virtual ~CommandLineBase();
    virtual void DisplayHelp() const = 0;

    KvErrStatus ReadArguments(int argc, const char* const* argv);

    std::wstring m_outputFile;
    std::vector<std::wstring> m_inputs;
    uint8_t m_fillByte = 0;
    ActionType m_action = UNSPECIFIED;

    static const std::wstring EmptyString;

protected:
    virtual KvErrStatus _ReadArguments(const std::vector<std::wstring>& args) = 0;

    static KvErrStatus CheckArgs(const std::wstring& command, int actual, int expected);
    static const std::wstring& ReadStringArg(const std::vector<std::wstring>& args, unsigned idx);
    void CopyToInputs(const std::vector<std::wstring>& args, int first, int count,
                      std::vector<std::wstring>& out);
    void CheckForDuplicateInputs();
    // Takes the value after the `--fill` word at args[idx] into m_fillByte. A missing value ends
    // the process like any other option; a malformed one is reported and refused.
    KvErrStatus ReadFillByte(const std::vector<std::wstring>& args, unsigned idx);
};

// A byte value written in C notation: decimal (255), hexadecimal (0xFF) or octal (0377).
// No sign, no spaces, nothing after the digits; false when it is not one, or above 255.
bool ParseByteValue(const std::wstring& text, uint8_t& value);

void DisplayVersion(const std::wstring& name, const std::wstring& version);

extern const wchar_t* const APPLICATION_COPYRIGHT;

} // namespace binforge
