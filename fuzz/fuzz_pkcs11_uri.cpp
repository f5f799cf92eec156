// PKCS#11 URIs as --key takes them: parsing, the checks of the attributes, the pin-source and
// the reading of the PIN file it names. The module given is a path that does not exist, so no
// module is ever loaded, whatever module-path the URI names.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/pkcs11key.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fwpost::crypto::TokenKeyRequest request;
    request.uri = binforge::str_to_wstr(text);
    if (!fwpost::crypto::IsPkcs11Uri(request.uri))
        request.uri = L"pkcs11:" + request.uri;
    request.use = size > 0 && (data[0] & 1) ? fwpost::crypto::TokenKeyUse::VERIFY
                                            : fwpost::crypto::TokenKeyUse::SIGN;
    request.moduleOption = binforge::str_to_wstr(fuzzutil::ScratchDir() + "/no-such-module.so");
    std::unique_ptr<fwpost::crypto::TokenKey> key;
    (void)fwpost::crypto::OpenTokenKey(request, key);
    if (key)
        __builtin_trap(); // no module, so no key
    return 0;
}
