// The memory map read from linker symbols, and the bounds and bytes of the loadable segments
// inside it. Symbol cases are linked by the real ARM tools; segment layouts are set directly on
// an opened image so that each case states its program headers exactly.
#include "convert/kvmemorymap.h"
#include "helpers/armlink.h"
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using binforge::elf::KvElfFile;
using fwpost::BoundsTriple;
using fwpost::MemoryTriple;

namespace {

using testutil::Fixture;

// Builds the linker-script assignments for one memory's three symbols, in decimal. For n = 1 and
// start 0x20000000 the first line is "__kv_memory_1_start = 536870912;".
std::string MemorySymbols(int n, uint64_t start, uint64_t length, uint64_t rowSize) {
    const std::string prefix = "__kv_memory_" + std::to_string(n);
    return prefix + "_start = " + std::to_string(start) + ";\n" + prefix +
           "_length = " + std::to_string(length) + ";\n" + prefix +
           "_row_size = " + std::to_string(rowSize) + ";\n";
}

struct MemoryCase {
    const char* name;
    // Appended to a SECTIONS script, so these become absolute symbols in the linked image.
    std::string symbols; // linker script assignments
    std::vector<MemoryTriple> expected;
};

// The cases show that memories are read in order of their number. Reading stops at the first
// number whose three symbols are not all present.
std::vector<MemoryCase> MemoryCases() {
    std::vector<MemoryCase> cases;
    cases.push_back({"none", "", {}});
    // A row size of 0 and a length of 0 are still listed: GetMemories reports the symbols without
    // judging them.
    cases.push_back({"three, values unchecked",
                     MemorySymbols(0, 0x10000000, 0x100000, 0x200) +
                         MemorySymbols(1, 0x90200000, 0x8000, 0) + MemorySymbols(2, 0x0, 0, 0x40),
                     {{0x10000000, 0x100000, 0x200}, {0x90200000, 0x8000, 0}, {0x0, 0, 0x40}}});
    // Memory 2 is dropped because memory 1 is missing, even though its own set is complete.
    cases.push_back(
        {"gap after 0",
         MemorySymbols(0, 0x10000000, 0x1000, 0x100) + MemorySymbols(2, 0x20000000, 0x1000, 0x100),
         {{0x10000000, 0x1000, 0x100}}});
    // A memory with only start and length ends the list just as a missing one does.
    cases.push_back({"1 without row size",
                     MemorySymbols(0, 0x10000000, 0x1000, 0x100) +
                         "__kv_memory_1_start = 0x20000000;\n__kv_memory_1_length = 0x1000;\n",
                     {{0x10000000, 0x1000, 0x100}}});
    // Memory 0 is incomplete, so nothing is read, not even the complete memory 1 after it.
    cases.push_back({"0 without length",
                     "__kv_memory_0_start = 0x10000000;\n__kv_memory_0_row_size = 0x100;\n" +
                         MemorySymbols(1, 0x20000000, 0x1000, 0x100),
                     {}});
    // Numbers of two digits are formed like the others.
    MemoryCase many{"twelve", "", {}};
    for (int n = 0; n < 12; ++n) {
        // Row sizes cycle through 0x40, 0x80 and 0x100. Numbers 10 and 11 test names with two
        // digits.
        many.symbols += MemorySymbols(n, 0x10000000u + n * 0x1000u, 0x1000, 0x40u << (n % 3));
        many.expected.emplace_back(0x10000000u + n * 0x1000u, 0x1000, 0x40u << (n % 3));
    }
    cases.push_back(many);
    return cases;
}

TEST(GetMemories, ReadsCompleteSymbolSetsUpToTheFirstGap) {
    testutil::TempDir dir;
    int index = 0;
    for (const MemoryCase& c : MemoryCases()) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Each case links its own file: one byte of .text at 0x10000000, then the case's symbol
        // assignments.
        const std::string image = testutil::LinkArmImage(
            dir, "mem" + std::to_string(index++) + ".elf", "    .text\n    .byte 1\n",
            "SECTIONS { .text 0x10000000 : { *(.text) } }\n" + c.symbols, &error);
        ASSERT_FALSE(image.empty()) << error;
        KvElfFile file(binforge::str_to_wstr(image));
        ASSERT_TRUE(file.Read(false).IsOK());
        EXPECT_EQ(fwpost::GetMemories(file), c.expected);
        // With no memories, GetBounds given an empty list yields no bounds at all.
        if (c.expected.empty()) {
            EXPECT_TRUE(fwpost::GetBounds(file, {}).empty());
        }
    }
}

TEST(GetMemories, SameListForEveryClassAndByteOrder) {
    const std::vector<MemoryTriple> expected{{0x10000000, 0x100000, 0x200},
                                             {0x90200000, 0x8000, 0x40}};
    // The four fixtures differ in ELF class and byte order but declare the same two memories, so
    // the list must not depend on either.
    for (const char* name : {"sample.elf", "sample_be.elf", "sample64.elf", "sample64_be.elf"}) {
        SCOPED_TRACE(name);
        KvElfFile file(binforge::str_to_wstr(Fixture(name)));
        ASSERT_TRUE(file.Read(false).IsOK());
        EXPECT_EQ(fwpost::GetMemories(file), expected);
    }
    KvElfFile nomem(binforge::str_to_wstr(Fixture("nomem.elf")));
    ASSERT_TRUE(nomem.Read(false).IsOK());
    EXPECT_TRUE(fwpost::GetMemories(nomem).empty());
}

// Builds a program header in which only type, file offset, load address and file size matter.
// p_vaddr and the larger p_memsz are set so that a result using them would show up as wrong bounds
// or bytes.
GElf_Phdr Segment(uint64_t paddr, uint64_t filesz, uint32_t type = PT_LOAD, uint64_t offset = 0) {
    GElf_Phdr phdr{};
    phdr.p_type = type;
    phdr.p_offset = offset;
    phdr.p_paddr = paddr;
    phdr.p_vaddr = 0x20000000; // ignored: segments are placed by their load address
    phdr.p_filesz = filesz;
    phdr.p_memsz = filesz + 0x100;
    return phdr;
}

struct BoundsCase {
    const char* name;
    std::vector<GElf_Phdr> segments;
    std::vector<MemoryTriple> memories;
    std::vector<BoundsTriple> expected;
};

// Each expected entry is lowest address, highest address (inclusive) and row size. The highest
// comes from the file size only, ignoring the extra memsz. For 0x90200010 with 0x20 bytes it is
// 0x9020002F.
TEST(GetBounds, WholeOverlappingSegmentsPerMemory) {
    const MemoryTriple flash{0x10000000, 0x10000, 0x200};
    const MemoryTriple eeprom{0x90200000, 0x8000, 0x40};
    const std::vector<BoundsCase> cases = {
        {"only the second memory has data",
         {Segment(0x90200010, 0x20)},
         {flash, eeprom},
         {{0x90200010, 0x9020002F, 0x40}}},
        {"segment reaching below the memory widens its bounds",
         {Segment(0x10000F00, 0x200)},
         {{0x10001000, 0x1000, 0x100}},
         {{0x10000F00, 0x100010FF, 0x100}}},
        {"lowest and highest over several segments, any table order",
         {Segment(0x10000400, 0x10), Segment(0x10000000, 0x8), Segment(0x10000200, 0x300)},
         {flash},
         {{0x10000000, 0x100004FF, 0x200}}},
        {"exception-index segments count, other types do not",
         {Segment(0x10000000, 0x10, 0x70000001), Segment(0x10000800, 0x10, PT_NOTE)},
         {flash},
         {{0x10000000, 0x1000000F, 0x200}}},
        {"a segment without file bytes alone gives no entry",
         {Segment(0x10000100, 0)},
         {flash},
         {}},
        {"a segment without file bytes still stretches the bounds",
         {Segment(0x10000000, 0x10), Segment(0x10000100, 0)},
         {flash},
         {{0x10000000, 0x100000FF, 0x200}}},
        {"segment ending right before the memory does not count",
         {Segment(0x1000F000, 0x1000)},
         {{0x10010000, 0x1000, 0x40}},
         {}},
        {"segment starting at the memory's last byte counts",
         {Segment(0x10000FFF, 0x10)},
         {{0x10000000, 0x1000, 0x40}},
         {{0x10000FFF, 0x1000100E, 0x40}}},
        {"a memory of length 0 holds nothing, even at address 0",
         {Segment(0x10000000, 0x10)},
         {{0, 0, 0x40}},
         {}},
        {"no memories", {Segment(0x10000000, 0x10)}, {}, {}},
    };
    // One opened image serves every case; replacing m_phdrs gives each case exactly its own
    // program headers.
    KvElfFile file(binforge::str_to_wstr(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        file.m_phdrs = c.segments;
        EXPECT_EQ(fwpost::GetBounds(file, c.memories), c.expected);
    }
}

TEST(GetBounds, SampleImageHasDataInBothMemories) {
    KvElfFile file(binforge::str_to_wstr(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    // Flash: from the vector table to the end of the second table of contents; EEPROM: 0x50.
    const std::vector<BoundsTriple> expected{{0x10000000, 0x1000163F, 0x200},
                                             {0x90200000, 0x9020004F, 0x40}};
    EXPECT_EQ(fwpost::GetBounds(file, fwpost::GetMemories(file)), expected);
}

// The segments of these cases point into sample.elf, whose bytes are the reference.
struct DataCase {
    const char* name;
    std::vector<GElf_Phdr> segments;
    uint32_t first, last, offset;
    size_t bufferSize;
};

// Byte-by-byte reference: every segment byte in first..last lands at offset + (X - first).
std::vector<uint8_t> ReferenceData(const std::string& image, const DataCase& c, uint8_t fill) {
    // Bytes that no segment supplies keep the fill value.
    std::vector<uint8_t> buffer(c.bufferSize, fill);
    for (const GElf_Phdr& p : c.segments) {
        // The same two segment types GetBounds counts; every other type supplies no bytes.
        if (p.p_type != PT_LOAD && p.p_type != 0x70000001)
            continue;
        // Segments are walked in table order, so where two overlap the later one's bytes remain,
        // as GetMemoryData is expected to do.
        for (uint64_t i = 0; i < p.p_filesz; ++i) {
            const uint64_t address = p.p_paddr + i;
            if (address >= c.first && address <= c.last)
                buffer[c.offset + (address - c.first)] =
                    static_cast<uint8_t>(image[p.p_offset + i]);
        }
    }
    return buffer;
}

TEST(GetMemoryData, CopiesSegmentBytesIntoTheRange) {
    const std::string image = testutil::ReadFile(Fixture("sample.elf"));
    // The file offsets point into sample.elf, whose bytes at 0x1B4, 0x300 and 0x1D4 serve as
    // segment contents. In "offset into the buffer", 0x104 lands at 0x10 + 4 = 0x14. The last
    // range ends at 0xFFFFFFFF, where an exclusive end would overflow 32 bits.
    const std::vector<DataCase> cases = {
        {"one byte at the last address",
         {Segment(0x1FF, 1, PT_LOAD, 0x1B4)},
         0x100,
         0x1FF,
         0,
         0x100},
        {"range touched by no segment",
         {Segment(0x80, 0x80, PT_LOAD, 0x1B4), Segment(0x200, 0x10, PT_LOAD, 0x1B4)},
         0x100,
         0x1FF,
         0,
         0x100},
        {"segment larger than the range on both sides",
         {Segment(0xF0, 0x200, PT_LOAD, 0x1B4)},
         0x100,
         0x17F,
         0,
         0x80},
        {"offset into the buffer",
         {Segment(0x104, 0x20, PT_LOAD, 0x1B4)},
         0x100,
         0x13F,
         0x10,
         0x50},
        {"later segment overwrites earlier",
         {Segment(0x100, 0x40, PT_LOAD, 0x1B4), Segment(0x110, 0x10, PT_LOAD, 0x300)},
         0x100,
         0x13F,
         0,
         0x40},
        {"exception-index segment inside a load segment",
         {Segment(0x100, 0x40, PT_LOAD, 0x1B4), Segment(0x120, 0x8, 0x70000001, 0x1D4)},
         0x100,
         0x13F,
         0,
         0x40},
        {"other segment types and empty segments supply nothing",
         {Segment(0x100, 0x40, PT_NOTE, 0x1B4), Segment(0x100, 0, PT_LOAD, 0x1B4)},
         0x100,
         0x13F,
         0,
         0x40},
        {"range at the top of the address space",
         {Segment(0xFFFFFFF0, 0x10, PT_LOAD, 0x1B4)},
         0xFFFFFF00,
         0xFFFFFFFF,
         0,
         0x100},
    };
    KvElfFile file(binforge::str_to_wstr(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        file.m_phdrs = c.segments;
        // Both the buffer and the reference start as 0xA7, so any byte GetMemoryData writes
        // outside the segments shows as a mismatch.
        std::vector<uint8_t> buffer(c.bufferSize, 0xA7);
        binforge::KvErr err = fwpost::GetMemoryData(file, buffer, c.first, c.last, c.offset);
        ASSERT_TRUE(err.IsOK()) << binforge::wstr_to_str(err.m_message);
        EXPECT_EQ(buffer, ReferenceData(image, c, 0xA7));
    }

    // Stated plainly for the first case: only B[0xFF] changes.
    file.m_phdrs = cases[0].segments;
    std::vector<uint8_t> buffer(0x100, 0xA7);
    ASSERT_TRUE(fwpost::GetMemoryData(file, buffer, 0x100, 0x1FF, 0).IsOK());
    std::vector<uint8_t> expected(0x100, 0xA7);
    // The single segment byte at 0x1FF maps to index 0x1FF - 0x100 = 0xFF and comes from file
    // offset 0x1B4.
    expected[0xFF] = static_cast<uint8_t>(image[0x1B4]);
    EXPECT_EQ(buffer, expected);
}

TEST(GetMemoryData, MatchesAnIndependentSectionDump) {
    // objcopy lays the flash sections out by load address, with the same gap filler.
    const char* sections[] = {".vectors",          ".text",         ".rodata",
                              ".ARM.exidx",        ".data",         ".kv_boot_metadata",
                              ".kv_app_signature", ".kv_toc_part2", ".kv_rtoc_part2"};
    struct {
        const char* image;
        const char* bfd;
    } images[] = {{"sample.elf", "elf32-little"},
                  {"sample_be.elf", "elf32-big"},
                  {"sample64.elf", "elf64-little"}};
    testutil::TempDir dir;
    for (const auto& img : images) {
        SCOPED_TRACE(img.image);
        // objcopy writes only the listed sections as a raw binary from the lowest load address,
        // filling gaps between them with 0xA7.
        std::vector<std::string> argv{"objcopy", "-I",         img.bfd, "-O",
                                      "binary",  "--gap-fill", "0xA7"};
        for (const char* s : sections) {
            argv.push_back("-j");
            argv.push_back(s);
        }
        argv.push_back(Fixture(img.image));
        argv.push_back(dir / "flash.bin");
        testutil::RunResult r = testutil::RunProgram(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string dump = testutil::ReadFile(dir / "flash.bin");
        // 0x1640 bytes matches the flash data running from 0x10000000 to 0x1000163F.
        ASSERT_EQ(dump.size(), 0x1640u);
        // The range asked of GetMemoryData runs to 0x100017FF. The bytes past the data stay at the
        // buffer's 0xA7, so the dump is padded with the same value.
        dump.resize(0x1800, '\xA7');

        KvElfFile file(binforge::str_to_wstr(Fixture(img.image)));
        ASSERT_TRUE(file.Read(false).IsOK());
        std::vector<uint8_t> buffer(0x1800, 0xA7);
        ASSERT_TRUE(fwpost::GetMemoryData(file, buffer, 0x10000000, 0x100017FF, 0).IsOK());
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), dump);
    }
}

TEST(GetMemoryData, Failures) {
    KvElfFile file(binforge::str_to_wstr(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    const std::string image = testutil::ReadFile(Fixture("sample.elf"));

    // A buffer smaller than the range needs is refused, not overrun.
    file.m_phdrs = {Segment(0x100, 0x40, PT_LOAD, 0x1B4)};
    std::vector<uint8_t> small(0x20, 0xA7);
    // The range 0x100..0x13F needs 0x40 bytes but the buffer holds 0x20.
    binforge::KvErr err = fwpost::GetMemoryData(file, small, 0x100, 0x13F, 0);
    EXPECT_FALSE(err.IsOK());
    // The buffer is left untouched: the size is checked before any byte is copied.
    EXPECT_EQ(small, std::vector<uint8_t>(0x20, 0xA7));

    // A segment whose bytes lie beyond the end of the file stops the walk: what came before
    // stays copied, what comes after is not read.
    file.m_phdrs = {Segment(0x100, 0x10, PT_LOAD, 0x1B4),
                    Segment(0x110, 0x10, PT_LOAD, image.size() - 4),
                    Segment(0x120, 0x10, PT_LOAD, 0x1B4)};
    std::vector<uint8_t> buffer(0x30, 0xA7);
    // The middle segment starts 4 bytes before the end of the file but claims 0x10, so its bytes
    // cannot be read.
    err = fwpost::GetMemoryData(file, buffer, 0x100, 0x12F, 0);
    EXPECT_FALSE(err.IsOK());
    EXPECT_FALSE(err.m_message.empty());
    // The first segment, before the bad one, was already copied from file offset 0x1B4.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 0x10), image.substr(0x1B4, 0x10));
    // The third segment's addresses 0x120..0x12F are never written and keep the fill.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 0x20, buffer.end()),
              std::vector<uint8_t>(0x10, 0xA7));
}

} // namespace
