// The allocation report: totals from section headers, and the command end to end.

#include <gtest/gtest.h>
#include <sstream>

#include "cmd/kvcmddisplaysize.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

using elfbuilder::ElfDesc;
using elfbuilder::Section;

namespace {

// The SRAM window passed to GetSizes includes both ends; the 'SRAM window ends are inclusive' case
// probes one byte on each side of each bound.
constexpr uint32_t SRAM_START = 0x08000000;
constexpr uint32_t SRAM_END = 0x0FFFFFFF;

// Widens each byte to one wchar_t without decoding, so a multi-byte UTF-8 path would become one
// wide character per byte.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Flags default to SHF_ALLOC, so a section is counted unless a caller passes 0 to make it
// unallocated; its size is the length of the 0x5A filler written to the file.
Section Progbits(const std::string& name, uint64_t addr, size_t size, uint64_t flags = SHF_ALLOC) {
    return {name, SHT_PROGBITS, flags, addr, std::string(size, '\x5A'), 0, 1};
}

// A NOBITS section has no bytes in the file, so its size goes in the explicit size field and the
// contents stay empty.
Section Nobits(const std::string& name, uint64_t addr, uint64_t size) {
    return {name, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, addr, "", size, 1};
}

// .text 0x1000 at 0, .data 0x100 at the SRAM start, .bss 0x200 behind it.
std::vector<Section> TypicalApplication() {
    return {Progbits(".text", 0, 0x1000, SHF_ALLOC | SHF_EXECINSTR),
            Progbits(".data", 0x08000000, 0x100, SHF_ALLOC | SHF_WRITE),
            Nobits(".bss", 0x08000100, 0x200)};
}

// One table row: the sections to build, the exact names to exclude, and the three totals GetSizes
// is expected to report.
struct SizeCase {
    const char* what;
    std::vector<Section> sections;
    std::set<std::string> excluded;
    uint64_t code;
    uint64_t sram;
    uint64_t bootloader;
};

// Worked example for the first row: .text 0x1000 and .data 0x100 are PROGBITS at or below
// 0x7FFFFFFF, so code is 0x1100; .data at 0x08000000 and .bss at 0x08000100 are inside the SRAM
// window, so sram is 0x100 + 0x200 = 0x300.
TEST(GetSizes, AddsSectionsByFlagsTypeAndAddress) {
    // In the exclusion row ".bs" does not remove ".bss", so names must match exactly. In the
    // bootloader row, ".kvbootloader 2" counts but ".kvbootloaderx" does not, and the NOBITS
    // .kvbootloader adds 4 to SRAM but nothing to bootloader: 0x40 + 0x10 = 0x50.
    const SizeCase cases[] = {
        {"typical application", TypicalApplication(), {}, 0x1100, 0x300, 0},
        {"excluded names count nowhere", TypicalApplication(), {".data", ".bs"}, 0x1000, 0x200, 0},
        {"no sections", {}, {}, 0, 0, 0},
        {"unallocated sections count nowhere",
         {Progbits(".debug_info", 0, 0x40, 0), Progbits(".comment", 0x08000000, 0x10, 0)},
         {},
         0,
         0,
         0},
        {"above 0x7FFFFFFF is neither code nor SRAM",
         {Progbits(".kvconfig", 0x80000000, 0x20), Progbits(".last", 0x7FFFFFFF, 1),
          Nobits(".far", 0x20000000, 0x40)},
         {},
         1,
         0,
         0},
        {"SRAM window ends are inclusive",
         {Progbits(".top", 0x0FFFFFFF, 1), Progbits(".flash", 0x10000000, 2),
          Nobits(".below", 0x07FFFFFF, 4), Nobits(".start", 0x08000000, 8)},
         {},
         3,
         9,
         0},
        {"bootloader sections by the name rule",
         {Progbits(".kvbootloader", 0, 0x40), Progbits(".kvbootloader 2", 0x40, 0x10),
          Progbits(".kvbootloaderx", 0x50, 0x8), Nobits(".kvbootloader", 0x08000000, 0x4)},
         {},
         0x58,
         0x4,
         0x50},
    };
    // Each row runs twice: 32-bit little-endian and 64-bit big-endian. This checks both header
    // widths and both byte orders against the same totals.
    for (unsigned char elfClass : {ELFCLASS32, ELFCLASS64}) {
        for (const SizeCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (elfClass == ELFCLASS64 ? " (64-bit)" : ""));
            testutil::TempDir dir;
            ElfDesc desc;
            desc.elfClass = elfClass;
            desc.byteOrder = elfClass == ELFCLASS64 ? ELFDATA2MSB : ELFDATA2LSB;
            desc.sections = c.sections;
            std::string path = dir / "img.elf";
            ASSERT_EQ(elfbuilder::Build(path, desc), "");
            // The outputs start at 99 rather than 0. A zero expectation, as in the empty-image
            // row, then passes only if GetSizes actually writes the zero.
            uint64_t code = 99, sram = 99, bootloader = 99;
            binforge::elf::GetSizes(W(path), SRAM_START, SRAM_END, c.excluded, code, sram,
                                    bootloader);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(sram, c.sram);
            EXPECT_EQ(bootloader, c.bootloader);
        }
    }
}

TEST(AllocationCommand, PrintsTheTotals) {
    testutil::TempDir dir;
    ElfDesc desc;
    desc.sections = TypicalApplication();
    // This unallocated .comment sits at address 0 and must leave the printed totals unchanged.
    desc.sections.push_back(Progbits(".comment", 0, 0x30, 0));
    std::string path = dir / "app.elf";
    ASSERT_EQ(elfbuilder::Build(path, desc), "");
    for (const char* option : {"-A", "--allocated"}) {
        testutil::RunResult r = testutil::RunFwpost({option, path});
        EXPECT_EQ(r.status, 0) << option;
        // Totals print in decimal and are tab-separated: 0x1100 is 4352 and 0x300 is 768.
        EXPECT_EQ(r.out, "code:4352\tsram:768\n");
        EXPECT_EQ(r.err, "");
    }
}

// Every failure must give exit status 1 and exactly one stdout line prefixed with the path, and
// must write nothing to stderr.
TEST(AllocationCommand, FailuresEndWithOneMessageAndStatusOne) {
    testutil::TempDir dir;
    ElfDesc good;
    good.sections = TypicalApplication();
    ASSERT_EQ(elfbuilder::Build(dir / "good.elf", good), "");
    const std::string image = testutil::ReadFile(dir / "good.elf");
    testutil::WriteFile(dir / "empty.elf", "");
    testutil::WriteFile(dir / "notes.txt", "This is not an image.\n");
    // Keeping only the first half of a valid image leaves the header readable, but the expected
    // message shows that the section header table then falls past the end of the file.
    testutil::WriteFile(dir / "cut.elf", image.substr(0, image.size() / 2));
    // Twenty bytes still hold the ELF magic, yet the expected result treats this as not an ELF
    // file rather than as truncated.
    testutil::WriteFile(dir / "header.elf", image.substr(0, 20));
    ElfDesc loader;
    // The 0x40-byte .kvbootloader section is why the expected refusal names 64 bytes; its presence
    // alone makes the command fail even though .text is ordinary.
    loader.sections = {Progbits(".kvbootloader", 0, 0x40), Progbits(".text", 0x40, 0x10)};
    ASSERT_EQ(elfbuilder::Build(dir / "loader.elf", loader), "");

    const std::string missing = dir / "missing.elf";
    struct Case {
        std::string file;
        std::string out;
    } cases[] = {
        {missing, missing + ": Failed to open " + missing + ": No such file or directory\n"},
        {dir / "empty.elf", dir / "empty.elf: " + dir / "empty.elf is not an ELF file\n"},
        {dir / "notes.txt", dir / "notes.txt: " + dir / "notes.txt is not an ELF file\n"},
        {dir / "header.elf", dir / "header.elf: " + dir / "header.elf is not an ELF file\n"},
        {dir / "cut.elf", dir / "cut.elf: " + dir / "cut.elf" +
                              " is truncated or damaged: its section header table lies outside "
                              "the file\n"},
        {dir / "loader.elf", dir / "loader.elf: image contains 64 bytes of .kvbootloader "
                                   "sections; the allocation report covers application images "
                                   "only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testutil::RunResult r = testutil::RunFwpost({"-A", c.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, ""); // also: no sanitizer report
    }
}

// Code and SRAM totals recomputed from the section list of an independent reader.
void TotalsFromReadelf(const std::string& listing, uint64_t& code, uint64_t& sram) {
    // Parses the wide section listing: each row after "]" reads name, type, address, offset, size,
    // entsize, optional flags, link, info, align.
    code = sram = 0;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        size_t close = line.find(']');
        // Only rows that start with two spaces and "[" and contain "]" are section rows;
        // everything else in the listing is skipped.
        if (line.find("  [") != 0 || close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1));
        std::vector<std::string> f;
        for (std::string word; fields >> word;)
            f.push_back(word);
        // name type addr off size es [flags] link info align
        if (f.size() < 9 || f[1] == "Type")
            continue;
        // Flags appear only when the row has ten fields; a nine-field row has none and is
        // therefore treated as unallocated.
        const std::string flags = f.size() == 10 ? f[6] : "";
        if (flags.find('A') == std::string::npos)
            continue;
        const uint64_t addr = std::stoull(f[2], nullptr, 16);
        const uint64_t size = std::stoull(f[4], nullptr, 16);
        // Mirrors the GetSizes rule: non-NOBITS sections at or below 0x7FFFFFFF count as code,
        // while the SRAM window counts any type.
        if (f[1] != "NOBITS" && addr <= 0x7FFFFFFF)
            code += size;
        if (addr >= SRAM_START && addr <= SRAM_END)
            sram += size;
    }
}

// Needs arm-none-eabi-as, arm-none-eabi-ld and readelf on the path. .data runs at 0x08000000 but
// loads in FLASH; its run address counts it both as code and as SRAM. .kvconfig at 0x80000000 and
// the unallocated .comment count nowhere.
TEST(AllocationCommand, AgreesWithTheLinkedImageSectionList) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "app.s", "    .section .vectors, \"a\"\n"
                                       "    .word 0x08001000, 0x10000101\n"
                                       "    .text\n"
                                       "    .space 0x234, 0xBF\n"
                                       "    .section .rodata, \"a\"\n"
                                       "    .asciz \"firmware\"\n"
                                       "    .data\n"
                                       "    .word 1, 2, 3\n"
                                       "    .bss\n"
                                       "    .space 0x400\n"
                                       "    .section .kvconfig, \"a\"\n"
                                       "    .word 0xCAFE\n"
                                       "    .section .comment, \"\"\n"
                                       "    .asciz \"not loaded\"\n");
    testutil::WriteFile(dir / "app.ld", "MEMORY {\n"
                                        "  FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 256K\n"
                                        "  SRAM (rwx) : ORIGIN = 0x08000000, LENGTH = 32K\n"
                                        "  CONFIG (r) : ORIGIN = 0x80000000, LENGTH = 1K\n"
                                        "}\n"
                                        "SECTIONS {\n"
                                        "  .vectors : { *(.vectors) } > FLASH\n"
                                        "  .text : { *(.text) } > FLASH\n"
                                        "  .rodata : { *(.rodata) } > FLASH\n"
                                        "  .data : { *(.data) } > SRAM AT > FLASH\n"
                                        "  .bss (NOLOAD) : { *(.bss) } > SRAM\n"
                                        "  .kvconfig : { *(.kvconfig) } > CONFIG\n"
                                        "}\n");
    ASSERT_EQ(testutil::RunProgram({"arm-none-eabi-as", "-o", dir / "app.o", dir / "app.s"}).status,
              0);
    testutil::RunResult ld = testutil::RunProgram(
        {"arm-none-eabi-ld", "-T", dir / "app.ld", "-o", dir / "app.elf", dir / "app.o"});
    ASSERT_EQ(ld.status, 0) << ld.err;
    testutil::RunResult listing = testutil::RunProgram({"readelf", "-S", "-W", dir / "app.elf"});
    ASSERT_EQ(listing.status, 0);

    uint64_t code = 0, sram = 0;
    TotalsFromReadelf(listing.out, code, sram);
    EXPECT_EQ(code, 8u + 0x234 + 9 + 12); // .vectors, .text, .rodata, .data
    EXPECT_EQ(sram, 12u + 0x400);         // .data, .bss

    testutil::RunResult r = testutil::RunFwpost({"-A", dir / "app.elf"});
    EXPECT_EQ(r.status, 0);
    // The command's output must match the totals from the independent listing, and those totals
    // are themselves pinned to the hand-computed constants above.
    EXPECT_EQ(r.out, "code:" + std::to_string(code) + "\tsram:" + std::to_string(sram) + "\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
