/*
 * Computes and checks the signature bytes a Scheme asks for over an image held as a ByteChain. The
 * result is a CRC-32C, a plain digest, an HMAC or CMAC, or a digest that is encrypted with a
 * symmetric cipher or signed or encrypted with RSA. Keys come from hex key and IV files or PEM key
 * files, or from PKCS#11 tokens when the key file is a "pkcs11:" URI. CheckScheme runs before each
 * computation, and each step is announced through the optional StepReport just before it runs.
 * Checking recomputes and compares where the result is repeatable, and uses RSA verification or
 * decryption otherwise.
 */
#include "crypto/kvcrc.h"
#include "crypto/kvcrypto.h"
#include "crypto/pkcs11key.h"
#include "crypto/pkcs11secret.h"

#include <openssl/crypto.h>

using binforge::KvErr;

namespace fwpost {
namespace crypto {

namespace {

// A MAC type is CMAC exactly when CmacCipher maps it to a cipher.
bool IsCmac(SecureMacType mac) {
    return CmacCipher(mac) != CipherType::UNSPECIFIED;
}

std::wstring W(const char* s) {
    return binforge::str_to_wstr(s);
}

// For example, 1 gives "1 byte" and 32 gives "32 bytes".
std::wstring Count(uint64_t n) {
    return std::to_wstring(n) + (n == 1 ? L" byte" : L" bytes");
}

// "AES-128-CBC" reads as "AES-128 in CBC mode"; "DES-EDE3-ECB" as "DES-EDE3 in ECB mode".
std::wstring CipherAndMode(CipherType cipher) {
    const std::wstring name = W(CipherName(cipher));
    // The last dash splits the name, which keeps "DES-EDE3" whole.
    const size_t dash = name.rfind(L'-');
    std::wstring text = name.substr(0, dash) + L" in " + name.substr(dash + 1) + L" mode";
    // A cipher that turns empty input into a nonzero length adds padding.
    if (EncryptedLength(cipher, 0) != 0)
        text += L" with block padding";
    return text;
}

// A missing callback silences reporting; each line gets the "crypto: " prefix.
void Report(const StepReport& report, const std::wstring& line) {
    if (report)
        report(L"crypto: " + line);
}

// Parses the key file's text as hex, naming the key file in any error.
KvErr HexKey(const KeySource& keys, SecretBytes& key) {
    return ParseHex(keys.keyText, L"key file " + keys.keyFile, key);
}

// For the CBC and CFB modes the IV as 16 bytes; for the others, none may be given.
KvErr SymmetricIv(CipherType cipher, const KeySource& keys, SecretBytes& iv) {
    if (!CipherUsesIv(cipher)) {
        if (!keys.ivText.empty())
            return KvErr(KvErr::FAILURE, L"ERROR: %s takes no initialization vector",
                         CipherWord(cipher));
        return KvErr();
    }
    if (keys.ivText.empty())
        return KvErr(KvErr::FAILURE, L"ERROR: %s needs an initialization vector",
                     CipherWord(cipher));
    KvErr status = ParseHex(keys.ivText, L"IV file " + keys.ivFile, iv);
    if (!status.IsOK())
        return status;
    // For example, a 12-byte IV in the file is refused here.
    if (iv.size() != 16)
        return KvErr(KvErr::FAILURE, L"ERROR: IV file %ls holds %zu bytes, but %s needs 16 bytes",
                     keys.ivFile.c_str(), iv.size(), CipherWord(cipher));
    return KvErr();
}

// The symmetric key and, for the CBC and CFB modes, the IV, as bytes of the right lengths.
KvErr SymmetricKey(CipherType cipher, const KeySource& keys, SecretBytes& key, SecretBytes& iv) {
    KvErr status = HexKey(keys, key);
    if (!status.IsOK())
        return status;
    // The key must have the cipher's key length exactly.
    if (key.size() != CipherKeyLength(cipher))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: key file %ls holds a key of %zu bytes, but %s needs %zu bytes",
                     keys.keyFile.c_str(), key.size(), CipherWord(cipher), CipherKeyLength(cipher));
    // The IV is checked only after the key passes.
    return SymmetricIv(cipher, keys, iv);
}

std::wstring KeyFileText(const KeySource& keys) {
    return L", key file " + keys.keyFile;
}

// The key of a step line: its file, or the object in the token that computes the step.
std::wstring KeyText(const KeySource& keys, const TokenSecretKey* token) {
    return token != nullptr ? L", key " + token->Description() : KeyFileText(keys);
}

// Builds one report line for a symmetric encryption. It names the token key when there is one, and
// the IV file only for modes that use an IV.
std::wstring SymmetricLine(CipherType cipher, uint64_t n, const KeySource& keys,
                           const TokenSecretKey* token = nullptr) {
    std::wstring line =
        CipherAndMode(cipher) + L" encryption of " + Count(n) + KeyText(keys, token);
    if (CipherUsesIv(cipher))
        line += L", IV file " + keys.ivFile;
    return line;
}

std::wstring RsaKeyText(const Key& key) {
    // Token keys show their name and file keys their file, each with size and type, for example ",
    // key file k.pem (2048-bit RSA)".
    return (key.InToken() ? L", key " : L", key file ") + key.File() + L" (" +
           std::to_wstring(key.Bits()) + L"-bit " + W(key.TypeName().c_str()) + L")";
}

// --- Keys in PKCS#11 tokens and external signing ---

// The RSA key of the scheme: from a token when keyFile is a "pkcs11:" URI, else from the PEM
// file; the public key when an outside signature is to be checked, and for RSAES from a token.
KvErr LoadRsaKey(const Scheme& scheme, const KeySource& keys, Key& key) {
    const bool outside = !keys.signatureFile.empty();
    if (IsPkcs11Uri(keys.keyFile)) {
        TokenKeyRequest request;
        request.uri = keys.keyFile;
        // Checking an outside signature needs verify, RSASSA signing needs sign, and any other
        // cipher needs encrypt.
        request.use = outside                                    ? TokenKeyUse::VERIFY
                      : scheme.cipher == CipherType::RSASSA_PKCS ? TokenKeyUse::SIGN
                                                                 : TokenKeyUse::ENCRYPT;
        request.moduleOption = keys.pkcs11Module;
        // keys.pass serves as the token PIN.
        request.pin = keys.pass;
        return LoadTokenKey(request, key);
    }
    // Checking an outside signature needs only the public half; otherwise the file must hold a
    // private key.
    if (outside)
        return LoadPublicKey(keys.keyFile, keys.pass, key);
    return LoadPrivateKey(keys.keyFile, keys.pass, key);
}

// A signature made outside the tool, taken only when it has the key's length and verifies with
// the public key over `digest`.
KvErr TakeOutsideSignature(const Scheme& scheme, const KeySource& keys, const Key& key,
                           const Bytes& digest, Bytes& signature, const StepReport& report) {
    Bytes outside;
    KvErr status = ReadSignatureFile(keys.signatureFile, outside);
    if (!status.IsOK())
        return status;
    // The expected length comes from the key size, rounded up: both 2048 and 2047 bits give 256
    // bytes.
    const size_t expected = static_cast<size_t>((key.Bits() + 7) / 8);
    // The step is reported before the length and verify checks, so it appears even when they fail.
    Report(report, L"RSASSA-PKCS1-v1_5 signature of " + Count(outside.size()) + L" from file " +
                       keys.signatureFile + L", checked against the " + Count(digest.size()) +
                       L" " + W(HashName(scheme.hash)) + L" digest" + RsaKeyText(key));
    if (outside.size() != expected)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: signature file %ls holds %zu bytes, but a signature with the %d-bit "
                     L"key has %zu bytes",
                     keys.signatureFile.c_str(), outside.size(), key.Bits(), expected);
    bool valid = false;
    status = RsaVerify(key, scheme.hash, digest, outside, valid);
    if (!status.IsOK())
        return status;
    if (!valid)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the signature in file %ls does not verify with the public key over "
                     L"the %s digest of this image: it was made over other data or with another "
                     L"key",
                     keys.signatureFile.c_str(), HashName(scheme.hash));
    // The checked bytes become the signature unchanged.
    signature.swap(outside);
    return KvErr();
}

// A secret key in a token for `purpose`, when keyFile is a "pkcs11:" URI.
KvErr OpenSecretKey(const KeySource& keys, const SecretKeyPurpose& purpose,
                    std::unique_ptr<TokenSecretKey>& key) {
    TokenKeyRequest request;
    request.uri = keys.keyFile;
    request.moduleOption = keys.pkcs11Module;
    request.pin = keys.pass;
    return OpenTokenSecretKey(request, purpose, key);
}

// --- end of PKCS#11 and external signing ---

// The digest of the image, encrypted or signed by `scheme.cipher`.
KvErr SecureDigest(const Scheme& scheme, const KeySource& keys, const ByteChain& image,
                   Bytes& signature, const StepReport& report) {
    const std::wstring hashName = W(HashName(scheme.hash));
    // Keys first: a key that cannot be used fails before anything is reported as done.
    SecretBytes key;
    SecretBytes iv;
    Key pkey;
    KvErr status;
    // The key type is checked here as well, so a non-RSA key fails before the digest is reported.
    if (IsRsaCipher(scheme.cipher)) {
        status = LoadRsaKey(scheme, keys, pkey);
        if (status.IsOK() && !pkey.IsA("RSA"))
            status =
                KvErr(KvErr::FAILURE,
                      L"ERROR: key file %ls holds a key of type %s, but %s needs an RSA key",
                      keys.keyFile.c_str(), pkey.TypeName().c_str(), CipherName(scheme.cipher));
    } else if (!IsPkcs11Uri(keys.keyFile)) {
        status = SymmetricKey(scheme.cipher, keys, key, iv);
    } else {
        // The token key is opened, and checked, once the digest is there.
        status = SymmetricIv(scheme.cipher, keys, iv);
    }
    if (!status.IsOK())
        return status;

    Report(report, hashName + L" digest of " + Count(image.size));
    Bytes digest;
    status = Digest(scheme.hash, image, digest);
    if (!status.IsOK())
        return status;

    // Each case reports its step and then performs it.
    switch (scheme.cipher) {
    case CipherType::RSAES_PKCS:
        Report(report,
               L"RSAES-PKCS1-v1_5 encryption of " + Count(digest.size()) + RsaKeyText(pkey));
        return RsaEncrypt(pkey, digest, signature);
    case CipherType::RSASSA_PKCS:
        if (!keys.signatureFile.empty())
            return TakeOutsideSignature(scheme, keys, pkey, digest, signature, report);
        Report(report, L"RSASSA-PKCS1-v1_5 signature of the " + Count(digest.size()) + L" " +
                           hashName + L" digest with its DigestInfo" + RsaKeyText(pkey));
        return RsaSign(pkey, scheme.hash, digest, signature);
    default:
        // A token key is opened by EncryptStream, which makes its own report.
        if (IsPkcs11Uri(keys.keyFile))
            return EncryptStream(scheme.cipher, keys, digest, signature, report);
        Report(report, SymmetricLine(scheme.cipher, digest.size(), keys));
        return Encrypt(scheme.cipher, key, iv, digest, signature);
    }
}

} // namespace

// HMAC needs a named hash other than CRC, CMAC takes any hash, and any other MAC value fails. With
// no MAC, a named hash allows no cipher, a symmetric cipher or an RSA cipher.
KvErr CheckScheme(const Scheme& scheme) {
    if (scheme.mac == SecureMacType::HMAC) {
        if (scheme.hash == HashType::CRC)
            return KvErr(KvErr::FAILURE, L"Cannot run HMAC with CRC");
        if (HashName(scheme.hash) == nullptr)
            return KvErr(KvErr::FAILURE, L"No hash type specified");
        return KvErr();
    }
    if (IsCmac(scheme.mac))
        return KvErr();
    if (scheme.mac != SecureMacType::UNSPECIFIED)
        return KvErr(KvErr::FAILURE, L"No MAC type specified");
    // With no hash or with CRC, the cipher is never examined.
    if (scheme.hash == HashType::UNSPECIFIED || scheme.hash == HashType::CRC)
        return KvErr();
    if (HashName(scheme.hash) == nullptr)
        return KvErr(KvErr::FAILURE, L"No hash type specified");
    if (scheme.cipher != CipherType::UNSPECIFIED && !IsSymmetricCipher(scheme.cipher) &&
        !IsRsaCipher(scheme.cipher))
        return KvErr(KvErr::FAILURE, L"No encryption type specified");
    return KvErr();
}

KvErr ComputeSignature(const Scheme& scheme, const KeySource& keys, const ByteChain& image,
                       Bytes& signature, const StepReport& report) {
    signature.clear();
    KvErr status = CheckScheme(scheme);
    if (!status.IsOK())
        return status;

    // A token MAC key takes precedence over every file path below, and the token computes the
    // whole MAC.
    if (scheme.mac != SecureMacType::UNSPECIFIED && IsPkcs11Uri(keys.keyFile)) {
        std::unique_ptr<TokenSecretKey> token;
        status = OpenSecretKey(keys, {scheme.mac, scheme.hash, CipherType::UNSPECIFIED}, token);
        if (!status.IsOK())
            return status;
        // For example, CMAC with a 32-byte AES key is reported as "CMAC-AES-256".
        const std::wstring name =
            scheme.mac == SecureMacType::HMAC
                ? L"HMAC-" + W(HashName(scheme.hash))
                : L"CMAC-AES-" + std::to_wstring(CipherKeyLength(CmacCipher(scheme.mac)) * 8);
        Report(report, name + L" of " + Count(image.size) + KeyText(keys, token.get()));
        return token->Mac(image, signature);
    }
    if (scheme.mac == SecureMacType::HMAC) {
        SecretBytes key;
        status = HexKey(keys, key);
        if (!status.IsOK())
            return status;
        Report(report, L"HMAC-" + W(HashName(scheme.hash)) + L" of " + Count(image.size) +
                           KeyFileText(keys));
        return Hmac(scheme.hash, key, image, signature);
    }
    if (IsCmac(scheme.mac)) {
        const CipherType cipher = CmacCipher(scheme.mac);
        SecretBytes key;
        status = HexKey(keys, key);
        // The length check runs only once the hex has parsed.
        if (status.IsOK() && key.size() != CipherKeyLength(cipher))
            status = KvErr(KvErr::FAILURE,
                           L"ERROR: key file %ls holds a key of %zu bytes, but CMAC-AES-%zu needs "
                           L"%zu bytes",
                           keys.keyFile.c_str(), key.size(), CipherKeyLength(cipher) * 8,
                           CipherKeyLength(cipher));
        if (!status.IsOK())
            return status;
        Report(report, L"CMAC-AES-" + std::to_wstring(CipherKeyLength(cipher) * 8) + L" of " +
                           Count(image.size) + KeyFileText(keys));
        return Cmac(cipher, key, image, signature);
    }
    // With no hash and no MAC, the signature stays empty and that counts as success.
    if (scheme.hash == HashType::UNSPECIFIED)
        return KvErr();
    if (scheme.hash == HashType::CRC) {
        // Computes CRC-32C over every part in order, then inverts it and stores it low byte first,
        // so 0x12345678 becomes 78 56 34 12.
        uint32_t crc = binforge::CRC32C_INITIAL;
        for (const ByteView& part : image.parts)
            crc = binforge::UpdateCRC32C(crc, part.data, part.data + part.size);
        crc = ~crc;
        for (int i = 0; i < 4; ++i)
            signature.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        return KvErr();
    }
    // A bare digest, with no key.
    if (scheme.cipher == CipherType::UNSPECIFIED) {
        Report(report, W(HashName(scheme.hash)) + L" digest of " + Count(image.size));
        return Digest(scheme.hash, image, signature);
    }
    return SecureDigest(scheme, keys, image, signature, report);
}

KvErr CheckSignature(const Scheme& scheme, const KeySource& keys, const ByteChain& image,
                     ByteView stored, bool& valid, const StepReport& report) {
    valid = false;
    KvErr status = CheckScheme(scheme);
    if (!status.IsOK())
        return status;
    // For RSA with a real hash, the stored bytes are checked by a key operation instead of by
    // recomputing them.
    const bool rsa = scheme.mac == SecureMacType::UNSPECIFIED && IsRsaCipher(scheme.cipher) &&
                     scheme.hash != HashType::CRC && scheme.hash != HashType::UNSPECIFIED;
    if (!rsa) {
        // Everything else is deterministic: the same inputs give the same bytes.
        Bytes expected;
        status = ComputeSignature(scheme, keys, image, expected, report);
        if (!status.IsOK())
            return status;
        // Compared with CRYPTO_memcmp. The empty check skips the call when both results are empty,
        // which counts as valid.
        valid = expected.size() == stored.size &&
                (expected.empty() || CRYPTO_memcmp(expected.data(), stored.data, stored.size) == 0);
        return KvErr();
    }

    Key key;
    if (IsPkcs11Uri(keys.keyFile)) {
        // A token key: its public key object checks, its private key decrypts inside it.
        TokenKeyRequest request;
        request.uri = keys.keyFile;
        // RSAES is checked by decrypting with the token's private key, which is why the request
        // uses SIGN.
        request.use =
            scheme.cipher == CipherType::RSAES_PKCS ? TokenKeyUse::SIGN : TokenKeyUse::VERIFY;
        request.moduleOption = keys.pkcs11Module;
        request.pin = keys.pass;
        status = LoadTokenKey(request, key);
    } else {
        // RSAES needs the private key from the file. RSASSA needs only the public key, which
        // LoadPublicKey also takes from a private key file.
        status = scheme.cipher == CipherType::RSAES_PKCS
                     ? LoadPrivateKey(keys.keyFile, keys.pass, key)
                     : LoadPublicKey(keys.keyFile, keys.pass, key);
    }
    if (status.IsOK() && !key.IsA("RSA"))
        status = KvErr(KvErr::FAILURE,
                       L"ERROR: key file %ls holds a key of type %s, but %s needs an RSA key",
                       keys.keyFile.c_str(), key.TypeName().c_str(), CipherName(scheme.cipher));
    if (!status.IsOK())
        return status;
    const std::wstring hashName = W(HashName(scheme.hash));
    Report(report, hashName + L" digest of " + Count(image.size));
    Bytes digest;
    status = Digest(scheme.hash, image, digest);
    if (!status.IsOK())
        return status;
    if (scheme.cipher == CipherType::RSASSA_PKCS) {
        Report(report, L"RSASSA-PKCS1-v1_5 verification of the " + Count(digest.size()) + L" " +
                           hashName + L" digest with its DigestInfo" + RsaKeyText(key));
        return RsaVerify(key, scheme.hash, digest, stored, valid);
    }
    Report(report, L"RSAES-PKCS1-v1_5 decryption of " + Count(stored.size) + RsaKeyText(key));
    Bytes decrypted;
    // A signature that does not decrypt is simply not valid.
    if (!RsaDecrypt(key, stored, decrypted).IsOK())
        return KvErr();
    // The decrypted bytes must equal the freshly computed digest, compared with CRYPTO_memcmp.
    valid = decrypted.size() == digest.size() &&
            CRYPTO_memcmp(decrypted.data(), digest.data(), digest.size()) == 0;
    return KvErr();
}

// Gives the input a key operation would take: the whole image for MAC schemes, otherwise the
// digest the cipher would sign or encrypt.
KvErr BytesToSign(const Scheme& scheme, const ByteChain& image, Bytes& out,
                  const StepReport& report) {
    out.clear();
    KvErr status = CheckScheme(scheme);
    if (!status.IsOK())
        return status;
    if (scheme.mac != SecureMacType::UNSPECIFIED) {
        // The parts are joined in order into one buffer.
        out.reserve(image.size);
        for (const ByteView& part : image.parts)
            out.insert(out.end(), part.data, part.data + part.size);
        return KvErr();
    }
    if (scheme.hash == HashType::UNSPECIFIED || scheme.hash == HashType::CRC ||
        scheme.cipher == CipherType::UNSPECIFIED)
        return KvErr(KvErr::FAILURE, L"ERROR: the signing scheme has no key operation whose input "
                                     L"could be written out");
    Report(report, W(HashName(scheme.hash)) + L" digest of " + Count(image.size));
    return Digest(scheme.hash, image, out);
}

KvErr StartEncryptStream(CipherType cipher, const KeySource& keys, uint64_t length,
                         CipherStream& stream, const StepReport& report) {
    if (!IsSymmetricCipher(cipher))
        return KvErr(KvErr::FAILURE, L"No encryption type specified");
    SecretBytes key;
    SecretBytes iv;
    // The token path checks the IV, opens the token key for this cipher, then starts the engine.
    // Each step runs only after the previous one succeeded, so token is never used unset.
    if (IsPkcs11Uri(keys.keyFile)) {
        KvErr status = SymmetricIv(cipher, keys, iv);
        std::unique_ptr<TokenSecretKey> token;
        if (status.IsOK())
            status = OpenSecretKey(
                keys, {SecureMacType::UNSPECIFIED, HashType::UNSPECIFIED, cipher}, token);
        std::unique_ptr<CipherEngine> engine;
        if (status.IsOK())
            status = token->StartEncrypt(iv, engine);
        if (!status.IsOK())
            return status;
        // Reported only after the engine has started, so a failed start reports nothing.
        Report(report, SymmetricLine(cipher, length, keys, token.get()));
        return stream.Init(cipher, std::move(engine));
    }
    KvErr status = SymmetricKey(cipher, keys, key, iv);
    if (!status.IsOK())
        return status;
    Report(report, SymmetricLine(cipher, length, keys));
    return stream.Init(cipher, key, iv);
}

// A one-shot encryption: start, one Update, then Final. out is cleared on any failure, so no
// partial ciphertext is returned.
KvErr EncryptStream(CipherType cipher, const KeySource& keys, ByteView data, Bytes& out,
                    const StepReport& report) {
    out.clear();
    CipherStream stream;
    KvErr status = StartEncryptStream(cipher, keys, data.size, stream, report);
    if (status.IsOK())
        status = stream.Update(data, out);
    if (status.IsOK())
        status = stream.Final(out);
    if (!status.IsOK())
        out.clear();
    return status;
}

} // namespace crypto
} // namespace fwpost
