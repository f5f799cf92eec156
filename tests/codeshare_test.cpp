// The code-share command run through the built binary on the linked test images. Expected
// values and table order come from readelf; the GCC output is fed to the cross assembler and
// its symbols read back with nm.
#include "helpers/armlink.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

#include <gelf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// The line that follows an unknown toolchain word.
#define TOOLCHAIN_HINT "\nhint: the toolchain is one of GCC, ARMCC, IAR (upper case)"

namespace {

using testutil::FileExists;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::TempDir;
using testutil::WriteFile;

// One row of readelf's symbol table as this file reads it. The value comes from the hex column,
// the type from the fourth column.
struct Symbol {
    std::string name;
    uint64_t value = 0;
    std::string type; // as readelf names it: FUNC, OBJECT, NOTYPE, ...
};

using testutil::Fixture;

using testutil::Words;

// Lower-case hex with a 0x prefix and no leading zeros, the form the tool is expected to write.
// For example, 0x200 gives "0x200" and 0 gives "0x0".
std::string Hex(uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// The named entries of the image's .symtab in table order, as readelf shows them.
// Section symbols are left out: readelf shows them under their section's name, which is
// not their own (empty) name.
std::vector<Symbol> ReadelfSymbols(const std::string& image) {
    // -W keeps every entry on one line, so each row splits into the same columns however long its
    // name is.
    auto r = RunProgram({"arm-none-eabi-readelf", "-sW", image});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Symbol> symbols;
    std::istringstream in(r.out);
    bool inSymtab = false;
    for (std::string line; std::getline(in, line);) {
        // A "Symbol table '...'" heading starts a new table, and only rows under the .symtab
        // heading are kept, so .dynsym rows are skipped. rfind with position 0 is a starts-with
        // test.
        if (line.rfind("Symbol table", 0) == 0) {
            inSymtab = line.find("'.symtab'") != std::string::npos;
            continue;
        }
        auto w = Words(line);
        // A row reads like "12: 10000085 4 FUNC GLOBAL DEFAULT 2 main". The first word ends in
        // ':', the value is word 1, the type is word 3 and the name is word 7. The column heading
        // ("Num:") and rows without a name have fewer than 8 usable words and are skipped.
        if (!inSymtab || w.size() < 8 || w[0].back() != ':' || w[0] == "Num:" || w[3] == "SECTION")
            continue;
        // readelf prints values as hex without a 0x prefix, so base 16 is given explicitly.
        symbols.push_back({w[7], std::stoull(w[1], nullptr, 16), w[3]});
    }
    // An empty result means the parsing no longer matches readelf's layout. It is reported here
    // rather than as a puzzling mismatch later.
    EXPECT_FALSE(symbols.empty()) << "no symbols read from " << image;
    return symbols;
}

// Returns the first entry of that name in table order. A missing name records a failure and yields
// 0, so the calling test keeps running.
uint64_t ValueOf(const std::vector<Symbol>& symbols, const std::string& name) {
    for (const auto& s : symbols)
        if (s.name == name)
            return s.value;
    ADD_FAILURE() << name << " not in the image";
    return 0;
}

// Functions are typed, so that the linker reaches a far one through a Thumb veneer.
std::string GccEntry(const Symbol& s) {
    // Only FUNC entries get the .type line. For {main, 0x10000085, FUNC} this gives ".global
    // main\n.type main, %function\n.equ main, 0x10000085\n\n".
    return ".global " + s.name + "\n" +
           (s.type == "FUNC" ? ".type " + s.name + ", %function\n" : "") + ".equ " + s.name + ", " +
           Hex(s.value) + "\n\n";
}
std::string ArmccEntry(const Symbol& s) {
    // Every entry is exported as [CODE], data too. The test of each toolchain's text checks this
    // for g_config.
    return "        EXPORT " + s.name + " [CODE]\n" + s.name + " EQU " + Hex(s.value) + "\n";
}
std::string IarEntry(const Symbol& s) {
    // Like ArmccEntry, but declared with PUBLIC and without a kind.
    return "        PUBLIC " + s.name + "\n" + s.name + " EQU " + Hex(s.value) + "\n";
}

// word is the toolchain argument given to fwpost -R. entry formats one symbol. trailer is appended
// once after all entries.
struct Toolchain {
    const char* word;
    std::function<std::string(const Symbol&)> entry;
    const char* trailer;
};

// Table order matters: kToolchains[2] is used as the IAR row further down.
const Toolchain kToolchains[] = {
    {"GCC", GccEntry, ""},
    {"ARMCC", ArmccEntry, "        END"},
    {"IAR", IarEntry, "        END"},
};

// The file expected for the entries of `symbols` whose names are in `chosen`, in table order.
std::string Expected(const Toolchain& tc, const std::vector<Symbol>& symbols,
                     const std::set<std::string>& chosen) {
    // Walks the image's table, not the chosen set, so the expected text follows table order
    // whatever order the symbols file uses.
    std::string text;
    for (const auto& s : symbols)
        if (chosen.count(s.name))
            text += tc.entry(s);
    // The trailer is added even when no entry is chosen. An empty selection gives "" for GCC and "
    // END" for ARMCC and IAR.
    return text + tc.trailer;
}

// The warning for each chosen name the image lacks, in the order given.
std::string Warnings(const std::string& image, const std::vector<std::string>& missing) {
    // One line per name, each ending in a newline. The caller must list the names in the order the
    // tool reports them.
    std::string text;
    for (const std::string& name : missing)
        text += "WARNING: symbol " + name + " not found in " + image + "\n";
    return text;
}

// Runs fwpost -R and expects a success, quiet but for the warnings about missing names.
std::string Generate(const std::string& image, const std::string& symbolsFile,
                     const std::string& toolchain, const std::string& output,
                     const std::vector<std::string>& missing = {}) {
    // Success means status 0, nothing on stdout and stderr equal to exactly the expected warnings.
    auto r = RunFwpost({"-R", image, symbolsFile, toolchain, "--output", output});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Warnings(image, missing));
    EXPECT_TRUE(FileExists(output));
    // A missing output yields "", so the caller's comparison fails with a readable difference
    // instead of a read error.
    return FileExists(output) ? ReadFile(output) : std::string();
}

// The image bytes with one section name changed, so that the section is no longer found.
std::string RenameSection(const std::string& image, const std::string& from, char lastChar) {
    std::string bytes = ReadFile(image);
    // A NUL on both sides matches the whole name only. For example, ".strtab" alone would also
    // match the tail of ".shstrtab".
    const std::string needle = std::string(1, '\0') + from + std::string(1, '\0');
    const size_t at = bytes.find(needle);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(needle, at + 1), std::string::npos) << "name not unique";
    // at points at the leading NUL, so at + size is the name's last character. For ".symtab" (7
    // characters) that is the 'b', giving ".symtaX". The length stays the same, so no offset in
    // the file moves.
    if (at != std::string::npos)
        bytes[at + from.size()] = lastChar;
    return bytes;
}

TEST(CodeShare, GccFileAssemblesToTheImageValues) {
    const std::vector<std::string> chosen = {"main",
                                             "kv_delay",
                                             "SysTick_Handler",
                                             "k_table",
                                             "g_buffer",
                                             "g_mode",
                                             "__kv_app_id",
                                             "__kv_memory_0_row_size",
                                             "__kv_memory_1_start"};
    // The four fixtures cover both classes and both byte orders.
    for (const char* image : {"sample.elf", "sample_be.elf", "sample64.elf", "sample64_be.elf"}) {
        SCOPED_TRACE(image);
        TempDir dir;
        std::string list;
        for (const auto& n : chosen)
            list += n + "\n";
        // The extra name checks that an unknown name only warns and does not stop generation.
        WriteFile(dir / "syms.txt", list + "not_in_the_image\n");
        Generate(Fixture(image), dir / "syms.txt", "GCC", dir / "share.s", {"not_in_the_image"});

        // Assembling with no warnings shows the generated directives are valid for this assembler.
        auto as = RunProgram({"arm-none-eabi-as", "-o", dir / "share.o", dir / "share.s"});
        ASSERT_EQ(as.status, 0) << as.err;
        ASSERT_EQ(as.err, "");
        // Value, type, binding and section of every symbol the object defines.
        std::map<std::string, std::string> defined;
        // For each symbol the object defines, readelf's rows are searched again by name to collect
        // type (word 3), binding (word 4) and section index (word 6) next to the value.
        for (const Symbol& s : ReadelfSymbols(dir / "share.o")) {
            auto re = RunProgram({"arm-none-eabi-readelf", "-sW", dir / "share.o"});
            for (const std::string& line : testutil::Lines(re.out)) {
                auto w = Words(line);
                if (w.size() >= 8 && w[7] == s.name)
                    defined[s.name] = Hex(s.value) + " " + w[3] + " " + w[4] + " " + w[6];
            }
        }

        // Expected types: .equ alone leaves a symbol NOTYPE, so only names the image marks FUNC
        // should come out FUNC. .global makes them GLOBAL, and .equ makes them ABS.
        const auto symbols = ReadelfSymbols(Fixture(image));
        std::map<std::string, std::string> expected;
        for (const auto& n : chosen) {
            std::string type = "NOTYPE";
            for (const Symbol& s : symbols)
                if (s.name == n && s.type == "FUNC")
                    type = "FUNC";
            expected[n] = Hex(ValueOf(symbols, n)) + " " + type + " GLOBAL ABS";
        }
        // Comparing whole maps also fails on a missing name or an extra one, such as
        // not_in_the_image appearing in the object.
        EXPECT_EQ(defined, expected);
        // The image's Thumb function addresses carry the low bit, and it must survive.
        EXPECT_EQ(ValueOf(symbols, "main") & 1, 1u);
    }
}

TEST(CodeShare, TextOfEachToolchainInTableOrder) {
    // The expected text is built from this table, so table order and values come from readelf
    // rather than from the tool.
    const auto symbols = ReadelfSymbols(Fixture("sample.elf"));
    // Functions, data, a small absolute value and a symbol that comes before main in the table.
    const std::set<std::string> chosen = {"main",        "g_config", "k_table",
                                          "__kv_app_id", "kv_delay", "__kv_memory_0_row_size"};
    TempDir dir;
    // Listed in an order unlike the table's: the table decides.
    WriteFile(dir / "syms.txt", "kv_delay\n__kv_memory_0_row_size\ng_config\nmain\n__kv_app_id\n"
                                "k_table\n");
    for (const auto& tc : kToolchains) {
        SCOPED_TRACE(tc.word);
        const std::string text = Generate(Fixture("sample.elf"), dir / "syms.txt", tc.word,
                                          dir / (std::string(tc.word) + ".s"));
        // Each toolchain's file is kept under its own name so the spot checks after the loop can
        // read all three.
        EXPECT_EQ(text, Expected(tc, symbols, chosen));
    }
    // Values in lower-case hex without leading zeros, Thumb bit kept, data marked as code.
    EXPECT_NE(ReadFile(dir / "IAR.s").find("\n__kv_app_id EQU 0x1\n"), std::string::npos);
    EXPECT_NE(ReadFile(dir / "GCC.s").find(".equ __kv_memory_0_row_size, 0x200\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(dir / "ARMCC.s").find("        EXPORT g_config [CODE]\n"),
              std::string::npos);
    // main's table value carries the Thumb bit, and the ARMCC line must show it unchanged.
    EXPECT_EQ(ValueOf(symbols, "main"), 0x10000085u);
    EXPECT_NE(ReadFile(dir / "ARMCC.s").find("\nmain EQU 0x10000085\n"), std::string::npos);
}

TEST(CodeShare, ValuesAreWrittenAsTheTableHoldsThem) {
    // A table no linker makes: a 64-bit value, a value with leading zeros, zero, a name held
    // by a local and a global, and an entry whose name offset lies outside the string table.
    std::vector<elfbuilder::Symbol> table = {
        {"wide", 0x123456789abcdef0ull, 0, GELF_ST_INFO(STB_GLOBAL, STT_OBJECT)},
        {"twice", 0x2, 0, GELF_ST_INFO(STB_LOCAL, STT_FUNC)},
        {"small", 0x00000100, 0, GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE)},
        {"zero", 0, 0, GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE)},
        {"", 0x77, 0, GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS, 0x7fff},
        {"twice", 0x10000041, 0, GELF_ST_INFO(STB_GLOBAL, STT_FUNC)},
    };
    const std::string expected = "        PUBLIC wide\n"
                                 "wide EQU 0x123456789abcdef0\n"
                                 "        PUBLIC small\n"
                                 "small EQU 0x100\n"
                                 "        PUBLIC zero\n"
                                 "zero EQU 0x0\n"
                                 "        PUBLIC twice\n"
                                 "twice EQU 0x10000041\n"
                                 "        END";
    // The same table is built in all four class and byte-order combinations.
    for (unsigned char elfClass : {ELFCLASS32, ELFCLASS64}) {
        for (unsigned char order : {ELFDATA2LSB, ELFDATA2MSB}) {
            SCOPED_TRACE(std::to_string(elfClass) + "/" + std::to_string(order));
            TempDir dir;
            elfbuilder::ElfDesc image;
            image.elfClass = elfClass;
            image.byteOrder = order;
            image.symbols = table;
            // A 32-bit entry keeps only the low 32 bits, so the 32-bit images get 0x9abcdef0
            // instead.
            if (elfClass == ELFCLASS32)
                image.symbols[0].value = 0x9abcdef0; // the widest a 32-bit entry holds
            ASSERT_EQ(elfbuilder::Build(dir / "t.elf", image), "");
            // The local "twice" (0x2) gives way to the global one (0x10000041). The output still
            // follows table order: wide, small, zero, then twice last.
            WriteFile(dir / "syms.txt", "twice\nwide\nsmall\nzero\n");
            std::string want = expected;
            if (elfClass == ELFCLASS32)
                want.replace(want.find("0x123456789abcdef0"), 18, "0x9abcdef0");
            EXPECT_EQ(Generate(dir / "t.elf", dir / "syms.txt", "IAR", dir / "t.s"), want);
        }
    }
}

TEST(CodeShare, SymbolsFileLinesAreTakenWhole) {
    const auto symbols = ReadelfSymbols(Fixture("sample.elf"));
    struct Case {
        const char* label;
        std::string content;
        std::set<std::string> written;
        std::vector<std::string> missing; // warned about on stderr, in the order given, as shown
    };
    const Case cases[] = {
        {"a carriage return ending a line is not part of the name",
         "main\r\nk_table\r\n",
         {"main", "k_table"},
         {}},
        {"a carriage return inside a name stays; the warning shows it escaped",
         "ma\rin\n",
         {},
         {"ma\\x0din"}},
        {"blanks stay part of the name", " main\nk_table \n", {}, {" main", "k_table "}},
        {"a name given twice counts once", "main\nmain\n\nmain", {"main"}, {}},
        {"unknown names are warned about",
         "no_such_symbol\nmain\nalso_missing\n",
         {"main"},
         {"no_such_symbol", "also_missing"}},
        {"an unknown name twice is warned about once", "gone\ngone\n", {}, {"gone"}},
        {"empty lines are ignored", "\n\nk_table\n\n", {"k_table"}, {}},
        {"empty file", "", {}, {}},
    };
    // Every case runs for all three toolchains. The empty-file case therefore gives an empty GCC
    // file and just the END line for the other two.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteFile(dir / "syms.txt", c.content);
        for (const auto& tc : kToolchains) {
            SCOPED_TRACE(tc.word);
            EXPECT_EQ(Generate(Fixture("sample.elf"), dir / "syms.txt", tc.word, dir / "out.s",
                               c.missing),
                      Expected(tc, symbols, c.written));
        }
    }
}

TEST(CodeShare, OneDefinitionPerName) {
    // The global (else weak) entry of a name wins over local ones; local entries that agree
    // are one definition; local ones that differ leave no right answer.
    struct Case {
        const char* what;
        std::vector<elfbuilder::Symbol> table;
        std::string gcc; // expected file, or "" for a refusal
    };
    const Case cases[] = {
        {"a static before the global",
         {{"f", 0x20, 0, GELF_ST_INFO(STB_LOCAL, STT_FUNC)},
          {"f", 0x10000041, 0, GELF_ST_INFO(STB_GLOBAL, STT_FUNC)}},
         ".global f\n.type f, %function\n.equ f, 0x10000041\n\n"},
        {"a weak one and statics",
         {{"d", 0x30, 0, GELF_ST_INFO(STB_LOCAL, STT_OBJECT)},
          {"d", 0x38000010, 0, GELF_ST_INFO(STB_WEAK, STT_OBJECT)},
          {"d", 0x40, 0, GELF_ST_INFO(STB_LOCAL, STT_OBJECT)}},
         ".global d\n.equ d, 0x38000010\n\n"},
        {"statics that agree",
         {{"s", 0x100, 0, GELF_ST_INFO(STB_LOCAL, STT_NOTYPE)},
          {"s", 0x100, 0, GELF_ST_INFO(STB_LOCAL, STT_NOTYPE)}},
         ".global s\n.equ s, 0x100\n\n"},
        {"statics that differ",
         {{"s", 0x100, 0, GELF_ST_INFO(STB_LOCAL, STT_NOTYPE)},
          {"s", 0x200, 0, GELF_ST_INFO(STB_LOCAL, STT_NOTYPE)}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        elfbuilder::ElfDesc image;
        image.symbols = c.table;
        ASSERT_EQ(elfbuilder::Build(dir / "t.elf", image), "");
        // All entries of a case share one name, so the first entry's name selects them all.
        WriteFile(dir / "syms.txt", c.table[0].name + "\n");
        if (!c.gcc.empty()) {
            EXPECT_EQ(Generate(dir / "t.elf", dir / "syms.txt", "GCC", dir / "t.s"), c.gcc);
            continue;
        }
        // An older t.s is put in place first. After the refusal no file of that name may remain,
        // as checked below.
        WriteFile(dir / "t.s", "an older file");
        auto r = RunFwpost({"-R", dir / "t.elf", dir / "syms.txt", "GCC", "--output", dir / "t.s"});
        EXPECT_EQ(r.status, 1);
        // The message names the symbol, the count and both differing values in table order.
        EXPECT_NE(r.out.find("symbol s is defined 2 times with different values (0x100, 0x200)"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(FileExists(dir / "t.s"));
    }
    // In a linked image: the mapping symbol $d of every data block.
    TempDir dir;
    // A linked image has a local $d mapping symbol for each data block at different addresses, so
    // asking for $d is refused like the differing statics.
    WriteFile(dir / "syms.txt", "$d\n");
    auto r = RunFwpost(
        {"-R", Fixture("sample.elf"), dir / "syms.txt", "IAR", "--output", dir / "out.s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("symbol $d is defined"), std::string::npos) << r.out;
}

// A thread-local variable's value is an offset into each thread's storage, not an address: it
// is refused by name, as the linker gives it, and nothing is written. Other names of the same
// image still export.
TEST(CodeShare, ThreadLocalSymbolIsRefused) {
    TempDir dir;
    const std::string assembly = "    .syntax unified\n    .thumb\n    .text\n"
                                 "    .global main\n    .type main, %function\nmain:\n    bx lr\n"
                                 "    .section .tdata, \"awT\", %progbits\n"
                                 "    .global tl_depth\n    .type tl_depth, %tls_object\n"
                                 "tl_depth:\n    .word 5\n";
    const std::string script = "SECTIONS\n{\n  .text 0x10000000 : { *(.text) }\n"
                               "  .tdata 0x20000000 : { *(.tdata) }\n}\n";
    std::string error;
    // The image is linked with a .tdata section so the linker marks tl_depth as a TLS object.
    const std::string image = testutil::LinkArmImage(dir, "tls.elf", assembly, script, &error);
    ASSERT_FALSE(image.empty()) << error;
    testutil::RunResult sym = testutil::RunProgram({"readelf", "-sW", image});
    // This checks the linker really produced a TLS entry, so the refusal below is about
    // thread-local storage.
    ASSERT_NE(sym.out.find("TLS     GLOBAL DEFAULT"), std::string::npos) << sym.out;

    // main is valid, but tl_depth alone makes the whole run fail without output.
    WriteFile(dir / "syms.txt", "main\ntl_depth\n");
    auto r = RunFwpost({"-R", image, dir / "syms.txt", "GCC", "--output", dir / "t.s"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("symbol tl_depth is thread-local"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(dir / "t.s"));

    WriteFile(dir / "syms.txt", "main\n");
    r = RunFwpost({"-R", image, dir / "syms.txt", "GCC", "--output", dir / "t.s"});
    EXPECT_EQ(r.status, 0) << r.out;
    // main sits at 0x10000000 as Thumb code, so its value carries the low bit: 0x10000001.
    EXPECT_NE(ReadFile(dir / "t.s").find(".equ main, 0x10000001"), std::string::npos);
}

TEST(CodeShare, DefaultOutputNameAndReplacingAnEarlierOutput) {
    TempDir dir;
    WriteFile(dir / "app.elf", ReadFile(Fixture("sample.elf")));
    WriteFile(dir / "syms.txt", "main\n");
    // The earlier app.s is much longer than the new text. The whole-file comparison below fails if
    // any of its old bytes remain.
    WriteFile(dir / "app.s", std::string(10000, 'x'));

    // Without --output, the output is named after the input: app.elf gives app.s in the same
    // directory.
    auto r = RunFwpost({"-R", dir / "app.elf", dir / "syms.txt", "IAR"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto symbols = ReadelfSymbols(Fixture("sample.elf"));
    EXPECT_EQ(ReadFile(dir / "app.s"), Expected(kToolchains[2], symbols, {"main"}));
    // No temporary file stays behind.
    EXPECT_EQ(testutil::ListDir(dir.path()),
              (std::vector<std::string>{"app.elf", "app.s", "syms.txt"}));
}

TEST(CodeShare, FailuresReportAndLeaveNoOutput) {
    struct Scenario {
        std::string elf, symbols, toolchain, output, message;
    };
    struct Case {
        const char* label;
        std::function<Scenario(const TempDir&)> make;
    };
    const std::string sample = Fixture("sample.elf");
    const std::string stripped = Fixture("stripped.elf");
    // The message for an image with neither table: four phrases after the path, starting with ": "
    // and a second space.
    const std::string allFour = ":  .symtab section not found. .symtab section has no data. "
                                ".strtab section not found. .strtab section has no data.";
    const Case cases[] = {
        {"toolchain words are case-sensitive",
         [&](const TempDir& d) {
             // TOOLCHAIN_HINT is a string literal, so adjacent literals join the hint onto the
             // message.
             return Scenario{sample, d / "syms.txt", "gcc", d / "out.s",
                             "Invalid toolchain: gcc" TOOLCHAIN_HINT};
         }},
        {"unknown toolchain",
         [&](const TempDir& d) {
             return Scenario{sample, d / "syms.txt", "KEIL", d / "out.s",
                             "Invalid toolchain: KEIL" TOOLCHAIN_HINT};
         }},
        {"missing symbols file",
         [&](const TempDir& d) {
             return Scenario{sample, d / "nosuch.txt", "GCC", d / "out.s",
                             "Error opening file: " + d / "nosuch.txt" +
                                 ": No such file or directory"};
         }},
        {"symbols file that cannot be read",
         [&](const TempDir& d) {
             EXPECT_EQ(::mkdir((d / "adir").c_str(), 0755), 0);
             return Scenario{sample, d / "adir", "GCC", d / "out.s",
                             "Error opening file: " + d / "adir" + ": Is a directory"};
         }},
        {"missing ELF file",
         [&](const TempDir& d) {
             return Scenario{d / "none.elf", d / "syms.txt", "GCC", d / "out.s",
                             d / "none.elf" + ": Failed to open " + d / "none.elf" +
                                 ": No such file or directory"};
         }},
        {"input that is not ELF",
         [&](const TempDir& d) {
             WriteFile(d / "text.elf", "just text\n");
             return Scenario{d / "text.elf", d / "syms.txt", "ARMCC", d / "out.s",
                             d / "text.elf" + ": " + d / "text.elf" + " is not an ELF file"};
         }},
        {"the ELF file is checked before the toolchain",
         [&](const TempDir& d) {
             // The ELF file and the toolchain are both wrong, and only the ELF error is reported.
             // With 1059 this fixes the order: open the ELF file, check the toolchain, then look
             // for the symbol table.
             return Scenario{d / "none.elf", d / "syms.txt", "gcc", d / "out.s",
                             d / "none.elf" + ": Failed to open " + d / "none.elf" +
                                 ": No such file or directory"};
         }},
        {"output directory missing",
         [&](const TempDir& d) {
             return Scenario{sample, d / "syms.txt", "IAR", d / "no/out.s",
                             "Cannot write " + d / "no/out.s" +
                                 ": No such file or directory\nhint: the directory \"" + d / "no" +
                                 "\" does not exist; create it first (mkdir -p)"};
         }},
        {"stripped image",
         [&](const TempDir& d) {
             return Scenario{stripped, d / "syms.txt", "ARMCC", d / "out.s", stripped + allFour};
         }},
        {"the toolchain is checked before the symbol table",
         [&](const TempDir& d) {
             // The stripped image would fail on its tables, but the bad toolchain is reported
             // first.
             return Scenario{stripped, d / "syms.txt", "iar", d / "out.s",
                             "Invalid toolchain: iar" TOOLCHAIN_HINT};
         }},
        {"string table but no symbol table",
         [&](const TempDir& d) {
             WriteFile(d / "nosym.elf", RenameSection(sample, ".symtab", 'X'));
             return Scenario{d / "nosym.elf", d / "syms.txt", "GCC", d / "out.s",
                             d / "nosym.elf" +
                                 ":  .symtab section not found. .symtab section has no data."};
         }},
        {"symbol table but no string table",
         [&](const TempDir& d) {
             WriteFile(d / "nostr.elf", RenameSection(sample, ".strtab", 'X'));
             return Scenario{d / "nostr.elf", d / "syms.txt", "IAR", d / "out.s",
                             d / "nostr.elf" +
                                 ":  .strtab section not found. .strtab section has no data."};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The symbols file is written before make, so a scenario can point elsewhere or add files
        // of its own.
        WriteFile(dir / "syms.txt", "main\nk_table\n");
        const Scenario s = c.make(dir);
        // The listing is taken after make, so files a scenario creates count as expected and only
        // new files fail the check.
        const auto before = testutil::ListDir(dir.path());

        auto r = RunFwpost({"-R", s.elf, s.symbols, s.toolchain, "--output", s.output});
        EXPECT_EQ(r.status, 1);
        // stdout must be exactly the message plus a newline, and stderr must be empty.
        EXPECT_EQ(r.out, s.message + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(FileExists(s.output));
        EXPECT_EQ(testutil::ListDir(dir.path()), before);
    }
}

// A name goes into the assembler text as it stands, so one that is not a plain symbol would
// write directives of its own: refused, naming it (control bytes escaped), and nothing written.
TEST(CodeShare, NamesThatAreNotPlainSymbolsAreRefused) {
    TempDir dir;
    // A name that would end the directive and add a .word of its own if written as it stands.
    const std::string injected = "x,y;.word 0xdeadbeef;y=2@";
    elfbuilder::ElfDesc desc;
    // The image gets a .text section to go with the symbols.
    desc.sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC, 0x10000000, std::string(16, 0)});
    const unsigned char global = GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE);
    // One plain name and five that break the rules in different ways: separators, an escape byte,
    // a leading digit, '?' and a blank.
    for (const std::string& name :
         {std::string("plain_Name.1$"), injected, std::string("esc\x1b[2Jape"),
          std::string("9lives"), std::string("ask?"), std::string("two words")})
        desc.symbols.push_back({name, 0x10000004, 0, global, SHN_ABS, -1});
    const std::string image = dir / "names.elf";
    ASSERT_EQ(elfbuilder::Build(image, desc), "");

    struct Case {
        const char* label;
        std::string name;
        const char* toolchain;
        std::string shown; // empty: accepted
    };
    const Case cases[] = {
        {"letters, digits, _, . and $", "plain_Name.1$", "GCC", ""},
        {"directives after a separator", injected, "GCC", injected},
        {"the same for ARMCC", injected, "ARMCC", injected},
        {"an escape byte is shown escaped", "esc\x1b[2Jape", "IAR", "esc\\x1b[2Jape"},
        {"a digit first", "9lives", "GCC", "9lives"},
        {"a blank", "two words", "ARMCC", "two words"},
        {"? is a symbol character for IAR", "ask?", "IAR", ""},
        {"but not for GCC", "ask?", "GCC", "ask?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        WriteFile(d / "syms.txt", c.name + "\n");
        const auto r =
            RunFwpost({"-R", image, d / "syms.txt", c.toolchain, "--output", d / "out.s"});
        // Accepted names must appear in the output together with the value all of them share.
        if (c.shown.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            const std::string text = ReadFile(d / "out.s");
            EXPECT_NE(text.find(c.name), std::string::npos) << text;
            EXPECT_NE(text.find("0x10000004"), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // The allowed characters are spelled out in the message. The IAR wording adds "; ? for
        // IAR" because IAR accepts '?'.
        EXPECT_EQ(r.out, image + ": symbol \"" + c.shown +
                             "\" is not a plain assembler symbol (letters, digits, _, . and $, not "
                             "starting with a digit" +
                             (std::string(c.toolchain) == "IAR" ? "; ? for IAR" : "") +
                             ") and cannot be written\n");
        EXPECT_FALSE(FileExists(d / "out.s"));
    }
}

TEST(CodeShare, EarlierOutputAfterAFailure) {
    TempDir dir;
    WriteFile(dir / "syms.txt", "main\n");
    // Refused before the output is touched: the earlier file stays as it was.
    WriteFile(dir / "out.s", "earlier\n");
    // "Gcc" fails the case-sensitive toolchain check before the output is opened, so the earlier
    // out.s keeps its content.
    auto r = RunFwpost(
        {"-R", Fixture("sample.elf"), dir / "syms.txt", "Gcc", "--output", dir / "out.s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid toolchain: Gcc" TOOLCHAIN_HINT "\n");
    EXPECT_EQ(ReadFile(dir / "out.s"), "earlier\n");

    // Failing once the output is under way: no output of this name remains at all.
    r = RunFwpost(
        {"-R", Fixture("stripped.elf"), dir / "syms.txt", "GCC", "--output", dir / "out.s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(".symtab section not found."), std::string::npos) << r.out;
    EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"syms.txt"}));
}

TEST(CodeShare, InputNamedLikeATemporaryIsOnlyRead) {
    TempDir dir;
    const std::string image = ReadFile(Fixture("sample.elf"));
    // The input is named after the output with .tmp appended. It must come out unchanged while
    // share.s is still written.
    WriteFile(dir / "share.s.tmp", image);
    WriteFile(dir / "syms.txt", "main\n");
    auto r = RunFwpost(
        {"-R", dir / "share.s.tmp", dir / "syms.txt", "GCC", "--output", dir / "share.s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "share.s.tmp"), image);
    EXPECT_NE(ReadFile(dir / "share.s").find(".global main\n"), std::string::npos);
}

TEST(CodeShare, DemoSymbolsFileCoversTheSampleImage) {
    // The symbols file shipped for the demo names symbols the sample image defines.
    TempDir dir;
    // FIXTURE_SRC_DIR names the source copy of the fixtures, where the demo's symbols file lives.
    const std::string list = ReadFile(std::string(FIXTURE_SRC_DIR) + "/sample_symbols.txt");
    const std::string text =
        Generate(Fixture("sample.elf"), std::string(FIXTURE_SRC_DIR) + "/sample_symbols.txt", "GCC",
                 dir / "out.s");
    std::istringstream in(list);
    // Generate already requires no warnings, so every listed name exists. Here each one must also
    // appear as its own .global line.
    for (std::string name; std::getline(in, name);)
        EXPECT_NE(text.find(".global " + name + "\n"), std::string::npos) << name;
}

} // namespace
