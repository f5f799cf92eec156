/*
 * Declares fwpost's parsed command line: the hash, cipher and MAC choices, one bit per option, and
 * CommandLine. CommandLine's _ReadArguments fills the public fields from the argument list through
 * the private readers. While the command and scheme words are read, m_allowedOptions narrows and
 * m_requiredOptions widens. The options actually seen are then compared against both masks.
 */
#pragma once

#include "support/commandlinebase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fwpost {
namespace cmd {

enum class HashType : int32_t {
    UNSPECIFIED = 0,
    SHA1 = 1,
    SHA224 = 2,
    SHA256 = 3,
    SHA384 = 4,
    SHA512 = 5,
    SHA512_224 = 6,
    SHA512_256 = 7,
    CRC = 8,
};

// The CBC and CFB values 9 to 14 are contiguous, and the IV length check tests that numeric range,
// so new values belong after them; ECC is named here but its word is refused.
enum class CipherType : int32_t {
    UNSPECIFIED = 0,
    RSAES_PKCS = 1,
    RSASSA_PKCS = 2,
    ECC = 3,
    DES_ECB = 4,
    TDES_ECB = 5,
    AES_128_ECB = 6,
    AES_192_ECB = 7,
    AES_256_ECB = 8,
    AES_128_CBC = 9,
    AES_192_CBC = 10,
    AES_256_CBC = 11,
    AES_128_CFB = 12,
    AES_192_CFB = 13,
    AES_256_CFB = 14,
};

enum class SecureMacType : int32_t {
    UNSPECIFIED = 0,
    HMAC = 1,
    CMAC_AES_128 = 2,
    CMAC_AES_192 = 3,
    CMAC_AES_256 = 4,
};

} // namespace cmd

// The allowed, required and seen masks combine these bits, so each option needs a distinct single
// bit.
enum OptionBits : uint32_t {
    OPTION_OUTPUT = 0x01,
    OPTION_HEX = 0x02,
    OPTION_KEY = 0x04,
    OPTION_ENCRYPT = 0x08,
    OPTION_IV = 0x10,
    OPTION_FILL = 0x20,
};

class CommandLine : public binforge::CommandLineBase {
public:
    CommandLine() = default;
    void DisplayHelp() const override;

    cmd::HashType m_hash = cmd::HashType::UNSPECIFIED;
    cmd::CipherType m_cipher = cmd::CipherType::UNSPECIFIED;
    // Key text read from the key file, or, for the RSA ciphers and PKCS#11 keys, the file name or
    // token URI.
    std::wstring m_key;
    std::wstring m_iv;
    std::wstring m_hexFile;
    cmd::SecureMacType m_macType = cmd::SecureMacType::UNSPECIFIED;
    // Options made compulsory by the chosen cipher or scheme, such as --key after --encrypt; each
    // one missing is reported.
    uint32_t m_requiredOptions = 0;
    // Set per command before the scheme words are read; a MAC scheme then removes --encrypt and
    // --iv from it.
    uint32_t m_allowedOptions = 0;

    // Names of the key and IV files, kept so outputs can be checked against them.
    std::wstring m_keyFile;
    std::wstring m_ivFile;

    // RSA ciphers take a PEM key by file name and skip the hex length check.
    static bool IsRsaCipher(cmd::CipherType c) {
        return c == cmd::CipherType::RSAES_PKCS || c == cmd::CipherType::RSASSA_PKCS;
    }

protected:
    binforge::KvErrStatus _ReadArguments(const std::vector<std::wstring>& args) override;

private:
    static unsigned FindNextArgIdx(const std::vector<std::wstring>& args, unsigned start);
    binforge::KvErrStatus ReadOptionalHashAlgorithm(const std::vector<std::wstring>& args,
                                                    unsigned idx);
    binforge::KvErrStatus ReadMacAlgorithm(const std::wstring& word);
    binforge::KvErrStatus ReadHashAlgorithm(const std::wstring& word);
    binforge::KvErrStatus ReadCipherAlgorithm(const std::wstring& word);
    binforge::KvErrStatus ReadOptionalArgs(const std::vector<std::wstring>& args);
    static binforge::KvErr ReadKeyFromFile(const std::wstring& name, std::wstring& out);
    // Returns success for RSA; with no cipher or ECC it stops the run with a message.
    static binforge::KvErrStatus ConfirmKeyLength(cmd::CipherType cipher, uint32_t length);
    void CheckOutputsAgainstInputs() const;
    void HintMissingOutputDirectories() const;
    static bool IsOptionWord(const std::wstring& word);

    // Scheme words taken right after the sign command's input file.
    unsigned m_schemeWords = 0;

    friend class CommandLineTestAccess;
};

// Key length in hex characters for a symmetric cipher; 0 for ciphers that take no such key.
uint32_t KeyLengthForCipher(cmd::CipherType cipher);

} // namespace fwpost
