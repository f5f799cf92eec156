#pragma once

#include <cstdint>
#include <string>

#include "support/kverr.h"

namespace fwpost {

// Last step of merge and sign: reopens the written image, stores its checksum over the
// application flash window in .kvchecksum and .kvmeta, rebuilds the program headers and
// writes it again.
binforge::KvErr PopulateSectionsKvmetaKvchecksum(const std::wstring& elfFile, uint8_t fillByte);

} // namespace fwpost
