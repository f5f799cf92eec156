/*
 * Turns a "pkcs11:" URI into an RSA key whose private operations run inside a PKCS#11 token.
 * ParseTokenUri has to run first: it checks the URI. ResolveTokenAccess then reads the PIN and
 * picks the module, since both need the parsed attributes. OpenTokenKey opens a session, finds
 * exactly one matching object and rebuilds its public half as an OpenSSL key. It keeps the session
 * only for signing. Sign and Decrypt call the module's CKM_RSA_PKCS functions under a
 * ModuleCallGuard, and LoadTokenKey hands the result to a Key, sharing the TokenKey as its
 * operations only when it is private.
 */
#include "crypto/pkcs11key.h"

#include "crypto/pkcs11session.h"
#include "support/fileutil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <p11-kit/uri.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <unistd.h>
#include <vector>

using binforge::KvErr;

#ifndef FWPOST_P11KIT_PROXY
// Default module names, used unless the build defines these macros.
#define FWPOST_P11KIT_PROXY "p11-kit-proxy.so"
#endif
#ifndef FWPOST_P11KIT_MODULE_DIR
#define FWPOST_P11KIT_MODULE_DIR "/usr/lib/pkcs11"
#endif

namespace fwpost {
namespace crypto {

// Any class but these four, including vendor classes, reads as "data object".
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

// Text the conversion refuses becomes "?", so building a message never fails on bytes from a
// module or a URI.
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

// Every failure gives an empty result: text that does not convert, a URI that does not parse, no
// pin-source, or a pin-source that is not a file.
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
    // Only the scheme is checked here, compared case-insensitively, so "PKCS11:token=fw" counts.
    // Nothing after the colon is parsed.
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
    // Example: "p11-kit-client.so" becomes "/usr/lib/pkcs11/p11-kit-client.so" when that file
    // exists, else it stays bare for the loader's own search.
    const std::string inModuleDir = std::string(FWPOST_P11KIT_MODULE_DIR) + "/" + module;
    return ::access(inModuleDir.c_str(), F_OK) == 0 ? inModuleDir : module;
}

std::string ChoosePkcs11Module(const std::wstring& moduleOption, const char* envValue,
                               const std::string& uriModulePath) {
    if (!moduleOption.empty())
        return ResolveModuleName(binforge::wstr_to_str(moduleOption));
    // An environment variable that is set but empty counts as not set.
    if (envValue != nullptr && *envValue != '\0')
        return ResolveModuleName(envValue);
    if (!uriModulePath.empty())
        return ResolveModuleName(uriModulePath);
    // The proxy's path is returned as it stands, without ResolveModuleName.
    return ProxyModulePath();
}

// m_uri is null when p11_kit_uri_new fails; ParseTokenUri checks this before using it.
TokenUri::TokenUri() : m_uri(p11_kit_uri_new()) {}

// The PIN's bytes are overwritten before the string's storage is released.
TokenUri::~TokenUri() {
    p11_kit_uri_free(m_uri);
    if (!m_pin.empty())
        OPENSSL_cleanse(&m_pin[0], m_pin.size());
}

KvErr ParseTokenUri(const std::wstring& text, TokenUri& out) {
    std::string uriText;
    // Text that does not convert is refused before p11-kit sees it, and the message does not
    // repeat it.
    if (!binforge::try_wstr_to_str(text, uriText))
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 URI given with --key is not ASCII text");
    if (out.m_uri == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: out of memory");
    const int rc = p11_kit_uri_parse(uriText.c_str(), P11_KIT_URI_FOR_ANY, out.m_uri);
    // The message gives only p11-kit's reason, not the URI text.
    if (rc != P11_KIT_URI_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 URI given with --key is not valid: %ls",
                     Pkcs11Text(p11_kit_uri_message(rc)).c_str());
    P11KitUri* uri = out.m_uri;
    // The checks run in this order and the first failure is returned. The URI is echoed only at
    // the next check, after pin-value has been ruled out.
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
    // A copy, so the request stays unchanged. --key-pass wins, and the URI's pin-source is used
    // only when none was given.
    PassSource pinSource = request.pin;
    if (pinSource.kind == PassSource::Kind::NONE && p11_kit_uri_get_pin_source(uri) != nullptr) {
        KvErr r = PinSourceToPassSource(p11_kit_uri_get_pin_source(uri), pinSource);
        if (!r.IsOK())
            return r;
    }
    // When neither source is given, m_pin stays empty and no PIN is read here.
    if (pinSource.kind != PassSource::Kind::NONE) {
        KvErr r = ReadPassphrase(pinSource, parsed.m_pin);
        if (!r.IsOK())
            return r;
        // An empty PIN file is refused rather than passed to the token.
        if (parsed.m_pin.empty())
            return KvErr(KvErr::FAILURE, L"ERROR: the PIN for the PKCS#11 key is empty (%ls)",
                         pinSource.name.c_str());
    }
    const char* uriModule = p11_kit_uri_get_module_path(uri);
    // The environment variable is read here, at each resolve.
    parsed.m_module = ChoosePkcs11Module(request.moduleOption, std::getenv("FWPOST_PKCS11_MODULE"),
                                         uriModule ? uriModule : "");
    return KvErr();
}

namespace {

// Deleters for unique_ptr, so every early return below frees what was built so far.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// The public key of a modulus and an exponent as the token gives them (big-endian).
EVP_PKEY* RsaPublicKey(const std::string& modulus, const std::string& exponent) {
    // BN_bin2bn reads the bytes as an unsigned big-endian number. OpenTokenKey refuses an empty
    // modulus or exponent before calling here.
    std::unique_ptr<BIGNUM, BnFree> n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                  static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                  static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    // A failed allocation or push returns null; the unique_ptrs free the partial objects.
    if (!n || !e || !build ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    // The key is built as a public key only. The caller owns the returned EVP_PKEY.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return pkey;
}

// How the URI names the object in the key's description.
std::wstring Described(P11KitUri* uri) {
    // A label value carries no terminating NUL, so ulValueLen bounds the copy.
    CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(uri, CKA_LABEL);
    if (label != nullptr)
        return L"\"" +
               Pkcs11Text(std::string(static_cast<const char*>(label->pValue), label->ulValueLen)) +
               L"\"";
    return p11_kit_uri_get_attribute(uri, CKA_ID) != nullptr ? L"(by id)" : L"(any)";
}

// The objects of class `cls` that the URI names.
KvErr FindKeys(TokenSession& s, const TokenUri& uri, CK_OBJECT_CLASS cls,
               std::vector<CK_OBJECT_HANDLE>& found) {
    // cls is passed by address, so it must live through the search. OpenTokenKey may search one
    // URI under two classes.
    return FindTokenObjects(s, ObjectTemplate(uri, &cls), found);
}

} // namespace

TokenKey::~TokenKey() {
    // Only the public half is freed here; the shared session releases its own reference.
    EVP_PKEY_free(m_pkey);
}

KvErr TokenKey::Sign(ByteView block, Bytes& signature) {
    signature.clear();
    // A key read for ENCRYPT or VERIFY holds no session, so it refuses to sign.
    if (m_session == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: the public key %ls cannot sign",
                     m_description.c_str());
    ModuleCallGuard guard;
    TokenSession& s = *m_session;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = s.F()->C_SignInit(s.handle, &mechanism, m_object);
    // The output buffer has the modulus size in bytes (256 for a 2048-bit key). length passes that
    // size in and gets the written length back, and the buffer is trimmed to it below.
    Bytes result(static_cast<size_t>(EVP_PKEY_get_size(m_pkey)));
    CK_ULONG length = result.size();
    // C_Sign runs only after C_SignInit succeeded, so one error path covers both. The token pads
    // block by PKCS#1 v1.5 but does not hash it.
    if (rv == CKR_OK)
        rv = s.F()->C_Sign(s.handle, const_cast<uint8_t*>(block.data), block.size, result.data(),
                           &length);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: RSASSA-PKCS1-v1_5 signature (CKM_RSA_PKCS) in the PKCS#11 token "
                     L"\"%ls\" failed: %ls",
                     s.token.c_str(), TokenReturnText(rv).c_str());
    result.resize(length);
    // The signature is cleared at entry and set only here, so a failure leaves it empty.
    signature.swap(result);
    return KvErr();
}

KvErr TokenKey::Decrypt(ByteView data, Bytes& plain, bool& dataRefused) {
    plain.clear();
    // dataRefused stays false when C_DecryptInit fails; only C_Decrypt's result can set it.
    dataRefused = false;
    if (m_session == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: the public key %ls cannot decrypt",
                     m_description.c_str());
    ModuleCallGuard guard;
    TokenSession& s = *m_session;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = s.F()->C_DecryptInit(s.handle, &mechanism, m_object);
    Bytes result(static_cast<size_t>(EVP_PKEY_get_size(m_pkey)));
    CK_ULONG length = result.size();
    if (rv == CKR_OK) {
        rv = s.F()->C_Decrypt(s.handle, const_cast<uint8_t*>(data.data), data.size, result.data(),
                              &length);
        // Tokens say "bad padding" in different words (SoftHSM: CKR_GENERAL_ERROR); what is
        // certainly no fault of the data is the token or its connection failing.
        dataRefused = rv != CKR_OK && rv != CKR_DEVICE_ERROR && rv != CKR_DEVICE_REMOVED &&
                      rv != CKR_DEVICE_MEMORY && rv != CKR_TOKEN_NOT_PRESENT &&
                      rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED &&
                      rv != CKR_HOST_MEMORY && rv != CKR_CRYPTOKI_NOT_INITIALIZED &&
                      rv != CKR_USER_NOT_LOGGED_IN;
    }
    if (rv != CKR_OK) {
        // The buffer may hold partial plaintext, so it is wiped before the error returns.
        OPENSSL_cleanse(result.data(), result.size());
        return KvErr(KvErr::FAILURE,
                     L"ERROR: RSAES-PKCS1-v1_5 decryption (CKM_RSA_PKCS) in the PKCS#11 token "
                     L"\"%ls\" failed: %ls",
                     s.token.c_str(), TokenReturnText(rv).c_str());
    }
    result.resize(length);
    plain.swap(result);
    return KvErr();
}

KvErr OpenTokenKey(const TokenKeyRequest& request, std::unique_ptr<TokenKey>& out) {
    TokenUri parsed;
    KvErr status = ParseTokenUri(request.uri, parsed);
    if (!status.IsOK())
        return status;
    P11KitUri* uri = parsed.Uri();

    // Only SIGN needs the private key; ENCRYPT and VERIFY take a public key.
    const bool wantPrivate = request.use == TokenKeyUse::SIGN;
    CK_OBJECT_CLASS named = 0;
    CK_ATTRIBUTE* cls = p11_kit_uri_get_attribute(uri, CKA_CLASS);
    // A class attribute of the wrong length is ignored, leaving named at 0 as if the URI gave no
    // type.
    if (cls != nullptr && cls->ulValueLen == sizeof(CK_OBJECT_CLASS)) {
        named = *static_cast<CK_OBJECT_CLASS*>(cls->pValue);
        // This runs before any module is loaded. Example: type=public for SIGN is refused, while
        // type=private for VERIFY is accepted and its public half is used.
        const bool ok = wantPrivate ? named == CKO_PRIVATE_KEY
                                    : (named == CKO_PUBLIC_KEY || named == CKO_PRIVATE_KEY);
        if (!ok)
            return KvErr(KvErr::FAILURE,
                         L"ERROR: the PKCS#11 URI \"%ls\" names a %ls, but %ls needs %ls",
                         request.uri.c_str(), Pkcs11ClassName(named),
                         wantPrivate ? L"signing" : L"this scheme",
                         wantPrivate ? L"the private key (type=private)" : L"an RSA key pair");
    }

    status = ResolveTokenAccess(request, parsed);
    if (!status.IsOK())
        return status;
    std::shared_ptr<TokenSession> session;
    // The session opens only after the PIN was read and the module chosen.
    status = OpenTokenSession(request.uri, parsed, wantPrivate, session);
    if (!status.IsOK())
        return status;
    ModuleCallGuard guard;
    TokenSession& s = *session;

    // The public key: its own object, else the public half of the private key object (which
    // a token may show only after login).
    CK_OBJECT_CLASS found =
        wantPrivate || named == CKO_PRIVATE_KEY ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    std::vector<CK_OBJECT_HANDLE> keys;
    status = FindKeys(s, parsed, found, keys);
    // The fallback runs only when the URI names no class and the use is not signing. Example:
    // VERIFY with no type and no public object searches private keys. If that also finds none, the
    // message still speaks of a public key. A failed first search gets no fallback.
    if (status.IsOK() && keys.empty() && named == 0 && !wantPrivate) {
        found = CKO_PRIVATE_KEY;
        status = FindKeys(s, parsed, found, keys);
        if (keys.empty())
            found = CKO_PUBLIC_KEY;
    }
    if (!status.IsOK())
        return status;
    const wchar_t* kind = Pkcs11ClassName(found);
    const std::wstring objectName = Described(uri);
    // Zero and several matches are both refused, so exactly one object is used.
    if (keys.empty())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 token \"%ls\" holds no %ls object%ls matching the URI "
                     L"\"%ls\"%ls",
                     s.token.c_str(), kind, ObjectName(parsed).c_str(), request.uri.c_str(),
                     s.loggedIn ? L"" : L" (a private one shows only after login with the PIN)");
    if (keys.size() > 1)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %zu %ls objects of the PKCS#11 token \"%ls\" match the URI \"%ls\": "
                     L"name one with object= or id=",
                     keys.size(), kind, s.token.c_str(), request.uri.c_str());
    const CK_OBJECT_HANDLE object = keys.front();
    CK_KEY_TYPE type = 0;
    // A failed attribute read is treated like a key type other than RSA.
    if (!ReadTokenAttribute(s, object, CKA_KEY_TYPE, type) || type != CKK_RSA)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the %ls object %ls of the PKCS#11 token \"%ls\" is not an RSA key",
                     kind, objectName.c_str(), s.token.c_str());
    std::string modulus;
    std::string exponent;
    // Empty values are refused here, before RsaPublicKey builds a key from them.
    if (!ReadTokenBytes(s, object, CKA_MODULUS, modulus) ||
        !ReadTokenBytes(s, object, CKA_PUBLIC_EXPONENT, exponent) || modulus.empty() ||
        exponent.empty())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the %ls object %ls of the PKCS#11 token \"%ls\" does not show its "
                     L"modulus and public exponent",
                     kind, objectName.c_str(), s.token.c_str());

    std::unique_ptr<TokenKey> key(new TokenKey());
    key->m_pkey = RsaPublicKey(modulus, exponent);
    if (key->m_pkey == nullptr)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the %ls object %ls of the PKCS#11 token \"%ls\" is not a usable RSA "
                     L"key",
                     kind, objectName.c_str(), s.token.c_str());
    key->m_description = L"object " + objectName + L" in PKCS#11 token \"" + s.token + L"\"";
    // Only a private key keeps the session and the handle. For a public key the session reference
    // is dropped when this function returns, and m_object stays 0.
    if (wantPrivate) {
        key->m_object = object;
        key->m_session = std::move(session);
    }
    out = std::move(key);
    return KvErr();
}

KvErr LoadTokenKey(const TokenKeyRequest& request, Key& key) {
    std::unique_ptr<TokenKey> token;
    KvErr status = OpenTokenKey(request, token);
    if (!status.IsOK())
        return status;
    // The Key holds its own reference to the public half.
    EVP_PKEY* pkey = token->PKey();
    // The Key and the TokenKey each own one reference, because the TokenKey's destructor frees its
    // own. For a public key that destructor runs when this function returns.
    if (EVP_PKEY_up_ref(pkey) != 1)
        return KvErr(KvErr::FAILURE, L"ERROR: the key in the PKCS#11 token cannot be used");
    // Copied before the token may be moved away below.
    const std::wstring name = token->Description();
    std::shared_ptr<TokenRsaOperations> operations;
    if (token->IsPrivate())
        operations = std::shared_ptr<TokenRsaOperations>(std::move(token));
    key.Reset(pkey, name, std::move(operations));
    return KvErr();
}

} // namespace crypto
} // namespace fwpost
