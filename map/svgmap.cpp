/*
 * Turns MapFacts into one complete SVG document returned as a string. DrawMemoryMap sorts the
 * sections by address and gives each to the first memory that holds its first byte, or else to a
 * side list. It then calls DrawMemory once per memory; each call returns the y below its drawing,
 * so the memories stack downwards. After that it draws the side column: the legend, the sections
 * outside every memory, and the ranges that touch no memory. All markup goes into one Svg buffer,
 * and the svg header is written last because the height is known only once both columns are laid
 * out.
 */
#include "map/svgmap.h"

#include "map/svgtext.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

namespace fwpost {
namespace map {

namespace {

// Looks and words for one SectionKind: `word` goes into the data-kind attribute and `fill` is the
// block colour.
struct KindStyle {
    const char* word;  // data-kind
    const char* label; // in the legend and tooltips
    const char* fill;
    const char* ink; // text drawn on the fill
};

const KindStyle& Style(SectionKind kind) {
    // Indexed by the enum's numeric value, so the rows must keep the order of SectionKind's
    // enumerators, and a new kind needs a row in the same position.
    static const KindStyle styles[] = {
        {"code", "code", "#2e6da4", "#ffffff"},
        {"rodata", "read-only data", "#6aa84f", "#000000"},
        {"data", "initialised data (load copy)", "#e69138", "#000000"},
        {"stored", "stored by fwpost", "#8e44ad", "#ffffff"},
    };
    return styles[static_cast<int>(kind)];
}

// Bar background where no section lies; the legend reuses it for its "free" swatch.
constexpr const char* FREE_FILL = "#eeeeee";
constexpr const char* BAR_STROKE = "#555555";
constexpr const char* INK = "#000000";
// A range takes its colour from its index in facts.ranges modulo 4, so the fifth range shares the
// first one's colour. The same index is used over the bars, under the enlarged part and in the
// legend, so a range keeps one colour everywhere.
constexpr const char* RANGE_COLOURS[] = {"#117a65", "#c0392b", "#b7950b", "#5d6d7e"};

// The side column runs from SIDE_X to 20 px short of the right edge: 1200 - 850 - 20 = 330 px.
constexpr double SIDE_WIDTH = MAP_WIDTH - SIDE_X - 20;
constexpr double LINE = 16;                     // one line of FONT_SIZE text
constexpr double LEGEND_COLUMN = BAR_WIDTH / 2; // sections that do not hold their own label
constexpr size_t MAX_LEGEND_ENTRIES = 40;       // per memory
constexpr size_t MAX_OUTSIDE_ENTRIES = 60;

// Coordinates and sizes are written with two decimals.
std::string Num(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.2f", v);
    return s;
}

std::string Hex(uint64_t v) {
    char s[32];
    // Zero-padded to at least eight hex digits, wider for larger values: 0x1000 becomes
    // "0x00001000".
    std::snprintf(s, sizeof s, "0x%08" PRIx64, v);
    return s;
}

std::string Dec(uint64_t v) {
    return std::to_string(v);
}

// Formats the share it is given and does no rounding of its own beyond two decimals.
std::string Percent(double p) {
    char s[32];
    std::snprintf(s, sizeof s, "%.2f", p);
    return s;
}

// A count of bytes in words: "1 byte", "2 bytes".
std::string Bytes(uint64_t n) {
    return Dec(n) + (n == 1 ? " byte" : " bytes");
}

// Last address of [start, start + length), without overflow.
uint64_t Last(uint64_t start, uint64_t length) {
    // Example: start 0x1000 with length 0x100 gives 0x10FF. The min clamps the result to
    // UINT64_MAX when the range reaches the top of the address space. A length of 0 returns start
    // itself, so callers that must treat empty ranges apart check the length first.
    return length == 0 ? start : start + std::min(length - 1, UINT64_MAX - start);
}

size_t ColumnsIn(double width, double fontSize) {
    // Columns that fit, rounded down: 800 px at size 12 gives 800 / 7.44 ≈ 107.5, so 107. A width
    // of zero or less gives 0.
    const double n = width / (fontSize * COLUMN_WIDTH);
    return n <= 0 ? 0 : static_cast<size_t>(n);
}

// Collects the picture's elements in drawing order, so later elements paint over earlier ones.
// DrawMemoryMap wraps `body` in the svg element.
class Svg {
public:
    std::string body;

    // Text starting at x (or ending there, `end`), cut to fit `width` pixels.
    void Text(double x, double y, const std::string& text, double width, double size = FONT_SIZE,
              const char* fill = INK, bool bold = false, const char* anchor = "start") {
        // The text is cut with FitColumns to the columns `width` allows at `size`, then escaped.
        // The y value is the baseline, and the "middle" anchor centres the text on x.
        body += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(size) +
                "\" text-anchor=\"" + anchor + "\" fill=\"" + fill + "\"" +
                (bold ? " font-weight=\"bold\"" : "") + ">" +
                XmlText(FitColumns(text, ColumnsIn(width, size))) + "</text>\n";
    }
    // Without a stroke the rectangle has no outline. `cls` adds a class attribute so blocks and
    // bars can be told apart in the output.
    void Rect(double x, double y, double w, double h, const char* fill,
              const char* stroke = nullptr, const std::string& cls = "") {
        body += "<rect";
        if (!cls.empty())
            body += " class=\"" + cls + "\"";
        body += " x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
                Num(h) + "\" fill=\"" + fill + "\"";
        if (stroke != nullptr)
            body += std::string(" stroke=\"") + stroke + "\" stroke-width=\"1\"";
        body += "/>\n";
    }
    // Placed right after a group's opening tag, this becomes that group's tooltip.
    void Title(const std::string& text) { body += "<title>" + XmlText(text) + "</title>\n"; }
};

std::string SectionTitle(const SectionFact& s) {
    // Tooltip text: the raw name, first and last address, size and kind label. Title escapes it.
    return s.name + ": " + Hex(s.address) + ".." + Hex(Last(s.address, s.size)) + ", " +
           Bytes(s.size) + ", " + Style(s.kind).label;
}

std::string SectionData(const SectionFact& s, const std::string& memory) {
    // Only the name is escaped here. `memory` is the memory's index as text, or "none" for the
    // side list.
    return " data-name=\"" + XmlText(s.name) + "\" data-address=\"" + Hex(s.address) +
           "\" data-size=\"" + Dec(s.size) + "\" data-kind=\"" + Style(s.kind).word +
           "\" data-memory=\"" + memory + "\"";
}

// One line of a list: a swatch and a text, in a column `width` wide.
void ListEntry(Svg& svg, double x, double y, const char* colour, const std::string& text,
               double width) {
    // A 10 × 10 swatch whose bottom sits 1 px below the text baseline, with the text starting 14
    // px to the right of it.
    svg.Rect(x, y - 9, 10, 10, colour, BAR_STROKE);
    svg.Text(x + 14, y, text, width - 14);
}

// The label of a section in a list: its name cut so that size and address always show.
std::string ListLabel(const SectionFact& s, double width) {
    // Example with width 390: all = ColumnsIn(376, 12) = 50. The tail " 4096 B at 0x08000000"
    // takes 21 columns, so the name gets 29. The name always keeps at least 8 columns.
    const std::string tail = " " + Dec(s.size) + " B at " + Hex(s.address);
    const size_t all = ColumnsIn(width - 14, FONT_SIZE);
    const size_t tailColumns = TextColumns(tail);
    const size_t nameColumns = all > tailColumns + 8 ? all - tailColumns : 8;
    return FitColumns(s.name, nameColumns) + tail;
}

bool Touches(const RangeFact& r, const MemoryFact& m) {
    if (r.length == 0 || m.length == 0)
        return false;
    // Compares inclusive last addresses, so a range or memory ending at the top of the address
    // space does not overflow. Anything of length 0 touches nothing.
    return r.start <= Last(m.start, m.length) && m.start <= Last(r.start, r.length);
}

bool Holds(const MemoryFact& m, uint64_t address) {
    // Subtracting instead of testing start + length avoids overflow near UINT64_MAX.
    return address >= m.start && address - m.start < m.length;
}

// Draws memory `m` from y = top down; returns the y below it.
double DrawMemory(Svg& svg, const MemoryFact& m, const std::vector<const SectionFact*>& sections,
                  const std::vector<RangeFact>& ranges, double top) {
    // Pixels per byte. The max with 1 avoids dividing by zero for an empty memory. Example: a
    // memory of 131072 bytes gets 800 / 131072 ≈ 0.0061 px per byte.
    const double scale = BAR_WIDTH / static_cast<double>(std::max<uint64_t>(m.length, 1));
    // Only valid for addresses at or after m.start; callers pass section starts held by m or range
    // ends clamped into it.
    auto xOf = [&](uint64_t address) {
        return BAR_X + static_cast<double>(address - m.start) * scale;
    };
    const uint64_t last = Last(m.start, m.length);
    // Clamped to zero when the image fills more than the memory's length.
    const uint64_t freeBytes = m.length > m.used ? m.length - m.used : 0;

    // Opens the memory's group, which is closed just before the return. The brackets, bar, blocks
    // and list below all sit inside it.
    svg.body += "<g class=\"memory\" data-index=\"" + std::to_string(m.index) + "\" data-start=\"" +
                Hex(m.start) + "\" data-length=\"" + Dec(m.length) + "\" data-used=\"" +
                Dec(m.used) + "\" data-percent=\"" + Percent(m.percent) + "\">\n";
    // `y` is the next free line; each piece drawn below advances it.
    double y = top + 14;
    svg.Text(BAR_X, y,
             "Memory " + std::to_string(m.index) + ": " + Hex(m.start) + ".." + Hex(last) + ", " +
                 Bytes(m.length) + ", rows of " + Dec(m.rowSize),
             BAR_WIDTH, 13, INK, true);
    y += 18;
    svg.Text(BAR_X, y,
             "used " + Bytes(m.used) + " (" + Percent(m.percent) + "%), free " + Bytes(freeBytes),
             BAR_WIDTH);
    y += 6;

    // Brackets, one lane each, above the bar.
    for (size_t i = 0; i < ranges.size(); ++i) {
        const RangeFact& r = ranges[i];
        if (!Touches(r, m))
            continue;
        const char* colour = RANGE_COLOURS[i % (sizeof RANGE_COLOURS / sizeof *RANGE_COLOURS)];
        // Clamps the range to the part inside this memory.
        const uint64_t from = std::max(r.start, m.start);
        const uint64_t to = std::min(Last(r.start, r.length), last);
        const double x1 = xOf(from);
        // Adding `scale` stretches the bracket over the whole last byte; it is at least
        // MIN_BLOCK_WIDTH wide.
        const double x2 = std::max(xOf(to) + scale, x1 + MIN_BLOCK_WIDTH);
        // True when the range was clamped at either end. The label then says that it reaches
        // beyond this memory.
        const bool cut = from != r.start || to != Last(r.start, r.length);
        const std::string label = r.name + " " + Hex(r.start) + ".." +
                                  Hex(Last(r.start, r.length)) + " (" + Bytes(r.length) +
                                  (cut ? ", beyond this memory too)" : ")");
        svg.body += "<g class=\"range\" data-name=\"" + XmlText(r.name) + "\" data-start=\"" +
                    Hex(r.start) + "\" data-length=\"" + Dec(r.length) + "\">\n";
        svg.Title(label);
        const double width = std::min(TextWidth(label, FONT_SIZE), BAR_WIDTH);
        // The label starts over the bracket but is moved left when it would run past the bar's
        // right end. Because the width is capped at BAR_WIDTH, it never starts left of BAR_X.
        const double lx = std::min(x1, BAR_X + BAR_WIDTH - width);
        svg.Text(lx, y + 12, label, BAR_WIDTH, FONT_SIZE, colour);
        // Ticks down at x1 and x2 from a horizontal line at y + 16, so the bracket opens towards
        // the bar.
        svg.body += "<path class=\"bracket\" d=\"M" + Num(x1) + " " + Num(y + 22) + " V" +
                    Num(y + 16) + " H" + Num(x2) + " V" + Num(y + 22) +
                    "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
        svg.body += "</g>\n";
        y += 24;
    }

    const double barTop = y + 2;
    // Drawn before the sections so that their blocks paint over it.
    svg.Rect(BAR_X, barTop, BAR_WIDTH, BAR_HEIGHT, FREE_FILL, BAR_STROKE, "bar");

    // Bytes of each section inside the memory: a section may run past its end.
    auto insideOf = [&](const SectionFact* s) {
        // The section's first byte is inside m, so `last - s->address` cannot wrap. Example: last
        // 0x0FFF, section at 0x0F00 with size 0x200 gives room 0xFF, so 0x100 bytes count as
        // inside.
        const uint64_t room = last - s->address; // bytes after the first, up to the end
        return s->size > room ? room + 1 : s->size;
    };
    // Sections crowded into a small part of the memory are drawn a second time, on a bar of
    // their own that spans from the first section's start to the last one's end.
    uint64_t lo = UINT64_MAX; // offsets from the memory's start
    uint64_t hi = 0;
    for (const SectionFact* s : sections) {
        lo = std::min(lo, s->address - m.start);
        hi = std::max(hi, s->address - m.start + insideOf(s));
    }
    // Enlarges only a non-empty span that is smaller than the memory and drawn narrower than 100
    // px. Example: sections spanning 4096 bytes of a 1 MiB memory take 4096 × 800 / 1048576 ≈ 3.1
    // px, so they get an enlarged bar at 800 / 4096 ≈ 0.195 px per byte.
    const bool detail = !sections.empty() && hi > lo && hi - lo < m.length &&
                        static_cast<double>(hi - lo) * scale < BAR_WIDTH / 8;
    const double detailTop = barTop + BAR_HEIGHT + 24;
    const double detailScale = detail ? BAR_WIDTH / static_cast<double>(hi - lo) : 0;
    if (detail) {
        const double x1 = xOf(m.start + lo);
        // The exclusive end of the span, with the same minimum width as blocks.
        const double x2 = std::max(BAR_X + static_cast<double>(hi) * scale, x1 + MIN_BLOCK_WIDTH);
        // Two lines fan out from the span's ends on the main bar to the enlarged bar's corners, 24
        // px lower.
        svg.body += "<path class=\"zoom\" d=\"M" + Num(x1) + " " + Num(barTop + BAR_HEIGHT) + " L" +
                    Num(BAR_X) + " " + Num(detailTop) + " M" + Num(x2) + " " +
                    Num(barTop + BAR_HEIGHT) + " L" + Num(BAR_X + BAR_WIDTH) + " " +
                    Num(detailTop) + "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"/>\n";
        // This group holds only the background. Each section's enlarged block is drawn inside that
        // section's own group, so one tooltip covers both of its blocks.
        svg.body += "<g class=\"detail\" data-start=\"" + Hex(m.start + lo) + "\" data-length=\"" +
                    Dec(hi - lo) + "\">\n";
        svg.Rect(BAR_X, detailTop, BAR_WIDTH, BAR_HEIGHT, FREE_FILL, BAR_STROKE, "bar");
        svg.body += "</g>\n";
    }

    // Sections whose label does not fit in their block; they arrive in address order.
    std::vector<const SectionFact*> listed;
    for (const SectionFact* s : sections) {
        const KindStyle& style = Style(s->kind);
        const uint64_t inside = insideOf(s);
        const double x = xOf(s->address);
        // At least 2 px wide, so even a one-byte section stays visible and can be hovered.
        const double w = std::max(static_cast<double>(inside) * scale, MIN_BLOCK_WIDTH);
        std::string title = SectionTitle(*s);
        // `inside` is only smaller than `size` when the section runs past the memory's last byte.
        if (inside < s->size)
            title += ", runs past the end of memory " + std::to_string(m.index);
        svg.body += "<g class=\"section\"" + SectionData(*s, std::to_string(m.index)) + ">\n";
        svg.Title(title);
        svg.Rect(x, barTop, w, BAR_HEIGHT, style.fill, nullptr, "block");
        // The label goes into the widest drawing of the block, when it fits there.
        double lx = x;
        double lw = w;
        double ly = barTop;
        if (detail) {
            // The offset from the start of the enlarged span, scaled to the enlarged bar.
            lx = BAR_X + static_cast<double>(s->address - m.start - lo) * detailScale;
            lw = std::max(static_cast<double>(inside) * detailScale, MIN_BLOCK_WIDTH);
            ly = detailTop;
            svg.Rect(lx, ly, lw, BAR_HEIGHT, style.fill, nullptr, "detail-block");
        }
        const std::string label = s->name + " " + Dec(s->size) + " B";
        // The label needs its measured width plus a 6 px margin. Example: "text 4096 B" is 11
        // columns, 81.84 px, so the block must be at least 87.84 px wide. Otherwise the section
        // goes to the list below.
        if (lw >= TextWidth(label, FONT_SIZE) + 6)
            svg.Text(lx + lw / 2, ly + 25, label, lw, FONT_SIZE, style.ink, false, "middle");
        else
            listed.push_back(s);
        svg.body += "</g>\n";
    }
    // Resumes below the lowest bar drawn.
    y = (detail ? detailTop : barTop) + BAR_HEIGHT + 8;
    if (detail) {
        // The ranges again, under the enlarged part, as far as they reach into it.
        y -= 6;
        for (size_t i = 0; i < ranges.size(); ++i) {
            const RangeFact& r = ranges[i];
            const uint64_t dFirst = m.start + lo;
            // An inclusive last address, because `hi` is exclusive.
            const uint64_t dLast = m.start + hi - 1;
            // Tests against the enlarged span rather than the memory, so ranges over the memory
            // that miss the sections are left out here.
            if (r.length == 0 || r.start > dLast || Last(r.start, r.length) < dFirst)
                continue;
            const char* colour = RANGE_COLOURS[i % (sizeof RANGE_COLOURS / sizeof *RANGE_COLOURS)];
            const uint64_t from = std::max(r.start, dFirst);
            const uint64_t to = std::min(Last(r.start, r.length), dLast);
            const double x1 = BAR_X + static_cast<double>(from - dFirst) * detailScale;
            // The + 1 covers the whole last byte, as over the main bar.
            const double x2 = std::max(BAR_X + static_cast<double>(to - dFirst + 1) * detailScale,
                                       x1 + MIN_BLOCK_WIDTH);
            // A range wider than the enlarged part is cut at its edges; an arrowhead there and
            // the label say that it goes on.
            const bool onBelow = r.start < dFirst;
            const bool onAbove = Last(r.start, r.length) > dLast;
            const char* const continues[] = {"", "below", "above", "both"};
            // Bit 1 means the range starts before the span and bit 2 that it ends after it: both
            // give 3, "both". The empty string means the range lies wholly inside, and then no
            // data-continues attribute is written.
            const char* on = continues[(onBelow ? 1 : 0) + (onAbove ? 2 : 0)];
            svg.body += "<g class=\"detail-range\" data-name=\"" + XmlText(r.name) +
                        "\" data-start=\"" + Hex(r.start) + "\" data-length=\"" + Dec(r.length) +
                        "\"" + (*on ? std::string(" data-continues=\"") + on + "\"" : "") + ">\n";
            // The ticks point up, towards the enlarged bar above.
            svg.body += "<path class=\"bracket\" d=\"M" + Num(x1) + " " + Num(y + 2) + " V" +
                        Num(y + 8) + " H" + Num(x2) + " V" + Num(y + 2) +
                        "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
            // A chevron whose point is at `tip` and whose open side lies 6 px back, at y + 4 and y
            // + 12.
            auto arrowhead = [&](double tip, double back) {
                svg.body += "<path class=\"continues\" d=\"M" + Num(back) + " " + Num(y + 4) +
                            " L" + Num(tip) + " " + Num(y + 8) + " L" + Num(back) + " " +
                            Num(y + 12) + "\" fill=\"none\" stroke=\"" + colour +
                            "\" stroke-width=\"2\"/>\n";
            };
            if (onBelow)
                arrowhead(x1, x1 + 6);
            if (onAbove)
                arrowhead(x2, x2 - 6);
            // Only the name is shown here; the addresses are already in the label over the main
            // bar.
            const std::string label = r.name + (*on ? ", continues beyond the enlarged part" : "");
            const double width = std::min(TextWidth(label, FONT_SIZE), BAR_WIDTH);
            svg.Text(std::min(x1, BAR_X + BAR_WIDTH - width), y + 21, label, BAR_WIDTH, FONT_SIZE,
                     colour);
            svg.body += "</g>\n";
            y += 24;
        }
        y += 6;
        svg.Text(BAR_X, y + 12,
                 "Enlarged: " + Hex(m.start + lo) + ".." + Hex(m.start + hi - 1) + " (" +
                     Bytes(hi - lo) + "), where the sections lie",
                 BAR_WIDTH);
        y += LINE;
    }

    // Sections too narrow for their own label, in two columns below the bar.
    const size_t shown = std::min(listed.size(), MAX_LEGEND_ENTRIES);
    for (size_t i = 0; i < shown; ++i) {
        const size_t row = i / 2;
        const double x = BAR_X + static_cast<double>(i % 2) * LEGEND_COLUMN;
        // Example: i = 3 lands in row 1 of the right column, at BAR_X + 400 and y + 28.
        const double rowY = y + 12 + static_cast<double>(row) * LINE;
        ListEntry(svg, x, rowY, Style(listed[i]->kind).fill,
                  ListLabel(*listed[i], LEGEND_COLUMN - 10), LEGEND_COLUMN - 10);
    }
    // Rounds up to whole rows: 5 entries take 3 rows, 48 px.
    y += static_cast<double>((shown + 1) / 2) * LINE;
    if (listed.size() > shown) {
        uint64_t bytes = 0;
        // Adds full section sizes, including any part that runs past the memory.
        for (size_t i = shown; i < listed.size(); ++i)
            bytes += listed[i]->size;
        svg.Text(BAR_X, y + 12,
                 "... and " + Dec(listed.size() - shown) + " more sections, " + Bytes(bytes) +
                     " in all (hover over the blocks for their names)",
                 BAR_WIDTH);
        y += LINE;
    }
    svg.body += "</g>\n";
    // Leaves a 20 px gap before the next memory.
    return y + 20;
}

} // namespace

std::string DrawMemoryMap(const MapFacts& facts) {
    Svg svg;

    // Each section goes to the first memory that holds its first byte, else to the side list.
    std::vector<std::vector<const SectionFact*>> inMemory(facts.memories.size());
    std::vector<const SectionFact*> outside;
    std::vector<const SectionFact*> ordered;
    for (const SectionFact& s : facts.sections)
        ordered.push_back(&s);
    // The stable sort keeps the input order among sections at the same address.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const SectionFact* a, const SectionFact* b) { return a->address < b->address; });
    for (const SectionFact* s : ordered) {
        bool placed = false;
        // Stops at the first memory that holds the address, so when memories overlap the earlier
        // one in facts.memories gets the section.
        for (size_t i = 0; i < facts.memories.size() && !placed; ++i) {
            if (Holds(facts.memories[i], s->address)) {
                inMemory[i].push_back(s);
                placed = true;
            }
        }
        if (!placed)
            outside.push_back(s);
    }

    svg.Text(BAR_X, 28, "Memory map of " + facts.file, MAP_WIDTH - 40, 16, INK, true);
    svg.Text(BAR_X, 48,
             "One bar per memory, drawn to scale; each block is a section at its load address "
             "(at least 2 px wide).",
             MAP_WIDTH - 40);

    // The top of the first memory, below the two heading lines.
    double y = 64;
    if (facts.memories.empty()) {
        svg.Text(BAR_X, y + 14, "No memories declared (no __kv_memory_N_* symbols).", BAR_WIDTH, 13,
                 INK, true);
        y += 30;
    }
    // Each call starts where the previous memory ended.
    for (size_t i = 0; i < facts.memories.size(); ++i)
        y = DrawMemory(svg, facts.memories[i], inMemory[i], facts.ranges, y);
    // Kept for the final height, because `y` is reused for the side column.
    const double leftBottom = y;

    // Side column: colours, then what lies outside every memory.
    y = 64 + 14;
    svg.Text(SIDE_X, y, "Colours", SIDE_WIDTH, 13, INK, true);
    y += 6;
    for (SectionKind k :
         {SectionKind::CODE, SectionKind::READ_ONLY, SectionKind::DATA_COPY, SectionKind::STORED}) {
        y += LINE;
        ListEntry(svg, SIDE_X, y, Style(k).fill, Style(k).label, SIDE_WIDTH);
    }
    y += LINE;
    ListEntry(svg, SIDE_X, y, FREE_FILL, "free", SIDE_WIDTH);
    // Each range gets a small bracket in the colour its index gives it in DrawMemory.
    for (size_t i = 0; i < facts.ranges.size(); ++i) {
        y += LINE;
        const char* colour = RANGE_COLOURS[i % (sizeof RANGE_COLOURS / sizeof *RANGE_COLOURS)];
        svg.body += "<path d=\"M" + Num(SIDE_X) + " " + Num(y) + " V" + Num(y - 6) + " H" +
                    Num(SIDE_X + 10) + " V" + Num(y) + "\" fill=\"none\" stroke=\"" + colour +
                    "\" stroke-width=\"2\"/>\n";
        svg.Text(SIDE_X + 14, y, facts.ranges[i].name, SIDE_WIDTH - 14);
    }

    // Ranges that touch no memory: every range of length 0, and every range when there are no
    // memories.
    std::vector<const RangeFact*> loose;
    for (const RangeFact& r : facts.ranges) {
        bool touches = false;
        for (const MemoryFact& m : facts.memories)
            touches = touches || Touches(r, m);
        if (!touches)
            loose.push_back(&r);
    }
    // The heading appears only when there is something to list under it.
    if (!outside.empty() || !loose.empty()) {
        y += LINE + 14;
        svg.Text(SIDE_X, y, "Outside every memory", SIDE_WIDTH, 13, INK, true);
        y += 6;
    }
    // At most 60 outside sections get their own line; the rest are counted.
    const size_t shown = std::min(outside.size(), MAX_OUTSIDE_ENTRIES);
    for (size_t i = 0; i < shown; ++i) {
        const SectionFact& s = *outside[i];
        y += LINE;
        svg.body += "<g class=\"section\"" + SectionData(s, "none") + ">\n";
        svg.Title(SectionTitle(s));
        ListEntry(svg, SIDE_X, y, Style(s.kind).fill, ListLabel(s, SIDE_WIDTH), SIDE_WIDTH);
        svg.body += "</g>\n";
    }
    if (outside.size() > shown) {
        y += LINE;
        svg.Text(SIDE_X, y, "... and " + Dec(outside.size() - shown) + " more sections",
                 SIDE_WIDTH);
    }
    // These are drawn as text only, with no bracket and no cap on how many.
    for (const RangeFact* r : loose) {
        y += LINE;
        svg.body += "<g class=\"range\" data-name=\"" + XmlText(r->name) + "\" data-start=\"" +
                    Hex(r->start) + "\" data-length=\"" + Dec(r->length) + "\">\n";
        svg.Text(SIDE_X, y,
                 r->name + " " + Hex(r->start) + ".." + Hex(Last(r->start, r->length)) + " (" +
                     Bytes(r->length) + ")",
                 SIDE_WIDTH);
        svg.body += "</g>\n";
    }
    // The taller of the two columns plus a margin, rounded up to whole pixels.
    const double height = std::ceil(std::max(leftBottom, y + 20));

    // The header is built here, after the body, because only now is the height known.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(MAP_WIDTH) + "\" height=\"" +
           Num(height) + "\" viewBox=\"0 0 " + Num(MAP_WIDTH) + " " + Num(height) +
           "\" font-family=\"monospace\">\n";
    out += "<title>" + XmlText("Memory map of " + facts.file) + "</title>\n";
    // Written before the body so the white background lies under everything.
    out += "<rect x=\"0\" y=\"0\" width=\"" + Num(MAP_WIDTH) + "\" height=\"" + Num(height) +
           "\" fill=\"#ffffff\"/>\n";
    out += svg.body;
    out += "</svg>\n";
    return out;
}

} // namespace map
} // namespace fwpost
