#pragma once

#include <cstdint>
#include <locale>
#include <string>

namespace binforge {

// Outcome of an operation: failures travel as values, never as exceptions.
class KvErr {
public:
    enum KvErrStatus : int32_t { SUCCESS = 0, FAILURE = 1 };

    static constexpr size_t MAX_MESSAGE = 511;

    KvErr();
    // Message formatted with the wide printf rules, cut at MAX_MESSAGE characters.
    KvErr(KvErrStatus status, const wchar_t* format, ...);
    KvErr(KvErr&& other) noexcept;
    // Exchanges messages: the source keeps the target's former message.
    KvErr& operator=(KvErr&& other) noexcept;
    KvErr(const KvErr&) = delete;
    KvErr& operator=(const KvErr&) = delete;

    bool IsOK() const { return m_status == SUCCESS; }

    KvErrStatus m_status;
    std::wstring m_message;
};

using KvErrStatus = KvErr::KvErrStatus;

// A code-conversion facet whose destructor a converter may call.
template <class Facet> struct deletable_facet : Facet {
    template <class... Args> deletable_facet(Args&&... args) : Facet(std::forward<Args>(args)...) {}
    ~deletable_facet() {}
};

// Conversions for names and any text taken from the system: UTF-8 is decoded, and every byte
// that is not part of a valid UTF-8 sequence is kept as the code point U+DC00 + byte, so that
// converting back gives the very same bytes under any locale. wstr_to_str ends the program
// with status 1 on a character that has no such form (never one made by str_to_wstr).
std::wstring str_to_wstr(const std::string& s);
std::string wstr_to_str(const std::wstring& s);

// Plain-ASCII conversions for text that must be plain (keys, fields of file formats): false
// for any character outside ASCII.
bool try_str_to_wstr(const std::string& s, std::wstring& out);
bool try_wstr_to_str(const std::wstring& s, std::string& out);

// Print one line on standard output and end the process with `code`.
[[noreturn]] void errx(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errx(int code, const wchar_t* format, ...);
// A second line that errx prints after its own, on the same stream, for a cause the
// parser can see before the command fails (e.g. an output directory that does not exist).
void SetFailureHint(const std::wstring& hint);

// For a harness that runs commands many times in one process: errx calls the handler in place
// of std::exit, after printing. The handler must not return (a harness throws); it returning
// ends the process as before. nullptr restores the plain exit.
using ExitHandler = void (*)(int code);
void SetExitHandler(ExitHandler handler);
// Ends the process with `code`, printing nothing (the caller has said why); the exit handler,
// when one is set, is called in place of std::exit as for errx.
[[noreturn]] void exit_quietly(int code);

// Format with the wide printf rules into a string of any length.
std::wstring vformat_wide(const wchar_t* format, va_list args);
std::wstring format_wide(const wchar_t* format, ...);

// Console output goes through narrow streams only, so narrow and wide lines may mix freely.
void print_out(const std::wstring& text);
void print_err(const std::wstring& text);
// What both print: control characters (C0 but tab and line feed, DEL, C1, and stray bytes
// 0x80-0x9F) become \xNN, so that names and text taken from files cannot drive the terminal.
// With `keepLineEnds` false a line feed is escaped too, for text shown inside one line.
std::wstring EscapeControls(const std::wstring& text, bool keepLineEnds = true);

} // namespace binforge
