// Token keys looked up in a real SoftHSM token made for each test: the URI, the module choice,
// the PIN sources, and every failure named for what is wrong.

#include "crypto/pkcs11key.h"
#include "crypto/pkcs11secret.h"
#include "helpers/softhsm.h"
#include "helpers/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>

using fwpost::crypto::ChoosePkcs11Module;
using fwpost::crypto::IsPkcs11Uri;
using fwpost::crypto::OpenTokenKey;
using fwpost::crypto::TokenKey;
using fwpost::crypto::TokenKeyRequest;
using fwpost::crypto::TokenKeyUse;

namespace {

// The token's user PIN. Failure also checks that no error message ever contains this text.
const char* const PIN = "4711-test";
// SetUp sets this variable to PIN, and Request points every PIN source at it with "env:", so a
// test that wants another source or no PIN must overwrite r.pin.
const char* const PIN_ENV = "FWPOST_TEST_TOKEN_PIN";

// Each byte becomes one wide character, which is enough for the ASCII URIs, paths and messages
// used here.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Parses a textual source such as "env:NAME" or "file:path". A parse failure is recorded against
// the text, but the test goes on with whatever p holds.
fwpost::crypto::PassSource Pass(const std::string& text) {
    fwpost::crypto::PassSource p;
    EXPECT_TRUE(fwpost::crypto::ParsePassSource(W(text), p).IsOK()) << text;
    return p;
}

class TokenKeyTest : public ::testing::Test {
protected:
    // Every test gets a fresh token in its own directory, labelled "fw" and holding a 2048-bit RSA
    // key pair labelled "release" with id 01. The module variable is cleared so a value from the
    // shell cannot take part in the module choice.
    void SetUp() override {
        token.reset(new softhsm::Token(dir.path(), "fw", PIN));
        token->GenerateRsa(2048, "release", "01");
        setenv(PIN_ENV, PIN, 1);
        unsetenv("FWPOST_PKCS11_MODULE");
    }
    void TearDown() override {
        unsetenv(PIN_ENV);
        token.reset();
    }

    // The SoftHSM module is named explicitly, so each case loads it whatever the other module
    // sources say.
    TokenKeyRequest Request(const std::string& uri, TokenKeyUse use = TokenKeyUse::SIGN) const {
        TokenKeyRequest r;
        r.uri = W(uri);
        r.use = use;
        r.moduleOption = W(softhsm::ModulePath());
        r.pin = Pass(std::string("env:") + PIN_ENV);
        return r;
    }

    // A failure counts only if the open reports an error, hands back no key and does not echo the
    // PIN. The message is narrowed so callers can search it for expected words.
    std::string Failure(const TokenKeyRequest& r) const {
        std::unique_ptr<TokenKey> key;
        binforge::KvErr err = OpenTokenKey(r, key);
        EXPECT_FALSE(err.IsOK());
        EXPECT_EQ(key, nullptr);
        std::string msg(err.m_message.begin(), err.m_message.end());
        EXPECT_EQ(msg.find(PIN), std::string::npos) << "the PIN shows in: " << msg;
        return msg;
    }

    // dir is declared before token, so even without TearDown the token is destroyed before its
    // directory.
    testutil::TempDir dir;
    std::unique_ptr<softhsm::Token> token;
};

// A signature made by the token verifies with the public key read out of the token by
// pkcs11-tool, checked by the openssl program; the public half read by this tool is the same key.
TEST_F(TokenKeyTest, PrivateKeySignsInsideTheToken) {
    std::unique_ptr<TokenKey> key;
    // type=private restricts the match to the private object, although the public object carries
    // the same label.
    binforge::KvErr err = OpenTokenKey(Request("pkcs11:token=fw;object=release;type=private"), key);
    ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
    ASSERT_NE(key->PKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key->PKey()), 2048);
    EXPECT_EQ(key->Description(), L"object \"release\" in PKCS#11 token \"fw\"");

    // A fixed 32-byte value, the size of a SHA-256 digest, with bytes 1, 8, 15 and so on up to
    // 218. It is signed as an already computed digest.
    std::string digest(32, '\0');
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<char>(i * 7 + 1);
    fwpost::crypto::Key signer;
    // A second path, through Key rather than TokenKey, which must report a private key that stays
    // in the token.
    err = fwpost::crypto::LoadTokenKey(Request("pkcs11:token=fw;object=release;type=private"),
                                       signer);
    ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
    EXPECT_TRUE(signer.IsPrivate());
    EXPECT_TRUE(signer.InToken());
    fwpost::crypto::Bytes signature;
    err = fwpost::crypto::RsaSign(
        signer, fwpost::crypto::HashType::SHA256,
        fwpost::crypto::ByteView(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()),
        signature);
    ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
    // An RSA signature is as long as the modulus: 2048 bits give 256 bytes.
    ASSERT_EQ(signature.size(), 256u);
    const std::string sig(signature.begin(), signature.end());

    token->ExportPublicKey("release", dir / "pub.pem");
    testutil::WriteFile(dir / "digest.bin", digest);
    testutil::WriteFile(dir / "sig.bin", sig);
    // With digest:sha256, pkeyutl treats digest.bin as a finished SHA-256 digest. Status 0
    // therefore shows the token signed exactly these bytes with the private half of the exported
    // public key.
    auto v = testutil::RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                   dir / "pub.pem", "-in", dir / "digest.bin", "-sigfile",
                                   dir / "sig.bin", "-pkeyopt", "digest:sha256"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_F(TokenKeyTest, PublicKeyIsReadWithoutLogin) {
    std::unique_ptr<TokenKey> key;
    // ENCRYPT use with no type= and no PIN: the public key must be found without a login.
    TokenKeyRequest r = Request("pkcs11:token=fw;object=release", TokenKeyUse::ENCRYPT);
    r.pin = fwpost::crypto::PassSource();
    binforge::KvErr err = OpenTokenKey(r, key);
    ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
    EXPECT_EQ(EVP_PKEY_get_bits(key->PKey()), 2048);
}

TEST_F(TokenKeyTest, PinFromTheUriPinSourceAndFromAFile) {
    testutil::WriteFile(dir / "pin.txt", std::string(PIN) + "\n");
    // Both pin-source spellings, with a "file:" prefix and as a bare path. r.pin is cleared so the
    // URI is the only PIN source, and success shows the file's trailing newline is not taken as
    // part of the PIN.
    for (const std::string& uri :
         {"pkcs11:token=fw;object=release?pin-source=file:" + dir.path() + "/pin.txt",
          "pkcs11:token=fw;object=release?pin-source=" + dir.path() + "/pin.txt"}) {
        TokenKeyRequest r = Request(uri);
        r.pin = fwpost::crypto::PassSource();
        std::unique_ptr<TokenKey> key;
        binforge::KvErr err = OpenTokenKey(r, key);
        EXPECT_TRUE(err.IsOK()) << uri << ": "
                                << std::string(err.m_message.begin(), err.m_message.end());
    }
    // The same file given as the request's own PIN source instead of through the URI.
    TokenKeyRequest r = Request("pkcs11:token=fw;object=release");
    r.pin = Pass("file:" + dir / "pin.txt");
    std::unique_ptr<TokenKey> key;
    EXPECT_TRUE(OpenTokenKey(r, key).IsOK());
}

TEST_F(TokenKeyTest, FailuresNameWhatIsWrong) {
    // A second private key, so a URI naming only the token matches two objects.
    token->GenerateRsa(2048, "spare", "02");
    // A PIN the token does not accept, again with a trailing newline.
    testutil::WriteFile(dir / "wrong-pin.txt", "0000\n");
    struct Case {
        const char* what;
        TokenKeyRequest request;
        std::vector<std::string> mustContain;
    };
    // Each request is built from a valid one with one thing changed, so each message must name
    // that one fault.
    TokenKeyRequest wrongPin = Request("pkcs11:token=fw;object=release");
    wrongPin.pin = Pass("file:" + dir / "wrong-pin.txt");
    TokenKeyRequest noPin = Request("pkcs11:token=fw;object=release");
    noPin.pin = fwpost::crypto::PassSource();
    TokenKeyRequest badModule = Request("pkcs11:token=fw;object=release");
    badModule.moduleOption = W(dir / "no-such-module.so");
    TokenKeyRequest notAModule = Request("pkcs11:token=fw;object=release");
    testutil::WriteFile(dir / "text.so", "not a library\n");
    notAModule.moduleOption = W(dir / "text.so");
    TokenKeyRequest unsetPinVar = Request("pkcs11:token=fw;object=release");
    unsetPinVar.pin = Pass("env:FWPOST_TEST_NO_SUCH_VARIABLE");
    // Quoted "fw" checks that the message names the token label. id %7f matches neither key (ids
    // 01 and 02), %zz is not a valid percent-escape, and "tokn" is not a known attribute.
    const std::vector<Case> cases = {
        {"wrong PIN", wrongPin, {"wrong PIN", "\"fw\""}},
        {"no PIN", noPin, {"needs a PIN", "\"fw\""}},
        {"missing token",
         Request("pkcs11:token=other;object=release"),
         {"no PKCS#11 token matches", "token=other"}},
        {"absent object",
         Request("pkcs11:token=fw;object=nothing"),
         {"holds no private key object \"nothing\"", "\"fw\""}},
        {"absent id", Request("pkcs11:token=fw;id=%7f"), {"holds no private key object"}},
        {"unloadable module", badModule, {"cannot load the PKCS#11 module", "no-such-module.so"}},
        {"not a module", notAModule, {"cannot load the PKCS#11 module", "text.so"}},
        {"two keys match", Request("pkcs11:token=fw"), {"2 private key objects", "object= or id="}},
        {"public key to sign",
         Request("pkcs11:token=fw;object=release;type=public"),
         {"names a public key", "type=private"}},
        {"PIN in the URI",
         Request(std::string("pkcs11:token=fw;object=release?pin-value=") + PIN),
         {"pin-value", "--key-pass"}},
        {"not a URI", Request("pkcs11:token=fw;object=%zz"), {"not valid"}},
        {"unknown attribute", Request("pkcs11:tokn=fw;object=release"), {"attribute"}},
        {"unset PIN variable", unsetPinVar, {"FWPOST_TEST_NO_SUCH_VARIABLE", "not set"}},
        {"pin-source not a file", Request("pkcs11:token=fw?pin-source=https://x"), {"pin-source"}},
    };
    // Cases are taken by value so one request can be changed without touching the table.
    for (Case c : cases) {
        // For this case the request's PIN source is cleared, so only the URI's pin-source is left
        // to read.
        if (std::string(c.what) == "pin-source not a file")
            c.request.pin = fwpost::crypto::PassSource();
        const std::string msg = Failure(c.request);
        for (const auto& part : c.mustContain)
            EXPECT_NE(msg.find(part), std::string::npos) << c.what << ": " << msg;
    }
}

// An RSA key and a secret key read the URI, load the module and fail alike: one layer, one
// set of messages.
TEST_F(TokenKeyTest, RsaAndSecretKeysReadTheUriAlike) {
    // A 16-byte AES secret key labelled "aes", opened next to the RSA key through the same URI
    // handling.
    token->GenerateSecret("AES:16", "aes", "05");
    const std::string version = testutil::RunProgram({"softhsm2-util", "--version"}).out;
    // Cuts the tool's version at the second dot. For example "2.6.1" gives "2.6", the major.minor
    // form that library-version= takes.
    const std::string majorMinor = version.substr(0, version.find('.', version.find('.') + 1));
    ASSERT_FALSE(majorMinor.empty()) << version;
    // Returns two messages, RSA first and then the secret key, each empty where that key opened.
    auto openBoth = [&](const std::string& attributes, const std::string& module) {
        std::vector<std::string> messages; // empty where the key opens
        TokenKeyRequest rsa = Request("pkcs11:" + attributes + ";object=release;type=private");
        TokenKeyRequest secret = Request("pkcs11:" + attributes + ";object=aes");
        // An empty module keeps the SoftHSM path that Request already set.
        if (!module.empty())
            rsa.moduleOption = secret.moduleOption = W(module);
        std::unique_ptr<TokenKey> key;
        binforge::KvErr err = OpenTokenKey(rsa, key);
        messages.push_back(err.IsOK() ? ""
                                      : std::string(err.m_message.begin(), err.m_message.end()));
        std::unique_ptr<fwpost::crypto::TokenSecretKey> secretKey;
        fwpost::crypto::SecretKeyPurpose purpose;
        // AES-128 in ECB mode fits the 16-byte key generated above.
        purpose.cipher = fwpost::crypto::CipherType::AES_128_ECB;
        err = fwpost::crypto::OpenTokenSecretKey(secret, purpose, secretKey);
        messages.push_back(err.IsOK() ? ""
                                      : std::string(err.m_message.begin(), err.m_message.end()));
        return messages;
    };
    struct Case {
        const char* what;
        std::string attributes;
        std::string module;
        std::string mustContain; // empty: both open
    };
    // A library-version matching the module opens both keys, 99.9 does not, and libm.so.6 loads as
    // a library but is rejected as a PKCS#11 module.
    const std::vector<Case> cases = {
        {"library version of the module", "library-version=" + majorMinor + ";token=fw", "", ""},
        {"another library version", "library-version=99.9;token=fw", "",
         "is not the library the URI"},
        {"no such module", "token=fw", dir / "none.so", "cannot load the PKCS#11 module"},
        {"a library that is no PKCS#11 module", "token=fw", "libm.so.6", "it is no PKCS#11 module"},
        {"no such token", "token=other", "", "no PKCS#11 token matches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> messages = openBoth(c.attributes, c.module);
        for (const auto& m : messages) {
            if (c.mustContain.empty()) {
                EXPECT_EQ(m, "");
            } else {
                EXPECT_NE(m.find(c.mustContain), std::string::npos) << m;
            }
        }
        // The same words, whichever key: only the URI differs.
        if (!c.mustContain.empty()) {
            // Only the text before the first double quote is compared, since the quoted names
            // differ between the keys. Where neither message has a quote, find returns npos and
            // the whole messages are compared.
            EXPECT_EQ(messages[0].substr(0, messages[0].find("\"")),
                      messages[1].substr(0, messages[1].find("\"")));
        }
    }
}

// The explicit option wins, then the environment, then the URI's module path, then the p11-kit
// proxy. An empty environment value counts the same as an unset one.
TEST(TokenKeyModule, ChoiceOrder) {
    struct Case {
        std::wstring option;
        const char* env;
        std::string uriPath;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {L"/opt/a.so", "/opt/b.so", "/opt/c.so", "/opt/a.so"},
        {L"", "/opt/b.so", "/opt/c.so", "/opt/b.so"},
        {L"", "", "/opt/c.so", "/opt/c.so"},
        {L"", nullptr, "/opt/c.so", "/opt/c.so"},
        {L"", nullptr, "", fwpost::crypto::ProxyModulePath()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChoosePkcs11Module(c.option, c.env, c.uriPath), c.expected);
    // The default module must be the p11-kit proxy, whatever directory it is installed in.
    EXPECT_NE(std::string(fwpost::crypto::ProxyModulePath()).find("p11-kit-proxy"),
              std::string::npos);
}

// A bare module name is looked for in p11-kit's module directory, where the client module is.
TEST(TokenKeyModule, BareNameFromP11KitsModuleDirectory) {
    // A bare name found in p11-kit's module directory becomes an absolute path to an existing
    // file. A bare name that is not found and an absolute path are both returned unchanged.
    const std::string client = fwpost::crypto::ResolveModuleName("p11-kit-client.so");
    EXPECT_EQ(client.front(), '/') << client;
    EXPECT_NE(client.find("/p11-kit-client.so"), std::string::npos) << client;
    EXPECT_TRUE(testutil::FileExists(client)) << client;
    EXPECT_EQ(fwpost::crypto::ResolveModuleName("no-such-module.so"), "no-such-module.so");
    EXPECT_EQ(fwpost::crypto::ResolveModuleName("/opt/p11-kit-client.so"),
              "/opt/p11-kit-client.so");
    // A module named in the environment goes through the same name resolution.
    EXPECT_EQ(ChoosePkcs11Module(L"", "p11-kit-client.so", ""), client);
}

// The scheme is matched without regard to case and only at the very start. A name that merely
// contains "pkcs11" is taken as a file.
TEST(TokenKeyUri, RecognisedByScheme) {
    EXPECT_TRUE(IsPkcs11Uri(L"pkcs11:token=fw"));
    EXPECT_TRUE(IsPkcs11Uri(L"PKCS11:object=x"));
    EXPECT_FALSE(IsPkcs11Uri(L"pkcs11.pem"));
    EXPECT_FALSE(IsPkcs11Uri(L"./pkcs11:x"));
    EXPECT_FALSE(IsPkcs11Uri(L"key.pem"));
}

} // namespace
