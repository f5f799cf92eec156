// The bounded reader of the inputs that are not images, the line reader and the escaping of
// file text for the terminal, called directly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "helpers/testutil.h"
#include "support/inputfile.h"
#include "support/kverr.h"

using binforge::KvErr;
using binforge::ReadInputFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// ReadInputFile takes wide paths while the tests build narrow ones, so each path goes through this
// conversion, and Narrow turns the wide error messages back for comparison.
std::wstring Wide(const std::string& s) {
    return binforge::str_to_wstr(s);
}

std::string Narrow(const std::wstring& s) {
    return binforge::wstr_to_str(s);
}

TEST(ReadInputFile, RegularFilesUpToTheCap) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string content;
        uint64_t cap;
        bool ok;
    };
    // Each case runs against a cap of 16 bytes except the last, where 200000 bytes under a 1 MiB
    // cap checks that reading grows past any first buffer size; the binary case passes its length
    // so the embedded NUL stays in the content.
    const Case cases[] = {
        {"empty file", "", 16, true},
        {"exactly the cap", std::string(16, 'k'), 16, true},
        {"one byte past the cap", std::string(17, 'k'), 16, false},
        {"binary bytes", std::string("a\0b\xff", 4), 16, true},
        {"larger than the first guess of any buffer", std::string(200000, 'x'), 1 << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "in.txt";
        WriteFile(path, c.content);
        // Seeding the output with "stale" shows that success replaces it and failure leaves it
        // empty.
        std::string got = "stale";
        KvErr r = ReadInputFile(Wide(path), c.cap, got);
        EXPECT_EQ(r.IsOK(), c.ok) << Narrow(r.m_message);
        if (c.ok) {
            EXPECT_EQ(got, c.content);
        } else {
            EXPECT_EQ(got, "");
            // The cap of 16 is formatted by SizeText as "16 bytes", and only cases with that cap
            // fail, so one fixed message fits every failing case.
            EXPECT_EQ(Narrow(r.m_message), "larger than the 16 bytes such a file can be");
        }
    }
}

TEST(ReadInputFile, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::mkdir((dir / "adir").c_str(), 0700);
    struct Case {
        std::string path;
        std::string message;
    };
    // A FIFO with no writer would block on read and /dev/zero never ends, so these must be refused
    // from their file type alone; the directory and missing cases expect the system's error text
    // for those errors.
    const Case cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir / "adir", "Is a directory"},
        {dir / "missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string got;
        // The cap is large enough that only the file type decides the outcome.
        KvErr r = ReadInputFile(Wide(c.path), 1 << 20, got);
        EXPECT_FALSE(r.IsOK());
        EXPECT_EQ(Narrow(r.m_message), c.message);
        EXPECT_EQ(got, "");
    }
}

// The size the system reports is checked before anything is read or allocated.
TEST(ReadInputFile, SparseFileLargerThanTheCapIsNotRead) {
    TempDir dir;
    const std::string path = dir / "sparse";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Truncating to 2 GiB makes a sparse file that takes no disk space but reports a size far over
    // the cap.
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
    std::string got;
    KvErr r = ReadInputFile(Wide(path), binforge::KEY_FILE_CAP, got);
    EXPECT_FALSE(r.IsOK());
    EXPECT_EQ(Narrow(r.m_message), "larger than the 64 KiB such a file can be");
    // A small capacity shows no buffer was sized from the reported size before the refusal.
    EXPECT_LT(got.capacity(), 4096u);
}

// /proc files report a size of 0 and still have contents.
TEST(ReadInputFile, FileWhoseSizeTheSystemDoesNotKnow) {
    std::string got;
    KvErr r = ReadInputFile(L"/proc/self/status", 1 << 20, got);
    ASSERT_TRUE(r.IsOK()) << Narrow(r.m_message);
    EXPECT_NE(got.find("Name:"), std::string::npos) << got;
    // With a cap of 8 the same file fails, so the cap still holds when the reported size is 0 and
    // the length is only found by reading.
    r = ReadInputFile(L"/proc/self/status", 8, got);
    EXPECT_FALSE(r.IsOK());
}

TEST(ReadInputFile, NonAsciiAndUndecodableNames) {
    TempDir dir;
    // The names are a valid multibyte UTF-8 name, one holding a byte that is not valid UTF-8, and
    // one made only of a multibyte sequence; each must survive the wide round trip and open.
    for (const std::string name : {"d\xc3\xa9.hex", "latin\xe9.hex", "\xe2\x82\xac"}) {
        SCOPED_TRACE(name);
        WriteFile(dir / name, "text");
        std::string got;
        KvErr r = ReadInputFile(Wide(dir / name), 16, got);
        EXPECT_TRUE(r.IsOK()) << Narrow(r.m_message);
        EXPECT_EQ(got, "text");
    }
}

TEST(SizeText, UnitsAsPeopleReadThem) {
    EXPECT_EQ(Narrow(binforge::SizeText(64 * 1024)), "64 KiB");
    EXPECT_EQ(Narrow(binforge::SizeText(4 << 20)), "4 MiB");
    // 9 MiB plus 1024 is 9217 KiB, not a whole number of MiB, so the smaller unit is used; 1000 is
    // not a multiple of 1024, so it stays in bytes.
    EXPECT_EQ(Narrow(binforge::SizeText((9 << 20) + 1024)), "9217 KiB");
    EXPECT_EQ(Narrow(binforge::SizeText(1000)), "1000 bytes");
}

std::vector<std::string> AllLines(const std::string& text) {
    std::vector<std::string> out;
    binforge::LineReader lines(text);
    std::string_view line;
    while (lines.Next(line)) {
        out.emplace_back(line);
        // Number counts from 1, so after each line it equals the count of lines read so far.
        EXPECT_EQ(lines.Number(), out.size());
    }
    return out;
}

TEST(LineReader, LineEndsAsTextFilesHaveThem) {
    using V = std::vector<std::string>;
    EXPECT_EQ(AllLines(""), V{});
    EXPECT_EQ(AllLines("\n"), V{""});
    EXPECT_EQ(AllLines("a"), V{"a"});
    EXPECT_EQ(AllLines("a\n"), V{"a"});
    EXPECT_EQ(AllLines("a\r\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(AllLines("a\n\nb"), (V{"a", "", "b"}));
    // A lone CR inside a line is kept, and a final line made only of CR comes out empty; a last
    // newline adds no empty line after it.
    EXPECT_EQ(AllLines("a\rb\n\r"), (V{"a\rb", ""}));
}

// Each line is a view into the text, so millions of empty lines cost no memory of their own.
TEST(LineReader, LinesAreViewsIntoTheText) {
    // Every newline ends one empty line and nothing follows the last one, so the count equals the
    // text length.
    const std::string text(1 << 20, '\n');
    binforge::LineReader lines(text);
    std::string_view line;
    size_t count = 0;
    while (lines.Next(line)) {
        ASSERT_TRUE(line.empty());
        ++count;
    }
    EXPECT_EQ(count, text.size());
    const std::string two = "first\nsecond";
    binforge::LineReader reader(two);
    ASSERT_TRUE(reader.Next(line));
    ASSERT_TRUE(reader.Next(line));
    // 6 is the length of "first\n", so the second line points into the original string rather than
    // a copy.
    EXPECT_EQ(line.data(), two.data() + 6);
}

TEST(PrintableText, ControlBytesEscapedAndLongTextCut) {
    struct Case {
        std::string text;
        size_t limit;
        std::string shown;
    };
    // Tab passes, other control bytes become \x and two lowercase hex digits, a C1 control as a
    // two-byte sequence or a stray byte shows as one escape, and other non-ASCII bytes pass
    // unchanged; the limit counts characters, so two two-byte characters keep four bytes, and the
    // suffix gives the full byte length.
    const Case cases[] = {
        {"plain text", 80, "plain text"},
        {"\x1b[31mred\x1b[0m", 80, "\\x1b[31mred\\x1b[0m"},
        {"bell\a cr\r del\x7f nl\n", 80, "bell\\x07 cr\\x0d del\\x7f nl\\x0a"},
        {"tab\tstays", 80, "tab\tstays"},
        {"C1 \xc2\x9b"
         "and a stray \x9b byte",
         80, "C1 \\x9band a stray \\x9b byte"},
        {"d\xc3\xa9j\xc3\xa0 vu \xe9", 80, "d\xc3\xa9j\xc3\xa0 vu \xe9"},
        {std::string(100000, 'a'), 10, "aaaaaaaaaa...(100000 bytes)"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9...(6 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(binforge::PrintableText(c.text, c.limit), c.shown);
    }
}

// The console functions escape what they print: names and file text reach messages through them.
TEST(EscapeControls, WhatTheConsoleFunctionsPrint) {
    // Unlike PrintableText, the newline stays as it is, while ESC and BEL are escaped and the
    // stray \x9b is escaped but \xff passes through.
    EXPECT_EQ(Narrow(binforge::EscapeControls(Wide("a\x1b]0;title\x07z\n"))),
              "a\\x1b]0;title\\x07z\n");
    EXPECT_EQ(Narrow(binforge::EscapeControls(Wide("name\x9b"
                                                   "2J\xff"))),
              "name\\x9b2J\xff");
}

} // namespace
