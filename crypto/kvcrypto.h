#pragma once

// The tool's cryptography, computed in the process through libcrypto: digests, MACs, symmetric
// ciphers, RSA PKCS #1 v1.5 and the keys they use. Everything works on bytes in memory; nothing
// here writes a file, starts a program or prints. Key bytes are wiped when released.

#include "support/kverr.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace fwpost {
namespace crypto {

// The algorithm choices of signing and patch encryption; the command line maps its words to
// them.
enum class HashType : int32_t {
    UNSPECIFIED = 0,
    SHA1 = 1,
    SHA224 = 2,
    SHA256 = 3,
    SHA384 = 4,
    SHA512 = 5,
    SHA512_224 = 6,
    SHA512_256 = 7,
    CRC = 8,
};

enum class CipherType : int32_t {
    UNSPECIFIED = 0,
    RSAES_PKCS = 1,
    RSASSA_PKCS = 2,
    ECC = 3,
    DES_ECB = 4,
    TDES_ECB = 5,
    AES_128_ECB = 6,
    AES_192_ECB = 7,
    AES_256_ECB = 8,
    AES_128_CBC = 9,
    AES_192_CBC = 10,
    AES_256_CBC = 11,
    AES_128_CFB = 12,
    AES_192_CFB = 13,
    AES_256_CFB = 14,
};

enum class SecureMacType : int32_t {
    UNSPECIFIED = 0,
    HMAC = 1,
    CMAC_AES_128 = 2,
    CMAC_AES_192 = 3,
    CMAC_AES_256 = 4,
};

using Bytes = std::vector<uint8_t>;

// Bytes in memory that a call reads; the owner keeps them alive for the call.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;
    ByteView() = default;
    ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
    ByteView(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}
};

// Stretches of bytes read in order as one, so that an image's bytes need not be gathered into
// one buffer; the owner keeps them alive for the call.
struct ByteChain {
    std::vector<ByteView> parts;
    size_t size = 0;
    ByteChain() = default;
    ByteChain(ByteView one) { Append(one); }
    ByteChain(const std::vector<uint8_t>& v) : ByteChain(ByteView(v)) {}
    void Append(ByteView part) {
        if (part.size != 0) {
            parts.push_back(part);
            size += part.size;
        }
    }
};

// Key or IV bytes: never copied, wiped when destroyed or replaced.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;

    void Assign(const uint8_t* data, size_t size);
    void Clear();
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    operator ByteView() const { return ByteView(m_bytes.data(), m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

// --- Algorithm facts -------------------------------------------------------------------------

// Display name of a digest ("SHA-256"); nullptr for CRC, UNSPECIFIED and unknown values.
const char* HashName(HashType hash);
// Digest length in bytes; 0 where HashName is nullptr.
size_t DigestLength(HashType hash);

bool IsSymmetricCipher(CipherType cipher);
bool IsRsaCipher(CipherType cipher);
// Display name ("AES-128-CBC", "DES-EDE3-ECB", "RSAES-PKCS1-v1_5"); nullptr when unknown.
const char* CipherName(CipherType cipher);
// The name a message gives the cipher: the command line's word where it differs ("TDES-ECB").
const char* CipherWord(CipherType cipher);
// Key length in bytes of a symmetric cipher; 0 for the others.
size_t CipherKeyLength(CipherType cipher);
// Whether the cipher takes an initialization vector (the CBC and CFB modes).
bool CipherUsesIv(CipherType cipher);
// Length of Encrypt's output for `plainLength` bytes; 0 for a cipher that is not symmetric.
size_t EncryptedLength(CipherType cipher, size_t plainLength);
// The CBC cipher of a CMAC scheme's key size; UNSPECIFIED for anything but CMAC.
CipherType CmacCipher(SecureMacType mac);

// --- Primitives on memory --------------------------------------------------------------------
// Each checks the length of what libcrypto produced and fails rather than return a short or
// long result. `out` is replaced, and empty after a failure.

binforge::KvErr Digest(HashType hash, const ByteChain& data, Bytes& out);
// HMAC with the digest `hash`; the key may have any length but 0.
binforge::KvErr Hmac(HashType hash, ByteView key, const ByteChain& data, Bytes& out);
// CMAC with the AES block cipher of `cipher`'s key size (any AES mode names it); 16 bytes.
binforge::KvErr Cmac(CipherType cipher, ByteView key, const ByteChain& data, Bytes& out);
// Symmetric encryption as the written commands produce it: no salt, the IV (empty for ECB)
// at the start of the stream, block padding for ECB and CBC (a whole block when the input is a
// multiple of the block size), none for CFB. Single DES loads libcrypto's legacy provider, once.
binforge::KvErr Encrypt(CipherType cipher, ByteView key, ByteView iv, ByteView data, Bytes& out);
// The inverse of Encrypt; fails on bad padding.
binforge::KvErr Decrypt(CipherType cipher, ByteView key, ByteView iv, ByteView data, Bytes& out);
// Decrypt for a stream whose padding block was cut off (a patch file's rows): no padding is
// expected, and for ECB and CBC the data must be a whole number of blocks.
binforge::KvErr DecryptUnpadded(CipherType cipher, ByteView key, ByteView iv, ByteView data,
                                Bytes& out);

// A symmetric cipher computed outside libcrypto (by a key in a token), giving the bytes Encrypt
// gives: padding included, unfinished blocks held back until the next piece or Final.
class CipherEngine {
public:
    virtual ~CipherEngine() = default;
    // Appends what `in` completes to `out`.
    virtual binforge::KvErr Update(ByteView in, Bytes& out) = 0;
    // Appends the held-back bytes and the padding.
    virtual binforge::KvErr Final(Bytes& out) = 0;
};

// Symmetric encryption of a stream handed over in pieces: the pieces' results, joined, are the
// bytes Encrypt gives for the whole stream at once. A piece's result may hold back the bytes of
// an unfinished block until the next piece or Final. The key schedule is wiped with the object.
class CipherStream {
public:
    CipherStream();
    ~CipherStream();
    CipherStream(const CipherStream&) = delete;
    CipherStream& operator=(const CipherStream&) = delete;

    // Starts a stream; the key and IV are checked as Encrypt checks them and not kept.
    binforge::KvErr Init(CipherType cipher, ByteView key, ByteView iv);
    // Starts a stream whose bytes `engine` computes; the lengths are checked as for a key.
    binforge::KvErr Init(CipherType cipher, std::unique_ptr<CipherEngine> engine);
    // Encrypts `in` and appends what it completes to `out` (at most in.size + BlockSize() - 1
    // bytes).
    binforge::KvErr Update(ByteView in, Bytes& out);
    // Appends the held-back bytes and the padding (ECB, CBC) and ends the stream; the whole
    // result then has EncryptedLength of everything given to Update.
    binforge::KvErr Final(Bytes& out);
    // 1 for the CFB modes; 0 before Init.
    size_t BlockSize() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Turns core dumps off for the rest of the process (a core size limit of 0, and not dumpable):
// called as a PIN, passphrase or key is read, so that no dump of the process can hold it.
void KeepSecretsOutOfCoreDumps();
// Wipes a text that held a key, IV or PIN before it is freed.
void WipeText(std::wstring& text);

// Hexadecimal text (an even number of digits, either case, nothing else) into bytes. The
// message names `source` (the file the text came from), never the text.
binforge::KvErr ParseHex(const std::wstring& text, const std::wstring& source, SecretBytes& out);

// --- Keys ------------------------------------------------------------------------------------

// Where a PEM key's passphrase comes from: "env:NAME" or "file:PATH" (its first line).
struct PassSource {
    enum class Kind { NONE, ENV, FILE };
    Kind kind = Kind::NONE;
    std::wstring name; // the variable's name or the file's path
};
// Reads the text of --key-pass. Other forms are refused: a passphrase never goes on a command
// line.
binforge::KvErr ParsePassSource(const std::wstring& text, PassSource& out);
// The passphrase (or a token's PIN) that the source names; for NONE a failure without message.
binforge::KvErr ReadPassphrase(const PassSource& source, std::string& pass);

// The private half of an RSA key that a token keeps: it signs and decrypts there, the token
// adding and removing the PKCS #1 v1.5 padding.
class TokenRsaOperations {
public:
    virtual ~TokenRsaOperations() = default;
    // The signature of `block` (a DigestInfo, or the bytes to sign as they are).
    virtual binforge::KvErr Sign(ByteView block, Bytes& signature) = 0;
    // `dataRefused` tells a failure of the data (it does not decrypt with this key) from one of
    // the token.
    virtual binforge::KvErr Decrypt(ByteView data, Bytes& plain, bool& dataRefused) = 0;
};

// An asymmetric key read from a file; move-only, freed with the object.
class Key {
public:
    Key() = default;
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;

    bool IsLoaded() const { return m_pkey != nullptr; }
    bool IsPrivate() const { return m_private; }
    // The file it came from, for messages and step lines.
    const std::wstring& File() const { return m_file; }
    // Algorithm name as libcrypto gives it ("RSA", "EC", ...).
    std::string TypeName() const;
    // Whether the key is of libcrypto's type `type` ("RSA", "EC", ...).
    bool IsA(const char* type) const;
    // Size in bits; RSA output length is (bits + 7) / 8 bytes.
    int Bits() const;
    // The libcrypto key, for code that needs more than this layer offers. Still owned here.
    EVP_PKEY* Get() const { return m_pkey; }
    // Takes ownership of `pkey`.
    void Reset(EVP_PKEY* pkey, bool isPrivate, const std::wstring& file);
    // A key that lives in a PKCS#11 token: `publicKey` is its public half, read from the token,
    // and `name` describes the object (no file). With `token`, the private half signs and
    // decrypts in the token, which stays open while the key exists.
    void Reset(EVP_PKEY* publicKey, const std::wstring& name,
               std::shared_ptr<TokenRsaOperations> token);
    bool InToken() const { return m_inToken; }
    TokenRsaOperations* Token() const { return m_token.get(); }

private:
    EVP_PKEY* m_pkey = nullptr;
    bool m_private = false;
    bool m_inToken = false;
    std::wstring m_file;
    std::shared_ptr<TokenRsaOperations> m_token;
};

// Reads a private key from a PEM file. Never prompts: a passphrase-protected key without a
// passphrase source fails at once naming the file; so do a wrong passphrase and a file that
// holds only a public key.
binforge::KvErr LoadPrivateKey(const std::wstring& file, const PassSource& pass, Key& out);
// Reads a public key from a PEM file; a private key file gives its public half.
binforge::KvErr LoadPublicKey(const std::wstring& file, const PassSource& pass, Key& out);

// --- RSA PKCS #1 v1.5 ------------------------------------------------------------------------
// Each fails with a clear message for a key that is not RSA or, where the private half is
// needed, not private.

// RSASSA-PKCS1-v1_5 signature of a digest. With a hash, the DigestInfo of that hash is signed
// and `digest` must have its length; with UNSPECIFIED, `digest` is padded and signed as it is.
binforge::KvErr RsaSign(const Key& key, HashType hash, ByteView digest, Bytes& signature);
// `valid` tells whether the signature is good; the result is a failure only when the check could
// not be made at all (wrong key type, unknown hash).
binforge::KvErr RsaVerify(const Key& key, HashType hash, ByteView digest, ByteView signature,
                          bool& valid);
// RSAES-PKCS1-v1_5 with the key's public half; randomised, so the same input differs each time.
binforge::KvErr RsaEncrypt(const Key& key, ByteView data, Bytes& out);
// `dataRefused`, when given, tells a failure of the data (it does not decrypt with this key)
// from one of the key or its token.
binforge::KvErr RsaDecrypt(const Key& key, ByteView data, Bytes& out, bool* dataRefused = nullptr);

// --- Signing schemes -------------------------------------------------------------------------
// What sign computes over an image and what verify checks, in one place.

struct Scheme {
    SecureMacType mac = SecureMacType::UNSPECIFIED;
    HashType hash = HashType::UNSPECIFIED;
    CipherType cipher = CipherType::UNSPECIFIED;
};

// Where the keys come from. For the symmetric ciphers, HMAC and CMAC `keyText` is the
// hexadecimal key as read from `keyFile`; for the RSA ciphers only `keyFile` is used.
struct KeySource {
    std::wstring keyText;
    std::wstring keyFile;
    std::wstring ivText; // hexadecimal, empty when no IV is given
    std::wstring ivFile;
    PassSource pass;

    // --- Keys in PKCS#11 tokens and external signing ---
    // A "pkcs11:" URI in keyFile names a key in a token; pkcs11Module is --pkcs11-module.
    std::wstring pkcs11Module{};
    // --signature-in: an RSASSA signature made elsewhere, stored once it verifies with the
    // public key that keyFile names.
    std::wstring signatureFile{};

    ~KeySource() {
        WipeText(keyText);
        WipeText(ivText);
    }
};

// Receives one line per cryptographic step, describing it without key material.
using StepReport = std::function<void(const std::wstring& line)>;

// Whether the scheme can be computed at all (a hash without a digest, CMAC without an AES
// cipher, ECC...). Checked before any file is made.
binforge::KvErr CheckScheme(const Scheme& scheme);

// The signature of `image` by the scheme: CRC-32C (4 bytes, least significant first), digest,
// digest encrypted or RSA-signed, HMAC or CMAC. Nothing for MAC and hash both UNSPECIFIED.
binforge::KvErr ComputeSignature(const Scheme& scheme, const KeySource& keys,
                                 const ByteChain& image, Bytes& signature,
                                 const StepReport& report);

// Checks a stored signature of `image` by the scheme: the deterministic schemes are computed
// again and compared; an RSAES-PKCS signature is decrypted with the private key and compared
// with the digest; an RSASSA-PKCS signature is verified with the key file's public half (a
// public or a private PEM key). `stored` is the signature's bytes without what follows it in
// the section. `valid` tells the outcome; the result fails only when the check cannot be made.
binforge::KvErr CheckSignature(const Scheme& scheme, const KeySource& keys, const ByteChain& image,
                               ByteView stored, bool& valid, const StepReport& report);

// --- External signing ---
// What the scheme's key operation takes, for a signer outside the tool (--digest-out): the
// digest for a hash with a cipher, the image itself for HMAC and CMAC. Fails for schemes with
// no key operation.
binforge::KvErr BytesToSign(const Scheme& scheme, const ByteChain& image, Bytes& out,
                            const StepReport& report);
// A signature file's bytes, read whole (at most a few kilobytes).
binforge::KvErr ReadSignatureFile(const std::wstring& file, Bytes& out);

// Starts the encryption of a patch file's rows as one stream of `length` bytes with a
// symmetric cipher: reads the key (and IV) of `keys` and reports the step. The caller hands the
// rows to `stream` in pieces.
binforge::KvErr StartEncryptStream(CipherType cipher, const KeySource& keys, uint64_t length,
                                   CipherStream& stream, const StepReport& report);

// Encrypts a patch file's rows as one stream with a symmetric cipher; `out` has the padded
// length (EncryptedLength).
binforge::KvErr EncryptStream(CipherType cipher, const KeySource& keys, ByteView data, Bytes& out,
                              const StepReport& report);

} // namespace crypto
} // namespace fwpost
