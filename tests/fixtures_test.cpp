// The linked test images carry the facts that the other tests build on. These checks read the
// images with readelf, an independent reader, so that a broken fixture fails here, loudly, and
// not as a puzzling failure in some command's test.
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of `readelf -SW` as `Sections` parses it. Only the name, type, address, size and flag
// letters are kept, and the two numbers are read as hex.
struct Section {
    std::string name;
    std::string type;
    uint64_t addr = 0;
    uint64_t size = 0;
    std::string flags;
};

// One program-header row of `readelf -lW` as `Segments` parses it. All five numbers are read as
// hex, with or without the 0x prefix.
struct Segment {
    std::string type;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

// One row of `readelf -sW`. The symbol's name is not stored here; it is the key of the map that
// `Symbols` returns.
struct Symbol {
    uint64_t value = 0;
    std::string type;
    std::string bind;
};

std::string Fixture(const std::string& name) {
    return testutil::FixtureDir() + "/" + name;
}

// Splits on any run of whitespace, so readelf's aligned columns become positions in the vector. A
// column that readelf leaves blank drops out and shifts the later ones, which is why the parsers
// below check the word count before they index.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Base 16 through `std::stoull` accepts an optional 0x prefix. Text that is not hex throws, and
// the test that made the call then fails on the exception.
uint64_t Hex(const std::string& s) {
    return std::stoull(s, nullptr, 16);
}

// Runs readelf on a fixture; a failing or complaining readelf is itself a fixture fault.
std::string Readelf(const std::vector<std::string>& options, const std::string& image) {
    // The image is resolved inside the fixture directory. Failures are non-fatal `EXPECT`s, so the
    // caller still gets whatever output readelf produced.
    std::vector<std::string> argv{"readelf"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Fixture(image));
    testutil::RunResult r = testutil::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << image << ": " << r.err;
    EXPECT_EQ(r.err, "") << image;
    return r.out;
}

// Returns the value after the first `field:` in the header dump, or an empty string when no line
// has it. For example, "  Type:   EXEC (Executable file)" with field "Type" yields "EXEC
// (Executable file)".
std::string HeaderField(const std::string& image, const std::string& field) {
    for (const std::string& line : Lines(Readelf({"-h"}, image))) {
        auto pos = line.find(field + ":");
        if (pos != std::string::npos) {
            // Skipping `field.size() + 1` characters passes the colon; the next line then drops
            // the padding spaces.
            std::string v = line.substr(pos + field.size() + 1);
            return v.substr(v.find_first_not_of(' '));
        }
    }
    return "";
}

std::map<std::string, Section> Sections(const std::string& image) {
    std::map<std::string, Section> sections;
    // Each table row looks like "[ 1] .vectors PROGBITS 10000000 010000 000040 00 AX 0 0 4". The
    // text after ']' gives 10 words, with the flags in w[6].
    for (const std::string& line : Lines(Readelf({"-SW"}, image))) {
        auto open = line.find('[');
        auto close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        // The null section [0] has no name and yields only 8 words, so it is skipped. A section
        // without flags yields 9 words and gets an empty flag string. Where names repeat,
        // `emplace` keeps the first.
        std::vector<std::string> w = Words(line.substr(close + 1));
        // name type addr off size es [flags] lk inf al
        if (w.size() < 9 || w[0] == "Name")
            continue;
        Section s;
        s.name = w[0];
        s.type = w[1];
        s.addr = Hex(w[2]);
        s.size = Hex(w[4]);
        s.flags = w.size() >= 10 ? w[6] : "";
        sections.emplace(s.name, s);
    }
    return sections;
}

// Rows are read only after the "Type ..." header line. The first row with fewer than six words,
// such as the blank line after the table, ends the parse, so the section-to-segment mapping below
// the table is never read. Split flags such as "R E" do not matter, because only the first six
// words are used.
std::vector<Segment> Segments(const std::string& image) {
    std::vector<Segment> segments;
    bool inTable = false;
    for (const std::string& line : Lines(Readelf({"-lW"}, image))) {
        std::vector<std::string> w = Words(line);
        if (!w.empty() && w[0] == "Type") {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        if (w.size() < 6)
            break;
        Segment s;
        s.type = w[0];
        s.offset = Hex(w[1]);
        s.vaddr = Hex(w[2]);
        s.paddr = Hex(w[3]);
        s.filesz = Hex(w[4]);
        s.memsz = Hex(w[5]);
        segments.push_back(s);
    }
    return segments;
}

// First symbol of each name, as the tool's own lookup takes it.
std::map<std::string, Symbol> Symbols(const std::string& image) {
    std::map<std::string, Symbol> symbols;
    for (const std::string& line : Lines(Readelf({"-sW"}, image))) {
        std::vector<std::string> w = Words(line);
        if (w.size() < 8 || w[0].back() != ':' || w[0] == "Num:")
            continue;
        Symbol s;
        s.value = Hex(w[1]);
        s.type = w[3];
        s.bind = w[4];
        symbols.emplace(w[7], s);
    }
    return symbols;
}

// The first 32-bit word of a section as readelf dumps it: shows the data byte order.
std::string FirstDumpWord(const std::string& image, const std::string& section) {
    // Dump lines start with the address in 0x form, and w[1] is the first four bytes in file
    // order. Returns an empty string when no dump line appears.
    for (const std::string& line : Lines(Readelf({"-x", section}, image))) {
        std::vector<std::string> w = Words(line);
        if (w.size() >= 2 && w[0].rfind("0x", 0) == 0)
            return w[1];
    }
    return "";
}

// The Class and Data strings are compared verbatim with what `readelf -h` prints.
struct ImageFacts {
    const char* file;
    const char* elfClass;
    const char* data;
};

// Every fixture image. The two tests that follow check each one against this table.
const ImageFacts kImages[] = {
    {"sample.elf", "ELF32", "2's complement, little endian"},
    {"sample_meta.elf", "ELF32", "2's complement, little endian"},
    {"sample_be.elf", "ELF32", "2's complement, big endian"},
    {"sample64.elf", "ELF64", "2's complement, little endian"},
    {"sample64_be.elf", "ELF64", "2's complement, big endian"},
    {"second.elf", "ELF32", "2's complement, little endian"},
    {"nomem.elf", "ELF32", "2's complement, little endian"},
    {"stripped.elf", "ELF32", "2's complement, little endian"},
    {"bootloader.elf", "ELF32", "2's complement, little endian"},
};

// Images that share the sample application's layout.
const char* const kSampleFamily[] = {"sample.elf",   "sample_meta.elf", "sample_be.elf",
                                     "sample64.elf", "sample64_be.elf", "nomem.elf",
                                     "stripped.elf"};
// These are the sample family without nomem.elf and stripped.elf, which lack some or all of these
// symbols and have their own tests.
const char* const kSampleWithSymbols[] = {"sample.elf", "sample_meta.elf", "sample_be.elf",
                                          "sample64.elf", "sample64_be.elf"};

TEST(Fixtures, ClassByteOrderAndTypeAreAsDocumented) {
    for (const ImageFacts& img : kImages) {
        SCOPED_TRACE(img.file);
        EXPECT_EQ(HeaderField(img.file, "Class"), img.elfClass);
        EXPECT_EQ(HeaderField(img.file, "Data"), img.data);
        // Type is checked by prefix, because readelf appends a description after EXEC.
        EXPECT_EQ(HeaderField(img.file, "Type").rfind("EXEC", 0), 0u);
    }
    // The machine is checked for two images only.
    EXPECT_EQ(HeaderField("sample.elf", "Machine"), "ARM");
    EXPECT_EQ(HeaderField("second.elf", "Machine"), "ARM");
}

TEST(Fixtures, IndependentReadersAcceptEveryImage) {
    for (const ImageFacts& img : kImages) {
        SCOPED_TRACE(img.file);
        // The returned text is discarded; the call is made for the status and stderr expectations
        // inside `Readelf`.
        Readelf({"-a"}, img.file); // fails on any readelf warning
        // Only 32-bit images are also handed to the ARM objdump; ELF64 images skip that check.
        if (std::string(img.elfClass) == "ELF32") {
            testutil::RunResult r =
                testutil::RunProgram({"arm-none-eabi-objdump", "-h", Fixture(img.file)});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        }
    }
}

struct SectionFacts {
    const char* name;
    uint64_t addr;
    uint64_t size;
    const char* type;
};

// These are the expected layouts for every image in `kSampleFamily`. The two extra sections of
// sample_meta.elf are checked separately below.
const SectionFacts kSampleSections[] = {
    {".vectors", 0x10000000, 0x40, "PROGBITS"},
    {".text", 0x10000040, 0x8c, "PROGBITS"},
    {".rodata", 0x100000cc, 0x24, "PROGBITS"},
    {".data", 0x08000000, 0x14, "PROGBITS"},
    {".bss", 0x08000014, 0x108, "NOBITS"},
    {".kv_boot_metadata", 0x10001000, 0x40, "PROGBITS"},
    {".kv_app_signature", 0x10001200, 0x100, "PROGBITS"},
    {".kv_toc_part2", 0x10001400, 0x40, "PROGBITS"},
    {".kv_rtoc_part2", 0x10001600, 0x40, "PROGBITS"},
    {".kvcustnvl", 0x90000000, 0x4, "PROGBITS"},
    {".kveeprom", 0x90200000, 0x50, "PROGBITS"},
    {".kvflashprotect", 0x90400000, 0x40, "PROGBITS"},
    {".kvchipprotect", 0x90600000, 0x1, "PROGBITS"},
};

TEST(Fixtures, SampleSectionsSitAtTheirAddresses) {
    for (const char* image : kSampleFamily) {
        SCOPED_TRACE(image);
        std::map<std::string, Section> sections = Sections(image);
        for (const SectionFacts& want : kSampleSections) {
            SCOPED_TRACE(want.name);
            auto it = sections.find(want.name);
            // `ASSERT` ends the whole test at the first missing section, because the next lines
            // dereference the iterator.
            ASSERT_NE(it, sections.end());
            EXPECT_EQ(it->second.addr, want.addr);
            EXPECT_EQ(it->second.size, want.size);
            EXPECT_EQ(it->second.type, want.type);
            // Every listed section, NOBITS .bss included, must show 'A' (allocated) among
            // readelf's flag letters.
            EXPECT_NE(it->second.flags.find('A'), std::string::npos) << "not allocated";
        }
        ASSERT_EQ(sections.count(".ARM.exidx"), 1u);
        // .rodata ends at 0x100000cc + 0x24 = 0x100000f0, where .ARM.exidx starts. Its 8 bytes end
        // at 0x100000f8, the load address of .data checked in the next test.
        EXPECT_EQ(sections[".ARM.exidx"].addr, 0x100000f0u);
        EXPECT_EQ(sections[".ARM.exidx"].size, 0x8u);

        // sample_meta.elf is the only image in the family with .kvchecksum and .kvmeta.
        bool withMeta = std::string(image) == "sample_meta.elf";
        EXPECT_EQ(sections.count(".kvchecksum"), withMeta ? 1u : 0u);
        EXPECT_EQ(sections.count(".kvmeta"), withMeta ? 1u : 0u);
        if (withMeta) {
            EXPECT_EQ(sections[".kvchecksum"].addr, 0x90300000u);
            EXPECT_EQ(sections[".kvchecksum"].size, 2u);
            EXPECT_EQ(sections[".kvmeta"].addr, 0x90500000u);
            EXPECT_EQ(sections[".kvmeta"].size, 12u);
        }
    }
}

TEST(Fixtures, SampleDataRunsInRamButLoadsFromFlash) {
    for (const char* image : kSampleFamily) {
        SCOPED_TRACE(image);
        std::vector<Segment> segments = Segments(image);
        int data = 0, bss = 0, exidx = 0;
        for (const Segment& s : segments) {
            // The .data segment runs at 0x08000000 and loads at 0x100000f8, just after .ARM.exidx.
            // Its 0x14 file bytes equal the size of .data.
            if (s.type == "LOAD" && s.vaddr == 0x08000000) {
                ++data;
                EXPECT_EQ(s.paddr, 0x100000f8u);
                EXPECT_EQ(s.filesz, 0x14u);
            }
            // The .bss segment starts at 0x08000000 + 0x14, the end of .data. It has no file
            // bytes, and its 0x108 bytes of memory equal the size of .bss.
            if (s.type == "LOAD" && s.vaddr == 0x08000014) {
                ++bss;
                EXPECT_EQ(s.filesz, 0u);
                EXPECT_EQ(s.memsz, 0x108u);
            }
            // 0x70000001: readelf names it EXIDX for ARM and LOPROC+0x1 for other machines.
            if (s.type == "EXIDX" || s.type == "LOPROC+0x1") {
                ++exidx;
                EXPECT_EQ(s.paddr, 0x100000f0u);
                EXPECT_EQ(s.filesz, 8u);
            }
        }
        // Each of the three kinds must match exactly once per image.
        EXPECT_EQ(data, 1);
        EXPECT_EQ(bss, 1);
        EXPECT_EQ(exidx, 1);
        // One segment per output region: text, exidx, data, bss, four flash blocks and four
        // device regions, plus checksum and metadata in the variant that has them.
        size_t expected = std::string(image) == "sample_meta.elf" ? 14 : 12;
        EXPECT_EQ(segments.size(), expected);
    }
}

TEST(Fixtures, DataByteOrderFollowsTheImage) {
    // The bootloader metadata starts with the word 0x4B56424D.
    EXPECT_EQ(FirstDumpWord("sample.elf", ".kv_boot_metadata"), "4d42564b");
    EXPECT_EQ(FirstDumpWord("sample64.elf", ".kv_boot_metadata"), "4d42564b");
    EXPECT_EQ(FirstDumpWord("sample_be.elf", ".kv_boot_metadata"), "4b56424d");
    EXPECT_EQ(FirstDumpWord("sample64_be.elf", ".kv_boot_metadata"), "4b56424d");
    // The metadata section is big-endian by definition: version 0x0001, silicon id 0xE40A1193.
    EXPECT_EQ(FirstDumpWord("sample_meta.elf", ".kvmeta"), "0001e40a");
}

// Sum of the file bytes of the flash segments (LOAD and exception index) as linked: the tests
// of the image checksum use this figure, so a change of the sources must show up here.
TEST(Fixtures, FlashBytesSumToTheDocumentedValue) {
    struct {
        const char* file;
        uint32_t sum;
    } const cases[] = {
        {"sample.elf", 0x6695},      {"sample_be.elf", 0x6695}, {"sample64.elf", 0x6695},
        {"sample64_be.elf", 0x6695}, {"second.elf", 0x1edb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The whole file is read so that the raw bytes at each segment's file offset can be
        // summed.
        std::string bytes = testutil::ReadFile(Fixture(c.file));
        uint32_t sum = 0;
        for (const Segment& s : Segments(c.file)) {
            // The flash window is `__kv_memory_0_start` 0x10000000 plus the length 0x100000,
            // giving an end of 0x10100000. Selecting by load address counts the .data segment
            // (paddr 0x100000f8) even though it runs in RAM. It also leaves out .bss, which has
            // filesz 0, and the regions at 0x9xxxxxxx.
            bool flash = s.paddr >= 0x10000000 && s.paddr < 0x10100000;
            if (!flash || s.filesz == 0 ||
                (s.type != "LOAD" && s.type != "EXIDX" && s.type != "LOPROC+0x1"))
                continue;
            // This keeps the loop below inside the file; a damaged header stops the test here.
            ASSERT_LE(s.offset + s.filesz, bytes.size());
            for (uint64_t i = 0; i < s.filesz; ++i)
                sum += static_cast<unsigned char>(bytes[s.offset + i]);
        }
        EXPECT_EQ(sum, c.sum);
    }
}

struct SymbolFacts {
    const char* name;
    uint64_t value;
};

// Thumb functions carry their address plus one; for example, `Reset_Handler` is .text's 0x10000040
// + 1. `__kv_app_verify_start` + `__kv_app_verify_length` = 0x10000000 + 0x1200 = 0x10001200, the
// start of .kv_app_signature. `g_config` and `g_counter` sit at the starts of .data and .bss.
const SymbolFacts kSampleSymbols[] = {
    {"__kv_memory_0_start", 0x10000000},
    {"__kv_memory_0_length", 0x00100000},
    {"__kv_memory_0_row_size", 0x200},
    {"__kv_memory_1_start", 0x90200000},
    {"__kv_memory_1_length", 0x8000},
    {"__kv_memory_1_row_size", 0x40},
    {"__kv_boot_metadata_addr", 0x10001000},
    {"__kv_boot_metadata_length", 0x40},
    {"__kv_app_verify_start", 0x10000000},
    {"__kv_app_verify_length", 0x1200},
    {"__kv_app_id", 0x01},
    {"__kv_product_id", 0x4B560001},
    {"__kv_checksum_type", 0x01},
    {"Reset_Handler", 0x10000041},
    {"main", 0x10000085},
    {"kv_checksum8", 0x100000a5},
    {"kv_delay", 0x100000b7},
    {"SysTick_Handler", 0x100000bd},
    {"g_config", 0x08000000},
    {"g_counter", 0x08000014},
    {"k_table", 0x100000e0},
};

// A prefix test: true for every `__kv_memory_N_*` symbol.
bool IsMemorySymbol(const std::string& name) {
    return name.rfind("__kv_memory_", 0) == 0;
}

TEST(Fixtures, SampleSymbolsCarryTheirValues) {
    for (const char* image : kSampleWithSymbols) {
        SCOPED_TRACE(image);
        std::map<std::string, Symbol> symbols = Symbols(image);
        for (const SymbolFacts& want : kSampleSymbols) {
            SCOPED_TRACE(want.name);
            auto it = symbols.find(want.name);
            ASSERT_NE(it, symbols.end());
            EXPECT_EQ(it->second.value, want.value);
        }
        // Global Thumb functions carry the Thumb bit.
        for (const auto& [name, sym] : symbols) {
            if (sym.type == "FUNC" && sym.bind == "GLOBAL") {
                EXPECT_EQ(sym.value & 1, 1u) << name;
            }
        }
        // `operator[]` is only reached after the `ASSERT` loop above has proven both names
        // present.
        EXPECT_EQ(symbols["main"].type, "FUNC");
        EXPECT_EQ(symbols["g_config"].type, "OBJECT");
    }
}

TEST(Fixtures, NomemLacksOnlyTheMemorySymbols) {
    std::map<std::string, Symbol> symbols = Symbols("nomem.elf");
    for (const SymbolFacts& want : kSampleSymbols) {
        SCOPED_TRACE(want.name);
        // Memory symbols must be absent and every other listed symbol present exactly once.
        EXPECT_EQ(symbols.count(want.name), IsMemorySymbol(want.name) ? 0u : 1u);
    }
    // This also catches a memory symbol that does not appear in `kSampleSymbols`.
    for (const auto& entry : symbols)
        EXPECT_FALSE(IsMemorySymbol(entry.first)) << entry.first;
}

TEST(Fixtures, StrippedHasNoSymbolTableButKeepsItsSegments) {
    std::map<std::string, Section> sections = Sections("stripped.elf");
    EXPECT_EQ(sections.count(".symtab"), 0u);
    EXPECT_EQ(sections.count(".strtab"), 0u);
    EXPECT_EQ(sections.count(".text"), 1u);
    // With no .symtab, `readelf -sW` prints no numbered rows, so the map is empty.
    EXPECT_TRUE(Symbols("stripped.elf").empty());
    // Stripping must leave the program headers alone; sample.elf has 12.
    EXPECT_EQ(Segments("stripped.elf").size(), Segments("sample.elf").size());
}

// A half-open range [start, end).
struct Range {
    uint64_t start;
    uint64_t end;
};

bool Meet(const Range& a, const Range& b) {
    // Two half-open ranges meet only if each starts before the other ends. For example, {0, 0x10}
    // and {0x10, 0x20} do not meet, since 0x10 < 0x10 is false. An empty range never meets
    // anything.
    return a.start < b.end && b.start < a.end;
}

TEST(Fixtures, SecondImageIsDisjointFromSample) {
    std::vector<Segment> sample = Segments("sample.elf");
    std::vector<Segment> second = Segments("second.elf");
    ASSERT_FALSE(second.empty());
    for (const Segment& b : second) {
        for (const Segment& a : sample) {
            // Load ranges are compared only when both segments have file bytes. Run ranges, by
            // memsz, are compared for every pair.
            if (a.filesz && b.filesz) {
                EXPECT_FALSE(Meet({a.paddr, a.paddr + a.filesz}, {b.paddr, b.paddr + b.filesz}))
                    << std::hex << "load 0x" << a.paddr << " and 0x" << b.paddr;
            }
            EXPECT_FALSE(Meet({a.vaddr, a.vaddr + a.memsz}, {b.vaddr, b.vaddr + b.memsz}))
                << std::hex << "run 0x" << a.vaddr << " and 0x" << b.vaddr;
        }
    }
    int loadedData = 0;
    for (const Segment& s : second) {
        // The .data segment of second.elf runs at 0x08004000, clear of sample's RAM, which ends at
        // 0x08000014 + 0x108 = 0x0800011c.
        if (s.type == "LOAD" && s.vaddr == 0x08004000) {
            ++loadedData;
            EXPECT_EQ(s.paddr, 0x1000805cu);
            EXPECT_EQ(s.filesz, 0x20u);
        }
    }
    EXPECT_EQ(loadedData, 1);

    std::map<std::string, Symbol> symbols = Symbols("second.elf");
    // `operator[]` inserts a zero value for a missing name, so a missing symbol shows up as a
    // value mismatch, not a crash.
    EXPECT_EQ(symbols["__kv_memory_0_start"].value, 0x10000000u);
    EXPECT_EQ(symbols["__kv_memory_1_row_size"].value, 0x40u);
    EXPECT_EQ(symbols["__kv_app_id"].value, 0x02u);
    EXPECT_EQ(symbols["second_entry"].value, 0x10008001u);
}

TEST(Fixtures, BootloaderImageHoldsBootloaderCode) {
    std::map<std::string, Section> sections = Sections("bootloader.elf");
    ASSERT_EQ(sections.count(".kvbootloader"), 1u);
    // This is the same address as sample's .vectors; the flags must be exactly "AX" and nothing
    // more.
    EXPECT_EQ(sections[".kvbootloader"].addr, 0x10000000u);
    EXPECT_EQ(sections[".kvbootloader"].size, 0x80u);
    EXPECT_EQ(sections[".kvbootloader"].flags, "AX");
    EXPECT_EQ(Symbols("bootloader.elf")["boot_entry"].value, 0x10000001u);
}

} // namespace
