// Failure and JSON output of -I and -C.
#include "verify/kvreport.h"

#include "support/kverr.h"

#include <cstdarg>
#include <cstdlib>

namespace fwpost {
namespace report {

void Fail(bool json, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring message = binforge::vformat_wide(format, args);
    va_end(args);
    if (!json)
        binforge::errx(1, L"%ls", message.c_str());
    binforge::print_err(message + L"\n");
    binforge::exit_quietly(1);
}

void PrintJson(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    // Flushed so the JSON line is out before anything written later.
    std::fflush(stdout);
}

std::string LittleEndianCrcText(const std::string& fileBytes) {
    const size_t n = fileBytes.size();
    // Only an even count of lower-case hex digits, at most 16 (eight bytes), is reordered;
    // upper-case, odd-length or longer text is returned unchanged.
    if (n == 0 || n % 2 != 0 || n > 16 ||
        fileBytes.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fileBytes;
    std::string value = "0x";
    // Takes the byte pairs from the last one back to the first, so "a1b2c3" becomes "0xc3b2a1".
    for (size_t i = n; i > 0; i -= 2)
        value += fileBytes.substr(i - 2, 2);
    return value + " (little-endian bytes " + fileBytes + ")";
}

} // namespace report
} // namespace fwpost
