/*
 * Turns a failed libcrypto call into a KvErr that carries the caller's message plus libcrypto's
 * newest reason, then empties libcrypto's error queue.
 */
#include "crypto/kvcryptoerr.h"

#include <openssl/err.h>

#include <cstdarg>

using binforge::KvErr;

namespace fwpost {
namespace crypto {

KvErr LibraryFailure(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring message = binforge::vformat_wide(format, args);
    va_end(args);
    // Only the newest queued code is read, and no reason is appended when libcrypto has no text
    // for it.
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr)
        message += L" (" + binforge::str_to_wstr(reason) + L")";
    ERR_clear_error();
    return KvErr(KvErr::FAILURE, L"%ls", message.c_str());
}

void ClearLibraryErrors() {
    ERR_clear_error();
}

} // namespace crypto
} // namespace fwpost
