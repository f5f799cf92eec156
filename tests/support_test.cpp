// Foundation: error values, text conversion and the file utilities.
#include "helpers/testutil.h"
#include "support/fileutil.h"
#include "support/kverr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using binforge::KvErr;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

TEST(KvErr, DefaultIsSuccess) {
    KvErr e;
    EXPECT_TRUE(e.IsOK());
    EXPECT_EQ(e.m_message, L"Success");
}

TEST(KvErr, FormatsWideAndNarrowArguments) {
    std::wstring name = L"fw.elf";
    KvErr e(KvErr::FAILURE, L"Failed to open %ls (%s, %u, %d)", name.c_str(), "narrow", 7u, -3);
    EXPECT_FALSE(e.IsOK());
    EXPECT_EQ(e.m_message, L"Failed to open fw.elf (narrow, 7, -3)");
}

TEST(KvErr, LongMessageIsCutAt511Characters) {
    std::wstring longText(600, L'x');
    longText[510] = L'y';
    longText[511] = L'z';
    KvErr e(KvErr::FAILURE, L"%ls", longText.c_str());
    ASSERT_EQ(e.m_message.size(), 511u);
    EXPECT_EQ(e.m_message.back(), L'y');
    EXPECT_EQ(e.m_status, KvErr::FAILURE);
}

TEST(KvErr, MoveAssignmentExchangesMessages) {
    KvErr target(KvErr::SUCCESS, L"old target");
    KvErr source(KvErr::FAILURE, L"from source");
    target = std::move(source);
    EXPECT_EQ(target.m_status, KvErr::FAILURE);
    EXPECT_EQ(target.m_message, L"from source");
    EXPECT_EQ(source.m_message, L"old target"); // NOLINT(bugprone-use-after-move)
}

TEST(Errx, PrintsOnStdoutAndExitsWithCode) {
    EXPECT_EXIT(binforge::errx(1, "calloc failed"), ::testing::ExitedWithCode(1), "");
    testing::internal::CaptureStdout();
    // Run in a child so the captured output of the exiting process can be checked.
    pid_t pid = fork();
    if (pid == 0)
        binforge::errx(1, L"%ls: %ls", L"a.elf", L"broken");
    int st = 0;
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "a.elf: broken\n");
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

TEST(TextConversion, AsciiRoundTripsAndNonAsciiIsRefused) {
    EXPECT_EQ(binforge::str_to_wstr("abc.elf"), L"abc.elf");
    EXPECT_EQ(binforge::wstr_to_str(L"abc.elf"), "abc.elf");
    EXPECT_EQ(binforge::str_to_wstr(""), L"");
    std::wstring w;
    EXPECT_FALSE(binforge::try_str_to_wstr("caf\xc3\xa9", w));
    std::string s;
    EXPECT_FALSE(binforge::try_wstr_to_str(L"caf\u00e9", s));
    EXPECT_EXIT(binforge::str_to_wstr("\xff"), ::testing::ExitedWithCode(1), "");
}

TEST(Numbers, RoundToMultiple) {
    struct {
        uint32_t value, multiple;
        bool up;
        uint32_t want;
    } cases[] = {
        {0x1001, 0x100, true, 0x1100}, {0x1001, 0x100, false, 0x1000}, {0x1001, 0, true, 0x1001},
        {0x1000, 0x100, true, 0x1000}, {0xFFFFFFF1, 0x10, true, 0x0},  {5, 3, false, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(binforge::RoundToMultiple(c.value, c.multiple, c.up), c.want) << c.value;
}

TEST(Numbers, HexDigitsAndSwap) {
    char buf[4] = {'.', '.', '.', '.'};
    binforge::WriteHex8(buf, 1, 0xAB);
    EXPECT_EQ(std::string(buf, 4), ".AB.");
    binforge::WriteHex8(buf, 0, 0x05);
    EXPECT_EQ(std::string(buf, 2), "05");
    EXPECT_EQ(binforge::SwapEndian32(255), 0xFF000000u);
    EXPECT_EQ(binforge::SwapEndian32(0x11223344), 0x44332211u);
}

TEST(Files, ReadfdStopsAtEndOfFile) {
    TempDir d;
    WriteFile(d / "ten", "0123456789");
    int fd = open((d / "ten").c_str(), O_RDONLY);
    char buf[4096];
    EXPECT_EQ(binforge::readfd(fd, buf, sizeof buf), 10);
    close(fd);
    EXPECT_EQ(binforge::readfd(-1, buf, 1), -1);
}

TEST(Files, CopyRefusesExistingTargetUnlessReplacing) {
    TempDir d;
    WriteFile(d / "src", std::string(10000, 's'));
    WriteFile(d / "dst", "existing");
    std::wstring src = binforge::str_to_wstr(d / "src"), dst = binforge::str_to_wstr(d / "dst");
    EXPECT_FALSE(binforge::file_copy(src, dst, false));
    EXPECT_EQ(ReadFile(d / "dst"), "existing");
    EXPECT_EQ(ReadFile(d / "src"), std::string(10000, 's'));
    EXPECT_TRUE(binforge::file_copy(src, dst, true));
    EXPECT_EQ(ReadFile(d / "dst"), std::string(10000, 's'));
    EXPECT_FALSE(binforge::file_copy(binforge::str_to_wstr(d / "none"), dst, true));
}

TEST(Files, DeleteAndRename) {
    TempDir d;
    EXPECT_TRUE(binforge::file_delete(binforge::str_to_wstr(d / "none")));
    WriteFile(d / "a", "A");
    EXPECT_TRUE(
        binforge::file_rename(binforge::str_to_wstr(d / "a"), binforge::str_to_wstr(d / "b")));
    EXPECT_EQ(ReadFile(d / "b"), "A");
    EXPECT_FALSE(testutil::FileExists(d / "a"));
    EXPECT_FALSE(
        binforge::file_rename(binforge::str_to_wstr(d / "a"), binforge::str_to_wstr(d / "c")));
}

TEST(Files, GenerateInTempFileReplacesTarget) {
    TempDir d;
    WriteFile(d / "out.elf", "old");
    std::wstring seen;
    binforge::GenerateInTempFile(binforge::str_to_wstr(d / "out.elf"), [&](const std::wstring& t) {
        seen = t;
        WriteFile(binforge::wstr_to_str(t), "new content");
    });
    EXPECT_EQ(seen, binforge::str_to_wstr(d / "out.elf.tmp"));
    EXPECT_EQ(ReadFile(d / "out.elf"), "new content");
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out.elf"});
}

TEST(Files, GenerateInTempFileFailedMoveKeepsTarget) {
    TempDir d;
    // A non-empty directory as target cannot be replaced by a rename.
    ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
    WriteFile(d / "out/keep", "keep");
    std::wstring target = binforge::str_to_wstr(d / "out");
    EXPECT_EXIT(
        binforge::GenerateInTempFile(
            target, [](const std::wstring& t) { WriteFile(binforge::wstr_to_str(t), "x"); }),
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFile(d / "out/keep"), "keep");
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out"});
}
