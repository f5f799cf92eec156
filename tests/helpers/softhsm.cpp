#include "helpers/softhsm.h"

#include "helpers/testutil.h"

#include <cstdlib>
#include <stdexcept>

namespace softhsm {

namespace {

const char* const PIN_VARIABLE = "FWPOST_TEST_SOFTHSM_PIN";

void Require(const testutil::RunResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.out +
                                 r.err);
}

} // namespace

std::string ModulePath() {
    // Debian's multi-arch path first, then the compatibility link.
    for (const char* p :
         {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
          "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so", "/usr/lib/softhsm/libsofthsm2.so"})
        if (testutil::FileExists(p))
            return p;
    throw std::runtime_error("SoftHSM's module libsofthsm2.so is not installed");
}

Token::Token(const std::string& dir, const std::string& label, const std::string& pin)
    : m_dir(dir), m_label(label), m_pin(pin) {
    const std::string tokens = dir + "/tokens";
    Require(testutil::RunProgram({"mkdir", "-p", tokens}), "mkdir");
    testutil::WriteFile(dir + "/softhsm2.conf", "directories.tokendir = " + tokens +
                                                    "\nobjectstore.backend = file\n"
                                                    "log.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    Require(testutil::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label,
                                  "--so-pin", "so-" + pin, "--pin", pin}),
            "softhsm2-util --init-token");
}

Token::~Token() {
    unsetenv(PIN_VARIABLE);
    unsetenv("SOFTHSM2_CONF");
}

void Token::PkcsTool(const std::vector<std::string>& args, bool login) const {
    std::vector<std::string> argv{"pkcs11-tool", "--module", ModulePath(), "--token-label",
                                  m_label};
    if (login) {
        setenv(PIN_VARIABLE, m_pin.c_str(), 1);
        argv.insert(argv.end(), {"--login", "--pin", std::string("env:") + PIN_VARIABLE});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::RunResult r = testutil::RunProgram(argv);
    unsetenv(PIN_VARIABLE);
    Require(r, "pkcs11-tool");
}

void Token::GenerateRsa(int bits, const std::string& label, const std::string& hexId) {
    PkcsTool({"--keypairgen", "--key-type", "rsa:" + std::to_string(bits), "--label", label, "--id",
              hexId},
             true);
}

void Token::ImportRsa(const std::string& privatePem, const std::string& publicPem,
                      const std::string& label, const std::string& hexId) {
    PkcsTool({"--write-object", privatePem, "--type", "privkey", "--label", label, "--id", hexId},
             true);
    PkcsTool({"--write-object", publicPem, "--type", "pubkey", "--label", label, "--id", hexId},
             true);
}

void Token::GenerateSecret(const std::string& keyType, const std::string& label,
                           const std::string& hexId) {
    PkcsTool({"--keygen", "--key-type", keyType, "--label", label, "--id", hexId}, true);
}

void Token::ExportPublicKey(const std::string& label, const std::string& pemPath) const {
    const std::string der = pemPath + ".der";
    PkcsTool({"--read-object", "--type", "pubkey", "--label", label, "--output-file", der}, false);
    Require(testutil::RunProgram(
                {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pemPath}),
            "openssl pkey");
}

} // namespace softhsm
