#pragma once

// A SoftHSM token made for one test: its configuration and token store live in the test's own
// directory (SOFTHSM2_CONF is set for this process and so for every tool it starts), it is
// initialised with softhsm2-util and filled with keys by OpenSC's pkcs11-tool. Nothing goes to
// the home directory. The user PIN reaches pkcs11-tool through its environment only.

#include <string>
#include <vector>

namespace softhsm {

// Path of SoftHSM's PKCS#11 module.
std::string ModulePath();

class Token {
public:
    // Creates `dir`/softhsm2.conf and `dir`/tokens, points SOFTHSM2_CONF at them and initialises
    // a token with `label` and the user PIN `pin`. Throws std::runtime_error on any failure.
    Token(const std::string& dir, const std::string& label, const std::string& pin);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // An RSA key pair of `bits` bits generated inside the token; the private key is sensitive
    // and cannot be extracted.
    void GenerateRsa(int bits, const std::string& label, const std::string& hexId);
    // A key pair made outside (PEM files) and written into the token, for checks that need
    // the private key outside too.
    void ImportRsa(const std::string& privatePem, const std::string& publicPem,
                   const std::string& label, const std::string& hexId);
    // The private key object alone, with no public key object beside it.
    void ImportRsaPrivateOnly(const std::string& privatePem, const std::string& label,
                              const std::string& hexId);
    // A secret key ("AES:16", "GENERIC:32", ...) generated inside the token.
    void GenerateSecret(const std::string& keyType, const std::string& label,
                        const std::string& hexId);
    // A secret key made outside from `keyBytes`, written into the token through the PKCS#11
    // interface (C_CreateObject): `keyType` is "AES", "DES", "DES3" or "GENERIC" (the HMAC
    // keys, which pkcs11-tool cannot write). Sensitive, and extractable only when asked.
    struct SecretOptions {
        bool extractable = false;
        bool sign = true;    // CKA_SIGN, for HMAC and CMAC
        bool encrypt = true; // CKA_ENCRYPT
    };
    struct Secret {
        std::string keyType;
        std::string keyBytes;
        std::string label;
        std::string hexId;
        SecretOptions options;
    };
    // All in one login: the token's PIN check is slow on purpose.
    void ImportSecrets(const std::vector<Secret>& secrets);
    // Whether the value of secret key `label` can be read out of the token (CKA_VALUE).
    bool SecretValueReadable(const std::string& label) const;
    // The public key of object `label`, read with pkcs11-tool --read-object and written as PEM to
    // `pemPath` by openssl.
    void ExportPublicKey(const std::string& label, const std::string& pemPath) const;

    const std::string& Label() const { return m_label; }
    const std::string& Dir() const { return m_dir; }

private:
    void PkcsTool(const std::vector<std::string>& args, bool login) const;
    std::string m_dir;
    std::string m_label;
    std::string m_pin;
};

} // namespace softhsm
