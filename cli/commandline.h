#pragma once

// The command line of fwpost: the command, its scheme words and options, checked and read
// into fields that the commands take.

#include "crypto/kvcrypto.h"
#include "support/commandlinebase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fwpost {
namespace cmd {
// The algorithm choices belong to the crypto layer; the commands name them as their own.
using crypto::CipherType;
using crypto::HashType;
using crypto::SecureMacType;
} // namespace cmd

enum OptionBits : uint32_t {
    OPTION_OUTPUT = 0x01,
    OPTION_HEX = 0x02,
    OPTION_KEY = 0x04,
    OPTION_ENCRYPT = 0x08,
    OPTION_IV = 0x10,
    OPTION_FILL = 0x20,
    OPTION_KEY_PASS = 0x40,
    OPTION_SREC = 0x80,
    OPTION_BIN = 0x100,

    // Keys in PKCS#11 tokens and external signing (sign only); high bits keep clear of the
    // options above.
    OPTION_PKCS11_MODULE = 0x1000,
    OPTION_DIGEST_OUT = 0x2000,
    OPTION_SIGNATURE_IN = 0x4000,
};

// A file the command line names, and what it is to the run ("input file", "--hex file").
struct NamedFile {
    const wchar_t* role;
    std::wstring name;
};

class CommandLine : public binforge::CommandLineBase {
public:
    // Every file the run reads or writes, inputs first: no file the run makes of its own
    // accord (the binaries --bin numbers) may be one of them.
    std::vector<NamedFile> FilesInUse() const;

    CommandLine() = default;
    ~CommandLine() override;
    void DisplayHelp() const override;

    cmd::HashType m_hash = cmd::HashType::UNSPECIFIED;
    cmd::CipherType m_cipher = cmd::CipherType::UNSPECIFIED;
    std::wstring m_key;
    std::wstring m_iv;
    std::wstring m_hexFile;
    // --srec and --bin: the S-record file and the binary file name that sign and merge write, that
    // verify checks and that info shows.
    std::wstring m_srecFile;
    std::wstring m_binFile;
    cmd::SecureMacType m_macType = cmd::SecureMacType::UNSPECIFIED;
    uint32_t m_requiredOptions = 0;
    uint32_t m_allowedOptions = 0;

    // Names of the key and IV files, kept so outputs can be checked against them.
    std::wstring m_keyFile;
    std::wstring m_ivFile;
    // Where a protected PEM key's passphrase comes from (--key-pass).
    crypto::PassSource m_keyPass;

    // --- Keys in PKCS#11 tokens and external signing ---
    // m_key holds the URI itself when --key names a token key ("pkcs11:...").
    bool m_keyIsPkcs11Uri = false;
    std::wstring m_pkcs11Module; // --pkcs11-module PATH
    std::wstring m_digestOut;    // --digest-out FILE: write the bytes to be signed, nothing else
    std::wstring m_signatureIn;  // --signature-in FILE: a signature made elsewhere
    // --- end of PKCS#11 and external signing ---

    crypto::Scheme SigningScheme() const { return {m_macType, m_hash, m_cipher}; }
    crypto::KeySource KeySources() const {
        return {m_key, m_keyFile, m_iv, m_ivFile, m_keyPass, m_pkcs11Module, m_signatureIn};
    }

    static bool IsRsaCipher(cmd::CipherType c) { return crypto::IsRsaCipher(c); }

    // --- Inspect and verify (-I/--info, -C/--verify) ---
    // The JSON form of the report instead of the table.
    bool m_json = false;
    // For --info: where to write the memory map picture (SVG); empty for none.
    std::wstring m_svgFile;
    // For --verify: the patch file to check, and the cipher, key and IV its rows were encrypted
    // with (UNSPECIFIED for a plain file). m_hexFile names the HEX file to check.
    std::wstring m_patchFile;
    cmd::CipherType m_patchCipher = cmd::CipherType::UNSPECIFIED;
    std::wstring m_patchKey;
    std::wstring m_patchIv;
    // m_patchKey holds the URI itself when --patch-key names a token key ("pkcs11:...").
    bool m_patchKeyIsPkcs11Uri = false;
    // --- end of inspect and verify ---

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
    static binforge::KvErrStatus ConfirmKeyLength(cmd::CipherType cipher, uint32_t length);
    void CheckOutputsAgainstInputs() const;
    void NamedFiles(std::vector<NamedFile>& inputs, std::vector<NamedFile>& outputs) const;
    // Inspect and verify: their command words and the options only they take.
    binforge::KvErrStatus ReadInspectArguments(const std::vector<std::wstring>& args);
    binforge::KvErrStatus ReadPatchCipherOptions(const std::wstring& cipherWord,
                                                 const std::wstring& keyFile,
                                                 const std::wstring& ivFile);
    void HintMissingOutputDirectories() const;
    static bool IsOptionWord(const std::wstring& word);
    // The bit of the option that `word` names (sign, merge, patch and their shared options);
    // 0 for any other word.
    static uint32_t OptionBitOf(const std::wstring& word);
    static void WarnIfRepeated(uint32_t seen, uint32_t bit, const std::wstring& word,
                               const std::wstring& value);

    // --- Keys in PKCS#11 tokens and external signing ---
    // Takes --pkcs11-module, --digest-out or --signature-in at args[i]; false for other words.
    bool ReadExternalSigningOption(const std::vector<std::wstring>& args, size_t& i,
                                   uint32_t& seen);
    // Checks made after the option loop, before the key-length and required-option checks.
    binforge::KvErrStatus CheckExternalSigning(uint32_t seen);
    // --- end of PKCS#11 and external signing ---

    // Scheme words taken right after the sign command's input file.
    unsigned m_schemeWords = 0;

    friend class CommandLineTestAccess;
};

// Key length in hex characters for a symmetric cipher; 0 for ciphers that take no such key.
uint32_t KeyLengthForCipher(cmd::CipherType cipher);

// Every word the parser takes, read from the tables it parses with: command words, options (of
// every command) and the words of signing schemes and ciphers. The toolchain words of -R are
// read by the code-share command itself.
struct AcceptedWords {
    std::vector<std::wstring> commands;
    std::vector<std::wstring> options;
    std::vector<std::wstring> schemeWords;
};
AcceptedWords CommandLineWords();
// The options only -I/--info and -C/--verify take.
std::vector<std::wstring> InspectOptionWords();

// The symmetric cipher that `word` names after --encrypt; false for any other word.
bool SymmetricCipherFromWord(const std::wstring& word, cmd::CipherType& cipher);
// True for the ciphers that need an initialization vector.
bool CipherNeedsIv(cmd::CipherType cipher);

} // namespace fwpost
