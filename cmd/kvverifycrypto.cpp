// TEMPORARY: replaced by the libcrypto checks once the crypto layer is merged.
#include "cmd/kvverify.h"
namespace fwpost {
namespace verify {
binforge::KvErr CheckCryptoSignature(const CommandLine&, const std::vector<uint8_t>&,
                                     const std::vector<uint8_t>&, Check&) {
    return binforge::KvErr(binforge::KvErr::FAILURE, L"not built yet");
}
binforge::KvErr DecryptRowStream(const CommandLine&, const std::vector<uint8_t>&,
                                 std::vector<uint8_t>&) {
    return binforge::KvErr(binforge::KvErr::FAILURE, L"not built yet");
}
} // namespace verify
} // namespace fwpost
