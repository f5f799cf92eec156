// The crypto layer on bytes in memory, checked against the openssl program run by the test on
// the same bytes and keys: digests, MACs, every symmetric cipher both ways, RSA PKCS #1 v1.5
// and the loading of PEM keys with and without a passphrase.

#include "crypto/kvcrypto.h"
#include "helpers/testutil.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace fwpost::crypto;
using testutil::ReadFile;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

std::wstring W(const std::string& s) {
    return binforge::str_to_wstr(s);
}
std::string N(const std::wstring& s) {
    return binforge::wstr_to_str(s);
}
std::string Str(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}
Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The openssl program, run independently of the code under test; its -out file comes back.
std::string Openssl(const TempDir& dir, std::vector<std::string> args) {
    const std::string out = dir / "ref.out";
    std::remove(out.c_str());
    args.insert(args.begin() + 1, {"-out", out}); // options must precede file operands
    args.insert(args.begin(), "openssl");
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(out);
}

std::string Input(size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i)
        data.push_back(static_cast<char>((i * 37 + i / 7) & 0xFF));
    return data;
}

SecretBytes Secret(const std::string& hex) {
    SecretBytes s;
    EXPECT_TRUE(ParseHex(W(hex), L"test key", s).IsOK()) << hex;
    return s;
}

const std::string K16 = "0123456789abcdef";
const std::string K32 = "00112233445566778899aabbccddeeff";
const std::string K48 = K32 + "8899aabbccddeeff";
const std::string K64 = K32 + "ffeeddccbbaa99887766554433221100";
const std::string IV = "0f0e0d0c0b0a09080706050403020100";

struct HashCase {
    HashType hash;
    const char* openssl;
    size_t length;
};
const HashCase HASHES[] = {
    {HashType::SHA1, "sha1", 20},
    {HashType::SHA224, "sha224", 28},
    {HashType::SHA256, "sha256", 32},
    {HashType::SHA384, "sha384", 48},
    {HashType::SHA512, "sha512", 64},
    {HashType::SHA512_224, "sha512-224", 28},
    {HashType::SHA512_256, "sha512-256", 32},
};

TEST(CryptoDigest, EveryHashMatchesOpenssl) {
    TempDir dir;
    for (size_t n : {0u, 1u, 1500u}) {
        WriteFile(dir / "in.bin", Input(n));
        for (const auto& h : HASHES) {
            SCOPED_TRACE(std::string(h.openssl) + " of " + std::to_string(n));
            Bytes out;
            ASSERT_TRUE(Digest(h.hash, B(Input(n)), out).IsOK());
            EXPECT_EQ(out.size(), h.length);
            EXPECT_EQ(DigestLength(h.hash), h.length);
            EXPECT_EQ(Str(out), Openssl(dir, {"dgst", std::string("-") + h.openssl, "-binary",
                                              dir / "in.bin"}));
        }
    }
}

TEST(CryptoDigest, ChoicesWithoutADigestFail) {
    for (HashType h : {HashType::UNSPECIFIED, HashType::CRC, static_cast<HashType>(42)}) {
        Bytes out{1, 2};
        binforge::KvErr r = Digest(h, B("x"), out);
        EXPECT_FALSE(r.IsOK());
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(HashName(h), nullptr);
    }
}

TEST(CryptoMac, HmacOfEveryHashMatchesOpenssl) {
    TempDir dir;
    const std::string data = Input(1500);
    WriteFile(dir / "in.bin", data);
    // Short, block-sized and longer-than-a-block keys take different paths in HMAC.
    for (const std::string& key : {std::string("4a656665"), K64, K64 + K64 + K64}) {
        for (const auto& h : HASHES) {
            SCOPED_TRACE(std::string(h.openssl) + " key of " + std::to_string(key.size() / 2));
            Bytes mac;
            ASSERT_TRUE(Hmac(h.hash, Secret(key), B(data), mac).IsOK());
            EXPECT_EQ(mac.size(), h.length);
            EXPECT_EQ(Str(mac),
                      Openssl(dir, {"dgst", std::string("-") + h.openssl, "-mac", "hmac", "-macopt",
                                    "hexkey:" + key, "-binary", dir / "in.bin"}));
        }
    }
    Bytes mac;
    EXPECT_FALSE(Hmac(HashType::SHA256, SecretBytes(), B(data), mac).IsOK()) << "empty key";
    EXPECT_FALSE(Hmac(HashType::CRC, Secret(K32), B(data), mac).IsOK());
}

TEST(CryptoMac, CmacOfEveryKeySizeMatchesOpenssl) {
    TempDir dir;
    const std::string data = Input(1000);
    WriteFile(dir / "in.bin", data);
    const std::tuple<CipherType, const char*, std::string> cases[] = {
        {CipherType::AES_128_CBC, "aes-128-cbc", K32},
        {CipherType::AES_192_CBC, "aes-192-cbc", K48},
        {CipherType::AES_256_CBC, "aes-256-cbc", K64},
    };
    for (const auto& [cipher, name, key] : cases) {
        SCOPED_TRACE(name);
        Bytes mac;
        ASSERT_TRUE(Cmac(cipher, Secret(key), B(data), mac).IsOK());
        EXPECT_EQ(mac.size(), 16u);
        EXPECT_EQ(Str(mac), Openssl(dir, {"mac", "-cipher", name, "-macopt", "hexkey:" + key,
                                          "-binary", "-in", dir / "in.bin", "CMAC"}));
        // A key of another size is refused, not used.
        EXPECT_FALSE(Cmac(cipher, Secret(K16), B(data), mac).IsOK());
        EXPECT_TRUE(mac.empty());
    }
    Bytes mac;
    EXPECT_FALSE(Cmac(CipherType::DES_ECB, Secret(K16), B(data), mac).IsOK());
}

struct CipherCase {
    CipherType cipher;
    const char* openssl;
    std::string key;
    bool iv;
    size_t block; // 1 for CFB
};
const CipherCase CIPHERS[] = {
    {CipherType::DES_ECB, "des-ecb", K16, false, 8},
    {CipherType::TDES_ECB, "des-ede3", K48, false, 8},
    {CipherType::AES_128_ECB, "aes-128-ecb", K32, false, 16},
    {CipherType::AES_192_ECB, "aes-192-ecb", K48, false, 16},
    {CipherType::AES_256_ECB, "aes-256-ecb", K64, false, 16},
    {CipherType::AES_128_CBC, "aes-128-cbc", K32, true, 16},
    {CipherType::AES_192_CBC, "aes-192-cbc", K48, true, 16},
    {CipherType::AES_256_CBC, "aes-256-cbc", K64, true, 16},
    {CipherType::AES_128_CFB, "aes-128-cfb", K32, true, 1},
    {CipherType::AES_192_CFB, "aes-192-cfb", K48, true, 1},
    {CipherType::AES_256_CFB, "aes-256-cfb", K64, true, 1},
};

std::vector<std::string> EncArgs(const CipherCase& c, bool decrypt, const std::string& in) {
    std::vector<std::string> args{
        "enc", decrypt ? "-d" : "-e", "-nosalt", std::string("-") + c.openssl, "-K", c.key};
    if (c.iv)
        args.insert(args.end(), {"-iv", IV});
    if (c.cipher == CipherType::DES_ECB) // single DES lives in the legacy provider
        args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    args.insert(args.end(), {"-in", in});
    return args;
}

// A signed range arrives in pieces (segment bytes where they lie, runs of fill between); every
// scheme must give the result of the same bytes in one piece, whatever the cuts.
TEST(CryptoScheme, BytesInPiecesGiveTheResultOfOnePiece) {
    const Bytes whole = B(Input(3000));
    const std::vector<std::vector<size_t>> cuts = {
        {}, {0}, {1}, {63, 64, 65}, {1000, 1000, 2999}, {7, 300, 301, 1024, 2048, 2999, 3000}};
    KeySource keys;
    keys.keyText = W(K32);
    keys.ivText = W(IV);
    const Scheme schemes[] = {
        {SecureMacType::UNSPECIFIED, HashType::CRC, CipherType::UNSPECIFIED},
        {SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::UNSPECIFIED},
        {SecureMacType::UNSPECIFIED, HashType::SHA512, CipherType::AES_128_CBC},
        {SecureMacType::HMAC, HashType::SHA384, CipherType::UNSPECIFIED},
        {SecureMacType::CMAC_AES_128, HashType::UNSPECIFIED, CipherType::UNSPECIFIED},
    };
    for (const Scheme& scheme : schemes) {
        Bytes expected;
        ASSERT_TRUE(ComputeSignature(scheme, keys, whole, expected, nullptr).IsOK());
        ASSERT_FALSE(expected.empty());
        for (const std::vector<size_t>& at : cuts) {
            SCOPED_TRACE(std::to_string(static_cast<int>(scheme.hash)) + "/" +
                         std::to_string(static_cast<int>(scheme.mac)) + " cut in " +
                         std::to_string(at.size() + 1));
            ByteChain chain;
            size_t from = 0;
            for (size_t cut : at) {
                chain.Append(ByteView(whole.data() + from, cut - from));
                from = cut;
            }
            chain.Append(ByteView(whole.data() + from, whole.size() - from));
            ASSERT_EQ(chain.size, whole.size());
            Bytes got;
            ASSERT_TRUE(ComputeSignature(scheme, keys, chain, got, nullptr).IsOK());
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(CryptoCipher, EverySymmetricCipherMatchesOpensslBothWays) {
    TempDir dir;
    // Empty, shorter than a block, exactly blocks (a whole padding block), and longer.
    for (size_t n : {0u, 5u, 32u, 33u, 1500u}) {
        const std::string data = Input(n);
        WriteFile(dir / "in.bin", data);
        for (const CipherCase& c : CIPHERS) {
            SCOPED_TRACE(std::string(c.openssl) + " of " + std::to_string(n));
            const SecretBytes key = Secret(c.key);
            const SecretBytes iv = c.iv ? Secret(IV) : SecretBytes();
            Bytes enc;
            ASSERT_TRUE(Encrypt(c.cipher, key, iv, B(data), enc).IsOK());
            const size_t expected = c.block == 1 ? n : (n / c.block + 1) * c.block;
            EXPECT_EQ(enc.size(), expected);
            EXPECT_EQ(EncryptedLength(c.cipher, n), expected);
            EXPECT_EQ(Str(enc), Openssl(dir, EncArgs(c, false, dir / "in.bin")));

            WriteFile(dir / "enc.bin", Str(enc));
            EXPECT_EQ(Openssl(dir, EncArgs(c, true, dir / "enc.bin")), data);
            Bytes dec;
            ASSERT_TRUE(Decrypt(c.cipher, key, iv, enc, dec).IsOK());
            EXPECT_EQ(Str(dec), data);
        }
    }
}

// A stream handed over in uneven pieces (empty ones, single bytes, pieces ending inside a block
// and spanning several) gives openssl's bytes for the whole; a stream ends once.
TEST(CryptoCipher, StreamInPiecesMatchesOpensslForTheWhole) {
    TempDir dir;
    const std::vector<size_t> pieces{0, 1, 7, 16, 0, 17, 3, 40, 9, 300, 1};
    size_t total = 0;
    for (size_t n : pieces)
        total += n;
    const std::string data = Input(total);
    const Bytes bytes = B(data);
    WriteFile(dir / "in.bin", data);
    for (const CipherCase& c : CIPHERS) {
        SCOPED_TRACE(c.openssl);
        CipherStream stream;
        EXPECT_EQ(stream.BlockSize(), 0u);
        ASSERT_TRUE(stream.Init(c.cipher, Secret(c.key), c.iv ? Secret(IV) : SecretBytes()).IsOK());
        EXPECT_EQ(stream.BlockSize(), c.block);
        Bytes out;
        size_t given = 0;
        for (size_t n : pieces) {
            const size_t before = out.size();
            ASSERT_TRUE(stream.Update(ByteView(bytes.data() + given, n), out).IsOK());
            given += n;
            // Nothing is held back beyond an unfinished block.
            EXPECT_LE(out.size() - before, n + c.block - 1);
            EXPECT_LE(given - out.size(), c.block - 1);
        }
        ASSERT_TRUE(stream.Final(out).IsOK());
        EXPECT_EQ(out.size(), EncryptedLength(c.cipher, total));
        EXPECT_EQ(Str(out), Openssl(dir, EncArgs(c, false, dir / "in.bin")));
        EXPECT_FALSE(stream.Update(B("x"), out).IsOK());
        EXPECT_FALSE(stream.Final(out).IsOK());
    }
    // Keys and IVs are checked as for the whole; a failed start leaves no stream.
    CipherStream stream;
    EXPECT_FALSE(stream.Init(CipherType::AES_128_CBC, Secret(K16), Secret(IV)).IsOK());
    EXPECT_FALSE(stream.Init(CipherType::AES_128_CBC, Secret(K32), SecretBytes()).IsOK());
    EXPECT_FALSE(stream.Init(CipherType::RSAES_PKCS, Secret(K32), SecretBytes()).IsOK());
    Bytes out;
    EXPECT_FALSE(stream.Update(B("x"), out).IsOK());
    EXPECT_TRUE(out.empty());
}

// The legacy provider is loaded by the first use of single DES and by nothing else. Checked in
// a child process; when another test of this program already loaded it, in a fresh run of this
// test alone.
TEST(CryptoCipher, LegacyProviderOnlyForSingleDes) {
    if (OSSL_PROVIDER_available(nullptr, "legacy") == 1) {
        RunResult alone = RunProgram(
            {"/proc/self/exe", "--gtest_filter=CryptoCipher.LegacyProviderOnlyForSingleDes"});
        EXPECT_EQ(alone.status, 0) << alone.out;
        return;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        int step = 1;
        auto check = [&step](bool ok) {
            if (!ok)
                _exit(step);
            ++step;
        };
        Bytes out;
        check(OSSL_PROVIDER_available(nullptr, "legacy") == 0);
        check(Encrypt(CipherType::TDES_ECB, Secret(K48), SecretBytes(), B("x"), out).IsOK());
        check(Cmac(CipherType::AES_128_CBC, Secret(K32), B("x"), out).IsOK());
        check(Digest(HashType::SHA512_256, B("x"), out).IsOK());
        check(OSSL_PROVIDER_available(nullptr, "legacy") == 0);
        check(Encrypt(CipherType::DES_ECB, Secret(K16), SecretBytes(), B("x"), out).IsOK());
        check(OSSL_PROVIDER_available(nullptr, "legacy") == 1);
        // The default provider stays beside it.
        check(Encrypt(CipherType::AES_128_ECB, Secret(K32), SecretBytes(), B("x"), out).IsOK());
        check(Encrypt(CipherType::DES_ECB, Secret(K16), SecretBytes(), B("y"), out).IsOK());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

TEST(CryptoCipher, WrongKeyIvOrPaddingFails) {
    const Bytes data = B(Input(40));
    Bytes out{9};
    struct Case {
        const char* what;
        CipherType cipher;
        std::string key;
        std::string iv;
    };
    const Case cases[] = {
        {"short AES-128 key", CipherType::AES_128_CBC, K16, IV},
        {"long DES key", CipherType::DES_ECB, K32, ""},
        {"CBC without IV", CipherType::AES_128_CBC, K32, ""},
        {"CFB with a short IV", CipherType::AES_128_CFB, K32, K16},
        {"ECB with an IV", CipherType::AES_128_ECB, K32, IV},
        {"RSA is not symmetric", CipherType::RSAES_PKCS, K32, ""},
        {"no cipher", CipherType::UNSPECIFIED, K32, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SecretBytes iv = c.iv.empty() ? SecretBytes() : Secret(c.iv);
        EXPECT_FALSE(Encrypt(c.cipher, Secret(c.key), iv, data, out).IsOK());
        EXPECT_TRUE(out.empty());
    }
    // Decryption with the wrong key fails on the padding, or at least does not give the data.
    Bytes enc;
    ASSERT_TRUE(Encrypt(CipherType::AES_128_ECB, Secret(K32), SecretBytes(), data, enc).IsOK());
    binforge::KvErr r =
        Decrypt(CipherType::AES_128_ECB, Secret(K32.substr(2) + "00"), SecretBytes(), enc, out);
    EXPECT_TRUE(!r.IsOK() || out != data);
    // Not a whole number of blocks.
    enc.pop_back();
    EXPECT_FALSE(Decrypt(CipherType::AES_128_ECB, Secret(K32), SecretBytes(), enc, out).IsOK());
}

TEST(CryptoScheme, ChoicesThatCannotBeComputedAreRefusedUpFront) {
    struct Case {
        Scheme scheme;
        const char* message; // empty: accepted
    };
    const Case cases[] = {
        {{SecureMacType::HMAC, HashType::CRC, CipherType::UNSPECIFIED}, "Cannot run HMAC with CRC"},
        {{SecureMacType::HMAC, HashType::UNSPECIFIED, CipherType::UNSPECIFIED},
         "No hash type specified"},
        {{SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::ECC},
         "No encryption type specified"},
        {{SecureMacType::UNSPECIFIED, static_cast<HashType>(99), CipherType::UNSPECIFIED},
         "No hash type specified"},
        {{static_cast<SecureMacType>(9), HashType::SHA256, CipherType::UNSPECIFIED},
         "No MAC type specified"},
        {{SecureMacType::UNSPECIFIED, HashType::SHA512_224, CipherType::RSASSA_PKCS}, ""},
        {{SecureMacType::UNSPECIFIED, HashType::CRC, CipherType::AES_128_CBC}, ""},
        {{SecureMacType::CMAC_AES_256, HashType::UNSPECIFIED, CipherType::AES_256_CBC}, ""},
        {{SecureMacType::UNSPECIFIED, HashType::UNSPECIFIED, CipherType::UNSPECIFIED}, ""},
    };
    for (const Case& c : cases) {
        binforge::KvErr r = CheckScheme(c.scheme);
        EXPECT_EQ(N(r.m_message), *c.message ? c.message : "Success");
        EXPECT_EQ(r.IsOK(), *c.message == '\0');
        // ComputeSignature refuses the same choices before any step.
        Bytes sig;
        std::vector<std::wstring> steps;
        r = ComputeSignature(c.scheme, KeySource(), B("abc"), sig,
                             [&](const std::wstring& l) { steps.push_back(l); });
        if (*c.message) {
            EXPECT_EQ(N(r.m_message), c.message);
            EXPECT_TRUE(steps.empty());
        }
    }
}

TEST(CryptoHex, OnlyEvenRunsOfHexDigitsAreKeys) {
    const std::pair<const wchar_t*, std::vector<uint8_t>> good[] = {
        {L"00ff", {0x00, 0xFF}},
        {L"aBcD", {0xAB, 0xCD}},
    };
    for (const auto& g : good) {
        SecretBytes s;
        ASSERT_TRUE(ParseHex(g.first, L"key file k", s).IsOK());
        EXPECT_EQ(std::vector<uint8_t>(s.data(), s.data() + s.size()), g.second);
    }
    for (const wchar_t* bad : {L"", L"abc", L"zz", L"00 11", L"0011\n", L"ab:cd", L"0x11"}) {
        SecretBytes s;
        binforge::KvErr r = ParseHex(bad, L"key file k.txt", s);
        EXPECT_FALSE(r.IsOK()) << N(bad);
        EXPECT_TRUE(s.empty());
        // The message names the file, never the text.
        EXPECT_NE(r.m_message.find(L"key file k.txt"), std::wstring::npos);
        if (std::wstring(bad).size() > 1) {
            EXPECT_EQ(r.m_message.find(bad), std::wstring::npos) << N(r.m_message);
        }
    }
}

TEST(CryptoKeys, PassSourceForms) {
    PassSource p;
    ASSERT_TRUE(ParsePassSource(L"env:MY_PASS", p).IsOK());
    EXPECT_EQ(p.kind, PassSource::Kind::ENV);
    EXPECT_EQ(p.name, L"MY_PASS");
    ASSERT_TRUE(ParsePassSource(L"file:/a b/pass.txt", p).IsOK());
    EXPECT_EQ(p.kind, PassSource::Kind::FILE);
    EXPECT_EQ(p.name, L"/a b/pass.txt");
    for (const wchar_t* bad : {L"pass:secret", L"env:", L"file:", L"secret", L"stdin", L"fd:3"}) {
        binforge::KvErr r = ParsePassSource(bad, p);
        EXPECT_FALSE(r.IsOK()) << N(bad);
        EXPECT_EQ(p.kind, PassSource::Kind::NONE);
        EXPECT_EQ(r.m_message.find(L"secret"), std::wstring::npos);
    }
}

// Keys made by the openssl program once for the suite.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempDir>();
        TempDir& d = *s_dir;
        Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             d / "rsa.pem"});
        Run({"pkey", "-in", d / "rsa.pem", "-pubout", "-out", d / "rsa.pub.pem"});
        Run({"rsa", "-in", d / "rsa.pem", "-RSAPublicKey_out", "-out", d / "rsa.pkcs1.pub.pem"});
        Run({"pkey", "-in", d / "rsa.pem", "-aes-256-cbc", "-passout", "pass:correct horse", "-out",
             d / "rsa.enc.pem"});
        Run({"rsa", "-in", d / "rsa.pem", "-aes128", "-traditional", "-passout",
             "pass:correct horse", "-out", d / "rsa.trad.enc.pem"});
        Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             d / "ec.pem"});
        WriteFile(d / "pass.txt", "correct horse\nsecond line\n");
        WriteFile(d / "wrong.txt", "wrong horse\n");
        WriteFile(d / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n");
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    static void Run(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        RunResult r = RunProgram(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static std::string F(const std::string& name) { return *s_dir / name; }
    static Key Private(const std::string& name) {
        Key k;
        binforge::KvErr r = LoadPrivateKey(W(F(name)), PassSource(), k);
        EXPECT_TRUE(r.IsOK()) << N(r.m_message);
        return k;
    }

    TempDir work;
    static std::unique_ptr<TempDir> s_dir;
};
std::unique_ptr<TempDir> RsaTest::s_dir;

TEST_F(RsaTest, SignatureWithDigestInfoMatchesOpensslAndVerifies) {
    const Key key = Private("rsa.pem");
    EXPECT_EQ(key.Bits(), 2048);
    for (const auto& h : HASHES) {
        SCOPED_TRACE(h.openssl);
        Bytes digest;
        ASSERT_TRUE(Digest(h.hash, B(Input(700)), digest).IsOK());
        WriteFile(work / "digest.bin", Str(digest));
        Bytes sig;
        ASSERT_TRUE(RsaSign(key, h.hash, digest, sig).IsOK());
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_EQ(Str(sig),
                  Openssl(work, {"pkeyutl", "-sign", "-inkey", F("rsa.pem"), "-pkeyopt",
                                 "rsa_padding_mode:pkcs1", "-pkeyopt",
                                 std::string("digest:") + h.openssl, "-in", work / "digest.bin"}));

        Key pub;
        ASSERT_TRUE(LoadPublicKey(W(F("rsa.pub.pem")), PassSource(), pub).IsOK());
        EXPECT_FALSE(pub.IsPrivate());
        bool valid = false;
        ASSERT_TRUE(RsaVerify(pub, h.hash, digest, sig, valid).IsOK());
        EXPECT_TRUE(valid);
        Bytes bad = sig;
        bad[100] ^= 0x01;
        ASSERT_TRUE(RsaVerify(pub, h.hash, digest, bad, valid).IsOK());
        EXPECT_FALSE(valid);
        // A digest of the wrong length is an error, not a signature.
        digest.push_back(0);
        EXPECT_FALSE(RsaSign(key, h.hash, digest, sig).IsOK());
        EXPECT_TRUE(sig.empty());
    }
}

TEST_F(RsaTest, SignatureWithoutHashMatchesRsautlAndRecovers) {
    const Key key = Private("rsa.pem");
    const std::string data(32, '\x5A');
    WriteFile(work / "in.bin", data);
    Bytes sig;
    ASSERT_TRUE(RsaSign(key, HashType::UNSPECIFIED, B(data), sig).IsOK());
    EXPECT_EQ(Str(sig), Openssl(work, {"pkeyutl", "-sign", "-inkey", F("rsa.pem"), "-pkeyopt",
                                       "rsa_padding_mode:pkcs1", "-in", work / "in.bin"}));
    WriteFile(work / "sig.bin", Str(sig));
    EXPECT_EQ(Openssl(work, {"pkeyutl", "-verifyrecover", "-pubin", "-inkey", F("rsa.pub.pem"),
                             "-in", work / "sig.bin"}),
              data);
    // The PKCS #1 public key form reads as well.
    Key pub;
    ASSERT_TRUE(LoadPublicKey(W(F("rsa.pkcs1.pub.pem")), PassSource(), pub).IsOK());
    bool valid = false;
    ASSERT_TRUE(RsaVerify(pub, HashType::UNSPECIFIED, B(data), sig, valid).IsOK());
    EXPECT_TRUE(valid);
    // Too long for the padding.
    EXPECT_FALSE(RsaSign(key, HashType::UNSPECIFIED, B(std::string(246, 'x')), sig).IsOK());
}

TEST_F(RsaTest, EncryptionDecryptsBothWays) {
    const Key key = Private("rsa.pem");
    Bytes digest;
    ASSERT_TRUE(Digest(HashType::SHA256, B(Input(99)), digest).IsOK());
    Bytes enc1, enc2;
    ASSERT_TRUE(RsaEncrypt(key, digest, enc1).IsOK());
    ASSERT_TRUE(RsaEncrypt(key, digest, enc2).IsOK());
    EXPECT_EQ(enc1.size(), 256u);
    EXPECT_NE(enc1, enc2) << "the padding is random";
    WriteFile(work / "enc.bin", Str(enc1));
    EXPECT_EQ(
        Openssl(work, {"pkeyutl", "-decrypt", "-inkey", F("rsa.pem"), "-in", work / "enc.bin"}),
        Str(digest));
    Bytes dec;
    ASSERT_TRUE(RsaDecrypt(key, enc2, dec).IsOK());
    EXPECT_EQ(dec, digest);

    // What openssl encrypts, this layer decrypts.
    WriteFile(work / "digest.bin", Str(digest));
    const std::string theirs = Openssl(work, {"pkeyutl", "-encrypt", "-pubin", "-inkey",
                                              F("rsa.pub.pem"), "-in", work / "digest.bin"});
    ASSERT_TRUE(RsaDecrypt(key, B(theirs), dec).IsOK());
    EXPECT_EQ(dec, digest);

    // Decryption needs the private half.
    Key pub;
    ASSERT_TRUE(LoadPublicKey(W(F("rsa.pub.pem")), PassSource(), pub).IsOK());
    binforge::KvErr r = RsaDecrypt(pub, enc1, dec);
    EXPECT_FALSE(r.IsOK());
    EXPECT_NE(N(r.m_message).find("holds a public key"), std::string::npos) << N(r.m_message);
}

TEST_F(RsaTest, KeyLoadingFailuresSayWhatIsWrong) {
    setenv("FWPOST_TEST_PASS", "correct horse", 1);
    setenv("FWPOST_TEST_WRONG", "wrong horse", 1);
    unsetenv("FWPOST_TEST_UNSET");
    struct Case {
        const char* file;
        PassSource pass;
        std::string message; // empty: loads
    };
    const PassSource none;
    const PassSource env{PassSource::Kind::ENV, L"FWPOST_TEST_PASS"};
    const PassSource file{PassSource::Kind::FILE, W(F("pass.txt"))};
    const PassSource wrongEnv{PassSource::Kind::ENV, L"FWPOST_TEST_WRONG"};
    const PassSource wrongFile{PassSource::Kind::FILE, W(F("wrong.txt"))};
    const PassSource unset{PassSource::Kind::ENV, L"FWPOST_TEST_UNSET"};
    const PassSource missing{PassSource::Kind::FILE, W(F("nopass.txt"))};
    const std::string prot = "is protected by a passphrase; give it with --key-pass env:NAME or "
                             "--key-pass file:PATH";
    const std::string wrong = "could not be decrypted with the passphrase given by --key-pass";
    const Case cases[] = {
        {"rsa.pem", none, ""},
        {"rsa.pem", env, ""}, // a passphrase for an open key is not needed, and harmless
        {"rsa.enc.pem", none, prot},
        {"rsa.enc.pem", env, ""},
        {"rsa.enc.pem", file, ""},
        {"rsa.enc.pem", wrongEnv, wrong},
        {"rsa.enc.pem", wrongFile, wrong},
        {"rsa.enc.pem", unset,
         "--key-pass env:FWPOST_TEST_UNSET: the environment variable is not set"},
        {"rsa.enc.pem", missing, "cannot read passphrase file"},
        {"rsa.trad.enc.pem", none, prot},
        {"rsa.trad.enc.pem", file, ""},
        {"rsa.trad.enc.pem", wrongFile, wrong},
        {"rsa.pub.pem", none, "holds a public key, but a private key is needed"},
        {"rsa.pkcs1.pub.pem", none, "holds a public key, but a private key is needed"},
        {"garbage.pem", none, "does not hold a PEM private key"},
        {"missing.pem", none, "cannot read key file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + (" " + N(c.pass.name)));
        Key k;
        binforge::KvErr r = LoadPrivateKey(W(F(c.file)), c.pass, k);
        if (c.message.empty()) {
            EXPECT_TRUE(r.IsOK()) << N(r.m_message);
            EXPECT_TRUE(k.IsPrivate());
            EXPECT_TRUE(k.IsA("RSA"));
            continue;
        }
        EXPECT_FALSE(r.IsOK());
        EXPECT_FALSE(k.IsLoaded());
        const std::string m = N(r.m_message);
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
        if (c.message.find("passphrase file") == std::string::npos &&
            c.message.find("environment") == std::string::npos) {
            EXPECT_NE(m.find(F(c.file)), std::string::npos) << "names the file: " << m;
        }
        EXPECT_EQ(m.find("horse"), std::string::npos) << m;
        EXPECT_EQ(m.find(":error:"), std::string::npos) << "no library dump: " << m;
    }
}

TEST_F(RsaTest, AnEcKeyIsRefusedForEveryRsaOperation) {
    const Key ec = Private("ec.pem");
    EXPECT_EQ(ec.TypeName(), "EC");
    Bytes digest(32, 0x11), out;
    bool valid = true;
    std::vector<binforge::KvErr> results;
    results.push_back(RsaSign(ec, HashType::SHA256, digest, out));
    results.push_back(RsaEncrypt(ec, digest, out));
    results.push_back(RsaDecrypt(ec, Bytes(64), out));
    results.push_back(RsaVerify(ec, HashType::SHA256, digest, Bytes(64), valid));
    for (const auto& r : results) {
        EXPECT_FALSE(r.IsOK());
        EXPECT_NE(N(r.m_message).find("holds a key of type EC"), std::string::npos)
            << N(r.m_message);
        EXPECT_NE(N(r.m_message).find("needs an RSA key"), std::string::npos);
    }
    EXPECT_FALSE(valid);
    EXPECT_TRUE(out.empty());
}

// The scheme level: the step lines say what happens and never show key material.
TEST_F(RsaTest, SchemeStepLinesNameAlgorithmCountAndKeyFile) {
    const std::string image = Input(4608);
    TempDir keys;
    WriteFile(keys / "key.txt", K32);
    WriteFile(keys / "iv.txt", IV);
    struct Case {
        Scheme scheme;
        KeySource keys;
        std::vector<std::string> lines;
    };
    const KeySource sym{W(K32), W(keys / "key.txt"), W(IV), W(keys / "iv.txt"), PassSource()};
    const KeySource rsa{W(F("rsa.pem")), W(F("rsa.pem")), L"", L"", PassSource()};
    const Case cases[] = {
        {{SecureMacType::UNSPECIFIED, HashType::SHA512_256, CipherType::UNSPECIFIED},
         KeySource(),
         {"crypto: SHA-512/256 digest of 4608 bytes"}},
        {{SecureMacType::HMAC, HashType::SHA256, CipherType::UNSPECIFIED},
         sym,
         {"crypto: HMAC-SHA-256 of 4608 bytes, key file " + keys / "key.txt"}},
        {{SecureMacType::CMAC_AES_128, HashType::UNSPECIFIED, CipherType::AES_128_CBC},
         sym,
         {"crypto: CMAC-AES-128 of 4608 bytes, key file " + keys / "key.txt"}},
        {{SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::AES_128_CBC},
         sym,
         {"crypto: SHA-256 digest of 4608 bytes",
          "crypto: AES-128 in CBC mode with block padding encryption of 32 bytes, key file " +
              keys / "key.txt" + ", IV file " + keys / "iv.txt"}},
        {{SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::RSASSA_PKCS},
         rsa,
         {"crypto: SHA-256 digest of 4608 bytes",
          "crypto: RSASSA-PKCS1-v1_5 signature of the 32 bytes SHA-256 digest with its "
          "DigestInfo, key file " +
              F("rsa.pem") + " (2048-bit RSA)"}},
        {{SecureMacType::UNSPECIFIED, HashType::CRC, CipherType::UNSPECIFIED}, KeySource(), {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        Bytes sig;
        binforge::KvErr r = ComputeSignature(c.scheme, c.keys, B(image), sig,
                                             [&](const std::wstring& l) { lines.push_back(N(l)); });
        ASSERT_TRUE(r.IsOK()) << N(r.m_message);
        EXPECT_EQ(lines, c.lines);
        for (const auto& l : lines)
            EXPECT_EQ(l.find(K32), std::string::npos);
    }
}

// What verify needs: a signature made by ComputeSignature checks as valid, and a change of one
// bit in the image or in the signature makes it invalid, for every kind of scheme.
TEST_F(RsaTest, CheckSignatureAcceptsTheSignatureAndNothingElse) {
    TempDir keys;
    WriteFile(keys / "key.txt", K32);
    WriteFile(keys / "iv.txt", IV);
    const KeySource sym{W(K32), W(keys / "key.txt"), W(IV), W(keys / "iv.txt"), PassSource()};
    const KeySource des{W(K16), W(keys / "key.txt"), L"", L"", PassSource()};
    const KeySource rsa{W(F("rsa.pem")), W(F("rsa.pem")), L"", L"", PassSource()};
    const KeySource rsaPub{W(F("rsa.pub.pem")), W(F("rsa.pub.pem")), L"", L"", PassSource()};
    struct Case {
        const char* what;
        Scheme scheme;
        const KeySource* sign;
        const KeySource* check;
    };
    const KeySource none;
    const Case cases[] = {
        {"CRC", {SecureMacType::UNSPECIFIED, HashType::CRC, CipherType::UNSPECIFIED}, &none, &none},
        {"SHA-384",
         {SecureMacType::UNSPECIFIED, HashType::SHA384, CipherType::UNSPECIFIED},
         &none,
         &none},
        {"HMAC", {SecureMacType::HMAC, HashType::SHA224, CipherType::UNSPECIFIED}, &sym, &sym},
        {"CMAC",
         {SecureMacType::CMAC_AES_128, HashType::UNSPECIFIED, CipherType::AES_128_CBC},
         &sym,
         &sym},
        {"AES-128-CFB",
         {SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::AES_128_CFB},
         &sym,
         &sym},
        {"DES", {SecureMacType::UNSPECIFIED, HashType::SHA1, CipherType::DES_ECB}, &des, &des},
        {"RSAES",
         {SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::RSAES_PKCS},
         &rsa,
         &rsa},
        {"RSASSA, public key",
         {SecureMacType::UNSPECIFIED, HashType::SHA512, CipherType::RSASSA_PKCS},
         &rsa,
         &rsaPub},
        {"RSASSA, private key file",
         {SecureMacType::UNSPECIFIED, HashType::SHA256, CipherType::RSASSA_PKCS},
         &rsa,
         &rsa},
    };
    const Bytes image = B(Input(2000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes sig;
        ASSERT_TRUE(ComputeSignature(c.scheme, *c.sign, image, sig, nullptr).IsOK());
        bool valid = false;
        binforge::KvErr r = CheckSignature(c.scheme, *c.check, image, sig, valid, nullptr);
        ASSERT_TRUE(r.IsOK()) << N(r.m_message);
        EXPECT_TRUE(valid);

        Bytes otherImage = image;
        otherImage[1234] ^= 0x04;
        ASSERT_TRUE(CheckSignature(c.scheme, *c.check, otherImage, sig, valid, nullptr).IsOK());
        EXPECT_FALSE(valid) << "image changed";

        Bytes otherSig = sig;
        otherSig[otherSig.size() / 2] ^= 0x01;
        ASSERT_TRUE(CheckSignature(c.scheme, *c.check, image, otherSig, valid, nullptr).IsOK());
        EXPECT_FALSE(valid) << "signature changed";

        otherSig = sig;
        otherSig.pop_back();
        ASSERT_TRUE(CheckSignature(c.scheme, *c.check, image, otherSig, valid, nullptr).IsOK());
        EXPECT_FALSE(valid) << "signature cut short";
    }
}

} // namespace
