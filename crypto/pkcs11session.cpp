/*
 * Loads a PKCS#11 module with dlopen, finds the one token a p11-kit URI matches, opens a session
 * on it and logs in, and offers helpers to search for objects and read their attributes.
 * OpenTokenSession runs the steps in order: LoadModule, then FindSlot, then either reuse of a live
 * session on the same module and slot or a new C_OpenSession, and last Login. A process-wide
 * Registry holds weak pointers to the modules and sessions open now so that a later request reuses
 * them; while a TokenSessionsKept lives, new ones are also held strongly. Calls into the module
 * run under a ModuleCallGuard, and failures come back as KvErr messages built with
 * TokenReturnText.
 */
#include "crypto/pkcs11session.h"

#include "support/fileutil.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <p11-kit/uri.h>

#include <cstdlib>
#include <cstring>

using binforge::KvErr;

namespace fwpost {
namespace crypto {

// The module, loaded and initialised for as long as anything uses it.
struct TokenModule {
    std::string path;
    void* library = nullptr;
    // Filled by the module's C_GetFunctionList; it points into the library, so it is usable only
    // while `library` stays loaded.
    CK_FUNCTION_LIST_PTR f = nullptr;
    // True only when this load's C_Initialize returned CKR_OK; a module another user had already
    // initialised is not finalised here.
    bool initialized = false;
    ~TokenModule() {
        // C_Finalize may still write to a socket of a remote module, so SIGPIPE is held off for it
        // too.
        ModuleCallGuard guard;
        if (initialized)
            f->C_Finalize(nullptr);
        // Finalised before dlclose, because `f` points into the library's code. An early return
        // from LoadModule reaches here with `initialized` false, so only dlclose runs, or nothing
        // when dlopen failed.
        if (library != nullptr)
            dlclose(library);
    }
};

ModuleCallGuard::ModuleCallGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Active only when the mask was set and SIGPIPE was not already blocked. A nested guard
    // therefore does nothing, and the outer one restores and clears. A caller that blocked SIGPIPE
    // itself keeps both its mask and any pending signal.
    m_active = pthread_sigmask(SIG_BLOCK, &pipe, &m_old) == 0 && !sigismember(&m_old, SIGPIPE);
}

ModuleCallGuard::~ModuleCallGuard() {
    if (!m_active)
        return;
    // A SIGPIPE raised by the module's socket is taken off before the mask is restored; the
    // call that raised it has failed with an error of its own.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const struct timespec now = {0, 0};
        // A zero timeout takes the pending SIGPIPE without waiting, so restoring the mask below
        // does not deliver it.
        sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

namespace {

// The modules and sessions open now, to be used again; held while a TokenSessionsKept lives.
struct Registry {
    // Count of live TokenSessionsKept; while above zero, LoadModule and OpenTokenSession also push
    // what they open onto `keptModules` and `kept`.
    int keepers = 0;
    // Weak, so the registry keeps nothing alive; expired entries stay in the vector and are
    // skipped by lock() on lookup.
    std::vector<std::weak_ptr<TokenModule>> modules;
    std::vector<std::weak_ptr<TokenSession>> sessions;
    std::vector<std::shared_ptr<TokenSession>> kept; // each keeps its module
    std::vector<std::shared_ptr<TokenModule>> keptModules;
};

Registry& Opened() {
    // Never destroyed: a run that ends with exit() while sessions are kept must not call into a
    // module whose own statics may already be gone; the process's end closes them.
    static Registry* registry = new Registry();
    return *registry;
}

} // namespace

TokenSessionsKept::TokenSessionsKept() {
    // A count rather than a flag, so keepers may nest and only the last one to end releases.
    ++Opened().keepers;
}

TokenSessionsKept::~TokenSessionsKept() {
    Registry& r = Opened();
    // Sessions still held by keys elsewhere stay open after the clear; only the registry's own
    // hold is dropped.
    if (--r.keepers == 0) {
        r.kept.clear(); // sessions before their modules
        r.keptModules.clear();
    }
}

// Needs `module` set, which LoadModule does before any caller uses the session.
CK_FUNCTION_LIST_PTR TokenSession::F() const {
    return module->f;
}

TokenSession::~TokenSession() {
    ModuleCallGuard guard;
    // The handle stays invalid when C_OpenSession failed or a live session was reused instead, so
    // nothing is closed then. Logout happens only when this session did the login.
    if (handle != CK_INVALID_HANDLE) {
        if (loggedIn)
            module->f->C_Logout(handle);
        module->f->C_CloseSession(handle);
    }
}

namespace {

// PKCS#11 text fields are blank-padded and not terminated.
template <size_t N> std::string Field(const unsigned char (&field)[N]) {
    std::string s(reinterpret_cast<const char*>(field), N);
    const size_t end = s.find_last_not_of(' ');
    // For example a label "fw" followed by 30 blanks gives "fw"; a label of blanks only gives an
    // empty string.
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Returns null for codes it has no text for, and TokenReturnText then falls back to the hex value.
const wchar_t* ReturnName(CK_RV rv) {
    switch (rv) {
    case CKR_KEY_SIZE_RANGE:
        return L"CKR_KEY_SIZE_RANGE: the token does not take a key of this length for it";
    case CKR_KEY_TYPE_INCONSISTENT:
        return L"CKR_KEY_TYPE_INCONSISTENT: the key is of the wrong type for it";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        return L"CKR_KEY_FUNCTION_NOT_PERMITTED: the key's attributes do not allow it";
    case CKR_MECHANISM_INVALID:
        return L"CKR_MECHANISM_INVALID: the token does not offer the mechanism";
    case CKR_MECHANISM_PARAM_INVALID:
        return L"CKR_MECHANISM_PARAM_INVALID";
    case CKR_DATA_LEN_RANGE:
        return L"CKR_DATA_LEN_RANGE";
    case CKR_ENCRYPTED_DATA_INVALID:
        return L"CKR_ENCRYPTED_DATA_INVALID";
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
        return L"CKR_ENCRYPTED_DATA_LEN_RANGE";
    case CKR_DEVICE_ERROR:
        return L"CKR_DEVICE_ERROR: the token, or the connection to it, failed";
    case CKR_DEVICE_REMOVED:
        return L"CKR_DEVICE_REMOVED: the token, or the connection to it, is gone";
    case CKR_TOKEN_NOT_PRESENT:
        return L"CKR_TOKEN_NOT_PRESENT";
    case CKR_SESSION_HANDLE_INVALID:
        return L"CKR_SESSION_HANDLE_INVALID: the token's session is gone";
    case CKR_USER_NOT_LOGGED_IN:
        return L"CKR_USER_NOT_LOGGED_IN";
    case CKR_GENERAL_ERROR:
        return L"CKR_GENERAL_ERROR";
    case CKR_HOST_MEMORY:
        return L"CKR_HOST_MEMORY";
    case CKR_FUNCTION_FAILED:
        return L"CKR_FUNCTION_FAILED";
    default:
        return nullptr;
    }
}

// The client module of p11-kit's RPC reaches its token through a server.
bool IsRemoteClient(const std::string& module) {
    return module.find("p11-kit-client") != std::string::npos;
}

// Why the module shows no token, when it is p11-kit's client: the server's address.
std::wstring NoTokenReason(const std::string& module) {
    // Empty for any other module, so messages that append the reason add nothing. The text begins
    // with ": " because it follows a message.
    if (!IsRemoteClient(module))
        return std::wstring();
    const char* address = std::getenv("P11_KIT_SERVER_ADDRESS");
    if (address == nullptr || *address == '\0')
        return L": P11_KIT_SERVER_ADDRESS is not set, so the client module reaches no server";
    return L": the p11-kit server at " + Pkcs11Text(address) +
           L" cannot be reached, or offers no such token";
}

KvErr LoadModule(const std::string& path, std::shared_ptr<TokenModule>& out) {
    Registry& r = Opened();
    // Paths are compared as strings, so two spellings of one file count as two modules.
    for (const auto& weak : r.modules) {
        std::shared_ptr<TokenModule> open = weak.lock();
        if (open && open->path == path) {
            out = std::move(open);
            return KvErr();
        }
    }
    const std::wstring name = Pkcs11Text(path);
    auto module = std::make_shared<TokenModule>();
    module->path = path;
    // RTLD_NOW resolves all symbols now, so a broken module fails here rather than at a later
    // call; RTLD_LOCAL keeps its symbols from other libraries.
    module->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library == nullptr) {
        const char* why = dlerror();
        return KvErr(KvErr::FAILURE, L"ERROR: cannot load the PKCS#11 module \"%ls\": %ls",
                     name.c_str(), Pkcs11Text(why ? why : "no reason given").c_str());
    }
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->library, "C_GetFunctionList"));
    if (getList == nullptr || getList(&module->f) != CKR_OK || module->f == nullptr)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: cannot load the PKCS#11 module \"%ls\": it is no PKCS#11 module "
                     L"(no C_GetFunctionList)",
                     name.c_str());
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    // Zeroed arguments give no mutex callbacks; CKF_OS_LOCKING_OK lets the module lock with the
    // system's own primitives.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = module->f->C_Initialize(&args);
    // CKR_CRYPTOKI_ALREADY_INITIALIZED means some other code in the process started the module; it
    // is used as it is.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 module \"%ls\" failed to start: %ls%ls",
                     name.c_str(), TokenReturnText(rv).c_str(), NoTokenReason(path).c_str());
    // Whoever initialised it first finalises it.
    module->initialized = rv == CKR_OK;
    r.modules.push_back(module);
    if (r.keepers > 0)
        r.keptModules.push_back(module);
    out = std::move(module);
    return KvErr();
}

// The one slot whose token the URI names.
KvErr FindSlot(TokenSession& s, P11KitUri* uri, const std::string& modulePath,
               const std::wstring& uriText) {
    CK_FUNCTION_LIST_PTR f = s.F();
    CK_INFO info;
    // When C_GetInfo fails the library check is skipped and the search goes on.
    if (f->C_GetInfo(&info) == CKR_OK && !p11_kit_uri_match_module_info(uri, &info))
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 module \"%ls\" is not the library the URI \"%ls\" names",
                     s.moduleName.c_str(), uriText.c_str());
    CK_ULONG count = 0;
    // Two calls: the first returns only the number of slots, the second fills them. CK_TRUE lists
    // only slots with a token present.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count != 0)
        rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 module \"%ls\" cannot list its tokens for the URI "
                     L"\"%ls\": %ls%ls",
                     s.moduleName.c_str(), uriText.c_str(), TokenReturnText(rv).c_str(),
                     NoTokenReason(modulePath).c_str());
    // The second call may report fewer slots than the first; the vector shrinks to that count.
    slots.resize(count);
    // p11-kit returns (CK_SLOT_ID)-1 when the URI has no slot-id, which the loop below treats as
    // any slot.
    const CK_SLOT_ID wantId = p11_kit_uri_get_slot_id(uri);
    unsigned matches = 0;
    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO si;
        CK_TOKEN_INFO ti;
        if (f->C_GetSlotInfo(id, &si) != CKR_OK || f->C_GetTokenInfo(id, &ti) != CKR_OK)
            continue;
        // Tokens not yet initialised are skipped.
        if (!(ti.flags & CKF_TOKEN_INITIALIZED))
            continue;
        if (wantId != static_cast<CK_SLOT_ID>(-1) && id != wantId)
            continue;
        if (!p11_kit_uri_match_slot_info(uri, &si) || !p11_kit_uri_match_token_info(uri, &ti))
            continue;
        // Only the first match is recorded, but counting goes on so that several matches are
        // reported instead of one being picked silently.
        if (matches++ == 0) {
            s.slot = id;
            s.token = Pkcs11Text(Field(ti.label));
        }
    }
    if (matches == 0)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: no PKCS#11 token matches the URI \"%ls\" (module \"%ls\")%ls",
                     uriText.c_str(), s.moduleName.c_str(),
                     slots.empty() ? NoTokenReason(modulePath).c_str() : L"");
    if (matches > 1)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: %u PKCS#11 tokens match the URI \"%ls\": name one with token= or "
                     L"serial=",
                     matches, uriText.c_str());
    return KvErr();
}

KvErr Login(TokenSession& s, const std::string& pin, bool needLogin) {
    // A reused session that has already logged in is not logged in again, whatever PIN is passed
    // now.
    if (s.loggedIn)
        return KvErr();
    CK_TOKEN_INFO ti;
    CK_RV rv = s.F()->C_GetTokenInfo(s.slot, &ti);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 token \"%ls\" cannot be read: %ls",
                     s.token.c_str(), TokenReturnText(rv).c_str());
    // Example: with no PIN and `needLogin` false the session stays logged out and this returns OK;
    // with no PIN and `needLogin` true on a token that requires login, the next step fails with
    // the hint.
    if (!(ti.flags & CKF_LOGIN_REQUIRED) || (pin.empty() && !needLogin))
        return KvErr();
    if (pin.empty())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the PKCS#11 token \"%ls\" needs a PIN: give it with --key-pass "
                     L"env:NAME or file:PATH, or pin-source=file:PATH in the URI",
                     s.token.c_str());
    // C_Login takes a non-const buffer, so the PIN is copied and the copy is wiped right after the
    // call.
    std::vector<CK_UTF8CHAR> text(pin.begin(), pin.end());
    rv = s.F()->C_Login(s.handle, CKU_USER, text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    if (rv == CKR_OK) {
        s.loggedIn = true;
        return KvErr();
    }
    // The token is already logged in for this application through another session; `loggedIn`
    // stays false, so this session will not log it out.
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        return KvErr();
    if (rv == CKR_PIN_INCORRECT)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: wrong PIN for the PKCS#11 token \"%ls\" (the token refused it)",
                     s.token.c_str());
    if (rv == CKR_PIN_LOCKED)
        return KvErr(KvErr::FAILURE, L"ERROR: the PIN of the PKCS#11 token \"%ls\" is locked",
                     s.token.c_str());
    return KvErr(KvErr::FAILURE, L"ERROR: login to the PKCS#11 token \"%ls\" failed: %ls",
                 s.token.c_str(), TokenReturnText(rv).c_str());
}

} // namespace

std::wstring TokenReturnText(CK_RV rv) {
    const wchar_t* name = ReturnName(rv);
    if (name != nullptr)
        return name;
    return binforge::format_wide(L"PKCS#11 error 0x%lx", static_cast<unsigned long>(rv));
}

KvErr OpenTokenSession(const std::wstring& uriText, const TokenUri& uri, bool needLogin,
                       std::shared_ptr<TokenSession>& out) {
    // One guard covers the whole opening, module loading included.
    ModuleCallGuard guard;
    auto session = std::make_shared<TokenSession>();
    session->moduleName = Pkcs11Text(uri.Module());
    KvErr status = LoadModule(uri.Module(), session->module);
    if (!status.IsOK())
        return status;
    status = FindSlot(*session, uri.Uri(), uri.Module(), uriText);
    if (!status.IsOK())
        return status;
    Registry& r = Opened();
    for (const auto& weak : r.sessions) {
        std::shared_ptr<TokenSession> open = weak.lock();
        // On reuse the freshly built `session` is dropped with its handle still invalid, so its
        // destructor calls nothing.
        if (open && open->module == session->module && open->slot == session->slot) {
            status = Login(*open, uri.Pin(), needLogin);
            if (!status.IsOK())
                return status;
            out = std::move(open);
            return KvErr();
        }
    }
    // CKF_SERIAL_SESSION is required by PKCS#11; no CKF_RW_SESSION, so the session is read-only.
    CK_RV rv = session->F()->C_OpenSession(session->slot, CKF_SERIAL_SESSION, nullptr, nullptr,
                                           &session->handle);
    if (rv != CKR_OK) {
        // Reset so the destructor does not close a handle the module never gave.
        session->handle = CK_INVALID_HANDLE;
        return KvErr(KvErr::FAILURE,
                     L"ERROR: cannot open a session with the PKCS#11 token \"%ls\": %ls",
                     session->token.c_str(), TokenReturnText(rv).c_str());
    }
    status = Login(*session, uri.Pin(), needLogin);
    // On failure the session is not registered and is closed when `session` goes out of scope.
    if (!status.IsOK())
        return status;
    r.sessions.push_back(session);
    if (r.keepers > 0)
        r.kept.push_back(session);
    out = std::move(session);
    return KvErr();
}

// The attributes are copied by value, so their pValue still points into the URI's storage, and the
// class into `*cls`; the template is usable only while both live.
std::vector<CK_ATTRIBUTE> ObjectTemplate(const TokenUri& uri, const CK_OBJECT_CLASS* cls) {
    std::vector<CK_ATTRIBUTE> t;
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
        CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri.Uri(), type);
        if (a != nullptr)
            t.push_back(*a);
    }
    if (cls != nullptr)
        t.push_back({CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(cls), sizeof *cls});
    return t;
}

KvErr FindTokenObjects(TokenSession& s, std::vector<CK_ATTRIBUTE> t,
                       std::vector<CK_OBJECT_HANDLE>& found) {
    ModuleCallGuard guard;
    found.clear();
    CK_RV rv = s.F()->C_FindObjectsInit(s.handle, t.data(), t.size());
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 token \"%ls\" cannot search: %ls",
                     s.token.c_str(), TokenReturnText(rv).c_str());
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    // Fetched 16 at a time until a call returns none; an error from any call stops the loop.
    while ((rv = s.F()->C_FindObjects(s.handle, batch, 16, &n)) == CKR_OK && n != 0)
        found.insert(found.end(), batch, batch + n);
    // Called even after an error, so the session's search ends and a later C_FindObjectsInit can
    // start.
    s.F()->C_FindObjectsFinal(s.handle);
    if (rv != CKR_OK)
        return KvErr(KvErr::FAILURE, L"ERROR: the PKCS#11 token \"%ls\" cannot search: %ls",
                     s.token.c_str(), TokenReturnText(rv).c_str());
    return KvErr();
}

bool ReadTokenBytes(TokenSession& s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                    std::string& value) {
    ModuleCallGuard guard;
    value.clear();
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // First call with no buffer asks only for the length; CK_UNAVAILABLE_INFORMATION marks an
    // attribute the token will not give.
    if (s.F()->C_GetAttributeValue(s.handle, o, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value.assign(a.ulValueLen, '\0');
    // A zero-length value is read with a null pointer and length 0.
    a.pValue = value.empty() ? nullptr : &value[0];
    if (s.F()->C_GetAttributeValue(s.handle, o, &a, 1) != CKR_OK) {
        value.clear();
        return false;
    }
    // Trimmed to the length the second call reports.
    value.resize(a.ulValueLen);
    return true;
}

std::wstring ObjectName(const TokenUri& uri) {
    CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(uri.Uri(), CKA_LABEL);
    // The label is preferred over the id; a label "mac" gives ` "mac"`.
    if (label != nullptr)
        return L" \"" +
               Pkcs11Text(std::string(static_cast<const char*>(label->pValue), label->ulValueLen)) +
               L"\"";
    if (p11_kit_uri_get_attribute(uri.Uri(), CKA_ID) != nullptr)
        return L" of the URI's id";
    return L"";
}

} // namespace crypto
} // namespace fwpost
