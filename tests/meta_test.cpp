// Image checksum and the checksum and metadata sections, on images linked by the ARM tools.
// Expected checksums are computed here from the segments as readelf lists them and the
// bytes of the file, never by the code under test.
#include "elf/elfmeta.h"
#include "elf/elfxx.h"
#include "helpers/armimage.h"
#include "helpers/testutil.h"
#include "sign/kvmetachecksum.h"
#include "support/kverr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using binforge::elf::KvElfFile;

constexpr uint64_t WINDOW_START = 0x10000000;
constexpr uint64_t WINDOW_LENGTH = 0x100000;

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

using testutil::Fixture;

std::string CopyTo(const testutil::TempDir& dir, const std::string& fixture) {
    std::string path = dir / fixture;
    testutil::WriteFile(path, testutil::ReadFile(Fixture(fixture)));
    return path;
}

// Sum of the window as the device sees it, byte by byte: fill, overlaid in table order by every
// file byte of the selected segments that falls inside, wherever the segment starts or ends.
// An exception-index segment counts unless a LOAD segment holds its bytes already (the linker
// nests it in the text one); `loadsOnly` leaves it out in every case.
uint32_t ExpectedChecksum(const std::string& path, uint64_t start, uint64_t length, uint8_t fill,
                          bool loadsOnly = false) {
    std::string bytes = testutil::ReadFile(path);
    const std::vector<armimage::Segment> segments = armimage::Segments(path);
    auto nested = [&segments](const armimage::Segment& x) {
        for (const armimage::Segment& load : segments) {
            if (load.type == "LOAD" && load.paddr <= x.paddr &&
                x.paddr + x.filesz <= load.paddr + load.filesz)
                return true;
        }
        return false;
    };
    std::vector<uint8_t> window(length, fill);
    for (const armimage::Segment& s : segments) {
        // 0x70000001 reads as EXIDX in an ARM image, as LOPROC+0x1 in one of no known machine.
        bool summed = s.type == "LOAD" ||
                      (!loadsOnly && (s.type == "EXIDX" || s.type == "LOPROC+0x1") && !nested(s));
        if (!summed)
            continue;
        EXPECT_LE(s.offset + s.filesz, bytes.size());
        for (uint64_t i = 0; i < s.filesz; ++i) {
            const uint64_t address = s.paddr + i;
            if (address >= start && address - start < length)
                window[address - start] = static_cast<uint8_t>(bytes[s.offset + i]);
        }
    }
    uint32_t sum = 0;
    for (uint8_t b : window)
        sum += b;
    return sum;
}

uint32_t Checksum(const std::string& path, uint64_t start, uint64_t length, uint8_t fill) {
    KvElfFile file(Wide(path));
    binforge::KvErr err = file.Read(false);
    EXPECT_TRUE(err.IsOK()) << testutil::ReadFile(path).size();
    return binforge::elf::ComputeChecksumFromElf(file, start, length, fill);
}

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

std::string BigEndian32(uint32_t v) {
    return Bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

uint32_t ReadBigEndian32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

const char* const ALL_FIXTURES[] = {"sample.elf", "sample_be.elf", "sample64.elf",
                                    "sample64_be.elf", "sample_meta.elf"};

// ---------------------------------------------------------------------------------------------
// ComputeChecksumFromElf

TEST(ImageChecksum, MatchesSegmentBytesPlusFillOnLinkedImages) {
    for (const char* name : ALL_FIXTURES) {
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
            SCOPED_TRACE(std::string(name) + " fill " + std::to_string(fill));
            std::string path = Fixture(name);
            EXPECT_EQ(Checksum(path, WINDOW_START, WINDOW_LENGTH, fill),
                      ExpectedChecksum(path, WINDOW_START, WINDOW_LENGTH, fill));
        }
    }
}

TEST(ImageChecksum, WindowWithoutSegmentsIsAllFill) {
    std::string path = Fixture("sample.elf");
    EXPECT_EQ(Checksum(path, 0x40000000, WINDOW_LENGTH, 0xFF), 0x0FF00000u);
    EXPECT_EQ(Checksum(path, 0x40000000, WINDOW_LENGTH, 0x00), 0u);
}

TEST(ImageChecksum, DataSegmentCountsAtItsLoadAddress) {
    // .data runs at 0x08000000 but is loaded at 0x100000f8, inside the window; a window around
    // its run address must not see it.
    std::string path = Fixture("sample.elf");
    EXPECT_EQ(Checksum(path, 0x08000000, 0x1000, 0x00), 0u);
    EXPECT_EQ(Checksum(path, 0x100000f8, 0x14, 0x00),
              ExpectedChecksum(path, 0x100000f8, 0x14, 0x00));
    EXPECT_NE(ExpectedChecksum(path, 0x100000f8, 0x14, 0x00), 0u);
}

// Segments at the window's edges, of every type, listed out of address order.
std::string EdgeScript(bool sameAddressTwinsFirstLong) {
    std::string phdrs = sameAddressTwinsFirstLong ? "  twinlong PT_LOAD;\n  twinshort PT_LOAD;\n"
                                                  : "  twinshort PT_LOAD;\n  twinlong PT_LOAD;\n";
    return "PHDRS\n{\n" + phdrs +
           "  early PT_LOAD;\n"
           "  below PT_LOAD;\n"
           "  atend PT_LOAD;\n"
           "  empty PT_LOAD;\n"
           "  ex 0x70000001;\n"
           "  note PT_NOTE;\n"
           "}\n"
           "SECTIONS\n{\n"
           "  .twinlong 0x20000000 : AT(0x100FFFF0) { *(.twinlong) } :twinlong\n"
           "  .twinshort 0x20000100 : AT(0x100FFFF0) { *(.twinshort) } :twinshort\n"
           "  .early 0x20001000 : AT(0x10000000) { *(.early) } :early\n"
           "  .below 0x20002000 : AT(0x0FFFFFF0) { *(.below) } :below\n"
           "  .atend 0x20003000 : AT(0x10100000) { *(.atend) } :atend\n"
           "  .empty 0x20004000 (NOLOAD) : AT(0x10000100) { *(.emptyb) } :empty\n"
           "  .ex 0x20005000 : AT(0x10000200) { *(.ex) } :ex\n"
           "  .note 0x20006000 : AT(0x10000300) { *(.notedata) } :note\n"
           "  /DISCARD/ : { *(.ARM.attributes) }\n"
           "}\n";
}

const char EDGE_SOURCE[] = R"(
    .section .twinlong, "a"
    .fill 0x20, 1, 0x01
    .section .twinshort, "a"
    .fill 4, 1, 0x02
    .section .early, "a"
    .byte 0x11, 0x22, 0x33, 0x44
    .section .below, "a"
    .fill 0x20, 1, 0x40
    .section .atend, "a"
    .fill 4, 1, 0x7F
    .section .emptyb, "aw", %nobits
    .space 0x10
    .section .ex, "a"
    .fill 4, 1, 0x80
    .section .notedata, "a"
    .fill 0x10, 1, 0x03
)";

TEST(ImageChecksum, EdgeSegmentsOrderAndTypes) {
    // Byte by byte, as memory holds the window: the first 0x10 bytes of .twinlong and all of
    // .twinshort (both at 0x100FFFF0, the long one cut at the window's end), the last 0x10 bytes
    // of .below (from 0x0FFFFFF0), which cover .early (listed before it), and .ex. Not summed:
    // .atend (starts at the window's end), .empty (no file bytes), .note (type).
    // The twins share a load address: the one listed later holds the shared bytes.
    struct Case {
        bool longFirst;
        uint32_t twins; // sum of the twins' bytes in the window
    };
    const Case cases[] = {
        {true, 4 * 0x02 + 12 * 0x01}, // the short one last: its 4 bytes, then the long one's
        {false, 16 * 0x01},           // the long one last: its 16 bytes
    };
    const uint32_t covered = 16 + 16 + 4; // twins, .below, .ex
    for (const Case& c : cases) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(c.longFirst ? "long first" : "short first") +
                         (bigEndian ? " BE" : " LE"));
            testutil::TempDir dir;
            std::string path = armimage::Link(dir.path(), "edge.elf", EDGE_SOURCE,
                                              EdgeScript(c.longFirst), bigEndian);
            ASSERT_FALSE(path.empty());
            // The layout must be what the expectations assume.
            std::vector<armimage::Segment> segs = armimage::Segments(path);
            ASSERT_EQ(segs.size(), 8u);
            EXPECT_EQ(segs[6].type, "EXIDX");
            EXPECT_EQ(segs[5].filesz, 0u);
            for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x01}}) {
                uint32_t expected =
                    c.twins + 16 * 0x40 + 4 * 0x80 + (WINDOW_LENGTH - covered) * fill;
                EXPECT_EQ(Checksum(path, WINDOW_START, WINDOW_LENGTH, fill), expected) << int(fill);
                EXPECT_EQ(ExpectedChecksum(path, WINDOW_START, WINDOW_LENGTH, fill), expected);
            }
        }
    }
}

TEST(ImageChecksumDeathTest, UnreadableSegmentDeletesFileAndExits) {
    testutil::TempDir dir;
    std::string path = CopyTo(dir, "sample.elf");
    KvElfFile file(Wide(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    // The file loses its segment bytes after it was opened (an image claiming more bytes than
    // it holds is refused when it is opened).
    ASSERT_GT(armimage::Segments(path).front().offset, 0x40u);
    ASSERT_EQ(::truncate(path.c_str(), 0x40), 0);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            binforge::elf::ComputeChecksumFromElf(file, WINDOW_START, WINDOW_LENGTH, 0);
        },
        testing::ExitedWithCode(1), "^ERROR: " + path + ": could not read program header data\n?$");
    EXPECT_FALSE(testutil::FileExists(path));
}

// ---------------------------------------------------------------------------------------------
// Checksum and metadata sections

TEST(MetaDataSection, ChecksumAddsBytesTwoToFive) {
    struct Case {
        std::string before; // 14 bytes
        uint32_t checksum;
        std::string stored; // bytes 8..11 afterwards
    };
    const std::string tail = Bytes({0xC3, 0x3C});
    const Case cases[] = {
        {Bytes({0xAB, 0xCD, 0, 0, 0, 0x10, 0xEE, 0xDD, 9, 9, 9, 9}) + tail, 0xFFFFFFF8,
         Bytes({0, 0, 0, 0x08})},
        {Bytes({0, 1, 0xE4, 0x0A, 0x11, 0x93, 0x21, 0, 0, 0, 0, 0}) + tail, 0x12345678,
         BigEndian32(0x12345678u + 0xE40A1193u)},
        {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) + tail, 0x01020304,
         Bytes({1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        std::string data = c.before;
        binforge::elf::SetChecksumInMetaDataSection(reinterpret_cast<uint8_t*>(&data[0]),
                                                    c.checksum);
        EXPECT_EQ(data.substr(8, 4), c.stored);
        EXPECT_EQ(data.substr(0, 8), c.before.substr(0, 8));
        EXPECT_EQ(data.substr(12), tail);
    }
}

TEST(StoreMetaChecksums, StoresBigEndianWhateverTheImageByteOrder) {
    for (const char* name : {"sample_meta.elf", "sample_be.elf", "sample64_be.elf"}) {
        SCOPED_TRACE(name);
        testutil::TempDir dir;
        std::string path = CopyTo(dir, name);
        bool hadMeta = armimage::HasSection(path, ".kvmeta");
        std::string metaBefore =
            hadMeta ? armimage::SectionBytes(path, ".kvmeta") : std::string(12, '\0');
        {
            KvElfFile file(Wide(path));
            ASSERT_TRUE(file.Read(true).IsOK());
            testing::internal::CaptureStdout();
            binforge::KvErr err = binforge::elf::StoreMetaChecksums(&file, 0x12345678);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
            ASSERT_TRUE(file.Write().IsOK());
        }
        EXPECT_EQ(armimage::SectionBytes(path, ".kvchecksum"), Bytes({0x56, 0x78}));
        std::string meta = armimage::SectionBytes(path, ".kvmeta");
        ASSERT_EQ(meta.size(), 12u);
        EXPECT_EQ(meta.substr(0, 8), metaBefore.substr(0, 8));
        EXPECT_EQ(ReadBigEndian32(meta, 8), 0x12345678u + ReadBigEndian32(metaBefore, 2));
        armimage::ExpectReadersClean(path);
    }
}

TEST(PopulateSections, StoresChecksumAndRebuildsHeadersOnLinkedImages) {
    for (const char* name : ALL_FIXTURES) {
        SCOPED_TRACE(name);
        testutil::TempDir dir;
        std::string path = CopyTo(dir, name);
        const std::string original = Fixture(name);
        bool hadSections = armimage::HasSection(original, ".kvmeta");
        std::string metaBefore =
            hadSections ? armimage::SectionBytes(original, ".kvmeta") : std::string(12, '\0');
        uint32_t checksum = ExpectedChecksum(original, WINDOW_START, WINDOW_LENGTH, 0);

        testing::internal::CaptureStdout();
        binforge::KvErr err = fwpost::PopulateSectionsKvmetaKvchecksum(Wide(path), 0);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());

        std::string expectedOut =
            hadSections ? "" : "No ELF section .kvchecksum found, creating one\n";
        expectedOut += "Application checksum calculated and stored in ELF section .kvchecksum\n";
        if (!hadSections)
            expectedOut += "No ELF section .kvmeta found, creating one\n";
        expectedOut += "Checksum calculated and stored in ELF section .kvmeta\n";
        EXPECT_EQ(out, expectedOut);

        armimage::ExpectReadersClean(path);
        EXPECT_EQ(armimage::SectionBytes(path, ".kvchecksum"),
                  Bytes({int(checksum >> 8 & 0xFF), int(checksum & 0xFF)}));
        std::string meta = armimage::SectionBytes(path, ".kvmeta");
        ASSERT_EQ(meta.size(), 12u);
        EXPECT_EQ(meta.substr(0, 8), metaBefore.substr(0, 8));
        EXPECT_EQ(ReadBigEndian32(meta, 8), checksum + ReadBigEndian32(metaBefore, 2));

        // Both sections sit at their regions and are not allocated.
        armimage::Section ck = armimage::FindSection(path, ".kvchecksum");
        armimage::Section md = armimage::FindSection(path, ".kvmeta");
        EXPECT_EQ(ck.vma, 0x90300000u);
        EXPECT_EQ(md.vma, 0x90500000u);
        EXPECT_FALSE(ck.Has("ALLOC"));
        EXPECT_FALSE(md.Has("ALLOC"));

        // The rebuilt segments load the same bytes at the same addresses; the nested
        // exception-index segment, kept, counts once, before and after.
        EXPECT_EQ(ExpectedChecksum(path, WINDOW_START, WINDOW_LENGTH, 0), checksum);
        EXPECT_EQ(ExpectedChecksum(original, WINDOW_START, WINDOW_LENGTH, 0, true), checksum);

        // Every section keeps its contents and load address (a section without file contents
        // loads where it runs); the device-region sections other than EEPROM leave the
        // allocated set; each allocated one has its own LOAD segment.
        std::vector<armimage::Segment> segs = armimage::Segments(path);
        std::vector<armimage::Section> after = armimage::Sections(path);
        const std::string bytesBefore = testutil::ReadFile(original);
        const std::string bytesAfter = testutil::ReadFile(path);
        for (const armimage::Section& b : armimage::Sections(original)) {
            SCOPED_TRACE(b.name);
            const armimage::Section* a = nullptr;
            for (const armimage::Section& s : after)
                a = s.name == b.name ? &s : a;
            ASSERT_NE(a, nullptr);
            if (b.Has("CONTENTS") && b.name != ".kvchecksum" && b.name != ".kvmeta") {
                EXPECT_TRUE(bytesAfter.substr(a->offset, a->size) ==
                            bytesBefore.substr(b.offset, b.size));
            }
            bool region = b.vma >= 0x90000000 && b.vma != 0x90200000;
            EXPECT_EQ(a->Has("ALLOC"), b.Has("ALLOC") && !region);
            int owners = 0;
            for (const armimage::Segment& s : segs) {
                if (s.type != "LOAD")
                    continue; // the exception index, checked below
                if (s.sections.size() == 1 && s.sections[0] == b.name) {
                    ++owners;
                    EXPECT_EQ(s.vaddr, b.vma);
                    EXPECT_EQ(s.paddr, b.Has("CONTENTS") ? b.lma : b.vma);
                    EXPECT_EQ(s.memsz, b.size);
                    EXPECT_EQ(s.filesz, b.Has("CONTENTS") ? b.size : 0u);
                }
            }
            EXPECT_EQ(owners, a->Has("ALLOC") ? 1 : 0);
        }
        // The one header besides the loadable ones is the input's exception index, at the same
        // addresses, over the same bytes.
        std::vector<armimage::Segment> indexBefore, indexAfter;
        for (const armimage::Segment& s : armimage::Segments(original))
            if (s.type != "LOAD")
                indexBefore.push_back(s);
        for (const armimage::Segment& s : segs)
            if (s.type != "LOAD")
                indexAfter.push_back(s);
        ASSERT_EQ(indexAfter.size(), indexBefore.size());
        for (size_t i = 0; i < indexAfter.size(); ++i) {
            EXPECT_EQ(indexAfter[i].type, indexBefore[i].type);
            EXPECT_EQ(indexAfter[i].vaddr, indexBefore[i].vaddr);
            EXPECT_EQ(indexAfter[i].paddr, indexBefore[i].paddr);
            EXPECT_EQ(indexAfter[i].filesz, indexBefore[i].filesz);
            EXPECT_EQ(indexAfter[i].sections, indexBefore[i].sections);
            EXPECT_TRUE(bytesAfter.substr(indexAfter[i].offset, indexAfter[i].filesz) ==
                        bytesBefore.substr(indexBefore[i].offset, indexBefore[i].filesz));
        }
    }
}

// A small image with both sections present in the sizes given.
std::string SectionsImage(const std::string& dir, const std::string& checksumDirective,
                          const std::string& metaDirective) {
    std::string source = "    .section .text, \"ax\"\n    .fill 8, 1, 0x11\n"
                         "    .section .kvchecksum, \"a\"" +
                         checksumDirective +
                         "\n"
                         "    .section .kvmeta, \"a\"" +
                         metaDirective + "\n";
    std::string script = "SECTIONS\n{\n"
                         "  .text 0x10000000 : { *(.text) }\n"
                         "  .kvchecksum 0x90300000 : { *(.kvchecksum) }\n"
                         "  .kvmeta 0x90500000 : { *(.kvmeta) }\n"
                         "  /DISCARD/ : { *(.ARM.attributes) }\n"
                         "}\n";
    return armimage::Link(dir, "short.elf", source, script);
}

TEST(PopulateSections, TooShortSectionsAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::string checksumDirective;
        std::string metaDirective;
        std::string message;
        std::string out;
    };
    const std::string storedChecksum =
        "Application checksum calculated and stored in ELF section .kvchecksum\n";
    const Case cases[] = {
        {"checksum of 1 byte", "\n    .byte 0xA5", "\n    .fill 12, 1, 0x5A",
         ".kvchecksum contains fewer than 2 bytes", ""},
        {"metadata of 11 bytes", "\n    .byte 0xA5, 0xA5", "\n    .fill 11, 1, 0x5A",
         ".kvmeta contains fewer than 12 bytes", storedChecksum},
        {"metadata without contents", "\n    .byte 0xA5, 0xA5", ", %nobits\n    .space 12",
         ".kvmeta contains fewer than 12 bytes", storedChecksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        std::string path = SectionsImage(dir.path(), c.checksumDirective, c.metaDirective);
        ASSERT_FALSE(path.empty());
        std::string before = testutil::ReadFile(path);

        testing::internal::CaptureStdout();
        binforge::KvErr err = fwpost::PopulateSectionsKvmetaKvchecksum(Wide(path), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(err.IsOK());
        EXPECT_EQ(err.m_message, Wide(c.message));
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(testutil::ReadFile(path) == before) << "file changed";
    }
}

TEST(PopulateSections, MetadataSectionFoundByNameBeforeBlank) {
    testutil::TempDir dir;
    std::string path = dir / "renamed.elf";
    testutil::RunResult r =
        testutil::RunProgram({"arm-none-eabi-objcopy", "--rename-section", ".kvmeta=.kvmeta v2",
                              Fixture("sample_meta.elf"), path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string metaBefore = armimage::SectionBytes(path, ".kvmeta v2");
    ASSERT_EQ(metaBefore.size(), 12u);
    uint32_t checksum = ExpectedChecksum(path, WINDOW_START, WINDOW_LENGTH, 0);

    testing::internal::CaptureStdout();
    binforge::KvErr err = fwpost::PopulateSectionsKvmetaKvchecksum(Wide(path), 0);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.IsOK());
    EXPECT_EQ(out, "Application checksum calculated and stored in ELF section .kvchecksum\n"
                   "Checksum calculated and stored in ELF section .kvmeta\n");
    std::string meta = armimage::SectionBytes(path, ".kvmeta v2");
    EXPECT_EQ(ReadBigEndian32(meta, 8), checksum + ReadBigEndian32(metaBefore, 2));
    armimage::ExpectReadersClean(path);
}

TEST(PopulateSections, MissingFileIsReported) {
    testutil::TempDir dir;
    binforge::KvErr err = fwpost::PopulateSectionsKvmetaKvchecksum(Wide(dir / "absent.elf"), 0);
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message,
              Wide("Failed to open " + (dir / "absent.elf") + ": No such file or directory"));
}

} // namespace
