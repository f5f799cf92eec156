// Secret keys that never leave a PKCS#11 token (a SoftHSM token made for each test): every
// keyed scheme signed, verified and patch-encrypted by the token gives the bytes that the same
// key given in a file gives, and the signatures those that the openssl program computes, and
// every failure is named, changes nothing and shows no PIN. Then the same token reached from
// another "machine" through p11-kit's server and client module.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/armlink.h"
#include "helpers/signcheck.h"
#include "helpers/softhsm.h"
#include "helpers/testutil.h"

using signcheck::Hex;
using signcheck::RangeFromSegments;
using signcheck::SectionBytes;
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

// The verify range that OpensslSignature hands to the openssl program: RangeFromSegments takes
// SAMPLE_VERIFY_LENGTH bytes of the signed image from VERIFY_START. The prefix comparisons against
// the token's signature can only hold if this is the range the tool signs in the sample fixture.
constexpr uint64_t VERIFY_START = 0x10000000;
constexpr uint32_t SAMPLE_VERIFY_LENGTH = 0x1200;
// SetUp puts the PIN into this environment variable, and the tool is given "env:" plus this name
// as --key-pass. That keeps the PIN out of the tool's arguments in every case except the one that
// writes it into the URI on purpose.
const char* const PIN_VARIABLE = "FWPOST_TEST_SECRET_PIN";

// Each byte comes from its own std::random_device draw, masked to 8 bits. For n = 0 the result is
// an empty string.
std::string RandomBytes(size_t n) {
    std::random_device rd;
    std::string s(n, '\0');
    // Each byte is overwritten in place, so the string keeps exactly n bytes.
    for (char& c : s)
        c = static_cast<char>(rd() & 0xFF);
    return s;
}

// DES keys carry odd parity in the low bit of each byte.
std::string DesKey(size_t n) {
    // Each byte has its low bit cleared, and the bit is set again only when the other seven bits
    // hold an even count of ones. Example: 0x06 has two ones, so it becomes 0x07 with three ones;
    // 0x02 has one, so it stays 0x02.
    std::string s = RandomBytes(n);
    for (char& c : s) {
        unsigned char b = static_cast<unsigned char>(c) & 0xFE;
        b |= (__builtin_popcount(b) % 2 == 0) ? 1 : 0;
        c = static_cast<char>(b);
    }
    return s;
}

// Key files and the hexkey arguments to openssl both take this hex text, never the raw bytes.
std::string HexText(const std::string& bytes) {
    return Hex(ToBytes(bytes));
}

// Every file below `dir` with its content, to show that a failed run changed nothing.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Maps each name ListDir gives to that file's content. Comparing two snapshots catches a file
    // added, removed or rewritten, not only one changed.
    std::map<std::string, std::string> files;
    for (const auto& name : ListDir(dir))
        files[name] = ReadFile(dir + "/" + name);
    return files;
}

// One secret that goes into the token under `label` and also into a hex key file named label.key,
// so both routes sign with equal bytes.
struct SecretKey {
    const char* label;
    const char* type; // for the token
    std::string bytes;
};

// `object` is the token label that also names the key file. `iv` makes the tests add --iv and
// makes OpensslSignature add -iv.
struct SchemeCase {
    const char* what;
    std::vector<std::string> scheme; // the words after the input, options included
    std::string object;
    bool iv;
};

// Every test gets a fresh token in hsmDir with a fresh PIN. The keys sit in `keys`, and the sample
// copy and all outputs sit in `work`.
class HsmSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random draws written in decimal behind "pin-" give a string that output is unlikely
        // to hold by chance, so ExpectNoPin's substring search means something.
        pin = "pin-" + std::to_string(rd()) + std::to_string(rd());
        token.reset(new softhsm::Token(hsmDir.path(), "fw", pin));
        // The PIN is overwritten for each test. FWPOST_PKCS11_MODULE is cleared so that a p11-kit
        // test that stopped early on a failed assertion does not leave the client module set for
        // the next test.
        setenv(PIN_VARIABLE, pin.c_str(), 1);
        unsetenv("FWPOST_PKCS11_MODULE");
        // The same bytes go into the token and into a key file of the same name.
        keysInToken = {
            {"hmac64", "GENERIC", RandomBytes(64)},
            {"hmac16", "GENERIC", RandomBytes(16)},
            {"aes128", "AES", RandomBytes(16)},
            {"aes192", "AES", RandomBytes(24)},
            {"aes256", "AES", RandomBytes(32)},
            {"other128", "AES", RandomBytes(16)},
            {"des", "DES", DesKey(8)},
            {"des3", "DES3", DesKey(24)},
        };
        // Object ids start at 0x10 and rise by one per key, each written as one hex byte. The
        // empty last field gives the imported key the helper's default flags.
        std::vector<softhsm::Token::Secret> secrets;
        int id = 0x10;
        for (const auto& k : keysInToken) {
            // The token object and the key file are made from the same bytes, so results from
            // either route must match byte for byte.
            secrets.push_back({k.type, k.bytes, k.label, HexByte(id++), {}});
            WriteFile(KeyFile(k.label), HexText(k.bytes));
        }
        // A key the token may encrypt with but not sign (MAC) with.
        secrets.push_back(
            {"AES", RandomBytes(16), "encrypt-only", HexByte(id++), {false, false, true}});
        // The flag triple of this key differs from that of encrypt-only. The failure test expects
        // encrypt-only to be refused naming CKA_SIGN, and sign-only to be refused naming
        // CKA_ENCRYPT.
        secrets.push_back(
            {"AES", RandomBytes(16), "sign-only", HexByte(id++), {false, true, false}});
        // All the secrets are imported in one call, after the key files are written.
        token->ImportSecrets(secrets);
        // One IV serves every scheme that needs one. It is stored as hex text because
        // OpensslSignature passes the file's content straight to openssl's -iv.
        WriteFile(keys / "iv.txt", HexText(RandomBytes(16)));
        // "0000" cannot equal the PIN, which always starts with "pin-", so the wrong-PIN case is
        // sure to be wrong.
        WriteFile(keys / "wrong-pin.txt", "0000\n");
        // The sample is copied into `work` so that Snapshot(work) covers it: a failed run that
        // wrote to its input would show.
        sample = work / "sample.elf";
        WriteFile(sample, ReadFile(Fixture("sample.elf")));
    }
    // The PIN variable is cleared before the next test sets its own. The token is released here,
    // ahead of the TempDir members that hold its files.
    void TearDown() override {
        unsetenv(PIN_VARIABLE);
        token.reset();
    }

    // Formats a token object id as one hex byte, for example 0x10 becomes the hex text of that
    // single byte.
    static std::string HexByte(int v) { return Hex({static_cast<uint8_t>(v)}); }

    // Each key file is named after its label with ".key" added, inside `keys`.
    std::string KeyFile(const std::string& label) const { return keys / (label + ".key"); }

    // Names the object by pkcs11 URI in token "fw", passes the PIN through the environment and
    // gives the SoftHSM module explicitly, so no environment setting chooses the module.
    std::vector<std::string> TokenKey(const std::string& object) const {
        return {"--key",           "pkcs11:token=fw;object=" + object,
                "--key-pass",      std::string("env:") + PIN_VARIABLE,
                "--pkcs11-module", softhsm::ModulePath()};
    }

    // `a` is taken by value, so the result is a new vector and calls can nest to build an argument
    // list in order.
    static std::vector<std::string> Join(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Each stream is searched on its own, so a failure message says which one held the PIN.
    void ExpectNoPin(const RunResult& r) const {
        EXPECT_EQ(r.out.find(pin), std::string::npos) << "PIN on stdout";
        EXPECT_EQ(r.err.find(pin), std::string::npos) << "PIN on stderr";
    }

    // What the openssl program computes for `c` over the verify range of the signed `image`
    // with the key file's key: the reference that the token's result must equal.
    std::vector<uint8_t> OpensslSignature(const SchemeCase& c, const std::string& image) const {
        // Finds the raw key by label. If no label matches, `key` stays empty, openssl fails, and
        // the status check below reports it.
        std::string key;
        for (const auto& k : keysInToken)
            if (c.object == k.label)
                key = HexText(k.bytes);
        // The scratch files go to `keys`, not `work`, so computing a reference never disturbs a
        // snapshot of `work`.
        const std::string range = keys / "range.bin";
        WriteFile(range, ToText(RangeFromSegments(image, VERIFY_START, SAMPLE_VERIFY_LENGTH)));
        const std::string out = keys / "openssl.bin";
        // openssl takes digest and cipher names in lower case, for example "SHA256" becomes
        // "-sha256".
        auto lower = [](std::string t) {
            for (char& ch : t)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return t;
        };
        RunResult r;
        // For HMAC, scheme[1] is the digest word, for example {"HMAC", "SHA384"} gives "-sha384".
        if (c.scheme[0] == "HMAC") {
            r = RunProgram({"openssl", "dgst", "-" + lower(c.scheme[1]), "-mac", "HMAC", "-macopt",
                            "hexkey:" + key, "-binary", "-out", out, range});
        } else if (c.scheme[0].compare(0, 5, "CMAC-") == 0) {
            // substr(9) keeps the key size after "CMAC-AES-", for example "CMAC-AES-192" gives
            // "192" and the cipher "AES-192-CBC" for openssl's CMAC.
            r = RunProgram({"openssl", "mac", "-cipher", "AES-" + c.scheme[0].substr(9) + "-CBC",
                            "-macopt", "hexkey:" + key, "-binary", "-in", range, "-out", out,
                            "CMAC"});
        } else {
            // A digest-then-encrypt scheme: first the digest of the range is written to a file,
            // then that file is encrypted with the raw key.
            const std::string digest = keys / "digest.bin";
            r = RunProgram(
                {"openssl", "dgst", "-" + lower(c.scheme[0]), "-binary", "-out", digest, range});
            EXPECT_EQ(r.status, 0) << r.err;
            // scheme[1] is the literal "--encrypt", so scheme[2] holds the cipher word.
            const std::string word = c.scheme[2];
            // "TDES-ECB" maps to openssl's "des-ede3"; any other word is only lowered, for example
            // "AES-128-CFB" becomes "aes-128-cfb".
            const std::string cipher = word == "TDES-ECB" ? "des-ede3" : lower(word);
            // -K with -nosalt makes openssl use the key as given, with no derivation from a
            // passphrase. openssl enc pads its output by default, so the result can be longer than
            // the digest.
            std::vector<std::string> enc = {"openssl", "enc", "-" + cipher, "-K",   key,
                                            "-nosalt", "-in", digest,       "-out", out};
            if (c.iv) {
                // The IV file's text goes to -iv unchanged, the same file the tool reads through
                // --iv.
                std::string iv = ReadFile(keys / "iv.txt");
                enc.insert(enc.end(), {"-iv", iv});
            }
            r = RunProgram(enc);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        // An empty result would make the prefix comparison in the callers trivially equal, so it
        // is flagged here.
        const std::vector<uint8_t> result = ToBytes(ReadFile(out));
        EXPECT_FALSE(result.empty()) << "openssl computed nothing";
        return result;
    }

    // hsmDir holds the token's storage and, in the p11-kit tests, the server's socket. `work` is
    // what Snapshot compares, and `keys` holds the key files and the openssl scratch files.
    TempDir hsmDir;
    TempDir work;
    TempDir keys;
    std::string pin;
    std::unique_ptr<softhsm::Token> token;
    std::vector<SecretKey> keysInToken;
    std::string sample;
};

// Single DES is not among them: SoftHSM built on OpenSSL 3 lists CKM_DES_ECB but cannot start it.
const std::vector<SchemeCase>& SigningSchemes() {
    // Each scheme is paired with a key whose type and size fit it. `iv` is true for exactly the
    // CBC and CFB modes.
    static const std::vector<SchemeCase> cases = {
        {"HMAC SHA1", {"HMAC", "SHA1"}, "hmac64", false},
        {"HMAC SHA224", {"HMAC", "SHA224"}, "hmac64", false},
        {"HMAC SHA256", {"HMAC", "SHA256"}, "hmac64", false},
        {"HMAC SHA384", {"HMAC", "SHA384"}, "hmac64", false},
        {"HMAC SHA512", {"HMAC", "SHA512"}, "hmac64", false},
        {"CMAC-AES-128", {"CMAC-AES-128"}, "aes128", false},
        {"CMAC-AES-192", {"CMAC-AES-192"}, "aes192", false},
        {"CMAC-AES-256", {"CMAC-AES-256"}, "aes256", false},
        {"SHA256 AES-128-ECB", {"SHA256", "--encrypt", "AES-128-ECB"}, "aes128", false},
        {"SHA1 AES-192-ECB", {"SHA1", "--encrypt", "AES-192-ECB"}, "aes192", false},
        {"SHA512 AES-256-ECB", {"SHA512", "--encrypt", "AES-256-ECB"}, "aes256", false},
        {"SHA256 AES-128-CBC", {"SHA256", "--encrypt", "AES-128-CBC"}, "aes128", true},
        {"SHA384 AES-256-CBC", {"SHA384", "--encrypt", "AES-256-CBC"}, "aes256", true},
        {"SHA256 TDES-ECB", {"SHA256", "--encrypt", "TDES-ECB"}, "des3", false},
        // SoftHSM has no CKM_AES_CFB128: made of its AES in ECB mode.
        {"SHA256 AES-128-CFB", {"SHA256", "--encrypt", "AES-128-CFB"}, "aes128", true},
        {"SHA224 AES-256-CFB", {"SHA224", "--encrypt", "AES-256-CFB"}, "aes256", true},
    };
    return cases;
}

// The scheme words begin with "--encrypt", so scheme[1] is the cipher word that -C takes as
// --patch-encrypt.
const std::vector<SchemeCase>& PatchSchemes() {
    static const std::vector<SchemeCase> cases = {
        {"AES-128-CBC", {"--encrypt", "AES-128-CBC"}, "aes128", true},
        {"AES-256-ECB", {"--encrypt", "AES-256-ECB"}, "aes256", false},
        {"TDES-ECB", {"--encrypt", "TDES-ECB"}, "des3", false},
        {"AES-192-CFB", {"--encrypt", "AES-192-CFB"}, "aes192", true},
    };
    return cases;
}

// Signed by the token and with the key file: the same image, byte for byte. Both check with
// -C, through the token and through the key file.
TEST_F(HsmSecretTest, EveryKeyedSchemeSignsAsTheKeyFileDoes) {
    // For each scheme: sign through the token and through the key file, compare the two images,
    // compare the signature with openssl's, then check each image by -C through the other key
    // route.
    for (const auto& c : SigningSchemes()) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> iv;
        if (c.iv)
            iv = {"--iv", keys / "iv.txt"};
        const std::string byToken = work / "token.elf";
        const std::string byFile = work / "file.elf";
        // The argument order is -S and the input, the scheme words, the key arguments, then the
        // optional IV and the output.
        RunResult r = RunFwpost(Join(Join(Join({"-S", sample}, c.scheme), TokenKey(c.object)),
                                     Join(iv, {"--output", byToken})));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ExpectNoPin(r);
        // The run must say that it used object c.object in token "fw", not a file.
        EXPECT_NE(r.out.find("key object \"" + c.object + "\" in PKCS#11 token \"fw\""),
                  std::string::npos)
            << r.out;
        r = RunFwpost(Join(Join({"-S", sample}, c.scheme),
                           Join({"--key", KeyFile(c.object)}, Join(iv, {"--output", byFile}))));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // EXPECT_TRUE on == keeps gtest from printing two whole images when they differ.
        EXPECT_TRUE(ReadFile(byToken) == ReadFile(byFile)) << "the images differ";
        // Comparing the signature sections on their own gives a readable hex difference when the
        // whole-image check fails.
        EXPECT_EQ(Hex(SectionBytes(byToken, ".kv_app_signature")),
                  Hex(SectionBytes(byFile, ".kv_app_signature")));
        // openssl's output may be shorter than the signature section, for example an HMAC-SHA1 of
        // 20 bytes, so only that many leading bytes are compared.
        const std::vector<uint8_t> reference = OpensslSignature(c, byToken);
        EXPECT_EQ(Hex(SectionBytes(byToken, ".kv_app_signature")).substr(0, 2 * reference.size()),
                  Hex(reference));

        // The image signed with the key file is checked through the token, and the token's image
        // is checked with the key file, so each route checks the other's work.
        r = RunFwpost(Join(Join({"-C", byFile}, c.scheme), Join(TokenKey(c.object), iv)));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
        ExpectNoPin(r);
        r = RunFwpost(
            Join(Join({"-C", byToken}, c.scheme), Join({"--key", KeyFile(c.object)}, iv)));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// A signature made with one key does not check with another key in the token.
TEST_F(HsmSecretTest, VerifyWithAnotherTokenKeyFindsTheMismatch) {
    // Signed with the aes128 key file and checked with other128 in the token: both keys are
    // 16-byte AES keys, so only their values differ and the result must be a signature mismatch.
    for (const std::vector<std::string>& scheme :
         {std::vector<std::string>{"CMAC-AES-128"},
          std::vector<std::string>{"SHA256", "--encrypt", "AES-128-ECB"}}) {
        SCOPED_TRACE(scheme[0]);
        const std::string signedImage = work / "signed.elf";
        RunResult r = RunFwpost(Join(Join({"-S", sample}, scheme),
                                     {"--key", KeyFile("aes128"), "--output", signedImage}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = RunFwpost(Join(Join({"-C", signedImage}, scheme), TokenKey("other128")));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("mismatch (signature)"), std::string::npos) << r.out;
    }
}

// The rows of a patch file encrypted by the token, as one stream, equal those encrypted with
// the key file.
TEST_F(HsmSecretTest, PatchEncryptionByTheTokenEqualsTheKeyFile) {
    // Signed with no scheme words, this gives a plain image that -P can turn into a patch file.
    const std::string app = work / "app.elf";
    RunResult r = RunFwpost({"-S", sample, "--output", app});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<SchemeCase> cases = PatchSchemes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> iv;
        if (c.iv)
            iv = {"--iv", keys / "iv.txt"};
        const std::string byToken = work / "token.kvacd2";
        const std::string byFile = work / "file.kvacd2";
        // The patch encrypted through the token uses the same IV file as the patch from the key
        // file, so their bytes must be equal.
        r = RunFwpost(Join(Join({"-P", app}, c.scheme),
                           Join(Join(TokenKey(c.object), iv), {"--output", byToken})));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ExpectNoPin(r);
        r = RunFwpost(Join(Join({"-P", app}, c.scheme),
                           Join({"--key", KeyFile(c.object)}, Join(iv, {"--output", byFile}))));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Guards against two empty files passing the equality check below.
        EXPECT_FALSE(ReadFile(byToken).empty());
        EXPECT_TRUE(ReadFile(byToken) == ReadFile(byFile)) << "the patch files differ";
        // The key file's patch decrypts to the image's rows: -C checks it.
        std::vector<std::string> check = {
            "-C",        app,           "--patch",        byToken, "--patch-encrypt",
            c.scheme[1], "--patch-key", KeyFile(c.object)};
        if (c.iv)
            check.insert(check.end(), {"--patch-iv", keys / "iv.txt"});
        // -C decrypts the token's patch with the key file, which shows the token's rows decrypt to
        // the image's rows.
        r = RunFwpost(check);
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        // The token decrypts the key file's patch for -C. A file named like the URI, in the
        // current directory, holds another key: it is not read.
        const std::string uri = "pkcs11:token=fw;object=" + c.object;
        // The file is written under `work`, which is the current directory of byTokenKey's runs.
        // It holds other128's key, so if the tool opened the URI as a path, the aes128 check would
        // turn into a mismatch.
        WriteFile(work / uri, ReadFile(KeyFile("other128")));
        auto byTokenKey = [&](const std::string& patchUri) {
            std::vector<std::string> args = {"-C",
                                             app,
                                             "--patch",
                                             byFile,
                                             "--patch-encrypt",
                                             c.scheme[1],
                                             "--patch-key",
                                             patchUri,
                                             "--key-pass",
                                             std::string("env:") + PIN_VARIABLE,
                                             "--pkcs11-module",
                                             softhsm::ModulePath()};
            if (c.iv)
                args.insert(args.end(), {"--patch-iv", keys / "iv.txt"});
            return RunFwpost(args, work.path());
        };
        r = byTokenKey(uri);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
        ExpectNoPin(r);
        // Only aes128 has a wrong key of the same type and size in the token, other128, so only
        // this case can reach a patch mismatch rather than a key-size refusal.
        if (c.object == "aes128") {
            r = byTokenKey("pkcs11:token=fw;object=other128");
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("mismatch (patch)"), std::string::npos) << r.out << r.err;
        }
        // The decoy file is removed before the next scheme writes its own. The ASSERT also shows
        // that it was there.
        ASSERT_EQ(unlink((work / uri).c_str()), 0);
    }
}

// The keys are sensitive and not extractable: the token does not give their value out, yet it
// signs with them. A key made extractable shows that the check could tell.
TEST_F(HsmSecretTest, KeysThatCannotLeaveTheTokenStillSign) {
    // The same bytes as hmac64 under a new label, with all three flags true, so this one key has a
    // value the token gives out.
    token->ImportSecrets(
        {{"GENERIC", keysInToken[0].bytes, "hmac64-extractable", "7f", {true, true, true}}});
    // The readable case proves that SecretValueReadable can return true, so the false results for
    // the other keys mean something.
    EXPECT_TRUE(token->SecretValueReadable("hmac64-extractable"));
    for (const char* label : {"hmac64", "aes128", "des3"})
        EXPECT_FALSE(token->SecretValueReadable(label)) << label;

    // HMAC over the same bytes through an extractable and a non-extractable object must give equal
    // signatures.
    RunResult a = RunFwpost(Join({"-S", sample, "HMAC", "SHA256"},
                                 Join(TokenKey("hmac64"), {"--output", work / "a.elf"})));
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    RunResult b =
        RunFwpost(Join({"-S", sample, "HMAC", "SHA256"},
                       Join(TokenKey("hmac64-extractable"), {"--output", work / "b.elf"})));
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_EQ(Hex(SectionBytes(work / "a.elf", ".kv_app_signature")),
              Hex(SectionBytes(work / "b.elf", ".kv_app_signature")));
}

// A key written into the token by pkcs11-tool, not by this test's own helper.
TEST_F(HsmSecretTest, KeyWrittenByPkcs11Tool) {
    // pkcs11-tool reads the raw bytes from tool.bin, while the key file gets the hex text of the
    // same bytes.
    const std::string bytes = RandomBytes(16);
    WriteFile(keys / "tool.bin", bytes);
    WriteFile(KeyFile("tool"), HexText(bytes));
    // pkcs11-tool is given the PIN as "env:" plus a variable name, so the PIN stays out of its
    // argument list. The variable is removed right after the call.
    setenv("FWPOST_TEST_TOOL_PIN", pin.c_str(), 1);
    RunResult w = RunProgram({"pkcs11-tool", "--module", softhsm::ModulePath(), "--token-label",
                              "fw", "--login", "--pin", "env:FWPOST_TEST_TOOL_PIN",
                              "--write-object", keys / "tool.bin", "--type", "secrkey",
                              "--key-type", "AES:16", "--label", "tool", "--id", "60"});
    unsetenv("FWPOST_TEST_TOOL_PIN");
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    // The object written by pkcs11-tool is used through the same URI form as the helper's keys.
    RunResult r = RunFwpost(Join({"-S", sample, "SHA256", "--encrypt", "AES-128-ECB"},
                                 Join(TokenKey("tool"), {"--output", work / "token.elf"})));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "AES-128-ECB", "--key", KeyFile("tool"),
                   "--output", work / "file.elf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(work / "token.elf") == ReadFile(work / "file.elf"));
}

// For each bad request: status 1, every listed phrase in the output, no PIN shown, and `work`
// exactly as it was before.
TEST_F(HsmSecretTest, FailuresNameWhatIsWrongAndChangeNothing) {
    // An RSA key pair labelled "release", used for the case that asks for HMAC with a key that is
    // not secret.
    token->GenerateRsa(2048, "release", "01");
    const std::string app = work / "app.elf";
    RunResult signedApp = RunFwpost({"-S", sample, "--output", app});
    ASSERT_EQ(signedApp.status, 0) << signedApp.out << signedApp.err;
    const std::string module = softhsm::ModulePath();
    const std::string pass = std::string("env:") + PIN_VARIABLE;
    // Builds the token key arguments for any URI, with the PIN from the environment and the
    // SoftHSM module.
    auto key = [&](const std::string& uri) {
        return std::vector<std::string>{"--key",           uri,   "--key-pass", pass,
                                        "--pkcs11-module", module};
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> mustContain;
    };
    // `out` sits in `work`, so an output left by a failed run would show in the snapshot.
    const std::string out = work / "out.elf";
    // The cases where the PIN is wrong, missing or written into the URI build their arguments by
    // hand so that --key-pass can be wrong or left out. The last case puts the real PIN into the
    // URI, and ExpectNoPin then shows that the tool does not echo the URI.
    const std::vector<Case> cases = {
        {"a TDES key for AES",
         Join({"-S", sample, "SHA256", "--encrypt", "AES-128-CFB", "--iv", keys / "iv.txt"},
              key("pkcs11:token=fw;object=des3")),
         {"\"des3\"", "type DES3", "AES-128-CFB"}},
        {"patch with a key that may not encrypt",
         Join({"-P", app, "--encrypt", "AES-128-CBC", "--iv", keys / "iv.txt", "--output",
               work / "p.kvacd2"},
              key("pkcs11:token=fw;object=sign-only")),
         {"CKA_ENCRYPT", "\"sign-only\""}},
        {"wrong PIN",
         {"-S", sample, "HMAC", "SHA256", "--key", "pkcs11:token=fw;object=hmac64", "--key-pass",
          "file:" + keys / "wrong-pin.txt", "--pkcs11-module", module},
         {"wrong PIN", "\"fw\""}},
        {"no PIN",
         {"-S", sample, "CMAC-AES-128", "--key", "pkcs11:token=fw;object=aes128", "--pkcs11-module",
          module},
         {"needs a PIN", "--key-pass"}},
        {"an AES key for HMAC",
         Join({"-S", sample, "HMAC", "SHA256"}, key("pkcs11:token=fw;object=aes128")),
         {"\"aes128\"", "type AES", "HMAC-SHA-256"}},
        {"an HMAC key for CMAC",
         Join({"-S", sample, "CMAC-AES-128"}, key("pkcs11:token=fw;object=hmac64")),
         {"\"hmac64\"", "type generic secret", "CMAC-AES-128"}},
        {"an AES-128 key for AES-256",
         Join({"-S", sample, "SHA256", "--encrypt", "AES-256-ECB"},
              key("pkcs11:token=fw;object=aes128")),
         {"16 bytes", "AES-256-ECB needs 32 bytes"}},
        {"an HMAC key shorter than the token takes",
         Join({"-S", sample, "HMAC", "SHA256"}, key("pkcs11:token=fw;object=hmac16")),
         {"CKR_KEY_SIZE_RANGE", "\"fw\""}},
        {"an RSA key for HMAC",
         Join({"-S", sample, "HMAC", "SHA256"}, key("pkcs11:token=fw;object=release")),
         {"\"release\"", "is a ", "needs a secret key"}},
        {"the URI asks for a private key",
         Join({"-S", sample, "CMAC-AES-128"}, key("pkcs11:token=fw;object=aes128;type=private")),
         {"names a private key", "type=secret-key"}},
        {"a key that may not sign",
         Join({"-S", sample, "CMAC-AES-128"}, key("pkcs11:token=fw;object=encrypt-only")),
         {"CKA_SIGN"}},
        {"no such key",
         Join({"-S", sample, "HMAC", "SHA512"}, key("pkcs11:token=fw;object=nothing")),
         {"no secret key object \"nothing\""}},
        {"no such token",
         Join({"-S", sample, "HMAC", "SHA512"}, key("pkcs11:token=spare;object=hmac64")),
         {"no PKCS#11 token matches", "token=spare"}},
        {"PIN written into the URI",
         {"-S", sample, "HMAC", "SHA256", "--key", "pkcs11:token=fw;object=hmac64?pin-value=" + pin,
          "--pkcs11-module", module},
         {"pin-value"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = Snapshot(work.path());
        std::vector<std::string> args = c.args;
        // Runs with -S get both an ELF output and a HEX output added, two files a failed run could
        // leave behind. The -P case already names its own output.
        if (args[0] == "-S")
            args.insert(args.end(), {"--output", out, "--hex", work / "out.hex"});
        RunResult r = RunFwpost(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const auto& part : c.mustContain)
            EXPECT_NE((r.out + r.err).find(part), std::string::npos) << r.out << r.err;
        ExpectNoPin(r);
        // A rewritten input or a leftover output or working file in `work` fails this check.
        EXPECT_TRUE(Snapshot(work.path()) == before) << "input changed or a file left behind";
    }
}

// `p11-kit server` on this test's own socket, stopped by its process id.
class P11KitServer {
public:
    // Starts the server as a child whose standard output goes into a pipe. The constructor returns
    // once the server has printed its process-id line, or once the pipe reaches end of file.
    P11KitServer(const std::string& socket, const std::string& module, const std::string& uri) {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        // A fork failure throws, which ends the test with an exception rather than leaving a
        // half-built server.
        m_pid = fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            // In the child, standard output becomes the pipe's write end. Both original
            // descriptors are then closed, so only stdout holds the pipe.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // execlp looks up p11-kit on PATH. If exec fails, the child ends with 127 and the
            // parent's read sees end of file.
            execlp("p11-kit", "p11-kit", "server", "-f", "-s", "-n", socket.c_str(), "--provider",
                   module.c_str(), uri.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes its write end so that read returns 0 once the server exits, instead of
        // blocking forever.
        close(fds[1]);
        // It prints its address once the socket listens; read up to its process-id line.
        std::string text;
        char buffer[256];
        ssize_t n;
        // The loop ends when the process-id line has been seen, or when read returns 0 at end of
        // file or -1 on error.
        while (text.find("P11_KIT_SERVER_PID") == std::string::npos &&
               (n = read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        // All the printed text is kept, not only the address, so that a failing assertion can show
        // it.
        m_address = text;
    }
    ~P11KitServer() {
        // SIGTERM ends the server and waitpid reaps it. Connection processes it forked are not
        // ended here; EndWithConnections does that.
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    // What it printed: the P11_KIT_SERVER_ADDRESS line among others.
    const std::string& Printed() const { return m_address; }

    // The server serves each connection from a process of its own, which outlives the server:
    // ends those first, by their process ids, so that open connections break too.
    void EndWithConnections() {
        // Collects every process whose parent is the server by scanning /proc. Entries whose names
        // are not all digits are skipped.
        std::vector<pid_t> children;
        for (const auto& name : ListDir("/proc")) {
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string stat;
            // A process can end between listing /proc and reading its stat file, so a read that
            // fails skips that entry.
            try {
                stat = ReadFile("/proc/" + name + "/stat");
            } catch (const std::exception&) {
                continue; // ended meanwhile
            }
            // pid (comm) state ppid ...: the command may hold blanks, so read after its ')'.
            const size_t close = stat.rfind(')');
            // rfind finds the last ')', so a command name that contains ')' or spaces still
            // parses. Example: "123 (a b) S 77 ..." leaves " S 77", where %*c skips the state and
            // ppid becomes 77.
            int ppid = -1;
            if (close != std::string::npos &&
                sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == m_pid)
                children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
        // SIGKILL cannot be caught, so each connection process ends and its socket closes.
        for (pid_t child : children)
            kill(child, SIGKILL);
        // Not ours to reap: gone once its /proc entry is gone or a zombie.
        for (pid_t child : children) {
            // Polls until the stat file is gone or shows the state Z. A zombie holds no socket,
            // and reaping it is up to its parent.
            for (;;) {
                std::string stat;
                try {
                    stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
                } catch (const std::exception&) {
                    break;
                }
                const size_t close = stat.rfind(')');
                // compare(close, 3, ") Z") reads the ')' itself, the space and the state letter.
                if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0)
                    break;
                sched_yield();
            }
        }
    }

private:
    // -1 until the fork succeeds.
    pid_t m_pid = -1;
    std::string m_address;
};

// One token for many machines: the build machine has no token configuration at all, only
// p11-kit's client module and the server's socket.
TEST_F(HsmSecretTest, SigningThroughP11KitServer) {
    // The test is meant to fail, not skip, when p11-kit is missing at this path.
    ASSERT_TRUE(testutil::FileExists("/usr/bin/p11-kit")) << "p11-kit is not installed";
    token->GenerateRsa(2048, "release", "01");
    const std::string pub = keys / "release.pub.pem";
    // The public half goes to a PEM file, so the openssl program can verify the RSA signature
    // without the token.
    token->ExportPublicKey("release", pub);
    // The socket lives in hsmDir, so each test has its own and it is removed with the token.
    const std::string socket = hsmDir / "p11kit.sock";
    std::unique_ptr<P11KitServer> server(
        new P11KitServer(socket, softhsm::ModulePath(), "pkcs11:token=fw"));
    // The printed address must name this socket, which shows the server is listening on it.
    ASSERT_NE(server->Printed().find("P11_KIT_SERVER_ADDRESS=unix:path=" + socket),
              std::string::npos)
        << server->Printed();

    // The SoftHSM configuration is saved and then removed from the environment, so the tool can
    // reach the token only through the client module and the socket. It is put back at the end of
    // the test.
    const std::string conf = getenv("SOFTHSM2_CONF");
    unsetenv("SOFTHSM2_CONF");
    // No --pkcs11-module is given in this test: the client module chosen here is the only one the
    // tool can load.
    setenv("FWPOST_PKCS11_MODULE", "p11-kit-client.so", 1);
    setenv("P11_KIT_SERVER_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    const std::string pass = std::string("env:") + PIN_VARIABLE;

    // RSA: checked by openssl with the public key.
    const std::string rsa = work / "rsa.elf";
    // RSA signing through the server uses the private key object, named by type=private.
    RunResult r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key",
                             "pkcs11:token=fw;object=release;type=private", "--key-pass", pass,
                             "--output", rsa});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectNoPin(r);
    WriteFile(keys / "range.bin",
              ToText(RangeFromSegments(rsa, VERIFY_START, SAMPLE_VERIFY_LENGTH)));
    std::vector<uint8_t> sig = SectionBytes(rsa, ".kv_app_signature");
    // A 2048-bit RSA signature is 256 bytes. Any bytes past those in the section are cut off
    // before openssl verifies.
    ASSERT_GE(sig.size(), 256u);
    sig.resize(256);
    WriteFile(keys / "sig.bin", ToText(sig));
    RunResult v = RunProgram({"openssl", "dgst", "-sha256", "-verify", pub, "-signature",
                              keys / "sig.bin", keys / "range.bin"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Verified OK"), std::string::npos) << v.out;
    // -C through the server: the public key object, and the private key object's public half.
    for (const char* uri : {"pkcs11:token=fw;object=release;type=public",
                            "pkcs11:token=fw;object=release;type=private"}) {
        // Both URIs must verify: the public object directly, and the private object through its
        // public half.
        r = RunFwpost(
            {"-C", rsa, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", uri, "--key-pass", pass});
        EXPECT_EQ(r.status, 0) << uri << r.out << r.err;
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
    }

    // Every keyed scheme: the same bytes as the key file gives, and -C through the server
    // agrees. The RPC carries AES only in ECB mode: CBC, CFB and CMAC are made of it here.
    for (const auto& c : SigningSchemes()) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> iv;
        if (c.iv)
            iv = {"--iv", keys / "iv.txt"};
        // The remote key arguments carry no module option, unlike TokenKey, so the environment's
        // client module is used.
        const std::vector<std::string> remoteKey = {"--key", "pkcs11:token=fw;object=" + c.object,
                                                    "--key-pass", pass};
        r = RunFwpost(Join(Join(Join({"-S", sample}, c.scheme), remoteKey),
                           Join(iv, {"--output", work / "remote.elf"})));
        ExpectNoPin(r);
        // HMAC cannot be made of anything else: an HMAC the RPC does not carry is refused by
        // name.
        if (c.scheme[0] == "HMAC" && r.status != 0) {
            // A refused HMAC must still end with status 1 and name the mechanism that is missing.
            // The rest of that scheme's checks are skipped.
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("does not offer CKM_SHA"), std::string::npos) << r.out << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = RunFwpost(
            Join(Join({"-S", sample}, c.scheme),
                 Join({"--key", KeyFile(c.object)}, Join(iv, {"--output", work / "file.elf"}))));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The image signed through the server must equal the one signed with the key file, byte
        // for byte, for every scheme the server carries.
        EXPECT_TRUE(ReadFile(work / "remote.elf") == ReadFile(work / "file.elf"));
        const std::vector<uint8_t> reference = OpensslSignature(c, work / "remote.elf");
        EXPECT_EQ(Hex(SectionBytes(work / "remote.elf", ".kv_app_signature"))
                      .substr(0, 2 * reference.size()),
                  Hex(reference));
        // The server route checks the file's image, the reverse of the route used for signing.
        r = RunFwpost(Join(Join({"-C", work / "file.elf"}, c.scheme), Join(remoteKey, iv)));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
    }

    // Patch rows encrypted through the server equal the key file's, and -C decrypts them there.
    const std::string app = work / "app.elf";
    // A plain signed image to make patches from, as in the local patch test.
    r = RunFwpost({"-S", sample, "--output", app});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& c : PatchSchemes()) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> iv;
        if (c.iv)
            iv = {"--iv", keys / "iv.txt"};
        const std::string uri = "pkcs11:token=fw;object=" + c.object;
        // The patch is encrypted through the server with the same IV file as the key file run, so
        // the two patch files must be equal.
        r = RunFwpost(
            Join(Join({"-P", app}, c.scheme), Join(Join({"--key", uri, "--key-pass", pass}, iv),
                                                   {"--output", work / "remote.kvacd2"})));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = RunFwpost(
            Join(Join({"-P", app}, c.scheme),
                 Join({"--key", KeyFile(c.object)}, Join(iv, {"--output", work / "file.kvacd2"}))));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(ReadFile(work / "remote.kvacd2") == ReadFile(work / "file.kvacd2"));
        // The patch from the key file is decrypted through the server, which checks the server's
        // decryption against the file key's encryption.
        std::vector<std::string> check = {
            "-C",        app,           "--patch", work / "file.kvacd2", "--patch-encrypt",
            c.scheme[1], "--patch-key", uri,       "--key-pass",         pass};
        if (c.iv)
            check.insert(check.end(), {"--patch-iv", keys / "iv.txt"});
        r = RunFwpost(check);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
    }

    // Without the server the token is out of reach: the runs above went through it. The
    // message says why, also when no server address is set at all.
    server.reset();
    // The server address is still set but nothing listens on it. The message must say the token
    // cannot be reached and name the socket path, and no output may be written.
    r = RunFwpost({"-S", sample, "HMAC", "SHA256", "--key", "pkcs11:token=fw;object=hmac64",
                   "--key-pass", pass, "--output", work / "none.elf"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cannot be reached"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(socket), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(testutil::FileExists(work / "none.elf"));
    // With no address at all, the message must name the variable that is missing rather than fail
    // in some other way.
    unsetenv("P11_KIT_SERVER_ADDRESS");
    r = RunFwpost({"-S", sample, "HMAC", "SHA256", "--key", "pkcs11:token=fw;object=hmac64",
                   "--key-pass", pass, "--output", work / "none.elf"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("P11_KIT_SERVER_ADDRESS is not set"), std::string::npos) << r.out << r.err;

    // The environment is put back for later tests: no server address, no module override, and the
    // SoftHSM configuration restored.
    unsetenv("P11_KIT_SERVER_ADDRESS");
    unsetenv("FWPOST_PKCS11_MODULE");
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

// The server goes away in the middle of a patch run, between two pieces of rows the token
// encrypts (the run is stopped at its first write into the working file, the server is ended,
// the run goes on). The run ends with status 1 and a message naming the token and the reason,
// not silently by SIGPIPE from the dead socket; nothing is left behind and no input changed.
TEST_F(HsmSecretTest, ServerLostMidRunIsReported) {
#ifdef FWPOST_ASAN_BUILD
    // The stopping library is loaded through LD_PRELOAD, which an ASan build cannot take ahead of
    // its own runtime.
    GTEST_SKIP() << "a preloaded stopping library cannot come ahead of the ASan runtime";
#endif
    // Rows enough for several writes of the patch text.
    TempDir scratch;
    std::string error;
    // 1 MiB of .text plus a 0x100-byte signature section fill one memory of 0x100100 bytes in rows
    // of 0x100, which makes 0x1001 rows, enough for the patch text to be written in several
    // pieces.
    const std::string big = testutil::LinkArmImage(
        scratch, "big.elf",
        "    .syntax unified\n    .thumb\n    .text\n    .fill 0x100000, 1, 0xA5\n"
        "    .section .kv_app_signature, \"a\", %progbits\n    .fill 0x100, 1, 0xEE\n",
        "SECTIONS\n{\n  .text 0x10000000 : { *(.text) }\n"
        "  .kv_app_signature 0x10100000 : { KEEP(*(.kv_app_signature)) }\n}\n"
        "__kv_app_verify_start = 0x10000000;\n__kv_app_verify_length = 0x100000;\n"
        "__kv_memory_0_start = 0x10000000;\n__kv_memory_0_length = 0x100100;\n"
        "__kv_memory_0_row_size = 0x100;\n__kv_app_id = 1;\n__kv_product_id = 0x1234;\n",
        &error);
    ASSERT_FALSE(big.empty()) << error;
    const std::string app = work / "app.elf";
    // Signed with no scheme words, this gives a plain image for -P.
    RunResult r = RunFwpost({"-S", big, "--output", app});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string socket = hsmDir / "p11kit.sock";
    std::unique_ptr<P11KitServer> server(
        new P11KitServer(socket, softhsm::ModulePath(), "pkcs11:token=fw"));
    // As in the server test: no SoftHSM configuration, only the client module and the socket. The
    // values are restored before any assertion after the run.
    const std::string conf = getenv("SOFTHSM2_CONF");
    unsetenv("SOFTHSM2_CONF");
    setenv("FWPOST_PKCS11_MODULE", "p11-kit-client.so", 1);
    setenv("P11_KIT_SERVER_ADDRESS", ("unix:path=" + socket).c_str(), 1);

    // Taken before the run, so the final comparison catches a patch file or working file left in
    // `work`.
    const auto before = Snapshot(work.path());
    // The child's output files go to `scratch`, outside `work`, so they do not change the
    // snapshot.
    const std::string outFile = scratch / "stdout.txt";
    const std::string errFile = scratch / "stderr.txt";
    // argv[0] is the tool's full path, because execv does not search PATH.
    const std::vector<std::string> args = {testutil::FwpostBin(),
                                           "-P",
                                           app,
                                           "--encrypt",
                                           "AES-128-ECB",
                                           "--key",
                                           "pkcs11:token=fw;object=aes128",
                                           "--key-pass",
                                           std::string("env:") + PIN_VARIABLE,
                                           "--output",
                                           work / "p.kvacd2"};
    // The run gets its own child process, not RunFwpost, so that the test can wait for it to stop
    // and then resume it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGPIPE is reset to its default action and no signal is blocked, so a write to the dead
        // socket would end the run by signal unless the tool itself guards against that.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The preloaded library, together with this variable, stops the child at its first write
        // into its working file, as the opening comment of the test describes.
        setenv("LD_PRELOAD", STOPWRITE_SHIM, 1);
        setenv("FWPOST_STOP_AT_FILE", "1", 1);
        // The child's stdout and stderr go to files, so the message can be read after the child
        // ends.
        const int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> v;
        for (const auto& a : args)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    int status = 0;
    // WUNTRACED also returns when the child stops, not only when it ends.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    // The result is saved before the server is torn down, so that cleanup happens on both paths
    // before the assertion below.
    const bool stopped = WIFSTOPPED(status);
    // The connection processes are ended before the server, so that the stopped run's open
    // connection is broken, not only the listening socket.
    server->EndWithConnections();
    server.reset();
    // Only a stopped child is resumed and waited for again. A child that already ended was reaped
    // by the first waitpid.
    if (stopped) {
        kill(pid, SIGCONT);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    // The environment is restored before the first assertion that can return, so a failure here
    // does not change later tests.
    unsetenv("P11_KIT_SERVER_ADDRESS");
    unsetenv("FWPOST_PKCS11_MODULE");
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    // The stop must have happened, or the server was never lost in the middle of the run.
    ASSERT_TRUE(stopped) << "the run ended before writing its output" << ReadFile(outFile);

    // stdout and stderr are read together, since the message may be on either one.
    const std::string said = ReadFile(outFile) + ReadFile(errFile);
    // The run must end by exiting, not by SIGPIPE or any other signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << said;
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("PKCS#11 token \"fw\""), std::string::npos) << said;
    EXPECT_NE(said.find("the connection to it"), std::string::npos) << said;
    EXPECT_EQ(said.find(pin), std::string::npos) << "PIN in the output";
    // The failed run must leave no patch file or working file in `work`, and must change none of
    // its inputs.
    EXPECT_TRUE(Snapshot(work.path()) == before) << "input changed or a file left behind";
}

} // namespace
