/*
 * Gives each test its own SoftHSM token in a directory of its own, selected through SOFTHSM2_CONF,
 * and fills it with keys. Most work goes through the pkcs11-tool program, with the user PIN passed
 * in an environment variable that is set only around each run. Secret-key import and readability
 * checks instead load the module into the process and use a short-lived Session. A Token must be
 * constructed before any of its methods are called, because the constructor writes the
 * configuration and creates the token that they all find by label.
 */
#include "helpers/softhsm.h"

#include "helpers/testutil.h"

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <stdexcept>

namespace softhsm {

namespace {

// Named in pkcs11-tool's --pin argument as env:NAME, so the PIN does not appear on the command
// line.
const char* const PIN_VARIABLE = "FWPOST_TEST_SOFTHSM_PIN";

void Require(const testutil::RunResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.out +
                                 r.err);
}

void Check(CK_RV rv, const std::string& what) {
    if (rv != CKR_OK)
        throw std::runtime_error(what + " failed: PKCS#11 error " + std::to_string(rv));
}

// The module loaded into the test process, initialised for one use and finalised after it, so
// that the next use reads the SOFTHSM2_CONF of its own test. It stays loaded: unloading it is
// of no use here.
class Session {
public:
    // Opens a read-write session on the first slot whose token label matches and logs in as the
    // normal user, leaving f and session set for the methods that use them.
    Session(const std::string& label, const std::string& pin) {
        void* library = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error("cannot load SoftHSM");
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        Check(get(&f), "C_GetFunctionList");
        Check(f->C_Initialize(nullptr), "C_Initialize");
        CK_ULONG count = 0;
        // The first call counts the slots that hold a token, and the second fills in their ids.
        Check(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        Check(f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        for (CK_SLOT_ID id : slots) {
            CK_TOKEN_INFO ti;
            if (f->C_GetTokenInfo(id, &ti) != CKR_OK)
                continue;
            // Token labels are fixed-width, blank-padded and not NUL-terminated, so trailing
            // blanks are cut. An all-blank label becomes empty, because find_last_not_of gives
            // npos and npos + 1 is 0.
            std::string tokenLabel(reinterpret_cast<const char*>(ti.label), sizeof ti.label);
            tokenLabel.erase(tokenLabel.find_last_not_of(' ') + 1);
            if (tokenLabel == label) {
                Check(f->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                       &session),
                      "C_OpenSession");
                // Copied because C_Login takes a non-const pointer.
                std::string p = pin;
                Check(
                    f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&p[0]), p.size()),
                    "C_Login");
                return;
            }
        }
        // A throwing constructor skips the destructor, so the module is finalised here before
        // reporting that no token matched.
        f->C_Finalize(nullptr);
        throw std::runtime_error("no token " + label);
    }
    // Reverses the constructor: log out, close the session, then finalise the module.
    ~Session() {
        f->C_Logout(session);
        f->C_CloseSession(session);
        f->C_Finalize(nullptr);
    }
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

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
    // The configuration points the token store at dir/tokens, so the tokens of different
    // directories never mix.
    const std::string tokens = dir + "/tokens";
    Require(testutil::RunProgram({"mkdir", "-p", tokens}), "mkdir");
    testutil::WriteFile(dir + "/softhsm2.conf", "directories.tokendir = " + tokens +
                                                    "\nobjectstore.backend = file\n"
                                                    "log.level = ERROR\n");
    // Overwrites any earlier value, so both softhsm2-util and later in-process sessions read this
    // directory's configuration.
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    // The security-officer PIN is derived from the user PIN, so 1234 gives so-1234; --free takes
    // the first free slot.
    Require(testutil::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label,
                                  "--so-pin", "so-" + pin, "--pin", pin}),
            "softhsm2-util --init-token");
}

Token::~Token() {
    // Only the environment is reset; the token directory and its files stay.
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
    // Cleared before Require, so the PIN leaves the environment even when the run fails.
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
    // The private and public halves get the same label and id, which pairs them on the token.
    PkcsTool({"--write-object", privatePem, "--type", "privkey", "--label", label, "--id", hexId},
             true);
    PkcsTool({"--write-object", publicPem, "--type", "pubkey", "--label", label, "--id", hexId},
             true);
}

void Token::ImportRsaPrivateOnly(const std::string& privatePem, const std::string& label,
                                 const std::string& hexId) {
    PkcsTool({"--write-object", privatePem, "--type", "privkey", "--label", label, "--id", hexId},
             true);
}

void Token::GenerateSecret(const std::string& keyType, const std::string& label,
                           const std::string& hexId) {
    PkcsTool({"--keygen", "--key-type", keyType, "--label", label, "--id", hexId}, true);
}

void Token::ImportSecrets(const std::vector<Secret>& secrets) {
    // One session serves every secret. An unknown key type throws after any earlier secrets in the
    // list have already been created.
    Session s(m_label, m_pin);
    for (const Secret& secret : secrets) {
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        if (secret.keyType == "AES")
            type = CKK_AES;
        else if (secret.keyType == "DES")
            type = CKK_DES;
        else if (secret.keyType == "DES3")
            type = CKK_DES3;
        else if (secret.keyType != "GENERIC")
            throw std::runtime_error("unknown key type " + secret.keyType);
        std::string id;
        // Each pair of hex digits becomes one byte, and a trailing odd digit is dropped, so 0a1
        // gives the single byte 0x0a; stoi throws on a non-hex pair.
        for (size_t i = 0; i + 1 < secret.hexId.size(); i += 2)
            id.push_back(static_cast<char>(std::stoi(secret.hexId.substr(i, 2), nullptr, 16)));
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        // A non-extractable key is also marked sensitive, so the token withholds its value.
        CK_BBOOL sensitive = secret.options.extractable ? CK_FALSE : CK_TRUE;
        CK_BBOOL extractable = secret.options.extractable ? CK_TRUE : CK_FALSE;
        // Verify follows sign, and decrypt follows encrypt.
        CK_BBOOL sign = secret.options.sign ? CK_TRUE : CK_FALSE;
        CK_BBOOL encrypt = secret.options.encrypt ? CK_TRUE : CK_FALSE;
        // Copies are needed because CK_ATTRIBUTE holds non-const pointers.
        std::string value = secret.keyBytes;
        std::string name = secret.label;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SENSITIVE, &sensitive, sizeof sensitive},
            {CKA_EXTRACTABLE, &extractable, sizeof extractable},
            {CKA_SIGN, &sign, sizeof sign},
            {CKA_VERIFY, &sign, sizeof sign},
            {CKA_ENCRYPT, &encrypt, sizeof encrypt},
            {CKA_DECRYPT, &encrypt, sizeof encrypt},
            {CKA_VALUE, &value[0], value.size()},
            {CKA_LABEL, &name[0], name.size()},
            {CKA_ID, &id[0], id.size()},
        };
        CK_OBJECT_HANDLE object;
        Check(s.f->C_CreateObject(s.session, t, sizeof t / sizeof t[0], &object), "C_CreateObject");
    }
}

bool Token::SecretValueReadable(const std::string& label) const {
    Session s(m_label, m_pin);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    std::string name = label;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &name[0], name.size()}};
    // Searches by class and label and keeps at most one match, so n is 0 or 1.
    Check(s.f->C_FindObjectsInit(s.session, t, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE object;
    CK_ULONG n = 0;
    Check(s.f->C_FindObjects(s.session, &object, 1, &n), "C_FindObjects");
    s.f->C_FindObjectsFinal(s.session);
    if (n != 1)
        throw std::runtime_error("no secret key " + label);
    // A null buffer asks only for the length. A withheld value yields an error or
    // CK_UNAVAILABLE_INFORMATION, and either one means the value is unreadable.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    return s.f->C_GetAttributeValue(s.session, object, &value, 1) == CKR_OK &&
           value.ulValueLen != CK_UNAVAILABLE_INFORMATION;
}

void Token::ExportPublicKey(const std::string& label, const std::string& pemPath) const {
    const std::string der = pemPath + ".der";
    // Reading a public key needs no login. The DER file is left beside the PEM file.
    PkcsTool({"--read-object", "--type", "pubkey", "--label", label, "--output-file", der}, false);
    Require(testutil::RunProgram(
                {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pemPath}),
            "openssl pkey");
}

} // namespace softhsm
