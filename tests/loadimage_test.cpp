// Load images: the bytes two images put at each address, and where they first disagree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf/elfloadimage.h"

using binforge::elf::LoadImage;

namespace {

// One step of a case: `kind` says which of `bytes` or `count` is used, and the unused one is left
// empty or 0 by the helpers below.
struct Op {
    enum Kind { PAINT, LEND, ERASE } kind;
    uint64_t address;
    std::string bytes; // PAINT, LEND
    uint64_t count;    // ERASE
};

Op Paint(uint64_t address, std::string bytes) {
    return {Op::PAINT, address, std::move(bytes), 0};
}
Op Lend(uint64_t address, std::string bytes) {
    return {Op::LEND, address, std::move(bytes), 0};
}
Op Erase(uint64_t address, uint64_t count) {
    return {Op::ERASE, address, std::string(), count};
}

// Lent bytes must outlive the image: the case keeps them in `kept`.
void Apply(const std::vector<Op>& ops, LoadImage& image, std::vector<std::string>& kept) {
    // Reserving room for every op up front means push_back never reallocates `kept`. A
    // reallocation could move a short string's inline buffer and leave the pointer given to Lend
    // dangling.
    kept.reserve(ops.size());
    for (const Op& op : ops) {
        // Only the PAINT branch reads this pointer. Lend is given the copy in `kept` instead, so
        // the lent bytes belong to the case.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(op.bytes.data());
        switch (op.kind) {
        case Op::PAINT:
            image.Paint(op.address, bytes, op.bytes.size());
            break;
        case Op::LEND:
            // The copy lives in the caller's `kept`, next to the image, for as long as the image
            // is compared.
            kept.push_back(op.bytes);
            image.Lend(op.address, reinterpret_cast<const uint8_t*>(kept.back().data()),
                       kept.back().size());
            break;
        case Op::ERASE:
            image.Erase(op.address, op.count);
            break;
        }
    }
}

// Two op lists build the two images. `first` and `end` bound the first disagreement as a half-open
// range: "abcdefgh" against "abXYZfgh" gives 2 and 5, covering the bytes at 2, 3 and 4.
struct Case {
    const char* name;
    std::vector<Op> a, b;
    bool differ;
    uint64_t first, end; // when they differ
};

// The bytes follow i * 7 + 3 truncated to a byte, so runs are not uniform and the pattern repeats
// only every 256 bytes. XOR with 0x5A at `changed` alters that one byte and nothing else.
std::string Long(size_t size, size_t changed = std::string::npos) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    if (changed != std::string::npos)
        s[changed] = static_cast<char>(s[changed] ^ 0x5A);
    return s;
}

TEST(LoadImage, FirstDifferenceOverPaintsLendsAndErasures) {
    // Each case makes the same or nearly the same bytes through different pieces: paints against
    // lends, holes erased in a run, overlapping paints. Addresses held by only one image count as
    // differences.
    const std::vector<Case> cases = {
        {"same bytes in other pieces",
         {Paint(0x100, "ABCD"), Paint(0x104, "EF")},
         {Lend(0x100, "ABCDEF")},
         false,
         0,
         0},
        {"a hole erased in a run matches two pieces",
         {Paint(0x100, "AB"), Paint(0x104, "EF")},
         {Lend(0x100, "ABCDEF"), Erase(0x102, 2)},
         false,
         0,
         0},
        {"the piece after a split keeps its own bytes",
         {Paint(0x100, "AB"), Paint(0x104, "Ex")},
         {Lend(0x100, "ABCDEF"), Erase(0x102, 2)},
         true,
         0x105,
         0x106},
        {"the later paint wins where two overlap",
         {Paint(0, "AAAA"), Paint(1, "BB")},
         {Paint(0, "ABBA")},
         false,
         0,
         0},
        {"an address only one image holds",
         {Paint(0x10, "AB")},
         {Paint(0x10, "ABC")},
         true,
         0x12,
         0x13},
        {"a run the other image lacks entirely",
         {Paint(0x10, "AB"), Paint(0x40, "Z")},
         {Paint(0x10, "AB")},
         true,
         0x40,
         0x41},
        {"a stretch of disagreement is reported whole",
         {Paint(0, "abcdefgh")},
         {Paint(0, "abXYZfgh")},
         true,
         2,
         5},
        {"a difference far into a long run",
         {Lend(0x2000, Long(10000))},
         {Paint(0x2000, Long(10000, 9000))},
         true,
         0x2000 + 9000,
         0x2000 + 9001},
        {"a difference in the last byte of a block",
         {Lend(0, Long(3 * 4096))},
         {Lend(0, Long(3 * 4096, 4095))},
         true,
         4095,
         4096},
        {"erasing everything one image holds leaves them equal",
         {Paint(0x10, "AB"), Erase(0, 0x100)},
         {},
         false,
         0,
         0},
        {"an erasure across runs cuts both",
         {Paint(0, "AAAA"), Paint(4, "BBBB"), Erase(2, 4)},
         {Paint(0, "AA"), Paint(6, "BB")},
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh images and keep-lists for each case, so no bytes leak from one case into the next.
        LoadImage a, b;
        std::vector<std::string> keptA, keptB;
        Apply(c.a, a, keptA);
        Apply(c.b, b, keptB);
        uint64_t first = 0, end = 0;
        // `first` and `end` are only compared when the case expects a difference.
        EXPECT_EQ(a.FirstDifference(b, &first, &end), c.differ);
        if (c.differ) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(end, c.end);
        }
        // The answer does not depend on which image asks.
        uint64_t first2 = 0, end2 = 0;
        // In the reverse direction only `first` is checked, not `end`.
        EXPECT_EQ(b.FirstDifference(a, &first2, &end2), c.differ);
        if (c.differ) {
            EXPECT_EQ(first2, c.first);
        }
    }
}

// Paint takes a copy, which is what lets the sign command take the input's bytes before
// signing writes into the blocks it shares with the output.
TEST(LoadImage, PaintCopiesAndLendDoesNot) {
    std::string bytes = "ABCDEFGH";
    LoadImage painted, lent;
    // Paint copies the eight bytes into the image.
    painted.Paint(0x1000, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Lend keeps a pointer to `bytes` itself, so later writes to the string show through this
    // image.
    lent.Lend(0x1000, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint64_t first = 0, end = 0;
    EXPECT_FALSE(painted.FirstDifference(lent, &first, &end));
    // Changing the string alters only the lent image: the painted copy still holds 'D' at 0x1003.
    bytes[3] = 'x';
    ASSERT_TRUE(painted.FirstDifference(lent, &first, &end));
    // Only offset 3 changed, so the difference is exactly 0x1003 up to 0x1004.
    EXPECT_EQ(first, 0x1003u);
    EXPECT_EQ(end, 0x1004u);
}

} // namespace
