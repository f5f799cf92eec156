// Signing with keys that never leave a PKCS#11 token (a SoftHSM token made for each test) and
// with signatures made outside the tool. Signatures are checked by the openssl program with the
// public key that pkcs11-tool reads out of the token; the external-signing outcome is compared
// byte for byte with direct signing.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/resource.h>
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
using testutil::FileExists;
using testutil::Fixture;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// The verify range starts at this load address in both images used here; LargeSlotImage's linker
// script places .text and __kv_app_verify_start at the same value. The sample fixture's range is
// SAMPLE_VERIFY_LENGTH bytes (0x1200, that is 4608), and the linked image declares
// SMALL_VERIFY_LENGTH (0x40, that is 64).
constexpr uint64_t VERIFY_START = 0x10000000;
constexpr uint32_t SAMPLE_VERIFY_LENGTH = 0x1200;
constexpr uint32_t SMALL_VERIFY_LENGTH = 0x40;
// The PIN reaches the tool as "env:" followed by this name, so only the variable's name, never the
// PIN, appears in any argument list.
const char* const PIN_VARIABLE = "FWPOST_TEST_HSM_PIN";

// A PIN no other process on the machine holds, so finding it anywhere is this run's leak.
std::string UniquePin() {
    // Two draws are joined in decimal with no separator, e.g. "pin-" + "123" + "456" gives
    // "pin-123456". The long digit run makes an accidental match with unrelated text on stdout,
    // stderr or /proc unlikely.
    std::random_device rd;
    return "pin-" + std::to_string(rd()) + std::to_string(rd());
}

// Writes the raw digest to dir/digest.bin, overwriting any earlier one, and returns its bytes. A
// failing openssl run is only an EXPECT, so the caller still gets whatever the file then holds.
std::vector<uint8_t> Digest(const TempDir& dir, const std::string& hash, const std::string& file) {
    const std::string out = dir / "digest.bin";
    RunResult r = RunProgram({"openssl", "dgst", "-" + hash, "-binary", "-out", out, file});
    EXPECT_EQ(r.status, 0) << r.err;
    return ToBytes(ReadFile(out));
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127. The result feeds
// openssl's "digest:" option in its lowercase form, e.g. "SHA384" becomes "sha384".
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every file below `dir` with its content, to show that a failed run changed nothing.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // std::map keeps keys sorted, so two snapshots compare equal with == whatever order ListDir
    // returns names in.
    std::map<std::string, std::string> files;
    for (const auto& name : ListDir(dir)) {
        const std::string path = dir + "/" + name;
        // A path that opendir accepts is a directory. Its entries are taken by recursion and
        // stored under "name/sub" keys, so nested files count too.
        DIR* d = opendir(path.c_str());
        if (d != nullptr) {
            closedir(d);
            for (const auto& [sub, content] : Snapshot(path))
                files[name + "/" + sub] = content;
        } else {
            files[name] = ReadFile(path);
        }
    }
    return files;
}

// Each test gets a fresh token in hsmDir holding two RSA key pairs: "release2048" with id 01 and
// "release3072" with id 02. The PIN is placed in PIN_VARIABLE, and the sample image is copied into
// work so tests can compare it before and after a run.
class HsmSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        pin = UniquePin();
        // The token lives inside hsmDir. token is declared after hsmDir, so it is destroyed before
        // the directory, and TearDown releases it even earlier.
        token.reset(new softhsm::Token(hsmDir.path(), "fw", pin));
        token->GenerateRsa(2048, "release2048", "01");
        token->GenerateRsa(3072, "release3072", "02");
        setenv(PIN_VARIABLE, pin.c_str(), 1);
        // Clearing the variable means the module comes only from --pkcs11-module unless a test
        // sets it itself.
        unsetenv("FWPOST_PKCS11_MODULE");
        sample = work / "sample.elf";
        WriteFile(sample, ReadFile(Fixture("sample.elf")));
    }
    void TearDown() override {
        // Environment variables are process-wide. Without these unsets, the PIN and a module
        // setting would carry into later tests in the same binary, including the ExternalSignTest
        // ones.
        unsetenv(PIN_VARIABLE);
        unsetenv("FWPOST_PKCS11_MODULE");
        token.reset();
    }

    // An image whose signature slot holds an RSA-3072 signature (384 bytes).
    std::string LargeSlotImage() {
        // The 0x200-byte signature slot is larger than the 384-byte RSA-3072 signature. The script
        // declares a verify length of 0x40, which matches SMALL_VERIFY_LENGTH.
        const std::string assembly = "    .syntax unified\n    .thumb\n    .text\n" +
                                     testutil::AsmBytes(testutil::PatternBytes(0x40, 0x52)) +
                                     "    .section .kv_app_signature, \"a\", %progbits\n"
                                     "    .fill 0x200, 1, 0xEE\n";
        const std::string script =
            "SECTIONS\n{\n  .text 0x10000000 : { *(.text) }\n"
            "  .kv_app_signature 0x10000800 : { KEEP(*(.kv_app_signature)) }\n}\n"
            "__kv_app_verify_start = 0x10000000;\n__kv_app_verify_length = 0x40;\n";
        std::string error;
        // Each call links into scratch and copies the result to work/large.elf. Two calls
        // therefore return the same path, and the second overwrites the first.
        const std::string linked =
            testutil::LinkArmImage(scratch, "large.elf", assembly, script, &error);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. On failure the path is still returned and the later signing run fails.
        EXPECT_FALSE(linked.empty()) << error;
        const std::string image = work / "large.elf";
        WriteFile(image, ReadFile(linked));
        return image;
    }

    // These are the key arguments for a token key: the URI, the PIN by environment reference, and
    // the SoftHSM module given explicitly.
    std::vector<std::string> TokenArgs(const std::string& uri) const {
        return {"--key",           uri,
                "--key-pass",      std::string("env:") + PIN_VARIABLE,
                "--pkcs11-module", softhsm::ModulePath()};
    }

    void ExpectNoPin(const RunResult& r) const {
        // UniquePin makes any occurrence of the PIN in either stream a leak by this run.
        EXPECT_EQ(r.out.find(pin), std::string::npos) << "PIN on stdout";
        EXPECT_EQ(r.err.find(pin), std::string::npos) << "PIN on stderr";
    }

    // The signature stored in `image` verifies, by openssl pkeyutl, with the public key that
    // pkcs11-tool reads out of the token.
    void ExpectTokenSignatureVerifies(const std::string& image, const std::string& object,
                                      const std::string& hash, uint32_t length, size_t sigSize) {
        // The public key is read out of the token, so the check never relies on the tool's own key
        // handling.
        const std::string pub = scratch / (object + ".pub.pem");
        token->ExportPublicKey(object, pub);
        // The verify range is rebuilt from the image's segments, starting at VERIFY_START and
        // spanning length bytes, then hashed with the same algorithm the tool was given.
        const std::vector<uint8_t> range = RangeFromSegments(image, VERIFY_START, length);
        WriteFile(scratch / "range.bin", ToText(range));
        WriteFile(scratch / "digest.bin", ToText(Digest(scratch, hash, scratch / "range.bin")));
        std::vector<uint8_t> section = SectionBytes(image, ".kv_app_signature");
        // This must come before resize. Resizing a shorter section would pad it with zeros and
        // hide a signature that was never written.
        ASSERT_GE(section.size(), sigSize);
        // Only the first sigSize bytes are the signature; a slot may be larger, e.g. 512 bytes
        // holding a 384-byte RSA-3072 signature.
        section.resize(sigSize);
        WriteFile(scratch / "sig.bin", ToText(section));
        // With the digest option, pkeyutl checks a PKCS#1 v1.5 signature over a precomputed
        // digest, including the digest algorithm it names.
        RunResult v = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in",
                                  scratch / "digest.bin", "-sigfile", scratch / "sig.bin",
                                  "-pkeyopt", "digest:" + Lower(hash)});
        EXPECT_EQ(v.status, 0) << object << ": " << v.out << v.err;
        // The success text is checked as well as the exit status.
        EXPECT_NE(v.out.find("Signature Verified Successfully"), std::string::npos) << v.out;
    }

    TempDir hsmDir;
    TempDir work;
    TempDir scratch;
    std::string pin;
    std::unique_ptr<softhsm::Token> token;
    std::string sample;
};

TEST_F(HsmSignTest, RsassaSignaturesMadeInsideTheTokenVerifyWithItsPublicKey) {
    struct Case {
        const char* what;
        std::string image;
        std::string hash;
        std::string uri;
        std::string object;
        uint32_t length;
        size_t sigSize;
    };
    // The cases reach keys by label and by id, with and without the token named, and each RSA size
    // is covered: 256-byte signatures for 2048 bits, 384 bytes for 3072. Both 3072 cases call
    // LargeSlotImage and so share one path.
    const std::vector<Case> cases = {
        {"RSA-2048 SHA256", sample, "SHA256", "pkcs11:token=fw;object=release2048;type=private",
         "release2048", SAMPLE_VERIFY_LENGTH, 256},
        {"RSA-2048 by id, SHA512", sample, "SHA512", "pkcs11:token=fw;id=%01;type=private",
         "release2048", SAMPLE_VERIFY_LENGTH, 256},
        {"RSA-3072 SHA256", LargeSlotImage(), "SHA256",
         "pkcs11:token=fw;object=release3072;type=private", "release3072", SMALL_VERIFY_LENGTH,
         384},
        {"RSA-3072 SHA384", LargeSlotImage(), "SHA384", "pkcs11:object=release3072", "release3072",
         SMALL_VERIFY_LENGTH, 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = ReadFile(c.image);
        const std::string out = work / "signed.elf";
        // "-S image hash" selects signing with that hash. The scheme, the token key arguments and
        // the output file follow.
        std::vector<std::string> args = {"-S", c.image, c.hash, "--encrypt", "RSASSA-PKCS"};
        for (const auto& a : TokenArgs(c.uri))
            args.push_back(a);
        args.insert(args.end(), {"--output", out});
        RunResult r = RunFwpost(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ExpectNoPin(r);
        // With --output given, the input image must keep its exact bytes.
        EXPECT_EQ(ReadFile(c.image), input) << "the input is not touched";
        ExpectTokenSignatureVerifies(out, c.object, c.hash, c.length, c.sigSize);
    }
}

// The module is found through FWPOST_PKCS11_MODULE, and without any setting through p11-kit's
// proxy module, which loads SoftHSM from its system-wide registration.
TEST_F(HsmSignTest, ModuleFromTheEnvironmentAndFromTheProxy) {
    const std::string uri = "pkcs11:token=fw;object=release2048;type=private";
    const std::string keyPass = std::string("env:") + PIN_VARIABLE;
    const std::string out = work / "signed.elf";

    // Phase one: only the variable names the module, and no --pkcs11-module is passed.
    setenv("FWPOST_PKCS11_MODULE", softhsm::ModulePath().c_str(), 1);
    RunResult r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", uri,
                             "--key-pass", keyPass, "--output", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectTokenSignatureVerifies(out, "release2048", "SHA256", SAMPLE_VERIFY_LENGTH, 256);

    // An unloadable module in the variable is named, so the variable is what was used.
    setenv("FWPOST_PKCS11_MODULE", (work / "nothing.so").c_str(), 1);
    r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", uri, "--key-pass",
                   keyPass, "--output", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("nothing.so"), std::string::npos) << r.out;

    // Phase three has no module setting at all, so the module can only come from p11-kit. The skip
    // happens after the first two phases, so their checks still count on machines without the
    // registration.
    unsetenv("FWPOST_PKCS11_MODULE");
    if (!FileExists("/usr/share/p11-kit/modules/softhsm2.module"))
        GTEST_SKIP() << "SoftHSM is not registered with p11-kit";
    // Removing the earlier output makes the following verify pass only on a file this run wrote,
    // not on phase one's output.
    ASSERT_TRUE(testutil::RunProgram({"rm", "-f", out}).status == 0);
    r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", uri, "--key-pass",
                   keyPass, "--output", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectTokenSignatureVerifies(out, "release2048", "SHA256", SAMPLE_VERIFY_LENGTH, 256);
}

// RSAES-PKCS takes the token's public key, without a PIN. The key pair was made outside and
// written into the token, so openssl decrypts the stored block with the private key file, to
// the digest of the verify range.
TEST_F(HsmSignTest, RsaesEncryptsWithTheTokensPublicKey) {
    const std::string priv = scratch / "imported.pem";
    const std::string pub = scratch / "imported.pub.pem";
    // This key pair is made by openssl and imported with id 03, so the test holds the private key
    // as a file and can decrypt outside the token.
    ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:2048", "-out", priv})
                  .status,
              0);
    ASSERT_EQ(RunProgram({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}).status, 0);
    token->ImportRsa(priv, pub, "imported", "03");

    const std::string out = work / "signed.elf";
    // No --key-pass is given. Encrypting with the public key must work without any PIN.
    RunResult r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSAES-PKCS", "--key",
                             "pkcs11:token=fw;object=imported", "--pkcs11-module",
                             softhsm::ModulePath(), "--output", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> block = SectionBytes(out, ".kv_app_signature");
    // An RSA-2048 block is 256 bytes; the rest of the section, if any, is dropped.
    block.resize(256);
    WriteFile(scratch / "block.bin", ToText(block));
    // pkeyutl decrypts with its default padding. The plaintext must be exactly the raw SHA-256
    // digest of the output's verify range.
    RunResult d = RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", priv, "-in",
                              scratch / "block.bin", "-out", scratch / "plain.bin"});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    WriteFile(scratch / "range.bin",
              ToText(RangeFromSegments(out, VERIFY_START, SAMPLE_VERIFY_LENGTH)));
    EXPECT_EQ(Hex(ToBytes(ReadFile(scratch / "plain.bin"))),
              Hex(Digest(scratch, "sha256", scratch / "range.bin")));
}

// -C takes the RSA key from the token: the public key object, or the public half of a private
// key object when the token holds no public one; RSAES is decrypted inside the token. The token
// signs byte for byte as the key file does, for every hash. A file named like the URI is never
// read, so a key planted there decides nothing.
TEST_F(HsmSignTest, VerifyTakesTheRsaKeyFromTheToken) {
    const std::string priv = scratch / "imported.pem";
    const std::string pub = scratch / "imported.pub.pem";
    const std::string otherPriv = scratch / "other.pem";
    const std::string otherPub = scratch / "other.pub.pem";
    // Two key pairs are made. Only the first is imported; the second stays outside the token and
    // yields signatures that must not verify.
    for (const auto& [key, pubKey] :
         {std::make_pair(priv, pub), std::make_pair(otherPriv, otherPub)}) {
        ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:2048", "-out", key})
                      .status,
                  0);
        ASSERT_EQ(RunProgram({"openssl", "pkey", "-in", key, "-pubout", "-out", pubKey}).status, 0);
    }
    token->ImportRsa(priv, pub, "imported", "03");
    // "lonely" holds the same private key with no public object next to it, so -C must derive the
    // public half from the private key object.
    token->ImportRsaPrivateOnly(priv, "lonely", "04");
    const std::string pubUri = "pkcs11:token=fw;object=imported;type=public";
    const std::string privUri = "pkcs11:token=fw;object=imported;type=private";
    const std::string lonelyUri = "pkcs11:token=fw;object=lonely;type=private";
    // cwd defaults to empty, which leaves the working directory as RunFwpost chooses. Every -C run
    // is also checked for a leaked PIN.
    auto verify = [&](const std::string& image, const std::string& hash, const std::string& cipher,
                      const std::string& uri, const std::string& cwd = "") {
        std::vector<std::string> args = {"-C", image, hash, "--encrypt", cipher};
        for (const auto& a : TokenArgs(uri))
            args.push_back(a);
        RunResult r = RunFwpost(args, cwd);
        ExpectNoPin(r);
        return r;
    };

    for (const char* hash :
         {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "SHA512_224", "SHA512_256"}) {
        SCOPED_TRACE(hash);
        const std::string byToken = work / "token.elf";
        const std::string byFile = work / "file.elf";
        // RSASSA-PKCS1 v1.5 signing is deterministic, so signing through the token and through the
        // key file must give identical images for each hash.
        std::vector<std::string> args = {"-S", sample, hash, "--encrypt", "RSASSA-PKCS"};
        for (const auto& a : TokenArgs(privUri))
            args.push_back(a);
        args.insert(args.end(), {"--output", byToken});
        RunResult r = RunFwpost(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = RunFwpost(
            {"-S", sample, hash, "--encrypt", "RSASSA-PKCS", "--key", priv, "--output", byFile});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // EXPECT_TRUE on == prints only the message on failure, not both binary images.
        EXPECT_TRUE(ReadFile(byToken) == ReadFile(byFile)) << "the token signs otherwise";
        // Each signature must verify through the public object, the private object and the
        // private-only object.
        for (const std::string& uri : {pubUri, privUri, lonelyUri}) {
            SCOPED_TRACE(uri);
            r = verify(byToken, hash, "RSASSA-PKCS", uri);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
        }
    }

    // Signed with a key that is not in the token: a mismatch, also when a file named like the
    // URI in the current directory holds that key's public half.
    const std::string foreign = work / "foreign.elf";
    RunResult r = RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", otherPriv,
                             "--output", foreign});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // pubUri contains no slash, so this creates a single file named exactly like the URI in
    // scratch. That file holds the foreign key's public half, and scratch is then the working
    // directory.
    WriteFile(scratch / pubUri, ReadFile(otherPub));
    r = verify(foreign, "SHA256", "RSASSA-PKCS", pubUri, scratch.path());
    // A mismatch here shows the planted file was not read in place of the token's key.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("mismatch (signature)"), std::string::npos) << r.out << r.err;
    const std::string good = work / "good.elf";
    r = RunFwpost(
        {"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", priv, "--output", good});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // In the same directory, a signature by the imported key verifies. This shows the mismatch
    // above came from the key, not from the working directory.
    r = verify(good, "SHA256", "RSASSA-PKCS", pubUri, scratch.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // RSAES: the stored block is decrypted by the token's private key, with the PIN.
    const std::string sealed = work / "sealed.elf";
    r = RunFwpost(
        {"-S", sample, "SHA384", "--encrypt", "RSAES-PKCS", "--key", priv, "--output", sealed});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Only private-key URIs are tried, since decrypting the RSAES block needs the private key. The
    // PIN comes through TokenArgs.
    for (const std::string& uri : {privUri, lonelyUri}) {
        r = verify(sealed, "SHA384", "RSAES-PKCS", uri);
        EXPECT_EQ(r.status, 0) << uri << r.out << r.err;
    }
    r = RunFwpost({"-S", sample, "SHA384", "--encrypt", "RSAES-PKCS", "--key", otherPriv,
                   "--output", foreign});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The block was sealed for the foreign key, so the token's private key cannot recover the
    // expected digest.
    r = verify(foreign, "SHA384", "RSAES-PKCS", privUri);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("mismatch (signature)"), std::string::npos) << r.out << r.err;
}

TEST_F(HsmSignTest, TokenFailuresChangeNothingAndNameWhatIsWrong) {
    // A PIN the token does not hold, supplied through a file.
    WriteFile(scratch / "wrong-pin.txt", "0000\n");
    WriteFile(scratch / "not-a-module.so", "plain text\n");
    const std::string module = softhsm::ModulePath();
    const std::string goodPass = std::string("env:") + PIN_VARIABLE;
    struct Case {
        const char* what;
        std::vector<std::string> keyArgs;
        std::vector<std::string> mustContain;
    };
    // Each case pairs bad key arguments with the message parts that must appear, searched in
    // stdout and stderr together. The last case puts the real PIN into the URI itself; that form
    // is refused, and the error must still not echo the PIN.
    const std::vector<Case> cases = {
        {"wrong PIN",
         {"--key", "pkcs11:token=fw;object=release2048", "--key-pass",
          "file:" + scratch / "wrong-pin.txt", "--pkcs11-module", module},
         {"wrong PIN", "\"fw\""}},
        {"missing token",
         {"--key", "pkcs11:token=spare;object=release2048", "--key-pass", goodPass,
          "--pkcs11-module", module},
         {"no PKCS#11 token matches", "token=spare"}},
        {"absent object",
         {"--key", "pkcs11:token=fw;object=release1024", "--key-pass", goodPass, "--pkcs11-module",
          module},
         {"no private key object \"release1024\"", "\"fw\""}},
        {"module that does not exist",
         {"--key", "pkcs11:token=fw;object=release2048", "--key-pass", goodPass, "--pkcs11-module",
          scratch / "missing.so"},
         {"cannot load the PKCS#11 module", "missing.so"}},
        {"module that is no library",
         {"--key", "pkcs11:token=fw;object=release2048", "--key-pass", goodPass, "--pkcs11-module",
          scratch / "not-a-module.so"},
         {"cannot load the PKCS#11 module", "not-a-module.so"}},
        {"no PIN at all",
         {"--key", "pkcs11:token=fw;object=release2048", "--pkcs11-module", module},
         {"needs a PIN", "--key-pass"}},
        {"PIN written into the URI",
         {"--key", "pkcs11:token=fw;object=release2048?pin-value=" + pin, "--pkcs11-module",
          module},
         {"pin-value"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A snapshot is taken per case, so each case is compared only with the state just before
        // it.
        const auto before = Snapshot(work.path());
        std::vector<std::string> args = {"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS"};
        args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
        // Both --output and --hex are requested, so a failure must create neither file.
        args.insert(args.end(), {"--output", work / "signed.elf", "--hex", work / "signed.hex"});
        RunResult r = RunFwpost(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const auto& part : c.mustContain)
            EXPECT_NE((r.out + r.err).find(part), std::string::npos) << r.out << r.err;
        ExpectNoPin(r);
        // Neither the input image in work nor any new file may differ from the snapshot.
        EXPECT_TRUE(Snapshot(work.path()) == before) << "input changed or a file left behind";
    }
}

// A watcher reads the command line of every process on the machine while signing runs with the
// PIN in a file: the PIN appears on none, nor on the console.
TEST_F(HsmSignTest, PinIsOnNoCommandLine) {
    // The PIN reaches the tool only through this file. With PIN_VARIABLE unset below, neither the
    // environment nor any argument holds it.
    WriteFile(scratch / "pin.txt", pin + "\n");
    const std::vector<std::string> argv = {testutil::FwpostBin(),
                                           "-S",
                                           sample,
                                           "SHA256",
                                           "--encrypt",
                                           "RSASSA-PKCS",
                                           "--key",
                                           "pkcs11:token=fw;object=release2048?pin-source=file:" +
                                               scratch / "pin.txt",
                                           "--pkcs11-module",
                                           softhsm::ModulePath(),
                                           "--output",
                                           work / "signed.elf"};
    // Unset before fork, so the child inherits no copy of the PIN in its environment.
    unsetenv(PIN_VARIABLE);
    const std::string outFile = scratch / "stdout.txt";
    const std::string errFile = scratch / "stderr.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child sends stdout and stderr to files so the parent can search them after reaping it.
    if (pid == 0) {
        int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> v;
        for (const auto& a : argv)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        // _exit keeps a child whose execv failed from running on inside the test framework; 127
        // marks that failure.
        _exit(127);
    }
    int status = 0;
    unsigned looks = 0;
    std::vector<std::string> seenWithPin;
    // The parent scans /proc in a busy loop while the child runs. Reaping is tried only after a
    // full scan, so at least one scan always happens, even if the child has already ended.
    for (;;) {
        DIR* proc = opendir("/proc");
        ASSERT_NE(proc, nullptr);
        while (dirent* e = readdir(proc)) {
            // Only entries starting with a digit are process ids.
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::string cmdline;
            try {
                cmdline = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
            } catch (const std::exception&) {
                continue; // the process ended meanwhile
            }
            // cmdline separates arguments with null bytes. The PIN contains none, so a plain
            // search finds it inside any argument.
            if (cmdline.find(pin) != std::string::npos)
                seenWithPin.push_back(cmdline);
        }
        closedir(proc);
        ++looks;
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
    }
    EXPECT_GT(looks, 0u);
    // The streamed message is evaluated only when the check fails, so front() is reached only on a
    // non-empty vector.
    EXPECT_TRUE(seenWithPin.empty()) << seenWithPin.front();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(outFile) << ReadFile(errFile);
    EXPECT_EQ(ReadFile(outFile).find(pin), std::string::npos);
    EXPECT_EQ(ReadFile(errFile).find(pin), std::string::npos);
    ExpectTokenSignatureVerifies(work / "signed.elf", "release2048", "SHA256", SAMPLE_VERIFY_LENGTH,
                                 256);
}

// A run stopped in the middle of writing its outputs, after the key or the token's PIN was read,
// has core dumps off (its limit is 0 in /proc), and SIGQUIT with an unlimited core size leaves
// no core file behind. A shell killed the same way in the same directory does leave one, so the
// machine writes cores and the check could fail.
TEST_F(HsmSignTest, NoCoreDumpOnceASecretIsRead) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "a preloaded stopping library cannot come ahead of the ASan runtime";
#endif
    // The HMAC key file is the second kind of secret, read without any token.
    WriteFile(scratch / "hmac.key", "00112233445566778899aabbccddeeff");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    std::vector<std::string> token = {"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS"};
    for (const auto& a : TokenArgs("pkcs11:token=fw;object=release2048;type=private"))
        token.push_back(a);
    const std::vector<Case> cases = {
        {"PIN of a token key", token},
        {"key file", {"-S", sample, "HMAC", "SHA256", "--key", scratch / "hmac.key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cwd;
        // The control run: a shell in the same fresh directory raises its core limit and sends
        // itself SIGQUIT. It must leave a file named "core", or the later absence of a core would
        // prove nothing. That file is removed before the real run.
        RunProgram({"sh", "-c", "ulimit -c unlimited; kill -QUIT $$"}, cwd.path());
        ASSERT_TRUE(FileExists(cwd / "core")) << "this machine writes no core files";
        ASSERT_EQ(unlink((cwd / "core").c_str()), 0);

        std::vector<std::string> argv = {testutil::FwpostBin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--output", cwd / "out.elf"});
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
            // The child starts with an unlimited core size, so a zero limit seen later must have
            // been set by the tool itself.
            setrlimit(RLIMIT_CORE, &unlimited);
            // Changing into cwd puts any core file where the check below looks.
            if (chdir(cwd.path().c_str()) != 0)
                _exit(126);
            // An ignored SIGQUIT would survive execv and stop the signal from killing the run.
            signal(SIGQUIT, SIG_DFL);
            // The preloaded library and FWPOST_STOP_AT_FILE are expected to stop the process at
            // its output writing; waitpid with WUNTRACED below confirms the stop.
            setenv("LD_PRELOAD", STOPWRITE_SHIM, 1);
            setenv("FWPOST_STOP_AT_FILE", "1", 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> v;
            for (const auto& a : argv)
                v.push_back(const_cast<char*>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        int status = 0;
        // WUNTRACED returns once the child is stopped, while it still exists after the secret was
        // read.
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before writing its output";
        // The limits are read while the process is stopped, so they show the state in which a dump
        // would happen.
        const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
        // The stopped process does not act on SIGQUIT until continued. SIGCONT resumes it, and the
        // pending SIGQUIT then ends it.
        kill(pid, SIGQUIT);
        kill(pid, SIGCONT);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        bool zeroCoreLimit = false;
        for (const auto& line : testutil::Lines(limits)) {
            // The line reads "Max core file size", then the soft limit, hard limit and unit. The
            // soft and hard values are words 4 and 5, and both must be 0.
            if (line.compare(0, 20, "Max core file size  ") == 0) {
                const std::vector<std::string> words = testutil::Words(line);
                // Max core file size <soft> <hard> bytes
                zeroCoreLimit = words.size() >= 6 && words[4] == "0" && words[5] == "0";
            }
        }
        EXPECT_TRUE(zeroCoreLimit) << limits;
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGQUIT);
        EXPECT_FALSE(WCOREDUMP(status));
        for (const auto& name : ListDir(cwd.path()))
            EXPECT_NE(name.compare(0, 4, "core"), 0) << "a core file was written: " << name;
    }
}

// External signing with PEM keys: the digest goes out, openssl signs it as the outside service
// would, the signature comes back in; the image equals the one signed directly, byte for byte.
class ExternalSignTest : public ::testing::Test {
protected:
    // Each test gets a fresh RSA-2048 pair in keys and a copy of the sample in work. work then
    // holds only that copy.
    void SetUp() override {
        input = work / "sample.elf";
        WriteFile(input, ReadFile(Fixture("sample.elf")));
        priv = keys / "priv.pem";
        pub = keys / "pub.pem";
        ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:2048", "-out", priv})
                      .status,
                  0);
        ASSERT_EQ(RunProgram({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}).status, 0);
    }

    // The digest file is signed as a precomputed digest, giving the PKCS#1 v1.5 signature the tool
    // expects back. The hash name must be lowercase, e.g. "sha256".
    std::string SignOutside(const std::string& digestFile, const std::string& hash,
                            const std::string& name) {
        const std::string sig = keys / name;
        RunResult r = RunProgram({"openssl", "pkeyutl", "-sign", "-inkey", priv, "-pkeyopt",
                                  "digest:" + hash, "-in", digestFile, "-out", sig});
        EXPECT_EQ(r.status, 0) << r.err;
        return sig;
    }

    TempDir work;
    TempDir keys;
    std::string input;
    std::string priv;
    std::string pub;
};

TEST_F(ExternalSignTest, DigestOutSignatureInEqualsDirectSigning) {
    // hash is taken by value because the list holds string literals converted to std::string.
    for (const std::string hash : {"SHA256", "SHA512"}) {
        SCOPED_TRACE(hash);
        const std::string linked = ReadFile(input);
        const std::string digest = keys / "d.bin";
        // Only --digest-out is given: the digest file is written, and the image and the work
        // directory must stay as they were.
        RunResult r =
            RunFwpost({"-S", input, hash, "--encrypt", "RSASSA-PKCS", "--digest-out", digest});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ReadFile(input), linked) << "--digest-out changes nothing else";
        EXPECT_EQ(ListDir(work.path()), std::vector<std::string>{"sample.elf"});

        const std::string sig = SignOutside(digest, Lower(hash), "s.bin");
        // The external run gets the signature and only the public key; the direct run below signs
        // with the private key. For both hashes the ELF and hex outputs must match.
        r = RunFwpost({"-S", input, hash, "--encrypt", "RSASSA-PKCS", "--signature-in", sig,
                       "--key", pub, "--output", work / "external.elf", "--hex",
                       work / "external.hex"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = RunFwpost({"-S", input, hash, "--encrypt", "RSASSA-PKCS", "--key", priv, "--output",
                       work / "direct.elf", "--hex", work / "direct.hex"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(ReadFile(work / "external.elf") == ReadFile(work / "direct.elf"));
        EXPECT_TRUE(ReadFile(work / "external.hex") == ReadFile(work / "direct.hex"));

        // What went out is the digest of the signed image's verify range.
        WriteFile(keys / "range.bin", ToText(RangeFromSegments(work / "direct.elf", VERIFY_START,
                                                               SAMPLE_VERIFY_LENGTH)));
        EXPECT_EQ(Hex(ToBytes(ReadFile(digest))),
                  Hex(Digest(keys, Lower(hash), keys / "range.bin")));
        // Removing the outputs returns work to just sample.elf, which the listing check in the
        // next iteration requires.
        for (const char* f : {"external.elf", "external.hex", "direct.elf", "direct.hex"})
            ASSERT_EQ(RunProgram({"rm", work / f}).status, 0);
    }
}

// HMAC and CMAC take the data itself: --digest-out writes the verify range.
TEST_F(ExternalSignTest, DigestOutOfAMacSchemeIsTheVerifyRange) {
    const std::string data = keys / "range-out.bin";
    // For HMAC, --digest-out receives the verify range's bytes rather than a digest.
    RunResult r = RunFwpost({"-S", input, "HMAC", "SHA256", "--digest-out", data});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Signing with no scheme gives the image whose range was signed (boot CRC, rebuilt headers).
    r = RunFwpost({"-S", input, "--output", work / "plain.elf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Hex(ToBytes(ReadFile(data))),
              Hex(RangeFromSegments(work / "plain.elf", VERIFY_START, SAMPLE_VERIFY_LENGTH)));
}

TEST_F(ExternalSignTest, BadSignaturesAreRefusedAndNothingIsWritten) {
    const std::string digest = keys / "d.bin";
    ASSERT_EQ(RunFwpost({"-S", input, "SHA256", "--encrypt", "RSASSA-PKCS", "--digest-out", digest})
                  .status,
              0);
    // A valid signature over the real digest, kept for the final in-place run.
    const std::string good = SignOutside(digest, "sha256", "good.bin");
    std::string otherDigest = ReadFile(digest);
    // Flipping one bit of the digest gives data that differs from the real digest. The signature
    // over it is well formed, but it must fail verification.
    otherDigest[0] = static_cast<char>(otherDigest[0] ^ 0x01);
    WriteFile(keys / "other.bin", otherDigest);
    const std::string overOther = SignOutside(keys / "other.bin", "sha256", "over-other.bin");
    const std::string goodText = ReadFile(good);
    // One byte short, one byte long and empty must each be refused; the message names the expected
    // size of 256.
    WriteFile(keys / "short.bin", goodText.substr(0, goodText.size() - 1));
    WriteFile(keys / "long.bin", goodText + "x");
    WriteFile(keys / "empty.bin", "");

    struct Case {
        const char* what;
        std::string signature;
        std::string mustContain;
    };
    const std::vector<Case> cases = {
        {"signature over other data", overOther, "does not verify"},
        {"one byte short", keys / "short.bin", "256"},
        {"one byte long", keys / "long.bin", "256"},
        {"empty", keys / "empty.bin", "256"},
        {"missing", keys / "none.bin", "none.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = Snapshot(work.path());
        // No --output is given, so the run would sign the input in place. The work snapshot
        // therefore also guards the input image, and --hex must not create a file either.
        RunResult r =
            RunFwpost({"-S", input, "SHA256", "--encrypt", "RSASSA-PKCS", "--signature-in",
                       c.signature, "--key", pub, "--hex", work / "signed.hex"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.mustContain), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(Snapshot(work.path()) == before) << "the image was changed or a file left";
    }
    // The good one is taken, signing in place.
    RunResult r = RunFwpost(
        {"-S", input, "SHA256", "--encrypt", "RSASSA-PKCS", "--signature-in", good, "--key", pub});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The section equals the 256-byte signature exactly, so the stored signature is byte for byte
    // what came in.
    EXPECT_EQ(Hex(SectionBytes(input, ".kv_app_signature")), Hex(ToBytes(goodText)));
}

// The token's public key checks an outside signature as well as a PEM file does.
TEST_F(HsmSignTest, SignatureInCheckedWithTheTokensPublicKey) {
    const std::string digest = scratch / "d.bin";
    ASSERT_EQ(
        RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--digest-out", digest})
            .status,
        0);
    // The token signs as the outside service: pkcs11-tool over the DigestInfo-wrapped digest.
    const std::string info = scratch / "info.bin";
    // The length is passed explicitly: the array holds a zero byte, and a std::string built from a
    // plain char pointer would stop there.
    static const char prefix[] = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01"
                                 "\x05\x00\x04\x20";
    WriteFile(info, std::string(prefix, 19) + ReadFile(digest));
    setenv(PIN_VARIABLE, pin.c_str(), 1);
    // The token signs the wrapped digest raw with key id 01, that is "release2048", in the role of
    // the outside service.
    RunResult s = RunProgram({"pkcs11-tool", "--module", softhsm::ModulePath(), "--token-label",
                              "fw", "--login", "--pin", std::string("env:") + PIN_VARIABLE,
                              "--sign", "--mechanism", "RSA-PKCS", "--id", "01", "--input-file",
                              info, "--output-file", scratch / "s.bin"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    const std::string out = work / "signed.elf";
    // Only the token's public object is named and no PIN is given; checking the incoming signature
    // needs no login.
    RunResult r =
        RunFwpost({"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--signature-in",
                   scratch / "s.bin", "--key", "pkcs11:token=fw;object=release2048;type=public",
                   "--pkcs11-module", softhsm::ModulePath(), "--output", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectTokenSignatureVerifies(out, "release2048", "SHA256", SAMPLE_VERIFY_LENGTH, 256);
}

TEST(ExternalSignOptions, RefusedWhereTheyCannotWork) {
    TempDir dir;
    const std::string input = dir / "sample.elf";
    WriteFile(input, ReadFile(Fixture("sample.elf")));
    // The file's content is no key. The refused cases must fail on their option checks without
    // reading it.
    WriteFile(dir / "pub.pem", "unused\n");
    struct Case {
        std::vector<std::string> args;
        std::string mustContain;
    };
    // Every case must end with status 1 and name the problem. -P and -M refuse the
    // external-signing and module options, and a missing or CRC scheme cannot produce a digest.
    // Digest out with signature in together is refused, and so is RSAES with a signature. A file
    // path passed as a module key is refused, as is a digest output that is the input file itself.
    const std::vector<Case> cases = {
        {{"-P", input, "--digest-out", dir / "d.bin"}, "--digest-out is not supported"},
        {{"-M", input, Fixture("second.elf"), "--pkcs11-module", "/x.so"},
         "--pkcs11-module is not supported"},
        {{"-S", input, "SHA256", "--digest-out", dir / "d.bin"}, "needs a signing scheme"},
        {{"-S", input, "CRC", "--digest-out", dir / "d.bin"}, "needs a signing scheme"},
        {{"-S", input, "SHA256", "--encrypt", "RSASSA-PKCS", "--digest-out", dir / "d.bin",
          "--signature-in", dir / "s.bin", "--key", dir / "pub.pem"},
         "cannot be used together"},
        {{"-S", input, "SHA256", "--encrypt", "RSAES-PKCS", "--signature-in", dir / "s.bin",
          "--key", dir / "pub.pem"},
         "--signature-in takes an RSASSA-PKCS signature"},
        {{"-S", input, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", dir / "pub.pem",
          "--pkcs11-module", "/x.so"},
         "--key names no PKCS#11 key"},
        {{"-S", input, "SHA256", "--encrypt", "RSASSA-PKCS", "--digest-out", input},
         "is the same file as"},
    };
    for (const auto& c : cases) {
        const std::string before = ReadFile(input);
        RunResult r = RunFwpost(c.args);
        EXPECT_EQ(r.status, 1) << c.mustContain;
        EXPECT_NE((r.out + r.err).find(c.mustContain), std::string::npos) << c.mustContain << "\n"
                                                                          << r.out << r.err;
        // Each refused run must leave the input's bytes as they were and never create d.bin.
        EXPECT_EQ(ReadFile(input), before);
        EXPECT_FALSE(FileExists(dir / "d.bin"));
    }
}

} // namespace
