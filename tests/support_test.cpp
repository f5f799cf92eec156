// Foundation: error values, text conversion and the file utilities.
#include "helpers/testutil.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/limits.h"
#include "support/outputfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using binforge::KvErr;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A default-constructed KvErr reports IsOK and already carries the text "Success", so printing an
// untouched error still yields a message.
TEST(KvErr, DefaultIsSuccess) {
    KvErr e;
    EXPECT_TRUE(e.IsOK());
    EXPECT_EQ(e.m_message, L"Success");
}

TEST(KvErr, FormatsWideAndNarrowArguments) {
    std::wstring name = L"fw.elf";
    // The format string is wide, yet %s takes a narrow char string while %ls takes a wide one;
    // both land in the one wide message.
    KvErr e(KvErr::FAILURE, L"Failed to open %ls (%s, %u, %d)", name.c_str(), "narrow", 7u, -3);
    EXPECT_FALSE(e.IsOK());
    EXPECT_EQ(e.m_message, L"Failed to open fw.elf (narrow, 7, -3)");
}

// 600 characters go in and 511 come out. Index 510 holds 'y', the last one kept, and index 511
// holds 'z', the first one dropped, which pins the cut at exactly 511. The FAILURE status survives
// the cut.
TEST(KvErr, LongMessageIsCutAt511Characters) {
    std::wstring longText(600, L'x');
    longText[510] = L'y';
    longText[511] = L'z';
    KvErr e(KvErr::FAILURE, L"%ls", longText.c_str());
    ASSERT_EQ(e.m_message.size(), 511u);
    EXPECT_EQ(e.m_message.back(), L'y');
    EXPECT_EQ(e.m_status, KvErr::FAILURE);
}

// Move assignment exchanges the two messages rather than emptying the source, so the moved-from
// object ends up holding the target's old text.
TEST(KvErr, MoveAssignmentExchangesMessages) {
    KvErr target(KvErr::SUCCESS, L"old target");
    KvErr source(KvErr::FAILURE, L"from source");
    target = std::move(source);
    EXPECT_EQ(target.m_status, KvErr::FAILURE);
    EXPECT_EQ(target.m_message, L"from source");
    EXPECT_EQ(source.m_message, L"old target"); // NOLINT(bugprone-use-after-move)
}

TEST(Errx, PrintsOnStdoutAndExitsWithCode) {
    // errx writes on stdout, not stderr, so this first check looks only at the exit code of the
    // narrow form.
    EXPECT_EXIT(binforge::errx(1, "calloc failed"), ::testing::ExitedWithCode(1), "");
    // Capture starts before the fork, so the child inherits the redirected stdout and its output
    // reaches this capture.
    testing::internal::CaptureStdout();
    // Run in a child so the captured output of the exiting process can be checked.
    pid_t pid = fork();
    if (pid == 0)
        binforge::errx(1, L"%ls: %ls", L"a.elf", L"broken");
    int st = 0;
    // The parent waits for the child before reading the capture, so everything the child wrote is
    // already there.
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "a.elf: broken\n");
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

TEST(TextConversion, NamesRoundTripByteForByte) {
    EXPECT_EQ(binforge::str_to_wstr("abc.elf"), L"abc.elf");
    EXPECT_EQ(binforge::wstr_to_str(L"abc.elf"), "abc.elf");
    EXPECT_EQ(binforge::str_to_wstr(""), L"");
    // UTF-8 is decoded; any other byte is kept and given back unchanged.
    EXPECT_EQ(binforge::str_to_wstr("caf\xc3\xa9"), L"caf\u00e9");
    // The set mixes valid UTF-8, including a four-byte sequence, with a lone 0xFF, a truncated
    // sequence, an encoded surrogate and an overlong "/". Each one must come back byte for byte
    // after going to wide and back.
    for (const std::string bytes :
         {"caf\xc3\xa9", "\xff\xfe", "a\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xc0\xaf"})
        EXPECT_EQ(binforge::wstr_to_str(binforge::str_to_wstr(bytes)), bytes);
    // A wide character with no byte form ends the program.
    EXPECT_EXIT(binforge::wstr_to_str(std::wstring(1, static_cast<wchar_t>(0xD800))),
                ::testing::ExitedWithCode(1), "");
}

// The try_ forms accept only ASCII. A valid UTF-8 "é" fails in both directions, and they return
// false where the plain forms would decode or exit.
TEST(TextConversion, PlainTextConversionsRefuseNonAscii) {
    std::wstring w;
    EXPECT_TRUE(binforge::try_str_to_wstr("key", w));
    EXPECT_EQ(w, L"key");
    EXPECT_FALSE(binforge::try_str_to_wstr("caf\xc3\xa9", w));
    std::string s;
    EXPECT_FALSE(binforge::try_wstr_to_str(L"caf\u00e9", s));
}

// Worked cases: 0x1001 rounds up to 0x1100 and down to 0x1000. A multiple of 0 returns the value
// unchanged, and an exact multiple stays put. 0xFFFFFFF1 rounded up to 0x10 wraps to 0 in 32 bits.
// 5 rounded down to a multiple of 3 gives 3.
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

// WriteHex8 puts two uppercase digits at the given offset with no terminator, leaving the
// neighbouring bytes alone, and keeps the leading zero of 0x05. SwapEndian32 reverses the byte
// order.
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
    // Asked for 4096 bytes from a 10-byte file, readfd returns the 10 it got at end of file
    // instead of treating the short read as an error.
    EXPECT_EQ(binforge::readfd(fd, buf, sizeof buf), 10);
    close(fd);
    // A bad descriptor gives -1.
    EXPECT_EQ(binforge::readfd(-1, buf, 1), -1);
}

TEST(Files, CopyRefusesExistingTargetUnlessReplacing) {
    TempDir d;
    WriteFile(d / "src", std::string(10000, 's'));
    WriteFile(d / "dst", "existing");
    std::wstring src = binforge::str_to_wstr(d / "src"), dst = binforge::str_to_wstr(d / "dst");
    // With replace false, an existing target makes the copy fail and leaves both files as they
    // were.
    EXPECT_FALSE(binforge::file_copy(src, dst, false));
    EXPECT_EQ(ReadFile(d / "dst"), "existing");
    EXPECT_EQ(ReadFile(d / "src"), std::string(10000, 's'));
    EXPECT_TRUE(binforge::file_copy(src, dst, true));
    EXPECT_EQ(ReadFile(d / "dst"), std::string(10000, 's'));
    // A missing source fails even when replacing is allowed.
    EXPECT_FALSE(binforge::file_copy(binforge::str_to_wstr(d / "none"), dst, true));
}

TEST(Files, DeleteAndRename) {
    TempDir d;
    // Deleting a file that does not exist counts as success.
    EXPECT_TRUE(binforge::file_delete(binforge::str_to_wstr(d / "none")));
    WriteFile(d / "a", "A");
    EXPECT_TRUE(
        binforge::file_rename(binforge::str_to_wstr(d / "a"), binforge::str_to_wstr(d / "b")));
    EXPECT_EQ(ReadFile(d / "b"), "A");
    EXPECT_FALSE(testutil::FileExists(d / "a"));
    // The source was already moved to "b", so renaming it again fails.
    EXPECT_FALSE(
        binforge::file_rename(binforge::str_to_wstr(d / "a"), binforge::str_to_wstr(d / "c")));
}

TEST(Files, GenerateInTempFileReplacesTarget) {
    TempDir d;
    WriteFile(d / "out.elf", "old");
    std::wstring seen;
    // Filled in inside the callback with the working file's parent directory, and compared
    // afterwards by inode and device with the temp dir. This proves the working file sits in the
    // target's own directory whatever the path spelling.
    struct stat workDir {};
    binforge::GenerateInTempFile(binforge::str_to_wstr(d / "out.elf"),
                                 [&](binforge::OutputFile& out) {
                                     seen = out.Path();
                                     const std::string work = binforge::wstr_to_str(seen);
                                     const std::string parent = work.substr(0, work.rfind('/'));
                                     ASSERT_EQ(stat(parent.c_str(), &workDir), 0) << work;
                                     WriteFile(work, "new content");
                                 });
    // A name of its own in the target's directory, not one derived from the target's name.
    const std::string work = binforge::wstr_to_str(seen);
    EXPECT_EQ(work.compare(work.rfind('/') + 1, 8, ".fwpost-"), 0) << work;
    struct stat dir {};
    ASSERT_EQ(stat(d.path().c_str(), &dir), 0);
    EXPECT_EQ(workDir.st_ino, dir.st_ino);
    EXPECT_EQ(workDir.st_dev, dir.st_dev);
    EXPECT_EQ(ReadFile(d / "out.elf"), "new content");
    // Only the target is left, so the working file did not outlive the commit.
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out.elf"});
}

// A directory as target ends the process with status 1. The directory, its content and the parent
// listing stay untouched.
TEST(Files, GenerateInTempFileRefusesADirectoryAndKeepsIt) {
    TempDir d;
    ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
    WriteFile(d / "out/keep", "keep");
    std::wstring target = binforge::str_to_wstr(d / "out");
    EXPECT_EXIT(binforge::GenerateInTempFile(target,
                                             [](binforge::OutputFile& out) {
                                                 WriteFile(binforge::wstr_to_str(out.Path()), "x");
                                             }),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFile(d / "out/keep"), "keep");
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out"});
}

// The working file goes away however the run ends: discarded, destroyed, or the program
// ended by errx before the commit.
// Every output of a run counts against one bound: bytes up to it are written, one more is
// refused with the reason, and nothing of the refused write reaches the file.
TEST(OutputFile, OneBoundOnWhatARunWrites) {
    testutil::TempDir dir;
    // The run's byte count is shared by the whole process, so it is reset here and again at the
    // end to keep other tests from inheriting it.
    binforge::ResetRunOutputBytes();
    binforge::OutputFile first;
    ASSERT_TRUE(first.Open(binforge::str_to_wstr(dir / "a.bin")).IsOK());
    ASSERT_TRUE(first.Write("abc", 3).IsOK());
    EXPECT_EQ(binforge::RunOutputBytes(), 3u);
    // What is left of the bound, taken as if written elsewhere in the run.
    ASSERT_TRUE(binforge::TakeRunOutputBytes(binforge::MAX_RUN_OUTPUT_BYTES - 4).IsOK());
    binforge::OutputFile second;
    ASSERT_TRUE(second.Open(binforge::str_to_wstr(dir / "b.bin")).IsOK());
    // Two bytes with one left fail. The same write is repeated below only to read its message.
    EXPECT_FALSE(second.Write("de", 2).IsOK());
    const binforge::KvErr err = second.Write("de", 2);
    EXPECT_EQ(binforge::wstr_to_str(err.m_message),
              "the output files of one run hold at most 4 GiB (0x100000000 bytes) together, and "
              "this run would write more");
    // The refused writes took nothing from the bound: the last byte still fits, and the count
    // reaches MAX exactly.
    EXPECT_TRUE(second.Write("d", 1).IsOK());
    EXPECT_EQ(binforge::RunOutputBytes(), binforge::MAX_RUN_OUTPUT_BYTES);
    EXPECT_TRUE(first.Commit().IsOK());
    EXPECT_TRUE(second.Commit().IsOK());
    // b.bin holds only "d", so neither refused write left bytes in the file.
    EXPECT_EQ(testutil::ReadFile(dir / "b.bin"), "d");
    binforge::ResetRunOutputBytes();
}

TEST(OutputFile, WorkingFileNeverRemains) {
    TempDir d;
    WriteFile(d / "out", "old");
    const std::wstring target = binforge::str_to_wstr(d / "out");
    {
        binforge::OutputFile out;
        ASSERT_TRUE(out.Open(target).IsOK());
        ASSERT_TRUE(out.Write("new", 3).IsOK());
        // While open, the directory holds the target and the working file.
        EXPECT_EQ(testutil::ListDir(d.path()).size(), 2u);
        // Explain rewrites the working path inside a message into the target's path, so errors
        // name the file that was asked for.
        EXPECT_EQ(out.Explain(out.Path() + L": broken"), target + L": broken");
    }
    // Destroying the OutputFile without Commit removes its working file.
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out"});
    // errx inside the callback exits before the commit. The working file is still removed, and the
    // target keeps "old".
    EXPECT_EXIT(binforge::GenerateInTempFile(target,
                                             [](binforge::OutputFile& out) {
                                                 (void)out.Write("partial", 7);
                                                 binforge::errx(1, "stopped");
                                             }),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(ReadFile(d / "out"), "old");

    binforge::OutputFile out;
    ASSERT_TRUE(out.Open(target).IsOK());
    ASSERT_TRUE(out.Write("new", 3).IsOK());
    // Only Commit puts the new content in place of the target.
    ASSERT_TRUE(out.Commit().IsOK());
    EXPECT_EQ(ReadFile(d / "out"), "new");
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out"});
}

// A working file is created exclusively: two outputs for one target never share one.
TEST(OutputFile, WorkingFilesAreUnique) {
    TempDir d;
    const std::wstring target = binforge::str_to_wstr(d / "out");
    binforge::OutputFile a, b;
    // Two opens of one target get distinct working files.
    ASSERT_TRUE(a.Open(target).IsOK());
    ASSERT_TRUE(b.Open(target).IsOK());
    EXPECT_NE(a.Path(), b.Path());
    ASSERT_TRUE(a.Write("a", 1).IsOK());
    ASSERT_TRUE(b.Write("b", 1).IsOK());
    // Commits run in order a then b, so the last one wins and the target holds "b".
    ASSERT_TRUE(a.Commit().IsOK());
    ASSERT_TRUE(b.Commit().IsOK());
    EXPECT_EQ(ReadFile(d / "out"), "b");
    EXPECT_EQ(testutil::ListDir(d.path()), std::vector<std::string>{"out"});
}
