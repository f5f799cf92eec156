// The example firmware, signed by fwpost, booted on an emulated Cortex-M board (qemu-system-arm,
// MPS2 AN505): at start-up it checks itself with the device library and reports each check over
// semihosting, then ends the run with status 0 (all pass) or 1. Negative controls change what
// was signed and must make the named check fail.

#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;

namespace {

const char HMAC_KEY[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021"; // test key

struct Boot {
    int status = -1;
    std::string out; // the semihosting console (and anything QEMU said)
};

// QEMU 7.2's HEX loader drops the data block that ends the file (here .kvmeta). An address record
// placed before the end record makes it store that block; the data records stay as they are.
std::string ForQemuLoader(const std::string& hex) {
    std::string text = testutil::ReadFile(hex);
    const std::string eof = ":00000001FF";
    size_t at = text.rfind(eof);
    EXPECT_NE(at, std::string::npos) << hex << " has no end record";
    if (at == std::string::npos)
        return hex;
    text.insert(at, ":020000040000FA\n");
    const std::string out = hex + ".qemu";
    testutil::WriteFile(out, text);
    return out;
}

// Boots an ELF image (-kernel) or a HEX file (programmed by QEMU's generic loader). QEMU runs
// under a timeout so that a firmware that never exits cannot hang the suite.
Boot BootQemu(const std::string& image, bool hex, const std::vector<std::string>& words) {
    std::string config = "enable=on,target=native,arg=blinky";
    for (const auto& w : words)
        config += ",arg=" + w;
    std::vector<std::string> argv{
        "timeout",  "-k",   "10",      "120",  "qemu-system-arm", "-M",   "mps2-an505",
        "-display", "none", "-serial", "null", "-monitor",        "none", "-semihosting-config",
        config};
    if (hex)
        argv.insert(argv.end(), {"-device", "loader,file=" + ForQemuLoader(image)});
    else
        argv.insert(argv.end(), {"-kernel", image});
    RunResult r = RunProgram(argv);
    return {r.status, r.out + r.err};
}

bool Has(const Boot& b, const std::string& line) {
    return b.out.find(line + "\n") != std::string::npos;
}

std::map<std::string, uint64_t> Symbols(const std::string& elf) {
    return testutil::ReadelfSymbols(elf);
}

// File offset of the byte at load address `addr`, from readelf's section list.
uint64_t FileOffset(const std::string& elf, uint64_t addr) {
    RunResult r = RunProgram({"readelf", "-SW", elf});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : testutil::Lines(r.out)) {
        size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos)
            continue;
        auto w = testutil::Words(line.substr(close + 1));
        if (w.size() < 5 || w[0] == "Name" || w[1] == "NOBITS")
            continue;
        uint64_t a = std::stoull(w[2], nullptr, 16), off = std::stoull(w[3], nullptr, 16),
                 size = std::stoull(w[4], nullptr, 16);
        if (a != 0 && a <= addr && addr < a + size)
            return off + (addr - a);
    }
    ADD_FAILURE() << "no section holds 0x" << std::hex << addr;
    return 0;
}

void FlipByte(const std::string& path, uint64_t offset, uint8_t mask) {
    std::string s = testutil::ReadFile(path);
    ASSERT_LT(offset, s.size());
    s[offset] = static_cast<char>(s[offset] ^ mask);
    testutil::WriteFile(path, s);
}

// Drops the data record that holds address `addr` from an Intel HEX file; returns that record.
std::string RemoveRecord(const std::string& path, uint64_t addr) {
    std::istringstream in(testutil::ReadFile(path));
    std::string line, kept, removed;
    uint64_t base = 0;
    while (std::getline(in, line)) {
        if (line.size() >= 11 && line[0] == ':') {
            unsigned len = std::stoul(line.substr(1, 2), nullptr, 16);
            uint64_t off = std::stoull(line.substr(3, 4), nullptr, 16);
            unsigned type = std::stoul(line.substr(7, 2), nullptr, 16);
            if (type == 4)
                base = std::stoull(line.substr(9, 4), nullptr, 16) << 16;
            else if (type == 2)
                base = std::stoull(line.substr(9, 4), nullptr, 16) << 4;
            else if (type == 0 && removed.empty() && base + off <= addr &&
                     addr < base + off + len) {
                removed = line;
                continue;
            }
        }
        kept += line + "\n";
    }
    testutil::WriteFile(path, kept);
    return removed;
}

class DeviceBoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testutil::FileExists(EXAMPLE_ELF)) << "the example firmware was not built";
        ASSERT_EQ(RunProgram({"qemu-system-arm", "--version"}).status, 0)
            << "qemu-system-arm is missing: scripts/setup.sh installs it";
        testutil::WriteFile(dir / "key.txt", HMAC_KEY);
    }

    // Signs a copy of the example with fwpost; the scheme words as on fwpost's command line.
    std::string Sign(const std::vector<std::string>& scheme, const std::string& name = "signed") {
        const std::string in = dir / (name + "_in.elf"), out = dir / (name + ".elf");
        testutil::WriteFile(in, testutil::ReadFile(EXAMPLE_ELF));
        std::vector<std::string> args{"-S", in};
        args.insert(args.end(), scheme.begin(), scheme.end());
        args.insert(args.end(), {"--output", out, "--hex", dir / (name + ".hex")});
        RunResult r = testutil::RunFwpost(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return out;
    }

    std::string KeyWord() const { return "key=" + dir / "key.txt"; }

    TempDir dir;
};

struct SchemeCase {
    const char* name;
    std::vector<std::string> fwpostWords; // "@key": the key file
    const char* deviceScheme;
    const char* signatureLine; // the device's report of the signature check
};

const std::vector<SchemeCase> SCHEMES{
    {"no scheme", {}, "none", "boot check: signature: none expected, not checked"},
    {"CRC", {"CRC"}, "crc", "boot check: signature CRC-32C: ok"},
    {"SHA256", {"SHA256"}, "sha256", "boot check: signature SHA-256: ok"},
    {"HMAC SHA256",
     {"HMAC", "SHA256", "--key", "@key"},
     "hmac-sha256",
     "boot check: signature HMAC-SHA-256: ok"},
};

const char* const BASE_CHECKS[] = {
    "boot check: bootloader metadata CRC-32C: ok",
    "boot check: table of contents CRC-16: ok",
    "boot check: table of contents copy CRC-16: ok",
    "boot check: image checksum: ok",
};

// The semihosting words that tell the firmware what to check.
std::vector<std::string> DeviceWords(const SchemeCase& s, const std::string& keyWord) {
    std::vector<std::string> w{std::string("scheme=") + s.deviceScheme};
    if (std::string(s.deviceScheme) == "hmac-sha256")
        w.push_back(keyWord);
    return w;
}

TEST_F(DeviceBoot, SignedExamplePassesEveryCheckFromElfAndHex) {
    for (const auto& s : SCHEMES) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> words;
        for (const auto& w : s.fwpostWords)
            words.push_back(w == "@key" ? dir / "key.txt" : w);
        const std::string elf = Sign(words, "signed_" + std::to_string(&s - &SCHEMES[0]));
        const std::string hex = elf.substr(0, elf.size() - 4) + ".hex";
        for (bool viaHex : {false, true}) {
            SCOPED_TRACE(viaHex ? "programmed from the HEX file" : "loaded from the ELF file");
            Boot b = BootQemu(viaHex ? hex : elf, viaHex, DeviceWords(s, KeyWord()));
            EXPECT_EQ(b.status, 0) << b.out;
            for (const char* line : BASE_CHECKS)
                EXPECT_TRUE(Has(b, line)) << line << "\n" << b.out;
            EXPECT_TRUE(Has(b, s.signatureLine)) << b.out;
            EXPECT_TRUE(Has(b, "boot check: PASS")) << b.out;
        }
    }
}

// A byte of the signed range (the version text in .rodata) changed after signing.
TEST_F(DeviceBoot, ByteFlippedInSignedRangeFailsSignatureAndChecksum) {
    for (size_t i = 1; i < SCHEMES.size(); ++i) {
        const SchemeCase& s = SCHEMES[i];
        SCOPED_TRACE(s.name);
        std::vector<std::string> words;
        for (const auto& w : s.fwpostWords)
            words.push_back(w == "@key" ? dir / "key.txt" : w);
        const std::string elf = Sign(words, "flip_" + std::to_string(i));
        auto syms = Symbols(elf);
        ASSERT_TRUE(syms.count("fw_version"));
        ASSERT_LT(syms["fw_version"],
                  syms["__kv_app_verify_start"] + syms["__kv_app_verify_length"]);
        FlipByte(elf, FileOffset(elf, syms["fw_version"] + 3), 0x20);
        Boot b = BootQemu(elf, false, DeviceWords(s, KeyWord()));
        EXPECT_EQ(b.status, 1) << b.out;
        std::string sig = s.signatureLine;
        EXPECT_TRUE(Has(b, sig.replace(sig.size() - 2, 2, "MISMATCH"))) << b.out;
        EXPECT_TRUE(Has(b, "boot check: image checksum: MISMATCH")) << b.out;
        EXPECT_TRUE(Has(b, "boot check: bootloader metadata CRC-32C: ok")) << b.out;
        EXPECT_TRUE(Has(b, "boot check: FAIL: image checksum")) << b.out;
    }
}

// The image changed after its checksum was stored, in bytes that nothing else covers (the unused
// tail of the signature section): only the checksum check can notice.
TEST_F(DeviceBoot, StaleChecksumFailsOnlyTheChecksum) {
    const std::string elf = Sign({"SHA256"});
    auto syms = Symbols(elf);
    ASSERT_TRUE(syms.count("kv_app_signature"));
    FlipByte(elf, FileOffset(elf, syms["kv_app_signature"] + 200), 0x01);
    Boot b = BootQemu(elf, false, {"scheme=sha256"});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_TRUE(Has(b, "boot check: image checksum: MISMATCH")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: signature SHA-256: ok")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: bootloader metadata CRC-32C: ok")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: FAIL: image checksum")) << b.out;
}

// A device programmed from a HEX file that lost one record (the first of the bootloader
// metadata block): that memory stays blank, and every check over it fails.
TEST_F(DeviceBoot, HexWithOneRecordRemovedFails) {
    const std::string elf = Sign({"HMAC", "SHA256", "--key", dir / "key.txt"});
    const std::string hex = dir / "signed.hex";
    auto syms = Symbols(elf);
    std::string removed = RemoveRecord(hex, syms["__kv_boot_metadata_addr"]);
    ASSERT_FALSE(removed.empty());
    Boot b = BootQemu(hex, true, {"scheme=hmac-sha256", KeyWord()});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_TRUE(Has(b, "boot check: bootloader metadata CRC-32C: MISMATCH")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: image checksum: MISMATCH")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: signature HMAC-SHA-256: MISMATCH")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: table of contents CRC-16: ok")) << b.out;
    EXPECT_TRUE(Has(b, "boot check: FAIL: bootloader metadata CRC-32C")) << b.out;
}

// The device must check what it expects, not what the image claims: a wrong scheme, a wrong key
// or no scheme at all fails the signature.
TEST_F(DeviceBoot, WrongSchemeOrKeyFailsTheSignature) {
    const std::string sha = Sign({"SHA256"}, "sha");
    Boot b = BootQemu(sha, false, {"scheme=crc"});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_TRUE(Has(b, "boot check: signature CRC-32C: MISMATCH")) << b.out;

    b = BootQemu(sha, false, {});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_TRUE(Has(b, "boot check: FAIL: signature")) << b.out;

    const std::string hmac = Sign({"HMAC", "SHA256", "--key", dir / "key.txt"}, "hmac");
    testutil::WriteFile(dir / "other.txt", "00112233445566778899aabbccddeeff");
    b = BootQemu(hmac, false, {"scheme=hmac-sha256", "key=" + dir / "other.txt"});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_TRUE(Has(b, "boot check: signature HMAC-SHA-256: MISMATCH")) << b.out;
}

// The example linked again with its verify range starting inside .text, 0x80 bytes past the
// section's start: the firmware checks the bytes memory holds from there, which the tool must
// sign as they are, not as fill.
TEST_F(DeviceBoot, RangeStartingInsideTextVerifiesAtBoot) {
    std::string script = testutil::ReadFile(EXAMPLE_SCRIPT);
    const std::string from = "__kv_app_verify_start  = ORIGIN(FLASH);\n"
                             "__kv_app_verify_length = ORIGIN(SIGNATURE) - ORIGIN(FLASH);\n";
    const size_t at = script.find(from);
    ASSERT_NE(at, std::string::npos) << "device.ld no longer sets the range as expected";
    script.replace(at, from.size(),
                   "__kv_app_verify_start  = ORIGIN(FLASH) + 0xC0;\n"
                   "__kv_app_verify_length = ORIGIN(SIGNATURE) - (ORIGIN(FLASH) + 0xC0);\n");
    testutil::WriteFile(dir / "device.ld", script);
    RunResult objects = RunProgram({"find", EXAMPLE_OBJECTS, "-name", "*.obj"});
    ASSERT_EQ(objects.status, 0) << objects.err;
    std::vector<std::string> link{"arm-none-eabi-gcc",
                                  "-mcpu=cortex-m4",
                                  "-mthumb",
                                  "-mfloat-abi=soft",
                                  "-nostdlib",
                                  "-nostartfiles",
                                  "-T",
                                  dir / "device.ld",
                                  "-Wl,--gc-sections",
                                  "-o",
                                  dir / "inside.elf"};
    for (const std::string& object : testutil::Lines(objects.out))
        if (!object.empty())
            link.push_back(object);
    link.push_back("-lgcc");
    RunResult r = RunProgram(link);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto syms = Symbols(dir / "inside.elf");
    const uint64_t text = FileOffset(dir / "inside.elf", syms["__kv_app_verify_start"]);
    ASSERT_EQ(syms["__kv_app_verify_start"], 0x100000C0u);
    ASSERT_NE(text, 0u); // .text holds the range's first byte

    for (size_t i : {size_t{1}, size_t{2}}) {
        const SchemeCase& s = SCHEMES[i];
        SCOPED_TRACE(s.name);
        const std::string out = dir / (std::string("inside_") + std::to_string(i) + ".elf");
        std::vector<std::string> args{"-S", dir / "inside.elf"};
        args.insert(args.end(), s.fwpostWords.begin(), s.fwpostWords.end());
        args.insert(args.end(), {"--output", out});
        r = testutil::RunFwpost(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Boot b = BootQemu(out, false, DeviceWords(s, KeyWord()));
        EXPECT_EQ(b.status, 0) << b.out;
        EXPECT_TRUE(Has(b, s.signatureLine)) << b.out;
        EXPECT_TRUE(Has(b, "boot check: image checksum: ok")) << b.out;
        EXPECT_TRUE(Has(b, "boot check: PASS")) << b.out;
    }
}

} // namespace
