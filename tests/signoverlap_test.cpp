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

TEST(SignOverlap, SignedBytesAndHexRowsAreTheWrittenSegments) {
    struct Case {
        const char* what;
        std::vector<Section> sections;
        // Whether the final program headers still describe the signed bytes. Where two sections
        // share a start, rebuilding the headers after signing carries the second one's load
        // address over from the header that held its bytes then, so only the HEX rows can be
        // checked against the final file.
        bool signedAsFinal;
    };
    const Case cases[] = {
        // .b starts where .a does and is longer: its program header takes .a's file offset, so
        // its bytes run on past .a into the padding before .b.
        {"same start, longer, padding after",
         {Alloc(".a", START, std::string(20, 'A'), 16),
          Alloc(".b", START, std::string(40, 'B'), 16),
          Alloc(".c", START + 0x100, std::string(16, 'C'), 1)},
         false},
        // Overlapping but distinct starts: the later header wins where both lie.
        {"overlapping, later wins",
         {Alloc(".a", START, std::string(64, 'A'), 4),
          Alloc(".b", START + 0x20, std::string(64, 'B'), 4)},
         true},
        // No overlap, gaps of fill: the common shape, for comparison.
        {"apart, gaps between",
         {Alloc(".a", START, std::string(24, 'A'), 4),
          Alloc(".b", START + 0x80, std::string(100, 'B'), 4)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ElfDesc desc;
        desc.sections = c.sections;
        desc.sections.push_back(
            Alloc(".kv_app_signature", START + LENGTH, std::string(64, '\0'), 4));
        for (size_t i = 0; i < desc.sections.size(); ++i) {
            const Section& section = desc.sections[i];
            elfbuilder::Segment segment;
            segment.section = static_cast<int>(i);
            segment.vaddr = segment.paddr = section.addr;
            segment.filesz = segment.memsz = section.data.size();
            desc.segments.push_back(segment);
        }
        desc.symbols = {{"__kv_app_verify_start", START, 0, 0, SHN_ABS, -1},
                        {"__kv_app_verify_length", LENGTH, 0, 0, SHN_ABS, -1}};
        const std::string image = dir / "in.elf";
        ASSERT_EQ(elfbuilder::Build(image, desc), "");

        const std::string out = dir / "out.elf";
        const std::string hex = dir / "out.hex";
        RunResult r = RunFwpost({"-S", image, "SHA256", "--output", out, "--hex", hex});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::vector<uint8_t> range = RangeFromSegments(out, START, LENGTH);
        if (c.signedAsFinal) {
            std::vector<uint8_t> stored = SectionBytes(out, ".kv_app_signature");
            stored.resize(32);
            EXPECT_EQ(stored, signcheck::OpensslSha256(range));
        }
        // The first HEX row (the default rows are 256 bytes wide) holds the same bytes.
        EXPECT_EQ(HexBytes(dir, hex, START, 0x100),
                  std::vector<uint8_t>(range.begin(), range.begin() + 0x100));
    }
}

} // namespace
