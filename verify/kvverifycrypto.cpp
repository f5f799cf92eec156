// The signature schemes that need cryptography, and the decryption of a patch file's rows.
// Only the crypto layer's primitives are used (digest, MAC, cipher, RSA); how they combine
// into a signature is worked out here again, apart from what the sign command composes.
#include "verify/kvverify.h"

#include "crypto/kvcrypto.h"
#include "crypto/pkcs11secret.h"
#include "elf/kvnames.h"

#include <algorithm>

namespace fwpost {
namespace verify {

using binforge::KvErr;
using crypto::Bytes;
using crypto::CipherType;
using crypto::HashType;
using crypto::SecretBytes;
using crypto::SecureMacType;

namespace {

std::string Narrow(const wchar_t* text) {
    std::string s;
    binforge::try_wstr_to_str(text, s);
    return s;
}

std::string HashLabel(HashType hash) {
    const char* name = crypto::HashName(hash);
    return name ? name : "?";
}

// The first `count` bytes of the signature section, or false when it is shorter.
bool Leading(const std::vector<uint8_t>& section, size_t count, Bytes& out, Check& check) {
    if (section.size() < count) {
        check.status = Status::MISMATCH;
        check.detail = std::string(SEC_NAME_APP_SIGNATURE) + " holds " +
                       std::to_string(section.size()) + " bytes, the signature needs " +
                       std::to_string(count);
        return false;
    }
    out.assign(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

void Conclude(Check& check, const Bytes& stored, const Bytes& computed, const std::string& what) {
    check.stored = inspect::Hex(stored);
    check.computed = inspect::Hex(computed);
    check.status = stored == computed ? Status::OK : Status::MISMATCH;
    check.detail = check.status == Status::OK ? what
                                              : what + " differs from the one of the "
                                                       "verify range";
}

// The secret key in a token that `uri` (--key or --patch-key) names, for `purpose`.
KvErr OpenTokenKey(const Options& opt, const crypto::SecretKeyPurpose& purpose,
                   std::unique_ptr<crypto::TokenSecretKey>& key,
                   const std::wstring* uri = nullptr) {
    crypto::TokenKeyRequest request;
    request.uri = uri != nullptr ? *uri : opt.keyFile;
    request.moduleOption = opt.pkcs11Module;
    request.pin = opt.keyPass;
    return crypto::OpenTokenSecretKey(request, purpose, key);
}

KvErr CheckMac(const Options& opt, const Bytes& range, const std::vector<uint8_t>& section,
               Check& out) {
    SecretBytes key;
    std::unique_ptr<crypto::TokenSecretKey> token;
    // A key in a token computes the MAC itself; the key never comes out.
    KvErr err = opt.keyIsPkcs11Uri
                    ? OpenTokenKey(opt, {opt.macType, opt.hash, CipherType::UNSPECIFIED}, token)
                    : crypto::ParseHex(opt.key, opt.keyFile, key);
    if (!err.IsOK())
        return err;
    Bytes mac;
    std::string what;
    if (token) {
        err = token->Mac(range, mac);
        what =
            opt.macType == SecureMacType::HMAC
                ? "HMAC-" + HashLabel(opt.hash)
                : "CMAC with " + std::string(crypto::CipherName(crypto::CmacCipher(opt.macType)));
    } else if (opt.macType == SecureMacType::HMAC) {
        err = crypto::Hmac(opt.hash, key, range, mac);
        what = "HMAC-" + HashLabel(opt.hash);
    } else {
        const CipherType cipher = crypto::CmacCipher(opt.macType);
        err = crypto::Cmac(cipher, key, range, mac);
        what = "CMAC with " + std::string(crypto::CipherName(cipher));
    }
    if (!err.IsOK())
        return err;
    Bytes stored;
    if (Leading(section, mac.size(), stored, out))
        Conclude(out, stored, mac, what);
    return KvErr();
}

// A digest encrypted by a key in a token: the token encrypts the digest again (the schemes are
// deterministic) and the result is compared, so the key needs no decrypt permission.
KvErr CheckTokenEncryptedDigest(const Options& opt, const Bytes& digest,
                                const std::vector<uint8_t>& section, Check& out) {
    SecretBytes iv;
    KvErr err;
    if (!opt.iv.empty())
        err = crypto::ParseHex(opt.iv, opt.ivFile, iv);
    std::unique_ptr<crypto::TokenSecretKey> token;
    if (err.IsOK())
        err = OpenTokenKey(opt, {SecureMacType::UNSPECIFIED, HashType::UNSPECIFIED, opt.cipher},
                           token);
    std::unique_ptr<crypto::CipherEngine> engine;
    if (err.IsOK())
        err = token->StartEncrypt(iv, engine);
    crypto::CipherStream stream;
    if (err.IsOK())
        err = stream.Init(opt.cipher, std::move(engine));
    Bytes expected;
    if (err.IsOK())
        err = stream.Update(digest, expected);
    if (err.IsOK())
        err = stream.Final(expected);
    if (!err.IsOK())
        return err;
    Bytes stored;
    if (Leading(section, expected.size(), stored, out))
        Conclude(out, stored, expected,
                 HashLabel(opt.hash) + " digest encrypted with " + crypto::CipherName(opt.cipher) +
                     " by the token");
    return KvErr();
}

// A digest encrypted with a symmetric cipher: decrypted with the key and IV, then compared.
KvErr CheckEncryptedDigest(const Options& opt, const Bytes& digest,
                           const std::vector<uint8_t>& section, Check& out) {
    if (opt.keyIsPkcs11Uri)
        return CheckTokenEncryptedDigest(opt, digest, section, out);
    SecretBytes key;
    KvErr err = crypto::ParseHex(opt.key, opt.keyFile, key);
    if (!err.IsOK())
        return err;
    SecretBytes iv;
    if (!opt.iv.empty()) {
        err = crypto::ParseHex(opt.iv, opt.ivFile, iv);
        if (!err.IsOK())
            return err;
    }
    const std::string what =
        HashLabel(opt.hash) + " digest encrypted with " + crypto::CipherName(opt.cipher);
    Bytes stored;
    if (!Leading(section, crypto::EncryptedLength(opt.cipher, digest.size()), stored, out))
        return KvErr();
    Bytes plain;
    err = crypto::Decrypt(opt.cipher, key, iv, stored, plain);
    if (!err.IsOK()) {
        // Bad padding: another key or IV, or bytes that were never this encryption.
        out.status = Status::MISMATCH;
        out.stored = inspect::Hex(stored);
        out.computed = inspect::Hex(digest);
        out.detail = "the stored " + what + " does not decrypt with this key and IV (" +
                     Narrow(err.m_message.c_str()) + ")";
        return KvErr();
    }
    Conclude(out, plain, digest, "the decrypted " + what);
    return KvErr();
}

KvErr CheckRsa(const Options& opt, const Bytes& digest, const std::vector<uint8_t>& section,
               Check& out) {
    crypto::Key key;
    const bool sign = opt.cipher == CipherType::RSASSA_PKCS;
    // A signature checks with the public half alone; an encrypted digest needs the private key,
    // which in a token decrypts there.
    KvErr err;
    if (opt.keyIsPkcs11Uri) {
        crypto::TokenKeyRequest request;
        request.uri = opt.keyFile;
        request.use = sign ? crypto::TokenKeyUse::VERIFY : crypto::TokenKeyUse::SIGN;
        request.moduleOption = opt.pkcs11Module;
        request.pin = opt.keyPass;
        err = crypto::LoadTokenKey(request, key);
    } else {
        err = sign ? crypto::LoadPublicKey(opt.keyFile, opt.keyPass, key)
                   : crypto::LoadPrivateKey(opt.keyFile, opt.keyPass, key);
    }
    if (!err.IsOK())
        return err;
    if (key.Bits() <= 0)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls does not hold an RSA key", opt.keyFile.c_str());
    Bytes stored;
    if (!Leading(section, static_cast<size_t>(key.Bits() + 7) / 8, stored, out))
        return KvErr();
    const std::string what =
        HashLabel(opt.hash) + " digest " +
        (sign ? "signed with RSASSA-PKCS1-v1_5" : "encrypted with RSAES-PKCS1-v1_5");
    if (sign) {
        bool valid = false;
        err = crypto::RsaVerify(key, opt.hash, digest, stored, valid);
        if (!err.IsOK())
            return err;
        out.stored = inspect::Hex(stored);
        out.computed = inspect::Hex(digest);
        out.status = valid ? Status::OK : Status::MISMATCH;
        out.detail = valid ? "the " + what + " verifies with the public key"
                           : "the " + what + " does not verify with the public key";
        return KvErr();
    }
    Bytes plain;
    bool dataRefused = false;
    err = crypto::RsaDecrypt(key, stored, plain, &dataRefused);
    // A token that fails (its connection lost) is a failure, not a finding about the image.
    if (!err.IsOK() && !dataRefused)
        return err;
    if (!err.IsOK()) {
        out.status = Status::MISMATCH;
        out.stored = inspect::Hex(stored);
        out.computed = inspect::Hex(digest);
        out.detail = "the stored " + what + " does not decrypt with this key";
        return KvErr();
    }
    Conclude(out, plain, digest, "the decrypted " + what);
    return KvErr();
}

} // namespace

KvErr CheckCryptoSignature(const Options& opt, const std::vector<uint8_t>& range,
                           const std::vector<uint8_t>& section, Check& out) {
    if (opt.macType != SecureMacType::UNSPECIFIED)
        return CheckMac(opt, range, section, out);

    Bytes digest;
    KvErr err = crypto::Digest(opt.hash, range, digest);
    if (!err.IsOK())
        return err;
    if (opt.cipher == CipherType::UNSPECIFIED) {
        Bytes stored;
        if (Leading(section, digest.size(), stored, out))
            Conclude(out, stored, digest, HashLabel(opt.hash) + " digest");
        return KvErr();
    }
    if (crypto::IsRsaCipher(opt.cipher))
        return CheckRsa(opt, digest, section, out);
    return CheckEncryptedDigest(opt, digest, section, out);
}

KvErr DecryptRowStream(const Options& opt, const std::vector<uint8_t>& stored,
                       std::vector<uint8_t>& plain, std::string& problem) {
    SecretBytes key;
    KvErr err;
    if (!opt.patchKeyIsPkcs11Uri)
        err = crypto::ParseHex(opt.patchKey, L"--patch-key", key);
    if (!err.IsOK())
        return err;
    SecretBytes iv;
    if (!opt.patchIv.empty()) {
        err = crypto::ParseHex(opt.patchIv, L"--patch-iv", iv);
        if (!err.IsOK())
            return err;
    }
    if (opt.patchKeyIsPkcs11Uri) {
        // The token decrypts; the key never comes out.
        std::unique_ptr<crypto::TokenSecretKey> token;
        crypto::SecretKeyPurpose purpose;
        purpose.cipher = opt.patchCipher;
        purpose.decrypt = true;
        err = OpenTokenKey(opt, purpose, token, &opt.patchKey);
        if (!err.IsOK())
            return err;
        // A stream cut short is a finding about the file; a token that fails is a failure.
        const size_t block = crypto::EncryptedLength(opt.patchCipher, 0);
        if (block != 0 && stored.size() % block != 0) {
            problem = std::to_string(stored.size()) + " bytes are not a whole number of " +
                      std::to_string(block) + "-byte blocks";
            return KvErr();
        }
        return token->DecryptUnpadded(iv, stored, plain);
    } else {
        err = crypto::DecryptUnpadded(opt.patchCipher, key, iv, stored, plain);
    }
    if (!err.IsOK())
        problem = Narrow(err.m_message.c_str());
    return KvErr();
}

} // namespace verify
} // namespace fwpost
