#pragma once

// Inputs that are not ELF images (key and IV text, PEM keys, passphrases, signatures, symbol
// lists, HEX and patch files to check) are read whole, but only from a regular file and only up
// to a size that fits what the file can hold: a FIFO or device would block or never end, and a
// huge file would be read into memory before any check could refuse it.

#include "support/kverr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace binforge {

inline constexpr uint64_t KIB = 1024;
inline constexpr uint64_t MIB = 1024 * KIB;

// Largest key text: hex key and IV files, PEM keys, passphrase files and signatures are a few
// hundred bytes to a few KiB (a PEM RSA key of 16384 bits is under 13 KiB).
inline constexpr uint64_t KEY_FILE_CAP = 64 * KIB;
// Largest list of symbol names for the code-share file: tens of thousands of names.
inline constexpr uint64_t SYMBOLS_FILE_CAP = 4 * MIB;

// Reads the whole regular file `name` into `content`, refusing it when it holds more than `cap`
// bytes. The failure's message says why, without the name (the caller adds the name and what
// the file is): the system's reason when it cannot be opened or read ("Is a directory" for a
// directory), "not a regular file" for a FIFO, device or socket, or the cap. Opening never
// blocks. Every buffer that held the bytes is wiped before it is released, so key material
// read here leaves no copy behind (the caller wipes `content`).
KvErr ReadInputFile(const std::wstring& name, uint64_t cap, std::string& content);

// The cap as people read it: "64 KiB", "4 MiB", or a byte count.
std::wstring SizeText(uint64_t bytes);

// The lines of a text, each a view into it: no copy per line. A line ends at '\n'; a '\r'
// before it is not part of the line; a last line without '\n' counts, an empty text has none.
class LineReader {
public:
    explicit LineReader(std::string_view text) : m_text(text) {}
    // The next line and its number (from 1); false after the last.
    bool Next(std::string_view& line);
    size_t Number() const { return m_number; }

private:
    std::string_view m_text;
    size_t m_pos = 0;
    size_t m_number = 0;
};

// Text from an input file made safe to show within one line: control characters (C0 other
// than tab, line feeds too, DEL, C1, and stray bytes 0x80-0x9F) as \xNN, and text longer than
// `limit` characters cut with a note of its full length in bytes.
std::string PrintableText(const std::string& text, size_t limit);

} // namespace binforge
