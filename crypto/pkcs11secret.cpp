#include "crypto/pkcs11secret.h"

#include "crypto/pkcs11session.h"

#include "support/fileutil.h"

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
    need.use = p.decrypt ? CKF_DECRYPT : CKF_ENCRYPT;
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
        if (p.decrypt)
            need.mechs.pop_back(); // the stream to decrypt has no padding
        need.keyType = CKK_AES;
        break;
    default:
        need.mechs = {CKM_AES_CFB128};
        need.keyType = CKK_AES;
        break;
    }
    return KvErr();
}

using Session = TokenSession;

// The one secret key the URI names, of the type and length `need` asks for.
KvErr FindKey(Session& s, const TokenUri& uri, const Need& need, CK_OBJECT_HANDLE& key) {
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    std::vector<CK_OBJECT_HANDLE> found;
    KvErr status = FindTokenObjects(s, ObjectTemplate(uri, &secret), found);
    if (!status.IsOK())
        return status;
    if (found.empty()) {
        // Say what the URI does name, if anything: an RSA key given for HMAC is a common slip.
        std::vector<CK_OBJECT_HANDLE> any;
        status = FindTokenObjects(s, ObjectTemplate(uri, nullptr), any);
        if (!status.IsOK())
            return status;
        CK_OBJECT_CLASS cls = 0;
        if (!any.empty() && ReadTokenAttribute(s, any.front(), CKA_CLASS, cls))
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
    if (!ReadTokenAttribute(s, key, CKA_KEY_TYPE, type))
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
        ReadTokenAttribute(s, key, CKA_VALUE_LEN, length) && length != need.keyLength)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" has %lu bytes, but "
                     L"%ls needs %zu bytes",
                     ObjectName(uri).c_str(), s.token.c_str(), static_cast<unsigned long>(length),
                     need.scheme.c_str(), need.keyLength);
    CK_BBOOL allowed = CK_TRUE;
    const CK_ATTRIBUTE_TYPE permit = need.use == CKF_SIGN      ? CKA_SIGN
                                     : need.use == CKF_DECRYPT ? CKA_DECRYPT
                                                               : CKA_ENCRYPT;
    if (ReadTokenAttribute(s, key, permit, allowed) && allowed != CK_TRUE)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" may not be used to "
                     L"%ls (%ls is false)",
                     ObjectName(uri).c_str(), s.token.c_str(),
                     need.use == CKF_SIGN      ? L"sign"
                     : need.use == CKF_DECRYPT ? L"decrypt"
                                               : L"encrypt",
                     need.use == CKF_SIGN      ? L"CKA_SIGN"
                     : need.use == CKF_DECRYPT ? L"CKA_DECRYPT"
                                               : L"CKA_ENCRYPT");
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
        ModuleCallGuard guard;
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
        ModuleCallGuard guard;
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
        ModuleCallGuard guard;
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
                     m_scheme.c_str(), m_session->token.c_str(), TokenReturnText(rv).c_str());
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
    CK_ATTRIBUTE* cls = p11_kit_uri_get_attribute(parsed.Uri(), CKA_CLASS);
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
    std::shared_ptr<Session> session;
    status = OpenTokenSession(request.uri, parsed, true, session);
    if (!status.IsOK())
        return status;
    ModuleCallGuard guard;
    const CK_SLOT_ID slot = session->slot;

    std::unique_ptr<TokenSecretKey> key(new TokenSecretKey());
    status = FindKey(*session, parsed, need, key->m_object);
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
    std::string label;
    ReadTokenBytes(*session, key->m_object, CKA_LABEL, label);
    key->m_description =
        (label.empty() ? std::wstring(L"secret key") : L"object \"" + Pkcs11Text(label) + L"\"") +
        L" in PKCS#11 token \"" + session->token + L"\"";
    key->m_session = std::move(session);
    out = std::move(key);
    return KvErr();
}

KvErr TokenSecretKey::Mac(const ByteChain& data, Bytes& out) {
    ModuleCallGuard guard;
    out.clear();
    Session& s = *m_session;
    CK_MECHANISM mechanism = {m_mechanism, nullptr, 0};
    const std::wstring scheme =
        m_purpose.mac == SecureMacType::HMAC
            ? L"HMAC-" + Pkcs11Text(HashName(m_purpose.hash))
            : L"CMAC-AES-" + std::to_wstring(CipherKeyLength(CmacCipher(m_purpose.mac)) * 8);
    auto failure = [&](CK_RV rv) {
        return KvErr(KvErr::FAILURE, L"ERROR: %ls in the PKCS#11 token \"%ls\" failed: %ls",
                     scheme.c_str(), s.token.c_str(), TokenReturnText(rv).c_str());
    };
    CK_RV rv = s.F()->C_SignInit(s.handle, &mechanism, m_object);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls in the PKCS#11 token \"%ls\" cannot start (%ls): %ls",
                     scheme.c_str(), s.token.c_str(), MechanismName(m_mechanism).c_str(),
                     TokenReturnText(rv).c_str());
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
    ModuleCallGuard guard;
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
                     TokenReturnText(rv).c_str());
    engine.reset(new TokenCipher(m_session, BlockSizeOf(cipher), m_padInProcess, scheme));
    return KvErr();
}

KvErr TokenSecretKey::DecryptUnpadded(ByteView iv, ByteView data, Bytes& out) {
    ModuleCallGuard guard;
    out.clear();
    const CipherType cipher = m_purpose.cipher;
    const std::wstring scheme = Pkcs11Text(CipherName(cipher));
    if (CipherUsesIv(cipher) ? iv.size != 16 : iv.size != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls needs %ls initialization vector", scheme.c_str(),
                     CipherUsesIv(cipher) ? L"a 16-byte" : L"no");
    const size_t block = BlockSizeOf(cipher);
    if (data.size % block != 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls data of %zu bytes is not a whole number of blocks",
                     scheme.c_str(), data.size);
    Session& s = *m_session;
    std::vector<uint8_t> parameter(iv.data, iv.data + iv.size);
    CK_MECHANISM mechanism = {m_mechanism, parameter.empty() ? nullptr : parameter.data(),
                              parameter.size()};
    CK_RV rv = s.F()->C_DecryptInit(s.handle, &mechanism, m_object);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls decryption in the PKCS#11 token \"%ls\" cannot start (%ls): %ls",
                     scheme.c_str(), s.token.c_str(), MechanismName(m_mechanism).c_str(),
                     TokenReturnText(rv).c_str());
    auto failure = [&](CK_RV why) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls decryption in the PKCS#11 token \"%ls\" failed: %ls",
                     scheme.c_str(), s.token.c_str(), TokenReturnText(why).c_str());
    };
    // Pieces of at most this size go to the token, which may be across a network.
    constexpr size_t PIECE = 64 << 10;
    for (size_t done = 0; done < data.size;) {
        const size_t n = std::min(PIECE, data.size - done);
        const size_t at = out.size();
        out.resize(at + n + 2 * block);
        CK_ULONG got = out.size() - at;
        rv = s.F()->C_DecryptUpdate(s.handle, const_cast<uint8_t*>(data.data + done), n,
                                    out.data() + at, &got);
        if (rv != CKR_OK)
            return failure(rv);
        out.resize(at + got);
        done += n;
    }
    const size_t at = out.size();
    out.resize(at + 2 * block + 16);
    CK_ULONG got = out.size() - at;
    rv = s.F()->C_DecryptFinal(s.handle, out.data() + at, &got);
    if (rv != CKR_OK)
        return failure(rv);
    out.resize(at + got);
    return KvErr();
}

} // namespace crypto
} // namespace fwpost
