/*
 * Prepares arbitrary bytes for SVG text and measures them. Every public function starts with
 * Decode, which turns the bytes into code points and puts U+FFFD in place of invalid UTF-8 and of
 * characters XML forbids. XmlText encodes the result again with markup characters as references,
 * TextColumns adds up Columns, and FitColumns cuts to a column budget and ends the text with an
 * ellipsis. FitColumns does not escape markup, so its output still has to pass through XmlText
 * before it goes into markup.
 */
#include "map/svgtext.h"

#include <vector>

namespace fwpost {
namespace map {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool AllowedInXml(char32_t c) {
    // Tab, line feed and carriage return fall below 0x20, so they are replaced as well, as are
    // U+FFFE and U+FFFF.
    return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes UTF-8; a byte that does not start a complete, shortest, non-surrogate sequence
// becomes one replacement character.
std::vector<char32_t> Decode(const std::string& bytes) {
    std::vector<char32_t> out;
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        // `len` stays 0 for a continuation byte (0x80–0xBF) or a byte from 0xF8 up, which fails
        // the check below.
        size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b < 0x80) {
            len = 1;
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            c = b & 0x1F;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            c = b & 0x0F;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            c = b & 0x07;
            min = 0x10000;
        }
        // A sequence cut off by the end of the input fails here.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(bytes[i + k]);
            if ((t & 0xC0) != 0x80)
                ok = false;
            else
                c = c << 6 | (t & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values above
        // 0x10FFFF, and surrogates.
        if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(REPLACEMENT);
            // Only one byte is consumed on failure, so a broken sequence such as a lone E2 82 at
            // the end gives one U+FFFD per byte.
            ++i;
            continue;
        }
        // Valid UTF-8 that XML does not allow, such as a control character, is also replaced.
        out.push_back(AllowedInXml(c) ? c : REPLACEMENT);
        i += len;
    }
    return out;
}

// Expects c ≤ 0x10FFFF, which Decode's output and the ellipsis both meet.
void Encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The East Asian wide and fullwidth blocks, and the pictographs that terminals draw wide.
size_t Columns(char32_t c) {
    // Wide characters take two columns and all others one.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

} // namespace

std::string XmlText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char32_t c : Decode(bytes)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            Encode(c, out);
        }
    }
    return out;
}

size_t TextColumns(const std::string& bytes) {
    size_t n = 0;
    for (char32_t c : Decode(bytes))
        n += Columns(c);
    return n;
}

// When the text is cut, one column is kept for the ellipsis: "abcdef" in 4 columns becomes "abc…".
// A wide character that would cross the limit is dropped whole, so the result can be one column
// short. A budget of 0 gives an empty string.
std::string FitColumns(const std::string& bytes, size_t columns) {
    const std::vector<char32_t> text = Decode(bytes);
    size_t total = 0;
    for (char32_t c : text)
        total += Columns(c);
    std::string out;
    if (total <= columns) {
        for (char32_t c : text)
            Encode(c, out);
        return out;
    }
    if (columns == 0)
        return out;
    size_t used = 0;
    for (char32_t c : text) {
        // `columns` is at least 1 here, so `columns - 1` cannot wrap.
        if (used + Columns(c) > columns - 1)
            break;
        used += Columns(c);
        Encode(c, out);
    }
    Encode(0x2026, out);
    return out;
}

} // namespace map
} // namespace fwpost
