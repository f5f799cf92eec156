#pragma once

// The checks of -C/--verify. Each re-derives its value from the image's bytes (verify/kvinspect)
// and compares it with what the image, HEX file or patch file stores.

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/kvcrypto.h"
#include "support/kverr.h"
#include "verify/kvinspect.h"

namespace fwpost {
namespace verify {

// What the checks take from the command line: the scheme, key and fill of the signed image, and
// the files made from it with the cipher of the patch file's rows.
struct Options {
    uint8_t fill = 0;
    crypto::HashType hash = crypto::HashType::UNSPECIFIED;
    crypto::CipherType cipher = crypto::CipherType::UNSPECIFIED;
    crypto::SecureMacType macType = crypto::SecureMacType::UNSPECIFIED;
    std::wstring key;     // hex text, as --key gives it or the key file holds it
    std::wstring keyFile; // names the key in messages; an RSA key is read from it
    std::wstring iv;
    std::wstring ivFile;
    crypto::PassSource keyPass;
    bool keyIsPkcs11Uri = false; // keyFile then holds the URI of a key in a token
    std::wstring pkcs11Module;
    std::wstring hexFile;   // empty: no HEX file to check
    std::wstring srecFile;  // empty: no S-record file to check
    std::wstring binFile;   // empty: no binary files to check
    std::wstring patchFile; // empty: no patch file to check
    crypto::CipherType patchCipher = crypto::CipherType::UNSPECIFIED; // UNSPECIFIED: plain rows
    std::wstring patchKey;
    std::wstring patchIv;
    bool patchKeyIsPkcs11Uri = false; // patchKey then holds the URI of a secret key in a token

    ~Options() {
        crypto::WipeText(key);
        crypto::WipeText(iv);
        crypto::WipeText(patchKey);
        crypto::WipeText(patchIv);
    }
};

// MISSING: something the command line asked to be checked is not in the image (a scheme given
// for an image without a signature); a failure like MISMATCH. UNSIGNED: a value the sign step
// stores, in an image that no sign step has run on.
enum class Status { OK, MISMATCH, ABSENT, SKIPPED, MISSING, UNSIGNED };
const char* StatusWord(Status s);

// A reason the checks cannot trust the image's tables, as the sign command would refuse it
// ("... is truncated or damaged: ..."), or an empty string.
std::string DamageOf(const inspect::Image& image);

// True when every value the sign step stores that the image has a place for (bootloader
// metadata CRC, table-of-contents CRCs, signature) holds only zeros, as linked or merged: the
// image was never signed. False when it has none of them.
bool NeverSigned(const inspect::Image& image);

struct Check {
    std::string name;
    Status status = Status::SKIPPED;
    std::string stored;           // lower-case hex; empty when it means nothing
    std::string computed;         // lower-case hex; empty when it means nothing
    std::string detail;           // one line; empty when there is nothing to add
    bool littleEndianCrc = false; // stored and computed are a CRC's bytes, least significant first
};

// Application flash window of the image checksum.
inline constexpr uint64_t CHECKSUM_WINDOW_START = 0x10000000;
inline constexpr uint64_t CHECKSUM_WINDOW_LENGTH = 0x100000;

// The bytes [start, start + length) as device memory holds them: every byte a device segment
// writes there (later segments winning), `fill` elsewhere.
std::vector<uint8_t> DeviceView(const inspect::Image& image, uint64_t start, uint64_t length,
                                uint8_t fill);

// Additive checksum of the window's device view.
uint32_t WindowChecksum(const inspect::Image& image, uint8_t fill);

// checksum and meta: the stored values against the recomputed image checksum.
Check CheckChecksumSection(const inspect::Image& image, uint32_t checksum);
Check CheckMetaSection(const inspect::Image& image, uint32_t checksum);
Check CheckBootMetadata(const inspect::Image& image);
Check CheckTableOfContents(const inspect::Image& image, const std::string& name,
                           const std::string& section);

// The verify range [start, start + length): its device view.
std::vector<uint8_t> VerifyRange(const inspect::Image& image, uint64_t start, uint32_t length,
                                 uint8_t fill);

// The signature check for the scheme the options name. A key that cannot be used (not hex,
// not loadable, a public key where the private one is needed) is a failure, not a mismatch.
binforge::KvErr CheckSignature(const inspect::Image& image, const Options& opt, Check& out);

// The HEX file against the device memory that --hex writes for this image. A file that cannot
// be opened is a failure; anything wrong inside it is a mismatch.
binforge::KvErr CheckHexFile(const inspect::Image& image, const std::wstring& hexFile, uint8_t fill,
                             Check& out);

// The S-record file against the same bytes as the HEX file, and its end record against the
// image's entry address.
binforge::KvErr CheckSrecFile(const inspect::Image& image, const std::wstring& srecFile,
                              uint8_t fill, Check& out);

// One raw binary that --bin writes for the image: the bytes of one memory from its start.
struct ExpectedBinary {
    std::wstring name;
    size_t memory = 0;
    uint64_t start = 0;
    uint64_t length = 0;
};
// The binaries that --bin `file` gives for this image, under the names it writes them to, with
// their lengths; their bytes are not made.
binforge::KvErr ExpectedBinaries(const inspect::Image& image, const std::wstring& file,
                                 std::vector<ExpectedBinary>& out);
// Each binary file that --bin `binFile` writes against the image, one memory at a time. A file
// that cannot be read is a failure.
binforge::KvErr CheckBinFiles(const inspect::Image& image, const std::wstring& binFile,
                              uint8_t fill, Check& out);

// The patch file against what -P writes for this image, rows decrypted first when the options
// give their cipher.
binforge::KvErr CheckPatchFile(const inspect::Image& image, const Options& opt, Check& out);

// The signature check of the schemes that need libcrypto: `range` is the gathered verify range,
// `section` the bytes of .kv_app_signature. Lives apart from the checks without cryptography.
binforge::KvErr CheckCryptoSignature(const Options& opt, const std::vector<uint8_t>& range,
                                     const std::vector<uint8_t>& section, Check& out);

// Decrypts a patch file's row stream (the cipher's padding is not part of it) with the
// --patch-* cipher, key and IV. A key that cannot be used is a failure; a stream that does not
// decrypt sets `problem`. Lives with the signature check, beside the other libcrypto calls.
binforge::KvErr DecryptRowStream(const Options& opt, const std::vector<uint8_t>& stored,
                                 std::vector<uint8_t>& plain, std::string& problem);

} // namespace verify
} // namespace fwpost
