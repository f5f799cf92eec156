/*
 * Checks the text form of ACD2 files: each row line, the header line built from the device fields,
 * the optional information lines, the order of rows, and how a failed write is reported. Row lines
 * are checked on their own and through AppendACD2Row. Whole files are checked through Write into a
 * stream, so header, information lines and rows are seen together.
 */
#include "hex/kvacd2file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using binforge::KvErr;
using binforge::hex::KvACD2FileLine;
using binforge::hex::KvZenoACD2File;

namespace {

using Lines = std::vector<std::unique_ptr<KvACD2FileLine>>;

// Builds row lines without the '@' prefix, in the order given; the file takes ownership of them.
Lines MakeLines(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& rows) {
    Lines lines;
    for (const auto& r : rows)
        lines.push_back(std::make_unique<KvACD2FileLine>(r.first, r.second, false));
    return lines;
}

// A failed Write also fails the calling test, and the text written up to the failure is still
// returned for comparison.
std::string WriteToString(const KvZenoACD2File& file) {
    std::ostringstream out;
    KvErr err = file.Write(out);
    EXPECT_TRUE(err.IsOK());
    return out.str();
}

} // namespace

TEST(Acd2Line, RendersRows) {
    struct Case {
        uint32_t address;
        std::vector<uint8_t> data;
        std::string text;
    } cases[] = {
        {0x10000200, {0x01, 0x02, 0x03, 0x04}, ":0002001001020304"},
        {0x00000000, {0xAB}, ":00000000AB"},
        {0x12345678, {}, ":78563412"},
        {0xFFFFFFFE, {0x00, 0xff, 0x7e}, ":FEFFFFFF00FF7E"},
    };
    // The address is rendered as its four bytes, least significant first, and the data follows in
    // uppercase digits. So 0x10000200 gives 00 02 00 10, and 0x12345678 with no data gives
    // ":78563412".
    for (const auto& c : cases) {
        KvACD2FileLine line(c.address, c.data, false);
        EXPECT_EQ(line.m_text, c.text);
        EXPECT_EQ(line.m_address, c.address);
        EXPECT_EQ(line.m_data, c.data);
        EXPECT_FALSE(line.m_atPrefix);
        // The data length follows from the line length alone.
        EXPECT_EQ((line.m_text.size() - 9) / 2, c.data.size());

        // The prefix flag changes only the first character, from ':' to '@'.
        KvACD2FileLine at(c.address, c.data, true);
        EXPECT_TRUE(at.m_atPrefix);
        EXPECT_EQ(at.m_text, "@" + c.text.substr(1));
    }
    // Digits are rendered several bytes at a time: every length around that step, and every
    // byte value, against printf's digits.
    for (size_t size : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 259u}) {
        std::vector<uint8_t> data(size);
        // 0xDEADBEEF rendered least significant byte first.
        std::string text = ":EFBEADDE";
        for (size_t i = 0; i < size; ++i) {
            // 7 shares no factor with 256, so 256 consecutive values of i*7+3 take every byte
            // value once; the 259-byte row covers them all.
            data[i] = static_cast<uint8_t>(i * 7 + 3);
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", unsigned{data[i]});
            text += digits;
        }
        // The leading text checks that the row is appended after what is there, not written over
        // it, and that it ends with a newline.
        std::string out = "before";
        binforge::hex::AppendACD2Row(out, 0xDEADBEEF, data.data(), data.size(), false);
        EXPECT_EQ(out, "before" + text + "\n") << size << " bytes";
    }
}

TEST(Acd2File, WritesHeaderAndLines) {
    struct Case {
        const char* name;
        std::wstring eiv;
        std::wstring appInfo;
        std::string middle; // the lines between header and rows
    } cases[] = {
        {"neither", L"", L"", ""},
        {"application information only", L"", L"APPINFO:0x10000000,0x4000",
         "@APPINFO:0x10000000,0x4000\n"},
        {"initialization vector only", L"000102030405060708090A0B0C0D0E0F", L"",
         "@EIV:000102030405060708090A0B0C0D0E0F\n"},
        {"both, information first", L"00112233445566778899aabbccddeeff",
         L"APPINFO:0x10000200,0x1fe00",
         "@APPINFO:0x10000200,0x1fe00\n@EIV:00112233445566778899aabbccddeeff\n"},
    };
    // Application information is written before the initialization vector, each after an '@'. The
    // vector gets "EIV:" in front, while the information text is written as given, lowercase
    // digits included.
    for (const auto& c : cases) {
        KvZenoACD2File file(1, 0x12345678, 0x21, 0x00, 0x02, 0x00001234,
                            MakeLines({{0x10000200, {1, 2, 3, 4}}, {0x10000400, {0xFE, 0xDC}}}),
                            c.eiv, c.appInfo);
        EXPECT_EQ(WriteToString(file), "011234567821000234120000\n" + c.middle +
                                           ":0002001001020304\n"
                                           ":00040010FEDC\n")
            << c.name;
    }
}

// Header layout: version, the device id in the order written, revision, checksum type, application
// id, then the product id least significant byte first (0x01020304 gives 04030201).
TEST(Acd2File, HeaderFields) {
    struct Case {
        uint8_t version;
        uint32_t deviceId;
        uint8_t revision;
        uint8_t checksumType;
        uint8_t appId;
        uint32_t productId;
        std::string header;
    } cases[] = {
        {1, 0x12345678, 0x21, 0x00, 0x02, 0x00001234, "011234567821000234120000"},
        {1, 0x00000000, 0x00, 0x00, 0x00, 0x01020304, "010000000000000004030201"},
        {0xFF, 0xABCDEF01, 0xFE, 0x0C, 0x7F, 0xFFFFFFFF, "FFABCDEF01FE0C7FFFFFFFFF"},
        {0, 0x44332211, 0x55, 0x01, 0x00, 0x80000000, "004433221155010000000080"},
    };
    for (const auto& c : cases) {
        KvZenoACD2File file(c.version, c.deviceId, c.revision, c.checksumType, c.appId, c.productId,
                            Lines(), L"", L"");
        // With no rows and no information lines the file is the header line alone.
        EXPECT_EQ(WriteToString(file), c.header + "\n");
    }
}

// Rows keep the order they were given in, not the order of their addresses.
TEST(Acd2File, OwnsItsLinesInOrder) {
    KvZenoACD2File file(1, 0, 0, 0, 0, 0, MakeLines({{0x30, {3}}, {0x10, {1}}, {0x20, {2}}}), L"",
                        L"");
    ASSERT_EQ(file.m_lines.size(), 3u);
    EXPECT_EQ(file.m_lines[0]->m_address, 0x30u);
    EXPECT_EQ(WriteToString(file),
              "010000000000000000000000\n:3000000003\n:1000000001\n:2000000002\n");
}

TEST(Acd2File, FailuresAreReported) {
    KvZenoACD2File file(1, 0, 0, 0, 0, 0, MakeLines({{0, std::vector<uint8_t>(512, 0xA5)}}), L"",
                        L"");
    // /dev/full opens, but every write to it fails, so the stream's failure must come back as the
    // error message.
    std::ofstream full("/dev/full", std::ios::binary);
    ASSERT_TRUE(full.is_open());
    KvErr err = file.Write(full);
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message, L"Error writing the ACD2 file");

    // Text that has no narrow form cannot be written, and nothing is written for it.
    KvZenoACD2File wide(1, 0, 0, 0, 0, 0, Lines(), L"\u20AC", L"");
    std::ostringstream out;
    EXPECT_FALSE(wide.Write(out).IsOK());
    EXPECT_EQ(out.str(), "");
}
