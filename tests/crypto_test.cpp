#include "cmd/kvcrypto.h"
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace fwpost::cmd;
using testutil::FileExists;
using testutil::ListDir;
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

// The real program, run independently of the code under test, for reference results.
std::string Reference(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string ReferenceToFile(std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin() + 1, {"-out", out}); // options must precede file operands
    Reference(args);
    return ReadFile(out);
}

// Sets PATH for the lifetime of the object.
class PathGuard {
public:
    explicit PathGuard(const std::string& path) {
        const char* old = std::getenv("PATH");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("PATH", path.c_str(), 1);
        ForgetOpenSSLVersion();
    }
    ~PathGuard() {
        if (m_had)
            setenv("PATH", m_old.c_str(), 1);
        else
            unsetenv("PATH");
        ForgetOpenSSLVersion();
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// A stand-in `openssl`: a shell script with the given body in its own directory.
std::string InstallFakeOpenssl(const std::string& dir, const std::string& body) {
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/openssl";
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return dir;
}

struct Forked {
    int status = -1;
    std::string out;
};

// Runs `fn` in a child process and returns its exit status and standard output, for the
// choices that end the program.
Forked RunForked(const std::function<void()>& fn) {
    char name[] = "/tmp/fwpost-forked-XXXXXX";
    int fd = mkstemp(name);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        fn();
        std::fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    Forked f;
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    f.out = ReadFile(name);
    unlink(name);
    return f;
}

std::string CaptureOut(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string data;
        for (int i = 0; i < 1500; ++i)
            data.push_back(static_cast<char>((i * 37 + i / 7) & 0xFF));
        WriteFile(m_input, data);
    }

    std::string Digest(const std::string& name, const std::string& file) {
        return ReferenceToFile({"dgst", "-" + name, "-binary", file}, m_dir / "ref.digest");
    }

    // Files in the work directory other than the input and the test's own reference files.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> left;
        for (const auto& n : ListDir(m_dir.path()))
            if (n != "image.raw" && n.compare(0, 4, "ref.") != 0)
                left.push_back(n);
        return left;
    }

    TempDir m_dir;
    std::string m_input = m_dir / "image.raw";
    std::wstring m_winput = W(m_input);
};

using Strings = std::vector<std::string>;

// --- Names and the echoed line -------------------------------------------------------------

TEST(CryptoNames, HashAndCipherWords) {
    const std::pair<HashType, const wchar_t*> hashes[] = {
        {HashType::SHA1, L"sha1"},     {HashType::SHA224, L"sha224"}, {HashType::SHA256, L"sha256"},
        {HashType::SHA384, L"sha384"}, {HashType::SHA512, L"sha512"},
    };
    for (const auto& h : hashes)
        EXPECT_EQ(GetHashArg(h.first), h.second);

    struct CipherCase {
        CipherType cipher;
        HashType hash;
        std::vector<std::wstring> words;
    };
    const CipherCase ciphers[] = {
        {CipherType::RSAES_PKCS, HashType::SHA256, {L"rsautl", L"-encrypt", L"-pkcs"}},
        {CipherType::RSASSA_PKCS, HashType::UNSPECIFIED, {L"rsautl", L"-sign", L"-pkcs"}},
        {CipherType::RSASSA_PKCS,
         HashType::SHA384,
         {L"pkeyutl", L"-sign", L"-pkeyopt", L"rsa_padding_mode:pkcs1", L"-pkeyopt",
          L"digest:sha384"}},
        {CipherType::DES_ECB, HashType::SHA256, {L"des-ecb"}},
        {CipherType::TDES_ECB, HashType::UNSPECIFIED, {L"des-ede3"}},
        {CipherType::AES_128_ECB, HashType::UNSPECIFIED, {L"aes-128-ecb"}},
        {CipherType::AES_192_ECB, HashType::UNSPECIFIED, {L"aes-192-ecb"}},
        {CipherType::AES_256_ECB, HashType::UNSPECIFIED, {L"aes-256-ecb"}},
        {CipherType::AES_128_CBC, HashType::UNSPECIFIED, {L"aes-128-cbc"}},
        {CipherType::AES_192_CBC, HashType::UNSPECIFIED, {L"aes-192-cbc"}},
        {CipherType::AES_256_CBC, HashType::UNSPECIFIED, {L"aes-256-cbc"}},
        {CipherType::AES_128_CFB, HashType::UNSPECIFIED, {L"aes-128-cfb"}},
        {CipherType::AES_192_CFB, HashType::UNSPECIFIED, {L"aes-192-cfb"}},
        {CipherType::AES_256_CFB, HashType::UNSPECIFIED, {L"aes-256-cfb"}},
    };
    for (const auto& c : ciphers)
        EXPECT_EQ(GetCipherArg(c.cipher, c.hash), c.words) << static_cast<int>(c.cipher);
}

TEST(CryptoNames, ChoicesWithoutANameEndTheProgram) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"hash CRC", [] { GetHashArg(HashType::CRC); }, "Cannot run HMAC with CRC\n"},
        {"hash SHA512_224", [] { GetHashArg(HashType::SHA512_224); }, "No hash type specified\n"},
        {"hash SHA512_256", [] { GetHashArg(HashType::SHA512_256); }, "No hash type specified\n"},
        {"hash none", [] { GetHashArg(HashType::UNSPECIFIED); }, "No hash type specified\n"},
        {"RSASSA with CRC", [] { GetCipherArg(CipherType::RSASSA_PKCS, HashType::CRC); },
         "Cannot run HMAC with CRC\n"},
        {"cipher none", [] { GetCipherArg(CipherType::UNSPECIFIED, HashType::SHA256); },
         "No encryption type specified\n"},
        {"cipher ECC", [] { GetCipherArg(CipherType::ECC, HashType::SHA256); },
         "No encryption type specified\n"},
        {"cipher out of range", [] { GetCipherArg(static_cast<CipherType>(99), HashType::SHA1); },
         "No encryption type specified\n"},
    };
    for (const auto& c : cases) {
        Forked f = RunForked(c.call);
        EXPECT_EQ(f.status, 1) << c.name;
        EXPECT_EQ(f.out, c.message) << c.name;
    }
}

TEST(CryptoNames, EchoedLineHidesKeys) {
    struct Case {
        std::vector<std::wstring> args;
        const wchar_t* line;
    };
    const Case cases[] = {
        {{L"dgst", L"-sha256", L"-binary", L"-out", L"a b.hash", L"a b"},
         L"openssl dgst -sha256 -binary -out a b.hash a b"},
        {{L"enc", L"-e", L"-nosalt", L"-aes-128-cbc", L"-iv", L"0F0E", L"-in", L"x", L"-out", L"y",
          L"-K", L"00112233445566778899aabbccddeeff"},
         L"openssl enc -e -nosalt -aes-128-cbc -iv 0F0E -in x -out y -K ********"},
        {{L"dgst", L"-mac", L"hmac", L"-sha1", L"-macopt", L"hexkey:abcdef\n", L"-binary"},
         L"openssl dgst -mac hmac -sha1 -macopt hexkey:******** -binary"},
        {{L"enc", L"-K", L""}, L"openssl enc -K ********"},
        {{L"version"}, L"openssl version"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatOpenSSLCommandLine(c.args), c.line);
}

TEST(CryptoNames, ParsesTheMajorVersion) {
    const std::pair<const char*, int> cases[] = {
        {"OpenSSL 3.0.19 27 Jan 2026 (Library: OpenSSL 3.0.19 27 Jan 2026)\n", 3},
        {"OpenSSL 1.1.1w  11 Sep 2023\n", 1},
        {"OpenSSL 10.2.0 1 Jan 2040\n", 10},
        {"SomeSSL 3.8.2\n", -1},
        {"OpenSSL x\n", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseOpenSSLMajorVersion(c.first), c.second) << c.first;
}

// --- Digests and MACs ----------------------------------------------------------------------

TEST_F(CryptoTest, DigestMatchesOpensslAndRemovesItsFile) {
    const std::tuple<HashType, const char*, size_t> cases[] = {
        {HashType::SHA1, "sha1", 20},     {HashType::SHA224, "sha224", 28},
        {HashType::SHA256, "sha256", 32}, {HashType::SHA384, "sha384", 48},
        {HashType::SHA512, "sha512", 64},
    };
    for (const auto& [hash, name, length] : cases) {
        std::vector<uint8_t> bytes;
        bool ok = false;
        std::string out = CaptureOut([&] { ok = RunHash(hash, m_winput, bytes).IsOK(); });
        ASSERT_TRUE(ok) << name;
        EXPECT_EQ(out, "openssl dgst -" + std::string(name) + " -binary -out " + m_input +
                           ".hash " + m_input + "\n");
        EXPECT_EQ(bytes.size(), length) << name;
        EXPECT_EQ(Str(bytes), Digest(name, m_input)) << name;
        EXPECT_EQ(Leftovers(), Strings{}) << name;
    }
}

TEST_F(CryptoTest, DigestFileNameIsSetAndKeptForInspection) {
    std::wstring hashFile;
    ASSERT_TRUE(RunHash_pvt(HashType::SHA256, m_winput, hashFile).IsOK());
    EXPECT_EQ(hashFile, m_winput + L".hash");
    EXPECT_EQ(ReadFile(m_input + ".hash"), Digest("sha256", m_input));
}

TEST_F(CryptoTest, PathWithBlanksAndQuotesIsOneArgument) {
    const std::string odd = m_dir / "my image 'v1' \"final\"; $HOME.bin";
    WriteFile(odd, ReadFile(m_input));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(RunHash(HashType::SHA256, W(odd), bytes).IsOK());
    EXPECT_EQ(Str(bytes), Digest("sha256", m_input));
    EXPECT_FALSE(FileExists(odd + ".hash"));
}

TEST_F(CryptoTest, HmacMatchesOpensslMac) {
    const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const std::tuple<HashType, const char*, size_t> cases[] = {
        {HashType::SHA1, "SHA1", 20},
        {HashType::SHA256, "SHA256", 32},
        {HashType::SHA512, "SHA512", 64},
    };
    for (const auto& [hash, name, length] : cases) {
        std::vector<uint8_t> mac;
        bool ok = false;
        std::string out = CaptureOut([&] {
            ok = RunMac(SecureMacType::HMAC, W(key), hash, CipherType::UNSPECIFIED, m_winput, mac)
                     .IsOK();
        });
        ASSERT_TRUE(ok) << name;
        EXPECT_EQ(mac.size(), length);
        EXPECT_EQ(Str(mac), ReferenceToFile({"mac", "-digest", name, "-macopt", "hexkey:" + key,
                                             "-binary", "-in", m_input, "HMAC"},
                                            m_dir / "ref.mac"));
        EXPECT_NE(out.find("-macopt hexkey:******** -binary -out " + m_input + ".mac"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(key), std::string::npos);
        EXPECT_EQ(Leftovers(), Strings{});
    }
}

TEST_F(CryptoTest, CmacUsesTheCbcCipherOfItsKeySize) {
    const std::tuple<SecureMacType, CipherType, const char*, std::string> cases[] = {
        {SecureMacType::CMAC_AES_128, CipherType::AES_128_CBC, "aes-128-cbc",
         "2b7e151628aed2a6abf7158809cf4f3c"},
        {SecureMacType::CMAC_AES_192, CipherType::AES_192_CBC, "aes-192-cbc",
         "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"},
        {SecureMacType::CMAC_AES_256, CipherType::AES_256_CBC, "aes-256-cbc",
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
    };
    for (const auto& [macType, cipher, name, key] : cases) {
        std::vector<uint8_t> mac;
        bool ok = false;
        std::string out = CaptureOut([&] {
            ok = RunMac(macType, W(key), HashType::UNSPECIFIED, cipher, m_winput, mac).IsOK();
        });
        ASSERT_TRUE(ok) << name;
        EXPECT_EQ(mac.size(), 16u);
        EXPECT_EQ(Str(mac), ReferenceToFile({"mac", "-cipher", name, "-macopt", "hexkey:" + key,
                                             "-binary", "-in", m_input, "CMAC"},
                                            m_dir / "ref.mac"));
        EXPECT_EQ(out, "openssl dgst -mac cmac -macopt cipher:" + std::string(name) +
                           " -macopt hexkey:******** -binary -out " + m_input + ".mac " + m_input +
                           "\n");
        EXPECT_EQ(Leftovers(), Strings{});
    }
}

// --- Encrypted digests ---------------------------------------------------------------------

struct SymmetricCase {
    CipherType cipher;
    const char* name;
    std::string key;
    std::string iv;
    HashType hash;
    const char* hashName;
    size_t length;
};

TEST_F(CryptoTest, EncryptedDigestDecryptsBackToTheDigest) {
    const std::string k16 = "0123456789abcdef";
    const std::string k32 = "00112233445566778899aabbccddeeff";
    const std::string k48 = k32 + k16;
    const std::string k64 = k32 + k32;
    const std::string iv = "0f0e0d0c0b0a09080706050403020100";
    // From version 3 on, single DES lives in the legacy provider.
    const bool desIsLegacy = ParseOpenSSLMajorVersion(Reference({"version"})) >= 3;
    const SymmetricCase cases[] = {
        {CipherType::AES_128_ECB, "aes-128-ecb", k32, "", HashType::SHA256, "sha256", 48},
        {CipherType::AES_256_ECB, "aes-256-ecb", k64, "", HashType::SHA1, "sha1", 32},
        {CipherType::AES_128_CBC, "aes-128-cbc", k32, iv, HashType::SHA256, "sha256", 48},
        {CipherType::AES_192_CBC, "aes-192-cbc", k48, iv, HashType::SHA512, "sha512", 80},
        {CipherType::AES_128_CFB, "aes-128-cfb", k32, iv, HashType::SHA256, "sha256", 32},
        {CipherType::AES_256_CFB, "aes-256-cfb", k64, iv, HashType::SHA384, "sha384", 48},
        {CipherType::TDES_ECB, "des-ede3", k48, "", HashType::SHA256, "sha256", 40},
        {CipherType::DES_ECB, "des-ecb", k16, "", HashType::SHA256, "sha256", 40},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> enc;
        bool ok = false;
        std::string out = CaptureOut(
            [&] { ok = RunSecureHash(c.hash, c.cipher, W(c.key), W(c.iv), m_winput, enc).IsOK(); });
        ASSERT_TRUE(ok) << c.name << "\n" << out;
        EXPECT_EQ(enc.size(), c.length) << c.name;
        EXPECT_EQ(Leftovers(), Strings{}) << c.name;
        EXPECT_EQ(out.find(c.key), std::string::npos) << c.name;

        std::string expectLine = "openssl enc -e -nosalt -" + std::string(c.name);
        if (!c.iv.empty())
            expectLine += " -iv " + c.iv;
        if (c.cipher == CipherType::DES_ECB && desIsLegacy)
            expectLine += " -provider legacy -provider default";
        expectLine += " -in " + m_input + ".hash -out " + m_input + ".enc -K ********\n";
        EXPECT_NE(out.find(expectLine), std::string::npos) << out;

        WriteFile(m_dir / "ref.enc", Str(enc));
        Strings dec{"enc", "-d", "-nosalt", "-" + std::string(c.name), "-K", c.key};
        if (!c.iv.empty())
            dec.insert(dec.end(), {"-iv", c.iv});
        if (c.cipher == CipherType::DES_ECB && desIsLegacy)
            dec.insert(dec.end(), {"-provider", "legacy", "-provider", "default"});
        dec.insert(dec.end(), {"-in", m_dir / "ref.enc"});
        const std::string digest = Digest(c.hashName, m_input);
        EXPECT_NE(Str(enc).substr(0, digest.size()), digest) << c.name;
        EXPECT_EQ(ReferenceToFile(dec, m_dir / "ref.dec"), digest) << c.name;
    }
}

class RsaTest : public CryptoTest {
protected:
    static void SetUpTestSuite() {
        s_keyDir = std::make_unique<TempDir>();
        Reference({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                   KeyFile()});
    }
    static void TearDownTestSuite() { s_keyDir.reset(); }
    static std::string KeyFile() { return *s_keyDir / "private key.pem"; }

    static std::unique_ptr<TempDir> s_keyDir;
};
std::unique_ptr<TempDir> RsaTest::s_keyDir;

TEST_F(RsaTest, EncryptedDigestDecryptsWithThePrivateKey) {
    std::vector<uint8_t> enc;
    bool ok = false;
    std::string out = CaptureOut([&] {
        ok = RunSecureHash(HashType::SHA256, CipherType::RSAES_PKCS, W(KeyFile()), L"", m_winput,
                           enc)
                 .IsOK();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(enc.size(), 128u);
    EXPECT_NE(out.find("openssl rsautl -encrypt -pkcs -inkey " + KeyFile() + " -in " + m_input +
                       ".hash -out " + m_input + ".enc\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos);
    WriteFile(m_dir / "ref.enc", Str(enc));
    EXPECT_EQ(
        ReferenceToFile({"pkeyutl", "-decrypt", "-inkey", KeyFile(), "-in", m_dir / "ref.enc"},
                        m_dir / "ref.dec"),
        Digest("sha256", m_input));
    EXPECT_EQ(Leftovers(), Strings{});
}

TEST_F(RsaTest, SignedDigestVerifiesWithItsAlgorithm) {
    std::vector<uint8_t> sig;
    ASSERT_TRUE(
        RunSecureHash(HashType::SHA384, CipherType::RSASSA_PKCS, W(KeyFile()), L"", m_winput, sig)
            .IsOK());
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_EQ(Leftovers(), Strings{});

    WriteFile(m_dir / "ref.digest", Digest("sha384", m_input));
    auto verify = [&](const std::string& signature) {
        WriteFile(m_dir / "ref.sig", signature);
        return RunProgram({"openssl", "pkeyutl", "-verify", "-pkeyopt", "rsa_padding_mode:pkcs1",
                           "-pkeyopt", "digest:sha384", "-inkey", KeyFile(), "-in",
                           m_dir / "ref.digest", "-sigfile", m_dir / "ref.sig"});
    };
    RunResult good = verify(Str(sig));
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    std::string bad = Str(sig);
    bad[60] = static_cast<char>(bad[60] ^ 0x01);
    EXPECT_NE(verify(bad).status, 0);
}

TEST_F(RsaTest, RawSignatureWithoutHashRecoversTheInput) {
    const std::string data(32, '\x5A');
    WriteFile(m_dir / "ref.in", data);
    const std::string sigFile = m_dir / "ref.sig";
    bool ok = false;
    std::string out = CaptureOut([&] {
        ok = RunEncrypt(CipherType::RSASSA_PKCS, W(m_dir / "ref.in"), W(sigFile), W(KeyFile()), L"")
                 .IsOK();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(out.rfind("openssl rsautl -sign -pkcs -inkey " + KeyFile(), 0), 0u) << out;
    EXPECT_EQ(ReferenceToFile({"pkeyutl", "-verifyrecover", "-pkeyopt", "rsa_padding_mode:pkcs1",
                               "-inkey", KeyFile(), "-in", sigFile},
                              m_dir / "ref.rec"),
              data);
}

// --- Failures ------------------------------------------------------------------------------

TEST_F(CryptoTest, MissingOpensslFailsEveryStepWithoutFiles) {
    TempDir empty;
    PathGuard path(empty.path());
    const std::wstring key = L"00112233445566778899aabbccddeeff";
    const std::string notStarted = "ERROR: OpenSSL failed with exit code: 127";
    struct Case {
        const char* name;
        std::function<binforge::KvErr(std::vector<uint8_t>&)> call;
        std::string message;
    };
    const Case cases[] = {
        {"digest", [&](auto& b) { return RunHash(HashType::SHA256, m_winput, b); }, notStarted},
        {"encrypted digest",
         [&](auto& b) {
             return RunSecureHash(HashType::SHA256, CipherType::AES_128_CBC, key, key, m_winput, b);
         },
         notStarted},
        {"HMAC",
         [&](auto& b) {
             return RunMac(SecureMacType::HMAC, key, HashType::SHA1, CipherType::UNSPECIFIED,
                           m_winput, b);
         },
         notStarted + ": Failed to run openssl MAC"},
        {"DES encryption",
         [&](auto&) {
             return RunEncrypt(CipherType::DES_ECB, m_winput, m_winput + L".enc",
                               L"0123456789abcdef", L"");
         },
         notStarted},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes;
        binforge::KvErr r;
        CaptureOut([&] { r = c.call(bytes); });
        EXPECT_FALSE(r.IsOK()) << c.name;
        EXPECT_EQ(N(r.m_message), c.message) << c.name;
        EXPECT_TRUE(bytes.empty()) << c.name;
        EXPECT_EQ(Leftovers(), Strings{}) << c.name;
    }
}

TEST_F(CryptoTest, ExitStatusAndSignalOfOpensslAreReported) {
    const std::pair<const char*, const char*> cases[] = {
        {"exit 3", "ERROR: OpenSSL failed with exit code: 3"},
        {"kill -KILL $$", "ERROR: OpenSSL failed with exit code: 137"},
    };
    for (const auto& c : cases) {
        PathGuard path(InstallFakeOpenssl(m_dir / "fake", c.first));
        std::vector<uint8_t> bytes;
        binforge::KvErr r;
        CaptureOut([&] { r = RunHash(HashType::SHA1, m_winput, bytes); });
        EXPECT_EQ(N(r.m_message), c.second);
        EXPECT_FALSE(FileExists(m_input + ".hash"));
    }
}

TEST_F(CryptoTest, RealOpensslFailureGivesItsExitCode) {
    binforge::KvErr r;
    CaptureOut([&] { r = RunOpenSSL({L"dgst", L"-no-such-digest", m_winput}); });
    EXPECT_EQ(N(r.m_message), "ERROR: OpenSSL failed with exit code: 1");
    CaptureOut([&] { r = RunOpenSSL({L"version"}); });
    EXPECT_TRUE(r.IsOK());
    EXPECT_EQ(N(r.m_message), "Success");
}

TEST_F(CryptoTest, BadKeyRemovesTheDigestFile) {
    std::vector<uint8_t> enc;
    binforge::KvErr r;
    std::string out = CaptureOut([&] {
        r = RunSecureHash(HashType::SHA256, CipherType::AES_128_ECB,
                          L"00112233445566778899aabbccddeeZZ", L"", m_winput, enc);
    });
    EXPECT_EQ(N(r.m_message), "ERROR: OpenSSL failed with exit code: 1");
    EXPECT_TRUE(enc.empty());
    EXPECT_FALSE(FileExists(m_input + ".hash"));
    // Only the failed step's own output may stay behind for inspection.
    for (const auto& n : Leftovers())
        EXPECT_EQ(n, "image.raw.enc");
    EXPECT_EQ(out.find("eeZZ"), std::string::npos);
}

TEST_F(CryptoTest, KeyNeverReachesTheConsoleWhenOpensslQuotesIt) {
    const std::string key = "00112233445566778899aabbccddeeffZZ";
    std::vector<uint8_t> mac;
    binforge::KvErr r;
    testing::internal::CaptureStderr();
    std::string out = CaptureOut([&] {
        r = RunMac(SecureMacType::HMAC, W(key + "\n"), HashType::SHA256, CipherType::UNSPECIFIED,
                   m_winput, mac);
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(N(r.m_message), "ERROR: OpenSSL failed with exit code: 1: Failed to run openssl MAC");
    EXPECT_FALSE(err.empty()); // openssl's own complaint still gets through
    EXPECT_EQ(err.find(key), std::string::npos) << err;
    EXPECT_EQ(out.find(key), std::string::npos) << out;
    EXPECT_EQ(err.find("00112233"), std::string::npos) << err;
}

TEST_F(CryptoTest, KeyIsMaskedInOpensslOutputWhateverItsCase) {
    PathGuard path(InstallFakeOpenssl(m_dir / "fake",
                                      "echo \"key=AABBCCDDEEFF0011 again aabbccddeeff0011\"\n"
                                      "echo \"iv=$6 key=AabbCCddEEff0011\" >&2\nexit 0"));
    testing::internal::CaptureStderr();
    std::string out = CaptureOut([&] {
        EXPECT_TRUE(RunEncrypt(CipherType::AES_128_CBC, L"in", L"out", L"aabbccddeeff0011", L"0102")
                        .IsOK());
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("key=******** again ********\n"), std::string::npos) << out;
    EXPECT_EQ(err, "iv=0102 key=********\n");
}

TEST_F(CryptoTest, UnusableChoiceEndsBeforeAnyFileExists) {
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] {
             std::vector<uint8_t> b;
             RunSecureHash(HashType::SHA256, CipherType::ECC, L"00", L"", m_winput, b);
         },
         "No encryption type specified\n"},
        {[&] {
             std::vector<uint8_t> b;
             RunHash(HashType::SHA512_224, m_winput, b);
         },
         "No hash type specified\n"},
    };
    for (const auto& c : cases) {
        Forked f = RunForked(c.first);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.out, c.second); // no openssl line: nothing was run
        EXPECT_EQ(Leftovers(), Strings{});
    }
}

// --- Single DES and the installed version --------------------------------------------------

TEST_F(CryptoTest, DesAddsLegacyProviderOnlyFromVersion3) {
    const std::string log = m_dir / "ref.log";
    struct Case {
        const char* version;
        bool legacy;
    };
    const Case cases[] = {
        {"OpenSSL 3.0.2 15 Mar 2022", true},
        {"OpenSSL 1.1.1w  11 Sep 2023", false},
        {"SomeSSL 3.8.2", false},
    };
    for (const auto& c : cases) {
        unlink(log.c_str());
        PathGuard path(InstallFakeOpenssl(m_dir / "fake", "echo \"$*\" >> '" + log +
                                                              "'\n[ \"$1\" = version ] && echo '" +
                                                              c.version + "'\nexit 0"));
        CaptureOut([&] {
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(RunEncrypt(CipherType::DES_ECB, L"in", L"out", L"0011223344556677", L"")
                                .IsOK());
        });
        const std::string call = c.legacy ? "enc -e -nosalt -des-ecb -provider legacy -provider "
                                            "default -in in -out out -K 0011223344556677\n"
                                          : "enc -e -nosalt -des-ecb -in in -out out -K "
                                            "0011223344556677\n";
        EXPECT_EQ(ReadFile(log), "version\n" + call + call) << c.version;
    }
}

TEST_F(CryptoTest, OtherCiphersNeitherAskTheVersionNorChange) {
    const std::string log = m_dir / "ref.log";
    PathGuard path(
        InstallFakeOpenssl(m_dir / "fake", "echo \"$*\" >> '" + log + "'\necho 'OpenSSL 3.1.0'"));
    CaptureOut([&] {
        EXPECT_TRUE(RunEncrypt(CipherType::TDES_ECB, L"in", L"out", L"k", L"").IsOK());
        EXPECT_TRUE(RunEncrypt(CipherType::AES_128_CBC, L"in", L"out", L"k", L"iv").IsOK());
    });
    EXPECT_EQ(ReadFile(log), "enc -e -nosalt -des-ede3 -in in -out out -K k\n"
                             "enc -e -nosalt -aes-128-cbc -iv iv -in in -out out -K k\n");
}

// --- Reading results back ------------------------------------------------------------------

TEST_F(CryptoTest, ParseBinAppendsAndDeletes) {
    const std::string file = m_dir / "result.bin";
    WriteFile(file, std::string("\x00\xFF\x10\x0D\x0A\x1A", 6));
    std::vector<uint8_t> bytes{0x42};
    ASSERT_TRUE(ParseBinFromFileAndDelete(bytes, W(file)).IsOK());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x42, 0x00, 0xFF, 0x10, 0x0D, 0x0A, 0x1A}));
    EXPECT_FALSE(FileExists(file));

    binforge::KvErr r = ParseBinFromFileAndDelete(bytes, W(file));
    EXPECT_EQ(N(r.m_message), file + ": Failed to open input file");
    EXPECT_EQ(bytes.size(), 7u);
}

} // namespace
