/*
 * Cryptographic steps over libcrypto's EVP interface: digests, HMAC, CMAC, one-shot and streamed
 * symmetric encryption, and hex text turned into wiped key bytes. Two fixed tables, HASHES and
 * CIPHERS, give each HashType and CipherType its fetch name and sizes; lookups yield null or 0 for
 * types not listed, such as the RSA kinds. One-shot encryption and decryption go through
 * RunCipher, which checks key and IV, sets up a fresh context and checks the output length. A
 * CipherStream is opened by Init, fed by Update calls and closed by one Final, using either a
 * libcrypto context or a CipherEngine.
 */
#include "crypto/kvcrypto.h"

#include "crypto/kvcryptoerr.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>

using binforge::KvErr;

namespace fwpost {
namespace crypto {

// --- SecretBytes -----------------------------------------------------------------------------

SecretBytes::~SecretBytes() {
    // Destruction wipes the bytes before the vector frees them.
    Clear();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    // The moved-from vector is cleared so it holds no key bytes afterwards.
    other.m_bytes.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The bytes being replaced are wiped first; a self-move is skipped so it does not wipe its
        // own key.
        Clear();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

void SecretBytes::Assign(const uint8_t* data, size_t size) {
    // Wipes the old contents first; a size of 0 leaves the object empty.
    Clear();
    // Sized once, so no reallocation leaves a copy behind.
    m_bytes.resize(size);
    if (size > 0)
        std::memcpy(m_bytes.data(), data, size);
}

void SecretBytes::Clear() {
    // The bytes are overwritten before clear, since clear alone leaves them in the buffer.
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

// --- Algorithm facts -------------------------------------------------------------------------

namespace {

// One row per supported digest; length is the digest size in bytes, which Digest and Hmac check
// libcrypto's result against.
struct HashFacts {
    HashType hash;
    const char* name;    // for messages and step lines
    const char* evpName; // libcrypto's fetch name
    size_t length;
};
const HashFacts HASHES[] = {
    {HashType::SHA1, "SHA-1", "SHA1", 20},
    {HashType::SHA224, "SHA-224", "SHA224", 28},
    {HashType::SHA256, "SHA-256", "SHA256", 32},
    {HashType::SHA384, "SHA-384", "SHA384", 48},
    {HashType::SHA512, "SHA-512", "SHA512", 64},
    {HashType::SHA512_224, "SHA-512/224", "SHA512-224", 28},
    {HashType::SHA512_256, "SHA-512/256", "SHA512-256", 32},
};

// Linear search over the table; null for a HashType without a row.
const HashFacts* FindHash(HashType hash) {
    for (const auto& h : HASHES)
        if (h.hash == hash)
            return &h;
    return nullptr;
}

// keyLength is in bytes; iv is true for the modes that take a 16-byte IV, which CheckKeyAndIv
// enforces.
struct CipherFacts {
    CipherType cipher;
    const char* name; // libcrypto's fetch name, also shown
    size_t keyLength;
    size_t blockSize; // 1 for the stream (CFB) modes
    bool iv;
};
const CipherFacts CIPHERS[] = {
    {CipherType::DES_ECB, "DES-ECB", 8, 8, false},
    {CipherType::TDES_ECB, "DES-EDE3-ECB", 24, 8, false},
    {CipherType::AES_128_ECB, "AES-128-ECB", 16, 16, false},
    {CipherType::AES_192_ECB, "AES-192-ECB", 24, 16, false},
    {CipherType::AES_256_ECB, "AES-256-ECB", 32, 16, false},
    {CipherType::AES_128_CBC, "AES-128-CBC", 16, 16, true},
    {CipherType::AES_192_CBC, "AES-192-CBC", 24, 16, true},
    {CipherType::AES_256_CBC, "AES-256-CBC", 32, 16, true},
    {CipherType::AES_128_CFB, "AES-128-CFB", 16, 1, true},
    {CipherType::AES_192_CFB, "AES-192-CFB", 24, 1, true},
    {CipherType::AES_256_CFB, "AES-256-CFB", 32, 1, true},
};

// Null for UNSPECIFIED and the RSA kinds, which have no row; callers report that as no symmetric
// cipher chosen.
const CipherFacts* FindCipher(CipherType cipher) {
    for (const auto& c : CIPHERS)
        if (c.cipher == cipher)
            return &c;
    return nullptr;
}

// Deleters so each unique_ptr frees its libcrypto object on every return path.
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Single DES lives in libcrypto's legacy provider. It is loaded the first time DES is asked
// for and stays for the run; the default provider remains available beside it.
KvErr LoadLegacyProvider() {
    // Stays set after the first successful load, so later calls return at once; a failed load
    // leaves it null and the next call tries again.
    static OSSL_PROVIDER* legacy = nullptr;
    if (legacy != nullptr)
        return KvErr();
    legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    if (legacy == nullptr)
        return LibraryFailure(L"ERROR: single DES needs libcrypto's legacy provider, which could "
                              L"not be loaded");
    return KvErr();
}

KvErr FetchCipher(CipherType cipher, std::unique_ptr<EVP_CIPHER, CipherFree>& out) {
    const CipherFacts* facts = FindCipher(cipher);
    if (facts == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: no symmetric cipher chosen");
    // Only single DES needs the legacy provider; triple DES and AES are fetched without loading
    // it.
    if (cipher == CipherType::DES_ECB) {
        KvErr legacy = LoadLegacyProvider();
        if (!legacy.IsOK())
            return legacy;
    }
    // Fetched anew on each call by its table name; the caller's unique_ptr owns the result.
    out.reset(EVP_CIPHER_fetch(nullptr, facts->name, nullptr));
    if (!out)
        return LibraryFailure(L"ERROR: cipher %s is not available", facts->name);
    return KvErr();
}

// The key and IV lengths `facts`' cipher takes.
KvErr CheckKeyAndIv(const CipherFacts& facts, ByteView key, ByteView iv) {
    // Example: AES-128-CBC needs a 16-byte key and a 16-byte IV; AES-256-ECB needs 32 bytes and an
    // empty IV, and any IV given to it is refused rather than ignored.
    if (key.size != facts.keyLength)
        return KvErr(KvErr::FAILURE, L"ERROR: %s needs a key of %u bytes, but got %u", facts.name,
                     static_cast<unsigned>(facts.keyLength), static_cast<unsigned>(key.size));
    if (facts.iv && iv.size != 16)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %s needs an initialization vector of 16 bytes, but got %u",
                     facts.name, static_cast<unsigned>(iv.size));
    if (!facts.iv && iv.size != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %s takes no initialization vector", facts.name);
    return KvErr();
}

// A context set up with the checked key and IV, padding on.
KvErr SetUpCipher(bool encrypt, const CipherFacts& facts, ByteView key, ByteView iv,
                  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>& ctx) {
    std::unique_ptr<EVP_CIPHER, CipherFree> evp;
    KvErr status = FetchCipher(facts.cipher, evp);
    if (!status.IsOK())
        return status;
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx)
        return LibraryFailure(L"ERROR: %s: out of memory", facts.name);
    // ECB modes get a null IV; the encrypt flag picks the direction, so one function serves both.
    if (EVP_CipherInit_ex2(ctx.get(), evp.get(), key.data, facts.iv ? iv.data : nullptr,
                           encrypt ? 1 : 0, nullptr) != 1)
        return LibraryFailure(L"ERROR: %s: the cipher could not be set up", facts.name);
    // A second check, against the context's own key length, after CheckKeyAndIv checked the
    // table's.
    if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != key.size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: unexpected key length", facts.name);
    return KvErr();
}

// `padded` false: no padding block is added or expected (the caller cut it off or never had it).
KvErr RunCipher(bool encrypt, CipherType cipher, ByteView key, ByteView iv, ByteView data,
                Bytes& out, bool padded = true) {
    // Cleared first, so on any failure out is left empty.
    out.clear();
    const CipherFacts* facts = FindCipher(cipher);
    if (facts == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: no symmetric cipher chosen");
    KvErr status = CheckKeyAndIv(*facts, key, iv);
    if (!status.IsOK())
        return status;
    // Ciphertext of a block mode must be whole blocks and at least one, since padded encryption
    // always adds a block; the CFB modes take any length.
    if (!encrypt && facts->blockSize > 1 && (data.size == 0 || data.size % facts->blockSize != 0))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %s decryption: %u bytes are not a whole number of blocks",
                     facts->name, static_cast<unsigned>(data.size));
    // libcrypto takes the length as an int and the output may add a block, so the input is capped
    // below INT32_MAX.
    if (data.size > static_cast<size_t>(INT32_MAX) - 64)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: %zu bytes are more than it can take at once",
                     facts->name, data.size);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
    status = SetUpCipher(encrypt, *facts, key, iv, ctx);
    if (!status.IsOK())
        return status;
    // Unpadded decryption keeps every block and expects no padding block at the end.
    if (!padded && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return LibraryFailure(L"ERROR: %s: padding could not be turned off", facts->name);

    // Room for one extra block: the padding when encrypting.
    Bytes result(data.size + facts->blockSize);
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), result.data(), &n1, data.data, static_cast<int>(data.size)) !=
        1)
        return LibraryFailure(L"ERROR: %s %s failed", facts->name,
                              encrypt ? "encryption" : "decryption");
    // On decryption this is where a bad padding block shows, which is what a wrong key or IV
    // usually produces.
    if (EVP_CipherFinal_ex(ctx.get(), result.data() + n1, &n2) != 1) {
        if (!encrypt)
            return LibraryFailure(L"ERROR: %s decryption failed: wrong key, IV or padding",
                                  facts->name);
        return LibraryFailure(L"ERROR: %s encryption failed", facts->name);
    }
    const size_t produced = static_cast<size_t>(n1) + static_cast<size_t>(n2);
    // Padded encryption must give exactly EncryptedLength bytes, e.g. 20 bytes under AES-CBC give
    // 32. Otherwise the output may fall short of the input by at most one block, the removed
    // padding, and the stream modes and unpadded runs must keep the input's length.
    if (encrypt && padded) {
        if (produced != EncryptedLength(cipher, data.size))
            return KvErr(KvErr::FAILURE,
                         L"ERROR: %s encryption of %zu bytes gave %zu bytes, expected %zu",
                         facts->name, data.size, produced, EncryptedLength(cipher, data.size));
    } else if (produced > data.size || data.size - produced > facts->blockSize ||
               ((facts->blockSize == 1 || !padded) && produced != data.size)) {
        return KvErr(KvErr::FAILURE, L"ERROR: %s decryption of %zu bytes gave %zu bytes",
                     facts->name, data.size, produced);
    }
    // The buffer is cut to the bytes produced and handed to the caller by swap.
    result.resize(produced);
    out.swap(result);
    OPENSSL_cleanse(result.data(), result.size());
    return KvErr();
}

// The value of one hexadecimal digit, or -1 for any other character.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace

// Null for a hash with no row in the table.
const char* HashName(HashType hash) {
    const HashFacts* h = FindHash(hash);
    return h ? h->name : nullptr;
}

size_t DigestLength(HashType hash) {
    const HashFacts* h = FindHash(hash);
    return h ? h->length : 0;
}

// True only for the table's DES, triple DES and AES modes.
bool IsSymmetricCipher(CipherType cipher) {
    return FindCipher(cipher) != nullptr;
}

bool IsRsaCipher(CipherType cipher) {
    // The RSA kinds are not in CIPHERS, so the table-based helpers give null or 0 for them.
    return cipher == CipherType::RSAES_PKCS || cipher == CipherType::RSASSA_PKCS;
}

const char* CipherName(CipherType cipher) {
    // The RSA names are handled first because FindCipher has no row for them.
    if (cipher == CipherType::RSAES_PKCS)
        return "RSAES-PKCS1-v1_5";
    if (cipher == CipherType::RSASSA_PKCS)
        return "RSASSA-PKCS1-v1_5";
    const CipherFacts* c = FindCipher(cipher);
    return c ? c->name : nullptr;
}

const char* CipherWord(CipherType cipher) {
    // Triple DES is shown as TDES-ECB instead of libcrypto's fetch name DES-EDE3-ECB.
    return cipher == CipherType::TDES_ECB ? "TDES-ECB" : CipherName(cipher);
}

size_t CipherKeyLength(CipherType cipher) {
    const CipherFacts* c = FindCipher(cipher);
    return c ? c->keyLength : 0;
}

bool CipherUsesIv(CipherType cipher) {
    const CipherFacts* c = FindCipher(cipher);
    return c != nullptr && c->iv;
}

size_t EncryptedLength(CipherType cipher, size_t plainLength) {
    const CipherFacts* c = FindCipher(cipher);
    if (c == nullptr)
        return 0;
    // The CFB modes keep the length; an unknown cipher gave 0 above.
    if (c->blockSize == 1)
        return plainLength;
    // Padding always adds between one byte and a whole block: 32 bytes under AES give (32/16 + 1)
    // * 16 = 48, and 20 bytes give 32.
    return (plainLength / c->blockSize + 1) * c->blockSize;
}

// Maps each CMAC kind to the CBC cipher of its key size; every other value gives UNSPECIFIED.
CipherType CmacCipher(SecureMacType mac) {
    switch (mac) {
    case SecureMacType::CMAC_AES_128:
        return CipherType::AES_128_CBC;
    case SecureMacType::CMAC_AES_192:
        return CipherType::AES_192_CBC;
    case SecureMacType::CMAC_AES_256:
        return CipherType::AES_256_CBC;
    default:
        return CipherType::UNSPECIFIED;
    }
}

// The chain's parts are hashed in order, as one run of bytes.
KvErr Digest(HashType hash, const ByteChain& data, Bytes& out) {
    out.clear();
    const HashFacts* facts = FindHash(hash);
    if (facts == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: no digest chosen");
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, facts->evpName, nullptr));
    if (!md)
        return LibraryFailure(L"ERROR: digest %s is not available", facts->name);
    // Sized for the largest digest, then cut to the length produced.
    Bytes result(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1;
    for (size_t i = 0; ok && i < data.parts.size(); ++i)
        ok = EVP_DigestUpdate(ctx.get(), data.parts[i].data, data.parts[i].size) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), result.data(), &length) != 1)
        return LibraryFailure(L"ERROR: %s digest failed", facts->name);
    // libcrypto's output length must match the table's length for this digest.
    if (length != facts->length)
        return KvErr(KvErr::FAILURE, L"ERROR: %s digest gave %u bytes, expected %u", facts->name,
                     length, static_cast<unsigned>(facts->length));
    result.resize(length);
    out.swap(result);
    return KvErr();
}

namespace {

// `subParam` names what `subName` is: the digest of HMAC, the cipher of CMAC.
KvErr StreamMac(const char* macName, const char* subParam, const char* subName, const char* shown,
                size_t expected, ByteView key, const ByteChain& data, Bytes& out) {
    out.clear();
    // An empty key is refused before libcrypto is called.
    if (key.size == 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %s needs a key, but the key is empty", shown);
    Bytes result(EVP_MAX_MD_SIZE);
    size_t length = 0;
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, macName, nullptr));
    // A failed fetch leaves ctx null, which the init test below turns into a library failure.
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // The length 0 lets libcrypto take the string's length itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(subParam, const_cast<char*>(subName), 0),
        OSSL_PARAM_construct_end()};
    bool ok = ctx && EVP_MAC_init(ctx.get(), key.data, key.size, params) == 1;
    for (size_t i = 0; ok && i < data.parts.size(); ++i)
        ok = EVP_MAC_update(ctx.get(), data.parts[i].data, data.parts[i].size) == 1;
    if (!ok || EVP_MAC_final(ctx.get(), result.data(), &length, result.size()) != 1)
        return LibraryFailure(L"ERROR: %s failed", shown);
    // The tag must have the expected length: the digest length for HMAC, 16 for CMAC.
    if (length != expected)
        return KvErr(KvErr::FAILURE, L"ERROR: %s gave %zu bytes, expected %zu", shown, length,
                     expected);
    result.resize(length);
    out.swap(result);
    return KvErr();
}

} // namespace

KvErr Hmac(HashType hash, ByteView key, const ByteChain& data, Bytes& out) {
    out.clear();
    const HashFacts* facts = FindHash(hash);
    if (facts == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: HMAC needs a digest; none chosen");
    // For example "HMAC-SHA-256"; used only in messages.
    const std::string shown = std::string("HMAC-") + facts->name;
    return StreamMac("HMAC", OSSL_MAC_PARAM_DIGEST, facts->evpName, shown.c_str(), facts->length,
                     key, data, out);
}

KvErr Cmac(CipherType cipher, ByteView key, const ByteChain& data, Bytes& out) {
    out.clear();
    const CipherFacts* facts = FindCipher(cipher);
    // Only the AES rows start with "AES-", so DES and triple DES are refused here.
    if (facts == nullptr || std::strncmp(facts->name, "AES-", 4) != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: CMAC needs an AES cipher; none chosen");
    // CMAC runs the block cipher in CBC mode whichever AES mode named the key size.
    const char* cbc = facts->keyLength == 16   ? "AES-128-CBC"
                      : facts->keyLength == 24 ? "AES-192-CBC"
                                               : "AES-256-CBC";
    // The first seven characters of the CBC name, giving e.g. "CMAC-AES-192" for a 24-byte key.
    const std::string shown = std::string("CMAC-") + std::string(cbc, 7);
    // The key must match the chosen cipher's key size, not just any AES size.
    if (key.size != facts->keyLength)
        return KvErr(KvErr::FAILURE, L"ERROR: %s needs a key of %u bytes, but got %u",
                     shown.c_str(), static_cast<unsigned>(facts->keyLength),
                     static_cast<unsigned>(key.size));
    // 16 is the AES block size, the length of every CMAC tag produced here.
    return StreamMac("CMAC", OSSL_MAC_PARAM_CIPHER, cbc, shown.c_str(), 16, key, data, out);
}

KvErr Encrypt(CipherType cipher, ByteView key, ByteView iv, ByteView data, Bytes& out) {
    return RunCipher(true, cipher, key, iv, data, out);
}

KvErr Decrypt(CipherType cipher, ByteView key, ByteView iv, ByteView data, Bytes& out) {
    return RunCipher(false, cipher, key, iv, data, out);
}

KvErr DecryptUnpadded(CipherType cipher, ByteView key, ByteView iv, ByteView data, Bytes& out) {
    // For ciphertext without padding: the data must be whole blocks and the output has the same
    // length.
    return RunCipher(false, cipher, key, iv, data, out, false);
}

// --- CipherStream ----------------------------------------------------------------------------

struct CipherStream::State {
    // Init stores a State only after FindCipher succeeds, so facts is never null while m_state is
    // set.
    const CipherFacts* facts = nullptr;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx; // its release wipes the key schedule
    std::unique_ptr<CipherEngine> engine;               // instead of ctx: a key in a token
    uint64_t in = 0;                                    // bytes given to Update
    uint64_t out = 0;                                   // bytes produced
    // Set by Final; afterwards Update and Final refuse until Init opens the stream again.
    bool finished = false;
};

CipherStream::CipherStream() = default;
CipherStream::~CipherStream() = default;

KvErr CipherStream::Init(CipherType cipher, ByteView key, ByteView iv) {
    // The old state goes first, so a failed Init leaves the stream closed.
    m_state.reset();
    auto state = std::make_unique<State>();
    state->facts = FindCipher(cipher);
    if (state->facts == nullptr)
        return KvErr(KvErr::FAILURE, L"ERROR: no symmetric cipher chosen");
    KvErr status = CheckKeyAndIv(*state->facts, key, iv);
    // The key and IV are used only to set up ctx; State keeps no copy of them.
    if (status.IsOK())
        status = SetUpCipher(true, *state->facts, key, iv, state->ctx);
    if (status.IsOK())
        m_state = std::move(state);
    return status;
}

KvErr CipherStream::Init(CipherType cipher, std::unique_ptr<CipherEngine> engine) {
    m_state.reset();
    auto state = std::make_unique<State>();
    state->facts = FindCipher(cipher);
    if (state->facts == nullptr || !engine)
        return KvErr(KvErr::FAILURE, L"ERROR: no symmetric cipher chosen");
    // Key and IV are not checked here; the engine holds them.
    state->engine = std::move(engine);
    m_state = std::move(state);
    return KvErr();
}

size_t CipherStream::BlockSize() const {
    // 0 when the stream is not open.
    return m_state ? m_state->facts->blockSize : 0;
}

KvErr CipherStream::Update(ByteView in, Bytes& out) {
    if (!m_state || m_state->finished)
        return KvErr(KvErr::FAILURE, L"ERROR: the cipher stream is not open");
    const CipherFacts& facts = *m_state->facts;
    if (m_state->engine) {
        // Output is appended to out; on failure out is cut back to what it held before the call.
        const size_t at = out.size();
        KvErr status = m_state->engine->Update(in, out);
        if (!status.IsOK()) {
            out.resize(at);
            return status;
        }
        m_state->out += out.size() - at;
        m_state->in += in.size;
        return KvErr();
    }
    // libcrypto counts in int: large pieces go through in parts.
    constexpr size_t PART = size_t{1} << 30;
    // Each part gets room for itself plus one block, since libcrypto may release bytes held from
    // earlier calls: 20 bytes under AES-CBC give 16 now and keep 4 for later.
    for (size_t done = 0; done < in.size;) {
        const size_t part = std::min(PART, in.size - done);
        const size_t at = out.size();
        out.resize(at + part + facts.blockSize);
        int n = 0;
        if (EVP_EncryptUpdate(m_state->ctx.get(), out.data() + at, &n, in.data + done,
                              static_cast<int>(part)) != 1) {
            out.resize(at);
            return LibraryFailure(L"ERROR: %s encryption failed", facts.name);
        }
        out.resize(at + static_cast<size_t>(n));
        // The running count of bytes produced, which Final compares with the length expected from
        // in.
        m_state->out += static_cast<uint64_t>(n);
        done += part;
    }
    m_state->in += in.size;
    return KvErr();
}

KvErr CipherStream::Final(Bytes& out) {
    if (!m_state || m_state->finished)
        return KvErr(KvErr::FAILURE, L"ERROR: the cipher stream is not open");
    const CipherFacts& facts = *m_state->facts;
    // Marked finished before anything can fail, so even a failed Final closes the stream.
    m_state->finished = true;
    const size_t at = out.size();
    if (m_state->engine) {
        KvErr status = m_state->engine->Final(out);
        if (!status.IsOK()) {
            out.resize(at);
            return status;
        }
    } else {
        out.resize(at + facts.blockSize);
        int n = 0;
        if (EVP_EncryptFinal_ex(m_state->ctx.get(), out.data() + at, &n) != 1) {
            out.resize(at);
            return LibraryFailure(L"ERROR: %s encryption failed", facts.name);
        }
        out.resize(at + static_cast<size_t>(n));
    }
    m_state->out += out.size() - at;
    // A whole-stream check: 20 bytes in under AES-CBC must give 32 out over all Update and Final
    // calls; engine output is held to the same rule.
    const uint64_t expected = EncryptedLength(facts.cipher, m_state->in);
    if (m_state->out != expected)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %s encryption of %llu bytes gave %llu bytes, expected %llu",
                     facts.name, static_cast<unsigned long long>(m_state->in),
                     static_cast<unsigned long long>(m_state->out),
                     static_cast<unsigned long long>(expected));
    return KvErr();
}

KvErr ParseHex(const std::wstring& text, const std::wstring& source, SecretBytes& out) {
    // Called before any key byte is decoded.
    KeepSecretsOutOfCoreDumps();
    out.Clear();
    if (text.empty())
        return KvErr(KvErr::FAILURE, L"ERROR: %ls is empty; hexadecimal digits expected",
                     source.c_str());
    // An odd length fails at once, so every byte gets two digits.
    bool hex = text.size() % 2 == 0;
    for (size_t i = 0; hex && i < text.size(); ++i)
        hex = HexValue(text[i]) >= 0;
    if (!hex)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %ls does not hold hexadecimal text (an even number of the digits "
                     L"0-9, a-f, A-F and nothing else)",
                     source.c_str());
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    out.Assign(bytes.data(), bytes.size());
    // The temporary copy is wiped once out holds the bytes.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return KvErr();
}

} // namespace crypto
} // namespace fwpost
