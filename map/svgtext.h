#pragma once

// Text in an SVG file: names from an image are arbitrary bytes, and labels must be measured
// before they are placed.

#include <cstddef>
#include <string>

namespace fwpost {
namespace map {

// Width of one column of the monospace font the map uses, in font sizes. A little more than
// the common monospace fonts need, so that a measured label is never narrower than drawn.
inline constexpr double COLUMN_WIDTH = 0.62;

// The text as XML character data or attribute value: UTF-8 is kept, markup characters become
// references, and every byte that is not valid UTF-8 and every character XML does not allow
// (control characters among them) becomes U+FFFD.
std::string XmlText(const std::string& bytes);

// Columns the text takes in a monospace font, after the clean-up of XmlText: two for wide
// (East Asian) characters, one for the others.
size_t TextColumns(const std::string& bytes);

// Width in pixels at the font size.
inline double TextWidth(const std::string& bytes, double fontSize) {
    return static_cast<double>(TextColumns(bytes)) * fontSize * COLUMN_WIDTH;
}

// The cleaned text cut to at most `columns` columns, with "…" at the end when cut.
std::string FitColumns(const std::string& bytes, size_t columns);

} // namespace map
} // namespace fwpost
