#pragma once

// Failures of libcrypto calls, for the files of this folder only.

#include "support/kverr.h"

namespace fwpost {
namespace crypto {

// The formatted message, followed by libcrypto's reason for the last error it queued (one
// short phrase, not the whole queue), which is then cleared.
binforge::KvErr LibraryFailure(const wchar_t* format, ...);

// Drops whatever libcrypto queued, so a later failure does not report an old reason.
void ClearLibraryErrors();

} // namespace crypto
} // namespace fwpost
