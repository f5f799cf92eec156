// --fill through the built binary: an image linked with gaps between its segments, and every
// place that counts the gap bytes checked against values the test computes from the bytes it
// assembled itself: the image checksum, HEX rows read back by srec_cat, patch file rows, merge
// gaps and the signature digest of the verify range, computed by the openssl program.

#include <gtest/gtest.h>

#include "helpers/armimage.h"
#include "helpers/armlink.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using signcheck::Hex;
using signcheck::SectionBytes;
using signcheck::ToBytes;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

constexpr uint32_t BASE = 0x10000000;
constexpr uint32_t ROW = 0x100;
constexpr uint32_t RODATA_AT = 0x300;    // offset from BASE, leaves a gap after the code
constexpr uint32_t SIGNATURE_AT = 0x800; // outside the verify range
constexpr uint32_t SIGNATURE_SIZE = 0x20;
constexpr uint32_t VERIFY_LENGTH = 0x400;
constexpr uint32_t SECOND_AT = 0x2000; // the image merged with the first one
constexpr uint32_t FLASH_WINDOW = 0x100000;

const std::vector<uint8_t> CODE = testutil::PatternBytes(0x40, 0x31);
const std::vector<uint8_t> RODATA = testutil::PatternBytes(0x20, 0x52);
const std::vector<uint8_t> SECOND = testutil::PatternBytes(0x10, 0x77);
constexpr uint8_t SLOT_BYTE = 0xEE;

std::string Addr(uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", a);
    return buf;
}

// Code, read-only data and the signature slot in segments of their own, so that the linker
// writes no bytes for the gaps between them.
std::string LinkGapImage(const TempDir& dir) {
    const std::string assembly =
        "    .syntax unified\n    .thumb\n    .text\n" + testutil::AsmBytes(CODE) +
        "    .section .rodata, \"a\", %progbits\n" + testutil::AsmBytes(RODATA) +
        "    .section .kv_app_signature, \"a\", %progbits\n    .fill " +
        std::to_string(SIGNATURE_SIZE) + ", 1, " + std::to_string(SLOT_BYTE) + "\n";
    const std::string script = "PHDRS { code PT_LOAD; data PT_LOAD; sig PT_LOAD; }\n"
                               "SECTIONS\n{\n"
                               "  .text " +
                               Addr(BASE) +
                               " : { *(.text) } :code\n"
                               "  .rodata " +
                               Addr(BASE + RODATA_AT) +
                               " : { *(.rodata) } :data\n"
                               "  .kv_app_signature " +
                               Addr(BASE + SIGNATURE_AT) +
                               " : { KEEP(*(.kv_app_signature)) } :sig\n"
                               "}\n"
                               "__kv_memory_0_start = " +
                               Addr(BASE) +
                               ";\n"
                               "__kv_memory_0_length = 0x10000;\n"
                               "__kv_memory_0_row_size = " +
                               Addr(ROW) +
                               ";\n"
                               "__kv_app_verify_start = " +
                               Addr(BASE) +
                               ";\n"
                               "__kv_app_verify_length = " +
                               Addr(VERIFY_LENGTH) +
                               ";\n"
                               "__kv_app_id = 3;\n"
                               "__kv_product_id = 0x4B560001;\n";
    std::string error;
    std::string image = testutil::LinkArmImage(dir, "gap.elf", assembly, script, &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

std::string LinkSecondImage(const TempDir& dir) {
    const std::string assembly =
        "    .syntax unified\n    .thumb\n    .text\n" + testutil::AsmBytes(SECOND);
    const std::string script =
        "SECTIONS\n{\n  .text " + Addr(BASE + SECOND_AT) + " : { *(.text) }\n}\n";
    std::string error;
    std::string image = testutil::LinkArmImage(dir, "second.elf", assembly, script, &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

// `count` bytes of `fill` with `bytes` laid over them from `at`.
std::vector<uint8_t> Filled(size_t count, uint8_t fill, const std::vector<uint8_t>& bytes,
                            size_t at = 0) {
    std::vector<uint8_t> out(count, fill);
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

uint32_t Sum(const std::vector<uint8_t>& bytes) {
    uint32_t s = 0;
    for (uint8_t b : bytes)
        s += b;
    return s;
}

// The checksum of the flash window that holds `parts`: their bytes plus fill for the rest.
uint16_t ExpectedChecksum(const std::vector<std::vector<uint8_t>>& parts, uint8_t fill) {
    uint32_t sum = 0;
    uint32_t covered = 0;
    for (const auto& p : parts) {
        sum += Sum(p);
        covered += static_cast<uint32_t>(p.size());
    }
    sum += (FLASH_WINDOW - covered) * fill;
    return static_cast<uint16_t>(sum & 0xFFFF);
}

uint16_t StoredChecksum(const std::string& elf) {
    const std::vector<uint8_t> c = SectionBytes(elf, ".kvchecksum");
    EXPECT_EQ(c.size(), 2u);
    return c.size() == 2 ? static_cast<uint16_t>((c[0] << 8) | c[1]) : 0;
}

// The bytes of [address, address + count) of a HEX file, as srec_cat reads them.
std::vector<uint8_t> HexBytes(const TempDir& dir, const std::string& hex, uint32_t address,
                              uint32_t count) {
    const std::string bin = dir / "cut.bin";
    RunResult r =
        RunProgram({"srec_cat", hex, "-Intel", "-crop", Addr(address), Addr(address + count),
                    "-offset", "-" + Addr(address), "-o", bin, "-Binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    return ToBytes(ReadFile(bin));
}

// The rows of a patch file: address (low byte first in the file) and bytes.
std::map<uint32_t, std::vector<uint8_t>> PatchRows(const std::string& path) {
    std::map<uint32_t, std::vector<uint8_t>> rows;
    for (const std::string& line : testutil::Lines(ReadFile(path))) {
        if (line.empty() || line[0] != ':')
            continue;
        uint32_t address = 0;
        for (int i = 0; i < 4; ++i)
            address |= static_cast<uint32_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16))
                       << (8 * i);
        std::vector<uint8_t> data;
        for (size_t p = 9; p + 1 < line.size(); p += 2)
            data.push_back(static_cast<uint8_t>(std::stoul(line.substr(p, 2), nullptr, 16)));
        rows[address] = data;
    }
    return rows;
}

class FillTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = LinkGapImage(scratch);
        ASSERT_FALSE(image.empty());
        // The gaps must be gaps: no segment may carry bytes between the parts.
        for (const auto& s : armimage::Segments(image)) {
            if (s.type != "LOAD" || s.filesz == 0)
                continue;
            const uint64_t end = s.paddr + s.filesz;
            for (uint32_t gap : {BASE + 0x40, BASE + RODATA_AT + 0x20, BASE + VERIFY_LENGTH})
                EXPECT_FALSE(s.paddr <= gap && gap < end) << "segment at " << Addr(s.paddr);
        }
    }

    RunResult Run(std::vector<std::string> args) {
        RunResult r = RunFwpost(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    }

    TempDir scratch; // linker and openssl files
    TempDir dir;     // the tool's outputs
    std::string image;
};

TEST_F(FillTest, SignCountsTheFillInDigestChecksumAndHexRows) {
    struct Case {
        std::vector<std::string> fillArgs;
        uint8_t fill;
    } cases[] = {
        {{"--fill", "0x5A"}, 0x5A},
        {{"--fill", "255"}, 0xFF},
        {{"--fill", "0377"}, 0xFF},
        {{}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fillArgs.empty() ? "no --fill" : c.fillArgs[1]);
        const std::string out = dir / "signed.elf";
        const std::string hex = dir / "signed.hex";
        std::vector<std::string> args = {"-S", image, "SHA256", "--output", out, "--hex", hex};
        args.insert(args.end(), c.fillArgs.begin(), c.fillArgs.end());
        Run(args);

        // The verify range as the device holds it: the test's own bytes over the fill byte.
        std::vector<uint8_t> range = Filled(VERIFY_LENGTH, c.fill, CODE);
        std::copy(RODATA.begin(), RODATA.end(), range.begin() + RODATA_AT);
        const std::vector<uint8_t> digest = signcheck::OpensslSha256(range);
        ASSERT_EQ(digest.size(), SIGNATURE_SIZE);
        EXPECT_EQ(Hex(SectionBytes(out, ".kv_app_signature")), Hex(digest));

        EXPECT_EQ(StoredChecksum(out), ExpectedChecksum({CODE, RODATA, digest}, c.fill));

        EXPECT_EQ(Hex(HexBytes(scratch, hex, BASE, ROW)), Hex(Filled(ROW, c.fill, CODE)));
        EXPECT_EQ(Hex(HexBytes(scratch, hex, BASE + RODATA_AT, ROW)),
                  Hex(Filled(ROW, c.fill, RODATA)));
        EXPECT_EQ(Hex(HexBytes(scratch, hex, BASE + SIGNATURE_AT, ROW)),
                  Hex(Filled(ROW, c.fill, digest)));
    }
}

TEST_F(FillTest, ZeroFillIsTheDefaultByteForByte) {
    const std::string plainElf = dir / "plain.elf", plainHex = dir / "plain.hex";
    const std::string zeroElf = dir / "zero.elf", zeroHex = dir / "zero.hex";
    const std::string ffElf = dir / "ff.elf", ffHex = dir / "ff.hex";
    Run({"-S", image, "SHA256", "--output", plainElf, "--hex", plainHex});
    Run({"-S", image, "SHA256", "--output", zeroElf, "--hex", zeroHex, "--fill", "0x00"});
    Run({"-S", image, "SHA256", "--fill", "0xFF", "--output", ffElf, "--hex", ffHex});
    EXPECT_EQ(ReadFile(plainElf), ReadFile(zeroElf));
    EXPECT_EQ(ReadFile(plainHex), ReadFile(zeroHex));
    // A fill that differs changes both outputs, so the comparison above means something.
    EXPECT_NE(ReadFile(plainElf), ReadFile(ffElf));
    EXPECT_NE(ReadFile(plainHex), ReadFile(ffHex));

    Run({"-P", plainElf, "--output", dir / "plain.kvacd2"});
    Run({"-P", plainElf, "--fill", "0", "--output", dir / "zero.kvacd2"});
    EXPECT_EQ(ReadFile(dir / "plain.kvacd2"), ReadFile(dir / "zero.kvacd2"));
}

TEST_F(FillTest, PatchRowsCarryTheFill) {
    const std::string signedElf = dir / "signed.elf";
    Run({"-S", image, "SHA256", "--output", signedElf});
    const std::vector<uint8_t> digest = SectionBytes(signedElf, ".kv_app_signature");

    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0xA5}}) {
        SCOPED_TRACE(static_cast<int>(fill));
        const std::string patch = dir / "app.kvacd2";
        std::vector<std::string> args = {"-P", signedElf, "--output", patch};
        if (fill != 0)
            args.insert(args.end(), {"--fill", Addr(fill)});
        Run(args);
        const auto rows = PatchRows(patch);
        // Every row from the first byte to the last of the memory's data, those that hold
        // only fill included.
        ASSERT_EQ(rows.size(), (SIGNATURE_AT + ROW) / ROW);
        for (const auto& [address, data] : rows) {
            const uint32_t offset = address - BASE;
            std::vector<uint8_t> want(ROW, fill);
            if (offset == 0)
                want = Filled(ROW, fill, CODE);
            else if (offset == RODATA_AT)
                want = Filled(ROW, fill, RODATA);
            else if (offset == SIGNATURE_AT)
                want = Filled(ROW, fill, digest);
            EXPECT_EQ(Hex(data), Hex(want)) << Addr(address);
        }
    }
}

TEST_F(FillTest, MergeCountsTheFillInGapsOfTheChecksumAndHexRows) {
    const std::string second = LinkSecondImage(scratch);
    ASSERT_FALSE(second.empty());
    const std::vector<uint8_t> slot(SIGNATURE_SIZE, SLOT_BYTE);
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x3C}}) {
        SCOPED_TRACE(static_cast<int>(fill));
        const std::string out = dir / "merged.elf";
        const std::string hex = dir / "merged.hex";
        Run({"-M", image, second, "--fill", std::to_string(fill), "--output", out, "--hex", hex});
        EXPECT_EQ(StoredChecksum(out), ExpectedChecksum({CODE, RODATA, slot, SECOND}, fill));
        EXPECT_EQ(Hex(HexBytes(scratch, hex, BASE, ROW)), Hex(Filled(ROW, fill, CODE)));
        EXPECT_EQ(Hex(HexBytes(scratch, hex, BASE + SECOND_AT, ROW)),
                  Hex(Filled(ROW, fill, SECOND)));
    }
}

} // namespace
