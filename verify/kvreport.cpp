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
    std::fflush(stdout);
}

} // namespace report
} // namespace fwpost
