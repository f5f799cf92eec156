// The signature check: gathers the verify range itself and compares the stored signature with
// the one the scheme gives for it.
#include "verify/kvverify.h"

#include "elf/kvnames.h"
#include "support/limits.h"

namespace fwpost {
namespace verify {

using binforge::KvErr;
using crypto::HashType;
using crypto::SecureMacType;

KvErr CheckSignature(const inspect::Image& image, const Options& opt, Check& out) {
    out = Check{"signature", Status::SKIPPED, "", "", ""};
    if (opt.macType == SecureMacType::UNSPECIFIED && opt.hash == HashType::UNSPECIFIED) {
        out.detail = "no signing scheme given";
        return KvErr();
    }
    std::vector<uint8_t> section;
    uint64_t address;
    // A scheme was given: an image without a signature to check fails, as a wrong one does.
    if (!image.Section(SEC_NAME_APP_SIGNATURE, section, address)) {
        out.status = Status::MISSING;
        out.detail = std::string("no ") + SEC_NAME_APP_SIGNATURE +
                     " section: the signature asked for cannot be checked";
        return KvErr();
    }
    uint64_t start;
    uint64_t length;
    if (!image.Symbol(SYM_NAME_APP_VERIFY_START, start) ||
        !image.Symbol(SYM_NAME_APP_VERIFY_LEN, length)) {
        out.status = Status::MISSING;
        out.detail = std::string("no ") + SYM_NAME_APP_VERIFY_START + " or " +
                     SYM_NAME_APP_VERIFY_LEN + " symbol: the signature asked for cannot be checked";
        return KvErr();
    }
    // Beyond what -S signs, before anything of that size is gathered.
    if (length > binforge::MAX_VERIFY_RANGE) {
        out.status = Status::MISMATCH;
        out.detail = "the verify range of " + std::to_string(length) + " bytes is too large";
        return KvErr();
    }
    if (NeverSigned(image)) {
        out.status = Status::MISSING;
        out.detail = "not signed: the image holds no signature to check";
        return KvErr();
    }
    const uint32_t count = static_cast<uint32_t>(length);
    const std::vector<uint8_t> range = VerifyRange(image, start, count, opt.fill);

    if (opt.macType == SecureMacType::UNSPECIFIED && opt.hash == HashType::CRC) {
        // A cipher given with CRC is ignored by sign, so it is here.
        const uint32_t crc = inspect::Crc32c(range.data(), range.size());
        const std::vector<uint8_t> computed{
            static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
            static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
        if (section.size() < 4) {
            out.status = Status::MISMATCH;
            out.detail = std::string(SEC_NAME_APP_SIGNATURE) + " holds fewer than 4 bytes";
            return KvErr();
        }
        out.stored = inspect::Hex(section.data(), 4);
        out.computed = inspect::Hex(computed);
        out.littleEndianCrc = true;
        out.status = out.stored == out.computed ? Status::OK : Status::MISMATCH;
        out.detail = out.status == Status::OK
                         ? "CRC-32C"
                         : "the CRC-32C differs from the one of the verify range";
        return KvErr();
    }
    return CheckCryptoSignature(opt, range, section, out);
}

} // namespace verify
} // namespace fwpost
