#pragma once

// Keys that live in a PKCS#11 token, named by a "pkcs11:" URI. The private key never leaves the
// token: it signs and decrypts there, through the module's own interface (pkcs11session.h); its
// public half is read out. The PIN is read from an environment variable or a file, never taken
// from the command line, and wiped once the token has it.

#include "crypto/kvcrypto.h"
#include "support/kverr.h"
#include "support/noncopyable.h"

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
struct p11_kit_uri; // p11-kit's P11KitUri

namespace fwpost {
namespace crypto {

// True when a --key value names a token key rather than a file.
bool IsPkcs11Uri(const std::wstring& key);
// The file the URI's pin-source names; empty when it names none (or the URI is not valid).
std::wstring Pkcs11PinFile(const std::wstring& uri);

enum class TokenKeyUse {
    SIGN,    // the private key, used inside the token
    ENCRYPT, // the public key object, read from the token
    VERIFY,  // the public key object, read from the token
};

struct TokenKeyRequest {
    std::wstring uri;
    TokenKeyUse use = TokenKeyUse::SIGN;
    std::wstring moduleOption; // --pkcs11-module; empty when not given
    PassSource pin;            // --key-pass; NONE when not given (then the URI's pin-source)
};

// The module to load: the option, else $FWPOST_PKCS11_MODULE (`envValue`, may be null), else the
// URI's module-path, else p11-kit's proxy module, which reaches the system's registered tokens.
std::string ChoosePkcs11Module(const std::wstring& moduleOption, const char* envValue,
                               const std::string& uriModulePath);
const char* ProxyModulePath();
// A module named without a directory ("p11-kit-client.so") is taken from p11-kit's module
// directory when it is there; any other name is returned as it is.
std::string ResolveModuleName(const std::string& module);

// Names for messages: a PKCS#11 object class ("private key", "secret key", ...), and text
// from a module or a URI ("?" when it is not valid text).
const wchar_t* Pkcs11ClassName(unsigned long objectClass);
std::wstring Pkcs11Text(const std::string& text);

// The URI's pin-source names a file: "file:PATH", "file://PATH" or a plain absolute path.
binforge::KvErr PinSourceToPassSource(const std::string& source, PassSource& pin);

// A --key URI as both kinds of token key read it before a module is loaded: the parsed URI, the
// PIN (wiped when this goes; empty when none is given) and the module to load.
class TokenUri : private binforge::noncopyable {
public:
    TokenUri();
    ~TokenUri();
    p11_kit_uri* Uri() const { return m_uri; }
    const std::string& Pin() const { return m_pin; }
    const std::string& Module() const { return m_module; }

private:
    friend binforge::KvErr ParseTokenUri(const std::wstring&, TokenUri&);
    friend binforge::KvErr ResolveTokenAccess(const TokenKeyRequest&, TokenUri&);
    p11_kit_uri* m_uri;
    std::string m_pin;
    std::string m_module;
};

// Parses the URI and refuses what it must not hold: its PIN (pin-value, which would show on the
// command line), an attribute this tool does not know, a module-name. The text is not echoed
// when it does not parse: it might hold a PIN.
binforge::KvErr ParseTokenUri(const std::wstring& text, TokenUri& out);
// Reads the PIN (--key-pass, else the URI's pin-source) and chooses the module.
binforge::KvErr ResolveTokenAccess(const TokenKeyRequest& request, TokenUri& uri);

struct TokenSession;

class TokenKey : public TokenRsaOperations, private binforge::noncopyable {
public:
    ~TokenKey() override;
    // The public half, read from the token; owned here.
    EVP_PKEY* PKey() const { return m_pkey; }
    // "object "release" in PKCS#11 token "fw"": for progress lines and messages; holds no secret.
    const std::wstring& Description() const { return m_description; }
    bool IsPrivate() const { return m_session != nullptr; }

    // CKM_RSA_PKCS in the token; only for a private key.
    binforge::KvErr Sign(ByteView block, Bytes& signature) override;
    binforge::KvErr Decrypt(ByteView data, Bytes& plain, bool& dataRefused) override;

private:
    friend binforge::KvErr OpenTokenKey(const TokenKeyRequest&, std::unique_ptr<TokenKey>&);
    TokenKey() = default;
    std::shared_ptr<TokenSession> m_session; // only while the private key is used
    unsigned long m_object = 0;
    EVP_PKEY* m_pkey = nullptr;
    std::wstring m_description;
};

// Loads the module, finds the one token and the one RSA key the URI names, and logs in with the
// PIN when the key needs it. Every failure names what is wrong: the module, the token, the PIN,
// the object.
binforge::KvErr OpenTokenKey(const TokenKeyRequest& request, std::unique_ptr<TokenKey>& key);

// While one lives, the modules loaded and the token sessions opened stay open, and a later key
// of the same token uses them: a run that takes several keys of one token logs in once.
class TokenSessionsKept : private binforge::noncopyable {
public:
    TokenSessionsKept();
    ~TokenSessionsKept();
};

// The same, as a Key of this layer; a private key keeps the token open while it lives.
binforge::KvErr LoadTokenKey(const TokenKeyRequest& request, Key& key);

} // namespace crypto
} // namespace fwpost
