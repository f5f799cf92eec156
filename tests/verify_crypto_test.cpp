// -C/--verify for the signing schemes and patch ciphers that need cryptography: every scheme that
// -S writes verifies ok and fails with a changed byte, another key or another IV; signatures
// made by the openssl program over the range the test reads itself verify ok; encrypted patch
// files verify ok and fail when a row or the key changes; unusable keys fail cleanly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/kvcrypto.h"
#include "helpers/armimage.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

using signcheck::ToBytes;
using signcheck::ToText;
using testutil::Fixture;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

constexpr uint64_t VERIFY_START = 0x10000000;
constexpr uint32_t VERIFY_LENGTH = 0x1200;

const char AES128_KEY[] = "000102030405060708090a0b0c0d0e0f";
const char AES192_KEY[] = "00112233445566778899aabbccddeeff0123456789abcdef";
const char AES256_KEY[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char DES_KEY[] = "133457799bbcdff1";
const char IV[] = "f0e0d0c0b0a090807060504030201000";
const char OTHER_IV[] = "f0e0d0c0b0a090807060504030201001";
const char HMAC_KEY[] = "4a656665deadbeef";

std::string StatusOf(const std::string& out, const std::string& check) {
    for (const std::string& line : testutil::Lines(out)) {
        const std::vector<std::string> w = testutil::Words(line);
        if (w.size() >= 2 && w[0] == check)
            return w[1];
    }
    return "";
}

// Another key of the same length: every hex digit moved by one.
std::string OtherKey(const std::string& key) {
    std::string k = key;
    for (char& c : k)
        c = c == 'f' ? '0' : c == '9' ? 'a' : static_cast<char>(c + 1);
    return k;
}

struct RsaKeys {
    std::string priv;
    std::string pub;
    std::string otherPriv;
    std::string otherPub;
};

const RsaKeys& Rsa() {
    static TempDir dir;
    static RsaKeys keys = [] {
        RsaKeys k{dir / "a.pem", dir / "a.pub", dir / "b.pem", dir / "b.pub"};
        for (auto [priv, pub] :
             {std::make_pair(k.priv, k.pub), std::make_pair(k.otherPriv, k.otherPub)}) {
            EXPECT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                  "rsa_keygen_bits:2048", "-out", priv})
                          .status,
                      0);
            EXPECT_EQ(RunProgram({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}).status,
                      0);
        }
        return k;
    }();
    return keys;
}

struct Scheme {
    const char* what;
    std::vector<std::string> words; // "@key", "@iv" name files written by the test
    const char* key;                // hex key text, "" for none; "rsa" for the RSA key
    bool iv;
};

const Scheme SCHEMES[] = {
    {"CRC", {"CRC"}, "", false},
    {"SHA1", {"SHA1"}, "", false},
    {"SHA224", {"SHA224"}, "", false},
    {"SHA256", {"SHA256"}, "", false},
    {"SHA384", {"SHA384"}, "", false},
    {"SHA512", {"SHA512"}, "", false},
    {"SHA512_224", {"SHA512_224"}, "", false},
    {"SHA512_256", {"SHA512_256"}, "", false},
    {"HMAC SHA1", {"HMAC", "SHA1", "--key", "@key"}, HMAC_KEY, false},
    {"HMAC SHA256", {"HMAC", "SHA256", "--key", "@key"}, HMAC_KEY, false},
    {"HMAC SHA512", {"HMAC", "SHA512", "--key", "@key"}, HMAC_KEY, false},
    {"CMAC-AES-128", {"CMAC-AES-128", "--key", "@key"}, AES128_KEY, false},
    {"CMAC-AES-192", {"CMAC-AES-192", "--key", "@key"}, AES192_KEY, false},
    {"CMAC-AES-256", {"CMAC-AES-256", "--key", "@key"}, AES256_KEY, false},
    {"SHA256 DES-ECB", {"SHA256", "--encrypt", "DES-ECB", "--key", "@key"}, DES_KEY, false},
    {"SHA1 TDES-ECB", {"SHA1", "--encrypt", "TDES-ECB", "--key", "@key"}, AES192_KEY, false},
    {"SHA256 AES-128-ECB",
     {"SHA256", "--encrypt", "AES-128-ECB", "--key", "@key"},
     AES128_KEY,
     false},
    {"SHA384 AES-192-CBC",
     {"SHA384", "--encrypt", "AES-192-CBC", "--key", "@key", "--iv", "@iv"},
     AES192_KEY,
     true},
    {"SHA256 AES-256-CFB",
     {"SHA256", "--encrypt", "AES-256-CFB", "--key", "@key", "--iv", "@iv"},
     AES256_KEY,
     true},
    {"SHA256 RSAES-PKCS", {"SHA256", "--encrypt", "RSAES-PKCS", "--key", "@key"}, "rsa", false},
    {"SHA256 RSASSA-PKCS", {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", "@key"}, "rsa", false},
    {"SHA512 RSASSA-PKCS", {"SHA512", "--encrypt", "RSASSA-PKCS", "--key", "@key"}, "rsa", false},
};

class VerifyCrypto : public ::testing::Test {
protected:
    // The scheme words with the key and IV files filled in. For RSA, `publicKey` names the
    // public half for RSASSA (a verifier needs no more), `otherKey` another key pair.
    std::vector<std::string> Words(const Scheme& s, bool forVerify, bool otherKey = false,
                                   bool otherIv = false) {
        std::vector<std::string> words = s.words;
        for (std::string& w : words) {
            if (w == "@key") {
                if (std::string(s.key) == "rsa") {
                    const bool rsassa = words[2] == "RSASSA-PKCS";
                    if (forVerify && rsassa)
                        w = otherKey ? Rsa().otherPub : Rsa().pub;
                    else
                        w = otherKey ? Rsa().otherPriv : Rsa().priv;
                } else {
                    w = dir / (otherKey ? "other.key" : "key.txt");
                    WriteFile(w, otherKey ? OtherKey(s.key) : s.key);
                }
            } else if (w == "@iv") {
                w = dir / (otherIv ? "other.iv" : "iv.txt");
                WriteFile(w, otherIv ? OTHER_IV : IV);
            }
        }
        return words;
    }

    RunResult Verify(const std::vector<std::string>& words) {
        std::vector<std::string> args{"-C", image};
        args.insert(args.end(), words.begin(), words.end());
        return RunFwpost(args, dir.path());
    }

    TempDir dir;
    TempDir scratch;
    std::string image = dir / "signed.elf";
};

TEST_F(VerifyCrypto, EverySchemeThatSignWritesVerifiesAndEveryChangeIsAMismatch) {
    for (const Scheme& s : SCHEMES) {
        SCOPED_TRACE(s.what);
        std::vector<std::string> sign{"-S", Fixture("sample.elf")};
        const std::vector<std::string> words = Words(s, false);
        sign.insert(sign.end(), words.begin(), words.end());
        sign.insert(sign.end(), {"--output", image});
        RunResult r = RunFwpost(sign, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::vector<std::string> before = ListDir(dir.path());
        r = Verify(Words(s, true));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(StatusOf(r.out, "signature"), "ok") << r.out;
        EXPECT_EQ(ListDir(dir.path()), before) << "verify wrote a file";
        if (std::string(s.key) != "" && std::string(s.key) != "rsa") {
            EXPECT_EQ(r.out.find(s.key), std::string::npos) << "key text on the console";
        }

        if (s.key[0] != '\0') {
            r = Verify(Words(s, true, true));
            EXPECT_EQ(r.status, 1) << "another key\n" << r.out << r.err;
            EXPECT_EQ(StatusOf(r.out, "signature"), "mismatch") << r.out;
        }
        if (s.iv) {
            r = Verify(Words(s, true, false, true));
            EXPECT_EQ(r.status, 1) << "another IV\n" << r.out << r.err;
            EXPECT_EQ(StatusOf(r.out, "signature"), "mismatch") << r.out;
        }

        // One byte of code changed after signing.
        std::string bytes = ReadFile(image);
        const uint64_t at = armimage::FindSection(image, ".text").offset + 0x21;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        WriteFile(image, bytes);
        r = Verify(Words(s, true));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "signature"), "mismatch") << r.out;
    }
}

// Signatures made by the openssl program over the range the test reads with readelf, written
// into an image signed without a scheme.
TEST_F(VerifyCrypto, SignaturesMadeByOpensslVerify) {
    ASSERT_EQ(RunFwpost({"-S", Fixture("sample.elf"), "--output", image}).status, 0);
    const std::string range = scratch / "range.bin";
    WriteFile(range, ToText(signcheck::RangeFromSegments(image, VERIFY_START, VERIFY_LENGTH)));
    const std::string shorter = scratch / "shorter.bin";
    WriteFile(shorter,
              ToText(signcheck::RangeFromSegments(image, VERIFY_START, VERIFY_LENGTH - 0x100)));
    const std::string key = dir / "key.txt";
    WriteFile(key, AES128_KEY);
    const std::string hmacKey = dir / "hmac.txt";
    WriteFile(hmacKey, HMAC_KEY);
    const std::string iv = dir / "iv.txt";
    WriteFile(iv, IV);
    const std::string digest = scratch / "digest.bin";
    const std::string out = scratch / "sig.bin";

    struct Case {
        const char* what;
        std::vector<std::string> openssl; // "@in" is the signed data
        bool viaDigest;                   // openssl works on the digest file
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"HMAC-SHA256",
         {"dgst", "-sha256", "-mac", "hmac", "-macopt", std::string("hexkey:") + HMAC_KEY,
          "-binary", "-out", out, "@in"},
         false,
         {"HMAC", "SHA256", "--key", hmacKey}},
        {"CMAC-AES-128",
         {"mac", "-cipher", "aes-128-cbc", "-macopt", std::string("hexkey:") + AES128_KEY,
          "-binary", "-in", "@in", "-out", out, "CMAC"},
         false,
         {"CMAC-AES-128", "--key", key}},
        {"SHA256 AES-128-CBC",
         {"enc", "-e", "-nosalt", "-aes-128-cbc", "-K", AES128_KEY, "-iv", IV, "-in", "@in", "-out",
          out},
         true,
         {"SHA256", "--encrypt", "AES-128-CBC", "--key", key, "--iv", iv}},
        {"SHA256 RSASSA-PKCS",
         {"dgst", "-sha256", "-sign", Rsa().priv, "-out", out, "@in"},
         false,
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", Rsa().pub}},
        {"SHA384 RSAES-PKCS",
         {"pkeyutl", "-encrypt", "-pubin", "-inkey", Rsa().pub, "-in", "@in", "-out", out},
         true,
         {"SHA384", "--encrypt", "RSAES-PKCS", "--key", Rsa().priv}},
    };
    const uint64_t sigOffset = armimage::FindSection(image, ".kv_app_signature").offset;
    const std::string clean = ReadFile(image);
    for (const Case& c : cases) {
        for (const std::string& data : {range, shorter}) {
            const bool right = data == range;
            SCOPED_TRACE(std::string(c.what) + (right ? "" : " over another range"));
            std::string input = data;
            if (c.viaDigest) {
                const std::string hash = c.words[0] == "SHA384" ? "-sha384" : "-sha256";
                ASSERT_EQ(
                    RunProgram({"openssl", "dgst", hash, "-binary", "-out", digest, data}).status,
                    0);
                input = digest;
            }
            std::vector<std::string> args{"openssl"};
            for (const std::string& a : c.openssl)
                args.push_back(a == "@in" ? input : a);
            RunResult o = RunProgram(args);
            ASSERT_EQ(o.status, 0) << o.err;
            std::string bytes = clean;
            const std::string sig = ReadFile(out);
            ASSERT_LE(sig.size(), 0x100u);
            bytes.replace(sigOffset, sig.size(), sig);
            WriteFile(image, bytes);
            RunResult r = Verify(c.words);
            EXPECT_EQ(StatusOf(r.out, "signature"), right ? "ok" : "mismatch") << r.out << r.err;
        }
    }
}

TEST_F(VerifyCrypto, EncryptedPatchFiles) {
    ASSERT_EQ(RunFwpost({"-S", Fixture("sample_meta.elf"), "CRC", "--output", image}).status, 0);
    struct Case {
        const char* cipher;
        const char* key;
        bool iv;
    };
    const Case cases[] = {
        {"AES-128-CBC", AES128_KEY, true},
        {"AES-256-CFB", AES256_KEY, true},
        {"AES-192-ECB", AES192_KEY, false},
        {"DES-ECB", DES_KEY, false},
    };
    const std::string patch = dir / "signed.kvacd2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        const std::string key = dir / "key.txt";
        const std::string other = dir / "other.txt";
        const std::string iv = dir / "iv.txt";
        const std::string otherIv = dir / "other.iv";
        WriteFile(key, c.key);
        WriteFile(other, OtherKey(c.key));
        WriteFile(iv, IV);
        WriteFile(otherIv, OTHER_IV);
        std::vector<std::string> p{"-P", image, "--encrypt", c.cipher, "--key", key};
        if (c.iv)
            p.insert(p.end(), {"--iv", iv});
        p.insert(p.end(), {"--output", patch});
        RunResult r = RunFwpost(p);
        ASSERT_EQ(r.status, 0) << r.out;

        auto check = [&](const std::string& keyFile, const std::string& ivFile) {
            std::vector<std::string> a{"-C",     image,         "--patch", patch, "--patch-encrypt",
                                       c.cipher, "--patch-key", keyFile};
            if (c.iv)
                a.insert(a.end(), {"--patch-iv", ivFile});
            return RunFwpost(a);
        };
        r = check(key, iv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(StatusOf(r.out, "patch"), "ok") << r.out;
        r = check(other, iv);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "patch"), "mismatch") << r.out;
        if (c.iv) {
            r = check(key, otherIv);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(StatusOf(r.out, "patch"), "mismatch") << r.out;
        }
        // Without the cipher, the encrypted rows are not the image's rows.
        r = RunFwpost({"-C", image, "--patch", patch});
        EXPECT_EQ(StatusOf(r.out, "patch"), "mismatch") << r.out;

        // One ciphertext digit of the fourth row changed.
        std::vector<std::string> lines = testutil::Lines(ReadFile(patch));
        const size_t row = c.iv ? 6 : 5; // header, APPINFO, [EIV,] rows
        ASSERT_EQ(lines[row][0], ':');
        lines[row][40] = lines[row][40] == '0' ? '1' : '0';
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        WriteFile(patch, text);
        r = check(key, iv);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "patch"), "mismatch") << r.out;
        EXPECT_NE(r.out.find("row 4 at"), std::string::npos) << r.out;
    }
}

TEST_F(VerifyCrypto, UnusableKeysFailCleanly) {
    ASSERT_EQ(RunFwpost({"-S", Fixture("sample.elf"), "CRC", "--output", image}).status, 0);
    WriteFile(dir / "nothex.txt", "this is not hex!");
    WriteFile(dir / "k32.txt", AES128_KEY);
    WriteFile(dir / "garbage.pem", "not a key\n");
    struct Case {
        const char* what;
        std::vector<std::string> words;
        const char* message;
    };
    const Case cases[] = {
        {"HMAC key that is not hex", {"HMAC", "SHA256", "--key", "nothex.txt"}, "nothex.txt"},
        {"RSAES with the public key only",
         {"SHA256", "--encrypt", "RSAES-PKCS", "--key", Rsa().pub},
         "private key is needed"},
        {"RSA key file that holds no key",
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", "garbage.pem"},
         "garbage.pem"},
        {"missing key file", {"CMAC-AES-128", "--key", "none.txt"}, "none.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = ListDir(dir.path());
        RunResult r = Verify(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("Result:"), std::string::npos) << r.out;
        EXPECT_EQ(ListDir(dir.path()), before);
    }
}

// The crypto layer's decryption of a stream whose padding block was cut off, against openssl.
TEST(DecryptUnpadded, InvertsTheCutStreamAsOpensslDoes) {
    TempDir dir;
    using namespace fwpost::crypto;
    std::string plain;
    for (int i = 0; i < 96; ++i)
        plain.push_back(static_cast<char>(i * 7 + 3));
    const std::string plainFile = dir / "plain.bin";
    WriteFile(plainFile, plain);
    struct Case {
        CipherType cipher;
        const char* name;
        const char* key;
        bool iv;
    };
    for (const Case& c : {Case{CipherType::AES_128_CBC, "aes-128-cbc", AES128_KEY, true},
                          Case{CipherType::AES_192_CFB, "aes-192-cfb", AES192_KEY, true},
                          Case{CipherType::AES_256_ECB, "aes-256-ecb", AES256_KEY, false}}) {
        SCOPED_TRACE(c.name);
        const std::string enc = dir / "enc.bin";
        std::vector<std::string> args{"openssl", "enc", "-e",  "-nosalt", std::string("-") + c.name,
                                      "-K",      c.key, "-in", plainFile, "-out",
                                      enc};
        if (c.iv)
            args.insert(args.end(), {"-iv", IV});
        ASSERT_EQ(RunProgram(args).status, 0);
        const std::string cut = ReadFile(enc).substr(0, plain.size());
        SecretBytes key;
        ASSERT_TRUE(ParseHex(binforge::str_to_wstr(c.key), L"key", key).IsOK());
        SecretBytes iv;
        if (c.iv) {
            ASSERT_TRUE(ParseHex(binforge::str_to_wstr(IV), L"iv", iv).IsOK());
        }
        Bytes out;
        ASSERT_TRUE(DecryptUnpadded(c.cipher, key, iv, ToBytes(cut), out).IsOK());
        EXPECT_EQ(ToText(out), plain);
        // The padded form refuses the cut stream: it is not a whole encryption.
        if (c.cipher != CipherType::AES_192_CFB) {
            EXPECT_FALSE(Decrypt(c.cipher, key, iv, ToBytes(cut), out).IsOK());
        }
    }
    // Block modes need whole blocks.
    SecretBytes key;
    ASSERT_TRUE(ParseHex(binforge::str_to_wstr(AES128_KEY), L"key", key).IsOK());
    Bytes out;
    EXPECT_FALSE(
        DecryptUnpadded(CipherType::AES_128_ECB, key, ByteView(), Bytes(20, 0), out).IsOK());
}

} // namespace
