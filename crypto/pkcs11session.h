#pragma once

// The one way this tool talks to a PKCS#11 token, for RSA and secret keys alike: the module is
// loaded and called through its function list, the one token the URI names is found, a session
// is opened and the PIN is given once. Every failure names the module or the token and the
// reason, in the same words whatever the key.

#include "crypto/pkcs11key.h"
#include "support/kverr.h"
#include "support/noncopyable.h"

#include <p11-kit/pkcs11.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace fwpost {
namespace crypto {

struct TokenModule;

// Held while the module is called: a token across a network is reached through a socket, and a
// write to a dead one raises SIGPIPE, which would end the run as a broken standard output does,
// without a word. The signal is blocked for the call and discarded after it; the call itself
// fails with an error that is reported.
class ModuleCallGuard : private binforge::noncopyable {
public:
    ModuleCallGuard();
    ~ModuleCallGuard();

private:
    sigset_t m_old;
    bool m_active = false;
};

// An open session with the token, kept while a key of it is used; closed (logged out) with the
// last key that uses it.
struct TokenSession : private binforge::noncopyable {
    ~TokenSession();
    CK_FUNCTION_LIST_PTR F() const;

    std::shared_ptr<TokenModule> module;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    bool loggedIn = false;
    std::wstring token; // label, for messages
    std::wstring moduleName;
};

// Loads the module that `uri` chose, finds the one token the URI names and opens a session.
// Logs in when `needLogin` and the token wants a login, or when a PIN was given; a token that
// wants a login for `needLogin` without a PIN is a failure that says how to give one.
binforge::KvErr OpenTokenSession(const std::wstring& uriText, const TokenUri& uri, bool needLogin,
                                 std::shared_ptr<TokenSession>& out);

// "CKR_PIN_INCORRECT", "CKR_DEVICE_ERROR: the token or the connection to it failed", ...
std::wstring TokenReturnText(CK_RV rv);

// The objects that match `attributes`.
binforge::KvErr FindTokenObjects(TokenSession& s, std::vector<CK_ATTRIBUTE> attributes,
                                 std::vector<CK_OBJECT_HANDLE>& found);
// The attributes of the URI that name an object (label, id), and the class when given.
std::vector<CK_ATTRIBUTE> ObjectTemplate(const TokenUri& uri, const CK_OBJECT_CLASS* cls);
// How the URI names the object, for messages: ` "label"`, ` of the URI's id` or nothing.
std::wstring ObjectName(const TokenUri& uri);

template <typename T>
bool ReadTokenAttribute(TokenSession& s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, T& value) {
    CK_ATTRIBUTE a = {type, &value, sizeof value};
    return s.F()->C_GetAttributeValue(s.handle, o, &a, 1) == CKR_OK && a.ulValueLen == sizeof value;
}
// A variable-length attribute (label, modulus); false when the token does not give it.
bool ReadTokenBytes(TokenSession& s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                    std::string& value);

} // namespace crypto
} // namespace fwpost
