// Signing images whose sections overlap in the address space, or whose program headers reach
// past a section into padding: the signed range and the HEX rows are the segment bytes as the
// written file holds them, later headers winning. These are the shapes where the signer cannot
// take the bytes straight from one section and must assemble them.

#include <gtest/gtest.h>

#include <elf.h>
#include <string>
#include <vector>

#include "helpers/elfbuilder.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

namespace {

using elfbuilder::ElfDesc;
using elfbuilder::Section;
using elfbuilder::Symbol;
using signcheck::RangeFromSegments;
using signcheck::SectionBytes;
using signcheck::ToBytes;
using testutil::Fixture;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

constexpr uint64_t START = 0x10000100;
constexpr uint32_t LENGTH = 0x300;

// The bytes the HEX file holds for [from, from + count), read back by srec_cat.
std::vector<uint8_t> HexBytes(const TempDir& dir, const std::string& hex, uint64_t from,
                              uint64_t count) {
    const std::string out = dir / "hex.bin";
    RunResult r = RunProgram({"srec_cat", hex, "-intel", "-crop", std::to_string(from),
                              std::to_string(from + count), "-offset", "-" + std::to_string(from),
                              "-o", out, "-binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    return ToBytes(ReadFile(out));
}

Section Alloc(const std::string& name, uint64_t addr, const std::string& data, uint64_t align) {
    return Section{name, SHT_PROGBITS, SHF_ALLOC, addr, data, 0, align};
}

// The image of the cases: the sections given, each in a load segment of its own, the signature
// section after them, and the verify range over them.
ElfDesc OneSegmentEach(const std::vector<Section>& sections) {
    ElfDesc desc;
    desc.sections = sections;
    desc.sections.push_back(Alloc(".kv_app_signature", START + LENGTH, std::string(64, '\0'), 4));
    for (size_t i = 0; i < desc.sections.size(); ++i) {
        const Section& section = desc.sections[i];
        elfbuilder::Segment segment;
        segment.section = static_cast<int>(i);
        segment.vaddr = segment.paddr = section.addr;
        segment.filesz = segment.memsz = section.data.size();
        desc.segments.push_back(segment);
    }
    desc.symbols = {{"__kv_app_verify_start", START, 0, 0, SHN_ABS, -1},
                    {"__kv_app_verify_length", LENGTH, 0, 0, SHN_ABS, -1},
                    {"__kv_memory_0_start", 0x10000000, 0, 0, SHN_ABS, -1},
                    {"__kv_memory_0_length", 0x10000, 0, 0, SHN_ABS, -1},
                    {"__kv_memory_0_row_size", 0x100, 0, 0, SHN_ABS, -1},
                    {"__kv_app_id", 1, 0, 0, SHN_ABS, -1},
                    {"__kv_product_id", 2, 0, 0, SHN_ABS, -1}};
    return desc;
}

TEST(SignOverlap, SignedBytesAndHexRowsAreTheWrittenSegments) {
    struct Case {
        const char* what;
        std::vector<Section> sections;
    };
    const Case cases[] = {
        // Overlapping with the same bytes where both lie: one device content either way.
        {"overlapping, equal bytes",
         {Alloc(".a", START, std::string(64, 'A'), 4),
          Alloc(".b", START + 0x20, std::string(32, 'A') + std::string(32, 'B'), 4)}},
        // No overlap, gaps of fill: the common shape, for comparison.
        {"apart, gaps between",
         {Alloc(".a", START, std::string(24, 'A'), 4),
          Alloc(".b", START + 0x80, std::string(100, 'B'), 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir / "in.elf";
        ASSERT_EQ(elfbuilder::Build(image, OneSegmentEach(c.sections)), "");

        const std::string out = dir / "out.elf";
        const std::string hex = dir / "out.hex";
        RunResult r = RunFwpost({"-S", image, "SHA256", "--output", out, "--hex", hex});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::vector<uint8_t> range = RangeFromSegments(out, START, LENGTH);
        std::vector<uint8_t> stored = SectionBytes(out, ".kv_app_signature");
        stored.resize(32);
        EXPECT_EQ(stored, signcheck::OpensslSha256(range));
        // The first HEX row (256 bytes wide) holds the same bytes.
        EXPECT_EQ(HexBytes(dir, hex, START, 0x100),
                  std::vector<uint8_t>(range.begin(), range.begin() + 0x100));
    }
}

// Load segments of one image that put different bytes at one address leave the device content
// to the order a loader writes them in: sign, patch and merge refuse the image alike, naming
// both ranges, and write nothing.
TEST(SignOverlap, SegmentsOverlappingWithDifferentBytesAreRefused) {
    struct Case {
        const char* what;
        std::vector<Section> sections;
        std::string message;
    };
    const Case cases[] = {
        {"same start, one longer",
         {Alloc(".a", START, std::string(20, 'A'), 16),
          Alloc(".b", START, std::string(40, 'B'), 16)},
         "the load segments at 0x10000100..0x10000113 and 0x10000100..0x10000127 overlap with "
         "different bytes (first at 0x10000100)"},
        {"overlapping, one byte differs",
         {Alloc(".a", START, std::string(64, 'A'), 4),
          Alloc(".b", START + 0x20, std::string(16, 'A') + "C" + std::string(47, 'A'), 4)},
         "the load segments at 0x10000100..0x1000013F and 0x10000120..0x1000015F overlap with "
         "different bytes (first at 0x10000130)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir / "in.elf";
        ElfDesc desc = OneSegmentEach(c.sections);
        ASSERT_EQ(elfbuilder::Build(image, desc), "");
        // The message's first address: the lower one of the two where they first differ.
        const std::string message =
            image + ": " + c.message + "; the device would hold whichever is written last\n";
        const std::vector<std::string> before = testutil::ListDir(dir.path());
        const std::vector<std::vector<std::string>> commands = {
            {"-S", image, "CRC", "--output", dir / "out.elf", "--hex", dir / "out.hex"},
            {"-M", Fixture("second.elf"), image, "--output", dir / "out.elf"},
            {"-M", image, Fixture("second.elf"), "--output", dir / "out.elf"},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0]);
            RunResult r = RunFwpost(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, message);
            EXPECT_EQ(testutil::ListDir(dir.path()), before);
        }
        RunResult r = RunFwpost({"-P", image, "--output", dir / "out.kvacd2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Failed to generate " + dir / "out.kvacd2" + ": " + message);
        EXPECT_EQ(testutil::ListDir(dir.path()), before);
    }
}

} // namespace
