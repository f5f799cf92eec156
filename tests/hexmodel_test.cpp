/*
 * Tests the Intel HEX model. KvHexFileLine renders one record with its text and checksum.
 * KvHexFile cuts data into records of at most 64 bytes that never cross a 64-byte boundary, adds
 * an extended linear address record where the upper 16 address bits change, and writes the text
 * with a closing end record. Expected results come from fixed strings, from record lists built
 * with D and A, from ParseHexText, which is a second parser written separately, and from objcopy
 * and srec_cat reading a written file. Pattern gives repeatable pseudo-random bytes, so every case
 * is deterministic.
 */
#include "hex/kvhexfile.h"

#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using binforge::KvErr;
using binforge::hex::KvHexFile;
using binforge::hex::KvHexFileLine;
using binforge::hex::KvHexRecordType;

namespace {

// Widens each char on its own, which is enough for the ASCII paths and messages used here.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// A failed Write is reported as a test failure, and the text written so far is still returned.
std::string WriteToString(const KvHexFile& file) {
    std::ostringstream out;
    KvErr err = file.Write(out);
    EXPECT_TRUE(err.IsOK());
    return out.str();
}

// A linear congruential generator: the same n and seed always give the same bytes. The seed is
// multiplied first so that neighbouring seeds diverge, and bits 16 to 23 are taken rather than the
// low bits.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// What a record looks like from outside: type, full address and byte count.
struct Rec {
    // Records are compared by type, full address and length only; the bytes are checked elsewhere.
    KvHexRecordType type;
    uint32_t address;
    unsigned length;
    bool operator==(const Rec& o) const {
        return type == o.type && address == o.address && length == o.length;
    }
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{type " << static_cast<int>(r.type) << ", 0x" << std::hex << r.address << std::dec
              << ", " << r.length << "}";
}

Rec D(uint32_t address, unsigned length) {
    return {KvHexRecordType::Data, address, length};
}
// An address record's full address is the base it sets, and it always carries two bytes.
Rec A(uint32_t base) {
    return {KvHexRecordType::ExtendedLinearAddress, base, 2};
}

std::vector<Rec> Records(const KvHexFile& file) {
    std::vector<Rec> out;
    for (size_t i = 0; i < file.LineCount(); ++i) {
        KvHexFileLine line = file.GetLine(i);
        out.push_back({line.m_type, line.m_address, line.m_length});
    }
    return out;
}

// An independent reader for the text the writer produces: checks the framing, the checksums and
// the addressing rules, and returns the bytes by address.
struct Parsed {
    std::map<uint32_t, uint8_t> bytes;
    std::vector<std::string> lines;
};

// Accepts only upper-case hex digits, and reports any other character as a failure; s.at throws
// when the line is too short.
unsigned Hex(const std::string& s, size_t pos, size_t digits) {
    unsigned v = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = s.at(pos + i);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            ADD_FAILURE() << "bad digit in " << s;
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return v;
}

Parsed ParseHexText(const std::string& text) {
    Parsed p;
    // Lines must end in a line feed alone.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        p.lines.push_back(line);
    EXPECT_FALSE(p.lines.empty());
    EXPECT_EQ(p.lines.back(), ":00000001FF");
    EXPECT_EQ(text.back(), 'F') << "the file must end without a line feed";
    uint32_t base = 0;
    // The last line, the end record, is left out of the loop.
    for (size_t i = 0; i + 1 < p.lines.size(); ++i) {
        const std::string& l = p.lines[i];
        EXPECT_EQ(l.at(0), ':');
        unsigned len = Hex(l, 1, 2);
        unsigned offset = Hex(l, 3, 4);
        unsigned type = Hex(l, 7, 2);
        // The line holds a colon, two count digits, four offset digits, two type digits and two
        // checksum digits, 11 characters in all, plus two per byte.
        EXPECT_EQ(l.size(), 11 + 2 * len) << l;
        unsigned sum = 0;
        // All byte pairs including the checksum must sum to 0 modulo 256. For
        // ":0400100001020304E2": 04+00+10+00+01+02+03+04 = 0x1E, and 0x1E + 0xE2 = 0x100.
        for (size_t k = 1; k + 1 < l.size(); k += 2)
            sum += Hex(l, k, 2);
        EXPECT_EQ(sum & 0xFF, 0u) << "checksum of " << l;
        if (type == 4) {
            EXPECT_EQ(len, 2u);
            // The two data bytes give the upper half: "1000" becomes 0x10000000.
            uint32_t newBase = Hex(l, 9, 4) << 16;
            // The base starts at 0, so an address record that sets 0 before any other record, or
            // repeats the current base, fails here.
            EXPECT_NE(newBase, base) << "address record without a change of the upper half";
            base = newBase;
        } else {
            EXPECT_EQ(type, 0u) << l;
            EXPECT_GE(len, 1u);
            EXPECT_LE(len, 64u);
            // With offset 0x30 a record may hold up to 16 bytes; a 17th would reach into the next
            // 64-byte block.
            EXPECT_LE(offset % 64 + len, 64u) << "record crosses a 64-byte boundary: " << l;
            for (unsigned k = 0; k < len; ++k)
                p.bytes[base + offset + k] = static_cast<uint8_t>(Hex(l, 9 + 2 * k, 2));
        }
    }
    return p;
}

} // namespace

TEST(HexLine, RendersRecords) {
    struct Case {
        uint32_t base;
        uint16_t offset;
        KvHexRecordType type;
        std::vector<uint8_t> data;
        std::string text;
        uint8_t checksum;
    } cases[] = {
        {0, 0x0010, KvHexRecordType::Data, {1, 2, 3, 4}, ":0400100001020304E2", 0xE2},
        {0x10000000,
         0,
         KvHexRecordType::ExtendedLinearAddress,
         {0x10, 0x00},
         ":020000041000EA",
         0xEA},
        {0x00010000,
         0,
         KvHexRecordType::ExtendedLinearAddress,
         {0x00, 0x01},
         ":020000040001F9",
         0xF9},
        {0, 0, KvHexRecordType::EndOfFile, {}, ":00000001FF", 0xFF},
        {0, 0xFFFF, KvHexRecordType::Data, {0xFF}, ":01FFFF00FF02", 0x02},
        {0, 0xABCD, KvHexRecordType::Data, {0xab, 0xcd, 0xef}, ":03ABCD00ABCDEF1E", 0x1E},
    };
    for (const auto& c : cases) {
        // For ":03ABCD00ABCDEF1E": 03+AB+CD+00+AB+CD+EF = 0x3E2, whose low byte 0xE2 gives the
        // checksum 0x100 - 0xE2 = 0x1E. The address records take base 0x10000000 and offset 0, so
        // their m_address is the base.
        KvHexFileLine line(c.base, c.offset, c.type, c.data.data(), c.data.size());
        EXPECT_EQ(line.m_text, c.text);
        EXPECT_EQ(line.m_checksum, c.checksum) << c.text;
        EXPECT_EQ(line.m_length, c.data.size());
        EXPECT_EQ(line.m_address, c.base + c.offset);
        EXPECT_EQ(line.m_offset, c.offset);
        EXPECT_EQ(line.m_data, c.data);
        EXPECT_TRUE(line.m_valid);
    }
}

TEST(HexLine, LongestRecordHasFullLengthText) {
    // 255 bytes is the most the one-byte count field can express.
    std::vector<uint8_t> data(255, 0x5A);
    KvHexFileLine line(0, 0x1234, KvHexRecordType::Data, data.data(), data.size());
    ASSERT_EQ(line.m_text.size(), 11u + 510u);
    EXPECT_EQ(line.m_text.substr(0, 9), ":FF123400");
    // 0xFF + 0x12 + 0x34 + 255 * 0x5A = 0x5AEB; the checksum is 0x100 - 0xEB.
    EXPECT_EQ(line.m_checksum, 0x15);
    EXPECT_EQ(line.m_text.substr(line.m_text.size() - 4), "5A15");
}

TEST(HexLine, ValidTypeDataFollowsTheSizeRules) {
    // Valid sizes among 0, 1, 2, 4 data bytes, per type value 0..6.
    const std::vector<std::vector<size_t>> valid = {
        {1, 2, 4}, {0}, {2}, {4}, {2}, {4}, {},
    };
    for (unsigned type = 0; type < valid.size(); ++type) {
        for (size_t size : {0, 1, 2, 4}) {
            bool expected = false;
            for (size_t v : valid[type])
                expected = expected || v == size;
            std::vector<uint8_t> data(size, 0);
            EXPECT_EQ(KvHexFileLine::ValidTypeData(static_cast<KvHexRecordType>(type), data),
                      expected)
                << "type " << type << " size " << size;
        }
    }
}

TEST(HexLineDeathTest, OversizedRecordStops) {
    // 256 does not fit the one-byte count, so the constructor stops the process with a message
    // that contains "size <= 255".
    std::vector<uint8_t> data(256);
    EXPECT_DEATH(KvHexFileLine(0, 0, KvHexRecordType::Data, data.data(), data.size()),
                 "size <= 255");
}

TEST(HexFile, AppendRejectsInvalidLine) {
    KvHexFile file;
    const uint8_t three[3] = {1, 2, 3};
    // An extended linear address record needs exactly two bytes; three leave m_valid false, and
    // Append refuses the line without changing the file.
    KvHexFileLine bad(0, 0, KvHexRecordType::ExtendedLinearAddress, three, 3);
    EXPECT_FALSE(bad.m_valid);
    KvErr err = file.Append(bad);
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message, L"Appending an invalid line");
    EXPECT_EQ(file.LineCount(), 0u);

    KvHexFileLine good(0, 0x20, KvHexRecordType::Data, three, 3);
    EXPECT_TRUE(file.Append(good).IsOK());
    ASSERT_EQ(file.LineCount(), 1u);
    EXPECT_EQ(file.GetLine(0).m_text, good.m_text);
}

TEST(HexFile, AppendDataSplitsRecords) {
    struct Case {
        const char* name;
        uint32_t address;
        size_t count;
        std::vector<Rec> expected;
    } cases[] = {
        {"up to the 64-byte boundary after an address record",
         0x10000010,
         100,
         {A(0x10000000), D(0x10000010, 48), D(0x10000040, 52)}},
        {"across the upper-half change below 0x10000",
         0x0000FFF0,
         32,
         {D(0xFFF0, 16), A(0x00010000), D(0x00010000, 16)}},
        {"short first and last records", 0x20, 100, {D(0x20, 32), D(0x40, 64), D(0x80, 4)}},
        {"aligned whole records", 0x40, 128, {D(0x40, 64), D(0x80, 64)}},
        {"one byte below a boundary", 0x3F, 2, {D(0x3F, 1), D(0x40, 1)}},
        {"inside one 64-byte block", 0x1001, 10, {D(0x1001, 10)}},
        {"wrap at the top of the address space",
         0xFFFFFFF8,
         16,
         {A(0xFFFF0000), D(0xFFFFFFF8, 8), A(0), D(0, 8)}},
    };
    for (const auto& c : cases) {
        KvHexFile file;
        std::vector<uint8_t> data = Pattern(c.count, c.address);
        file.AppendData(c.address, data.data(), data.size());
        EXPECT_EQ(Records(file), c.expected) << c.name;
    }
}

TEST(HexFile, AppendDataRecordsCarryTheBytes) {
    KvHexFile file;
    std::vector<uint8_t> data = Pattern(100, 7);
    file.AppendData(0x10000010, data.data(), data.size());
    ASSERT_EQ(file.LineCount(), 3u);
    KvHexFileLine first = file.GetLine(1);
    KvHexFileLine second = file.GetLine(2);
    EXPECT_EQ(first.m_offset, 0x0010);
    EXPECT_EQ(second.m_offset, 0x0040);
    std::vector<uint8_t> joined = first.m_data;
    joined.insert(joined.end(), second.m_data.begin(), second.m_data.end());
    EXPECT_EQ(joined, data);
    EXPECT_EQ(file.GetLine(0).m_text, ":020000041000EA");
}

TEST(HexFile, ConsecutiveAppendsContinueTheBase) {
    const uint8_t b[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t second;
        std::vector<Rec> expected;
    } cases[] = {
        {"same page", 0x20000100, 0x2000F000, {A(0x20000000), D(0x20000100, 4), D(0x2000F000, 4)}},
        {"next page",
         0x20000100,
         0x20010000,
         {A(0x20000000), D(0x20000100, 4), A(0x20010000), D(0x20010000, 4)}},
        {"lower page", 0x20010000, 0x00000010, {A(0x20010000), D(0x20010000, 4), A(0), D(0x10, 4)}},
        {"first page needs no record", 0x10, 0x20, {D(0x10, 4), D(0x20, 4)}},
    };
    for (const auto& c : cases) {
        KvHexFile file;
        file.AppendData(c.first, b, 4);
        file.AppendData(c.second, b, 4);
        EXPECT_EQ(Records(file), c.expected) << c.name;
    }
}

TEST(HexFile, BaseAfterAnAppendedAddressRecordComesFromItsBytes) {
    KvHexFile file;
    const uint8_t upper[2] = {0x08, 0x00};
    ASSERT_TRUE(
        file.Append(KvHexFileLine(0x08000000, 0, KvHexRecordType::ExtendedLinearAddress, upper, 2))
            .IsOK());
    const uint8_t b[2] = {9, 9};
    // The hand-appended record's bytes 0x08 0x00 set the base to 0x08000000, so 0x08000400 needs
    // no further address record.
    file.AppendData(0x08000400, b, 2);
    EXPECT_EQ(Records(file), (std::vector<Rec>{A(0x08000000), D(0x08000400, 2)}));
}

TEST(HexFile, ZeroBytes) {
    KvHexFile empty;
    empty.AppendData(0x10000000, nullptr, 0);
    EXPECT_EQ(empty.LineCount(), 0u);

    KvHexFile withData;
    const uint8_t b[1] = {1};
    withData.AppendData(0x10000000, b, 1);
    // Zero bytes add nothing, not even the address record that 0x20000000 would need.
    withData.AppendData(0x20000000, b, 0);
    EXPECT_EQ(Records(withData), (std::vector<Rec>{A(0x10000000), D(0x10000000, 1)}));

    // After a record of another type the base is unknown, so it is set again at once.
    KvHexFile afterStart;
    const uint8_t entry[4] = {0, 0, 0, 0};
    ASSERT_TRUE(
        afterStart.Append(KvHexFileLine(0, 0, KvHexRecordType::StartLinearAddress, entry, 4))
            .IsOK());
    // With zero bytes the address record for base 0 is still written, but no data record follows
    // it.
    afterStart.AppendData(0x30, b, 0);
    ASSERT_EQ(afterStart.LineCount(), 2u);
    EXPECT_EQ(afterStart.GetLine(1).m_text, ":020000040000FA");
}

TEST(HexFile, WritesExactText) {
    KvHexFile empty;
    EXPECT_EQ(WriteToString(empty), ":00000001FF");

    KvHexFile file;
    const uint8_t b[4] = {1, 2, 3, 4};
    // 0x0010 lies under base 0, so no address record comes first. The two bytes at 0x1000FFFF then
    // need records for base 0x1000 and for base 0x1001. The end record is added by Write, with no
    // line feed after it.
    file.AppendData(0x0010, b, 4);
    const uint8_t more[2] = {0xAA, 0x55};
    file.AppendData(0x1000FFFF, more, 2);
    EXPECT_EQ(WriteToString(file), ":0400100001020304E2\n"
                                   ":020000041000EA\n"
                                   ":01FFFF00AA57\n"
                                   ":020000041001E9\n"
                                   ":0100000055AA\n"
                                   ":00000001FF");
}

TEST(HexFile, AnAppendedEndRecordReplacesTheFinalLine) {
    KvHexFile file;
    const uint8_t b[1] = {0x42};
    file.AppendData(0, b, 1);
    // With an end record already in the file, the text holds it once and ends with a line feed,
    // unlike the end record Write adds itself.
    ASSERT_TRUE(file.Append(KvHexFileLine(0, 0, KvHexRecordType::EndOfFile, nullptr, 0)).IsOK());
    EXPECT_EQ(WriteToString(file), ":0100000042BD\n:00000001FF\n");
}

TEST(HexFile, LargeRunsKeepAllRulesAndAllBytes) {
    // Several regions, some crossing 64 KiB pages and one starting mid-block, written in an
    // unsorted order.
    struct Region {
        uint32_t address;
        size_t size;
    } regions[] = {
        {0x10000000, 0x30000},
        {0x0800FFC3, 0x2345},
        {0x20000000, 1},
        {0x1008FFFF, 0x10002},
    };
    KvHexFile file;
    std::map<uint32_t, uint8_t> expected;
    uint32_t seed = 1;
    for (const auto& r : regions) {
        std::vector<uint8_t> data = Pattern(r.size, seed++);
        file.AppendData(r.address, data.data(), data.size());
        for (size_t i = 0; i < data.size(); ++i)
            expected[static_cast<uint32_t>(r.address + i)] = data[i];
    }
    std::string text = WriteToString(file);
    Parsed parsed = ParseHexText(text);
    // Comparing the whole map shows that every byte appears once, at its own address.
    EXPECT_EQ(parsed.bytes, expected);
    // Write adds the end record, which LineCount does not include.
    EXPECT_EQ(parsed.lines.size(), file.LineCount() + 1);
    // After its first record every record of a run starts on a 64-byte boundary, so the data
    // records of a run number ceil-to-boundary many.
    size_t dataRecords = 0;
    for (const auto& l : parsed.lines)
        dataRecords += l.compare(7, 2, "00") == 0;
    size_t expectedRecords = 0;
    for (const auto& r : regions) {
        uint32_t first = r.address / 64;
        uint32_t last = static_cast<uint32_t>(r.address + r.size - 1) / 64;
        // For 0x0800FFC3 with 0x2345 bytes: 61 bytes run to the first boundary, then 140 full
        // records and one of 8, 142 in all, equal to 0x20048C - 0x2003FF + 1. Page boundaries are
        // multiples of 64, so crossing one adds no data record.
        expectedRecords += last - first + 1;
    }
    EXPECT_EQ(dataRecords, expectedRecords);
}

// Pieces lent by the caller give the very records AppendData makes from one buffer holding the
// same bytes: record cuts, address records and the bytes, whatever the pieces' own cuts.
TEST(HexFile, PiecesGiveTheRecordsOfOneBuffer) {
    struct Case {
        const char* what;
        uint32_t address;
        size_t count;
        std::vector<std::pair<size_t, size_t>> pieces; // offset into the stretch, length
    };
    const Case cases[] = {
        {"no pieces: fill only", 0x1000, 300, {}},
        {"one piece, the whole stretch", 0x1000, 256, {{0, 256}}},
        {"cuts inside records", 0x2010, 500, {{3, 60}, {63, 2}, {65, 200}, {300, 199}}},
        {"pieces meeting at record edges", 0x3000, 256, {{0, 64}, {64, 64}, {192, 64}}},
        {"across a 64 KiB boundary", 0xFFC0, 0x200, {{0x20, 0x100}, {0x130, 0xD0}}},
        {"ends at 4 GiB", 0xFFFFFF00, 0x100, {{0x10, 0x40}, {0xC0, 0x40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> source = Pattern(c.count, c.address);
        // The gaps between pieces hold 0xA5, the fill value AppendPieces is given, so both files
        // describe the same bytes.
        std::vector<uint8_t> buffer(c.count, 0xA5);
        std::vector<KvHexFile::Piece> pieces;
        for (const auto& p : c.pieces) {
            std::copy(source.begin() + p.first, source.begin() + p.first + p.second,
                      buffer.begin() + p.first);
            pieces.push_back(
                {static_cast<uint32_t>(c.address + p.first), source.data() + p.first, p.second});
        }
        KvHexFile expected;
        // The same data record comes first in both files, so the address-record decisions for
        // c.address start from the same state.
        expected.AppendData(0x100, Pattern(10, 1).data(), 10); // something before, as in a file
        expected.AppendData(c.address, buffer.data(), buffer.size());
        KvHexFile lent;
        lent.AppendData(0x100, Pattern(10, 1).data(), 10);
        lent.AppendPieces(c.address, c.count, pieces, 0xA5);
        EXPECT_EQ(WriteToString(lent), WriteToString(expected));
    }
}

TEST(HexFile, WriteToFileMatchesStreamOutput) {
    testutil::TempDir dir;
    KvHexFile file;
    // Large enough for the text to pass through several output chunks.
    std::vector<uint8_t> data = Pattern(3 * 1024 * 1024 + 17, 3);
    // Starting at 0x00FFF001, in the middle of a 64-byte block, the data crosses many 64 KiB
    // pages.
    file.AppendData(0x00FFF001, data.data(), data.size());
    KvErr err = file.WriteToFile(W(dir / "a.hex"));
    ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
    EXPECT_EQ(testutil::ReadFile(dir / "a.hex"), WriteToString(file));

    // An existing longer file is truncated, not overwritten in place.
    testutil::WriteFile(dir / "b.hex", std::string(10 * 1024 * 1024, 'x'));
    KvHexFile small;
    ASSERT_TRUE(small.WriteToFile(W(dir / "b.hex")).IsOK());
    // Ten MiB of 'x' would remain after the end record unless the file were truncated.
    EXPECT_EQ(testutil::ReadFile(dir / "b.hex"), ":00000001FF");
}

// The file must read back through tools that know nothing of this code.
TEST(HexFile, ReadBackByIndependentReaders) {
    testutil::TempDir dir;
    const uint32_t origin = 0x10000000;
    struct Region {
        uint32_t address;
        size_t size;
    } regions[] = {{0x10000000, 1000}, {0x1000FFF0, 300}, {0x10030005, 5000}};
    uint32_t end = 0;
    for (const auto& r : regions)
        end = std::max(end, static_cast<uint32_t>(r.address + r.size));
    // Gaps between the regions stay zero bytes, and the byte images from both tools are expected
    // to match this one.
    std::string image(end - origin, '\0');
    KvHexFile file;
    uint32_t seed = 11;
    for (const auto& r : regions) {
        std::vector<uint8_t> data = Pattern(r.size, seed++);
        file.AppendData(r.address, data.data(), data.size());
        std::copy(data.begin(), data.end(), image.begin() + (r.address - origin));
    }
    ASSERT_TRUE(file.WriteToFile(W(dir / "in.hex")).IsOK());

    auto objcopy = testutil::RunProgram(
        {"objcopy", "-I", "ihex", "-O", "binary", dir / "in.hex", dir / "objcopy.bin"});
    ASSERT_EQ(objcopy.status, 0) << objcopy.err;
    EXPECT_EQ(testutil::ReadFile(dir / "objcopy.bin"), image);

    auto srec = testutil::RunProgram({"srec_cat", dir / "in.hex", "-Intel", "-offset",
                                      "-0x10000000", "-o", dir / "srec.bin", "-Binary"});
    ASSERT_EQ(srec.status, 0) << srec.err;
    EXPECT_EQ(srec.err, "");
    EXPECT_EQ(testutil::ReadFile(dir / "srec.bin"), image);
}

TEST(HexFile, WriteFailuresAreReported) {
    KvHexFile file;
    std::vector<uint8_t> data = Pattern(4096, 5);
    file.AppendData(0x10000000, data.data(), data.size());
    testutil::TempDir dir;

    struct Case {
        std::string path;
        std::wstring message;
    } cases[] = {
        {dir / "missing/out.hex", W("Unable to open " + dir / "missing/out.hex" + " for writing.")},
        {dir.path(), W("Unable to open " + dir.path() + " for writing.")},
        {"/dev/full", L"Error writing /dev/full: No space left on device"},
    };
    for (const auto& c : cases) {
        KvErr err = file.WriteToFile(W(c.path));
        EXPECT_FALSE(err.IsOK()) << c.path;
        EXPECT_EQ(err.m_message, c.message);
    }

    std::ofstream full("/dev/full", std::ios::binary);
    ASSERT_TRUE(full.is_open());
    EXPECT_FALSE(file.Write(full).IsOK());

    std::ofstream unopened(dir / "missing/out.hex", std::ios::binary);
    // An ofstream whose directory is missing is not open, and Write reports a message with no
    // path, since a stream has none.
    KvErr err = file.Write(unopened);
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message, L"Error writing the HEX file");
}

TEST(HexFile, HandedOverBuffersGiveTheSameFileAsCopies) {
    // Many buffers, so that the list holding them grows while records point into them.
    KvHexFile copied;
    KvHexFile taken;
    for (uint32_t i = 0; i < 40; ++i) {
        // A step of 0x3F01 is not a multiple of 64, so most buffers start in the middle of a
        // block, and some cross 64 KiB pages.
        uint32_t address = 0x10000000 + i * 0x3F01;
        std::vector<uint8_t> data = Pattern(100 + 37 * i, i);
        copied.AppendData(address, data.data(), data.size());
        // Taking the vector by rvalue empties the caller's vector, as the next check confirms.
        taken.AppendData(address, std::move(data));
        EXPECT_TRUE(data.empty());
    }
    std::vector<uint8_t> none;
    // An empty handed-over vector adds nothing, the same as a null pointer with zero length.
    taken.AppendData(0x20000000, std::move(none));
    copied.AppendData(0x20000000, nullptr, 0);
    EXPECT_EQ(Records(taken), Records(copied));
    EXPECT_EQ(WriteToString(taken), WriteToString(copied));
}
