// Symbol lookup by index and by name, in every class and byte order.

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

using binforge::elf::KvElfFile;
using elfbuilder::ElfDesc;
using elfbuilder::Symbol;

namespace {

// Same widening as elsewhere: each char becomes one wchar_t of the same value.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// A record full of non-zero bytes, to see that failed lookups clear it.
GElf_Sym Dirty() {
    // Every byte is set to 0xA5, so any field a lookup zeroes stands out.
    GElf_Sym sym;
    std::memset(&sym, 0xA5, sizeof sym);
    return sym;
}

// Compares the whole record with zeros byte by byte.
bool IsClear(const GElf_Sym& sym) {
    GElf_Sym zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&sym, &zero, sizeof sym) == 0;
}

// Entries give name, value, size, info and section index in that order. "dup" appears first as a
// local and again as a global. "big" fills all 32 bits of value and size, so both byte orders and
// the 32-bit class carry full-width values. The absolute symbol gives no section index and is read
// back as SHN_ABS.
ElfDesc SymbolDesc(unsigned char elfClass, unsigned char byteOrder) {
    ElfDesc desc;
    desc.elfClass = elfClass;
    desc.byteOrder = byteOrder;
    desc.sections = {{".text", SHT_PROGBITS, SHF_ALLOC, 0x10000000, "code", 0, 4}};
    desc.symbols = {
        {"dup", 0x11, 0, GELF_ST_INFO(STB_LOCAL, STT_NOTYPE), 1},
        {"__kv_memory_0_start", 0x10000000, 0, GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE)},
        {"main", 0x10000001, 0x20, GELF_ST_INFO(STB_GLOBAL, STT_FUNC), 1},
        {"dup", 0x22, 0, GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1},
        {"big", 0xFEDCBA98, 0x12345678, GELF_ST_INFO(STB_GLOBAL, STT_OBJECT)},
    };
    return desc;
}

struct Variant {
    unsigned char elfClass;
    unsigned char byteOrder;
};

class SymbolVariantTest : public ::testing::TestWithParam<Variant> {};

// GetSymbol by name copies the first matching entry into sym and returns true.
TEST_P(SymbolVariantTest, FoundByNameAndByIndex) {
    testutil::TempDir dir;
    std::string path = dir / "sym.elf";
    ASSERT_EQ(elfbuilder::Build(path, SymbolDesc(GetParam().elfClass, GetParam().byteOrder)), "");
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());

    GElf_Sym sym = Dirty();
    ASSERT_TRUE(file.GetSymbol("main", &sym));
    EXPECT_EQ(sym.st_value, 0x10000001u);
    EXPECT_EQ(sym.st_size, 0x20u);
    EXPECT_EQ(GELF_ST_TYPE(sym.st_info), STT_FUNC);
    EXPECT_EQ(sym.st_shndx, 1u);
    ASSERT_TRUE(file.GetSymbol("big", &sym));
    EXPECT_EQ(sym.st_value, 0xFEDCBA98u);
    EXPECT_EQ(sym.st_size, 0x12345678u);
    ASSERT_TRUE(file.GetSymbol("__kv_memory_0_start", &sym));
    EXPECT_EQ(sym.st_value, 0x10000000u);
    EXPECT_EQ(sym.st_shndx, SHN_ABS);
    // A local and a global of one name: the lower index wins, binding is not looked at.
    ASSERT_TRUE(file.GetSymbol("dup", &sym));
    EXPECT_EQ(sym.st_value, 0x11u);

    // Prefixes, extensions and the empty name must all fail, and each failure leaves the record
    // zeroed rather than in its 0xA5 pattern.
    for (const char* absent : {"", "mai", "main2", "__kv_memory_0"}) {
        SCOPED_TRACE(absent);
        sym = Dirty();
        EXPECT_FALSE(file.GetSymbol(absent, &sym));
        EXPECT_TRUE(IsClear(sym));
    }

    // The same table walked by index.
    Elf_Data* symtab = file.GetFirstData(file.GetSection(".symtab"));
    Elf_Data* strtab = file.GetFirstData(file.GetSection(".strtab"));
    ASSERT_NE(symtab, nullptr);
    ASSERT_NE(strtab, nullptr);
    std::vector<std::string> names;
    // Index 0 is the null symbol, so the walk starts at 1 and stops where IsInDataRange turns
    // false. Each delivered record's name is read through the string table's data block.
    for (int i = 1; file.IsInDataRange(symtab, i); ++i) {
        if (file.GetSymbol(symtab, i, &sym))
            names.push_back(file.GetSymbolName(strtab, &sym));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"dup", "__kv_memory_0_start", "main", "dup", "big"}));
}

INSTANTIATE_TEST_SUITE_P(ClassesAndByteOrders, SymbolVariantTest,
                         ::testing::Values(Variant{ELFCLASS32, ELFDATA2LSB},
                                           Variant{ELFCLASS32, ELFDATA2MSB},
                                           Variant{ELFCLASS64, ELFDATA2LSB},
                                           Variant{ELFCLASS64, ELFDATA2MSB}));

// Nine symbols plus the null entry make ten entries: 160 bytes at 16 per 32-bit entry, 240 at 24
// per 64-bit entry.
TEST(SymbolIndex, RangeCountsWholeEntriesOfTheClass) {
    for (unsigned char elfClass : {ELFCLASS32, ELFCLASS64}) {
        SCOPED_TRACE(static_cast<int>(elfClass));
        testutil::TempDir dir;
        ElfDesc desc;
        desc.elfClass = elfClass;
        for (int i = 1; i <= 9; ++i)
            desc.symbols.push_back({"s" + std::to_string(i), static_cast<uint64_t>(i)});
        std::string path = dir / "ten.elf";
        ASSERT_EQ(elfbuilder::Build(path, desc), "");
        KvElfFile file(W(path));
        ASSERT_TRUE(file.Read(false).IsOK());
        Elf_Data* symtab = file.GetFirstData(file.GetSection(".symtab"));
        ASSERT_NE(symtab, nullptr);
        ASSERT_EQ(symtab->d_size, elfClass == ELFCLASS64 ? 240u : 160u);

        // Indices -1 to 11 cover a negative index, the null entry, both ends of the table and
        // beyond. Only 1 to 9 deliver a symbol, and every refusal zeroes the record.
        for (int i = -1; i <= 11; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(file.IsInDataRange(symtab, i), i >= 1 && i <= 10);
            GElf_Sym sym = Dirty();
            const bool delivered = file.GetSymbol(symtab, i, &sym);
            EXPECT_EQ(delivered, i >= 1 && i <= 9);
            if (delivered)
                EXPECT_EQ(sym.st_value, static_cast<uint64_t>(i));
            else
                EXPECT_TRUE(IsClear(sym));
        }
    }
}

// The string block is exactly 10 bytes: a leading zero, "good" plus its zero at offsets 1 to 5,
// and "tail" at 6 to 9 with no zero.
TEST(SymbolNames, NamesMustEndInsideTheStringBlock) {
    testutil::TempDir dir;
    ElfDesc desc;
    // The last name has no terminating zero before the end of the block.
    desc.strtab = std::string("\0good\0tail", 10);
    // The last field is the name offset into the block. 1 reads "good", 6 runs off the end, 10
    // equals the block size and 0x7FFFFFFF is far beyond, so only the first yields a name.
    desc.symbols = {
        {"", 0x1, 0, 0, SHN_ABS, 1},  // "good"
        {"", 0x2, 0, 0, SHN_ABS, 6},  // "tail" without its zero
        {"", 0x3, 0, 0, SHN_ABS, 10}, // at the block's size
        {"", 0x4, 0, 0, SHN_ABS, 0x7FFFFFFF},
    };
    std::string path = dir / "names.elf";
    ASSERT_EQ(elfbuilder::Build(path, desc), "");
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    Elf_Data* symtab = file.GetFirstData(file.GetSection(".symtab"));
    Elf_Data* strtab = file.GetFirstData(file.GetSection(".strtab"));
    ASSERT_NE(strtab, nullptr);
    ASSERT_EQ(strtab->d_size, 10u);

    const char* expected[] = {"good", "", "", ""};
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        GElf_Sym sym;
        ASSERT_TRUE(file.GetSymbol(symtab, i, &sym));
        EXPECT_EQ(file.GetSymbolName(strtab, &sym), expected[i - 1]);
    }
    GElf_Sym sym;
    // Lookup by name agrees: "good" is found with value 1, while "tail" and its prefix "tai" are
    // not.
    EXPECT_TRUE(file.GetSymbol("good", &sym));
    EXPECT_EQ(sym.st_value, 1u);
    EXPECT_FALSE(file.GetSymbol("tail", &sym));
    EXPECT_FALSE(file.GetSymbol("tai", &sym));
}

// Without a symbol table no lookup succeeds, and the record is still cleared.
TEST(SymbolNames, StrippedImageHasNoSymbols) {
    testutil::TempDir dir;
    ElfDesc desc;
    desc.sections = {{".text", SHT_PROGBITS, SHF_ALLOC, 0, "code", 0, 4}};
    std::string path = dir / "stripped.elf";
    ASSERT_EQ(elfbuilder::Build(path, desc), "");
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    GElf_Sym sym = Dirty();
    EXPECT_FALSE(file.GetSymbol("main", &sym));
    EXPECT_TRUE(IsClear(sym));
}

// Symbols of images made by the ARM cross tools, little- and big-endian, against nm.
TEST(SymbolNames, AgreeWithTheCrossToolsSymbolList) {
    // For each byte order, Thumb code is assembled, linked with a script that runs .data at
    // 0x08000000 but loads it at 0x10000100, and its symbols are listed with readelf.
    for (const char* endian : {"-EL", "-EB"}) {
        SCOPED_TRACE(endian);
        testutil::TempDir dir;
        testutil::WriteFile(dir / "app.s", "    .syntax unified\n"
                                           "    .thumb\n"
                                           "    .section .text\n"
                                           "    .global reset_handler\n"
                                           "    .type reset_handler, %function\n"
                                           "reset_handler:\n"
                                           "    nop\n"
                                           "    b reset_handler\n"
                                           "    .size reset_handler, . - reset_handler\n"
                                           "    .global __kv_memory_0_row_size\n"
                                           "    .set __kv_memory_0_row_size, 0x200\n"
                                           "    .section .data, \"aw\"\n"
                                           "    .global counter\n"
                                           "counter: .word 7\n");
        testutil::WriteFile(dir / "app.ld", "SECTIONS {\n"
                                            "  .text 0x10000000 : { *(.text) }\n"
                                            "  .data 0x08000000 : AT(0x10000100) { *(.data) }\n"
                                            "  __kv_memory_0_start = 0x10000000;\n"
                                            "}\n");
        ASSERT_EQ(
            testutil::RunProgram({"arm-none-eabi-as", endian, "-o", dir / "app.o", dir / "app.s"})
                .status,
            0);
        testutil::RunResult ld =
            testutil::RunProgram({"arm-none-eabi-ld", endian, "-T", dir / "app.ld", "-o",
                                  dir / "app.elf", dir / "app.o"});
        ASSERT_EQ(ld.status, 0) << ld.err;
        testutil::RunResult syms = testutil::RunProgram({"readelf", "-s", "-W", dir / "app.elf"});
        ASSERT_EQ(syms.status, 0);

        // Raw values of every uniquely named symbol, as listed by the independent reader.
        std::map<std::string, std::pair<uint64_t, int>> listed;
        std::istringstream lines(syms.out);
        std::string line;
        // Symbol rows begin with an index ending in ':'. Header lines and rows without a name,
        // such as the null entry, fail the field extraction or the digit check and are skipped.
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string num, value, size, type, bind, vis, ndx, name;
            if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) ||
                num.back() != ':' || !std::isdigit(static_cast<unsigned char>(num[0])))
                continue;
            if (type == "SECTION")
                continue; // listed under the section's name, not a symbol name
            // The count lets names listed more than once be skipped below, since GetSymbol by name
            // returns only the first.
            auto& entry = listed[name];
            // readelf prints st_value in hex unadjusted, including bit 0 of a Thumb function's
            // address, and GetSymbol must report the same raw value.
            entry.first = std::stoull(value, nullptr, 16);
            ++entry.second;
        }

        KvElfFile file(W(dir / "app.elf"));
        ASSERT_TRUE(file.Read(false).IsOK());
        int checked = 0;
        for (const auto& [name, entry] : listed) {
            if (entry.second != 1)
                continue;
            SCOPED_TRACE(name);
            GElf_Sym sym;
            ASSERT_TRUE(file.GetSymbol(name, &sym));
            EXPECT_EQ(sym.st_value, entry.first);
            ++checked;
        }
        EXPECT_GE(checked, 4); // reset_handler, counter, and both memory symbols at least
        GElf_Sym sym;
        // The .set symbol is absolute, so its value is the constant 0x200 rather than an address.
        ASSERT_TRUE(file.GetSymbol("__kv_memory_0_row_size", &sym));
        EXPECT_EQ(sym.st_value, 0x200u);
    }
}

} // namespace

namespace {

// Overwrites a 32-bit little-endian field of a file.
void Patch32(std::string& image, uint64_t offset, uint32_t value) {
    // Writes the low byte first, whatever the host's byte order.
    for (int i = 0; i < 4; ++i)
        image[offset + i] = static_cast<char>(value >> (8 * i));
}

// Damaged tables read as absent: no symbol, no name, and nothing read out of bounds.
TEST(DamagedTables, ReadAsAbsence) {
    testutil::TempDir dir;
    ElfDesc desc;
    desc.sections = {{".text", SHT_PROGBITS, SHF_ALLOC, 0, "code", 0, 4}};
    desc.symbols = {{"main", 0x10}};
    const std::string path = dir / "img.elf";
    ASSERT_EQ(elfbuilder::Build(path, desc), "");
    std::string image = testutil::ReadFile(path);
    // e_shoff sits at byte 32 of a 32-bit little-endian header. Only its low two bytes are read,
    // which is enough while the table starts below 64 KiB.
    const uint32_t shoff = static_cast<uint8_t>(image[32]) | static_cast<uint8_t>(image[33]) << 8;
    // Sections: null, .text, .symtab, .strtab, .shstrtab; 40 bytes per 32-bit header.
    Patch32(image, shoff + 1 * 40 + 0, 0x7FFFFFF0);  // .text: name offset far outside
    // Within a 32-bit section header, sh_name is at byte 0 and sh_offset at byte 16. So the two
    // patches hit .text's name offset and .symtab's content offset.
    Patch32(image, shoff + 2 * 40 + 16, 0x7FFFFF00); // .symtab: content beyond the file
    const std::string damaged = dir / "damaged.elf";
    testutil::WriteFile(damaged, image);

    // Read still succeeds on the damaged file. The bad name offset reads as "", so .text cannot be
    // found by name. .symtab's content lying beyond the file gives no data block, so symbol lookup
    // fails and clears the record.
    KvElfFile file(W(damaged));
    ASSERT_TRUE(file.Read(false).IsOK());
    EXPECT_STREQ(file.GetString(file.m_shdrs[1].sh_name), "");
    EXPECT_EQ(binforge::elf::GetSectionEx(&file, ".text"), nullptr);
    Elf_Scn* symtab = file.GetSection(".symtab");
    ASSERT_NE(symtab, nullptr);
    EXPECT_EQ(file.GetFirstData(symtab), nullptr);
    GElf_Sym sym = Dirty();
    EXPECT_FALSE(file.GetSymbol("main", &sym));
    EXPECT_TRUE(IsClear(sym));
    // A null data block is accepted by the index check, the lookup by index and the name lookup,
    // and each answers as absent.
    EXPECT_FALSE(file.IsInDataRange(nullptr, 1));
    EXPECT_FALSE(file.GetSymbol(nullptr, 1, &sym));
    EXPECT_EQ(file.GetSymbolName(nullptr, &sym), "");

    // The allocation report still runs on it and counts what it can see.
    testutil::RunResult r = testutil::RunFwpost({"-A", damaged});
    // The report still counts 4 bytes of code from the allocated section, even though that
    // section's name can no longer be read.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "code:4\tsram:0\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
