// The sign command end to end: every signing scheme checked against openssl run by the test on
// the verify range it extracts itself, the CRCs against reference computations, and the
// promise that a failed run leaves the input, an earlier output and the directory as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

#include "crypto/kvcrypto.h"
#include "helpers/armlink.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

using signcheck::Hex;
using signcheck::RangeFromSegments;
using signcheck::SectionBytes;
using signcheck::ToBytes;
using signcheck::ToText;
using testutil::FileExists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

constexpr uint64_t VERIFY_START = 0x10000000;
constexpr uint32_t VERIFY_LENGTH = 0x1200;
constexpr uint32_t BOOT_OFFSET = 0x1000; // of .kv_boot_metadata inside the verify range
constexpr uint32_t BOOT_LENGTH = 0x40;
constexpr size_t SIGNATURE_SIZE = 0x100;

const char AES128_KEY[] = "000102030405060708090a0b0c0d0e0f";
const char AES192_KEY[] = "00112233445566778899aabbccddeeff0123456789abcdef";
const char AES256_KEY[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char DES_KEY[] = "133457799bbcdff1";
const char IV[] = "f0e0d0c0b0a090807060504030201000";
const char HMAC_KEY[] = "4a656665deadbeef";

using testutil::Fixture;

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::vector<uint8_t> Cut(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + count);
}

// Runs openssl for the test's own computations; its output file's bytes come back.
std::vector<uint8_t> Openssl(const TempDir& dir, std::vector<std::string> args,
                             const std::string& outName) {
    const std::string out = dir / outName;
    // Right after the subcommand: some take a positional word last.
    args.insert(args.begin() + 1, {"-out", out});
    args.insert(args.begin(), "openssl");
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return ToBytes(ReadFile(out));
}

std::vector<uint8_t> Digest(const TempDir& dir, const std::string& hash, const std::string& file) {
    return Openssl(dir, {"dgst", "-" + hash, "-binary", file}, "digest.bin");
}

// RSA keys made by openssl for this run; the 4096-bit one only by the test that needs it.
struct RsaKey {
    std::string priv;
    std::string pub;
};

RsaKey MakeRsaKey(const TempDir& dir, int bits) {
    RsaKey k{dir / ("rsa" + std::to_string(bits) + ".pem"),
             dir / ("rsa" + std::to_string(bits) + ".pub.pem")};
    RunResult g = RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:" + std::to_string(bits), "-out", k.priv});
    EXPECT_EQ(g.status, 0) << g.err;
    RunResult p = RunProgram({"openssl", "pkey", "-in", k.priv, "-pubout", "-out", k.pub});
    EXPECT_EQ(p.status, 0) << p.err;
    return k;
}

const RsaKey& Rsa2048() {
    static TempDir dir;
    static RsaKey key = MakeRsaKey(dir, 2048);
    return key;
}

// The 2048-bit key under the passphrase "correct horse".
const std::string& ProtectedRsaKey() {
    static TempDir dir;
    static std::string path = [] {
        const std::string p = dir / "rsa2048.enc.pem";
        RunResult r = RunProgram({"openssl", "pkey", "-in", Rsa2048().priv, "-aes-256-cbc",
                                  "-passout", "pass:correct horse", "-out", p});
        EXPECT_EQ(r.status, 0) << r.err;
        return p;
    }();
    return path;
}

const std::string& EcKey() {
    static TempDir dir;
    static std::string path = [] {
        const std::string p = dir / "ec.pem";
        RunResult r = RunProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-out", p});
        EXPECT_EQ(r.status, 0) << r.err;
        return p;
    }();
    return path;
}

const RsaKey& Rsa4096() {
    static TempDir dir;
    static RsaKey key = MakeRsaKey(dir, 4096);
    return key;
}

// The fixture's verify range as the signed image must carry it: the boot metadata CRC is the
// only change inside the range.
std::vector<uint8_t> ExpectedVerifyRange() {
    std::vector<uint8_t> range =
        RangeFromSegments(Fixture("sample.elf"), VERIFY_START, VERIFY_LENGTH);
    const uint32_t crc = signcheck::ReferenceCrc32c(Cut(range, BOOT_OFFSET, BOOT_LENGTH - 4));
    for (int i = 0; i < 4; ++i)
        range[BOOT_OFFSET + BOOT_LENGTH - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return range;
}

std::vector<uint8_t> ExpectedToc(const std::vector<uint8_t>& linked) {
    std::vector<uint8_t> toc = linked;
    const size_t n = toc.size();
    const uint16_t crc = signcheck::ReferenceCrc16CcittFalse(Cut(toc, 0, n - 4));
    toc[n - 2] = static_cast<uint8_t>(crc & 0xFF);
    toc[n - 1] = static_cast<uint8_t>(crc >> 8);
    return toc;
}

class SignTest : public ::testing::Test {
protected:
    void SetUp() override {
        input = dir / "sample.elf";
        WriteFile(input, ReadFile(Fixture("sample.elf")));
        output = dir / "out.elf";
    }

    std::string KeyFile(const std::string& name, const std::string& text) {
        const std::string path = dir / name;
        WriteFile(path, text);
        return path;
    }

    // fwpost -S <image> <words...>, run in the test directory with the given search path.
    RunResult Sign(const std::string& image, const std::vector<std::string>& words,
                   const std::string& path = "", const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv;
        if (!path.empty() || !env.empty()) {
            argv = {"env"};
            if (!path.empty())
                argv.push_back("PATH=" + path);
            argv.insert(argv.end(), env.begin(), env.end());
        }
        argv.insert(argv.end(), {testutil::FwpostBin(), "-S", image});
        argv.insert(argv.end(), words.begin(), words.end());
        return RunProgram(argv, dir.path());
    }

    TempDir dir;
    TempDir scratch; // the test's own computations, away from the signing directory
    std::string input;
    std::string output;
};

enum class Check { CRC, DIGEST, HMAC, CMAC, DECRYPT, RSA_DECRYPT, RSA_VERIFY };

struct Scheme {
    const char* what;
    std::vector<std::string> words; // after the input; "@key", "@iv", "@rsa" name files
    Check check;
    size_t length;
    const char* hash;   // openssl digest name
    const char* cipher; // openssl cipher name
    const char* key;    // hexadecimal key text
};

const Scheme SCHEMES[] = {
    {"CRC", {"CRC"}, Check::CRC, 4, "", "", ""},
    {"SHA1", {"SHA1"}, Check::DIGEST, 20, "sha1", "", ""},
    {"SHA224", {"SHA224"}, Check::DIGEST, 28, "sha224", "", ""},
    {"SHA256", {"SHA256"}, Check::DIGEST, 32, "sha256", "", ""},
    {"SHA384", {"SHA384"}, Check::DIGEST, 48, "sha384", "", ""},
    {"SHA512", {"SHA512"}, Check::DIGEST, 64, "sha512", "", ""},
    {"SHA512_224", {"SHA512_224"}, Check::DIGEST, 28, "sha512-224", "", ""},
    {"SHA512_256", {"SHA512_256"}, Check::DIGEST, 32, "sha512-256", "", ""},
    {"HMAC SHA512_256",
     {"HMAC", "SHA512_256", "--key", "@key"},
     Check::HMAC,
     32,
     "sha512-256",
     "",
     HMAC_KEY},
    {"HMAC SHA256", {"HMAC", "SHA256", "--key", "@key"}, Check::HMAC, 32, "sha256", "", HMAC_KEY},
    {"HMAC SHA1", {"HMAC", "SHA1", "--key", "@key"}, Check::HMAC, 20, "sha1", "", HMAC_KEY},
    {"HMAC SHA512", {"HMAC", "SHA512", "--key", "@key"}, Check::HMAC, 64, "sha512", "", HMAC_KEY},
    {"CMAC-AES-128",
     {"CMAC-AES-128", "--key", "@key"},
     Check::CMAC,
     16,
     "",
     "aes-128-cbc",
     AES128_KEY},
    {"CMAC-AES-192",
     {"CMAC-AES-192", "--key", "@key"},
     Check::CMAC,
     16,
     "",
     "aes-192-cbc",
     AES192_KEY},
    {"CMAC-AES-256",
     {"CMAC-AES-256", "--key", "@key"},
     Check::CMAC,
     16,
     "",
     "aes-256-cbc",
     AES256_KEY},
    // The README demo's key and IV files.
    {"SHA256 AES-128-CBC",
     {"SHA256", "--encrypt", "AES-128-CBC", "--key", "@demokey", "--iv", "@demoiv"},
     Check::DECRYPT,
     48,
     "sha256",
     "aes-128-cbc",
     AES128_KEY},
    {"SHA256 AES-256-ECB",
     {"SHA256", "--encrypt", "AES-256-ECB", "--key", "@key"},
     Check::DECRYPT,
     48,
     "sha256",
     "aes-256-ecb",
     AES256_KEY},
    {"SHA256 AES-192-CFB",
     {"SHA256", "--encrypt", "AES-192-CFB", "--key", "@key", "--iv", "@iv"},
     Check::DECRYPT,
     32,
     "sha256",
     "aes-192-cfb",
     AES192_KEY},
    {"SHA1 TDES-ECB",
     {"SHA1", "--encrypt", "TDES-ECB", "--key", "@key"},
     Check::DECRYPT,
     24,
     "sha1",
     "des-ede3",
     AES192_KEY},
    {"SHA256 DES-ECB",
     {"SHA256", "--encrypt", "DES-ECB", "--key", "@key"},
     Check::DECRYPT,
     40,
     "sha256",
     "des-ecb",
     DES_KEY},
    {"SHA256 RSAES-PKCS",
     {"SHA256", "--encrypt", "RSAES-PKCS", "--key", "@rsa"},
     Check::RSA_DECRYPT,
     256,
     "sha256",
     "",
     ""},
    {"SHA256 RSASSA-PKCS",
     {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", "@rsa"},
     Check::RSA_VERIFY,
     256,
     "sha256",
     "",
     ""},
    // The key file may be named before the cipher word.
    {"SHA256 RSASSA-PKCS key first",
     {"SHA256", "--key", "@rsa", "--encrypt", "RSASSA-PKCS"},
     Check::RSA_VERIFY,
     256,
     "sha256",
     "",
     ""},
    {"SHA512 RSASSA-PKCS",
     {"SHA512", "--encrypt", "RSASSA-PKCS", "--key", "@rsa"},
     Check::RSA_VERIFY,
     256,
     "sha512",
     "",
     ""},
};

// The stored signature, checked by openssl run by the test on the range it extracted.
void CheckSignature(const Scheme& s, const TempDir& work, const std::vector<uint8_t>& range,
                    const std::vector<uint8_t>& signature) {
    const std::string rangeFile = work / "range.bin";
    WriteFile(rangeFile, ToText(range));
    const std::string sigFile = work / "signature.bin";
    WriteFile(sigFile, ToText(signature));
    const bool des = std::string(s.cipher) == "des-ecb"; // single DES lives in the legacy provider
    switch (s.check) {
    case Check::CRC: {
        const uint32_t crc = signcheck::ReferenceCrc32c(range);
        EXPECT_EQ(signature,
                  (std::vector<uint8_t>{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                        static_cast<uint8_t>(crc >> 16),
                                        static_cast<uint8_t>(crc >> 24)}));
        break;
    }
    case Check::DIGEST:
        EXPECT_EQ(Hex(signature), Hex(Digest(work, s.hash, rangeFile)));
        break;
    case Check::HMAC:
        EXPECT_EQ(Hex(signature),
                  Hex(Openssl(work,
                              {"dgst", std::string("-") + s.hash, "-mac", "hmac", "-macopt",
                               std::string("hexkey:") + s.key, "-binary", rangeFile},
                              "mac.bin")));
        break;
    case Check::CMAC:
        EXPECT_EQ(Hex(signature),
                  Hex(Openssl(work,
                              {"mac", "-cipher", s.cipher, "-macopt",
                               std::string("hexkey:") + s.key, "-binary", "-in", rangeFile, "CMAC"},
                              "mac.bin")));
        break;
    case Check::DECRYPT: {
        std::vector<std::string> args{"enc", "-d",  "-nosalt", std::string("-") + s.cipher,
                                      "-K",  s.key, "-in",     sigFile};
        if (std::string(s.cipher).find("cbc") != std::string::npos ||
            std::string(s.cipher).find("cfb") != std::string::npos)
            args.insert(args.end(), {"-iv", IV});
        if (des)
            args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
        EXPECT_EQ(Hex(Openssl(work, args, "plain.bin")), Hex(Digest(work, s.hash, rangeFile)));
        // The same bytes openssl gives when it encrypts the digest itself.
        const std::string digestFile = work / "range.digest";
        WriteFile(digestFile, ToText(Digest(work, s.hash, rangeFile)));
        args[1] = "-e";
        args[7] = digestFile;
        EXPECT_EQ(Hex(Openssl(work, args, "enc.bin")), Hex(signature));
        break;
    }
    case Check::RSA_DECRYPT:
        EXPECT_EQ(
            Hex(Openssl(work, {"pkeyutl", "-decrypt", "-inkey", Rsa2048().priv, "-in", sigFile},
                        "plain.bin")),
            Hex(Digest(work, s.hash, rangeFile)));
        break;
    case Check::RSA_VERIFY: {
        const std::string digestFile = work / "range.digest";
        WriteFile(digestFile, ToText(Digest(work, s.hash, rangeFile)));
        auto verify = [&](const std::string& digest) {
            return RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Rsa2048().pub,
                               "-pkeyopt", std::string("digest:") + s.hash, "-in", digest,
                               "-sigfile", sigFile});
        };
        RunResult good = verify(digestFile);
        EXPECT_EQ(good.status, 0) << good.out << good.err;
        // PKCS #1 v1.5 signatures are deterministic: the same bytes openssl makes.
        EXPECT_EQ(Hex(Openssl(work,
                              {"pkeyutl", "-sign", "-inkey", Rsa2048().priv, "-pkeyopt",
                               "rsa_padding_mode:pkcs1", "-pkeyopt",
                               std::string("digest:") + s.hash, "-in", digestFile},
                              "sig.bin")),
                  Hex(signature));
        // The verification itself must be able to fail.
        std::vector<uint8_t> other = range;
        other[0] ^= 1;
        const std::string otherFile = work / "other.bin";
        WriteFile(otherFile, ToText(other));
        const std::string otherDigest = work / "other.digest";
        WriteFile(otherDigest, ToText(Digest(work, s.hash, otherFile)));
        EXPECT_NE(verify(otherDigest).status, 0);
        break;
    }
    }
}

TEST_F(SignTest, EverySchemeStoresTheSignatureOfTheVerifyRange) {
    const std::vector<uint8_t> expectedRange = ExpectedVerifyRange();
    const std::vector<uint8_t> linkedToc = SectionBytes(Fixture("sample.elf"), ".kv_toc_part2");
    const std::vector<uint8_t> linkedRtoc = SectionBytes(Fixture("sample.elf"), ".kv_rtoc_part2");
    const std::string inputBytes = ReadFile(input);
    ASSERT_EQ(ReadFile(std::string(FIXTURE_SRC_DIR) + "/demo_aes128.key"), AES128_KEY);
    ASSERT_EQ(ReadFile(std::string(FIXTURE_SRC_DIR) + "/demo_aes128.iv"), IV);
    for (const Scheme& s : SCHEMES) {
        SCOPED_TRACE(s.what);
        std::vector<std::string> words = s.words;
        for (std::string& w : words) {
            if (w == "@key")
                w = KeyFile("key.txt", s.key);
            else if (w == "@iv")
                w = KeyFile("iv.txt", IV);
            else if (w == "@rsa")
                w = Rsa2048().priv;
            else if (w == "@demokey")
                w = std::string(FIXTURE_SRC_DIR) + "/demo_aes128.key";
            else if (w == "@demoiv")
                w = std::string(FIXTURE_SRC_DIR) + "/demo_aes128.iv";
        }
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace ? "in place" : "--output");
            // In place, a copy of the input is the image that becomes the signed one.
            const std::string image = dir / "inplace.elf";
            if (inPlace)
                WriteFile(image, inputBytes);
            const std::string signedFile = inPlace ? image : output;
            const std::vector<std::string> before = ListDir(dir.path());
            std::vector<std::string> args = words;
            if (!inPlace)
                args.insert(args.end(), {"--output", output});
            RunResult r = Sign(inPlace ? image : input, args);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("SUCCESS: application signature calculated and stored in section "
                                 ".kv_app_signature\n"),
                      std::string::npos);
            // Nothing is run any more: one line per cryptographic step instead, none for the CRC.
            EXPECT_EQ(r.out.find("openssl"), std::string::npos);
            std::vector<std::string> steps;
            for (const std::string& line : testutil::Lines(r.out))
                if (line.rfind("crypto: ", 0) == 0)
                    steps.push_back(line);
            const size_t expectedSteps = s.check == Check::CRC ? 0
                                         : s.check == Check::DECRYPT ||
                                                 s.check == Check::RSA_DECRYPT ||
                                                 s.check == Check::RSA_VERIFY
                                             ? 2
                                             : 1;
            EXPECT_EQ(steps.size(), expectedSteps) << r.out;
            const auto keyWord = std::find(words.begin(), words.end(), "--key");
            if (keyWord != words.end() && !steps.empty()) {
                EXPECT_NE(steps.back().find(", key file " + *(keyWord + 1)), std::string::npos)
                    << steps.back();
            }
            // No PEM text reaches the console, whichever order named the RSA key.
            EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);
            EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);
            if (s.key[0] != '\0') {
                EXPECT_EQ(r.out.find(s.key), std::string::npos) << "key text on the console";
            }

            // Nothing but the output was added; the input is as it was.
            std::vector<std::string> after = before;
            if (!inPlace)
                after.push_back("out.elf");
            std::sort(after.begin(), after.end());
            EXPECT_EQ(ListDir(dir.path()), after);
            EXPECT_EQ(ReadFile(input), inputBytes);

            const std::vector<uint8_t> range =
                RangeFromSegments(signedFile, VERIFY_START, VERIFY_LENGTH);
            EXPECT_EQ(Hex(range), Hex(expectedRange));
            const std::vector<uint8_t> section = SectionBytes(signedFile, ".kv_app_signature");
            ASSERT_EQ(section.size(), SIGNATURE_SIZE);
            CheckSignature(s, scratch, range, Cut(section, 0, s.length));
            EXPECT_EQ(Cut(section, s.length, SIGNATURE_SIZE - s.length),
                      std::vector<uint8_t>(SIGNATURE_SIZE - s.length, 0x00))
                << "bytes after the signature are kept as linked";

            EXPECT_EQ(SectionBytes(signedFile, ".kv_toc_part2"), ExpectedToc(linkedToc));
            EXPECT_EQ(SectionBytes(signedFile, ".kv_rtoc_part2"), ExpectedToc(linkedRtoc));
            testutil::RunResult rm = RunProgram({"rm", "-f", signedFile});
            ASSERT_EQ(rm.status, 0);
        }
    }
}

TEST_F(SignTest, CrcWithACipherWarnsAndStoresThePlainCrc) {
    RunResult r =
        Sign(input, {"CRC", "--encrypt", "AES-128-CBC", "--key", KeyFile("key.txt", AES128_KEY),
                     "--iv", KeyFile("iv.txt", IV), "--output", output});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("WARNING: this tool does not currently support secure signing using CRC "
                         "checksums\n         Signing application with un-encrypted CRC "
                         "checksum\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("openssl"), std::string::npos);
    const uint32_t crc = signcheck::ReferenceCrc32c(ExpectedVerifyRange());
    EXPECT_EQ(
        Cut(SectionBytes(output, ".kv_app_signature"), 0, 4),
        (std::vector<uint8_t>{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)}));
}

TEST_F(SignTest, WithoutSchemeSignsInPlaceThroughATemporaryFile) {
    RunResult r = Sign(input, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ELF section .kv_app_signature found, but no hash specified. Skipping "
                         "application signature\n"),
              std::string::npos);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"sample.elf"});
    // The input itself is the signed image now.
    EXPECT_EQ(SectionBytes(input, ".kv_app_signature"), std::vector<uint8_t>(SIGNATURE_SIZE, 0));
    EXPECT_EQ(SectionBytes(input, ".kvchecksum").size(), 2u);
    EXPECT_EQ(Hex(RangeFromSegments(input, VERIFY_START, VERIFY_LENGTH)),
              Hex(ExpectedVerifyRange()));
    EXPECT_EQ(SectionBytes(input, ".kv_toc_part2"),
              ExpectedToc(SectionBytes(Fixture("sample.elf"), ".kv_toc_part2")));
}

// Signing steps order: the checksum of the finished image covers the signature and the CRCs.
TEST_F(SignTest, ImageChecksumCoversTheSignedImage) {
    RunResult r = Sign(input, {"SHA256", "--output", output});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<uint8_t> flash = RangeFromSegments(output, 0x10000000, 0x100000);
    uint32_t sum = 0;
    for (uint8_t b : flash)
        sum += b;
    const std::vector<uint8_t> checksum = SectionBytes(output, ".kvchecksum");
    ASSERT_EQ(checksum.size(), 2u);
    EXPECT_EQ((checksum[0] << 8) | checksum[1], static_cast<int>(sum & 0xFFFF));
}

TEST_F(SignTest, HexFileIsMadeFromTheFinishedOutput) {
    const std::string hex = dir / "signed.hex";
    RunResult r = Sign(input, {"SHA256", "--output", output, "--hex", hex});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // srec_cat reads the HEX file back; the bytes at each section's address must be the
    // finished output's, signature and table-of-contents CRCs included.
    for (const char* name : {".kv_app_signature", ".kv_toc_part2", ".kv_boot_metadata"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> expected = SectionBytes(output, name);
        const std::string at = name == std::string(".kv_app_signature") ? "0x10001200"
                               : name == std::string(".kv_toc_part2")   ? "0x10001400"
                                                                        : "0x10001000";
        const std::string bin = scratch / "cut.bin";
        const uint64_t start = std::stoull(at, nullptr, 16);
        RunResult cut = RunProgram({"srec_cat", hex, "-Intel", "-crop", at,
                                    std::to_string(start + expected.size()), "-offset", "-" + at,
                                    "-o", bin, "-Binary"});
        ASSERT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(Hex(ToBytes(ReadFile(bin))), Hex(expected));
    }
    EXPECT_EQ(ListDir(dir.path()),
              (std::vector<std::string>{"out.elf", "sample.elf", "signed.hex"}));
}

// A small image linked for the failure cases: code, a signature slot of `slot` bytes and the
// given extra sections and symbols.
std::string LinkSmallImage(const TempDir& work, const std::string& name, size_t slot,
                           const std::string& extraAsm, const std::string& extraSections,
                           const std::string& symbols) {
    const std::string assembly = "    .syntax unified\n    .thumb\n    .text\n" +
                                 testutil::AsmBytes(testutil::PatternBytes(0x40, 0x31)) +
                                 "    .section .kv_app_signature, \"a\", %progbits\n    .fill " +
                                 std::to_string(slot) + ", 1, 0xEE\n" + extraAsm;
    const std::string script = "SECTIONS\n{\n  .text 0x10000000 : { *(.text) }\n"
                               "  .kv_app_signature 0x10000800 : { KEEP(*(.kv_app_signature)) }\n" +
                               extraSections + "}\n" + symbols;
    std::string error;
    std::string image = testutil::LinkArmImage(work, name, assembly, script, &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

const char VERIFY_SYMBOLS[] = "__kv_app_verify_start = 0x10000000;\n"
                              "__kv_app_verify_length = 0x40;\n";

TEST_F(SignTest, FailedRunsLeaveInputOutputAndDirectoryAsTheyWere) {
    auto place = [&](const std::string& name, const std::string& from) {
        WriteFile(dir / name, ReadFile(from));
        return dir / name;
    };
    const std::string small32 =
        place("small32.elf", LinkSmallImage(scratch, "small32.elf", 32, "", "", VERIFY_SYMBOLS));
    const std::string nosyms =
        place("nosyms.elf", LinkSmallImage(scratch, "nosyms.elf", 32, "", "", ""));
    const std::string bootNoSyms = place(
        "bootnosyms.elf",
        LinkSmallImage(scratch, "bootnosyms.elf", 32,
                       "    .section .kv_boot_metadata, \"a\", %progbits\n    .fill 16, 1, 0xA5\n",
                       "  .kv_boot_metadata 0x10000900 : { KEEP(*(.kv_boot_metadata)) }\n",
                       VERIFY_SYMBOLS));
    const std::string second = place("second.elf", Fixture("second.elf"));
    const std::string notElf = dir / "notelf.elf";
    WriteFile(notElf, "this is not an ELF image\n");
    const std::string key = KeyFile("key.txt", HMAC_KEY);
    const std::string badPem = KeyFile("bad.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n");
    const std::string rsa4096 = Rsa4096().priv;
    const std::string nonHex = KeyFile("nonhex.txt", "000102030405060708090a0b0c0d0eZZ");
    const std::string nonHexHmac = KeyFile("nonhexhmac.txt", "4a656665deadbeeg");
    const std::string oddHmac = KeyFile("oddhmac.txt", "4a656665deadbee");
    const std::string emptyKey = KeyFile("empty.txt", "");
    const std::string aes = KeyFile("aes.txt", AES128_KEY);
    const std::string nonHexIv = KeyFile("nonhexiv.txt", "f0e0d0c0b0a090807060504030201-00");
    const std::string pub = Rsa2048().pub;
    const std::string prot = ProtectedRsaKey();
    const std::string ec = EcKey();
    const std::string wrongPass = KeyFile("wrongpass.txt", "not the passphrase\n");
    struct Case {
        const char* what;
        std::string image;
        std::vector<std::string> words;
        std::string out; // output file; empty: the image is signed in place
        std::string message;
        std::vector<std::string> env = {};
    };
    // Failures in the signing steps name the output; the temporary is gone by then.
    const std::string T = output;
    const std::string hexText = " does not hold hexadecimal text (an even number of the digits "
                                "0-9, a-f, A-F and nothing else)";
    const Case cases[] = {
        {"non-hex AES key",
         input,
         {"SHA256", "--encrypt", "AES-128-ECB", "--key", nonHex},
         output,
         T + ": ERROR: key file " + nonHex + hexText},
        {"non-hex AES key in place",
         input,
         {"SHA256", "--encrypt", "AES-128-ECB", "--key", nonHex},
         "",
         input + ": ERROR: key file " + nonHex + hexText},
        {"non-hex IV",
         input,
         {"SHA256", "--encrypt", "AES-128-CBC", "--key", aes, "--iv", nonHexIv},
         output,
         T + ": ERROR: IV file " + nonHexIv + hexText},
        {"non-hex HMAC key",
         input,
         {"HMAC", "SHA256", "--key", nonHexHmac},
         output,
         T + ": ERROR: key file " + nonHexHmac + hexText},
        {"odd HMAC key",
         input,
         {"HMAC", "SHA256", "--key", oddHmac},
         output,
         T + ": ERROR: key file " + oddHmac + hexText},
        {"empty HMAC key",
         input,
         {"HMAC", "SHA1", "--key", emptyKey},
         output,
         T + ": ERROR: key file " + emptyKey + " is empty; hexadecimal digits expected"},
        {"non-hex CMAC key",
         input,
         {"CMAC-AES-128", "--key", nonHex},
         output,
         T + ": ERROR: key file " + nonHex + hexText},
        {"not a PEM key",
         input,
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", badPem},
         output,
         T + ": ERROR: key file " + badPem + " does not hold a PEM private key"},
        {"public key for RSAES",
         input,
         {"SHA256", "--encrypt", "RSAES-PKCS", "--key", pub},
         output,
         T + ": ERROR: key file " + pub + " holds a public key, but a private key is needed"},
        {"public key for RSASSA",
         input,
         {"SHA384", "--encrypt", "RSASSA-PKCS", "--key", pub},
         output,
         T + ": ERROR: key file " + pub + " holds a public key, but a private key is needed"},
        {"protected key without a passphrase",
         input,
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", prot},
         output,
         T + ": ERROR: key file " + prot +
             " is protected by a passphrase; give it with --key-pass env:NAME or --key-pass "
             "file:PATH"},
        {"protected key with a wrong passphrase from a file",
         input,
         {"SHA256", "--encrypt", "RSAES-PKCS", "--key", prot, "--key-pass", "file:" + wrongPass},
         output,
         T + ": ERROR: key file " + prot +
             " could not be decrypted with the passphrase given by --key-pass (wrong "
             "passphrase?)"},
        {"protected key with a wrong passphrase from the environment",
         input,
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", prot, "--key-pass", "env:FWPOST_PASS"},
         output,
         T + ": ERROR: key file " + prot +
             " could not be decrypted with the passphrase given by --key-pass (wrong "
             "passphrase?)",
         {"FWPOST_PASS=wrong horse"}},
        {"passphrase variable not set",
         input,
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", prot, "--key-pass",
          "env:FWPOST_UNSET_PASS"},
         output,
         T + ": ERROR: --key-pass env:FWPOST_UNSET_PASS: the environment variable is not set"},
        {"EC key for RSASSA",
         input,
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", ec},
         output,
         T + ": ERROR: key file " + ec +
             " holds a key of type EC, but RSASSA-PKCS1-v1_5 needs an RSA key"},
        {"EC key for RSAES",
         input,
         {"SHA256", "--encrypt", "RSAES-PKCS", "--key", ec},
         output,
         T + ": ERROR: key file " + ec +
             " holds a key of type EC, but RSAES-PKCS1-v1_5 needs an RSA key"},
        {"RSA-4096 signature longer than the section",
         input,
         {"SHA512", "--encrypt", "RSASSA-PKCS", "--key", rsa4096},
         output,
         T + ": .kv_app_signature contains fewer than 512 bytes"},
        {"SHA512 digest into a 32-byte section",
         small32,
         {"SHA512"},
         output,
         T + ": .kv_app_signature contains fewer than 64 bytes"},
        {"verify symbols missing",
         nosyms,
         {"CRC"},
         output,
         T + ": ERROR: attempting to sign application, but one or both  of "
             "'__kv_app_verify_start' and '__kv_app_verify_length' symbols are missing"},
        {"boot metadata symbols missing",
         bootNoSyms,
         {"CRC"},
         output,
         T + ": ERROR patching bootloader metadata: ELF section .kv_boot_metadata found, but one "
             "or both symbols __kv_boot_metadata_addr and __kv_boot_metadata_length are missing"},
        {"no signature section",
         second,
         {"SHA256"},
         output,
         T + ": ERROR: A digital signature request was made, but the .kv_app_signature ELF "
             "section does not exist"},
        {"missing input",
         dir / "missing.elf",
         {"CRC"},
         output,
         "Failed to open " + dir / "missing.elf" + ": No such file or directory"},
        {"input not an ELF image", notElf, {"CRC"}, output, notElf + " is not an ELF file"},
    };
    const std::string hex = dir / "signed.hex";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool inPlace = c.out.empty();
        if (!inPlace)
            WriteFile(c.out, "earlier output\n");
        const std::string imageBytes = FileExists(c.image) ? ReadFile(c.image) : "";
        const std::vector<std::string> before = ListDir(dir.path());

        std::vector<std::string> words = c.words;
        if (!inPlace)
            words.insert(words.end(), {"--output", c.out, "--hex", hex});
        RunResult r = Sign(c.image, words, "", c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(LastLine(r.out), c.message) << r.out << r.err;
        for (const std::string& secret :
             {std::string("PRIVATE KEY"), std::string("horse"), std::string("0a0b0c0d0e"),
              std::string(HMAC_KEY).substr(0, 12), std::string("not the passphrase")}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << "key text on the console";
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "key text on the console";
        }

        EXPECT_EQ(ListDir(dir.path()), before) << "a file was left behind or removed";
        if (FileExists(c.image)) {
            EXPECT_EQ(ReadFile(c.image), imageBytes) << "the input changed";
        }
        if (!inPlace) {
            EXPECT_EQ(ReadFile(c.out), "earlier output\n") << "the earlier output changed";
            testutil::RunProgram({"rm", "-f", c.out});
        }
    }
}

// The HEX file is made from the output only after the output is in place.
TEST_F(SignTest, NoHexFileWhenTheOutputCannotBeMovedIntoPlace) {
    const std::string outDir = dir / "outdir";
    ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
    WriteFile(outDir + "/keep.txt", "kept\n");
    const std::vector<std::string> before = ListDir(dir.path());
    RunResult r = Sign(input, {"SHA256", "--output", outDir, "--hex", dir / "signed.hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.out), "Cannot write " + outDir + ": Is a directory") << r.out;
    EXPECT_EQ(ListDir(dir.path()), before);
    EXPECT_EQ(ReadFile(outDir + "/keep.txt"), "kept\n");
}

// Where the segments meet the verify range: a segment starting just below it contributes the
// bytes it holds inside, gaps are 0x00, and a segment running past the end is cut.
TEST_F(SignTest, VerifyRangeTakesEveryLoadedByteInsideIt) {
    const std::vector<uint8_t> a = testutil::PatternBytes(8, 0x10);
    const std::vector<uint8_t> b = testutil::PatternBytes(0x10, 0x60);
    const std::vector<uint8_t> c = testutil::PatternBytes(0x10, 0xA0);
    auto section = [](const std::string& name, const std::vector<uint8_t>& bytes) {
        return "    .section " + name + ", \"a\", %progbits\n" + testutil::AsmBytes(bytes);
    };
    const std::string image = LinkSmallImage(
        scratch, "edges.elf", 32, section(".a", a) + section(".b", b) + section(".c", c),
        "  .a 0x100000FC : { KEEP(*(.a)) }\n  .b 0x10000140 : { KEEP(*(.b)) }\n"
        "  .c 0x100001F8 : { KEEP(*(.c)) }\n",
        "__kv_app_verify_start = 0x10000100;\n__kv_app_verify_length = 0x100;\n");
    ASSERT_FALSE(image.empty());
    const std::string copy = dir / "edges.elf";
    WriteFile(copy, ReadFile(image));

    RunResult r = Sign(copy, {"CRC", "--output", output});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<uint8_t> range(0x100, 0x00);
    std::copy(a.begin() + 4, a.end(), range.begin());
    std::copy(b.begin(), b.end(), range.begin() + 0x40);
    std::copy(c.begin(), c.begin() + 8, range.begin() + 0xF8);
    const uint32_t crc = signcheck::ReferenceCrc32c(range);
    const std::vector<uint8_t> slot = SectionBytes(output, ".kv_app_signature");
    std::vector<uint8_t> expected(32, 0xEE); // the rest of the slot as linked
    for (int i = 0; i < 4; ++i)
        expected[i] = static_cast<uint8_t>(crc >> (8 * i));
    EXPECT_EQ(Hex(slot), Hex(expected));
    EXPECT_EQ(Hex(RangeFromSegments(output, 0x10000100, 0x100)), Hex(range));
}

} // namespace
