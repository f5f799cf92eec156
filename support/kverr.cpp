#include "support/kverr.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace binforge {

KvErr::KvErr() : m_status(SUCCESS), m_message(L"Success") {}

KvErr::KvErr(KvErrStatus status, const wchar_t* format, ...) : m_status(status) {
    va_list args;
    va_start(args, format);
    m_message = vformat_wide(format, args);
    va_end(args);
    if (m_message.size() > MAX_MESSAGE)
        m_message.resize(MAX_MESSAGE);
}

KvErr::KvErr(KvErr&& other) noexcept
    : m_status(other.m_status), m_message(std::move(other.m_message)) {}

KvErr& KvErr::operator=(KvErr&& other) noexcept {
    m_status = other.m_status;
    m_message.swap(other.m_message);
    return *this;
}

std::wstring vformat_wide(const wchar_t* format, va_list args) {
    // vswprintf cannot report the needed size, so grow until the text fits.
    std::vector<wchar_t> buf(512);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = vswprintf(buf.data(), buf.size(), format, copy);
        va_end(copy);
        if (n >= 0)
            return std::wstring(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= (1u << 20)) // an encoding error, not a short buffer
            return std::wstring(buf.data());
        buf.resize(buf.size() * 4);
    }
}

std::wstring format_wide(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = vformat_wide(format, args);
    va_end(args);
    return s;
}

namespace {
using Codecvt = deletable_facet<std::codecvt<wchar_t, char, std::mbstate_t>>;
}

bool try_str_to_wstr(const std::string& s, std::wstring& out) {
    out.clear();
    if (s.empty())
        return true;
    Codecvt cvt; // classic locale: the process never changes its locale
    std::mbstate_t state{};
    std::vector<wchar_t> buf(s.size() + 1);
    const char* from_next = nullptr;
    wchar_t* to_next = nullptr;
    auto r = cvt.in(state, s.data(), s.data() + s.size(), from_next, buf.data(),
                    buf.data() + buf.size(), to_next);
    if (r != std::codecvt_base::ok || from_next != s.data() + s.size())
        return false;
    out.assign(buf.data(), to_next);
    return true;
}

bool try_wstr_to_str(const std::wstring& s, std::string& out) {
    out.clear();
    if (s.empty())
        return true;
    Codecvt cvt;
    std::mbstate_t state{};
    std::vector<char> buf(s.size() * MB_LEN_MAX + 1);
    const wchar_t* from_next = nullptr;
    char* to_next = nullptr;
    auto r = cvt.out(state, s.data(), s.data() + s.size(), from_next, buf.data(),
                     buf.data() + buf.size(), to_next);
    if (r != std::codecvt_base::ok || from_next != s.data() + s.size())
        return false;
    out.assign(buf.data(), to_next);
    return true;
}

std::wstring str_to_wstr(const std::string& s) {
    std::wstring out;
    if (!try_str_to_wstr(s, out)) {
        std::fprintf(stdout, "ERROR: text cannot be converted in the classic locale: \"%s\"\n",
                     s.c_str());
        std::exit(1);
    }
    return out;
}

std::string wstr_to_str(const std::wstring& s) {
    std::string out;
    if (!try_wstr_to_str(s, out)) {
        std::fprintf(stdout, "ERROR: text cannot be converted in the classic locale\n");
        std::exit(1);
    }
    return out;
}

namespace {
// Wide text that the classic locale cannot express is printed with '?' in its place.
std::string narrow_for_console(const std::wstring& text) {
    std::string out;
    if (try_wstr_to_str(text, out))
        return out;
    out.clear();
    for (wchar_t c : text)
        out.push_back(c >= 0 && c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}
} // namespace

void print_out(const std::wstring& text) {
    std::string s = narrow_for_console(text);
    std::fwrite(s.data(), 1, s.size(), stdout);
}

void print_err(const std::wstring& text) {
    std::fflush(stdout);
    std::string s = narrow_for_console(text);
    std::fwrite(s.data(), 1, s.size(), stderr);
}

namespace {
std::wstring& FailureHint() {
    static std::wstring hint;
    return hint;
}
} // namespace

void SetFailureHint(const std::wstring& hint) {
    FailureHint() = hint;
}

void errx(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputs("\n", stdout);
    if (!FailureHint().empty())
        print_out(FailureHint() + L"\n");
    std::exit(code);
}

void errx(int code, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = vformat_wide(format, args);
    va_end(args);
    print_out(text + L"\n");
    if (!FailureHint().empty())
        print_out(FailureHint() + L"\n");
    std::exit(code);
}

} // namespace binforge
