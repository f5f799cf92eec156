#pragma once

// Secret (symmetric) keys that live in a PKCS#11 token: HMAC, CMAC and the block ciphers
// computed by the token itself, so the key never leaves it and may be marked non-extractable.
// The token is reached as for the RSA keys (pkcs11session.h): the same URI, module, PIN and
// messages.

#include "crypto/kvcrypto.h"
#include "crypto/pkcs11key.h"
#include "support/kverr.h"
#include "support/noncopyable.h"

#include <memory>
#include <string>

namespace fwpost {
namespace crypto {

struct TokenSession;

// How a scheme is made of the token's mechanism: by the token alone, or of its AES in ECB mode
// with the chaining done in the process, the key staying in the token.
enum class Chaining { NONE, CBC, CFB, CMAC };

// What the key is for: HMAC with `hash`, a CMAC scheme, or encryption with a symmetric
// `cipher` (mac UNSPECIFIED). Decides the token mechanism and the key type and length wanted.
struct SecretKeyPurpose {
    SecureMacType mac = SecureMacType::UNSPECIFIED;
    HashType hash = HashType::UNSPECIFIED;
    CipherType cipher = CipherType::UNSPECIFIED;
    // Decryption with `cipher` (checking what was encrypted) rather than encryption.
    bool decrypt = false;
};

class TokenSecretKey : private binforge::noncopyable {
public:
    ~TokenSecretKey();
    // "object "mac" in PKCS#11 token "fw"": for step lines and messages; holds no secret.
    const std::wstring& Description() const { return m_description; }

    // The HMAC or CMAC of `data`, computed by the token; the length is checked.
    binforge::KvErr Mac(const ByteChain& data, Bytes& out);
    // Starts an encryption by the token with the purpose's cipher and `iv` (empty for ECB),
    // padded as Encrypt pads. The engine keeps the token session open while it lives.
    binforge::KvErr StartEncrypt(ByteView iv, std::unique_ptr<CipherEngine>& engine);
    // Decrypts, as DecryptUnpadded does, a stream whose padding was cut off; for a key opened
    // with `decrypt` set.
    binforge::KvErr DecryptUnpadded(ByteView iv, ByteView data, Bytes& out);

private:
    friend binforge::KvErr OpenTokenSecretKey(const TokenKeyRequest&, const SecretKeyPurpose&,
                                              std::unique_ptr<TokenSecretKey>&);
    TokenSecretKey() = default;
    std::shared_ptr<TokenSession> m_session;
    SecretKeyPurpose m_purpose;
    unsigned long m_object = 0;
    unsigned long m_mechanism = 0;
    Chaining m_via = Chaining::NONE;
    bool m_padInProcess = false;
    std::wstring m_description;
};

// Loads the module, finds the one token and the one secret key the URI names, logs in with the
// PIN and checks that the key has the type and length the purpose needs and that the token
// offers its mechanism. Every failure names what is wrong: the module, the token, the PIN, the
// object, the mechanism.
binforge::KvErr OpenTokenSecretKey(const TokenKeyRequest& request, const SecretKeyPurpose& purpose,
                                   std::unique_ptr<TokenSecretKey>& key);

// The PKCS#11 name of a mechanism ("CKM_AES_CMAC"), for messages.
std::wstring MechanismName(unsigned long mechanism);

} // namespace crypto
} // namespace fwpost
