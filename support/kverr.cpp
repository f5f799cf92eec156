/*
 * Implements the error value, wide printf formatting, the text conversions, console output and the
 * exit path. str_to_wstr decodes UTF-8 with DecodeUtf8 and turns each byte that starts no valid
 * sequence into U+DC00 + byte; wstr_to_str and narrow_for_console encode back with EncodeUtf8,
 * which turns U+DC80 to U+DCFF back into the raw byte. print_out and print_err escape control
 * characters before narrowing. errx prints its line, then Leave prints the failure hint and calls
 * the exit handler or std::exit; the hint and the handler are process-wide state set by
 * SetFailureHint and SetExitHandler.
 */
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
    // A 600-character message keeps its first 511 characters.
    if (m_message.size() > MAX_MESSAGE)
        m_message.resize(MAX_MESSAGE);
}

KvErr::KvErr(KvErr&& other) noexcept
    : m_status(other.m_status), m_message(std::move(other.m_message)) {}

// Only the message is exchanged; the status is copied, so `other` keeps its own status.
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
        // vswprintf consumes the list it is given, so each attempt formats from a fresh copy of
        // `args`.
        va_copy(copy, args);
        int n = vswprintf(buf.data(), buf.size(), format, copy);
        va_end(copy);
        if (n >= 0)
            return std::wstring(buf.data(), static_cast<size_t>(n));
        // The buffer grows 512, 2048, 8192 and so on; a failure at 2097152 characters, the first
        // size past 1 << 20, is taken as a format that can never succeed.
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

bool try_str_to_wstr(const std::string& s, std::wstring& out) {
    // On a false result `out` holds the characters converted before the first non-ASCII one.
    out.clear();
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
        out.push_back(static_cast<wchar_t>(c));
    }
    return true;
}

bool try_wstr_to_str(const std::wstring& s, std::string& out) {
    out.clear();
    for (wchar_t c : s) {
        // The `c < 0` test covers a signed wchar_t.
        if (c < 0 || c >= 0x80)
            return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

namespace {

constexpr wchar_t ESCAPE_BASE = 0xDC00; // a lone low surrogate never comes out of valid UTF-8

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when there is none.
size_t DecodeUtf8(const std::string& s, size_t i, wchar_t& cp) {
    const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    size_t len;
    uint32_t value;
    uint32_t min;
    if (b0 < 0x80)
        return cp = b0, 1;
    if ((b0 & 0xE0) == 0xC0)
        len = 2, value = b0 & 0x1Fu, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, value = b0 & 0x0Fu, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, value = b0 & 0x07u, min = 0x10000;
    else
        return 0;
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, values past U+10FFFF and surrogates are refused. For example, C0 80 decodes
    // to 0, below its minimum of 0x80, so str_to_wstr keeps it as the two characters U+DCC0 and
    // U+DC80.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    cp = static_cast<wchar_t>(value);
    return len;
}

// False for a character that has no byte form.
bool EncodeUtf8(const std::wstring& s, std::string& out) {
    out.clear();
    for (wchar_t wc : s) {
        const auto c = static_cast<uint32_t>(wc);
        // Escaped bytes are tested first, because U+DC80 to U+DCFF lie in the surrogate range that
        // the three-byte branch refuses. A lone U+DC00 to U+DC7F matches no branch and gives
        // false.
        if (c >= ESCAPE_BASE + 0x80 && c <= ESCAPE_BASE + 0xFF) {
            out.push_back(static_cast<char>(c - ESCAPE_BASE));
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

std::wstring str_to_wstr(const std::string& s) {
    std::wstring out;
    // The output never has more characters than the input has bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        wchar_t cp = 0;
        const size_t len = DecodeUtf8(s, i, cp);
        if (len == 0) {
            out.push_back(static_cast<wchar_t>(ESCAPE_BASE + static_cast<unsigned char>(s[i])));
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

std::string wstr_to_str(const std::wstring& s) {
    std::string out;
    if (!EncodeUtf8(s, out)) {
        std::fprintf(stdout, "ERROR: text cannot be converted to bytes\n");
        std::exit(1);
    }
    return out;
}

namespace {
// Wide text is printed as the bytes it came from; a character without a byte form shows as '?'.
std::string narrow_for_console(const std::wstring& text) {
    std::string out;
    if (EncodeUtf8(text, out))
        return out;
    // Each character without a byte form becomes '?', so the second encoding below cannot fail.
    std::wstring cleaned = text;
    for (wchar_t& c : cleaned) {
        std::string one;
        if (!EncodeUtf8(std::wstring(1, c), one))
            c = L'?';
    }
    EncodeUtf8(cleaned, out);
    return out;
}
} // namespace

std::wstring EscapeControls(const std::wstring& text, bool keepLineEnds) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const auto u = static_cast<uint32_t>(c);
        unsigned byte;
        // Tab is always kept, and a line feed only with `keepLineEnds`. U+0085 and the stray byte
        // U+DC85 both come out as "\x85"; U+DCA0 is above that range and passes unchanged.
        if ((u < 0x20 && c != L'\t' && (c != L'\n' || !keepLineEnds)) || (u >= 0x7F && u <= 0x9F))
            byte = u;
        else if (u >= ESCAPE_BASE + 0x80 && u <= ESCAPE_BASE + 0x9F)
            byte = u - ESCAPE_BASE; // a stray byte an 8-bit terminal takes as C1
        else {
            out.push_back(c);
            continue;
        }
        static const wchar_t digits[] = L"0123456789abcdef";
        out += L"\\x";
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

void print_out(const std::wstring& text) {
    std::string s = narrow_for_console(EscapeControls(text));
    std::fwrite(s.data(), 1, s.size(), stdout);
}

void print_err(const std::wstring& text) {
    // Standard output is flushed first, so earlier output appears before the error when both reach
    // one terminal.
    std::fflush(stdout);
    std::string s = narrow_for_console(EscapeControls(text));
    std::fwrite(s.data(), 1, s.size(), stderr);
}

namespace {
ExitHandler g_exitHandler = nullptr;

std::wstring& FailureHint() {
    // A function-local static, built on first use.
    static std::wstring hint;
    return hint;
}

[[noreturn]] void Leave(int code) {
    // The hint goes to standard output after errx's own line.
    if (!FailureHint().empty())
        print_out(FailureHint() + L"\n");
    if (g_exitHandler != nullptr)
        g_exitHandler(code);
    std::exit(code);
}
} // namespace

void exit_quietly(int code) {
    if (g_exitHandler != nullptr)
        g_exitHandler(code);
    std::exit(code);
}

void SetExitHandler(ExitHandler handler) {
    g_exitHandler = handler;
}

void SetFailureHint(const std::wstring& hint) {
    FailureHint() = hint;
}

void errx(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The length is measured on a copy of the list, because the measuring call consumes it. A
    // negative result, which signals an encoding error, leaves the text empty.
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    // Converted with str_to_wstr, so bytes that are not valid UTF-8 reach print_out as escaped
    // characters instead of failing.
    print_out(str_to_wstr(text) + L"\n");
    Leave(code);
}

void errx(int code, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = vformat_wide(format, args);
    va_end(args);
    print_out(text + L"\n");
    Leave(code);
}

} // namespace binforge
