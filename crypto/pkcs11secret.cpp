#include "crypto/pkcs11secret.h"

#include "support/fileutil.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using binforge::KvErr;

namespace fwpost {
namespace crypto {

namespace {

// PKCS#11 text fields are blank-padded and not terminated.
template <size_t N> std::string Field(const unsigned char (&field)[N]) {
    std::string s(reinterpret_cast<const char*>(field), N);
    const size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

const wchar_t* ReturnName(CK_RV rv) {
    switch (rv) {
    case CKR_KEY_SIZE_RANGE:
        return L"CKR_KEY_SIZE_RANGE: the token does not take a key of this length for it";
    case CKR_KEY_TYPE_INCONSISTENT:
        return L"CKR_KEY_TYPE_INCONSISTENT: the key is of the wrong type for it";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        return L"CKR_KEY_FUNCTION_NOT_PERMITTED: the key's attributes do not allow it";
    case CKR_MECHANISM_INVALID:
        return L"CKR_MECHANISM_INVALID: the token does not offer the mechanism";
    case CKR_MECHANISM_PARAM_INVALID:
        return L"CKR_MECHANISM_PARAM_INVALID";
    case CKR_DATA_LEN_RANGE:
        return L"CKR_DATA_LEN_RANGE";
    case CKR_DEVICE_ERROR:
        return L"CKR_DEVICE_ERROR";
    case CKR_DEVICE_REMOVED:
        return L"CKR_DEVICE_REMOVED";
    case CKR_TOKEN_NOT_PRESENT:
        return L"CKR_TOKEN_NOT_PRESENT";
    case CKR_USER_NOT_LOGGED_IN:
        return L"CKR_USER_NOT_LOGGED_IN";
    case CKR_GENERAL_ERROR:
        return L"CKR_GENERAL_ERROR";
    case CKR_HOST_MEMORY:
        return L"CKR_HOST_MEMORY";
    case CKR_FUNCTION_FAILED:
        return L"CKR_FUNCTION_FAILED";
    default:
        return nullptr;
    }
}

std::wstring ReturnText(CK_RV rv) {
    const wchar_t* name = ReturnName(rv);
    if (name != nullptr)
        return name;
    return binforge::format_wide(L"PKCS#11 error 0x%lx", static_cast<unsigned long>(rv));
}

const wchar_t* KeyTypeName(CK_KEY_TYPE t) {
    switch (t) {
    case CKK_RSA:
        return L"RSA";
    case CKK_EC:
        return L"EC";
    case CKK_GENERIC_SECRET:
        return L"generic secret";
    case CKK_AES:
        return L"AES";
    case CKK_DES:
        return L"DES";
    case CKK_DES2:
        return L"double-length DES";
    case CKK_DES3:
        return L"DES3";
    case CKK_SHA_1_HMAC:
    case CKK_SHA224_HMAC:
    case CKK_SHA256_HMAC:
    case CKK_SHA384_HMAC:
    case CKK_SHA512_HMAC:
        return L"HMAC";
    default:
        return L"unknown";
    }
}

// What the purpose needs of the token.
struct Need {
    std::wstring scheme;                  // "HMAC-SHA-256", "CMAC-AES-128", "AES-128-CBC"
    std::vector<CK_MECHANISM_TYPE> mechs; // in order of preference
    CK_FLAGS use = 0;                     // CKF_SIGN or CKF_ENCRYPT
    bool hmac = false;
    CK_KEY_TYPE keyType = 0; // for the ciphers
    size_t keyLength = 0;    // bytes; 0 when not checked
};

KvErr DescribeNeed(const SecretKeyPurpose& p, Need& need) {
    if (p.mac == SecureMacType::HMAC) {
        static const struct {
            HashType hash;
            CK_MECHANISM_TYPE mech;
        } hmacs[] = {
            {HashType::SHA1, CKM_SHA_1_HMAC},           {HashType::SHA224, CKM_SHA224_HMAC},
            {HashType::SHA256, CKM_SHA256_HMAC},        {HashType::SHA384, CKM_SHA384_HMAC},
            {HashType::SHA512, CKM_SHA512_HMAC},        {HashType::SHA512_224, CKM_SHA512_224_HMAC},
            {HashType::SHA512_256, CKM_SHA512_256_HMAC}};
        for (const auto& h : hmacs)
            if (h.hash == p.hash) {
                need.scheme = L"HMAC-" + Pkcs11Text(HashName(p.hash));
                need.mechs = {h.mech};
                need.use = CKF_SIGN;
                need.hmac = true;
                return KvErr();
            }
        return KvErr(KvErr::FAILURE, L"No hash type specified");
    }
    const CipherType cmac = CmacCipher(p.mac);
    if (cmac != CipherType::UNSPECIFIED) {
        need.scheme = L"CMAC-AES-" + std::to_wstring(CipherKeyLength(cmac) * 8);
        need.mechs = {CKM_AES_CMAC};
        need.use = CKF_SIGN;
        need.keyType = CKK_AES;
        need.keyLength = CipherKeyLength(cmac);
        return KvErr();
    }
    if (!IsSymmetricCipher(p.cipher))
        return KvErr(KvErr::FAILURE, L"No encryption type specified");
    need.scheme = Pkcs11Text(CipherName(p.cipher));
    need.use = CKF_ENCRYPT;
    need.keyLength = CipherKeyLength(p.cipher);
    switch (p.cipher) {
    case CipherType::DES_ECB:
        need.mechs = {CKM_DES_ECB};
        need.keyType = CKK_DES;
        break;
    case CipherType::TDES_ECB:
        need.mechs = {CKM_DES3_ECB};
        need.keyType = CKK_DES3;
        break;
    case CipherType::AES_128_ECB:
    case CipherType::AES_192_ECB:
    case CipherType::AES_256_ECB:
        need.mechs = {CKM_AES_ECB};
        need.keyType = CKK_AES;
        break;
    case CipherType::AES_128_CBC:
    case CipherType::AES_192_CBC:
    case CipherType::AES_256_CBC:
        // Either gives the same bytes: the plain mode with the padding added here, or the
        // token's padding mode.
        need.mechs = {CKM_AES_CBC, CKM_AES_CBC_PAD};
        need.keyType = CKK_AES;
        break;
    default:
        need.mechs = {CKM_AES_CFB128};
        need.keyType = CKK_AES;
        break;
    }
    return KvErr();
}

// The module, loaded and initialised for as long as anything uses it.
struct Module {
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    bool initialized = false;
    ~Module() {
        if (initialized)
            f->C_Finalize(nullptr);
        if (library != nullptr)
            dlclose(library);
    }
};

} // namespace

struct TokenSecretKey::Session {
    std::shared_ptr<Module> module;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    bool loggedIn = false;
    std::wstring token; // label, for messages
    ~Session() {
        if (handle != CK_INVALID_HANDLE) {
            if (loggedIn)
                module->f->C_Logout(handle);
            module->f->C_CloseSession(handle);
        }
    }
    CK_FUNCTION_LIST_PTR F() const { return module->f; }
};

namespace {

using Session = TokenSecretKey::Session;

KvErr LoadModule(const std::string& path, std::shared_ptr<Module>& out) {
    const std::wstring name = Pkcs11Text(path);
    auto module = std::make_shared<Module>();
    module->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library == nullptr) {
        const char* why = dlerror();
        return KvErr(KvErr::FAILURE, L"ERROR: cannot load the PKCS#11 module \"%ls\": %ls",
                     name.c_str(), Pkcs11Text(why ? why : "no reason given").c_str());
    }
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->library, "C_GetFunctionList"));
    if (getList == nullptr || getList(&module->f) != CKR_OK || module->f == nullptr)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: cannot load the PKCS#11 module \"%ls\": it is no PKCS#11 module "
                     L"(no C_GetFunctionList)",
                     name.c_str());
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = module->f->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 module \"%ls\" failed to start: %ls",
                     name.c_str(), ReturnText(rv).c_str());
    // Whoever initialised it first finalises it.
    module->initialized = rv == CKR_OK;
    out = std::move(module);
    return KvErr();
}

// The one slot whose token the URI names.
KvErr FindSlot(Module& module, P11KitUri* uri, const std::wstring& moduleName,
               const std::wstring& uriText, CK_SLOT_ID& slot, std::wstring& tokenLabel) {
    CK_FUNCTION_LIST_PTR f = module.f;
    CK_INFO info;
    if (f->C_GetInfo(&info) == CKR_OK && !p11_kit_uri_match_module_info(uri, &info))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 module \"%ls\" is not the library the URI \"%ls\" names",
                     moduleName.c_str(), uriText.c_str());
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count != 0)
        rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 module \"%ls\" cannot list its slots: %ls",
                     moduleName.c_str(), ReturnText(rv).c_str());
    slots.resize(count);
    const CK_SLOT_ID wantId = p11_kit_uri_get_slot_id(uri);
    unsigned matches = 0;
    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO si;
        CK_TOKEN_INFO ti;
        if (f->C_GetSlotInfo(id, &si) != CKR_OK || f->C_GetTokenInfo(id, &ti) != CKR_OK)
            continue;
        if (!(ti.flags & CKF_TOKEN_INITIALIZED))
            continue;
        if (wantId != static_cast<CK_SLOT_ID>(-1) && id != wantId)
            continue;
        if (!p11_kit_uri_match_slot_info(uri, &si) || !p11_kit_uri_match_token_info(uri, &ti))
            continue;
        if (matches++ == 0) {
            slot = id;
            tokenLabel = Pkcs11Text(Field(ti.label));
        }
    }
    if (matches == 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: no PKCS#11 token matches the URI \"%ls\" (module \"%ls\")",
                     uriText.c_str(), moduleName.c_str());
    if (matches > 1)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %u PKCS#11 tokens match the URI \"%ls\": name one with token= or "
                     L"serial=",
                     matches, uriText.c_str());
    return KvErr();
}

KvErr Login(Session& session, CK_SLOT_ID slot, const std::string& pin) {
    CK_TOKEN_INFO ti;
    CK_RV rv = session.F()->C_GetTokenInfo(slot, &ti);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 token \"%ls\" cannot be read: %ls",
                     session.token.c_str(), ReturnText(rv).c_str());
    if (!(ti.flags & CKF_LOGIN_REQUIRED) && pin.empty())
        return KvErr();
    if (pin.empty())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 token \"%ls\" needs a PIN: give it with --key-pass "
                     L"env:NAME or file:PATH, or pin-source=file:PATH in the URI",
                     session.token.c_str());
    std::vector<CK_UTF8CHAR> text(pin.begin(), pin.end());
    rv = session.F()->C_Login(session.handle, CKU_USER, text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    if (rv == CKR_OK) {
        session.loggedIn = true;
        return KvErr();
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        return KvErr();
    if (rv == CKR_PIN_INCORRECT)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: wrong PIN for the PKCS#11 token \"%ls\" (the token refused it)",
                     session.token.c_str());
    if (rv == CKR_PIN_LOCKED)
        return KvErr(KvErr::FAILURE, L"ERROR: the PIN of the PKCS#11 token \"%ls\" is locked",
                     session.token.c_str());
    return KvErr(KvErr::FAILURE, L"ERROR: login to the PKCS#11 token \"%ls\" failed: %ls",
                 session.token.c_str(), ReturnText(rv).c_str());
}

// Attributes of the URI that name an object.
std::vector<CK_ATTRIBUTE> ObjectTemplate(P11KitUri* uri, const CK_OBJECT_CLASS* cls) {
    std::vector<CK_ATTRIBUTE> t;
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
        CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, type);
        if (a != nullptr)
            t.push_back(*a);
    }
    if (cls != nullptr)
        t.push_back({CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(cls), sizeof *cls});
    return t;
}

KvErr FindObjects(Session& s, std::vector<CK_ATTRIBUTE> t, std::vector<CK_OBJECT_HANDLE>& found) {
    found.clear();
    CK_RV rv = s.F()->C_FindObjectsInit(s.handle, t.data(), t.size());
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 token \"%ls\" cannot search: %ls",
                     s.token.c_str(), ReturnText(rv).c_str());
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while ((rv = s.F()->C_FindObjects(s.handle, batch, 16, &n)) == CKR_OK && n != 0)
        found.insert(found.end(), batch, batch + n);
    s.F()->C_FindObjectsFinal(s.handle);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 token \"%ls\" cannot search: %ls",
                     s.token.c_str(), ReturnText(rv).c_str());
    return KvErr();
}

template <typename T>
bool ReadAttribute(Session& s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, T& value) {
    CK_ATTRIBUTE a = {type, &value, sizeof value};
    return s.F()->C_GetAttributeValue(s.handle, o, &a, 1) == CKR_OK && a.ulValueLen == sizeof value;
}

std::string ReadLabel(Session& s, CK_OBJECT_HANDLE o) {
    CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
    if (s.F()->C_GetAttributeValue(s.handle, o, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::string();
    std::string label(a.ulValueLen, '\0');
    a.pValue = &label[0];
    if (s.F()->C_GetAttributeValue(s.handle, o, &a, 1) != CKR_OK)
        return std::string();
    label.resize(a.ulValueLen);
    return label;
}

// How the URI names the object, for messages: object="..." or the id.
std::wstring ObjectName(P11KitUri* uri) {
    CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(uri, CKA_LABEL);
    if (label != nullptr)
        return L" \"" +
               Pkcs11Text(std::string(static_cast<const char*>(label->pValue), label->ulValueLen)) +
               L"\"";
    if (p11_kit_uri_get_attribute(uri, CKA_ID) != nullptr)
        return L" of the URI's id";
    return L"";
}

// The one secret key the URI names, of the type and length `need` asks for.
KvErr FindKey(Session& s, P11KitUri* uri, const Need& need, CK_OBJECT_HANDLE& key) {
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    std::vector<CK_OBJECT_HANDLE> found;
    KvErr status = FindObjects(s, ObjectTemplate(uri, &secret), found);
    if (!status.IsOK())
        return status;
    if (found.empty()) {
        // Say what the URI does name, if anything: an RSA key given for HMAC is a common slip.
        std::vector<CK_OBJECT_HANDLE> any;
        status = FindObjects(s, ObjectTemplate(uri, nullptr), any);
        if (!status.IsOK())
            return status;
        CK_OBJECT_CLASS cls = 0;
        if (!any.empty() && ReadAttribute(s, any.front(), CKA_CLASS, cls))
            return KvErr(KvErr::FAILURE,
                         L"ERROR: the object%ls in the PKCS#11 token \"%ls\" is a %ls, but %ls "
                         L"needs a secret key",
                         ObjectName(uri).c_str(), s.token.c_str(), Pkcs11ClassName(cls),
                         need.scheme.c_str());
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 token \"%ls\" holds no secret key object%ls%ls",
                     s.token.c_str(), ObjectName(uri).c_str(),
                     s.loggedIn ? L"" : L" (a private one shows only after login with the PIN)");
    }
    if (found.size() > 1)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %zu secret key objects in the PKCS#11 token \"%ls\" match the URI: "
                     L"name one with object= or id=",
                     found.size(), s.token.c_str());
    key = found.front();

    CK_KEY_TYPE type = 0;
    if (!ReadAttribute(s, key, CKA_KEY_TYPE, type))
        return KvErr(KvErr::FAILURE, L"ERROR: the key type of the secret key%ls cannot be read",
                     ObjectName(uri).c_str());
    const bool hmacType = type == CKK_GENERIC_SECRET || type == CKK_SHA_1_HMAC ||
                          type == CKK_SHA224_HMAC || type == CKK_SHA256_HMAC ||
                          type == CKK_SHA384_HMAC || type == CKK_SHA512_HMAC;
    if (need.hmac ? !hmacType : type != need.keyType)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" is of type %ls, but "
                     L"%ls needs a key of type %ls",
                     ObjectName(uri).c_str(), s.token.c_str(), KeyTypeName(type),
                     need.scheme.c_str(),
                     need.hmac ? L"generic secret (or HMAC)" : KeyTypeName(need.keyType));
    CK_ULONG length = 0;
    if (need.keyLength != 0 && (type == CKK_AES || type == CKK_GENERIC_SECRET) &&
        ReadAttribute(s, key, CKA_VALUE_LEN, length) && length != need.keyLength)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" has %lu bytes, but "
                     L"%ls needs %zu bytes",
                     ObjectName(uri).c_str(), s.token.c_str(), static_cast<unsigned long>(length),
                     need.scheme.c_str(), need.keyLength);
    CK_BBOOL allowed = CK_TRUE;
    const CK_ATTRIBUTE_TYPE permit = need.use == CKF_SIGN ? CKA_SIGN : CKA_ENCRYPT;
    if (ReadAttribute(s, key, permit, allowed) && allowed != CK_TRUE)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" may not be used to "
                     L"%ls (%ls is false)",
                     ObjectName(uri).c_str(), s.token.c_str(),
                     need.use == CKF_SIGN ? L"sign" : L"encrypt",
                     need.use == CKF_SIGN ? L"CKA_SIGN" : L"CKA_ENCRYPT");
    return KvErr();
}

// The first mechanism of `need` that the token offers for its use.
KvErr ChooseMechanism(Session& s, CK_SLOT_ID slot, const Need& need, CK_MECHANISM_TYPE& mech) {
    for (CK_MECHANISM_TYPE m : need.mechs) {
        CK_MECHANISM_INFO info;
        if (s.F()->C_GetMechanismInfo(slot, m, &info) == CKR_OK && (info.flags & need.use)) {
            mech = m;
            return KvErr();
        }
    }
    std::wstring names;
    for (CK_MECHANISM_TYPE m : need.mechs)
        names += (names.empty() ? L"" : L" or ") + MechanismName(m);
    return KvErr(KvErr::FAILURE,
                 L"ERROR: the PKCS#11 token \"%ls\" does not offer %ls, which %ls with a key in "
                 L"the token needs",
                 s.token.c_str(), names.c_str(), need.scheme.c_str());
}

size_t BlockSizeOf(CipherType cipher) {
    switch (cipher) {
    case CipherType::DES_ECB:
    case CipherType::TDES_ECB:
        return 8;
    case CipherType::AES_128_CFB:
    case CipherType::AES_192_CFB:
    case CipherType::AES_256_CFB:
        return 1;
    default:
        return 16;
    }
}

// Feeds the token whole blocks only and pads the end here when its mechanism does not.
class TokenCipher : public CipherEngine {
public:
    TokenCipher(std::shared_ptr<Session> session, size_t block, bool padHere, std::wstring scheme)
        : m_session(std::move(session)), m_block(block), m_padHere(padHere),
          m_scheme(std::move(scheme)) {}
    ~TokenCipher() override {
        if (!m_finished) {
            // Ends the token's operation; its result is of no use.
            CK_BYTE sink[64];
            CK_ULONG n = sizeof sink;
            m_session->F()->C_EncryptFinal(m_session->handle, sink, &n);
        }
        if (!m_held.empty())
            OPENSSL_cleanse(m_held.data(), m_held.size());
    }

    KvErr Update(ByteView in, Bytes& out) override {
        // Pieces of at most this size go to the token, which may be across a network.
        constexpr size_t PIECE = 64 << 10;
        m_held.insert(m_held.end(), in.data, in.data + in.size);
        const size_t whole = m_held.size() - m_held.size() % m_block;
        size_t done = 0;
        while (done < whole) {
            const size_t part = std::min(PIECE - PIECE % m_block, whole - done);
            KvErr status = Call(m_held.data() + done, part, out);
            if (!status.IsOK())
                return status;
            done += part;
        }
        OPENSSL_cleanse(m_held.data(), done);
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(done));
        return KvErr();
    }

    KvErr Final(Bytes& out) override {
        if (m_padHere && m_block > 1) {
            // PKCS #7: a whole block when the data ends on a block boundary.
            const size_t pad = m_block - m_held.size() % m_block;
            m_held.insert(m_held.end(), pad, static_cast<uint8_t>(pad));
        }
        if (!m_held.empty()) {
            KvErr status = Call(m_held.data(), m_held.size(), out);
            OPENSSL_cleanse(m_held.data(), m_held.size());
            m_held.clear();
            if (!status.IsOK())
                return status;
        }
        m_finished = true;
        const size_t at = out.size();
        out.resize(at + 2 * m_block + 16);
        CK_ULONG n = out.size() - at;
        const CK_RV rv = m_session->F()->C_EncryptFinal(m_session->handle, out.data() + at, &n);
        out.resize(rv == CKR_OK ? at + n : at);
        if (rv != CKR_OK)
            return Failure(rv);
        return KvErr();
    }

private:
    KvErr Call(const uint8_t* data, size_t size, Bytes& out) {
        const size_t at = out.size();
        out.resize(at + size + 2 * m_block);
        CK_ULONG n = out.size() - at;
        CK_RV rv = m_session->F()->C_EncryptUpdate(m_session->handle, const_cast<uint8_t*>(data),
                                                   size, out.data() + at, &n);
        out.resize(rv == CKR_OK ? at + n : at);
        if (rv != CKR_OK) {
            m_finished = true; // the token ends the operation on an error
            return Failure(rv);
        }
        return KvErr();
    }

    KvErr Failure(CK_RV rv) const {
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls encryption in the PKCS#11 token \"%ls\" failed: %ls",
                     m_scheme.c_str(), m_session->token.c_str(), ReturnText(rv).c_str());
    }

    std::shared_ptr<Session> m_session;
    size_t m_block;
    bool m_padHere;
    std::wstring m_scheme;
    std::vector<uint8_t> m_held; // plain bytes of an unfinished block
    bool m_finished = false;
};

} // namespace

std::wstring MechanismName(unsigned long mechanism) {
    switch (mechanism) {
    case CKM_SHA_1_HMAC:
        return L"CKM_SHA_1_HMAC";
    case CKM_SHA224_HMAC:
        return L"CKM_SHA224_HMAC";
    case CKM_SHA256_HMAC:
        return L"CKM_SHA256_HMAC";
    case CKM_SHA384_HMAC:
        return L"CKM_SHA384_HMAC";
    case CKM_SHA512_HMAC:
        return L"CKM_SHA512_HMAC";
    case CKM_SHA512_224_HMAC:
        return L"CKM_SHA512_224_HMAC";
    case CKM_SHA512_256_HMAC:
        return L"CKM_SHA512_256_HMAC";
    case CKM_AES_CMAC:
        return L"CKM_AES_CMAC";
    case CKM_AES_ECB:
        return L"CKM_AES_ECB";
    case CKM_AES_CBC:
        return L"CKM_AES_CBC";
    case CKM_AES_CBC_PAD:
        return L"CKM_AES_CBC_PAD";
    case CKM_AES_CFB128:
        return L"CKM_AES_CFB128";
    case CKM_DES_ECB:
        return L"CKM_DES_ECB";
    case CKM_DES3_ECB:
        return L"CKM_DES3_ECB";
    default:
        return binforge::format_wide(L"mechanism 0x%lx", mechanism);
    }
}

TokenSecretKey::~TokenSecretKey() = default;

KvErr OpenTokenSecretKey(const TokenKeyRequest& request, const SecretKeyPurpose& purpose,
                         std::unique_ptr<TokenSecretKey>& out) {
    Need need;
    KvErr status = DescribeNeed(purpose, need);
    if (!status.IsOK())
        return status;

    TokenUri parsed;
    status = ParseTokenUri(request.uri, parsed);
    if (!status.IsOK())
        return status;
    P11KitUri* uri = parsed.Uri();
    CK_ATTRIBUTE* cls = p11_kit_uri_get_attribute(uri, CKA_CLASS);
    if (cls != nullptr && cls->ulValueLen == sizeof(CK_OBJECT_CLASS) &&
        *static_cast<CK_OBJECT_CLASS*>(cls->pValue) != CKO_SECRET_KEY)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 URI \"%ls\" names a %ls, but %ls needs a secret key "
                     L"(type=secret-key)",
                     request.uri.c_str(),
                     Pkcs11ClassName(*static_cast<CK_OBJECT_CLASS*>(cls->pValue)),
                     need.scheme.c_str());

    status = ResolveTokenAccess(request, parsed);
    if (!status.IsOK())
        return status;
    const std::string& modulePath = parsed.Module();
    const std::wstring moduleName = Pkcs11Text(modulePath);

    auto session = std::make_shared<Session>();
    status = LoadModule(modulePath, session->module);
    if (!status.IsOK())
        return status;
    CK_SLOT_ID slot = 0;
    status = FindSlot(*session->module, uri, moduleName, request.uri, slot, session->token);
    if (!status.IsOK())
        return status;
    CK_RV rv =
        session->F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session->handle);
    if (rv != CKR_OK) {
        session->handle = CK_INVALID_HANDLE;
        return KvErr(KvErr::FAILURE,
                     L"ERROR: cannot open a session with the PKCS#11 token \"%ls\": %ls",
                     session->token.c_str(), ReturnText(rv).c_str());
    }
    status = Login(*session, slot, parsed.Pin());
    if (!status.IsOK())
        return status;

    std::unique_ptr<TokenSecretKey> key(new TokenSecretKey());
    status = FindKey(*session, uri, need, key->m_object);
    if (!status.IsOK())
        return status;
    CK_MECHANISM_TYPE mech = 0;
    status = ChooseMechanism(*session, slot, need, mech);
    if (!status.IsOK())
        return status;
    key->m_mechanism = mech;
    key->m_padInProcess =
        mech == CKM_AES_ECB || mech == CKM_AES_CBC || mech == CKM_DES_ECB || mech == CKM_DES3_ECB;
    key->m_purpose = purpose;
    const std::string label = ReadLabel(*session, key->m_object);
    key->m_description =
        (label.empty() ? std::wstring(L"secret key") : L"object \"" + Pkcs11Text(label) + L"\"") +
        L" in PKCS#11 token \"" + session->token + L"\"";
    key->m_session = std::move(session);
    out = std::move(key);
    return KvErr();
}

KvErr TokenSecretKey::Mac(const ByteChain& data, Bytes& out) {
    out.clear();
    Session& s = *m_session;
    CK_MECHANISM mechanism = {m_mechanism, nullptr, 0};
    const std::wstring scheme =
        m_purpose.mac == SecureMacType::HMAC
            ? L"HMAC-" + Pkcs11Text(HashName(m_purpose.hash))
            : L"CMAC-AES-" + std::to_wstring(CipherKeyLength(CmacCipher(m_purpose.mac)) * 8);
    auto failure = [&](CK_RV rv) {
        return KvErr(KvErr::FAILURE, L"ERROR: %ls in the PKCS#11 token \"%ls\" failed: %ls",
                     scheme.c_str(), s.token.c_str(), ReturnText(rv).c_str());
    };
    CK_RV rv = s.F()->C_SignInit(s.handle, &mechanism, m_object);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls in the PKCS#11 token \"%ls\" cannot start (%ls): %ls",
                     scheme.c_str(), s.token.c_str(), MechanismName(m_mechanism).c_str(),
                     ReturnText(rv).c_str());
    // Pieces of at most this size go to the token, which may be across a network.
    constexpr size_t PIECE = 64 << 10;
    for (const ByteView& part : data.parts) {
        for (size_t done = 0; done < part.size;) {
            const size_t n = std::min(PIECE, part.size - done);
            rv = s.F()->C_SignUpdate(s.handle, const_cast<uint8_t*>(part.data + done), n);
            if (rv != CKR_OK)
                return failure(rv);
            done += n;
        }
    }
    const size_t expected =
        m_purpose.mac == SecureMacType::HMAC ? DigestLength(m_purpose.hash) : 16;
    out.resize(64);
    CK_ULONG length = out.size();
    rv = s.F()->C_SignFinal(s.handle, out.data(), &length);
    if (rv != CKR_OK) {
        out.clear();
        return failure(rv);
    }
    out.resize(length);
    if (length != expected) {
        out.clear();
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls in the PKCS#11 token \"%ls\" gave %lu bytes, expected %zu",
                     scheme.c_str(), s.token.c_str(), static_cast<unsigned long>(length), expected);
    }
    return KvErr();
}

KvErr TokenSecretKey::StartEncrypt(ByteView iv, std::unique_ptr<CipherEngine>& engine) {
    const CipherType cipher = m_purpose.cipher;
    const std::wstring scheme = Pkcs11Text(CipherName(cipher));
    if (CipherUsesIv(cipher) ? iv.size != 16 : iv.size != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls needs %ls initialization vector", scheme.c_str(),
                     CipherUsesIv(cipher) ? L"a 16-byte" : L"no");
    std::vector<uint8_t> parameter(iv.data, iv.data + iv.size);
    CK_MECHANISM mechanism = {m_mechanism, parameter.empty() ? nullptr : parameter.data(),
                              parameter.size()};
    const CK_RV rv = m_session->F()->C_EncryptInit(m_session->handle, &mechanism, m_object);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls encryption in the PKCS#11 token \"%ls\" cannot start (%ls): %ls",
                     scheme.c_str(), m_session->token.c_str(), MechanismName(m_mechanism).c_str(),
                     ReturnText(rv).c_str());
    engine.reset(new TokenCipher(m_session, BlockSizeOf(cipher), m_padInProcess, scheme));
    return KvErr();
}

} // namespace crypto
} // namespace fwpost
