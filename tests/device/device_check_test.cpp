// The device-side check library (device/kvcheck.h), built for the host: its algorithms against
// independent references (bitwise CRCs, the openssl program), and its checks against what fwpost
// stores in every test image it accepts, seen as a device sees it: the HEX file read back by
// srec_cat, symbols and section headers as readelf lists them.

#include "kvcheck.h"

#include "helpers/armimage.h"
#include "helpers/armlink.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic bytes that are not all alike.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

Bytes ReadBytes(const std::string& path) {
    std::string s = testutil::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& b) {
    testutil::WriteFile(path, std::string(b.begin(), b.end()));
}

std::string HexText(const Bytes& b) {
    return signcheck::Hex(b);
}

// openssl dgst over a file; extra arguments select the MAC.
Bytes OpensslDigest(const TempDir& dir, const Bytes& data, std::vector<std::string> extra) {
    WriteBytes(dir / "data.bin", data);
    std::vector<std::string> args{"openssl", "dgst", "-sha256"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-binary", "-out", dir / "digest.bin", dir / "data.bin"});
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadBytes(dir / "digest.bin");
}

const std::vector<size_t> LENGTHS{0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4097};

TEST(DeviceAlgorithms, CrcCheckValuesAndReferences) {
    const Bytes check = signcheck::ToBytes("123456789");
    EXPECT_EQ(kv_crc32c(check.data(), check.size()), 0xE3069283u);
    EXPECT_EQ(kv_crc16_ccitt(check.data(), check.size()), 0x29B1u);
    EXPECT_EQ(kv_crc32c(nullptr, 0), 0u);
    EXPECT_EQ(kv_crc16_ccitt(nullptr, 0), 0xFFFFu);
    for (size_t n : LENGTHS) {
        Bytes b = Pattern(n, static_cast<uint32_t>(n));
        EXPECT_EQ(kv_crc32c(b.data(), n), signcheck::ReferenceCrc32c(b)) << n;
        EXPECT_EQ(kv_crc16_ccitt(b.data(), n), signcheck::ReferenceCrc16CcittFalse(b)) << n;
        // Streaming in two pieces gives the one-shot value.
        uint32_t crc = kv_crc32c_update(KV_CRC32C_INIT, b.data(), n / 3);
        crc = kv_crc32c_update(crc, b.data() + n / 3, n - n / 3);
        EXPECT_EQ(~crc, kv_crc32c(b.data(), n)) << n;
    }
}

TEST(DeviceAlgorithms, Sha256MatchesOpenssl) {
    TempDir dir;
    for (size_t n : LENGTHS) {
        Bytes data = Pattern(n, 7u + static_cast<uint32_t>(n));
        Bytes expected = OpensslDigest(dir, data, {});
        ASSERT_EQ(expected.size(), KV_SHA256_SIZE);
        Bytes got(KV_SHA256_SIZE);
        kv_sha256(data.data(), n, got.data());
        EXPECT_EQ(HexText(got), HexText(expected)) << n << " bytes";
        // Pieces that straddle block boundaries in different ways.
        for (size_t piece : {1u, 7u, 64u, 65u}) {
            kv_sha256_ctx ctx;
            kv_sha256_init(&ctx);
            for (size_t at = 0; at < n; at += piece)
                kv_sha256_update(&ctx, data.data() + at, std::min(piece, n - at));
            Bytes streamed(KV_SHA256_SIZE);
            kv_sha256_final(&ctx, streamed.data());
            EXPECT_EQ(HexText(streamed), HexText(expected)) << n << " bytes in pieces of " << piece;
        }
    }
}

TEST(DeviceAlgorithms, HmacSha256MatchesOpenssl) {
    TempDir dir;
    // Keys shorter than, equal to and longer than the 64-byte block (the last are hashed first).
    for (size_t keyLen : {1u, 16u, 32u, 64u, 65u, 131u}) {
        Bytes key = Pattern(keyLen, 99u + static_cast<uint32_t>(keyLen));
        for (size_t n : {size_t{0}, size_t{64}, size_t{1000}}) {
            Bytes data = Pattern(n, static_cast<uint32_t>(n * 3 + keyLen));
            // A test key, not a secret: openssl takes it on its command line here.
            Bytes expected =
                OpensslDigest(dir, data, {"-mac", "HMAC", "-macopt", "hexkey:" + HexText(key)});
            ASSERT_EQ(expected.size(), KV_SHA256_SIZE);
            Bytes got(KV_SHA256_SIZE);
            kv_hmac_sha256(key.data(), keyLen, data.data(), n, got.data());
            EXPECT_EQ(HexText(got), HexText(expected)) << "key " << keyLen << ", data " << n;
        }
    }
}

TEST(DeviceChecks, StoredValueLayouts) {
    // Boot metadata: CRC-32C of all but the last word, least significant byte first.
    Bytes meta = signcheck::ToBytes("123456789");
    meta.insert(meta.end(), {0x83, 0x92, 0x06, 0xE3});
    EXPECT_EQ(kv_check_boot_metadata(meta.data(), 13), KV_OK);
    meta[12] ^= 0x01;
    EXPECT_EQ(kv_check_boot_metadata(meta.data(), 13), KV_MISMATCH);
    Bytes empty{0, 0, 0, 0};
    EXPECT_EQ(kv_check_boot_metadata(empty.data(), 4), KV_OK); // CRC of no bytes is 0
    EXPECT_EQ(kv_check_boot_metadata(empty.data(), 3), KV_BAD_INPUT);

    // Table of contents: CRC-16 over all but the last four bytes, stored in the last two.
    Bytes toc{0x31, 0xAA, 0xBB, 0, 0};
    uint16_t crc = kv_crc16_ccitt(toc.data(), 1);
    toc[3] = static_cast<uint8_t>(crc);
    toc[4] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(kv_check_toc(toc.data(), 5), KV_OK);
    toc[1] ^= 0xFF; // the two bytes before the CRC are not covered
    toc[2] ^= 0xFF;
    EXPECT_EQ(kv_check_toc(toc.data(), 5), KV_OK);
    toc[0] ^= 0x01;
    EXPECT_EQ(kv_check_toc(toc.data(), 5), KV_MISMATCH);
    EXPECT_EQ(kv_check_toc(toc.data(), 4), KV_BAD_INPUT);

    // Checksum sections: 16 bits big-endian; the metadata word is checksum + word at offset 2.
    Bytes ck{0x56, 0x78};
    Bytes kvmeta{0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0x08};
    EXPECT_EQ(kv_check_image_checksum(0xFFFFFFF8u, nullptr, 0, kvmeta.data(), 12), KV_OK);
    EXPECT_EQ(kv_check_image_checksum(0x12345678u, ck.data(), 2, nullptr, 0), KV_OK);
    EXPECT_EQ(kv_check_image_checksum(0x12345678u, ck.data(), 2, kvmeta.data(), 12), KV_MISMATCH);
    EXPECT_EQ(kv_check_image_checksum(0x12345679u, ck.data(), 2, nullptr, 0), KV_MISMATCH);
    EXPECT_EQ(kv_check_image_checksum(0, nullptr, 0, nullptr, 0), KV_BAD_INPUT);
    EXPECT_EQ(kv_check_image_checksum(0, nullptr, 0, kvmeta.data(), 11), KV_BAD_INPUT);

    // The window beyond the memory given counts as fill, with 32-bit wrap-around.
    Bytes mem{1, 2, 3};
    EXPECT_EQ(kv_image_checksum(mem.data(), 3, 3, 0xFF), 6u);
    EXPECT_EQ(kv_image_checksum(mem.data(), 3, 5, 0xFF), 6u + 2 * 0xFF);
    EXPECT_EQ(kv_image_checksum(nullptr, 0, 0x100000, 0xFF), 0x0FF00000u);
    EXPECT_EQ(kv_image_checksum(nullptr, 0, 0xFFFFFFFFu, 0xFF), 0xFFFFFFFFu * 0xFFu);

    // Signatures shorter than their value are refused, not read past.
    Bytes range = Pattern(100, 5);
    Bytes sig(4);
    uint32_t c = kv_crc32c(range.data(), range.size());
    for (int i = 0; i < 4; ++i)
        sig[i] = static_cast<uint8_t>(c >> (8 * i));
    EXPECT_EQ(kv_check_signature_crc(range.data(), 100, sig.data(), 4), KV_OK);
    EXPECT_EQ(kv_check_signature_crc(range.data(), 99, sig.data(), 4), KV_MISMATCH);
    EXPECT_EQ(kv_check_signature_crc(range.data(), 100, sig.data(), 3), KV_BAD_INPUT);
    EXPECT_EQ(kv_check_signature_sha256(range.data(), 100, sig.data(), 4), KV_BAD_INPUT);
}

// ---- Against the tool's outputs ------------------------------------------------------------

// Symbols and sections as readelf lists them (it reads every class and byte order).
std::map<std::string, uint64_t> Symbols(const std::string& elf) {
    return testutil::ReadelfSymbols(elf);
}

struct SectionInfo {
    uint64_t addr = 0;
    uint64_t size = 0;
};

std::map<std::string, SectionInfo> SectionsOf(const std::string& elf) {
    std::map<std::string, SectionInfo> secs;
    RunResult r = RunProgram({"readelf", "-SW", elf});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : testutil::Lines(r.out)) {
        size_t open = line.find('[');
        size_t close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        auto w = testutil::Words(line.substr(close + 1));
        // Name Type Address Off Size ...
        if (w.size() < 5 || w[0] == "Name")
            continue;
        try {
            secs[w[0]] = {std::stoull(w[2], nullptr, 16), std::stoull(w[4], nullptr, 16)};
        } catch (const std::exception&) {
        }
    }
    return secs;
}

// The bytes of [from, from + length) that a device programmed from `hex` holds, 0x00 elsewhere.
Bytes DeviceMemory(const TempDir& dir, const std::string& hex, uint64_t from, uint64_t length) {
    const std::string out = dir / "memory.bin";
    const std::string a = std::to_string(from), e = std::to_string(from + length);
    RunResult r = RunProgram({"srec_cat", hex, "-intel", "-crop", a, e, "-fill", "0x00", a, e,
                              "-offset", "-" + a, "-o", out, "-binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes b = ReadBytes(out);
    EXPECT_EQ(b.size(), length);
    b.resize(length);
    return b;
}

const uint64_t WINDOW = 0x10000000, WINDOW_LENGTH = 0x100000;
const char HMAC_KEY[] = "00112233445566778899aabbccddeeff0123"; // a test key, 18 bytes

struct Scheme {
    const char* name;
    std::vector<std::string> args;
};
const std::vector<Scheme> SCHEMES{
    {"none", {}},
    {"CRC", {"CRC"}},
    {"SHA256", {"SHA256"}},
    {"HMAC SHA256", {"HMAC", "SHA256", "--key", "@key"}},
};

// Checks one signed image as the device would. Returns the failing checks, "" when all pass.
std::string DeviceChecks(const std::string& scheme, const Bytes& window,
                         const std::map<std::string, uint64_t>& syms,
                         const std::map<std::string, SectionInfo>& secs, const Bytes& checksumSec,
                         const Bytes& metaSec, const Bytes& key) {
    std::string failed;
    auto at = [&](uint64_t addr) { return window.data() + (addr - WINDOW); };
    auto note = [&](const char* what, kv_result r) {
        if (r != KV_OK)
            failed += std::string(what) + ":" + kv_result_name(r) + " ";
    };
    if (secs.count(".kv_boot_metadata"))
        note("boot",
             kv_check_boot_metadata(at(syms.at("__kv_boot_metadata_addr")),
                                    static_cast<uint32_t>(syms.at("__kv_boot_metadata_length"))));
    for (const char* toc : {".kv_toc_part2", ".kv_rtoc_part2"})
        if (secs.count(toc))
            note(toc, kv_check_toc(at(secs.at(toc).addr), secs.at(toc).size));
    uint32_t sum =
        kv_image_checksum(window.data(), static_cast<uint32_t>(window.size()), WINDOW_LENGTH, 0x00);
    note("checksum", kv_check_image_checksum(sum, checksumSec.data(), checksumSec.size(),
                                             metaSec.data(), metaSec.size()));
    if (scheme != "none") {
        const uint8_t* range = at(syms.at("__kv_app_verify_start"));
        uint32_t len = static_cast<uint32_t>(syms.at("__kv_app_verify_length"));
        const SectionInfo& sig = secs.at(".kv_app_signature");
        if (scheme == "CRC")
            note("signature", kv_check_signature_crc(range, len, at(sig.addr), sig.size));
        else if (scheme == "SHA256")
            note("signature", kv_check_signature_sha256(range, len, at(sig.addr), sig.size));
        else
            note("signature", kv_check_signature_hmac_sha256(range, len, key.data(), key.size(),
                                                             at(sig.addr), sig.size));
    }
    return failed;
}

// Every image of the test set, signed under every scheme the device library checks; each signed
// image that the tool accepts must pass on the device, and fail where one byte is changed.
TEST(DeviceChecks, EveryImageTheToolSigns) {
    const std::vector<std::string> images{"sample.elf",   "sample_meta.elf", "sample_be.elf",
                                          "sample64.elf", "sample64_be.elf", "nomem.elf",
                                          "stripped.elf", "second.elf",      "bootloader.elf"};
    // All byte orders and classes must be among the accepted ones, under every scheme.
    const std::vector<std::string> mustSign{"sample.elf", "sample_meta.elf", "sample_be.elf",
                                            "sample64.elf", "sample64_be.elf"};
    Bytes key;
    for (size_t i = 0; i + 1 < sizeof HMAC_KEY; i += 2)
        key.push_back(static_cast<uint8_t>(std::stoul(std::string(HMAC_KEY + i, 2), nullptr, 16)));

    int checked = 0;
    for (const auto& image : images) {
        for (const auto& scheme : SCHEMES) {
            SCOPED_TRACE(image + " signed with " + scheme.name);
            TempDir dir;
            testutil::WriteFile(dir / "key.txt", HMAC_KEY);
            const std::string in = dir / "in.elf", out = dir / "signed.elf",
                              hex = dir / "signed.hex";
            testutil::WriteFile(in, testutil::ReadFile(testutil::Fixture(image)));
            std::vector<std::string> args{"-S", in};
            for (const auto& a : scheme.args)
                args.push_back(a == "@key" ? dir / "key.txt" : a);
            args.insert(args.end(), {"--output", out, "--hex", hex});
            RunResult r = testutil::RunFwpost(args);
            bool required = std::find(mustSign.begin(), mustSign.end(), image) != mustSign.end();
            if (r.status != 0) {
                EXPECT_FALSE(required) << "the tool refused: " << r.out << r.err;
                continue;
            }
            ++checked;
            auto syms = Symbols(out);
            auto secs = SectionsOf(out);
            ASSERT_TRUE(secs.count(".kvchecksum") && secs.count(".kvmeta"));
            Bytes window = DeviceMemory(dir, hex, WINDOW, WINDOW_LENGTH);
            Bytes ck = DeviceMemory(dir, hex, secs[".kvchecksum"].addr, secs[".kvchecksum"].size);
            Bytes meta = DeviceMemory(dir, hex, secs[".kvmeta"].addr, secs[".kvmeta"].size);
            EXPECT_EQ(DeviceChecks(scheme.name, window, syms, secs, ck, meta, key), "");

            // One changed byte in the signed range: the signature and the checksum both catch it.
            if (syms.count("__kv_app_verify_start")) {
                Bytes changed = window;
                changed[syms["__kv_app_verify_start"] - WINDOW + 0x44] ^= 0x01;
                std::string expect = "checksum:MISMATCH ";
                if (std::string(scheme.name) != "none")
                    expect += "signature:MISMATCH ";
                EXPECT_EQ(DeviceChecks(scheme.name, changed, syms, secs, ck, meta, key), expect);
            }
            // A changed boot metadata byte: its CRC fails too.
            if (secs.count(".kv_boot_metadata")) {
                Bytes changed = window;
                changed[syms["__kv_boot_metadata_addr"] - WINDOW] ^= 0x80;
                EXPECT_NE(DeviceChecks(scheme.name, changed, syms, secs, ck, meta, key)
                              .find("boot:MISMATCH"),
                          std::string::npos);
            }
            // A changed table-of-contents byte: only its own CRC and the checksum fail.
            if (secs.count(".kv_rtoc_part2")) {
                Bytes changed = window;
                changed[secs[".kv_rtoc_part2"].addr - WINDOW + 1] ^= 0x10;
                EXPECT_EQ(DeviceChecks(scheme.name, changed, syms, secs, ck, meta, key),
                          ".kv_rtoc_part2:MISMATCH checksum:MISMATCH ");
            }
        }
    }
    EXPECT_GE(checked, static_cast<int>(mustSign.size() * SCHEMES.size()));
}

// ---- Segments that cross the ends of the signed range and of the checksum window ----------

constexpr uint64_t PRE = 0x0FFFFF80, TEXT = 0x10000100, SLOT = 0x10002000, POST = 0x100FFF00;
constexpr uint64_t PRE_SIZE = 0x100, TEXT_SIZE = 0x1234, SLOT_SIZE = 0x100, POST_SIZE = 0x200;

// .pre runs from below the checksum window into it, .post from inside it past its end, and .text
// is cut by the verify ranges of the cases below.
std::string CrossingSource() {
    return ".section .pre, \"a\"\n" + testutil::AsmBytes(testutil::PatternBytes(PRE_SIZE, 0x11)) +
           ".text\n" + testutil::AsmBytes(testutil::PatternBytes(TEXT_SIZE, 0x33)) +
           ".section .kv_app_signature, \"a\"\n    .space " + std::to_string(SLOT_SIZE) + "\n" +
           ".section .post, \"a\"\n" + testutil::AsmBytes(testutil::PatternBytes(POST_SIZE, 0x44));
}

std::string CrossingScript(uint64_t start, uint64_t length) {
    auto hex = [](uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    return "SECTIONS\n{\n"
           "  .pre " +
           hex(PRE) +
           " : { *(.pre) }\n"
           "  .text " +
           hex(TEXT) +
           " : { *(.text) }\n"
           "  .kv_app_signature " +
           hex(SLOT) +
           " : { KEEP(*(.kv_app_signature)) }\n"
           "  .post " +
           hex(POST) +
           " : { *(.post) }\n"
           "  /DISCARD/ : { *(.ARM.attributes) }\n"
           "}\n"
           "__kv_app_verify_start = " +
           hex(start) +
           ";\n"
           "__kv_app_verify_length = " +
           hex(length) + ";\n";
}

// Device memory [from, from + length) as objcopy -O binary lays out the image (0x00 in gaps and
// outside it): the loaded bytes, by an independent reader.
Bytes ObjcopyMemory(const TempDir& dir, const std::string& elf, uint64_t from, uint64_t length) {
    const std::string bin = dir / "objcopy.bin";
    RunResult r =
        RunProgram({"arm-none-eabi-objcopy", "-O", "binary", "--gap-fill", "0x00", elf, bin});
    EXPECT_EQ(r.status, 0) << r.err;
    uint64_t base = UINT64_MAX;
    for (const armimage::Section& s : armimage::Sections(elf))
        if (s.Has("LOAD") && s.Has("CONTENTS") && s.size != 0)
            base = std::min(base, s.lma);
    const Bytes image = ReadBytes(bin);
    Bytes out(length, 0x00);
    for (uint64_t i = 0; i < length; ++i)
        if (from + i >= base && from + i - base < image.size())
            out[i] = image[from + i - base];
    return out;
}

// The file offset of the byte that the image loads at `address`, from objdump's section list.
uint64_t FileOffsetOf(const std::string& elf, uint64_t address) {
    for (const armimage::Section& s : armimage::Sections(elf))
        if (s.Has("LOAD") && s.Has("CONTENTS") && address >= s.lma && address - s.lma < s.size)
            return s.offset + (address - s.lma);
    ADD_FAILURE() << "no loaded section holds 0x" << std::hex << address;
    return 0;
}

// The status word -C gives a check ("ok", "mismatch", ...).
std::string VerifyStatus(const RunResult& r, const std::string& check) {
    for (const std::string& line : testutil::Lines(r.out)) {
        const std::vector<std::string> w = testutil::Words(line);
        if (w.size() >= 2 && w[0] == check)
            return w[1];
    }
    return "";
}

TEST(DeviceChecks, RangesAndWindowCutThroughSegments) {
    struct Case {
        const char* what;
        uint64_t start, length;
    };
    const Case cases[] = {
        {"range starts inside .text", TEXT + 0x100, SLOT - (TEXT + 0x100)},
        {"range starts in the tail of .pre and ends inside .text", 0x10000000, 0x400},
        {"range inside .text at both ends", TEXT + 0x80, 0x100},
    };
    for (const Case& c : cases) {
        for (const char* scheme : {"CRC", "SHA256"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + scheme);
            TempDir dir;
            const std::string in = armimage::Link(dir.path(), "in.elf", CrossingSource(),
                                                  CrossingScript(c.start, c.length));
            ASSERT_FALSE(in.empty());
            const std::string out = dir / "signed.elf";
            RunResult r = testutil::RunFwpost({"-S", in, scheme, "--output", out});
            ASSERT_EQ(r.status, 0) << r.out << r.err;

            // The oracle: what objcopy says memory holds, hashed here and checked by the device
            // library.
            const Bytes range = ObjcopyMemory(dir, out, c.start, c.length);
            const Bytes stored = signcheck::SectionBytes(out, ".kv_app_signature");
            if (std::string(scheme) == "CRC") {
                const uint32_t crc = signcheck::ReferenceCrc32c(range);
                EXPECT_EQ(
                    HexText(Bytes(stored.begin(), stored.begin() + 4)),
                    HexText({static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                             static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)}));
            } else {
                EXPECT_EQ(HexText(Bytes(stored.begin(), stored.begin() + 32)),
                          HexText(signcheck::OpensslSha256(range)));
            }
            const Bytes window = ObjcopyMemory(dir, out, WINDOW, WINDOW_LENGTH);
            EXPECT_EQ(DeviceChecks(scheme, window, Symbols(out), SectionsOf(out),
                                   signcheck::SectionBytes(out, ".kvchecksum"),
                                   signcheck::SectionBytes(out, ".kvmeta"), {}),
                      "");
            r = testutil::RunFwpost({"-C", out, scheme});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(VerifyStatus(r, "signature"), "ok") << r.out;
            EXPECT_EQ(VerifyStatus(r, "checksum"), "ok") << r.out;

            // A byte changed anywhere in the range, whichever segment it lies in: -C catches it.
            for (uint64_t at : {c.start, c.start + c.length / 2, c.start + c.length - 1}) {
                SCOPED_TRACE(
                    "byte at 0x" +
                    signcheck::Hex({static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16),
                                    static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)}));
                if (at >= TEXT + TEXT_SIZE && at < SLOT)
                    continue; // fill: no file byte to change
                const std::string changed = dir / "changed.elf";
                std::string bytes = testutil::ReadFile(out);
                bytes[FileOffsetOf(out, at)] ^= 0x5A;
                testutil::WriteFile(changed, bytes);
                r = testutil::RunFwpost({"-C", changed, scheme});
                EXPECT_NE(r.status, 0) << r.out;
                EXPECT_EQ(VerifyStatus(r, "signature"), "mismatch") << r.out;
                EXPECT_EQ(VerifyStatus(r, "checksum"), "mismatch") << r.out;
            }
        }
    }
}

// The checksum window takes the bytes of .pre and .post that lie inside it, and only those.
TEST(DeviceChecks, ChecksumWindowCountsEveryByteInsideOnce) {
    TempDir dir;
    const std::string in =
        armimage::Link(dir.path(), "in.elf", CrossingSource(), CrossingScript(TEXT, SLOT - TEXT));
    ASSERT_FALSE(in.empty());
    const std::string out = dir / "signed.elf";
    RunResult r = testutil::RunFwpost({"-S", in, "--output", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes window = ObjcopyMemory(dir, out, WINDOW, WINDOW_LENGTH);
    uint32_t sum = 0;
    for (uint8_t b : window)
        sum += b;
    const Bytes ck = signcheck::SectionBytes(out, ".kvchecksum");
    ASSERT_EQ(ck.size(), 2u);
    EXPECT_EQ((uint32_t{ck[0]} << 8) | ck[1], sum & 0xFFFF);
    EXPECT_EQ(kv_check_image_checksum(
                  kv_image_checksum(window.data(), WINDOW_LENGTH, WINDOW_LENGTH, 0x00), ck.data(),
                  ck.size(), nullptr, 0),
              KV_OK);

    struct Change {
        uint64_t address;
        const char* checksum; // what -C says afterwards
    };
    const Change changes[] = {
        {PRE + 0x10, "ok"},                       // .pre below the window
        {WINDOW + 0x10, "mismatch"},              // .pre inside it
        {WINDOW + WINDOW_LENGTH - 1, "mismatch"}, // .post inside it
        {WINDOW + WINDOW_LENGTH, "ok"},           // .post past its end
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.address);
        std::string bytes = testutil::ReadFile(out);
        bytes[FileOffsetOf(out, change.address)] ^= 0x01;
        testutil::WriteFile(dir / "changed.elf", bytes);
        r = testutil::RunFwpost({"-C", dir / "changed.elf"});
        EXPECT_EQ(VerifyStatus(r, "checksum"), change.checksum) << r.out;
    }
}

// A range that holds the signature slot can never verify: refused before anything is written.
TEST(DeviceChecks, RangeHoldingTheSignatureSlotIsRefused) {
    TempDir dir;
    const std::string in = armimage::Link(dir.path(), "in.elf", CrossingSource(),
                                          CrossingScript(TEXT, SLOT + 0x10 - TEXT));
    ASSERT_FALSE(in.empty());
    RunResult r = testutil::RunFwpost({"-S", in, "SHA256", "--output", dir / "signed.elf"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("the verify range 0x10000100 to 0x10002010 overlaps the signature slot "
                         ".kv_app_signature at 0x10002000 to 0x10002100"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(testutil::FileExists(dir / "signed.elf"));
}

// A layout nobody here wrote: picolibc's own linker script and start-up code, RAM below flash and
// thread-local data, which makes GNU ld emit a TLS header over bytes of several segments. The
// image is signed (that header left out with a note); the range starts inside .init and ends at
// the signature slot, which the linker places after .text; the checksum window takes the flash
// copy of .data and .tdata. The oracle is the load image by the program headers, as readelf
// lists them: objcopy places .tdata at its run address here, where nothing loads it.
TEST(DeviceChecks, PicolibcLayoutWithThreadLocalDataInRamBelowFlash) {
    TempDir dir;
    testutil::WriteFile(dir / "app.c",
                        "_Thread_local int tl_depth = 3;\n_Thread_local int tl_zero;\n"
                        "int counter = 5;\nint zero;\nconst char version[] = \"v1.2.3\";\n"
                        "volatile int sink;\n"
                        "__attribute__((section(\".kv_app_signature\"), used))\n"
                        "const unsigned char kv_sig[64] = {1};\n"
                        "int main(void) {\n  tl_depth++; tl_zero++; counter++; zero++;\n"
                        "  sink = version[tl_depth & 3] + counter + tl_zero + zero;\n"
                        "  return 0;\n}\n");
    const uint64_t start = 0x10000010;
    auto link = [&](uint64_t length) {
        char defs[160];
        std::snprintf(defs, sizeof defs,
                      "-Wl,--defsym=__kv_app_verify_start=0x%llx,--defsym=__kv_app_verify_length="
                      "0x%llx",
                      static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(length));
        RunResult r =
            RunProgram({"arm-none-eabi-gcc", "--specs=picolibc.specs", "-mcpu=cortex-m4", "-mthumb",
                        "-Os", "-o", dir / "app.elf", dir / "app.c",
                        "-Wl,--defsym=__flash=0x10000000", "-Wl,--defsym=__flash_size=0x100000",
                        "-Wl,--defsym=__ram=0x08000000", "-Wl,--defsym=__ram_size=0x10000", "-T",
                        "picolibc.ld", "-Wl,--undefined=kv_sig", defs});
        EXPECT_EQ(r.status, 0) << r.out << r.err
                               << "\npicolibc-arm-none-eabi is installed by scripts/setup.sh";
        return r.status == 0;
    };
    // Linked twice: the range ends where the linker put the signature slot.
    ASSERT_TRUE(link(0x10));
    const uint64_t slot = armimage::FindSection(dir / "app.elf", ".kv_app_signature").lma;
    ASSERT_GT(slot, start);
    ASSERT_TRUE(link(slot - start));
    bool tls = false;
    for (const armimage::Segment& s : armimage::Segments(dir / "app.elf"))
        tls = tls || s.type == "TLS";
    ASSERT_TRUE(tls) << "the layout no longer has the linker's TLS header";

    for (const char* scheme : {"CRC", "SHA256"}) {
        SCOPED_TRACE(scheme);
        const std::string out = dir / (std::string(scheme) + ".elf");
        RunResult r = testutil::RunFwpost({"-S", dir / "app.elf", scheme, "--output", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Note: the program header of type 0x7 at 0x800000C is left out"),
                  std::string::npos)
            << r.out;
        const Bytes window = signcheck::RangeFromSegments(out, WINDOW, WINDOW_LENGTH);
        EXPECT_EQ(DeviceChecks(scheme, window, Symbols(out), SectionsOf(out),
                               signcheck::SectionBytes(out, ".kvchecksum"),
                               signcheck::SectionBytes(out, ".kvmeta"), {}),
                  "");
        r = testutil::RunFwpost({"-C", out, scheme});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(VerifyStatus(r, "signature"), "ok") << r.out;
        EXPECT_EQ(VerifyStatus(r, "checksum"), "ok") << r.out;

        // Bytes changed after signing: one of .init inside the range (the section starts below
        // it), and one of the flash copy of .data (the window only).
        struct Change {
            uint64_t address;
            const char* signature;
        };
        const uint64_t data = armimage::FindSection(out, ".data").lma;
        ASSERT_GE(data, slot);
        for (const Change& change : {Change{start + 4, "mismatch"}, Change{data, "ok"}}) {
            std::string bytes = testutil::ReadFile(out);
            bytes[FileOffsetOf(out, change.address)] ^= 0x04;
            testutil::WriteFile(dir / "changed.elf", bytes);
            r = testutil::RunFwpost({"-C", dir / "changed.elf", scheme});
            EXPECT_EQ(VerifyStatus(r, "signature"), change.signature) << r.out;
            EXPECT_EQ(VerifyStatus(r, "checksum"), "mismatch") << r.out;
        }
    }
    // Merged with a second image, the same header is left out the same way.
    const std::string second =
        armimage::Link(dir.path(), "second.elf", ".section .extra, \"a\"\n    .word 0xCAFEF00D\n",
                       "SECTIONS { .extra 0x10080000 : { *(.extra) } }\n");
    ASSERT_FALSE(second.empty());
    RunResult r =
        testutil::RunFwpost({"-M", dir / "app.elf", second, "--output", dir / "merged.elf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Note: the program header of type 0x7 at 0x800000C is left out"),
              std::string::npos)
        << r.out;
    r = testutil::RunFwpost({"-C", dir / "merged.elf"});
    EXPECT_EQ(VerifyStatus(r, "checksum"), "ok") << r.out;
}

} // namespace
