/*
 * Opens a secret key held in a PKCS#11 token and uses it for HMAC, AES-CMAC or symmetric
 * encryption and decryption. OpenTokenSecretKey first turns the purpose into a Need: a scheme
 * name, mechanisms in order of preference, the permission the key must carry, and the key type and
 * length. It then finds exactly one matching secret key, picks the first mechanism the token
 * offers, and stores the key handle, mechanism, chaining and padding choice in a TokenSecretKey.
 * Mac, StartEncrypt and DecryptUnpadded later run on the shared session. When the token lacks
 * CMAC, CBC or CFB, those modes are built here on top of the token's AES-ECB through EcbBlocks,
 * and buffers holding plain bytes or key-derived values are wiped with OPENSSL_cleanse.
 */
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

// Readable key type for error messages; all five SHA HMAC key types collapse to "HMAC", and any
// type not listed gives "unknown".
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

// A mechanism the token may offer for the purpose, and how the scheme is made of it.
struct Choice {
    CK_MECHANISM_TYPE mech = 0;
    CK_FLAGS use = 0; // what the mechanism must be offered for: CKF_SIGN, CKF_ENCRYPT, ...
    // NONE means the token's mechanism does the whole scheme; CBC, CFB and CMAC mean this file
    // does the chaining around the token's ECB encryption.
    Chaining via = Chaining::NONE;
};

// What the purpose needs of the token.
struct Need {
    std::wstring scheme;       // "HMAC-SHA-256", "CMAC-AES-128", "AES-128-CBC"
    std::vector<Choice> mechs; // in order of preference
    CK_FLAGS use = 0;          // CKF_SIGN or CKF_ENCRYPT
    // When true, FindKey accepts a generic secret or any listed HMAC key type, and keyType is
    // ignored.
    bool hmac = false;
    CK_KEY_TYPE keyType = 0; // for the ciphers
    // FindKey compares this with CKA_VALUE_LEN only for AES and generic secret keys.
    size_t keyLength = 0;    // bytes; 0 when not checked
};

// Checks the purpose in a fixed order: HMAC first, then a CMAC MAC type, then a symmetric cipher.
// It fails when HMAC names a hash outside the table, or when neither MAC nor cipher is set.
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
        // Linear search of the table; a hash without an entry falls through to the failure below.
        for (const auto& h : hmacs)
            if (h.hash == p.hash) {
                need.scheme = L"HMAC-" + Pkcs11Text(HashName(p.hash));
                // HMAC has a single mechanism and no ECB fallback, so a token without it fails in
                // ChooseMechanism.
                need.mechs = {{h.mech, CKF_SIGN, Chaining::NONE}};
                // keyLength stays 0, so no length check is made for HMAC keys.
                need.use = CKF_SIGN;
                need.hmac = true;
                return KvErr();
            }
        return KvErr(KvErr::FAILURE, L"No hash type specified");
    }
    const CipherType cmac = CmacCipher(p.mac);
    if (cmac != CipherType::UNSPECIFIED) {
        // The scheme name carries the key length in bits, e.g. a 16-byte key length gives
        // "CMAC-AES-128".
        need.scheme = L"CMAC-AES-" + std::to_wstring(CipherKeyLength(cmac) * 8);
        // The token's AES in ECB mode serves where it has no CMAC (p11-kit's RPC carries none).
        need.mechs = {{CKM_AES_CMAC, CKF_SIGN, Chaining::NONE},
                      {CKM_AES_ECB, CKF_ENCRYPT, Chaining::CMAC}};
        // FindKey checks CKA_SIGN from this, whichever of the two mechanisms ChooseMechanism later
        // picks.
        need.use = CKF_SIGN;
        need.keyType = CKK_AES;
        need.keyLength = CipherKeyLength(cmac);
        return KvErr();
    }
    if (!IsSymmetricCipher(p.cipher))
        return KvErr(KvErr::FAILURE, L"No encryption type specified");
    need.scheme = Pkcs11Text(CipherWord(p.cipher));
    // The direction decides which permission attribute FindKey reads: CKA_DECRYPT or CKA_ENCRYPT.
    need.use = p.decrypt ? CKF_DECRYPT : CKF_ENCRYPT;
    // Set for every cipher, but FindKey only compares it for AES keys, so DES lengths are not
    // checked.
    need.keyLength = CipherKeyLength(p.cipher);
    switch (p.cipher) {
    case CipherType::DES_ECB:
        need.mechs = {{CKM_DES_ECB, need.use, Chaining::NONE}};
        need.keyType = CKK_DES;
        break;
    case CipherType::TDES_ECB:
        need.mechs = {{CKM_DES3_ECB, need.use, Chaining::NONE}};
        need.keyType = CKK_DES3;
        break;
    case CipherType::AES_128_ECB:
    case CipherType::AES_192_ECB:
    case CipherType::AES_256_ECB:
        need.mechs = {{CKM_AES_ECB, need.use, Chaining::NONE}};
        need.keyType = CKK_AES;
        break;
    case CipherType::AES_128_CBC:
    case CipherType::AES_192_CBC:
    case CipherType::AES_256_CBC:
        // Any gives the same bytes: the plain mode with the padding added here, the token's
        // padding mode, or the token's ECB mode with the chaining done here.
        if (p.decrypt) // the stream to decrypt has no padding
            need.mechs = {{CKM_AES_CBC, CKF_DECRYPT, Chaining::NONE},
                          {CKM_AES_ECB, CKF_DECRYPT, Chaining::CBC}};
        else
            need.mechs = {{CKM_AES_CBC, CKF_ENCRYPT, Chaining::NONE},
                          {CKM_AES_CBC_PAD, CKF_ENCRYPT, Chaining::NONE},
                          {CKM_AES_ECB, CKF_ENCRYPT, Chaining::CBC}};
        need.keyType = CKK_AES;
        break;
    // Any other cipher that IsSymmetricCipher accepts lands here and is treated as AES CFB-128.
    default:
        // CFB runs the block cipher forwards both ways: its ECB encryption serves for both.
        need.mechs = {{CKM_AES_CFB128, need.use, Chaining::NONE},
                      {CKM_AES_ECB, CKF_ENCRYPT, Chaining::CFB}};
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
    // First search: objects matching the URI, narrowed to the secret-key class.
    KvErr status = FindTokenObjects(s, ObjectTemplate(uri, &secret), found);
    if (!status.IsOK())
        return status;
    if (found.empty()) {
        // Say what the URI does name, if anything: an RSA key given for HMAC is a common slip.
        std::vector<CK_OBJECT_HANDLE> any;
        // Second search without the class, only to say what the URI does match.
        status = FindTokenObjects(s, ObjectTemplate(uri, nullptr), any);
        if (!status.IsOK())
            return status;
        CK_OBJECT_CLASS cls = 0;
        // Only the first match's class is reported; when it cannot be read, the general "no secret
        // key" message follows.
        if (!any.empty() && ReadTokenAttribute(s, any.front(), CKA_CLASS, cls))
            return KvErr(KvErr::FAILURE,
                         L"ERROR: the object%ls in the PKCS#11 token \"%ls\" is a %ls, but %ls "
                         L"needs a secret key",
                         ObjectName(uri).c_str(), s.token.c_str(), Pkcs11ClassName(cls),
                         need.scheme.c_str());
        // The login hint appears only when the session is not logged in.
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 token \"%ls\" holds no secret key object%ls%ls",
                     s.token.c_str(), ObjectName(uri).c_str(),
                     s.loggedIn ? L"" : L" (a private one shows only after login with the PIN)");
    }
    // Several matches fail rather than picking one at random, e.g. 2 keys sharing a label.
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
    // SHA-512/224 and SHA-512/256 HMAC key types are not in this list, so such keys fail the check
    // below.
    const bool hmacType = type == CKK_GENERIC_SECRET || type == CKK_SHA_1_HMAC ||
                          type == CKK_SHA224_HMAC || type == CKK_SHA256_HMAC ||
                          type == CKK_SHA384_HMAC || type == CKK_SHA512_HMAC;
    // For HMAC any accepted type passes whatever the hash; for ciphers and CMAC the type must
    // equal need.keyType exactly.
    if (need.hmac ? !hmacType : type != need.keyType)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" is of type %ls, but "
                     L"%ls needs a key of type %ls",
                     ObjectName(uri).c_str(), s.token.c_str(), KeyTypeName(type),
                     need.scheme.c_str(),
                     need.hmac ? L"generic secret (or HMAC)" : KeyTypeName(need.keyType));
    CK_ULONG length = 0;
    // Fails only on a readable length that differs; e.g. CMAC-AES-256 needs 32 and a 16-byte AES
    // key fails. A zero need, another key type or an unreadable attribute skips the check.
    if (need.keyLength != 0 && (type == CKK_AES || type == CKK_GENERIC_SECRET) &&
        ReadTokenAttribute(s, key, CKA_VALUE_LEN, length) && length != need.keyLength)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the secret key%ls in the PKCS#11 token \"%ls\" has %lu bytes, but "
                     L"%ls needs %zu bytes",
                     ObjectName(uri).c_str(), s.token.c_str(), static_cast<unsigned long>(length),
                     need.scheme.c_str(), need.keyLength);
    // Starts true, so a permission attribute the token will not report does not fail here.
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
KvErr ChooseMechanism(Session& s, CK_SLOT_ID slot, const Need& need, Choice& choice) {
    // Tries the mechanisms in order of preference; a failing C_GetMechanismInfo just moves on, and
    // the flags must include the use that choice needs.
    for (const Choice& c : need.mechs) {
        CK_MECHANISM_INFO info;
        if (s.F()->C_GetMechanismInfo(slot, c.mech, &info) == CKR_OK && (info.flags & c.use)) {
            choice = c;
            return KvErr();
        }
    }
    // The error lists every tried mechanism, e.g. "CKM_AES_CMAC or CKM_AES_ECB".
    std::wstring names;
    for (const Choice& c : need.mechs)
        names += (names.empty() ? L"" : L" or ") + MechanismName(c.mech);
    return KvErr(KvErr::FAILURE,
                 L"ERROR: the PKCS#11 token \"%ls\" does not offer %ls, which %ls with a key in "
                 L"the token needs",
                 s.token.c_str(), names.c_str(), need.scheme.c_str());
}

// Block size used for holding back and padding: 8 for DES, 16 for AES, and 1 for CFB, which needs
// neither.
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
    // `padHere` is true for mechanisms that do not pad themselves. The token operation must
    // already be started with C_EncryptInit on this session.
    TokenCipher(std::shared_ptr<Session> session, size_t block, bool padHere, std::wstring scheme)
        : m_session(std::move(session)), m_block(block), m_padHere(padHere),
          m_scheme(std::move(scheme)) {}
    // Ends the token's encryption when Final was not reached and no error ended it, so the session
    // can start another operation.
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

    // Adds input to m_held and sends only its whole blocks, keeping the rest for later. E.g. block
    // 16 with 5 held and 40 new: 45 bytes, 32 are sent and 13 kept.
    KvErr Update(ByteView in, Bytes& out) override {
        ModuleCallGuard guard;
        // Pieces of at most this size go to the token, which may be across a network.
        constexpr size_t PIECE = 64 << 10;
        m_held.insert(m_held.end(), in.data, in.data + in.size);
        const size_t whole = m_held.size() - m_held.size() % m_block;
        size_t done = 0;
        while (done < whole) {
            // Rounds the piece down to whole blocks; 65536 is already a multiple of 16, 8 and 1,
            // so pieces stay 64 KiB.
            const size_t part = std::min(PIECE - PIECE % m_block, whole - done);
            KvErr status = Call(m_held.data() + done, part, out);
            if (!status.IsOK())
                return status;
            done += part;
        }
        // Wipes the copy of plain bytes already sent before dropping them from the buffer.
        OPENSSL_cleanse(m_held.data(), done);
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(done));
        return KvErr();
    }

    // Pads here only for mechanisms without their own padding and with a real block. CBC_PAD pads
    // in the token, and CFB (block 1) needs none.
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
        // Set before C_EncryptFinal, so the destructor does not end the operation a second time
        // even if this call fails.
        m_finished = true;
        const size_t at = out.size();
        // Room for whatever the token holds back, which is at most a block or so for a padding
        // mechanism.
        out.resize(at + 2 * m_block + 16);
        CK_ULONG n = out.size() - at;
        const CK_RV rv = m_session->F()->C_EncryptFinal(m_session->handle, out.data() + at, &n);
        out.resize(rv == CKR_OK ? at + n : at);
        if (rv != CKR_OK)
            return Failure(rv);
        return KvErr();
    }

private:
    // Gives the token room for the input plus two blocks, then shrinks `out` to the bytes written.
    // On failure it shrinks back to where it began.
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

    // Error text naming the scheme, the token and the token's return code.
    KvErr Failure(CK_RV rv) const {
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls encryption in the PKCS#11 token \"%ls\" failed: %ls",
                     m_scheme.c_str(), m_session->token.c_str(), TokenReturnText(rv).c_str());
    }

    std::shared_ptr<Session> m_session;
    size_t m_block;
    bool m_padHere;
    std::wstring m_scheme;
    // Bytes past the last whole block, kept until the next Update or Final.
    std::vector<uint8_t> m_held; // plain bytes of an unfinished block
    // True once the token's operation has ended, by Final or by an error.
    bool m_finished = false;
};

constexpr size_t AES_BLOCK = 16;

// Blocks through the token's AES in ECB mode, for the modes made of it here: one operation,
// fed whole blocks, each call giving back as many bytes as it took.
class EcbBlocks {
public:
    // Holds a reference to the session, so the session must outlive this object.
    EcbBlocks(Session& s, CK_OBJECT_HANDLE key, const std::wstring& scheme)
        : m_s(s), m_key(key), m_scheme(scheme) {}
    // Ends an operation that was started and not ended by an error, in the direction it was
    // started.
    ~EcbBlocks() {
        if (m_started) {
            CK_BYTE sink[2 * AES_BLOCK];
            CK_ULONG n = sizeof sink;
            if (m_encrypt)
                m_s.F()->C_EncryptFinal(m_s.handle, sink, &n);
            else
                m_s.F()->C_DecryptFinal(m_s.handle, sink, &n);
        }
    }

    // Must come before Run; each object runs one operation in one direction.
    KvErr Start(bool encrypt) {
        m_encrypt = encrypt;
        CK_MECHANISM mechanism = {CKM_AES_ECB, nullptr, 0};
        const CK_RV rv = encrypt ? m_s.F()->C_EncryptInit(m_s.handle, &mechanism, m_key)
                                 : m_s.F()->C_DecryptInit(m_s.handle, &mechanism, m_key);
        if (rv != CKR_OK)
            return KvErr(KvErr::FAILURE,
                         L"ERROR: %ls in the PKCS#11 token \"%ls\" cannot start (CKM_AES_ECB): %ls",
                         m_scheme.c_str(), m_s.token.c_str(), TokenReturnText(rv).c_str());
        m_started = true;
        return KvErr();
    }

    // `size` bytes, whole blocks, from `in` to `out` (other bytes than `in`).
    KvErr Run(const uint8_t* in, size_t size, uint8_t* out) {
        // Pieces of at most this size go to the token, which may be across a network.
        constexpr size_t PIECE = 64 << 10;
        // Splits the run into 64 KiB pieces; `size` must be whole 16-byte blocks.
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(PIECE, size - done);
            CK_ULONG got = n;
            CK_BYTE_PTR from = const_cast<uint8_t*>(in + done);
            const CK_RV rv = m_encrypt
                                 ? m_s.F()->C_EncryptUpdate(m_s.handle, from, n, out + done, &got)
                                 : m_s.F()->C_DecryptUpdate(m_s.handle, from, n, out + done, &got);
            if (rv != CKR_OK) {
                m_started = false; // the token ends the operation on an error
                return KvErr(KvErr::FAILURE,
                             L"ERROR: %ls in the PKCS#11 token \"%ls\" failed (CKM_AES_ECB): %ls",
                             m_scheme.c_str(), m_s.token.c_str(), TokenReturnText(rv).c_str());
            }
            // ECB must give back exactly as many bytes as it took; otherwise the chaining done
            // here would read bytes that were never written.
            if (got != n)
                return KvErr(KvErr::FAILURE,
                             L"ERROR: %ls in the PKCS#11 token \"%ls\": its CKM_AES_ECB gave %lu "
                             L"bytes for %zu",
                             m_scheme.c_str(), m_s.token.c_str(), static_cast<unsigned long>(got),
                             n);
            done += n;
        }
        return KvErr();
    }

private:
    Session& m_s;
    CK_OBJECT_HANDLE m_key;
    std::wstring m_scheme;
    bool m_encrypt = true;
    bool m_started = false;
};

// XORs `n` bytes of `with` into `into` in place.
void Xor(uint8_t* into, const uint8_t* with, size_t n) {
    for (size_t i = 0; i < n; ++i)
        into[i] ^= with[i];
}

// CBC (with block padding) or CFB-128 encryption made of the token's ECB encryption. Each block
// needs the one before, so the token sees one block a call.
class ChainedCipher : public CipherEngine {
public:
    // `iv` must have 16 bytes; StartEncrypt checks this before building the object.
    ChainedCipher(std::shared_ptr<Session> session, CK_OBJECT_HANDLE key, Chaining via, ByteView iv,
                  const std::wstring& scheme)
        : m_session(std::move(session)), m_ecb(*m_session, key, scheme), m_via(via) {
        std::memcpy(m_feedback, iv.data, AES_BLOCK);
    }
    // Wipes the chaining value, key stream and held plain bytes.
    ~ChainedCipher() override {
        ModuleCallGuard guard;
        OPENSSL_cleanse(m_feedback, sizeof m_feedback);
        OPENSSL_cleanse(m_stream, sizeof m_stream);
        if (!m_held.empty())
            OPENSSL_cleanse(m_held.data(), m_held.size());
    }
    // Must be called before Update; StartEncrypt does so before handing the engine out.
    KvErr Start() { return m_ecb.Start(true); }

    KvErr Update(ByteView in, Bytes& out) override {
        ModuleCallGuard guard;
        // CFB works byte by byte and holds nothing back; CBC collects bytes into whole blocks.
        if (m_via == Chaining::CFB)
            return Cfb(in.data, in.size, out);
        m_held.insert(m_held.end(), in.data, in.data + in.size);
        const size_t whole = m_held.size() - m_held.size() % AES_BLOCK;
        // Encrypts the whole blocks at the front of m_held; the remainder (under 16 bytes) stays.
        KvErr status = Cbc(whole, out);
        OPENSSL_cleanse(m_held.data(), whole);
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(whole));
        return status;
    }

    // For CFB nothing is pending. For CBC the held bytes are always padded, e.g. 10 held get 6
    // bytes of 0x06, making one final block.
    KvErr Final(Bytes& out) override {
        ModuleCallGuard guard;
        if (m_via == Chaining::CFB)
            return KvErr();
        // PKCS #7: a whole block when the data ends on a block boundary.
        const size_t pad = AES_BLOCK - m_held.size() % AES_BLOCK;
        m_held.insert(m_held.end(), pad, static_cast<uint8_t>(pad));
        KvErr status = Cbc(m_held.size(), out);
        OPENSSL_cleanse(m_held.data(), m_held.size());
        m_held.clear();
        return status;
    }

private:
    // The first `size` bytes of m_held, whole blocks.
    KvErr Cbc(size_t size, Bytes& out) {
        // Each plain block is XORed with the previous cipher block, which is the IV at first, and
        // encrypted into m_feedback. That result is both the output block and the next chaining
        // value.
        for (size_t at = 0; at < size; at += AES_BLOCK) {
            uint8_t block[AES_BLOCK];
            std::memcpy(block, m_held.data() + at, AES_BLOCK);
            Xor(block, m_feedback, AES_BLOCK);
            KvErr status = m_ecb.Run(block, AES_BLOCK, m_feedback);
            OPENSSL_cleanse(block, sizeof block);
            if (!status.IsOK())
                return status;
            out.insert(out.end(), m_feedback, m_feedback + AES_BLOCK);
        }
        return KvErr();
    }

    // m_used starts at 16, so the first byte encrypts the IV. Each cipher byte replaces the
    // feedback byte at the same place, so after 16 bytes m_feedback holds the last cipher block
    // ready for the next key-stream block.
    KvErr Cfb(const uint8_t* in, size_t size, Bytes& out) {
        for (size_t i = 0; i < size; ++i) {
            if (m_used == AES_BLOCK) {
                KvErr status = m_ecb.Run(m_feedback, AES_BLOCK, m_stream);
                if (!status.IsOK())
                    return status;
                m_used = 0;
            }
            // Cipher byte = plain byte XOR key-stream byte; the key stream is never XORed into the
            // feedback.
            const uint8_t c = static_cast<uint8_t>(in[i] ^ m_stream[m_used]);
            m_feedback[m_used++] = c;
            out.push_back(c);
        }
        return KvErr();
    }

    std::shared_ptr<Session> m_session;
    // Must stay declared after m_session; see the constructor.
    EcbBlocks m_ecb;
    Chaining m_via;
    uint8_t m_feedback[AES_BLOCK]; // the IV, then the last cipher block
    uint8_t m_stream[AES_BLOCK] = {};
    // 16 means the key stream is spent, so the next byte needs a fresh block.
    size_t m_used = AES_BLOCK;   // CFB: key stream bytes used of m_stream
    std::vector<uint8_t> m_held; // CBC: plain bytes of an unfinished block
};

// CMAC's subkey doubling in GF(2^128).
void Double(const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]) {
    const uint8_t carry = in[0] >> 7;
    for (size_t i = 0; i < AES_BLOCK; ++i)
        out[i] = static_cast<uint8_t>((in[i] << 1) | (i + 1 < AES_BLOCK ? in[i + 1] >> 7 : 0));
    if (carry)
        out[AES_BLOCK - 1] ^= 0x87;
}

// AES-CMAC (NIST SP 800-38B) of `data` made of the token's ECB encryption.
KvErr CmacByEcb(Session& s, CK_OBJECT_HANDLE key, const std::wstring& scheme, const ByteChain& data,
                Bytes& out) {
    // All blocks go through one ECB encryption operation, ended by the EcbBlocks destructor on
    // return.
    EcbBlocks ecb(s, key, scheme);
    KvErr status = ecb.Start(true);
    if (!status.IsOK())
        return status;
    // The running value x starts at zero; L is the encryption of the zero block.
    uint8_t zero[AES_BLOCK] = {};
    uint8_t l[AES_BLOCK], k1[AES_BLOCK], k2[AES_BLOCK], x[AES_BLOCK] = {}, y[AES_BLOCK],
                                                        m[AES_BLOCK];
    auto wipe = [&]() {
        for (uint8_t* b : {l, k1, k2, x, y, m})
            OPENSSL_cleanse(b, AES_BLOCK);
    };
    status = ecb.Run(zero, AES_BLOCK, l);
    if (!status.IsOK()) {
        wipe();
        return status;
    }
    // K1 = 2·L and K2 = 2·K1 in GF(2^128).
    Double(l, k1);
    Double(k1, k2);
    // The last block, full or not, waits for the end: it is taken with a subkey.
    size_t fill = 0;
    for (const ByteView& part : data.parts) {
        for (size_t i = 0; i < part.size; ++i) {
            // A full block is processed only when a further byte arrives, so whatever is in m at
            // the end is the last block.
            if (fill == AES_BLOCK) {
                Xor(x, m, AES_BLOCK);
                status = ecb.Run(x, AES_BLOCK, y);
                if (!status.IsOK()) {
                    wipe();
                    return status;
                }
                std::memcpy(x, y, AES_BLOCK);
                fill = 0;
            }
            m[fill++] = part.data[i];
        }
    }
    // A full last block is XORed with K1; a short one gets 0x80, then zeros, then K2. E.g. fill 5:
    // m[5] = 0x80 and 10 zeros. Empty data gives fill 0, so m is 0x80 followed by 15 zeros.
    if (fill == AES_BLOCK) {
        Xor(m, k1, AES_BLOCK);
    } else {
        m[fill] = 0x80;
        std::memset(m + fill + 1, 0, AES_BLOCK - fill - 1);
        Xor(m, k2, AES_BLOCK);
    }
    // The tag is the encryption of x XOR the last block; on failure `out` is left untouched.
    Xor(x, m, AES_BLOCK);
    status = ecb.Run(x, AES_BLOCK, y);
    if (status.IsOK())
        out.assign(y, y + AES_BLOCK);
    wipe();
    return status;
}

// Decryption of a stream without padding, made of the token's ECB operation: CBC decrypts every
// block at once and chains here; CFB encrypts the IV and every cipher block but the last.
KvErr DecryptByEcb(Session& s, CK_OBJECT_HANDLE key, Chaining via, const std::wstring& scheme,
                   ByteView iv, ByteView data, Bytes& out) {
    EcbBlocks ecb(s, key, scheme);
    // CBC uses the token's ECB decryption, while CFB uses its ECB encryption.
    KvErr status = ecb.Start(via == Chaining::CFB);
    if (!status.IsOK())
        return status;
    out.assign(data.size, 0);
    if (via == Chaining::CBC) {
        // One ECB decryption over all blocks; each result is then XORed with the cipher block
        // before it, or with the IV for the first.
        status = ecb.Run(data.data, data.size, out.data());
        for (size_t at = 0; status.IsOK() && at < data.size; at += AES_BLOCK)
            Xor(out.data() + at, at == 0 ? iv.data : data.data + at - AES_BLOCK, AES_BLOCK);
    } else {
        // Key-stream blocks are E(IV), E(C1), … E(Cn-1). E.g. 40 bytes: 3 blocks, `feed` is IV
        // plus 32 bytes (48), and the first 40 stream bytes are used.
        const size_t blocks = (data.size + AES_BLOCK - 1) / AES_BLOCK;
        std::vector<uint8_t> feed(iv.data, iv.data + AES_BLOCK);
        feed.insert(feed.end(), data.data, data.data + (blocks - 1) * AES_BLOCK);
        std::vector<uint8_t> stream(feed.size());
        status = ecb.Run(feed.data(), feed.size(), stream.data());
        for (size_t i = 0; status.IsOK() && i < data.size; ++i)
            out[i] = static_cast<uint8_t>(data.data[i] ^ stream[i]);
        OPENSSL_cleanse(stream.data(), stream.size());
    }
    // On failure the partial plain text is wiped and `out` emptied.
    if (!status.IsOK()) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
    }
    return status;
}

} // namespace

// Name of a mechanism for error messages; unlisted values appear as hex.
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

// The key is handed to `out` only on success; any earlier failure frees it with the unique_ptr.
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
    // A type= in the URI that is not secret-key fails here, before any session is opened. Values
    // of an unexpected size are not checked.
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
    // Holds the guard for every token call below.
    ModuleCallGuard guard;
    const CK_SLOT_ID slot = session->slot;

    std::unique_ptr<TokenSecretKey> key(new TokenSecretKey());
    status = FindKey(*session, parsed, need, key->m_object);
    if (!status.IsOK())
        return status;
    Choice choice;
    status = ChooseMechanism(*session, slot, need, choice);
    if (!status.IsOK())
        return status;
    const CK_MECHANISM_TYPE mech = choice.mech;
    key->m_mechanism = mech;
    key->m_via = choice.via;
    // Only the TokenCipher path (m_via NONE) uses this: true for mechanisms that do not pad.
    // CBC_PAD and CFB128 give false.
    key->m_padInProcess =
        mech == CKM_AES_ECB || mech == CKM_AES_CBC || mech == CKM_DES_ECB || mech == CKM_DES3_ECB;
    key->m_purpose = purpose;
    std::string label;
    // The read result is not checked; a missing label leaves `label` empty, which yields the
    // "secret key" description.
    ReadTokenBytes(*session, key->m_object, CKA_LABEL, label);
    key->m_description =
        (label.empty() ? std::wstring(L"secret key") : L"object \"" + Pkcs11Text(label) + L"\"") +
        L" in PKCS#11 token \"" + session->token + L"\"";
    key->m_session = std::move(session);
    out = std::move(key);
    return KvErr();
}

// With CMAC chaining the tag is built here from ECB. Otherwise the token's HMAC or CMAC mechanism
// signs the data in 64 KiB pieces.
KvErr TokenSecretKey::Mac(const ByteChain& data, Bytes& out) {
    ModuleCallGuard guard;
    out.clear();
    Session& s = *m_session;
    if (m_via == Chaining::CMAC)
        return CmacByEcb(s, m_object,
                         L"CMAC-AES-" +
                             std::to_wstring(CipherKeyLength(CmacCipher(m_purpose.mac)) * 8),
                         data, out);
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
    // The tag must have the hash's digest length for HMAC and 16 bytes for CMAC.
    const size_t expected =
        m_purpose.mac == SecureMacType::HMAC ? DigestLength(m_purpose.hash) : 16;
    // 64 bytes is room for the longest tag, a SHA-512 HMAC.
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

// Starts an encryption engine. For CBC or CFB chaining the engine is made of ECB; otherwise the
// token's mechanism is started here and TokenCipher carries it on.
KvErr TokenSecretKey::StartEncrypt(ByteView iv, std::unique_ptr<CipherEngine>& engine) {
    ModuleCallGuard guard;
    const CipherType cipher = m_purpose.cipher;
    const std::wstring scheme = Pkcs11Text(CipherWord(cipher));
    // A 16-byte IV is needed when the cipher uses one, and none otherwise (ECB).
    if (CipherUsesIv(cipher) ? iv.size != 16 : iv.size != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls needs %ls initialization vector", scheme.c_str(),
                     CipherUsesIv(cipher) ? L"a 16-byte" : L"no");
    if (m_via != Chaining::NONE) {
        std::unique_ptr<ChainedCipher> chained(
            new ChainedCipher(m_session, m_object, m_via, iv, scheme));
        KvErr status = chained->Start();
        if (!status.IsOK())
            return status;
        engine = std::move(chained);
        return KvErr();
    }
    // The IV becomes the mechanism parameter; an empty IV passes a null pointer with length 0.
    std::vector<uint8_t> parameter(iv.data, iv.data + iv.size);
    CK_MECHANISM mechanism = {m_mechanism, parameter.empty() ? nullptr : parameter.data(),
                              parameter.size()};
    const CK_RV rv = m_session->F()->C_EncryptInit(m_session->handle, &mechanism, m_object);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls encryption in the PKCS#11 token \"%ls\" cannot start (%ls): %ls",
                     scheme.c_str(), m_session->token.c_str(), MechanismName(m_mechanism).c_str(),
                     TokenReturnText(rv).c_str());
    // TokenCipher continues the operation started just above on the shared session.
    engine.reset(new TokenCipher(m_session, BlockSizeOf(cipher), m_padInProcess, scheme));
    return KvErr();
}

// Decrypts data that carries no padding, checking first that it is whole blocks. The result holds
// exactly the data length for the chained paths.
KvErr TokenSecretKey::DecryptUnpadded(ByteView iv, ByteView data, Bytes& out) {
    ModuleCallGuard guard;
    out.clear();
    const CipherType cipher = m_purpose.cipher;
    const std::wstring scheme = Pkcs11Text(CipherWord(cipher));
    if (CipherUsesIv(cipher) ? iv.size != 16 : iv.size != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls needs %ls initialization vector", scheme.c_str(),
                     CipherUsesIv(cipher) ? L"a 16-byte" : L"no");
    const size_t block = BlockSizeOf(cipher);
    // E.g. 33 bytes for AES-CBC fail; CFB, with a block of 1, always passes.
    if (data.size % block != 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls data of %zu bytes is not a whole number of blocks",
                     scheme.c_str(), data.size);
    Session& s = *m_session;
    // With ECB chaining the work is done by DecryptByEcb and not by the code below.
    if (m_via != Chaining::NONE)
        return DecryptByEcb(s, m_object, m_via, scheme, iv, data, out);
    std::vector<uint8_t> parameter(iv.data, iv.data + iv.size);
    CK_MECHANISM mechanism = {m_mechanism, parameter.empty() ? nullptr : parameter.data(),
                              parameter.size()};
    CK_RV rv = s.F()->C_DecryptInit(s.handle, &mechanism, m_object);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls decryption in the PKCS#11 token \"%ls\" cannot start (%ls): %ls",
                     scheme.c_str(), s.token.c_str(), MechanismName(m_mechanism).c_str(),
                     TokenReturnText(rv).c_str());
    // Wipes and empties the partial plain text before reporting.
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
        // Room for the piece plus two blocks; `out` is then shrunk to what the token wrote.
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
    // Room for any bytes the token still holds at the end.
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
