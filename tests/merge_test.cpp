// The merge command, run through the built binary on images linked by the ARM cross tools.
// What a merged image loads into the device is computed here independently: every PT_LOAD
// segment's file bytes (as readelf lists them) placed at its physical address.
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using testutil::FileExists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using Memory = std::map<uint64_t, uint8_t>;

using testutil::Fixture;

uint64_t Hex(const std::string& text) {
    return std::stoull(text, nullptr, 16);
}

// Device memory that an image loads: each PT_LOAD segment's file bytes at its physical address.
Memory LoadedMemory(const std::string& elf) {
    testutil::RunResult r = RunProgram({"readelf", "-lW", elf});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(elf);
    Memory memory;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, offset, vaddr, paddr, filesz;
        fields >> type >> offset >> vaddr >> paddr >> filesz;
        if (type != "LOAD")
            continue;
        const uint64_t from = Hex(offset), to = from + Hex(filesz), address = Hex(paddr);
        EXPECT_LE(to, bytes.size()) << elf << ": " << line;
        for (uint64_t i = from; i < to && i < bytes.size(); ++i) {
            const uint8_t value = static_cast<uint8_t>(bytes[i]);
            auto placed = memory.emplace(address + (i - from), value);
            EXPECT_EQ(placed.first->second, value)
                << elf << ": segments disagree at 0x" << std::hex << placed.first->first;
        }
    }
    return memory;
}

// Compares two memory images and names the first address where they part.
void ExpectSameMemory(const Memory& actual, const Memory& expected) {
    auto a = actual.begin();
    auto e = expected.begin();
    for (; a != actual.end() && e != expected.end(); ++a, ++e) {
        if (a->first != e->first || a->second != e->second) {
            ADD_FAILURE() << std::hex << "memory differs: 0x" << a->first << "=0x"
                          << unsigned(a->second) << ", expected 0x" << e->first << "=0x"
                          << unsigned(e->second);
            return;
        }
    }
    EXPECT_TRUE(a == actual.end() && e == expected.end())
        << "memory sizes differ: " << actual.size() << " bytes, expected " << expected.size();
}

// Physical address of the PT_LOAD segment that starts at `vaddr`.
uint64_t PhysicalAddress(const std::string& elf, uint64_t vaddr) {
    testutil::RunResult r = RunProgram({"readelf", "-lW", elf});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, offset, virt, phys;
        fields >> type >> offset >> virt >> phys;
        if (type == "LOAD" && Hex(virt) == vaddr)
            return Hex(phys);
    }
    ADD_FAILURE() << elf << ": no segment at 0x" << std::hex << vaddr;
    return 0;
}

// The sections at the start of the device's non-memory regions (customer NVL, checksum, flash
// and chip protection, metadata) are taken out of the loaded image on purpose; only the EEPROM
// region stays loaded.
Memory WithoutDeviceRegions(const Memory& memory) {
    Memory kept;
    for (const auto& [address, value] : memory) {
        if (address < 0x90000000 || (address >= 0x90200000 && address < 0x90300000))
            kept.emplace(address, value);
    }
    return kept;
}

Memory UnionOf(const std::vector<std::string>& elfs) {
    Memory all;
    for (const std::string& elf : elfs) {
        for (const auto& [address, value] : LoadedMemory(elf)) {
            auto placed = all.emplace(address, value);
            EXPECT_EQ(placed.first->second, value)
                << "inputs disagree at 0x" << std::hex << address;
        }
    }
    return all;
}

struct SectionInfo {
    std::string type;
    uint64_t address = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

std::map<std::string, SectionInfo> Sections(const std::string& elf) {
    testutil::RunResult r = RunProgram({"readelf", "-SW", elf});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, SectionInfo> sections;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t bracket = line.find("] ");
        if (line.find("  [") != 0 || bracket == std::string::npos)
            continue;
        std::istringstream fields(line.substr(bracket + 2));
        std::string name, type, addr, off, size;
        fields >> name >> type >> addr >> off >> size;
        if (name == "Name")
            continue;
        sections[name] = SectionInfo{type, Hex(addr), Hex(off), Hex(size)};
    }
    return sections;
}

// A section's bytes, read from the file at the offset that readelf gives.
std::string SectionBytes(const std::string& elf, const std::string& name) {
    const auto sections = Sections(elf);
    auto it = sections.find(name);
    if (it == sections.end()) {
        ADD_FAILURE() << elf << " has no section " << name;
        return "";
    }
    const std::string bytes = ReadFile(elf);
    EXPECT_LE(it->second.offset + it->second.size, bytes.size()) << name;
    return bytes.substr(it->second.offset, it->second.size);
}

// An Intel HEX file read back by srec_cat.
Memory HexMemory(const std::string& hexFile) {
    testutil::RunResult r = RunProgram({"srec_cat", hexFile, "-Intel", "-o", "-", "-Hex_Dump"});
    EXPECT_EQ(r.status, 0) << r.err;
    Memory memory;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        uint64_t address = Hex(line.substr(0, colon));
        std::istringstream fields(line.substr(colon + 1, line.find('#') - colon - 1));
        std::string byte;
        while (fields >> byte)
            memory[address++] = static_cast<uint8_t>(Hex(byte));
    }
    return memory;
}

// One data section of a linked test image, in a program header of its own.
struct Blob {
    std::string section;
    uint64_t address;
    std::vector<uint8_t> bytes;
    std::string type = "%progbits";
};

// Assembles and links `blobs` into dir/name with the ARM cross tools.
std::string LinkBlobs(const TempDir& dir, const std::string& name, const std::vector<Blob>& blobs,
                      bool bigEndian = false) {
    std::ostringstream source, phdrs, sections;
    for (size_t i = 0; i < blobs.size(); ++i) {
        const Blob& b = blobs[i];
        source << "    .section " << b.section << ", \"a\", " << b.type << "\n    .byte ";
        for (size_t k = 0; k < b.bytes.size(); ++k)
            source << (k ? "," : "") << static_cast<unsigned>(b.bytes[k]);
        source << "\n";
        phdrs << " seg" << i << " PT_LOAD;";
        sections << "  " << b.section << " 0x" << std::hex << b.address << " : { KEEP(*("
                 << b.section << ")) } :seg" << std::dec << i << "\n";
    }
    const std::string base = dir / name;
    WriteFile(base + ".s", source.str());
    WriteFile(base + ".ld", "PHDRS {" + phdrs.str() + " }\nSECTIONS {\n" + sections.str() + "}\n");
    const std::string order = bigEndian ? "-EB" : "-EL";
    testutil::RunResult as =
        RunProgram({"arm-none-eabi-as", "-mcpu=cortex-m4", order, "-o", base + ".o", base + ".s"});
    EXPECT_EQ(as.status, 0) << as.err;
    // Sections of one image may overlap on purpose.
    testutil::RunResult ld = RunProgram({"arm-none-eabi-ld", "-n", order, "--no-check-sections",
                                         "-T", base + ".ld", "-o", base, base + ".o"});
    EXPECT_EQ(ld.status, 0) << ld.err;
    return base;
}

const std::vector<uint8_t> SHARED = {0x53, 0x48, 0x41, 0x52, 0x45, 0x44, 0x30, 0x31};

// Test images around a common section at 0x10010000, linked once for all tests.
const TempDir& BlobImages() {
    static TempDir dir;
    static bool linked = false;
    if (linked)
        return dir;
    linked = true;
    std::vector<uint8_t> longer = SHARED;
    longer.insert(longer.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    std::vector<uint8_t> changed = SHARED;
    changed.back() = 0x32;
    LinkBlobs(dir, "a.elf",
              {{".shared", 0x10010000, SHARED}, {".onlya", 0x10011000, {1, 2, 3, 4}}});
    // The same bytes at the same place as a.elf, and a section of its own.
    LinkBlobs(dir, "b.elf", {{".shared", 0x10010000, SHARED}, {".onlyb", 0x10012000, {5, 6, 7}}});
    LinkBlobs(dir, "c.elf", {{".shared", 0x10010000, changed}});
    LinkBlobs(dir, "d.elf", {{".shared", 0x10010000, longer}});
    // Starts inside a.elf's .shared.
    LinkBlobs(dir, "e.elf", {{".inside", 0x10010004, {9, 9, 9, 9}}});
    // Two sections of one image that overlap each other.
    LinkBlobs(dir, "f.elf",
              {{".first", 0x10020000, {1, 1, 1, 1}}, {".second", 0x10020002, {2, 2}}});
    // Begins exactly where a.elf's .shared ends.
    LinkBlobs(dir, "t.elf", {{".touch", 0x10010008, {0x77, 0x66}}});
    // Already holds a section named like the first copy will be.
    LinkBlobs(dir, "m.elf", {{".merged0", 0x10030000, {0x4D}}, {".onlym", 0x10031000, {0x4E}}});
    return dir;
}

const char* const BLOB_IMAGES[] = {"a.elf", "b.elf", "c.elf", "d.elf",
                                   "e.elf", "f.elf", "t.elf", "m.elf"};

// Copies the linked test images and a file that is not ELF into dir.
void LinkBlobImages(const TempDir& dir) {
    for (const char* name : BLOB_IMAGES)
        WriteFile(dir / name, ReadFile(BlobImages() / name));
    WriteFile(dir / "junk.bin", "not an ELF image\n");
}

void CopyFixture(const TempDir& dir, const std::string& name) {
    WriteFile(dir / name, ReadFile(Fixture(name)));
}

// Every file of a directory with its content.
std::map<std::string, std::string> Snapshot(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDir(dir.path()))
        files[name] = ReadFile(dir / name);
    return files;
}

std::vector<std::string> WithTemporaryFiles(const TempDir& dir) {
    std::vector<std::string> found;
    for (const std::string& name : ListDir(dir.path())) {
        if ((name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ||
            name.rfind(".fwpost-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

void ExpectMergedName(const std::map<std::string, SectionInfo>& sections, const std::string& name,
                      uint64_t address) {
    auto it = sections.find(name);
    ASSERT_NE(it, sections.end()) << name;
    EXPECT_EQ(it->second.type, "PROGBITS") << name;
    EXPECT_EQ(it->second.address, address) << name;
}

// ---------------------------------------------------------------------------------------------

class MergeImages : public ::testing::TestWithParam<const char*> {};

// Two applications with disjoint load ranges; the second runs data in RAM, loaded from flash.
TEST_P(MergeImages, DisjointImagesLoadTheUnionOfTheirMemory) {
    const std::string first = GetParam();
    TempDir dir;
    CopyFixture(dir, first);
    CopyFixture(dir, "second.elf");
    const auto inputsBefore = Snapshot(dir);

    testutil::RunResult r =
        RunFwpost({"-M", first, "second.elf", "--output", "merged.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Application checksum calculated and stored in ELF section .kvchecksum"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Checksum calculated and stored in ELF section .kvmeta"),
              std::string::npos)
        << r.out;

    for (const auto& [name, content] : inputsBefore)
        EXPECT_EQ(ReadFile(dir / name), content) << name << " changed";
    EXPECT_TRUE(WithTemporaryFiles(dir).empty());

    const std::string merged = dir / "merged.elf";
    const Memory memory = LoadedMemory(merged);
    ExpectSameMemory(WithoutDeviceRegions(memory),
                     WithoutDeviceRegions(UnionOf({dir / first, dir / "second.elf"})));

    // The second image's .text, .rodata and .data (at its flash load address) are copied;
    // .bss has no bytes and is not.
    const auto sections = Sections(merged);
    const auto secondSections = Sections(Fixture("second.elf"));
    ExpectMergedName(sections, ".merged0", secondSections.at(".text").address);
    ExpectMergedName(sections, ".merged1", secondSections.at(".rodata").address);
    const uint64_t dataLoad =
        PhysicalAddress(Fixture("second.elf"), secondSections.at(".data").address);
    EXPECT_NE(dataLoad, secondSections.at(".data").address);
    ExpectMergedName(sections, ".merged2", dataLoad);
    EXPECT_EQ(SectionBytes(merged, ".merged2"), SectionBytes(Fixture("second.elf"), ".data"));
    EXPECT_EQ(sections.count(".merged3"), 0u);
    EXPECT_EQ(sections.count(".kvchecksum"), 1u);
    EXPECT_EQ(sections.count(".kvmeta"), 1u);
}

INSTANTIATE_TEST_SUITE_P(FirstImageForms, MergeImages,
                         ::testing::Values("sample.elf", "sample_be.elf", "sample64.elf"));

// The HEX file holds the merged memory inside the device memories (flash and EEPROM), rows
// padded with the fill byte, and the special sections at their addresses.
TEST(Merge, HexFileHoldsTheMergedMemory) {
    TempDir dir;
    CopyFixture(dir, "sample.elf");
    CopyFixture(dir, "second.elf");
    testutil::RunResult r = RunFwpost(
        {"-M", "sample.elf", "second.elf", "--output", "merged.elf", "--hex", "merged.hex"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(WithTemporaryFiles(dir).empty());
    const std::string merged = dir / "merged.elf";
    const Memory memory = LoadedMemory(merged);
    const Memory hex = HexMemory(dir / "merged.hex");
    Memory expected;
    for (const auto& [address, value] : memory) {
        if ((address >= 0x10000000 && address < 0x10100000) ||
            (address >= 0x90200000 && address < 0x90208000))
            expected[address] = value;
    }
    const std::vector<std::pair<std::string, uint64_t>> special = {
        {".kvchecksum", 0x90300000}, {".kvflashprotect", 0x90400000}, {".kvmeta", 0x90500000}};
    for (const auto& [name, address] : special) {
        const std::string bytes = SectionBytes(merged, name);
        ASSERT_FALSE(bytes.empty()) << name;
        for (size_t i = 0; i < bytes.size(); ++i)
            expected[address + i] = static_cast<uint8_t>(bytes[i]);
    }
    expected[0x90600000] = static_cast<uint8_t>(SectionBytes(merged, ".kvchipprotect").at(0));
    for (const auto& [address, value] : expected) {
        auto it = hex.find(address);
        ASSERT_NE(it, hex.end()) << "HEX lacks 0x" << std::hex << address;
        EXPECT_EQ(it->second, value) << "HEX differs at 0x" << std::hex << address;
    }
    for (const auto& [address, value] : hex) {
        if (expected.count(address) == 0) {
            EXPECT_EQ(value, 0) << "HEX padding at 0x" << std::hex << address;
        }
    }
    EXPECT_TRUE(hex.count(0x10008000)) << "second image missing in HEX";
}

TEST(Merge, WithoutOutputTheFirstInputIsReplacedByTheMergedImage) {
    TempDir dir;
    CopyFixture(dir, "sample.elf");
    CopyFixture(dir, "second.elf");
    const std::string secondBefore = ReadFile(dir / "second.elf");

    testutil::RunResult r = RunFwpost({"-M", "sample.elf", "second.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"sample.elf", "second.elf"}));
    EXPECT_EQ(ReadFile(dir / "second.elf"), secondBefore);
    ExpectSameMemory(WithoutDeviceRegions(LoadedMemory(dir / "sample.elf")),
                     WithoutDeviceRegions(UnionOf({Fixture("sample.elf"), Fixture("second.elf")})));
    EXPECT_EQ(Sections(dir / "sample.elf").count(".merged0"), 1u);
}

TEST(Merge, SameImageTwiceLoadsWhatItLoadedAlone) {
    TempDir dir;
    CopyFixture(dir, "sample.elf");
    // The same name twice is refused as a duplicate; another spelling is the same file.
    testutil::RunResult r =
        RunFwpost({"-M", "sample.elf", "./sample.elf", "--output", "out.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectSameMemory(WithoutDeviceRegions(LoadedMemory(dir / "out.elf")),
                     WithoutDeviceRegions(LoadedMemory(Fixture("sample.elf"))));
    const auto sections = Sections(dir / "out.elf");
    EXPECT_EQ(sections.count(".merged0"), 0u);
    EXPECT_EQ(sections.count(".kvchecksum"), 1u);
    EXPECT_EQ(sections.count(".kvmeta"), 1u);
}

TEST(Merge, IdenticalSectionsAtOneAddressMergeIntoOne) {
    TempDir dir;
    LinkBlobImages(dir);
    testutil::RunResult r = RunFwpost({"-M", "a.elf", "b.elf", "--output", "out.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectSameMemory(LoadedMemory(dir / "out.elf"), UnionOf({dir / "a.elf", dir / "b.elf"}));
    // Only b.elf's own section is copied; its .shared matched a.elf's.
    const auto sections = Sections(dir / "out.elf");
    ExpectMergedName(sections, ".merged0", 0x10012000);
    EXPECT_EQ(sections.count(".merged1"), 0u);
}

TEST(Merge, SectionsThatOnlyTouchDoNotOverlap) {
    TempDir dir;
    LinkBlobImages(dir);
    testutil::RunResult r = RunFwpost({"-M", "a.elf", "t.elf", "--output", "out.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectSameMemory(LoadedMemory(dir / "out.elf"), UnionOf({dir / "a.elf", dir / "t.elf"}));
}

TEST(Merge, CopiesAreNamedAroundTheFirstInputsSectionNames) {
    TempDir dir;
    LinkBlobImages(dir);
    testutil::RunResult r = RunFwpost({"-M", "m.elf", "a.elf", "--output", "out.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto sections = Sections(dir / "out.elf");
    ExpectMergedName(sections, ".merged0", 0x10030000); // m.elf's own
    ExpectMergedName(sections, ".merged1", 0x10010000);
    ExpectMergedName(sections, ".merged2", 0x10011000);
    EXPECT_EQ(SectionBytes(dir / "out.elf", ".merged1"), std::string(SHARED.begin(), SHARED.end()));
    ExpectSameMemory(LoadedMemory(dir / "out.elf"), UnionOf({dir / "m.elf", dir / "a.elf"}));
}

// A section that the library reads as words (an init array) reaches the output with the same
// bytes, as a plain data section.
TEST(Merge, TypedSectionKeepsItsBytes) {
    TempDir dir;
    CopyFixture(dir, "sample_be.elf");
    LinkBlobs(dir, "init.elf",
              {{".init_array",
                0x10040000,
                {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                "%init_array"}},
              true);
    ASSERT_EQ(Sections(dir / "init.elf").at(".init_array").type, "INIT_ARRAY");
    testutil::RunResult r =
        RunFwpost({"-M", "sample_be.elf", "init.elf", "--output", "out.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectMergedName(Sections(dir / "out.elf"), ".merged0", 0x10040000);
    EXPECT_EQ(SectionBytes(dir / "out.elf", ".merged0"),
              SectionBytes(dir / "init.elf", ".init_array"));
    ExpectSameMemory(WithoutDeviceRegions(LoadedMemory(dir / "out.elf")),
                     WithoutDeviceRegions(UnionOf({dir / "sample_be.elf", dir / "init.elf"})));
}

// Only the first input contributes checksum and metadata sections, whatever the others hold.
TEST(Merge, LaterChecksumAndMetadataSectionsAreIgnored) {
    TempDir dir;
    CopyFixture(dir, "sample_meta.elf");
    LinkBlobs(dir, "other.elf",
              {{".kvchecksum", 0x90300000, {0xEE, 0xEE}},
               {".kvmeta", 0x90500000, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}});
    testutil::RunResult r =
        RunFwpost({"-M", "sample_meta.elf", "other.elf", "--output", "out.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto sections = Sections(dir / "out.elf");
    EXPECT_EQ(sections.count(".merged0"), 0u);
    // The metadata keeps the first input's fields; only its checksum field is recomputed.
    const std::string meta = SectionBytes(dir / "out.elf", ".kvmeta");
    const std::string original = SectionBytes(Fixture("sample_meta.elf"), ".kvmeta");
    ASSERT_EQ(meta.size(), original.size());
    EXPECT_EQ(meta.substr(0, 8), original.substr(0, 8));
}

// ---------------------------------------------------------------------------------------------

struct FailureCase {
    const char* title;
    std::vector<std::string> inputs;
    // "{T}" stands for the output file's name. Collection failures name the input being read;
    // failures found later name the output.
    const char* message;
};

const FailureCase FAILURES[] = {
    {"different bytes at one load address",
     {"a.elf", "c.elf"},
     "c.elf: Merge error: Section 0x10010000 at c.elf overlaps section 0x10010000 from a.elf,\n"
     "but it contains different data"},
    {"same leading bytes, different size",
     {"a.elf", "d.elf"},
     "d.elf: Merge error: Section 0x10010000 at d.elf overlaps section 0x10010000 from a.elf,\n"
     "but it contains different data"},
    {"collision found after an identical section",
     {"a.elf", "b.elf", "c.elf"},
     "c.elf: Merge error: Section 0x10010000 at c.elf overlaps section 0x10010000 from a.elf,\n"
     "but it contains different data"},
    {"ranges overlapping at different addresses",
     {"a.elf", "e.elf"},
     "{T}: Merge error: section at 0x10010000 from a.elf overlaps section at 10010004 from e.elf"},
    // Refused as sign and patch refuse the image, before any merging, naming both ranges.
    {"sections of one input overlapping",
     {"sample.elf", "f.elf"},
     "f.elf: the load segments at 0x10020000..0x10020003 and 0x10020002..0x10020003 overlap "
     "with different bytes (first at 0x10020002); the device would hold whichever is written "
     "last"},
    {"real image over another's flash",
     {"sample.elf", "sample_be.elf"},
     "sample_be.elf: Merge error: Section 0x10000000 at sample_be.elf overlaps section 0x10000000 "
     "from "
     "sample.elf,\nbut it contains different data"},
    {"later input not ELF", {"a.elf", "junk.bin"}, "junk.bin: junk.bin is not an ELF file"},
    {"first input not ELF", {"junk.bin", "a.elf"}, "junk.bin: junk.bin is not an ELF file"},
};

std::string Expand(std::string text, const std::string& temporary) {
    for (size_t at; (at = text.find("{T}")) != std::string::npos;)
        text.replace(at, 3, temporary);
    return text;
}

// Every failure: one exact message, status 1, no file created, changed or left behind, both
// with the first input as the output and with a separate, already existing output.
TEST(MergeFailure, EndsWithItsMessageAndLeavesEveryFileAsItWas) {
    for (const FailureCase& c : FAILURES) {
        for (bool separateOutput : {false, true}) {
            SCOPED_TRACE(std::string(c.title) + (separateOutput ? ", --output" : ", in place"));
            TempDir dir;
            LinkBlobImages(dir);
            CopyFixture(dir, "sample.elf");
            CopyFixture(dir, "sample_be.elf");
            std::vector<std::string> args = {"-M"};
            args.insert(args.end(), c.inputs.begin(), c.inputs.end());
            std::string output = c.inputs.front();
            if (separateOutput) {
                output = "out.elf";
                WriteFile(dir / output, "an earlier output\n");
                args.insert(args.end(), {"--output", output});
            }
            args.insert(args.end(), {"--hex", "out.hex"});
            const auto before = Snapshot(dir);

            testutil::RunResult r = RunFwpost(args, dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, Expand(c.message, output) + "\n");
            EXPECT_EQ(Snapshot(dir), before);
        }
    }
}

// sample.elf with one section header changed by `change` (the section found by name, or the
// section-name table itself when `name` is empty).
std::string WithSectionHeader(const std::string& name,
                              const std::function<void(Elf32_Shdr&)>& change) {
    std::string bytes = ReadFile(Fixture("sample.elf"));
    Elf32_Ehdr ehdr;
    std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
    const auto at = [&ehdr](size_t i) { return ehdr.e_shoff + i * sizeof(Elf32_Shdr); };
    Elf32_Shdr names;
    std::memcpy(&names, bytes.data() + at(ehdr.e_shstrndx), sizeof names);
    for (size_t i = 0; i < ehdr.e_shnum; ++i) {
        Elf32_Shdr shdr;
        std::memcpy(&shdr, bytes.data() + at(i), sizeof shdr);
        const bool wanted = name.empty() ? i == ehdr.e_shstrndx
                                         : bytes.c_str() + names.sh_offset + shdr.sh_name == name;
        if (!wanted)
            continue;
        change(shdr);
        std::memcpy(&bytes[at(i)], &shdr, sizeof shdr);
        return bytes;
    }
    ADD_FAILURE() << name << " not in sample.elf";
    return bytes;
}

// Inputs whose section table would make the rebuilt image lose names or loaded bytes: merge
// refuses them as sign does, the first input as any other, before anything is written.
TEST(MergeFailure, SectionTablesThatARebuildWouldDamage) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"an empty section-name table", WithSectionHeader("", [](Elf32_Shdr& s) { s.sh_size = 0; }),
         "in.elf is truncated or damaged: section 1 has no name"},
        {"loaded bytes in a section turned SHT_NOBITS",
         WithSectionHeader(".kv_boot_metadata", [](Elf32_Shdr& s) { s.sh_type = SHT_NOBITS; }),
         "in.elf: section .kv_boot_metadata at 0x10001000 has no bytes in the file (SHT_NOBITS) "
         "but lies in the file bytes of the load segment at 0x10001000; rebuilding the image "
         "would drop the bytes the loader writes there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "in.elf", c.bytes);
        CopyFixture(dir, "second.elf");
        const auto before = Snapshot(dir);
        const std::vector<std::vector<std::string>> commands = {
            {"-M", "in.elf", "second.elf", "--output", "out.elf", "--hex", "out.hex"},
            {"-M", "second.elf", "in.elf", "--output", "out.elf"},
            {"-M", "in.elf", "second.elf"},
            {"-S", "in.elf", "--output", "out.elf"},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args[1] + " " + args[2]);
            testutil::RunResult r = RunFwpost(args, dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.message + "\n");
            EXPECT_EQ(Snapshot(dir), before);
        }
    }
}

// The output's temporary has a name of its own, so an input may carry the old derived name.
TEST(Merge, InputNamedLikeATemporaryIsOnlyRead) {
    TempDir dir;
    LinkBlobImages(dir);
    WriteFile(dir / "a.elf.tmp", ReadFile(dir / "b.elf"));
    const std::string input = ReadFile(dir / "a.elf.tmp");
    testutil::RunResult r = RunFwpost({"-M", "a.elf", "a.elf.tmp"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "a.elf.tmp"), input);
}

} // namespace
