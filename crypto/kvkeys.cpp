/*
 * Loads PEM keys into Key objects, reads passphrases from the environment or a file, and runs
 * RSASSA and RSAES PKCS #1 v1.5 operations through libcrypto or through a token's
 * TokenRsaOperations. Key files are read whole into FileText, whose bytes are wiped on release,
 * and are then decoded from memory. Passphrases reach libcrypto only through PassCallback, which
 * records in a PassContext whether it was asked and why it gave nothing. ReadPrivate returns an
 * empty message when the text simply holds no private key, and the loaders use that to choose
 * their own error text. Each RSA operation first checks the key with NeedRsa.
 */
#include "crypto/kvcrypto.h"

#include "crypto/kvcryptoerr.h"
#include "support/fileutil.h"
#include "support/inputfile.h"

#include <openssl/bio.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using binforge::KvErr;

namespace fwpost {
namespace crypto {

namespace {

// Longest passphrase taken, as the openssl program's own limit.
constexpr size_t MAX_PASSPHRASE = 1023;

// These deleters let unique_ptr free libcrypto objects with their own free functions on every
// return path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// A whole small file in memory; its bytes are wiped when released.
class FileText {
public:
    // The buffer is cleansed before std::string frees it, so key and passphrase text does not
    // linger in freed memory.
    ~FileText() {
        if (!m_text.empty())
            OPENSSL_cleanse(&m_text[0], m_text.size());
    }
    // Fails with a message naming `what` and the file.
    KvErr Read(const std::wstring& file, const wchar_t* what) {
        // ReadInputFile refuses files over KEY_FILE_CAP, and its own message is kept after the
        // file name.
        KvErr r = binforge::ReadInputFile(file, binforge::KEY_FILE_CAP, m_text);
        if (!r.IsOK())
            return KvErr(KvErr::FAILURE, L"ERROR: cannot read %ls %ls: %ls", what, file.c_str(),
                         r.m_message.c_str());
        return KvErr();
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

// What the passphrase callback saw; libcrypto calls it only for a protected key.
struct PassContext {
    // A null or NONE source makes the callback refuse, and ReadPrivate then reports a missing
    // passphrase.
    const PassSource* source = nullptr;
    // This is set on any call, so it tells whether the key was protected at all.
    bool asked = false;
    KvErr sourceError; // why the source gave no passphrase
};

// Fills pass from the variable or file that source names. A NONE source gives a failure with an
// empty message, which callers read as "no specific reason".
KvErr ReadPassSource(const PassSource& source, std::string& pass) {
    // Runs before the passphrase enters this process's memory, so a crash cannot write it into a
    // core file.
    KeepSecretsOutOfCoreDumps();
    switch (source.kind) {
    case PassSource::Kind::ENV: {
        std::string name;
        const char* value = nullptr;
        // A name that cannot be turned into a narrow string is treated like an unset variable.
        if (binforge::try_wstr_to_str(source.name, name))
            value = std::getenv(name.c_str());
        if (value == nullptr)
            return KvErr(KvErr::FAILURE,
                         L"ERROR: --key-pass env:%ls: the environment variable is not set",
                         source.name.c_str());
        pass = value;
        return KvErr();
    }
    case PassSource::Kind::FILE: {
        FileText text;
        KvErr r = text.Read(source.name, L"passphrase file");
        if (!r.IsOK())
            return r;
        // The first line, as the openssl program's file: source takes it.
        const std::string& t = text.Text();
        // For example, the text "secret", CR, LF, "next" stops at the LF and drops the CR, giving
        // "secret". A file with no newline is taken whole, and an empty file gives an empty
        // passphrase.
        size_t end = t.find('\n');
        if (end == std::string::npos)
            end = t.size();
        if (end > 0 && t[end - 1] == '\r')
            --end;
        pass.assign(t, 0, end);
        return KvErr();
    }
    case PassSource::Kind::NONE:
        break;
    }
    return KvErr(KvErr::FAILURE, L"");
}

// This is libcrypto's passphrase callback. It writes the passphrase into buf without a terminator
// and returns its length, or returns -1 to refuse, leaving the reason in the PassContext.
int PassCallback(char* buf, int size, int /*rwflag*/, void* user) {
    auto* ctx = static_cast<PassContext*>(user);
    ctx->asked = true;
    if (ctx->source == nullptr || ctx->source->kind == PassSource::Kind::NONE)
        return -1;
    std::string pass;
    KvErr r = ReadPassSource(*ctx->source, pass);
    int result = -1;
    if (!r.IsOK()) {
        ctx->sourceError = std::move(r);
    } else if (pass.size() > MAX_PASSPHRASE || pass.size() >= static_cast<size_t>(size)) {
        ctx->sourceError = KvErr(KvErr::FAILURE, L"ERROR: the passphrase is too long");
    } else {
        std::memcpy(buf, pass.data(), pass.size());
        result = static_cast<int>(pass.size());
    }
    // The local copy is cleansed on every outcome, refusals included.
    if (!pass.empty())
        OPENSSL_cleanse(&pass[0], pass.size());
    return result;
}

// Makes a read-only memory BIO over text's bytes without copying them, so text must outlive the
// BIO.
std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A passphrase callback that refuses every request.
int RefusePassphrase(char*, int, int, void*) {
    return -1;
}

// A public key in PEM form, "PUBLIC KEY" or the older "RSA PUBLIC KEY"; nullptr otherwise.
EVP_PKEY* DecodePublic(const std::string& text) {
    EVP_PKEY* pkey = nullptr;
    // Uses libcrypto's decoder, limited to PEM input and the public-key selection, writing into
    // pkey.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
        &pkey, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    if (dctx != nullptr) {
        // Never a prompt: a protected file is not a public key anyway.
        OSSL_DECODER_CTX_set_pem_password_cb(dctx, RefusePassphrase, nullptr);
        const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
        size_t length = text.size();
        // pkey is freed on failure, so nullptr is the only failure result.
        if (OSSL_DECODER_from_data(dctx, &data, &length) != 1) {
            EVP_PKEY_free(pkey);
            pkey = nullptr;
        }
        OSSL_DECODER_CTX_free(dctx);
    }
    // A failed decode is an expected answer here, so its queued errors are dropped instead of
    // surfacing in a later LibraryFailure.
    ClearLibraryErrors();
    return pkey;
}

// Used only to choose a clearer message when a private key was expected.
bool HoldsPublicKey(const std::string& text) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pub(DecodePublic(text));
    return pub != nullptr;
}

// Decodes a PEM private key from text into out. It returns an empty-message failure when nothing
// explains the missing key, so the caller can tell a non-key file from a passphrase problem.
KvErr ReadPrivate(const std::wstring& file, const std::string& text, const PassSource& pass,
                  std::unique_ptr<EVP_PKEY, PkeyFree>& out) {
    PassContext ctx;
    ctx.source = &pass;
    auto bio = MemoryBio(text);
    if (!bio)
        return LibraryFailure(L"ERROR: cannot read key file %ls", file.c_str());
    // Passphrase problems come back through ctx, not through libcrypto's error queue.
    out.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassCallback, &ctx));
    if (out) {
        ClearLibraryErrors();
        return KvErr();
    }
    ClearLibraryErrors();
    // The checks run in this order: a protected key with no source, then a source that failed,
    // then a wrong passphrase. Only when the callback was never asked is the text taken as not a
    // private key.
    if (ctx.asked && pass.kind == PassSource::Kind::NONE)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: key file %ls is protected by a passphrase; give it with --key-pass "
                     L"env:NAME or --key-pass file:PATH",
                     file.c_str());
    if (!ctx.sourceError.IsOK())
        return std::move(ctx.sourceError);
    if (ctx.asked)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: key file %ls could not be decrypted with the passphrase given by "
                     L"--key-pass (wrong passphrase?)",
                     file.c_str());
    return KvErr(KvErr::FAILURE, L"");
}

// Checks that key is loaded, is RSA and, when needPrivate is set, is private. use names the
// operation in the messages.
KvErr NeedRsa(const Key& key, const char* use, bool needPrivate) {
    if (!key.IsLoaded())
        return KvErr(KvErr::FAILURE, L"ERROR: no key loaded for %s", use);
    if (!EVP_PKEY_is_a(key.Get(), "RSA"))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: key file %ls holds a key of type %s, but %s needs "
                     L"an RSA key",
                     key.File().c_str(), key.TypeName().c_str(), use);
    if (needPrivate && !key.IsPrivate())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: key file %ls holds a public key, but %s needs the private key",
                     key.File().c_str(), use);
    return KvErr();
}

// Returns the modulus length in bytes, for example 256 for a 2048-bit key. A non-positive answer
// becomes 0.
size_t RsaSize(const Key& key) {
    int size = EVP_PKEY_get_size(key.Get());
    return size > 0 ? static_cast<size_t>(size) : 0;
}

// Creates a context for key with the default library context and no property query.
std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> NewContext(const Key& key) {
    return std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.Get(), nullptr));
}

// Sets PKCS #1 v1.5 padding and, with a hash, the digest whose DigestInfo is signed.
KvErr SetSignatureOptions(EVP_PKEY_CTX* ctx, HashType hash, size_t digestSize, const char* use,
                          std::unique_ptr<EVP_MD, MdFree>& md) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0)
        return LibraryFailure(L"ERROR: %s: PKCS #1 v1.5 padding could not be set", use);
    // With no hash, the digest bytes are padded and signed as given, without a DigestInfo.
    if (hash == HashType::UNSPECIFIED)
        return KvErr();
    if (DigestLength(hash) == 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: no digest for the signature", use);
    // For example, a SHA-256 scheme given 20 bytes fails here, before libcrypto sees them.
    if (digestSize != DigestLength(hash))
        return KvErr(KvErr::FAILURE, L"ERROR: %s: a %s digest has %zu bytes, but %zu were given",
                     use, HashName(hash), DigestLength(hash), digestSize);
    // Indexed by the numeric value of hash, so the entries must follow HashType's order, with an
    // empty name at 0.
    static const char* const names[] = {"",       "SHA1",   "SHA224",     "SHA256",
                                        "SHA384", "SHA512", "SHA512-224", "SHA512-256"};
    md.reset(EVP_MD_fetch(nullptr, names[static_cast<int>(hash)], nullptr));
    // md is handed back so the caller keeps it alive while ctx is used.
    if (!md || EVP_PKEY_CTX_set_signature_md(ctx, md.get()) <= 0)
        return LibraryFailure(L"ERROR: %s: digest %s could not be set", use, HashName(hash));
    return KvErr();
}

// The DER bytes of a DigestInfo before the digest (PKCS #1, section 9.2), for a token that
// signs the padded block as it is given.
const std::vector<uint8_t>* DigestInfoPrefix(HashType hash) {
    static const std::vector<uint8_t> sha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    // The SHA-2 family: one pattern, the last byte of the algorithm's OID and the lengths apart.
    auto sha2 = [](uint8_t oidLast, uint8_t length) {
        return std::vector<uint8_t>{0x30,    static_cast<uint8_t>(0x11 + length),
                                    0x30,    0x0d,
                                    0x06,    0x09,
                                    0x60,    0x86,
                                    0x48,    0x01,
                                    0x65,    0x03,
                                    0x04,    0x02,
                                    oidLast, 0x05,
                                    0x00,    0x04,
                                    length};
    };
    // Built once, on the first call.
    static const std::vector<uint8_t> sha224 = sha2(0x04, 28), sha256 = sha2(0x01, 32),
                                      sha384 = sha2(0x02, 48), sha512 = sha2(0x03, 64),
                                      sha512_224 = sha2(0x05, 28), sha512_256 = sha2(0x06, 32);
    switch (hash) {
    case HashType::SHA1:
        return &sha1;
    case HashType::SHA224:
        return &sha224;
    case HashType::SHA256:
        return &sha256;
    case HashType::SHA384:
        return &sha384;
    case HashType::SHA512:
        return &sha512;
    case HashType::SHA512_224:
        return &sha512_224;
    case HashType::SHA512_256:
        return &sha512_256;
    default:
        return nullptr;
    }
}

// RSASSA-PKCS1-v1_5 by a key in a token: the DigestInfo is made here, padded and signed there.
KvErr TokenRsaSign(const Key& key, HashType hash, ByteView digest, size_t size, Bytes& signature) {
    const char* use = "RSASSA-PKCS1-v1_5";
    Bytes block;
    // With no hash, the digest is sent without a prefix, as RsaSign does for file keys.
    if (hash != HashType::UNSPECIFIED) {
        const std::vector<uint8_t>* prefix = DigestInfoPrefix(hash);
        if (prefix == nullptr)
            return KvErr(KvErr::FAILURE, L"ERROR: %s: no digest for the signature", use);
        if (digest.size != DigestLength(hash))
            return KvErr(KvErr::FAILURE,
                         L"ERROR: %s: a %s digest has %zu bytes, but %zu were given", use,
                         HashName(hash), DigestLength(hash), digest.size);
        block = *prefix;
    }
    block.insert(block.end(), digest.data, digest.data + digest.size);
    // PKCS #1 v1.5 padding needs at least 11 bytes. With SHA-256 and a 2048-bit key, 19 + 32 + 11
    // = 62 fits in 256 bytes.
    if (block.size() + 11 > size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: %zu bytes are too many for a %d-bit key", use,
                     block.size(), key.Bits());
    Bytes result;
    KvErr status = key.Token()->Sign(block, result);
    if (!status.IsOK())
        return status;
    // The token's answer must have exactly the key's length before it replaces signature.
    if (result.size() != size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s signature has %zu bytes, expected %zu", use,
                     result.size(), size);
    signature.swap(result);
    return KvErr();
}

} // namespace

// --- Secrets out of core dumps ---------------------------------------------------------------

void KeepSecretsOutOfCoreDumps() {
    // A zero core size limit and a non-dumpable process both keep core files from being written.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Cleanses the characters in place; the string's length stays as it was.
void WipeText(std::wstring& text) {
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size() * sizeof(wchar_t));
}

// --- PassSource ------------------------------------------------------------------------------

KvErr ParsePassSource(const std::wstring& text, PassSource& out) {
    // out is reset first, so a failure leaves it default-constructed.
    out = PassSource();
    const std::wstring env = L"env:";
    const std::wstring file = L"file:";
    // The prefix must be followed by at least one character, so "env:" or "file:" alone is
    // refused.
    if (text.compare(0, env.size(), env) == 0 && text.size() > env.size()) {
        out.kind = PassSource::Kind::ENV;
        out.name = text.substr(env.size());
        return KvErr();
    }
    if (text.compare(0, file.size(), file) == 0 && text.size() > file.size()) {
        out.kind = PassSource::Kind::FILE;
        out.name = text.substr(file.size());
        return KvErr();
    }
    // The text itself is not shown: it might be the passphrase typed where it must not go.
    return KvErr(KvErr::FAILURE, L"ERROR: --key-pass takes env:NAME or file:PATH");
}

// The same reader the passphrase callback uses, core-dump protection included.
KvErr ReadPassphrase(const PassSource& source, std::string& pass) {
    return ReadPassSource(source, pass);
}

// The file's bytes as they are, with no decoding; out stays empty on failure.
KvErr ReadSignatureFile(const std::wstring& file, Bytes& out) {
    out.clear();
    FileText text;
    KvErr r = text.Read(file, L"signature file");
    if (!r.IsOK())
        return r;
    out.assign(text.Text().begin(), text.Text().end());
    return KvErr();
}

// --- Key -------------------------------------------------------------------------------------

Key::~Key() {
    // Key owns m_pkey, and EVP_PKEY_free accepts nullptr.
    EVP_PKEY_free(m_pkey);
}

// The source is left empty and unflagged, so its destructor frees nothing.
Key::Key(Key&& other) noexcept
    : m_pkey(other.m_pkey), m_private(other.m_private), m_inToken(other.m_inToken),
      m_file(std::move(other.m_file)), m_token(std::move(other.m_token)) {
    other.m_pkey = nullptr;
    other.m_private = false;
    other.m_inToken = false;
}

Key& Key::operator=(Key&& other) noexcept {
    // A self-move is skipped, because freeing first would destroy the very key being taken.
    if (this != &other) {
        EVP_PKEY_free(m_pkey);
        m_pkey = other.m_pkey;
        m_private = other.m_private;
        m_inToken = other.m_inToken;
        m_file = std::move(other.m_file);
        m_token = std::move(other.m_token);
        other.m_pkey = nullptr;
        other.m_private = false;
        other.m_inToken = false;
    }
    return *this;
}

// Takes ownership of pkey and drops any token. A null pkey never counts as private.
void Key::Reset(EVP_PKEY* pkey, bool isPrivate, const std::wstring& file) {
    EVP_PKEY_free(m_pkey);
    m_token.reset();
    m_inToken = false;
    m_pkey = pkey;
    m_private = pkey != nullptr && isPrivate;
    m_file = file;
}

// A token key counts as private whenever a token is given, and is marked as held in the token only
// when there is a public key.
void Key::Reset(EVP_PKEY* publicKey, const std::wstring& name,
                std::shared_ptr<TokenRsaOperations> token) {
    // Reset clears m_token, so the token is stored after it.
    Reset(publicKey, token != nullptr, name);
    m_token = std::move(token);
    m_inToken = publicKey != nullptr;
}

std::string Key::TypeName() const {
    // Never null: the result is "unknown" when there is no key or no name.
    const char* name = m_pkey ? EVP_PKEY_get0_type_name(m_pkey) : nullptr;
    return name ? name : "unknown";
}

bool Key::IsA(const char* type) const {
    return m_pkey != nullptr && EVP_PKEY_is_a(m_pkey, type) == 1;
}

int Key::Bits() const {
    return m_pkey ? EVP_PKEY_get_bits(m_pkey) : 0;
}

// out is reset with the file name before reading, so on failure it is unloaded but still names the
// file.
KvErr LoadPrivateKey(const std::wstring& file, const PassSource& pass, Key& out) {
    KeepSecretsOutOfCoreDumps();
    out.Reset(nullptr, false, file);
    FileText text;
    KvErr status = text.Read(file, L"key file");
    if (!status.IsOK())
        return status;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
    status = ReadPrivate(file, text.Text(), pass, pkey);
    // ReadPrivate's status is looked at only when no key came back.
    if (pkey) {
        out.Reset(pkey.release(), true, file);
        return KvErr();
    }
    // An empty message only means no private key was found, so a public key file then gets its own
    // message.
    if (!status.m_message.empty())
        return status;
    if (HoldsPublicKey(text.Text()))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: key file %ls holds a public key, but a private key is needed",
                     file.c_str());
    return KvErr(KvErr::FAILURE, L"ERROR: key file %ls does not hold a PEM private key",
                 file.c_str());
}

KvErr LoadPublicKey(const std::wstring& file, const PassSource& pass, Key& out) {
    // The file may hold the private key, whose public half is taken.
    KeepSecretsOutOfCoreDumps();
    out.Reset(nullptr, false, file);
    FileText text;
    KvErr status = text.Read(file, L"key file");
    if (!status.IsOK())
        return status;
    // Public PEM forms are tried first, and a passphrase is never asked for them.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(DecodePublic(text.Text()));
    if (pkey) {
        out.Reset(pkey.release(), false, file);
        return KvErr();
    }
    // Otherwise the key is taken as a private key and kept as private, so the same Key can also
    // sign or decrypt.
    status = ReadPrivate(file, text.Text(), pass, pkey);
    if (pkey) {
        out.Reset(pkey.release(), true, file);
        return KvErr();
    }
    if (!status.m_message.empty())
        return status;
    return KvErr(KvErr::FAILURE, L"ERROR: key file %ls does not hold a PEM key", file.c_str());
}

// --- RSA -------------------------------------------------------------------------------------

KvErr RsaSign(const Key& key, HashType hash, ByteView digest, Bytes& signature) {
    // signature is cleared first, so a failure leaves it empty.
    signature.clear();
    const char* use = "RSASSA-PKCS1-v1_5";
    KvErr status = NeedRsa(key, use, true);
    if (!status.IsOK())
        return status;
    const size_t size = RsaSize(key);
    // Token keys sign through TokenRsaSign, which builds the DigestInfo itself; file keys go
    // through libcrypto below.
    if (key.Token() != nullptr)
        return TokenRsaSign(key, hash, digest, size, signature);
    // With a hash, SetSignatureOptions checks the digest length instead. Without one, the raw
    // bytes need 11 bytes of room, so a 256-byte key takes at most 245.
    if (hash == HashType::UNSPECIFIED && digest.size + 11 > size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: %zu bytes are too many for a %d-bit key", use,
                     digest.size, key.Bits());
    auto ctx = NewContext(key);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0)
        return LibraryFailure(L"ERROR: %s: signing could not be set up", use);
    std::unique_ptr<EVP_MD, MdFree> md;
    status = SetSignatureOptions(ctx.get(), hash, digest.size, use, md);
    if (!status.IsOK())
        return status;
    // length is in and out: the buffer size goes in, the signature length comes out.
    size_t length = size;
    Bytes result(size);
    if (EVP_PKEY_sign(ctx.get(), result.data(), &length, digest.data, digest.size) <= 0)
        return LibraryFailure(L"ERROR: %s signature failed", use);
    if (length != size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s signature has %zu bytes, expected %zu", use,
                     length, size);
    signature.swap(result);
    return KvErr();
}

// Returns OK with valid false for a signature that does not check. A failure status means the
// check could not be set up.
KvErr RsaVerify(const Key& key, HashType hash, ByteView digest, ByteView signature, bool& valid) {
    valid = false;
    const char* use = "RSASSA-PKCS1-v1_5 verification";
    KvErr status = NeedRsa(key, use, false);
    if (!status.IsOK())
        return status;
    auto ctx = NewContext(key);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return LibraryFailure(L"ERROR: %s could not be set up", use);
    std::unique_ptr<EVP_MD, MdFree> md;
    status = SetSignatureOptions(ctx.get(), hash, digest.size, use, md);
    if (!status.IsOK())
        return status;
    // A signature of the wrong length is invalid without calling libcrypto.
    valid =
        signature.size == RsaSize(key) &&
        EVP_PKEY_verify(ctx.get(), signature.data, signature.size, digest.data, digest.size) == 1;
    // A failed verify queues errors, which are dropped so they do not appear in a later
    // LibraryFailure.
    ClearLibraryErrors();
    return KvErr();
}

// Encrypts data with the key's public half under PKCS #1 v1.5 padding. The result has exactly the
// key's length, for example 256 bytes for 2048 bits.
KvErr RsaEncrypt(const Key& key, ByteView data, Bytes& out) {
    out.clear();
    const char* use = "RSAES-PKCS1-v1_5";
    KvErr status = NeedRsa(key, use, false);
    if (!status.IsOK())
        return status;
    const size_t size = RsaSize(key);
    if (data.size + 11 > size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: %zu bytes are too many for a %d-bit key", use,
                     data.size, key.Bits());
    auto ctx = NewContext(key);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return LibraryFailure(L"ERROR: %s encryption could not be set up", use);
    size_t length = size;
    Bytes result(size);
    if (EVP_PKEY_encrypt(ctx.get(), result.data(), &length, data.data, data.size) <= 0)
        return LibraryFailure(L"ERROR: %s encryption failed", use);
    if (length != size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s encryption gave %zu bytes, expected %zu", use,
                     length, size);
    out.swap(result);
    return KvErr();
}

// dataRefused, when given, separates a ciphertext the key rejected from a key or setup failure.
// When it is null, a local flag receives the answer.
KvErr RsaDecrypt(const Key& key, ByteView data, Bytes& out, bool* dataRefused) {
    out.clear();
    bool refused = false;
    if (dataRefused == nullptr)
        dataRefused = &refused;
    *dataRefused = false;
    const char* use = "RSAES-PKCS1-v1_5 decryption";
    KvErr status = NeedRsa(key, use, true);
    if (!status.IsOK())
        return status;
    const size_t size = RsaSize(key);
    // The ciphertext must have exactly the key's length.
    if (data.size != size)
        return KvErr(KvErr::FAILURE, L"ERROR: %s: %zu bytes given, a %d-bit key takes %zu", use,
                     data.size, key.Bits(), size);
    if (key.Token() != nullptr) {
        Bytes result;
        status = key.Token()->Decrypt(data, result, *dataRefused);
        if (!status.IsOK())
            return status;
        // A plaintext longer than size - 11 is rejected, for example more than 245 bytes for a
        // 2048-bit key.
        if (result.size() + 11 > size)
            return KvErr(KvErr::FAILURE, L"ERROR: %s gave %zu bytes, at most %zu possible", use,
                         result.size(), size - 11);
        out.swap(result);
        return KvErr();
    }
    auto ctx = NewContext(key);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return LibraryFailure(L"ERROR: %s could not be set up", use);
    size_t length = size;
    Bytes result(size);
    // A libcrypto refusal here is put down to the data, not the key.
    if (EVP_PKEY_decrypt(ctx.get(), result.data(), &length, data.data, data.size) <= 0) {
        *dataRefused = true;
        return LibraryFailure(L"ERROR: %s failed", use);
    }
    if (length + 11 > size) {
        *dataRefused = true;
        return KvErr(KvErr::FAILURE, L"ERROR: %s gave %zu bytes, at most %zu possible", use, length,
                     size - 11);
    }
    result.resize(length);
    out.swap(result);
    return KvErr();
}

} // namespace crypto
} // namespace fwpost
