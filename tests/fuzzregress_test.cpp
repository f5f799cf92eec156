// Inputs that fuzzing found to crash, hang or misbehave, each run through the library call
// that failed on it. The files are in tests/data/fuzz/.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/kvelf2acd.h"
#include "convert/kvelf2hex.h"
#include "elf/elfmerge.h"
#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

namespace {

using binforge::KvErr;
using binforge::elf::KvElfFile;

std::wstring Input(const std::string& name) {
    return binforge::str_to_wstr(std::string(FIXTURE_SRC_DIR) + "/../data/fuzz/" + name);
}

std::string Narrow(const std::wstring& text) {
    return binforge::wstr_to_str(text);
}

// Reading no bytes of a section needs no buffer (it used to pass a null pointer to memset).
TEST(FuzzRegression, EmptyReadNeedsNoBuffer) {
    KvElfFile file(Input("elf_read_empty_section.elf"));
    ASSERT_TRUE(file.Read(false).IsOK());
    size_t sections = 0;
    for (size_t i = 0; i < file.m_shdrs.size(); ++i) {
        Elf_Scn* scn = file.GetSection(i);
        ASSERT_NE(scn, nullptr);
        EXPECT_TRUE(file.ReadData(scn, 0, 0, nullptr).IsOK());
        EXPECT_TRUE(file.ReadData(scn, file.m_shdrs[i].sh_size, 0, nullptr).IsOK());
        ++sections;
    }
    EXPECT_GT(sections, 0u);
}

// A segment whose file size runs far past the end of the file used to size a buffer of
// gigabytes in the HEX conversion; the image is now refused when it is opened.
TEST(FuzzRegression, SegmentPastEndOfFileIsRefused) {
    KvElfFile file(Input("elf2hex_segment_past_end.elf"));
    const KvErr err = file.Read(false);
    ASSERT_FALSE(err.IsOK());
    EXPECT_NE(
        Narrow(err.m_message).find("is truncated or damaged: segment 6 lies outside the file"),
        std::string::npos)
        << Narrow(err.m_message);

    testutil::TempDir dir;
    const auto run = testutil::RunFwpost(
        {"-P", Narrow(Input("elf2hex_segment_past_end.elf")), "--output", dir / "out.kvacd2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("segment 6 lies outside the file"), std::string::npos) << run.out;
    EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
}

// A section whose bytes lie past the end of the file (here the section-name table) has no data
// to copy into the signed image; the new image took garbage for it and crashed looking up
// names. Sign and merge now refuse the image before anything is written.
TEST(FuzzRegression, SectionPastEndOfFileIsRefusedBySignAndMerge) {
    const std::string image = Narrow(Input("sign_section_past_end.elf"));
    const std::vector<std::string> commands[] = {
        {"-S", image, "CRC"},
        {"-M", image, testutil::Fixture("second.elf")},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        testutil::TempDir dir;
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--output", dir / "out.elf", "--hex", dir / "out.hex"});
        const auto run = testutil::RunFwpost(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("is truncated or damaged: section 2 lies outside the file"),
                  std::string::npos)
            << run.out;
        EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
    }
}

// A section with an alignment that is not a power of two made the merged output impossible
// to lay out, which ended the program from inside the section copy; the collection now refuses
// it before anything is written. (The image fuzzing found is damaged in more ways and is now
// refused when it is opened.)
TEST(FuzzRegression, MergeRefusesOddAlignment) {
    KvElfFile found(Input("merge_odd_alignment.elf"));
    const KvErr opened = found.Read(false);
    ASSERT_FALSE(opened.IsOK());
    EXPECT_NE(Narrow(opened.m_message).find("is truncated or damaged"), std::string::npos)
        << Narrow(opened.m_message);

    testutil::TempDir dir;
    elfbuilder::ElfDesc desc;
    desc.sections = {
        {".odd", SHT_PROGBITS, SHF_ALLOC, 0x90400000, std::string(0x40, '\x33'), 0, 4}};
    elfbuilder::Segment segment;
    segment.section = 0;
    segment.vaddr = segment.paddr = 0x90400000;
    segment.filesz = segment.memsz = 0x40;
    desc.segments = {segment};
    ASSERT_EQ(elfbuilder::Build(dir / "odd.elf", desc), "");
    // The ELF library will not write such an alignment, so it is patched in: sh_addralign of
    // section 1, in the 40-byte headers of this 32-bit little-endian file.
    std::string image = testutil::ReadFile(dir / "odd.elf");
    uint32_t shoff = 0;
    for (int i = 0; i < 4; ++i)
        shoff |= uint32_t{static_cast<uint8_t>(image[32 + i])} << (8 * i);
    for (int i = 0; i < 4; ++i)
        image[shoff + 40 + 32 + i] = static_cast<char>(23297u >> (8 * i));
    testutil::WriteFile(dir / "odd.elf", image);

    KvElfFile base(binforge::str_to_wstr(testutil::FixtureDir() + "/sample.elf"));
    KvElfFile input(binforge::str_to_wstr(dir / "odd.elf"));
    ASSERT_TRUE(base.Read(false).IsOK());
    ASSERT_TRUE(input.Read(false).IsOK());
    std::set<binforge::elf::elf_section> sections;
    ASSERT_TRUE(binforge::elf::AddSections(base, L"base.elf", sections).IsOK());
    const KvErr err = binforge::elf::AddSections(input, L"odd.elf", sections);
    ASSERT_FALSE(err.IsOK());
    EXPECT_EQ(Narrow(err.m_message),
              "odd.elf: section 0x90400000 has an invalid alignment (23297)");

    // Through the binary: status 1, the message, and no output.
    const auto run = testutil::RunFwpost(
        {"-M", testutil::FixtureDir() + "/sample.elf", dir / "odd.elf", "--output", dir / "m.elf"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("invalid alignment (23297)"), std::string::npos) << run.out;
    EXPECT_FALSE(testutil::FileExists(dir / "m.elf"));
    EXPECT_FALSE(testutil::FileExists(dir / "m.elf.tmp"));
}

// An image with one memory described by its symbols and a 4-byte segment at each address.
std::string BuildMemoryImage(const testutil::TempDir& dir, uint64_t length, uint64_t rowSize,
                             const std::vector<uint64_t>& addresses) {
    elfbuilder::ElfDesc desc;
    for (size_t i = 0; i < addresses.size(); ++i) {
        desc.sections.push_back({".s" + std::to_string(i), SHT_PROGBITS, SHF_ALLOC, addresses[i],
                                 std::string(4, '\x5A'), 0, 1});
        elfbuilder::Segment segment;
        segment.section = static_cast<int>(i);
        segment.vaddr = segment.paddr = addresses[i];
        segment.filesz = segment.memsz = 4;
        desc.segments.push_back(segment);
    }
    desc.symbols = {{"__kv_memory_0_start", 0x10000000},
                    {"__kv_memory_0_length", length},
                    {"__kv_memory_0_row_size", rowSize},
                    {"__kv_app_id", 1},
                    {"__kv_product_id", 2}};
    const std::string path = dir / "memory.elf";
    EXPECT_EQ(elfbuilder::Build(path, desc), "");
    return path;
}

// Memory symbols that describe gigabytes made the conversions allocate and fill them.
TEST(FuzzRegression, HugeMemorySpansAreRefused) {
    testutil::TempDir dir;
    {
        // Two bytes of data 3.5 GiB apart in one memory: the patch file would need every row
        // in between.
        KvElfFile file(binforge::str_to_wstr(
            BuildMemoryImage(dir, 0xF0000000, 0x200, {0x10000000, 0xF0000000})));
        ASSERT_TRUE(file.Read(false).IsOK());
        std::unique_ptr<binforge::hex::KvZenoACD2File> acd;
        const KvErr err = fwpost::elf2acd(file, 0xFF, L"", acd);
        ASSERT_FALSE(err.IsOK());
        EXPECT_NE(Narrow(err.m_message)
                      .find("0x10000000 to 0xF0000003 in rows of 0x200 bytes is "
                            "larger than 0x40000000 bytes"),
                  std::string::npos)
            << Narrow(err.m_message);
        EXPECT_EQ(acd, nullptr);
        // The HEX file holds only the rows with data, so the same image converts.
        EXPECT_TRUE(fwpost::elf2hex(file, binforge::str_to_wstr(dir / "ok.hex"), 0xFF).IsOK());
    }
    {
        // A row of 2 GiB in a memory of 1 MiB: refused as a row that would leave its memory.
        KvElfFile file(
            binforge::str_to_wstr(BuildMemoryImage(dir, 0x100000, 0x80000000, {0x10000000})));
        ASSERT_TRUE(file.Read(false).IsOK());
        const KvErr err = fwpost::elf2hex(file, binforge::str_to_wstr(dir / "big.hex"), 0xFF);
        ASSERT_FALSE(err.IsOK());
        EXPECT_EQ(Narrow(err.m_message),
                  "__kv_memory_0_row_size (0x80000000) is larger than memory 0 (0x100000 bytes)");
        EXPECT_FALSE(testutil::FileExists(dir / "big.hex"));
        EXPECT_FALSE(testutil::FileExists(dir / "big.hex.tmp"));
    }
}

// A row size of 16 MiB for a memory of 1 MiB made one patch-file line of 32 million digits.
TEST(FuzzRegression, RowLargerThanItsMemoryIsRefused) {
    KvElfFile file(Input("elf2acd_row_larger_than_memory.elf"));
    ASSERT_TRUE(file.Read(false).IsOK());
    std::unique_ptr<binforge::hex::KvZenoACD2File> acd;
    const KvErr err = fwpost::elf2acd(file, 0xFF, L"", acd);
    ASSERT_FALSE(err.IsOK());
    EXPECT_EQ(Narrow(err.m_message),
              "ERROR: __kv_memory_0_row_size (0xFF0200) is larger than memory 0 (0x100000 bytes). "
              "Cannot generate acd2 file");
    EXPECT_EQ(acd, nullptr);
}

} // namespace
