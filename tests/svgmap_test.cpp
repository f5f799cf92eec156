// The memory map of -I --svg. Each picture is read back by tests/helpers/svgmap_check.py:
// python3's XML parser, the -I --json report of the same image and objdump's section list as
// the facts it must show, geometry and labels measured, and rsvg-convert's rendering checked at
// the pixels where blocks, free space and brackets must be. Images come from the fixtures, from
// C sources compiled by arm-none-eabi-gcc at test time, and from generated assembler.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers/testutil.h"
#include "map/svgmap.h"
#include "map/svgtext.h"

using testutil::Fixture;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

const std::string SOURCES = FIXTURE_SRC_DIR;
const std::string CHECKER = SOURCES + "/../helpers/svgmap_check.py";

// Writes the map of `image`, then has the checker compare it with -I --json and objdump.
void CheckMap(const TempDir& d, const std::string& image, const std::string& tag,
              bool insideLabels = false) {
    SCOPED_TRACE(tag);
    const std::string svg = d / (tag + ".svg");
    const std::string json = d / (tag + ".json");
    const RunResult table = RunFwpost({"-I", image});
    ASSERT_EQ(table.status, 0) << table.out << table.err;
    const RunResult r = RunFwpost({"-I", image, "--svg", svg});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, table.out); // the table is what it was without --svg
    EXPECT_EQ(r.err, "");
    const RunResult j = RunFwpost({"-I", image, "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    WriteFile(json, j.out);
    // --json beside --svg: the same JSON, and the same picture.
    const RunResult both = RunFwpost({"-I", image, "--json", "--svg", d / (tag + "_2.svg")});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.out, j.out);
    EXPECT_EQ(ReadFile(d / (tag + "_2.svg")), ReadFile(svg));

    std::vector<std::string> args{"python3", CHECKER, "--svg", svg,     "--json",
                                  json,      "--elf", image,   "--png", d / (tag + ".png")};
    if (insideLabels)
        args.push_back("--expect-inside-labels");
    const RunResult c = RunProgram(args);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(c.out.rfind("ok:", 0), 0u) << c.out << c.err;
}

// Compiles C sources with the ARM cross compiler and links them with `script` into dir/name.
std::string CompileC(const TempDir& d, const std::string& name,
                     const std::vector<std::string>& sources, const std::string& script,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"arm-none-eabi-gcc",
                                  "-mcpu=cortex-m4",
                                  "-mthumb",
                                  "-mfloat-abi=soft",
                                  "-ffreestanding",
                                  "-std=c11",
                                  "-Os",
                                  "-ffunction-sections",
                                  "-fdata-sections",
                                  "-fno-unwind-tables",
                                  "-fno-asynchronous-unwind-tables",
                                  "-nostdlib",
                                  "-nostartfiles",
                                  "-Wl,--gc-sections",
                                  "-Wl,--fatal-warnings",
                                  "-T",
                                  script,
                                  "-o",
                                  d / name};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back("-lgcc");
    const RunResult r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0 ? d / name : "";
}

std::string Assemble(const TempDir& d, const std::string& name, const std::string& assembly,
                     const std::string& script) {
    WriteFile(d / (name + ".s"), assembly);
    WriteFile(d / (name + ".ld"), script);
    RunResult r = RunProgram({"arm-none-eabi-as", "-mcpu=cortex-m4", "-mthumb", "--fatal-warnings",
                              "-o", d / (name + ".o"), d / (name + ".s")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunProgram(
        {"arm-none-eabi-ld", "-n", "-T", d / (name + ".ld"), "-o", d / name, d / (name + ".o")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? d / name : "";
}

std::string Sign(const TempDir& d, const std::string& image, const std::string& name) {
    const RunResult r = RunFwpost({"-S", image, "SHA256", "--output", d / name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return d / name;
}

const char* const MEMORY_SYMBOLS = R"(
__kv_memory_0_start = ORIGIN(FLASH);
__kv_memory_0_length = LENGTH(FLASH);
__kv_memory_0_row_size = 0x200;
)";

// --- text -------------------------------------------------------------------------------------

TEST(SvgText, EscapesMarkupAndReplacesWhatXmlCannotHold) {
    const std::string R = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        std::string in, out;
    } cases[] = {
        {".text", ".text"},
        {"a<b&c>\"d'", "a&lt;b&amp;c&gt;&quot;d&apos;"},
        {"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80"},
        {std::string("a\x01\tb\nc\x1F", 7), "a" + R + R + "b" + R + "c" + R},
        {std::string("\0x", 2), R + "x"},
        {"\xFF\xFE", R + R},
        {"\xC0\xAF", R + R},         // overlong "/"
        {"\xED\xA0\x80", R + R + R}, // a surrogate
        {"\xE6\xBC", R + R},         // cut short
        {"\xEF\xBF\xBE", R},         // U+FFFE: not an XML character
        {"&amp;", "&amp;amp;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fwpost::map::XmlText(c.in), c.out) << c.in;
}

TEST(SvgText, MeasuresColumnsAndCutsToFit) {
    using fwpost::map::FitColumns;
    using fwpost::map::TextColumns;
    EXPECT_EQ(TextColumns(".text"), 5u);
    EXPECT_EQ(TextColumns("\xC3\xA9"), 1u);                 // é
    EXPECT_EQ(TextColumns("\xE6\xBC\xA2\xE5\xAD\x97"), 4u); // two wide characters
    EXPECT_EQ(TextColumns("\xFF"), 1u);
    EXPECT_EQ(FitColumns("abc", 3), "abc");
    EXPECT_EQ(FitColumns("abcdef", 4), "abc\xE2\x80\xA6");
    EXPECT_EQ(FitColumns("\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2", 4), "\xE6\xBC\xA2\xE2\x80\xA6");
    EXPECT_EQ(FitColumns("a\x01", 5), "a\xEF\xBF\xBD");
    EXPECT_EQ(FitColumns("abc", 0), "");
}

// Facts no image gives easily: a memory at the very top of the address space, one of length
// zero, a section running past its memory's end.
TEST(SvgMap, EdgesOfTheAddressSpaceDrawInsideTheBar) {
    using namespace fwpost::map;
    MapFacts f;
    f.file = "edge<&>.elf";
    f.memories.push_back({0, 0xFFFFFFFFFFFFF000ull, 0x1000, 0x200, 0x10, 0.39});
    f.memories.push_back({1, 0x1000, 0, 0x40, 0, 0.0});
    f.memories.push_back({2, 0x20000000, 0x100, 0x40, 0x100, 100.0});
    f.sections.push_back({"top", 0xFFFFFFFFFFFFFFF0ull, 0x10, SectionKind::CODE});
    f.sections.push_back({"past", 0x200000F0, 0x20, SectionKind::READ_ONLY});
    f.ranges.push_back({"verify range", 0xFFFFFFFFFFFFF800ull, 0x800});
    const std::string svg = DrawMemoryMap(f);
    EXPECT_NE(svg.find("Memory map of edge&lt;&amp;&gt;.elf"), std::string::npos);
    EXPECT_EQ(svg.find("edge<"), std::string::npos);
    EXPECT_NE(svg.find("0xffffffffffffffff"), std::string::npos);
    EXPECT_NE(svg.find("runs past the end of memory 2"), std::string::npos);
    // The top block: 16 bytes at the end of a 4 KiB bar of 800 px.
    EXPECT_NE(svg.find("x=\"816.88\" y="), std::string::npos) << svg;
    // The block that runs past: only its 16 bytes inside are drawn, at the bar's end.
    EXPECT_NE(svg.find("x=\"770.00\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("width=\"50.00\" height=\"40.00\" fill=\"#6aa84f\""), std::string::npos)
        << svg;
    // Both are slivers of their bars, so each memory's sections are drawn enlarged as well.
    EXPECT_NE(svg.find("Enlarged: 0xfffffffffffffff0..0xffffffffffffffff (16 bytes)"),
              std::string::npos);
    EXPECT_NE(svg.find("Enlarged: 0x200000f0..0x200000ff (16 bytes)"), std::string::npos);
}

// A range wider than the enlarged part is cut at its edges and marked as going on there, on the
// side or sides where it does; counts of one byte are in the singular.
TEST(SvgMap, EnlargedBracketsShowWhereTheyContinue) {
    using namespace fwpost::map;
    MapFacts f;
    f.file = "cut.elf";
    f.memories.push_back({0, 0x08000000, 0x10000, 0x200, 0x0D, 0.02});
    f.sections.push_back({"one", 0x08000100, 1, SectionKind::STORED});
    f.sections.push_back({"twelve", 0x08000104, 12, SectionKind::CODE});
    f.ranges.push_back({"verify range", 0x08000000, 0x10000});
    f.ranges.push_back({"checksum window", 0x08000104, 0x1000});
    f.ranges.push_back({"inside", 0x08000102, 4});
    f.ranges.push_back({"single", 0x08000101, 1});
    const std::string svg = DrawMemoryMap(f);
    ASSERT_NE(svg.find("Enlarged: 0x08000100..0x0800010f (16 bytes)"), std::string::npos) << svg;

    // The group of a range's enlarged bracket, from its opening tag to its end.
    auto detail = [&svg](const std::string& name) {
        const size_t at = svg.find("<g class=\"detail-range\" data-name=\"" + name + "\"");
        EXPECT_NE(at, std::string::npos) << name;
        return at == std::string::npos ? "" : svg.substr(at, svg.find("</g>", at) - at);
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const struct {
        const char* name;
        const char* continues; // the attribute's value, or nullptr for none
        size_t arrowheads;
    } cases[] = {
        {"verify range", "both", 2},
        {"checksum window", "above", 1},
        {"inside", nullptr, 0},
        {"single", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string g = detail(c.name);
        EXPECT_EQ(count(g, "class=\"continues\""), c.arrowheads) << g;
        EXPECT_EQ(count(g, "class=\"bracket\""), 1u) << g;
        if (c.continues) {
            EXPECT_NE(g.find(std::string("data-continues=\"") + c.continues + "\""),
                      std::string::npos)
                << g;
            EXPECT_NE(g.find(", continues beyond the enlarged part</text>"), std::string::npos)
                << g;
        } else {
            EXPECT_EQ(g.find("continues"), std::string::npos) << g;
        }
    }
    // The arrowhead of a range going on above ends at the right end of the bracket.
    const std::string window = detail("checksum window");
    const size_t h = window.find(" H");
    const size_t tip = window.find(" L", window.find("class=\"continues\""));
    ASSERT_NE(h, std::string::npos);
    ASSERT_NE(tip, std::string::npos);
    EXPECT_EQ(window.substr(h + 2, window.find(' ', h + 2) - h - 2),
              window.substr(tip + 2, window.find(' ', tip + 2) - tip - 2));

    EXPECT_NE(svg.find("one: 0x08000100..0x08000100, 1 byte, "), std::string::npos) << svg;
    EXPECT_NE(svg.find("single 0x08000101..0x08000101 (1 byte)"), std::string::npos) << svg;
    EXPECT_EQ(svg.find(" 1 bytes"), std::string::npos) << svg;
    EXPECT_NE(svg.find("twelve: 0x08000104..0x0800010f, 12 bytes, "), std::string::npos);
}

// --- images -----------------------------------------------------------------------------------

TEST(SvgMap, FixtureImagesAgreeWithTheJsonAndObjdump) {
    TempDir d;
    for (const char* name :
         {"sample.elf", "sample_meta.elf", "sample_be.elf", "nomem.elf", "second.elf"})
        CheckMap(d, Fixture(name), name);
    // Signed: the checksum window, and checksum and metadata moved out of the memories.
    CheckMap(d, Sign(d, Fixture("sample.elf"), "signed.elf"), "signed");
}

TEST(SvgMap, ExampleFirmwareBuiltByGcc) {
    TempDir d;
    const std::string fw = SOURCES + "/../../examples/firmware";
    const std::string device = SOURCES + "/../../device";
    const std::string image =
        CompileC(d, "blinky.elf",
                 {fw + "/src/startup.c", fw + "/src/main.c", fw + "/src/kvdevice.c",
                  fw + "/src/bootcheck.c", fw + "/src/semihost.c", device + "/kvcheck.c"},
                 fw + "/device.ld", {"-DFW_SEMIHOSTING", "-I" + device});
    ASSERT_FALSE(image.empty());
    CheckMap(d, image, "blinky");
    CheckMap(d, Sign(d, image, "blinky_signed.elf"), "blinky_signed");
}

// Two memories far apart, both well filled: blocks wide enough to carry their own labels.
TEST(SvgMap, TwoMemoriesFarApartEachDrawnToItsOwnScale) {
    TempDir d;
    WriteFile(d / "app.c", R"(
const unsigned char table[3000] = {1, 2, 3};
unsigned int counter = 7;
__attribute__((section(".eeprom"), used)) const unsigned char settings[1500] = {9};
int scale(int x) { return x * (int)table[x & 3] + (int)counter; }
__attribute__((used)) void Reset_Handler(void) { counter = (unsigned)scale((int)counter); for (;;) {} }
)");
    WriteFile(d / "app.ld", std::string(R"(
ENTRY(Reset_Handler)
MEMORY {
  FLASH (rx) : ORIGIN = 0x00008000, LENGTH = 0x2000
  EEPROM (r) : ORIGIN = 0x60000000, LENGTH = 0x800
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 0x1000
}
)") + MEMORY_SYMBOLS + R"(
__kv_memory_1_start = ORIGIN(EEPROM);
__kv_memory_1_length = LENGTH(EEPROM);
__kv_memory_1_row_size = 0x40;
SECTIONS {
  .text : { *(.text .text.*) } > FLASH
  .rodata : { *(.rodata .rodata.*) } > FLASH
  .data : { *(.data .data.*) } > RAM AT> FLASH
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > RAM
  .eeprom : { KEEP(*(.eeprom)) } > EEPROM
}
)");
    const std::string image = CompileC(d, "two.elf", {d / "app.c"}, d / "app.ld");
    ASSERT_FALSE(image.empty());
    CheckMap(d, image, "two", true);
}

// 2,000 small sections: every one a block at its address, the labels that do not fit listed up
// to a limit, and none overlapping.
TEST(SvgMap, TwoThousandSmallSectionsKeepLabelsApart) {
    TempDir d;
    std::string assembly;
    std::string script = "MEMORY { FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 0x10000 }\n" +
                         std::string(MEMORY_SYMBOLS) + "SECTIONS {\n";
    for (int i = 0; i < 2000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, ".s%04d", i);
        assembly += std::string("    .section ") + name + ", \"a" + (i % 3 == 0 ? "x" : "") +
                    "\"\n    .space " + std::to_string(4 + (i % 7) * 4) + ", " +
                    std::to_string(i % 251) + "\n";
        script += std::string("  ") + name + " : { KEEP(*(" + name + ")) } > FLASH\n";
    }
    script += "}\n";
    const std::string image = Assemble(d, "many.elf", assembly, script);
    ASSERT_FALSE(image.empty());
    CheckMap(d, image, "many");
    const std::string svg = ReadFile(d / "many.svg");
    EXPECT_NE(svg.find("more sections"), std::string::npos);
}

// Names with markup characters, quotes, non-ASCII text and a very long name, inside and
// outside the memory.
TEST(SvgMap, NamesAreEscapedAndCut) {
    TempDir d;
    const std::string longName = "." + std::string(300, 'L');
    const std::string assembly = "    .section .rodata, \"a\"\n    .space 4, 6\n"
                                 "    .section \".a<b&c>\", \"a\"\n    .space 8, 1\n"
                                 "    .section \".q\\\"uote'\", \"a\"\n    .space 8, 2\n"
                                 "    .section \".\xC3\xA9\xE6\xBC\xA2\", \"a\"\n    .space 8, 3\n"
                                 "    .section \"" +
                                 longName +
                                 "\", \"a\"\n    .space 8, 4\n"
                                 "    .section \".far<&>\", \"a\"\n    .space 4, 5\n";
    const std::string script = "MEMORY { FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 0x1000\n"
                               "         FAR (r) : ORIGIN = 0x70000000, LENGTH = 0x100 }\n" +
                               std::string(MEMORY_SYMBOLS) +
                               // The other names are orphans: the linker places them after
                               // .rodata, in the memory.
                               "SECTIONS { .rodata : { *(.rodata) } > FLASH\n"
                               "  \".far<&>\" : { *(\".far<&>\") } > FAR }\n";
    const std::string image = Assemble(d, "names.elf", assembly, script);
    ASSERT_FALSE(image.empty());
    CheckMap(d, image, "names");
    const std::string svg = ReadFile(d / "names.svg");
    EXPECT_NE(svg.find("data-name=\".a&lt;b&amp;c&gt;\""), std::string::npos);
    EXPECT_NE(svg.find("data-name=\".q&quot;uote&apos;\""), std::string::npos);
    EXPECT_NE(svg.find(".\xC3\xA9\xE6\xBC\xA2"), std::string::npos);
    EXPECT_NE(svg.find("\xE2\x80\xA6"), std::string::npos); // the long name, cut in its label
    EXPECT_NE(svg.find("data-name=\"" + longName + "\""), std::string::npos);
}

// --- failures ---------------------------------------------------------------------------------

TEST(SvgMap, AFailedWriteIsStatusOneWithNothingLeftBehind) {
    TempDir d;
    const std::string image = Fixture("sample.elf");
    const std::string original = ReadFile(image);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
        bool json;
    } cases[] = {
        {"missing directory",
         {"-I", image, "--svg", d / "missing/map.svg"},
         "ERROR: cannot write the memory map",
         false},
        {"missing directory, JSON",
         {"-I", image, "--json", "--svg", d / "missing/map.svg"},
         "ERROR: cannot write the memory map",
         true},
        {"the input image",
         {"-I", image, "--svg", image},
         "is the same file as the input file",
         false},
        {"no value", {"-I", image, "--svg"}, "--svg requires an argument", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = RunFwpost(c.args, d.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((c.json ? r.err : r.out + r.err).find(c.message), std::string::npos)
            << r.out << r.err;
        if (c.json) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(image), original);
    }

    // An image that cannot be read writes no map; a map already there stays as it was.
    WriteFile(d / "broken.elf", "not an ELF file");
    WriteFile(d / "map.svg", "old map");
    const RunResult r = RunFwpost({"-I", d / "broken.elf", "--svg", d / "map.svg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(d / "map.svg"), "old map");
    EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"broken.elf", "map.svg"}));
}

#ifndef FWPOST_ASAN_BUILD
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

TEST(SvgMap, FullDiskKeepsTheOldMap) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the write-failing library cannot be preloaded ahead of the ASan runtime";
#else
    TempDir d;
    WriteFile(d / "map.svg", "old map");
    for (const char* limit : {"0", "100"}) {
        SCOPED_TRACE(limit);
        const int status =
            Wait(testutil::StartFwpost({"-I", Fixture("sample.elf"), "--svg", "map.svg"}, d.path(),
                                       {"LD_PRELOAD=" + std::string(ENOSPC_SHIM),
                                        std::string("FWPOST_ENOSPC_AFTER=") + limit}));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(ReadFile(d / "map.svg"), "old map");
        EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"map.svg"});
    }
    // Without the limit, the same run replaces it.
    EXPECT_EQ(RunFwpost({"-I", Fixture("sample.elf"), "--svg", "map.svg"}, d.path()).status, 0);
    EXPECT_EQ(ReadFile(d / "map.svg").rfind("<?xml", 0), 0u);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"map.svg"});
#endif
}

} // namespace
