#include "crypto/pkcs11key.h"

#include "support/fileutil.h"

#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <p11-kit/uri.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <unistd.h>
#include <vector>

using binforge::KvErr;

#ifndef FWPOST_P11KIT_PROXY
#define FWPOST_P11KIT_PROXY "p11-kit-proxy.so"
#endif
#ifndef FWPOST_P11KIT_MODULE_DIR
#define FWPOST_P11KIT_MODULE_DIR "/usr/lib/pkcs11"
#endif

#if defined(__SANITIZE_ADDRESS__)
// libp11 0.4.12 keeps a few hundred bytes of every public key object it hands out until the
// process ends; that is the library's, not a fault of this tool's to report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libp11.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif

namespace fwpost {
namespace crypto {

namespace {

// The reason code of libp11's last error: the PKCS#11 return value for module errors.
unsigned long LastLibp11Reason() {
    unsigned long e = ERR_peek_last_error();
    return e == 0 ? 0 : static_cast<unsigned long>(ERR_GET_REASON(e));
}

std::wstring LastLibp11Text() {
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return L"no reason given";
    const char* r = ERR_reason_error_string(e);
    return Pkcs11Text(r ? r : "no reason given");
}

// PKCS#11 info fields are blank-padded and not terminated.
template <size_t N> void Pad(unsigned char (&field)[N], const char* text) {
    std::memset(field, ' ', N);
    if (text != nullptr)
        std::memcpy(field, text, std::min(N, std::strlen(text)));
}

std::string AttributeText(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, type);
    if (a == nullptr || a->pValue == nullptr)
        return std::string();
    return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

bool HasAttribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
    return p11_kit_uri_get_attribute(uri, type) != nullptr;
}

bool KeyMatches(P11KitUri* uri, const PKCS11_KEY& key) {
    CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(uri, CKA_LABEL);
    if (label != nullptr) {
        const std::string want(static_cast<const char*>(label->pValue), label->ulValueLen);
        if (key.label == nullptr || want != key.label)
            return false;
    }
    CK_ATTRIBUTE* id = p11_kit_uri_get_attribute(uri, CKA_ID);
    if (id != nullptr) {
        if (key.id_len != id->ulValueLen ||
            (id->ulValueLen != 0 && std::memcmp(key.id, id->pValue, id->ulValueLen) != 0))
            return false;
    }
    return true;
}

bool SlotMatches(P11KitUri* uri, PKCS11_SLOT* slot) {
    const CK_SLOT_ID wantId = p11_kit_uri_get_slot_id(uri);
    if (wantId != static_cast<CK_SLOT_ID>(-1) && PKCS11_get_slotid_from_slot(slot) != wantId)
        return false;
    CK_SLOT_INFO si;
    std::memset(&si, 0, sizeof si);
    Pad(si.slotDescription, slot->description);
    Pad(si.manufacturerID, slot->manufacturer);
    if (!p11_kit_uri_match_slot_info(uri, &si))
        return false;
    CK_TOKEN_INFO ti;
    std::memset(&ti, 0, sizeof ti);
    Pad(ti.label, slot->token->label);
    Pad(ti.manufacturerID, slot->token->manufacturer);
    Pad(ti.model, slot->token->model);
    Pad(ti.serialNumber, slot->token->serialnr);
    return p11_kit_uri_match_token_info(uri, &ti) != 0;
}

} // namespace

const wchar_t* Pkcs11ClassName(unsigned long objectClass) {
    switch (objectClass) {
    case CKO_PRIVATE_KEY:
        return L"private key";
    case CKO_PUBLIC_KEY:
        return L"public key";
    case CKO_SECRET_KEY:
        return L"secret key";
    case CKO_CERTIFICATE:
        return L"certificate";
    default:
        return L"data object";
    }
}

std::wstring Pkcs11Text(const std::string& text) {
    std::wstring w;
    if (!binforge::try_str_to_wstr(text, w))
        return L"?";
    return w;
}

// pin-source names a file: "file:PATH", "file://PATH" or a plain absolute path.
KvErr PinSourceToPassSource(const std::string& source, PassSource& pin) {
    std::string path;
    if (source.compare(0, 7, "file://") == 0)
        path = source.substr(7);
    else if (source.compare(0, 5, "file:") == 0)
        path = source.substr(5);
    else if (!source.empty() && source[0] == '/')
        path = source;
    else
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the pin-source of the PKCS#11 URI must name a file (file:PATH), "
                     L"got \"%ls\"",
                     Pkcs11Text(source).c_str());
    pin.kind = PassSource::Kind::FILE;
    pin.name = Pkcs11Text(path);
    return KvErr();
}

std::wstring Pkcs11PinFile(const std::wstring& uriText) {
    std::string text;
    if (!binforge::try_wstr_to_str(uriText, text))
        return std::wstring();
    TokenUri parsed;
    if (p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, parsed.Uri()) != P11_KIT_URI_OK ||
        p11_kit_uri_get_pin_source(parsed.Uri()) == nullptr)
        return std::wstring();
    PassSource pin;
    if (!PinSourceToPassSource(p11_kit_uri_get_pin_source(parsed.Uri()), pin).IsOK())
        return std::wstring();
    return pin.name;
}

bool IsPkcs11Uri(const std::wstring& key) {
    static const wchar_t scheme[] = L"pkcs11:";
    if (key.size() < 7)
        return false;
    for (size_t i = 0; i < 7; ++i)
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(key[i]))) != scheme[i])
            return false;
    return true;
}

const char* ProxyModulePath() {
    return FWPOST_P11KIT_PROXY;
}

std::string ResolveModuleName(const std::string& module) {
    // A bare name such as "p11-kit-client.so" is where p11-kit keeps its modules, which is not
    // on the loader's search path.
    if (module.empty() || module.find('/') != std::string::npos)
        return module;
    const std::string inModuleDir = std::string(FWPOST_P11KIT_MODULE_DIR) + "/" + module;
    return ::access(inModuleDir.c_str(), F_OK) == 0 ? inModuleDir : module;
}

std::string ChoosePkcs11Module(const std::wstring& moduleOption, const char* envValue,
                               const std::string& uriModulePath) {
    if (!moduleOption.empty())
        return ResolveModuleName(binforge::wstr_to_str(moduleOption));
    if (envValue != nullptr && *envValue != '\0')
        return ResolveModuleName(envValue);
    if (!uriModulePath.empty())
        return ResolveModuleName(uriModulePath);
    return ProxyModulePath();
}

TokenUri::TokenUri() : m_uri(p11_kit_uri_new()) {}

TokenUri::~TokenUri() {
    p11_kit_uri_free(m_uri);
    if (!m_pin.empty())
        OPENSSL_cleanse(&m_pin[0], m_pin.size());
}

KvErr ParseTokenUri(const std::wstring& text, TokenUri& out) {
    std::string uriText;
    if (!binforge::try_wstr_to_str(text, uriText))
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 URI given with --key is not ASCII text");
    if (out.m_uri == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: out of memory");
    const int rc = p11_kit_uri_parse(uriText.c_str(), P11_KIT_URI_FOR_ANY, out.m_uri);
    if (rc != P11_KIT_URI_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 URI given with --key is not valid: %ls",
                     Pkcs11Text(p11_kit_uri_message(rc)).c_str());
    P11KitUri* uri = out.m_uri;
    if (p11_kit_uri_get_pin_value(uri) != nullptr)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 URI holds its PIN (pin-value), which would show on the "
                     L"command line: give the PIN with --key-pass env:NAME or file:PATH, or "
                     L"pin-source=file:PATH");
    if (p11_kit_uri_any_unrecognized(uri))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 URI \"%ls\" has an attribute this tool does not know",
                     text.c_str());
    if (p11_kit_uri_get_module_name(uri) != nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: module-name in a PKCS#11 URI is not supported: name "
                                     L"the module with --pkcs11-module PATH or module-path");
    return KvErr();
}

KvErr ResolveTokenAccess(const TokenKeyRequest& request, TokenUri& parsed) {
    P11KitUri* uri = parsed.m_uri;
    PassSource pinSource = request.pin;
    if (pinSource.kind == PassSource::Kind::NONE && p11_kit_uri_get_pin_source(uri) != nullptr) {
        KvErr r = PinSourceToPassSource(p11_kit_uri_get_pin_source(uri), pinSource);
        if (!r.IsOK())
            return r;
    }
    if (pinSource.kind != PassSource::Kind::NONE) {
        KvErr r = ReadPassphrase(pinSource, parsed.m_pin);
        if (!r.IsOK())
            return r;
        if (parsed.m_pin.empty())
            return KvErr(KvErr::FAILURE, L"ERROR: the PIN for the PKCS#11 key is empty (%ls)",
                         pinSource.name.c_str());
    }
    const char* uriModule = p11_kit_uri_get_module_path(uri);
    parsed.m_module = ChoosePkcs11Module(request.moduleOption, std::getenv("FWPOST_PKCS11_MODULE"),
                                         uriModule ? uriModule : "");
    return KvErr();
}

struct TokenKey::Handles {
    PKCS11_CTX* ctx = nullptr;
    bool loaded = false;
    PKCS11_SLOT* slots = nullptr;
    unsigned int slotCount = 0;
    ~Handles() {
        if (slots != nullptr)
            PKCS11_release_all_slots(ctx, slots, slotCount);
        if (loaded)
            PKCS11_CTX_unload(ctx);
        if (ctx != nullptr)
            PKCS11_CTX_free(ctx);
        // libp11 leaves its reasons on the shared queue; they must not surface later.
        ERR_clear_error();
    }
};

TokenKey::~TokenKey() {
    // The key refers to the module: it goes before the module is unloaded.
    if (m_pkey != nullptr)
        EVP_PKEY_free(m_pkey);
}

KvErr OpenTokenKey(const TokenKeyRequest& request, std::unique_ptr<TokenKey>& out) {
    TokenUri parsed;
    KvErr status = ParseTokenUri(request.uri, parsed);
    if (!status.IsOK())
        return status;
    P11KitUri* uri = parsed.Uri();

    const bool wantPrivate = request.use == TokenKeyUse::SIGN;
    CK_ATTRIBUTE* cls = p11_kit_uri_get_attribute(uri, CKA_CLASS);
    if (cls != nullptr && cls->ulValueLen == sizeof(CK_OBJECT_CLASS)) {
        const CK_OBJECT_CLASS c = *static_cast<CK_OBJECT_CLASS*>(cls->pValue);
        const bool ok =
            wantPrivate ? c == CKO_PRIVATE_KEY : (c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY);
        if (!ok)
            return KvErr(
                KvErr::FAILURE, L"ERROR: the PKCS#11 URI \"%ls\" names a %ls, but %ls needs %ls",
                request.uri.c_str(), Pkcs11ClassName(c), wantPrivate ? L"signing" : L"this scheme",
                wantPrivate ? L"the private key (type=private)" : L"an RSA key pair");
    }

    status = ResolveTokenAccess(request, parsed);
    if (!status.IsOK())
        return status;
    const std::string& module = parsed.Module();
    const std::wstring moduleW = Pkcs11Text(module);

    std::unique_ptr<TokenKey> key(new TokenKey());
    key->m_handles.reset(new TokenKey::Handles());
    TokenKey::Handles& h = *key->m_handles;
    ERR_clear_error();
    h.ctx = PKCS11_CTX_new();
    if (h.ctx == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: out of memory for the PKCS#11 context");
    if (PKCS11_CTX_load(h.ctx, module.c_str()) != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: cannot load the PKCS#11 module \"%ls\": %ls",
                     moduleW.c_str(), LastLibp11Text().c_str());
    h.loaded = true;

    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    Pad(info.manufacturerID, h.ctx->manufacturer);
    Pad(info.libraryDescription, h.ctx->description);
    if (!p11_kit_uri_match_module_info(uri, &info))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 module \"%ls\" is not the library the URI \"%ls\" names",
                     moduleW.c_str(), request.uri.c_str());

    if (PKCS11_enumerate_slots(h.ctx, &h.slots, &h.slotCount) != 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 module \"%ls\" cannot list its slots: %ls",
                     moduleW.c_str(), LastLibp11Text().c_str());
    PKCS11_SLOT* slot = nullptr;
    unsigned matches = 0;
    for (unsigned i = 0; i < h.slotCount; ++i) {
        PKCS11_SLOT* s = &h.slots[i];
        if (s->token == nullptr || !s->token->initialized)
            continue;
        if (SlotMatches(uri, s)) {
            ++matches;
            if (slot == nullptr)
                slot = s;
        }
    }
    if (matches == 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: no PKCS#11 token matches the URI \"%ls\" (module \"%ls\")",
                     request.uri.c_str(), moduleW.c_str());
    if (matches > 1)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %u PKCS#11 tokens match the URI \"%ls\": name one with token= or "
                     L"serial=",
                     matches, request.uri.c_str());
    PKCS11_TOKEN* token = slot->token;
    const std::wstring tokenLabel = Pkcs11Text(token->label ? token->label : "");

    if (token->loginRequired && (wantPrivate || !parsed.Pin().empty())) {
        if (parsed.Pin().empty())
            return KvErr(KvErr::FAILURE,
                         L"ERROR: the PKCS#11 token \"%ls\" needs a PIN: give it with --key-pass "
                         L"env:NAME or file:PATH, or pin-source=file:PATH in the URI",
                         tokenLabel.c_str());
        ERR_clear_error();
        if (PKCS11_open_session(slot, 0) != 0 || PKCS11_login(slot, 0, parsed.Pin().c_str()) != 0) {
            const unsigned long reason = LastLibp11Reason();
            if (reason == CKR_PIN_INCORRECT)
                return KvErr(KvErr::FAILURE,
                             L"ERROR: wrong PIN for the PKCS#11 token \"%ls\" (the token refused "
                             L"it)",
                             tokenLabel.c_str());
            if (reason == CKR_PIN_LOCKED)
                return KvErr(KvErr::FAILURE,
                             L"ERROR: the PIN of the PKCS#11 token \"%ls\" is locked",
                             tokenLabel.c_str());
            return KvErr(KvErr::FAILURE, L"ERROR: login to the PKCS#11 token \"%ls\" failed: %ls",
                         tokenLabel.c_str(), LastLibp11Text().c_str());
        }
    }

    const bool hasObjectName = HasAttribute(uri, CKA_LABEL) || HasAttribute(uri, CKA_ID);
    std::wstring objectName = L"\"" + Pkcs11Text(AttributeText(uri, CKA_LABEL)) + L"\"";
    if (!HasAttribute(uri, CKA_LABEL))
        objectName = hasObjectName ? L"(by id)" : L"(any)";
    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    const int listed = wantPrivate ? PKCS11_enumerate_keys(token, &keys, &keyCount)
                                   : PKCS11_enumerate_public_keys(token, &keys, &keyCount);
    if (listed != 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: cannot list the keys of the PKCS#11 token \"%ls\": %ls",
                     tokenLabel.c_str(), LastLibp11Text().c_str());
    PKCS11_KEY* found = nullptr;
    unsigned keyMatches = 0;
    for (unsigned i = 0; i < keyCount; ++i) {
        if (KeyMatches(uri, keys[i])) {
            ++keyMatches;
            if (found == nullptr)
                found = &keys[i];
        }
    }
    const wchar_t* kind = wantPrivate ? L"private key" : L"public key";
    if (keyMatches == 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 token \"%ls\" holds no %ls object %ls matching the URI "
                     L"\"%ls\"",
                     tokenLabel.c_str(), kind, objectName.c_str(), request.uri.c_str());
    if (keyMatches > 1)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %u %ls objects of the PKCS#11 token \"%ls\" match the URI \"%ls\": "
                     L"name one with object= or id=",
                     keyMatches, kind, tokenLabel.c_str(), request.uri.c_str());
    if (PKCS11_get_key_type(found) != EVP_PKEY_RSA)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the %ls object %ls of the PKCS#11 token \"%ls\" is not an RSA key",
                     kind, objectName.c_str(), tokenLabel.c_str());

    key->m_pkey = wantPrivate ? PKCS11_get_private_key(found) : PKCS11_get_public_key(found);
    if (key->m_pkey == nullptr)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the %ls object %ls of the PKCS#11 token \"%ls\" cannot be used: %ls",
                     kind, objectName.c_str(), tokenLabel.c_str(), LastLibp11Text().c_str());
    key->m_description = L"object " + objectName + L" in PKCS#11 token \"" + tokenLabel + L"\"";
    ERR_clear_error();
    out = std::move(key);
    return KvErr();
}

KvErr LoadTokenKey(const TokenKeyRequest& request, Key& key) {
    std::unique_ptr<TokenKey> token;
    KvErr status = OpenTokenKey(request, token);
    if (!status.IsOK())
        return status;
    // The Key holds its own reference; the token's goes with the module, after it.
    EVP_PKEY* pkey = token->PKey();
    if (EVP_PKEY_up_ref(pkey) != 1)
        return KvErr(KvErr::FAILURE, L"ERROR: the key in the PKCS#11 token cannot be used");
    const std::wstring name = token->Description();
    key.Reset(pkey, request.use == TokenKeyUse::SIGN, name,
              std::shared_ptr<void>(std::move(token)));
    return KvErr();
}

} // namespace crypto
} // namespace fwpost
