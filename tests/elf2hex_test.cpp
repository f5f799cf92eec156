// ELF-to-HEX conversion. Row alignment is checked as a table on the function itself; whole
// conversions are read back by srec_info/srec_cat and compared with bytes taken from the image
// by readelf, nm and objcopy, never by the code under test.
#include "convert/kvelf2hex.h"
#include "helpers/armlink.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using binforge::elf::KvElfFile;
using fwpost::MemoryTriple;
using fwpost::RegionLists;
using fwpost::RegionPair;

namespace {

using testutil::Fixture;

std::wstring W(const std::string& s) {
    return binforge::str_to_wstr(s);
}

using testutil::Lines;

using testutil::Words;

uint64_t Hex(const std::string& s) {
    return std::stoull(s, nullptr, 16);
}

// ---------------------------------------------------------------------------------------------
// Row alignment and group forming.

struct AlignCase {
    const char* name;
    RegionLists regions;
    std::vector<MemoryTriple> memories;
    RegionLists expected;
};

// Each case lists one segment list per memory and the row-aligned groups expected for it. Groups
// are row-aligned: the start is rounded down and the end rounded up to the memory's row size. A
// segment joins the current group when its raw start is at or below the previous segment's raised
// end. For example, 0x10000000+0x10 with rows of 0x200 is raised to end at 0x10000200, so a
// segment at 0x10000200 merges into one 0x400 group, while one at 0x10000201 starts a new group at
// 0x10000200.
TEST(AlignRegionsToFullRows, FormsRowAlignedGroups) {
    const MemoryTriple rows512{0x10000000, 0x100000, 0x200};
    const MemoryTriple rows256{0x10000000, 0x100000, 0x100};
    // Nested case: the inner segment is raised only to 0x10000200, so 0x10001000 starts a new
    // group even though the outer group ends there. Equal-address case: if the 0x10 segment were
    // sorted first, the last raised end would be 0x10000300 and the third segment would merge, so
    // the expected result depends on a stable sort. Row size 0 case: 0x10000003+0x11 ends at
    // 0x10000014, where the next segment starts, giving 0x15 bytes.
    const std::vector<AlignCase> cases = {
        {"a byte past a row end takes the whole next row",
         {{{0x10000000, 0x1001}}},
         {rows512},
         {{{0x10000000, 0x1200}}}},
        {"separate rows stay separate groups",
         {{{0x10000000, 0x10}, {0x10000400, 0x10}}},
         {rows512},
         {{{0x10000000, 0x200}, {0x10000400, 0x200}}}},
        {"touching segments merge",
         {{{0x10000000, 0x100}, {0x10000100, 0x100}}},
         {rows256},
         {{{0x10000000, 0x200}}}},
        {"a segment starting at the previous raised end merges",
         {{{0x10000000, 0x10}, {0x10000200, 0x10}}},
         {rows512},
         {{{0x10000000, 0x400}}}},
        {"a segment starting one byte later does not",
         {{{0x10000000, 0x10}, {0x10000201, 0x10}}},
         {rows512},
         {{{0x10000000, 0x200}, {0x10000200, 0x200}}}},
        {"a segment inside another continues the group only to its own raised end",
         {{{0x10000000, 0x1000}, {0x10000100, 0x8}, {0x10001000, 0x100}}},
         {rows256},
         {{{0x10000000, 0x1000}, {0x10001000, 0x100}}}},
        {"input in any order is sorted by address",
         {{{0x10000400, 0x10}, {0x10000000, 0x10}, {0x10000210, 0x4}}},
         {rows512},
         {{{0x10000000, 0x200}, {0x10000200, 0x400}}}},
        {"equal addresses keep their table order",
         {{{0x10000000, 0x300}, {0x10000000, 0x10}, {0x10000300, 0x10}}},
         {rows256},
         {{{0x10000000, 0x300}, {0x10000300, 0x100}}}},
        {"each memory uses its own row size, even after a memory without segments",
         {{}, {{0x90200000, 0x50}}, {{0x20000010, 0x10}}},
         {rows512, {0x90200000, 0x8000, 0x40}, {0x20000000, 0x1000, 0x1000}},
         {{}, {{0x90200000, 0x80}}, {{0x20000000, 0x1000}}}},
        {"row size 0 keeps the segments' own extents",
         {{{0x10000003, 0x11}, {0x10000014, 0x4}, {0x10000020, 0x1}}},
         {{0x10000000, 0x1000, 0}},
         {{{0x10000003, 0x15}, {0x10000020, 0x1}}}},
        {"a segment without bytes off a row boundary takes its row",
         {{{0x1000010C, 0}}},
         {rows512},
         {{{0x10000000, 0x200}}}},
        {"a segment without bytes on a row boundary yields an empty group",
         {{{0x10000200, 0}}},
         {rows512},
         {{{0x10000200, 0}}}},
    };
    // SCOPED_TRACE attaches the case name to every failure in this iteration, so a failing row of
    // the table can be identified.
    for (const AlignCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fwpost::AlignRegionsToFullRows(c.regions, c.memories), c.expected);
    }
}

// Builds a program header whose physical and virtual addresses are the same and whose file and
// memory sizes are equal. It only sets the fields the converter reads here.
GElf_Phdr Segment(uint64_t paddr, uint64_t filesz, uint32_t type = PT_LOAD, uint64_t offset = 0) {
    GElf_Phdr phdr{};
    phdr.p_type = type;
    phdr.p_offset = offset;
    phdr.p_paddr = paddr;
    phdr.p_vaddr = paddr;
    phdr.p_filesz = filesz;
    phdr.p_memsz = filesz;
    return phdr;
}

// Expected result: memory 0 gets its segments whole and in table order. These include the
// zero-byte PT_LOAD and processor-specific type 0x70000001, but not PT_NOTE. The 0x10000F00
// segment, which crosses into memory 1, is listed whole in both memories and is not clipped. The
// segment at 0x20000000 lies in no memory, and memory 2 is left empty.
TEST(GetUsedRegions, WholeSegmentsPerMemoryInTableOrder) {
    // A real fixture is read so the file object is valid, and then its program headers are
    // replaced with hand-made ones.
    KvElfFile file(W(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    file.m_phdrs = {Segment(0x10000F00, 0x200),         Segment(0x10000000, 0x10),
                    Segment(0x10000100, 0, PT_LOAD),    Segment(0x10000040, 8, 0x70000001),
                    Segment(0x10000080, 0x10, PT_NOTE), Segment(0x20000000, 0x10)};
    const std::vector<MemoryTriple> mems{
        {0x10000000, 0x1000, 0x200}, {0x10001000, 0x1000, 0x40}, {0x30000000, 0x1000, 0x40}};
    const RegionLists expected{
        {{0x10000F00, 0x200}, {0x10000000, 0x10}, {0x10000100, 0}, {0x10000040, 8}},
        {{0x10000F00, 0x200}},
        {}};
    EXPECT_EQ(fwpost::GetUsedRegions(file, mems), expected);
}

// ---------------------------------------------------------------------------------------------
// Independent view of an image: readelf, nm and objcopy.

struct Seg {
    // File offset, physical address and file size, as readelf prints them.
    uint64_t offset, paddr, filesz;
};

// Parses readelf's program header table. Each row's words are Type, Offset, VirtAddr, PhysAddr,
// FileSiz and so on. Only LOAD rows and type 0x70000001 are kept; readelf prints the latter as
// EXIDX or LOPROC+0x1. This matches the segment types GetUsedRegions keeps.
std::vector<Seg> ReadSegments(const std::string& image) {
    testutil::RunResult r = testutil::RunProgram({"readelf", "-lW", image});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Seg> segs;
    for (const std::string& line : Lines(r.out)) {
        std::vector<std::string> w = Words(line);
        if (w.size() >= 6 && (w[0] == "LOAD" || w[0] == "EXIDX" || w[0] == "LOPROC+0x1"))
            segs.push_back({Hex(w[1]), Hex(w[3]), Hex(w[4])});
    }
    return segs;
}

// Recovers the memory triples from the linker-script symbols __kv_memory_N_start, _length and
// _row_size. Each symbol's value is the parameter itself.
std::vector<MemoryTriple> ReadMemories(const std::string& image) {
    testutil::RunResult r = testutil::RunProgram({"readelf", "-sW", image});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, uint64_t> symbols;
    for (const std::string& line : Lines(r.out)) {
        std::vector<std::string> w = Words(line);
        // Symbol rows have eight words, from Num: through Name. The column header is skipped. When
        // a name appears more than once, the first value wins.
        if (w.size() == 8 && w[0] != "Num:" && w[0].back() == ':' && symbols.count(w[7]) == 0)
            symbols[w[7]] = Hex(w[1]);
    }
    std::vector<MemoryTriple> mems;
    // Numbering starts at 0 and stops at the first N that lacks any of its three symbols, so a gap
    // ends the list.
    for (int n = 0;; ++n) {
        const std::string p = "__kv_memory_" + std::to_string(n);
        if (!symbols.count(p + "_start") || !symbols.count(p + "_length") ||
            !symbols.count(p + "_row_size"))
            break;
        mems.emplace_back(symbols[p + "_start"], symbols[p + "_length"], symbols[p + "_row_size"]);
    }
    return mems;
}

struct Section {
    // Truncated to 32 bits, which is the range the HEX byte maps use.
    uint32_t address;
    std::string bytes;
};

// Sections by name, from readelf's section table and the file's bytes.
std::map<std::string, Section> ReadSections(const std::string& image) {
    // Section rows look like "[ 1] .name TYPE addr off size ...". The index may contain a blank,
    // so the words are taken after ']'. That gives Name, Type, Address, Off and Size. Lines
    // without brackets and the "[Nr] Name" header are skipped.
    testutil::RunResult r = testutil::RunProgram({"readelf", "-SW", image});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string file = testutil::ReadFile(image);
    std::map<std::string, Section> sections;
    for (const std::string& line : Lines(r.out)) {
        const size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos)
            continue;
        std::vector<std::string> w = Words(line.substr(close + 1));
        if (w.size() < 5 || w[0] == "Name")
            continue;
        const uint64_t offset = Hex(w[3]), size = Hex(w[4]);
        // A NOBITS section has no bytes in the file, so it reads as zeros of its size.
        sections[w[0]] = {static_cast<uint32_t>(Hex(w[2])),
                          w[1] == "NOBITS" ? std::string(size, '\0') : file.substr(offset, size)};
    }
    return sections;
}

using ByteMap = std::map<uint32_t, uint8_t>;

// What the HEX file must hold: whole rows of every memory that a segment's bytes touch, with
// the segment bytes over the fill, then the special sections.
ByteMap ExpectedBytes(const std::string& image, std::vector<MemoryTriple> mems, uint8_t fill) {
    const std::string file = testutil::ReadFile(image);
    const std::vector<Seg> segs = ReadSegments(image);
    ByteMap expected;
    for (const MemoryTriple& m : mems) {
        const uint64_t start = std::get<0>(m), end = start + std::get<1>(m);
        // Row size 0 is treated as 1, so only the bytes a segment covers become fill. This matches
        // how the converter keeps segments' own extents.
        const uint64_t row = std::get<2>(m) == 0 ? 1 : std::get<2>(m);
        for (const Seg& s : segs) {
            // Segments without file bytes, or lying wholly outside this memory, add nothing.
            if (s.filesz == 0 || s.paddr + s.filesz <= start || s.paddr >= end)
                continue;
            // Every row the segment touches is filled using this memory's row size, including rows
            // past the memory's end. For example, .c at 0x1000FFF0 (0x20 bytes) under rows of
            // 0x200 fills 0x1000FE00..0x100101FF.
            for (uint64_t a = s.paddr / row * row; a < (s.paddr + s.filesz + row - 1) / row * row;
                 ++a)
                expected[static_cast<uint32_t>(a)] = fill;
        }
    }
    // Segment bytes are laid over the fill only where a row was marked. A segment outside every
    // memory therefore stays out of the expected bytes.
    for (const Seg& s : segs)
        for (uint64_t i = 0; i < s.filesz; ++i) {
            auto it = expected.find(static_cast<uint32_t>(s.paddr + i));
            if (it != expected.end())
                it->second = static_cast<uint8_t>(file[s.offset + i]);
        }
    const std::map<std::string, Section> sections = ReadSections(image);
    // Special sections go in at their own addresses, whatever the memories are.
    for (const char* name : {".kvchecksum", ".kvflashprotect", ".kvmeta", ".kvchipprotect"}) {
        auto it = sections.find(name);
        if (it == sections.end())
            continue;
        std::string bytes = it->second.bytes;
        // Chip protection contributes exactly one byte. A longer section is cut to its first byte,
        // and an empty one becomes 0x00.
        if (std::string(name) == ".kvchipprotect")
            bytes.resize(1, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            expected[it->second.address + static_cast<uint32_t>(i)] =
                static_cast<uint8_t>(bytes[i]);
    }
    return expected;
}

// Inclusive address ranges of the contiguous runs of a byte map.
std::vector<std::pair<uint32_t, uint32_t>> Ranges(const ByteMap& bytes) {
    // The map iterates in ascending address order, so runs can be built in one pass. For example,
    // keys {5,6,7,9} give (5,7) and (9,9).
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const auto& kv : bytes) {
        if (!ranges.empty() && ranges.back().second + 1 == kv.first)
            ranges.back().second = kv.first;
        else
            ranges.emplace_back(kv.first, kv.first);
    }
    return ranges;
}

// The HEX file as srec_cat reads it, from its dump: each line holds an address and up to 16
// byte columns, blank where the file has no byte.
ByteMap ReadBackHex(const std::string& hex) {
    // srec_cat's hex dump lines are "address: b0 b1 ... b15  #text". Each byte column is three
    // characters wide and starts two characters after the colon.
    testutil::RunResult dump =
        testutil::RunProgram({"srec_cat", hex, "-Intel", "-o", "-", "-HEX_Dump"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    ByteMap bytes;
    for (const std::string& line : Lines(dump.out)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const uint64_t address = Hex(line.substr(0, colon));
        const size_t end = line.find('#');
        for (size_t i = 0; i < 16; ++i) {
            const size_t column = colon + 2 + 3 * i;
            // Columns at or past the '#' text part, and blank columns, are gaps in the file.
            if (column + 2 > end || line[column] == ' ')
                continue;
            // emplace fails when the address already has a byte, which would mean the dump listed
            // it twice.
            const auto previous = bytes.emplace(static_cast<uint32_t>(address + i),
                                                static_cast<uint8_t>(Hex(line.substr(column, 2))));
            EXPECT_TRUE(previous.second) << "address listed twice: " << line;
        }
    }
    return bytes;
}

void ExpectSameBytes(const ByteMap& actual, const ByteMap& expected) {
    // Equal runs mean both maps hold the same addresses, so the find below always succeeds. If the
    // runs differ, ASSERT returns before that.
    ASSERT_EQ(Ranges(actual), Ranges(expected));
    size_t differences = 0;
    for (const auto& kv : expected) {
        auto it = actual.find(kv.first);
        // Every difference is counted, but only the first five are printed.
        if (it->second != kv.second && ++differences <= 5)
            ADD_FAILURE() << std::hex << "byte at 0x" << kv.first << " is 0x" << int(it->second)
                          << ", expected 0x" << int(kv.second);
    }
    EXPECT_EQ(differences, 0u);
}

// Data records in file order, with their full addresses; checks every record's checksum.
struct Record {
    // Full 32-bit address: the current extended-linear base plus the record's 16-bit offset.
    uint32_t address;
    std::vector<uint8_t> data;
};

// Each line ":LLAAAATT...CC" is decoded into bytes. The sum of all its bytes, checksum included,
// must be 0 modulo 256. The length byte plus five (length, two address bytes, type, checksum) must
// equal the byte count.
std::vector<Record> ParseRecords(const std::string& text) {
    std::vector<Record> records;
    uint32_t base = 0;
    for (const std::string& line : Lines(text)) {
        EXPECT_EQ(line[0], ':');
        std::vector<uint8_t> b;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            b.push_back(static_cast<uint8_t>(Hex(line.substr(i, 2))));
        uint8_t sum = 0;
        for (uint8_t v : b)
            sum = static_cast<uint8_t>(sum + v);
        EXPECT_EQ(sum, 0) << line;
        EXPECT_EQ(b.size(), b[0] + 5u) << line;
        // Type 4 sets the upper 16 address bits. For example, ":020000041000EA" sets the base to
        // 0x10000000. Type 0 is a data record, and all other types are ignored.
        if (b[3] == 4)
            base = static_cast<uint32_t>(b[4] << 24 | b[5] << 16);
        else if (b[3] == 0)
            records.push_back({base + (b[1] << 8 | b[2]), {b.begin() + 4, b.end() - 1}});
    }
    return records;
}

// Index of the first record holding `address`, or -1.
int RecordIndex(const std::vector<Record>& records, uint32_t address) {
    for (size_t i = 0; i < records.size(); ++i)
        if (address >= records[i].address && address - records[i].address < records[i].data.size())
            return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Whole conversions.

struct ImageCase {
    // Fixture name, the fill byte passed to elf2hex, and whether the image lacks memory symbols.
    const char* image;
    uint8_t fill;
    bool defaultMemory;
};

// Each fixture's expected bytes come only from readelf and the image's bytes. The HEX file is read
// back through srec_cat. The fill bytes differ from case to case, so a wrong fill value shows.
TEST(Elf2Hex, LinkedImagesReadBackAsSegmentBytesPlusFill) {
    const ImageCase cases[] = {
        {"sample_meta.elf", 0x00, false}, // two memories and all four special sections
        {"sample_be.elf", 0xFF, false},
        {"sample64.elf", 0x5C, false},
        {"nomem.elf", 0xA7, true}, // no memory symbols: one memory of 1 MiB at 0x10000000
    };
    testutil::TempDir dir;
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = Fixture(c.image);
        std::vector<MemoryTriple> mems = ReadMemories(image);
        if (c.defaultMemory) {
            ASSERT_TRUE(mems.empty());
            // This is the memory the default-memory case expects the converter to use when no
            // symbols are found.
            mems = {{0x10000000, 0x100000, 256}};
        } else {
            ASSERT_FALSE(mems.empty());
        }
        const ByteMap expected = ExpectedBytes(image, mems, c.fill);

        const std::string hex = dir / "out.hex";
        KvElfFile file(W(image));
        ASSERT_TRUE(file.Read(false).IsOK());
        binforge::KvErr err = fwpost::elf2hex(file, W(hex), c.fill);
        ASSERT_TRUE(err.IsOK()) << binforge::wstr_to_str(err.m_message);
        // A successful conversion must leave no temporary file next to the HEX file.
        EXPECT_FALSE(testutil::FileExists(hex + ".tmp"));
        ExpectSameBytes(ReadBackHex(hex), expected);
    }
}

// Checks the exact runs in the HEX file for the image without memory symbols. Any segment outside
// the default memory must be absent.
TEST(Elf2Hex, DefaultMemoryLeavesOutEverythingElse) {
    testutil::TempDir dir;
    const std::string hex = dir / "out.hex";
    KvElfFile file(W(Fixture("nomem.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    ASSERT_TRUE(fwpost::elf2hex(file, W(hex), 0xA7).IsOK());
    const ByteMap bytes = ReadBackHex(hex);
    // Flash data in 256-byte rows (so the metadata, signature and table rows do not touch);
    // the EEPROM and customer NVL segments are absent; the two special sections follow.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {0x10000000, 0x100001FF}, {0x10001000, 0x100010FF}, {0x10001200, 0x100012FF},
        {0x10001400, 0x100014FF}, {0x10001600, 0x100016FF}, {0x90400000, 0x9040003F},
        {0x90600000, 0x90600000}};
    EXPECT_EQ(Ranges(bytes), expected);
}

// An image with three memories, one segment crossing from the first into the second, and the
// special sections placed below all memories in the reverse of their copy order.
const char* const kRowsScript = R"(
__kv_memory_0_start = 0x10000000; __kv_memory_0_length = 0x10000; __kv_memory_0_row_size = 0x200;
__kv_memory_1_start = 0x10010000; __kv_memory_1_length = 0x10000; __kv_memory_1_row_size = 0x40;
__kv_memory_2_start = 0x20000000; __kv_memory_2_length = 0x1000;  __kv_memory_2_row_size = 0x100;
PHDRS { a PT_LOAD; b PT_LOAD; c PT_LOAD; chip PT_LOAD; meta PT_LOAD; flash PT_LOAD; sum PT_LOAD; }
SECTIONS
{
  .a 0x10000000 : { KEEP(*(.a)) } :a
  .b 0x10002010 : { KEEP(*(.b)) } :b
  .c 0x1000FFF0 : { KEEP(*(.c)) } :c
  .kvchipprotect 0x100 : { KEEP(*(.kvchipprotect)) } :chip
  .kvmeta 0x200 : { KEEP(*(.kvmeta)) } :meta
  .kvflashprotect 0x300 : { KEEP(*(.kvflashprotect)) } :flash
  .kvchecksum 0x400 : { KEEP(*(.kvchecksum)) } :sum
}
)";

// Section sizes: .a is 0x1001 bytes, one byte past 0x1000. .b is 0x10 bytes, .c is 0x20 bytes, and
// .kvchipprotect is four bytes, of which only the first should reach the HEX file. .kvmeta is 0xC
// bytes, .kvflashprotect is 0x40 bytes and .kvchecksum is two bytes.
std::string RowsAssembly() {
    using testutil::AsmBytes;
    using testutil::PatternBytes;
    return "    .section .a, \"a\"\n" + AsmBytes(PatternBytes(0x1001, 1)) +
           "    .section .b, \"a\"\n" + AsmBytes(PatternBytes(0x10, 2)) +
           "    .section .c, \"a\"\n" + AsmBytes(PatternBytes(0x20, 3)) +
           "    .section .kvchipprotect, \"a\"\n    .byte 0x11, 0x22, 0x33, 0x44\n" +
           "    .section .kvmeta, \"a\"\n" + AsmBytes(PatternBytes(0xC, 4)) +
           "    .section .kvflashprotect, \"a\"\n" + AsmBytes(PatternBytes(0x40, 5)) +
           "    .section .kvchecksum, \"a\"\n    .byte 0xC1, 0xC2\n";
}

// In memory 0 (rows of 0x200), .a ends at 0x10001001 and is raised to 0x10001200. .b at 0x10002010
// takes the row 0x10002000..0x100021FF. .c spans 0x1000FFF0..0x1001000F, which memory 0 covers as
// 0x1000FE00..0x100101FF. Memory 1 (rows of 0x40) covers only 0x1000FFC0..0x1001003F, inside
// memory 0's run. Memory 2 has no segments.
TEST(Elf2Hex, RowsPerMemoryAndSpecialSectionsLast) {
    testutil::TempDir dir;
    std::string error;
    const std::string image =
        testutil::LinkArmImage(dir, "rows.elf", RowsAssembly(), kRowsScript, &error);
    ASSERT_FALSE(image.empty()) << error;
    const std::string hex = dir / "rows.hex";
    KvElfFile file(W(image));
    ASSERT_TRUE(file.Read(false).IsOK());
    ASSERT_TRUE(fwpost::elf2hex(file, W(hex), 0xEE).IsOK());

    const ByteMap bytes = ReadBackHex(hex);
    ExpectSameBytes(bytes, ExpectedBytes(image, ReadMemories(image), 0xEE));
    // Spelled out: the 0x1001-byte segment fills rows up to 0x100011FF; its last byte is at
    // 0x10001000 and the rest of that row is fill; the next segment sits in its own row.
    const std::vector<std::pair<uint32_t, uint32_t>> ranges{
        {0x100, 0x100},           {0x200, 0x20B},           {0x300, 0x33F},          {0x400, 0x401},
        {0x10000000, 0x100011FF}, {0x10002000, 0x100021FF}, {0x1000FE00, 0x100101FF}};
    EXPECT_EQ(Ranges(bytes), ranges);
    EXPECT_EQ(bytes.at(0x10001000), testutil::PatternBytes(0x1001, 1)[0x1000]);
    EXPECT_EQ(bytes.at(0x10001001), 0xEE);
    EXPECT_EQ(bytes.at(0x100011FF), 0xEE);
    EXPECT_EQ(bytes.at(0x100), 0x11); // only the first byte of the chip protection section

    const std::vector<Record> records = ParseRecords(testutil::ReadFile(hex));
    // Memory data first, memory by memory; the crossing segment is written for each memory
    // with that memory's rows (0x200 in the first, 0x40 in the second).
    const int first = RecordIndex(records, 0x10000000);
    const int second = RecordIndex(records, 0x10002000);
    const int crossing = RecordIndex(records, 0x1000FE00);
    ASSERT_GE(first, 0);
    EXPECT_LT(first, second);
    EXPECT_LT(second, crossing);
    // 0x1000FFC0 starts a record both in memory 0's pass over the crossing run and in memory 1's
    // own pass, so it is found twice.
    std::vector<int> rowStarts; // records at 0x1000FFC0: one per memory
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].address == 0x1000FFC0)
            rowStarts.push_back(static_cast<int>(i));
    ASSERT_EQ(rowStarts.size(), 2u);
    const int inSecondMemory = rowStarts[1];
    // The first 0x1000FFC0 record belongs to memory 0's run, which begins at 0x1000FE00.
    EXPECT_LT(crossing, rowStarts[0]);
    ASSERT_LT(inSecondMemory + 2, static_cast<int>(records.size()));
    // Memory 0's run ends at 0x100101FF, so memory 1 starts a fresh pass over addresses already
    // written.
    EXPECT_EQ(records[inSecondMemory - 1].address, 0x100101C0u); // end of the first memory's rows
    // Memory 1's two rows of 0x40 are 0x1000FFC0 and 0x10010000.
    EXPECT_EQ(records[inSecondMemory + 1].address, 0x10010000u); // last row of the second
    EXPECT_EQ(records[inSecondMemory + 1].data.size(), 0x40u);
    EXPECT_EQ(records[inSecondMemory + 2].address, 0x400u); // then the special sections
    EXPECT_EQ(records.back().address, 0x100u);
    // The specials follow all memory data, in their fixed order, whatever their addresses.
    const int checksum = RecordIndex(records, 0x400);
    const int flashprot = RecordIndex(records, 0x300);
    const int meta = RecordIndex(records, 0x200);
    const int chip = RecordIndex(records, 0x100);
    // The specials come in the order checksum, flash protection, metadata, chip protection. This
    // is the reverse of their ascending addresses.
    EXPECT_EQ(inSecondMemory + 2, checksum);
    EXPECT_LT(checksum, flashprot);
    EXPECT_LT(flashprot, meta);
    EXPECT_LT(meta, chip);
    EXPECT_EQ(chip + 1, static_cast<int>(records.size()));
    EXPECT_EQ(records[chip].data, std::vector<uint8_t>{0x11});
}

// Each case links a one-byte .text and a chip protection section placed at 0x90600000. The section
// is copied with a limit of 1 and with no limit. With the limit, every case yields one record
// holding one byte, and an empty or content-less section gives 0x00.
TEST(CopySectionToHex, ChipProtectionIsExactlyOneByte) {
    struct ChipCase {
        const char* name;
        std::string assembly; // contents of the chip protection section
        std::string script;   // its output section
        uint8_t expected;
    };
    const std::vector<ChipCase> cases = {
        {"four bytes give the first", "    .byte 0x5A, 0x01, 0x02, 0x03\n",
         ".kvchipprotect 0x90600000 : { KEEP(*(.kvchipprotect)) }", 0x5A},
        {"an empty section gives 0x00", "",
         ".kvchipprotect 0x90600000 : { KEEP(*(.kvchipprotect)) __chip_end = .; }", 0x00},
        {"a section without file contents gives 0x00", "",
         ".kvchipprotect 0x90600000 (NOLOAD) : { . += 4; }", 0x00},
    };
    testutil::TempDir dir;
    int n = 0;
    for (const ChipCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::string image = testutil::LinkArmImage(
            dir, "chip" + std::to_string(n++) + ".elf",
            "    .text\n    .byte 1\n    .section .kvchipprotect, \"a\"\n" + c.assembly,
            "SECTIONS { .text 0x08000000 : { *(.text) } " + c.script + " }", &error);
        ASSERT_FALSE(image.empty()) << error;
        KvElfFile file(W(image));
        ASSERT_TRUE(file.Read(false).IsOK());
        binforge::hex::KvHexFile hex;
        ASSERT_TRUE(binforge::elf::CopySectionToHex(file, &hex, ".kvchipprotect", 1).IsOK());
        // Without a limit the whole section is copied.
        binforge::hex::KvHexFile whole;
        ASSERT_TRUE(binforge::elf::CopySectionToHex(file, &whole, ".kvchipprotect",
                                                    binforge::elf::NO_SIZE_LIMIT)
                        .IsOK());
        std::ostringstream text, wholeText;
        ASSERT_TRUE(hex.Write(text).IsOK());
        ASSERT_TRUE(whole.Write(wholeText).IsOK());
        const std::vector<Record> records = ParseRecords(text.str());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].address, 0x90600000u);
        EXPECT_EQ(records[0].data, std::vector<uint8_t>{c.expected});
        size_t wholeBytes = 0;
        for (const Record& r : ParseRecords(wholeText.str()))
            wholeBytes += r.data.size();
        // Without a limit, the four-byte section gives 4 bytes and the NOLOAD section gives its 4
        // bytes as zeros. The empty section gives none.
        EXPECT_EQ(wholeBytes, c.assembly.empty()
                                  ? (c.script.find("NOLOAD") != std::string::npos ? 4u : 0u)
                                  : 4u);
    }

    // A section that is missing adds nothing and is no error.
    KvElfFile file(W(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    binforge::hex::KvHexFile hex;
    ASSERT_TRUE(binforge::elf::CopySectionToHex(file, &hex, ".kvmeta", 1).IsOK());
    EXPECT_EQ(hex.LineCount(), 0u);
}

// Writes an image holding just `section`, in the given class (64-bit ones big-endian). The
// description type is taken from the builder's own signature.
template <class Desc>
std::string BuildOneSection(std::string (*build)(const std::string&, const Desc&),
                            const std::string& path, unsigned char elfClass,
                            const elfbuilder::Section& section) {
    Desc desc;
    desc.elfClass = elfClass;
    // Across the two classes, both byte orders are exercised.
    desc.byteOrder = elfClass == ELFCLASS64 ? ELFDATA2MSB : ELFDATA2LSB;
    desc.sections = {section};
    return build(path, desc);
}

// Each case runs for both ELF classes. A NOBITS section of 0x100001 bytes fails even with
// NO_SIZE_LIMIT, with the message shown. A 3-byte one reads as three zeros. A section named
// ".kvmeta 2" is found when ".kvmeta" is requested.
TEST(CopySectionToHex, SectionsShapedByHand) {
    struct HandCase {
        const char* name;
        elfbuilder::Section section;
        const char* wanted;
        std::string error; // empty: success
        std::vector<uint8_t> bytes;
    };
    // An allocated section with the given bytes. Its type is left at the builder's default.
    auto progbits = [](const char* name, uint64_t addr, std::string data) {
        elfbuilder::Section s;
        s.name = name;
        s.flags = SHF_ALLOC;
        s.addr = addr;
        s.data = std::move(data);
        return s;
    };
    elfbuilder::Section bigNobits;
    bigNobits.name = ".kvchecksum";
    bigNobits.type = SHT_NOBITS;
    bigNobits.flags = SHF_ALLOC;
    bigNobits.addr = 0x90300000;
    bigNobits.size = 0x100001;
    elfbuilder::Section smallNobits = bigNobits;
    smallNobits.size = 3;
    const std::vector<HandCase> cases = {
        {"too large without file contents",
         bigNobits,
         ".kvchecksum",
         "Section .kvchecksum is too large (0x100001)",
         {}},
        {"without file contents reads as zeros", smallNobits, ".kvchecksum", "", {0, 0, 0}},
        {"name with a blank-separated suffix",
         progbits(".kvmeta 2", 0x90500000, "\x01\x02"),
         ".kvmeta",
         "",
         {1, 2}},
    };
    for (unsigned char elfClass : {ELFCLASS32, ELFCLASS64}) {
        for (const HandCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (elfClass == ELFCLASS64 ? " (64-bit)" : ""));
            testutil::TempDir dir;
            const std::string path = dir / "img.elf";
            ASSERT_EQ(BuildOneSection(&elfbuilder::Build, path, elfClass, c.section), "");
            KvElfFile file(W(path));
            ASSERT_TRUE(file.Read(false).IsOK());
            binforge::hex::KvHexFile hex;
            binforge::KvErr err =
                binforge::elf::CopySectionToHex(file, &hex, c.wanted, binforge::elf::NO_SIZE_LIMIT);
            // A case succeeds exactly when it expects no error message. When it fails, the HEX
            // object must stay empty, because those cases list no bytes.
            EXPECT_EQ(err.IsOK(), c.error.empty());
            if (!err.IsOK()) {
                EXPECT_EQ(binforge::wstr_to_str(err.m_message), c.error);
            }
            std::ostringstream text;
            ASSERT_TRUE(hex.Write(text).IsOK());
            const std::vector<Record> records = ParseRecords(text.str());
            if (c.bytes.empty()) {
                EXPECT_TRUE(records.empty());
            } else {
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].address, static_cast<uint32_t>(c.section.addr));
                EXPECT_EQ(records[0].data, c.bytes);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Failures. GenerateHexFile ends the process on failure, so it runs in a child process whose
// standard output is captured.

struct ChildResult {
    // Only a normal exit gives a status. A child ended by a signal leaves -1.
    int status = -1; // exit status, -1 when killed by a signal
    std::string out;
};

// Standard output is redirected to a unique temporary file made by mkstemp. Both stdio streams are
// flushed before fork so buffered parent output is not written again by the child. After the body,
// the child flushes and calls _exit(0). _exit skips stdio flushing and atexit handlers, including
// the test framework's own. If the body ends the process itself, its exit status is what waitpid
// sees.
ChildResult RunInChild(const std::function<void()>& body) {
    char outName[] = "/tmp/elf2hex-out-XXXXXX";
    const int outFd = mkstemp(outName);
    EXPECT_GE(outFd, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ChildResult r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = testutil::ReadFile(outName);
    close(outFd);
    unlink(outName);
    return r;
}

// An image whose special section `name` has `size` bytes.
std::string SpecialSectionImage(const testutil::TempDir& dir, const std::string& name,
                                uint32_t size) {
    std::string error;
    // Memory 0 is 0x1000 bytes at 0x10000000 with rows of 0x100, holding one .text byte. The
    // special section lies at 0x90500000, outside the memory, filled with `size` bytes of 0x5A.
    const std::string image =
        testutil::LinkArmImage(dir, "special.elf",
                               "    .text\n    .byte 1\n    .section " + name +
                                   ", \"a\"\n    .fill " + std::to_string(size) + ", 1, 0x5A\n",
                               "__kv_memory_0_start = 0x10000000; __kv_memory_0_length = 0x1000;\n"
                               "__kv_memory_0_row_size = 0x100;\n"
                               "SECTIONS { .text 0x10000000 : { *(.text) } " +
                                   name + " 0x90500000 : { KEEP(*(" + name + ")) } }",
                               &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

// The temporary has a name of its own: a file under the old derived name is someone else's.
TEST(GenerateHexFile, ReplacesTheHexFileAndLeavesNoTemporary) {
    testutil::TempDir dir;
    const std::string hex = dir / "app.hex";
    testutil::WriteFile(hex, "old contents\n");
    testutil::WriteFile(hex + ".tmp", "not ours\n");
    ChildResult r =
        RunInChild([&] { fwpost::GenerateHexFile(W(Fixture("sample.elf")), W(hex), 0); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"app.hex", "app.hex.tmp"}));
    EXPECT_EQ(testutil::ReadFile(hex + ".tmp"), "not ours\n");
    ExpectSameBytes(ReadBackHex(hex), ExpectedBytes(Fixture("sample.elf"),
                                                    ReadMemories(Fixture("sample.elf")), 0x00));
}

// 0x100000 bytes is the largest special section accepted and 0x100001 the smallest rejected. The
// ELF file is never modified. On success, srec_info reports the single 0x100-byte row at
// 0x10000000 and the full section at 0x90500000. On failure, exit status 1 prints the message, and
// the pre-existing HEX file no longer exists.
TEST(GenerateHexFile, SpecialSectionSizeLimit) {
    struct SizeCase {
        uint32_t size;
        bool ok;
    };
    for (const SizeCase& c : {SizeCase{0x100000, true}, SizeCase{0x100001, false}}) {
        SCOPED_TRACE(c.size);
        testutil::TempDir dir;
        const std::string image = SpecialSectionImage(dir, ".kvmeta", c.size);
        const std::string elfBefore = testutil::ReadFile(image);
        const std::string hex = dir / "app.hex";
        testutil::WriteFile(hex, "old contents\n");
        ChildResult r = RunInChild([&] { fwpost::GenerateHexFile(W(image), W(hex), 0); });
        EXPECT_EQ(testutil::ReadFile(image), elfBefore);
        EXPECT_FALSE(testutil::FileExists(hex + ".tmp"));
        if (c.ok) {
            EXPECT_EQ(r.status, 0);
            testutil::RunResult info = testutil::RunProgram({"srec_info", hex, "-Intel"});
            EXPECT_NE(info.out.find("Data:   10000000 - 100000FF\n"
                                    "        90500000 - 905FFFFF\n"),
                      std::string::npos)
                << info.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out,
                      "Failed to generate " + hex + ": Section .kvmeta is too large (0x100001)\n");
            EXPECT_FALSE(testutil::FileExists(hex));
        }
    }
}

// Here a component of the HEX path is a regular file, which gives "Not a directory". The unchanged
// listing shows no temporary file was created and the unrelated "app.hex.tmp.keep" was left alone.
TEST(GenerateHexFile, UnwritableHexPath) {
    testutil::TempDir dir;
    const std::string elf = dir / "app.elf";
    testutil::WriteFile(elf, testutil::ReadFile(Fixture("sample.elf")));
    testutil::WriteFile(dir / "notadir", "a file, not a directory\n");
    testutil::WriteFile(dir / "app.hex.tmp.keep", "unrelated\n");
    const std::vector<std::string> before = testutil::ListDir(dir.path());

    const std::string hex = dir / "notadir/app.hex";
    ChildResult r = RunInChild([&] { fwpost::GenerateHexFile(W(elf), W(hex), 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to generate " + hex + ": Cannot write " + hex + ": Not a directory\n");
    EXPECT_EQ(testutil::ListDir(dir.path()), before);
    EXPECT_EQ(testutil::ReadFile(elf), testutil::ReadFile(Fixture("sample.elf")));

    // A directory in the way of the HEX file is neither replaced nor removed.
    const std::string hexDir = dir / "out.hex";
    ASSERT_EQ(mkdir(hexDir.c_str(), 0755), 0);
    testutil::WriteFile(hexDir + "/inside", "kept\n");
    r = RunInChild([&] { fwpost::GenerateHexFile(W(elf), W(hexDir), 0); });
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 only tests that the message starts with this prefix.
    EXPECT_EQ(r.out.rfind("Failed to generate " + hexDir + ": ", 0), 0u) << r.out;
    EXPECT_EQ(testutil::ListDir(hexDir), std::vector<std::string>{"inside"});
    EXPECT_FALSE(testutil::FileExists(hexDir + ".tmp"));
}

// A missing ELF fails with status 1 and the open error. The existing HEX file keeps its old
// contents, unlike the size-limit failure, which removes it.
TEST(GenerateHexFile, UnreadableElfTouchesNoHexFile) {
    testutil::TempDir dir;
    const std::string hex = dir / "app.hex";
    testutil::WriteFile(hex, "old contents\n");
    const std::string elf = dir / "missing.elf";
    ChildResult r = RunInChild([&] { fwpost::GenerateHexFile(W(elf), W(hex), 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open of ELF file " + elf + " failed: Failed to open " + elf +
                         ": No such file or directory\n");
    EXPECT_EQ(testutil::ReadFile(hex), "old contents\n");
}

// elf2hex reports the unreadable segment as an error with a message. The directory stays empty,
// with neither a HEX file nor a temporary file.
TEST(Elf2Hex, UnreadableSegmentWritesNoHexFile) {
    testutil::TempDir dir;
    const std::string hex = dir / "app.hex";
    KvElfFile file(W(Fixture("sample.elf")));
    ASSERT_TRUE(file.Read(false).IsOK());
    // A segment whose bytes would lie past the end of the file.
    file.m_phdrs.push_back(Segment(0x10004000, 0x100, PT_LOAD, 0x100000));
    binforge::KvErr err = fwpost::elf2hex(file, W(hex), 0);
    EXPECT_FALSE(err.IsOK());
    EXPECT_FALSE(err.m_message.empty());
    EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
}

} // namespace
