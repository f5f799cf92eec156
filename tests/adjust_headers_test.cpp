// Rebuilding the program headers of linked images: which sections stay allocated, which get a
// LOAD segment, and where each segment finds its bytes. Results are read back with readelf
// and objdump.
#include "elf/elfmeta.h"
#include "elf/elfxx.h"
#include "helpers/armimage.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"
#include "sign/kvmetachecksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using binforge::elf::KvElfFile;

// Widens each byte to one wide character, for the library's wide file names.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Narrows each wide character by plain conversion, for error messages in the test output.
std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// Each section is filled with its own byte value, so the bytes a segment covers show which section
// they came from.
const char SOURCE[] = R"(
    .section .text, "ax"
    .fill 0x10, 1, 0x11
    .section .alias, "a"
    .fill 4, 1, 0xAB
    .section .data, "aw"
    .fill 8, 1, 0x22
    .section .bss, "aw", %nobits
    .space 0x20
    .section .kvloadermeta, "a"
    .fill 0x20, 1, 0x99
    .section .cfg0, "a"
    .byte 0x33
    .section .cfg1, "a"
    .fill 4, 1, 0x44
    .section .kvcustnvl, "a"
    .fill 4, 1, 0x88
    .section .kveeprom, "a"
    .fill 4, 1, 0x77
    .section .kvchecksum, "a"
    .byte 0x55, 0x55
    .section .inregion, "a"
    .fill 4, 1, 0x66
)";

const char SCRIPT[] = R"(
SECTIONS
{
  .text 0x00001000 : { *(.text) }
  .alias 0x00001000 : { *(.alias) }
  .data 0x20000000 : AT(0x00002000) { *(.data) }
  .bss 0x20000100 (NOLOAD) : { *(.bss) }
  .kvloadermeta 0x00003000 : { *(.kvloadermeta) }
  .cfg0 0x80000000 : { *(.cfg0) }
  .cfg1 0x80000001 : { *(.cfg1) }
  .kvcustnvl 0x90000000 : { *(.kvcustnvl) }
  .kveeprom 0x90200000 : { *(.kveeprom) }
  .kvchecksum 0x90300000 : { *(.kvchecksum) }
  .inregion 0x90300004 : { *(.inregion) }
  /DISCARD/ : { *(.ARM.attributes) }
}
)";

// What a section's LOAD segment must look like.
struct Expected {
    std::string name;
    uint64_t vaddr, paddr, filesz, memsz;
    std::string flags;
    // Every byte of the segment's file part is expected to hold this value; -1 means the segment
    // has no file bytes.
    int byte;                         // value of every file byte of the segment; -1: none
    std::vector<std::string> mapping; // sections readelf finds in the segment
};

const Expected TEXT = {".text", 0x1000, 0x1000, 0x10, 0x10, "RE", 0x11, {".text"}};
// Same address as .text: its segment takes its own bytes, never those of .text.
const Expected ALIAS = {".alias", 0x1000, 0x1000, 4, 4, "R", 0xAB, {".alias"}};
// The physical address comes from the AT() load address, the virtual one from the run address.
const Expected DATA = {".data", 0x20000000, 0x2000, 8, 8, "RW", 0x22, {".data"}};
// No file bytes, 0x20 in memory; ExpectSegments then wants offset 0.
const Expected BSS = {".bss", 0x20000100, 0x20000100, 0, 0x20, "RW", -1, {".bss"}};
// 0x3000 + 0x20 ends at 0x3020, the value the limit cases are set around.
const Expected LOADERMETA = {".kvloadermeta",  0x3000, 0x3000, 0x20, 0x20, "R", 0x99,
                             {".kvloadermeta"}};
// Adjacent sections, one byte apart, still each get their own segment.
const Expected CFG0 = {".cfg0", 0x80000000, 0x80000000, 1, 1, "R", 0x33, {".cfg0"}};
const Expected CFG1 = {".cfg1", 0x80000001, 0x80000001, 4, 4, "R", 0x44, {".cfg1"}};
const Expected EEPROM = {".kveeprom", 0x90200000, 0x90200000, 4, 4, "R", 0x77, {".kveeprom"}};
// Keeps its segment although it follows .kvchecksum, which gets none.
const Expected INREGION = {".inregion", 0x90300004, 0x90300004, 4, 4, "R", 0x66, {".inregion"}};

// Every one of these must still exist after adjusting; only their ALLOC flag varies.
const char* const ALL_SECTIONS[] = {".text",         ".alias",      ".data",    ".bss",
                                    ".kvloadermeta", ".cfg0",       ".cfg1",    ".kvcustnvl",
                                    ".kveeprom",     ".kvchecksum", ".inregion"};

struct Variant {
    const char* what;
    bool bigEndian;
    bool pageAligned;
};
// Byte order and page alignment are passed to the link.
const Variant VARIANTS[] = {
    {"LE", false, false}, {"BE", true, false}, {"LE page-aligned", false, true}};

// Segments are compared position by position with the expected list, so the list also fixes their
// order.
void ExpectSegments(const std::string& path, const std::vector<Expected>& expected) {
    std::vector<armimage::Segment> segs = armimage::Segments(path);
    ASSERT_EQ(segs.size(), expected.size());
    std::string bytes = testutil::ReadFile(path);
    for (size_t i = 0; i < segs.size(); ++i) {
        const Expected& e = expected[i];
        const armimage::Segment& s = segs[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(s.type, "LOAD");
        EXPECT_EQ(s.vaddr, e.vaddr);
        EXPECT_EQ(s.paddr, e.paddr);
        EXPECT_EQ(s.filesz, e.filesz);
        EXPECT_EQ(s.memsz, e.memsz);
        EXPECT_EQ(s.flags, e.flags);
        EXPECT_EQ(s.sections, e.mapping);
        // A segment with no file bytes must have offset 0. Any other segment's bytes must all be
        // its section's fill value, which tells .alias apart from .text at the same address.
        if (e.byte < 0) {
            EXPECT_EQ(s.offset, 0u);
        } else {
            // Stops the case before substr would read past the end of the file.
            ASSERT_LE(s.offset + s.filesz, bytes.size());
            EXPECT_EQ(bytes.substr(s.offset, s.filesz),
                      std::string(s.filesz, static_cast<char>(e.byte)));
        }
    }
}

// A section counts as allocated unless it is listed; a section that has gone missing stops the
// case.
void ExpectAllocated(const std::string& path, const std::vector<std::string>& notAllocated) {
    std::vector<armimage::Section> sections = armimage::Sections(path);
    for (const char* name : ALL_SECTIONS) {
        bool expected =
            std::find(notAllocated.begin(), notAllocated.end(), name) == notAllocated.end();
        auto it = std::find_if(sections.begin(), sections.end(),
                               [&](const armimage::Section& s) { return s.name == name; });
        ASSERT_NE(it, sections.end()) << name;
        EXPECT_EQ(it->Has("ALLOC"), expected) << name;
    }
}

// Segments and the ALLOC flags come from the loader-metadata flag, the limit and the all-sections
// switch. Without all sections, .cfg1 and .inregion lose their segments but keep ALLOC. A limit of
// 0x301F drops the loader metadata, which ends at 0x3020, while 0x3020 keeps it, so an end equal
// to the limit passes. Keeping the metadata overrides the limit.
TEST(AdjustHeaders, AllocationAndSegmentsFollowTheRules) {
    struct Case {
        const char* what;
        bool keepLoaderMeta;
        uint32_t loaderMetaLimit;
        bool allSections;
        std::vector<Expected> segments;
        std::vector<std::string> notAllocated;
    };
    // .kvcustnvl and .kvchecksum lose ALLOC and get no segment in every case.
    const std::vector<std::string> regions = {".kvcustnvl", ".kvchecksum"};
    const std::vector<std::string> regionsAndLoaderMeta = {".kvcustnvl", ".kvchecksum",
                                                           ".kvloadermeta"};
    const Case cases[] = {
        {"every section",
         false,
         0xFFFFFFFF,
         true,
         {TEXT, ALIAS, DATA, BSS, LOADERMETA, CFG0, CFG1, EEPROM, INREGION},
         regions},
        {"program memory and EEPROM only",
         false,
         0xFFFFFFFF,
         false,
         {TEXT, ALIAS, DATA, BSS, LOADERMETA, CFG0, EEPROM},
         regions},
        {"loader metadata ending past the limit",
         false,
         0x301F,
         true,
         {TEXT, ALIAS, DATA, BSS, CFG0, CFG1, EEPROM, INREGION},
         regionsAndLoaderMeta},
        {"loader metadata ending at the limit",
         false,
         0x3020,
         true,
         {TEXT, ALIAS, DATA, BSS, LOADERMETA, CFG0, CFG1, EEPROM, INREGION},
         regions},
        {"loader metadata kept",
         true,
         0x301F,
         true,
         {TEXT, ALIAS, DATA, BSS, LOADERMETA, CFG0, CFG1, EEPROM, INREGION},
         regions},
    };
    // One link per variant; each case works on a fresh copy, so no case sees another's changes.
    for (const Variant& v : VARIANTS) {
        testutil::TempDir dir;
        std::string linked =
            armimage::Link(dir.path(), "image.elf", SOURCE, SCRIPT, v.bigEndian, v.pageAligned);
        ASSERT_FALSE(linked.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.what) + ": " + c.what);
            std::string path = dir / "adjusted.elf";
            testutil::WriteFile(path, testutil::ReadFile(linked));
            {
                KvElfFile file(Wide(path));
                ASSERT_TRUE(file.Read(true).IsOK());
                binforge::KvErr err = binforge::elf::AdjustHeaders(
                    &file, c.keepLoaderMeta, c.loaderMetaLimit, c.allSections);
                ASSERT_TRUE(err.IsOK()) << Narrow(err.m_message);
                err = file.Write();
                ASSERT_TRUE(err.IsOK()) << Narrow(err.m_message);
            }
            // The block has already ended the file object's life before the readers look at the
            // file.
            armimage::ExpectReadersClean(path);
            ExpectSegments(path, c.segments);
            ExpectAllocated(path, c.notAllocated);
        }
    }
}

TEST(AdjustHeaders, LoadAddressesSurviveAddingSections) {
    // Adding the checksum and metadata sections lets the library lay the file out anew before
    // the headers are rebuilt; load addresses still come from where the bytes were.
    for (const Variant& v : VARIANTS) {
        SCOPED_TRACE(v.what);
        testutil::TempDir dir;
        std::string source = std::string(SOURCE);
        std::string script = SCRIPT;
        // Without its own metadata and checksum sections the image gains both.
        source = source.substr(0, source.find("    .section .kvchecksum"));
        // Removes the script lines of .kvchecksum and then .inregion, each up to the line that
        // follows it.
        script.replace(script.find("  .kvchecksum"),
                       script.find("  .inregion") - script.find("  .kvchecksum"), "");
        script.replace(script.find("  .inregion"),
                       script.find("  /DISCARD/") - script.find("  .inregion"), "");
        std::string path =
            armimage::Link(dir.path(), "image.elf", source, script, v.bigEndian, v.pageAligned);
        ASSERT_FALSE(path.empty());

        // The run's console output is captured and dropped.
        testing::internal::CaptureStdout();
        binforge::KvErr err = fwpost::PopulateSectionsKvmetaKvchecksum(Wide(path), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(err.IsOK()) << Narrow(err.m_message);
        armimage::ExpectReadersClean(path);
        // .cfg1 keeps its segment here; the added checksum and metadata sections get none.
        ExpectSegments(path, {TEXT, ALIAS, DATA, BSS, LOADERMETA, CFG0, CFG1, EEPROM});
        EXPECT_FALSE(armimage::FindSection(path, ".kvchecksum").Has("ALLOC"));
        EXPECT_FALSE(armimage::FindSection(path, ".kvmeta").Has("ALLOC"));
    }
}

// An image that holds only .kvchecksum, .kvmeta and an unallocated .comment.
TEST(AdjustHeaders, ImageWithoutAllocatedSectionsLosesAllSegments) {
    const char source[] = "    .section .kvchecksum, \"a\"\n    .byte 1, 2\n"
                          "    .section .kvmeta, \"a\"\n    .fill 12, 1, 3\n"
                          "    .section .comment, \"\"\n    .ascii \"x\"\n";
    const char script[] = "SECTIONS\n{\n"
                          "  .kvchecksum 0x90300000 : { *(.kvchecksum) }\n"
                          "  .kvmeta 0x90500000 : { *(.kvmeta) }\n"
                          "  .comment 0 : { *(.comment) }\n"
                          "  /DISCARD/ : { *(.ARM.attributes) }\n"
                          "}\n";
    for (const Variant& v : VARIANTS) {
        SCOPED_TRACE(v.what);
        testutil::TempDir dir;
        std::string path =
            armimage::Link(dir.path(), "image.elf", source, script, v.bigEndian, v.pageAligned);
        ASSERT_FALSE(path.empty());
        // The linker gave the image two segments before adjusting.
        ASSERT_EQ(armimage::Segments(path).size(), 2u);
        {
            KvElfFile file(Wide(path));
            ASSERT_TRUE(file.Read(true).IsOK());
            ASSERT_TRUE(binforge::elf::AdjustHeaders(&file, false, 0xFFFFFFFF, true).IsOK());
            ASSERT_TRUE(file.Write().IsOK());
        }
        armimage::ExpectReadersClean(path);
        EXPECT_TRUE(armimage::Segments(path).empty());
        // .kvmeta keeps its bytes though no segment covers them any more.
        EXPECT_EQ(armimage::SectionBytes(path, ".kvmeta"), std::string(12, '\3'));
        EXPECT_FALSE(armimage::FindSection(path, ".kvchecksum").Has("ALLOC"));
    }
}

TEST(AdjustHeaders, LoaderMetadataAtTheTopOfTheAddressSpace) {
    // Only a loader-metadata section whose end passes 0xFFFFFFFF loses its flag under the
    // callers' limit; the sum of address and size must not wrap to a small number.
    struct Case {
        bool keepLoaderMeta;
        uint64_t addr;
        bool allocated;
    };
    // 0xFFFFFFF0 + 0x20 = 0x100000010, past the limit, so the metadata is dropped unless kept. In
    // 32 bits the sum would wrap to 0x10 and pass. 0xFFFFFFDF + 0x20 = 0xFFFFFFFF, equal to the
    // limit, so it stays.
    const Case cases[] = {
        {false, 0xFFFFFFF0, false}, {true, 0xFFFFFFF0, true}, {false, 0xFFFFFFDF, true}};
    // The image is built directly in each byte order rather than linked.
    for (unsigned char order : {ELFDATA2LSB, ELFDATA2MSB}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.keepLoaderMeta) + " " + std::to_string(c.addr) +
                         " order " + std::to_string(order));
            testutil::TempDir dir;
            std::string path = dir / "top.elf";
            elfbuilder::ElfDesc desc;
            desc.byteOrder = order;
            desc.sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000,
                                     std::string(8, '\x11'), 0, 4});
            // A name that only begins with .kvloadermeta is still handled as loader metadata, as
            // the first case shows.
            desc.sections.push_back({".kvloadermeta stage2", SHT_PROGBITS, SHF_ALLOC, c.addr,
                                     std::string(0x20, '\x22'), 0, 1});
            desc.segments.push_back({PT_LOAD, 0, 0, 0x1000, 0x1000, 8, 8, PF_R | PF_X, 4});
            desc.segments.push_back({PT_LOAD, 1, 0, c.addr, c.addr, 0x20, 0x20, PF_R, 1});
            ASSERT_EQ(elfbuilder::Build(path, desc), "");
            KvElfFile file(Wide(path));
            ASSERT_TRUE(file.Read(true).IsOK());
            ASSERT_TRUE(
                binforge::elf::AdjustHeaders(&file, c.keepLoaderMeta, 0xFFFFFFFF, true).IsOK());
            // Index 2 is the loader-metadata section.
            ASSERT_EQ(file.m_shdrs.size(), 4u);
            EXPECT_EQ((file.m_shdrs[2].sh_flags & SHF_ALLOC) != 0, c.allocated);
            // Losing the flag also removes that section's segment. A segment that stays must still
            // point at the section's file offset.
            ASSERT_EQ(file.m_phdrs.size(), c.allocated ? 2u : 1u);
            EXPECT_EQ(file.m_phdrs[0].p_vaddr, 0x1000u);
            if (c.allocated) {
                EXPECT_EQ(file.m_phdrs[1].p_paddr, c.addr);
                EXPECT_EQ(file.m_phdrs[1].p_offset, file.m_shdrs[2].sh_offset);
            }
        }
    }
}

} // namespace
