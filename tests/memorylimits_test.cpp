// The memories an image declares bound what the writers make of it (HEX rows, patch rows, the
// signed range), and the checker holds the same limits: it accepts what the writers write and
// refuses, before reading or building anything of that size, what they refuse. Also: a report
// of -C or -I that cannot be written is a failed run.

#include <gtest/gtest.h>

#include <cstdio>
#include <elf.h>
#include <string>
#include <tuple>
#include <vector>

#include "convert/kvelf2acd.h"
#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"
#include "support/limits.h"

namespace {

using testutil::FileExists;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;

struct Memory {
    uint64_t start;
    uint64_t length;
    uint64_t rowSize;
};

// A little-endian image with a 4-byte segment at each of `data`, the memories, the ids a patch
// file needs and a .kvmeta section; `verifyLength` adds a verify range at `verifyStart` and an
// empty signature section just after it.
std::string BuildImage(const TempDir& dir, const std::vector<Memory>& memories,
                       const std::vector<uint64_t>& data, uint64_t verifyStart = 0,
                       uint64_t verifyLength = 0) {
    using elfbuilder::Section;
    elfbuilder::ElfDesc desc;
    for (size_t i = 0; i < data.size(); ++i)
        desc.sections.push_back(Section{".d" + std::to_string(i), SHT_PROGBITS, SHF_ALLOC, data[i],
                                        std::string("\x11\x22\x33", 3) + char('0' + i), 0, 1});
    if (verifyLength != 0)
        desc.sections.push_back(Section{".kv_app_signature", SHT_PROGBITS, SHF_ALLOC,
                                        verifyStart + verifyLength, std::string(64, '\0'), 0, 4});
    for (size_t i = 0; i < desc.sections.size(); ++i) {
        elfbuilder::Segment segment;
        segment.section = static_cast<int>(i);
        segment.vaddr = segment.paddr = desc.sections[i].addr;
        segment.filesz = segment.memsz = desc.sections[i].data.size();
        desc.segments.push_back(segment);
    }
    // Not loaded: the device-region sections are written apart from the memories.
    desc.sections.push_back(
        Section{".kvmeta", SHT_PROGBITS, SHF_ALLOC, 0x90500000, std::string(12, '\x5A'), 0, 4});
    for (size_t n = 0; n < memories.size(); ++n) {
        const std::string base = "__kv_memory_" + std::to_string(n);
        desc.symbols.push_back({base + "_start", memories[n].start});
        desc.symbols.push_back({base + "_length", memories[n].length});
        desc.symbols.push_back({base + "_row_size", memories[n].rowSize});
    }
    desc.symbols.push_back({"__kv_app_id", 1});
    desc.symbols.push_back({"__kv_product_id", 2});
    if (verifyLength != 0) {
        desc.symbols.push_back({"__kv_app_verify_start", verifyStart});
        desc.symbols.push_back({"__kv_app_verify_length", verifyLength});
    }
    const std::string path = dir / "in.elf";
    EXPECT_EQ(elfbuilder::Build(path, desc), "");
    return path;
}

// What a run printed, both streams.
std::string Said(const RunResult& r) {
    return r.out + r.err;
}

struct Refusal {
    const char* what;
    std::vector<Memory> memories;
    std::vector<uint64_t> data;
    const char* writerHex; // in the message of -S --hex
    const char* writerPatch;
    const char* checkerHex;
    const char* checkerPatch;
};

// Images that no HEX or patch file is made of: the writers refuse them, and the checker says
// why before it looks for the files (which do not exist here).
TEST(MemoryLimits, WritersAndCheckerRefuseTheSameImages) {
    const char* const REPEATS = "memory 1 (0x10000000, 0x1000 bytes) repeats memory 0";
    const char* const OVERLAPS = "memory 1 (0x10000800, 0x1000 bytes) overlaps memory 0";
    const char* const CONTAINS = "memory 1 (0x10000000, 0x1000 bytes) overlaps memory 0";
    const char* const ROW_TOO_LARGE =
        "__kv_memory_0_row_size (0x1000) is larger than memory 0 (0x100 bytes)";
    const char* const UNALIGNED = "memory 0 at 0x10000080 does not start on a multiple of its "
                                  "row size 0x100: its first row would begin before the memory";
    const Refusal cases[] = {
        {"repeated memory",
         {{0x10000000, 0x1000, 0x100}, {0x10000000, 0x1000, 0x100}},
         {0x10000000},
         REPEATS,
         REPEATS,
         REPEATS,
         REPEATS},
        {"overlapping memories",
         {{0x10000000, 0x1000, 0x100}, {0x10000800, 0x1000, 0x100}},
         {0x10000000},
         OVERLAPS,
         OVERLAPS,
         OVERLAPS,
         OVERLAPS},
        {"memory inside a later one",
         {{0x10000800, 0x100, 0x100}, {0x10000000, 0x1000, 0x100}},
         {0x10000800},
         CONTAINS,
         CONTAINS,
         CONTAINS,
         CONTAINS},
        // Rows never leave their memory: no fill after its end, nor before its start.
        {"row larger than its memory",
         {{0x10000000, 0x100, 0x1000}},
         {0x10000000},
         ROW_TOO_LARGE,
         ROW_TOO_LARGE,
         ROW_TOO_LARGE,
         "memory 0 has a row size that cannot be cut into rows"},
        // Patch rows are cut from the lowest byte, not at multiples of the row size.
        {"memory not on a row boundary",
         {{0x10000080, 0x1000, 0x100}},
         {0x10000080},
         UNALIGNED,
         nullptr,
         UNALIGNED,
         nullptr},
        // Each memory is within the limit, together they are one row beyond it.
        {"rows one row beyond the limit",
         {{0x00000000, 0x40000000, 0x40000000}, {0x40000000, 0x100, 0x100}},
         {0x100, 0x40000000},
         "The rows of all memories together, 0x40000100 bytes, are more than 0x40000000 bytes",
         "the rows of memories 0 to 1 together are more than 0x40000000 bytes",
         "the image gives 0x40000100 bytes of rows, more than 0x40000000",
         "the memories up to 1 span more than 1073741824 bytes of rows"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = BuildImage(dir, c.memories, c.data);
        RunResult r = RunFwpost({"-S", image, "--output", dir / "s.elf", "--hex", dir / "s.hex",
                                 "--srec", dir / "s.srec", "--bin", dir / "s.bin"});
        EXPECT_EQ(r.status, 1) << Said(r);
        EXPECT_NE(Said(r).find(c.writerHex), std::string::npos) << Said(r);
        EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"in.elf"});

        r = RunFwpost({"-P", image, "--output", dir / "p.kvacd2"});
        EXPECT_EQ(r.status, c.writerPatch ? 1 : 0) << Said(r);
        if (c.writerPatch) {
            EXPECT_NE(Said(r).find(c.writerPatch), std::string::npos) << Said(r);
            EXPECT_FALSE(FileExists(dir / "p.kvacd2"));
        }

        r = RunFwpost({"-C", image, "--hex", dir / "none.hex"});
        EXPECT_EQ(r.status, 1) << Said(r);
        EXPECT_NE(Said(r).find(c.checkerHex), std::string::npos) << Said(r);
        if (c.checkerPatch) {
            r = RunFwpost({"-C", image, "--patch", dir / "none.kvacd2"});
            EXPECT_EQ(r.status, 1) << Said(r);
            EXPECT_NE(Said(r).find(c.checkerPatch), std::string::npos) << Said(r);
        }
    }
}

// Memories that touch, and memories of length 0 (which hold nothing, wherever they start), are
// written and checked as usual.
TEST(MemoryLimits, TouchingAndEmptyMemoriesRoundTrip) {
    const struct {
        const char* what;
        std::vector<Memory> memories;
    } cases[] = {
        {"touching", {{0x10000000, 0x800, 0x100}, {0x10000800, 0x800, 0x100}}},
        // Its last address would wrap to the top of the address space and take in every
        // segment with rows of its own size.
        {"length 0 at address 0", {{0x10000000, 0x1000, 0x100}, {0, 0, 0x1000}}},
        {"length 0 at another's start", {{0x10000000, 0, 0x100}, {0x10000000, 0x1000, 0x100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = BuildImage(dir, c.memories, {0x10000000, 0x10000804});
        RunResult r = RunFwpost({"-S", image, "--output", dir / "s.elf", "--hex", dir / "s.hex"});
        ASSERT_EQ(r.status, 0) << Said(r);
        r = RunFwpost({"-P", dir / "s.elf", "--output", dir / "p.kvacd2"});
        ASSERT_EQ(r.status, 0) << Said(r);
        r = RunFwpost({"-C", dir / "s.elf", "--hex", dir / "s.hex", "--patch", dir / "p.kvacd2"});
        EXPECT_EQ(r.status, 0) << Said(r);
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
    }
}

// Patch rows of all memories together may reach the limit, not one row more; the checker
// refuses the same. Reaching it is checked on the layout alone: writing and checking a file of
// 1 GiB of rows would take the test too long.
TEST(MemoryLimits, PatchRowsUpToTheLimit) {
    for (const uint64_t row : {uint64_t{0x100}, uint64_t{0x200}}) {
        SCOPED_TRACE(row);
        TempDir dir;
        // Memory 0 is 0x3FFFFF00 bytes of rows; memory 1 adds one row.
        const std::string image =
            BuildImage(dir, {{0x00000000, 0x3FFFFF00, 0x100}, {0x40000000, 0x200, row}},
                       {0x0, 0x3FFFFEFC, 0x40000000});
        binforge::elf::KvElfFile file(binforge::str_to_wstr(image));
        ASSERT_TRUE(file.Read(false).IsOK());
        fwpost::ACD2Layout layout;
        const binforge::KvErr err = fwpost::GetACD2Layout(file, layout);
        if (row == 0x100) {
            EXPECT_TRUE(err.IsOK()) << binforge::wstr_to_str(err.m_message);
            uint64_t total = 0;
            for (const fwpost::BoundsTriple& span : layout.spans) {
                const uint64_t size = std::get<2>(span);
                total += (uint64_t{std::get<1>(span)} - std::get<0>(span) + size) / size * size;
            }
            EXPECT_EQ(total, binforge::MAX_ROW_BYTES);
        } else {
            EXPECT_FALSE(err.IsOK());
            RunResult r = RunFwpost({"-C", image, "--patch", dir / "none.kvacd2"});
            EXPECT_EQ(r.status, 1) << Said(r);
            EXPECT_NE(r.out.find("the memories up to 1 span more than 1073741824 bytes of rows"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Past the checker's former caps (a verify range of 256 MiB, patch rows of 64 MiB) and within
// the shared ones: what -S and -P write, -C checks.
TEST(MemoryLimits, CheckerTakesWhatTheWritersWrite) {
    TempDir dir;
    // Memory 0 holds the rows: 64 MiB and one row of 64 KiB. Memory 1 holds the verify range,
    // fill alone: the signature lies after it, in no memory, so it adds no rows.
    const uint64_t verifyLength = 0x10000000 + 0x100;
    const std::string image =
        BuildImage(dir, {{0x10000000, 0x08000000, 0x10000}, {0x20000000, verifyLength, 0x100}},
                   {0x10000000, 0x14000000}, 0x20000000, verifyLength);
    RunResult r = RunFwpost({"-S", image, "SHA256", "--output", dir / "s.elf"});
    ASSERT_EQ(r.status, 0) << Said(r);
    r = RunFwpost({"-P", dir / "s.elf", "--output", dir / "p.kvacd2"});
    ASSERT_EQ(r.status, 0) << Said(r);
    r = RunFwpost({"-C", dir / "s.elf", "SHA256", "--patch", dir / "p.kvacd2"});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_NE(r.out.find("signature      ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1025 rows match"), std::string::npos) << r.out;
}

// The record of `file` that starts with `prefix` (its last one), its first data byte changed and
// its checksum made right again: a file that still parses, with one byte the image does not give.
void DamageRecord(const std::string& file, const std::string& prefix, bool srec) {
    std::string text = testutil::ReadFile(file);
    const size_t at = text.rfind("\n" + prefix);
    ASSERT_NE(at, std::string::npos) << prefix;
    const size_t start = at + 1;
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const size_t digits = srec ? 2 : 1; // "S3" or ":"
    std::vector<unsigned> bytes;
    for (size_t i = start + digits; i + 1 < end; i += 2)
        bytes.push_back(static_cast<unsigned>(std::stoul(text.substr(i, 2), nullptr, 16)));
    // The first data byte: after the count and four address bytes, or count, offset and type.
    const size_t data = srec ? 5 : 4;
    ASSERT_GT(bytes.size(), data + 1);
    bytes[data] ^= 0x01;
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        sum += bytes[i];
    bytes.back() = (srec ? ~sum : 0u - sum) & 0xFF;
    std::string line = text.substr(start, digits);
    char pair[3];
    for (unsigned b : bytes) {
        snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    ASSERT_EQ(line.size(), end - start);
    text.replace(start, end - start, line);
    testutil::WriteFile(file, text);
}

// -C reads a HEX or S-record file a record at a time and makes the image's bytes as it compares
// them: a file several times larger than the address space the run may use is checked whole,
// and one byte changed near its end is found.
TEST(MemoryLimits, CheckerStreamsRecordFiles) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the sanitizer runtime reserves far more address space than the bound";
#endif
    constexpr uint64_t BOUND = 32u << 20;
    TempDir dir;
    // Two memories of one row of 24 MiB each, fill but for a few bytes at their starts: more
    // than 100 MiB of text. The higher memory is declared first, so its rows come first in the
    // files and the lower memory's rows follow: neither part is held while the other is read.
    // With the .kvmeta and .kvchecksum sections, 50331662 bytes.
    const std::string image = BuildImage(
        dir, {{0x0F000000, 0x01800000, 0x01800000}, {0x0C000000, 0x01800000, 0x01800000}},
        {0x0F000000, 0x0C000000});
    RunResult r = RunFwpost({"-S", image, "--output", dir / "s.elf", "--hex", dir / "big.hex",
                             "--srec", dir / "big.srec"});
    ASSERT_EQ(r.status, 0) << Said(r);
    struct Case {
        const char* option;
        const char* file;
        const char* lastRow; // the record of the lower memory's last 64 bytes
        bool srec;
    };
    for (const Case& c : {Case{"--hex", "big.hex", ":40FFC000", false},
                          Case{"--srec", "big.srec", "S3450D7FFFC0", true}}) {
        SCOPED_TRACE(c.option);
        const std::string file = dir / c.file;
        ASSERT_GT(testutil::ReadFile(file).size(), 3 * BOUND);
        const auto check = [&] {
            return RunProgram({"prlimit", "--as=" + std::to_string(BOUND), testutil::FwpostBin(),
                               "-C", dir / "s.elf", c.option, file});
        };
        r = check();
        EXPECT_EQ(r.status, 0) << Said(r);
        EXPECT_NE(r.out.find("50331662 bytes match the image"), std::string::npos) << Said(r);
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;

        DamageRecord(file, c.lastRow, c.srec);
        r = check();
        EXPECT_EQ(r.status, 1) << Said(r);
        EXPECT_NE(r.out.find("mismatch  byte at 0x0d7fffc0 differs from the image"),
                  std::string::npos)
            << Said(r);
    }
}

// A verify range one byte beyond the limit is refused by the signer and by the checker, before
// either gathers it.
TEST(MemoryLimits, VerifyRangeBeyondTheLimit) {
    TempDir dir;
    const std::string image = BuildImage(dir, {{0x10000000, 0x80000000, 0x100}}, {0x10000000},
                                         0x10000000, binforge::MAX_VERIFY_RANGE + 1);
    RunResult r = RunFwpost({"-S", image, "CRC", "--output", dir / "s.elf"});
    EXPECT_EQ(r.status, 1) << Said(r);
    EXPECT_NE(Said(r).find("the verify range of 0x40000001 bytes is larger than 0x40000000 bytes"),
              std::string::npos)
        << Said(r);
    EXPECT_FALSE(FileExists(dir / "s.elf"));
    r = RunFwpost({"-C", image, "CRC"});
    EXPECT_EQ(r.status, 1) << Said(r);
    EXPECT_NE(r.out.find("the verify range of 1073741825 bytes is too large"), std::string::npos)
        << r.out;
}

// A report that cannot be written is a failed run, whatever the checks found.
TEST(MemoryLimits, ReportToAFullDeviceFails) {
    TempDir dir;
    const std::string image = dir / "s.elf";
    RunResult r = RunFwpost(
        {"-S", BuildImage(dir, {{0x10000000, 0x1000, 0x100}}, {0x10000000}), "--output", image});
    ASSERT_EQ(r.status, 0) << Said(r);
    const std::vector<std::vector<std::string>> commands = {
        {"-C", image}, {"-C", image, "--json"}, {"-I", image}, {"-I", image, "--json"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : ""));
        // The same run to a device that takes it succeeds.
        RunResult ok = RunFwpost(args);
        EXPECT_EQ(ok.status, 0) << Said(ok);
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                         testutil::FwpostBin()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult full = RunProgram(argv);
        EXPECT_EQ(full.status, 1) << Said(full);
        EXPECT_NE(full.err.find("error writing standard output"), std::string::npos) << full.err;
    }
}

} // namespace
