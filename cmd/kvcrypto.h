#pragma once

#include "app/commandline.h"
#include "support/kverr.h"

#include <cstdint>
#include <string>
#include <vector>

// Digests, MACs and ciphers are delegated to the `openssl` program: data goes in and comes back
// through files named after the input file (input + ".hash", ".enc", ".mac").
namespace fwpost {
namespace cmd {

// Exit code reported when `openssl` cannot be started; one ended by signal N reports 128 + N.
constexpr int OPENSSL_NOT_STARTED = 127;

// Digest name for `openssl`; ends the program for a hash without one.
std::wstring GetHashArg(HashType hash);

// `openssl` words for a cipher: the subcommand and its options for the RSA ciphers, the cipher
// name otherwise. The hash matters only for RSASSA_PKCS. Ends the program for an unknown cipher.
std::vector<std::wstring> GetCipherArg(CipherType cipher, HashType hash);

// The line echoed before a run: "openssl" and the arguments separated by single blanks, with
// the key text (after -K, after "hexkey:") replaced by asterisks.
std::wstring FormatOpenSSLCommandLine(const std::vector<std::wstring>& args);

// Runs `openssl` from the search path without a shell and waits for it. Key texts are masked in
// everything it prints.
binforge::KvErr RunOpenSSL(const std::vector<std::wstring>& args);

// Digest of `input` into `hashFile` (set to input + ".hash" whatever the outcome).
binforge::KvErr RunHash_pvt(HashType hash, const std::wstring& input, std::wstring& hashFile);

// Appends the digest of the whole input file to `bytes`.
binforge::KvErr RunHash(HashType hash, const std::wstring& input, std::vector<uint8_t>& bytes);

// Appends the digest of the input file, encrypted (or RSA-signed) with `cipher`, to `bytes`.
binforge::KvErr RunSecureHash(HashType hash, CipherType cipher, const std::wstring& key,
                              const std::wstring& iv, const std::wstring& input,
                              std::vector<uint8_t>& bytes);

// Appends the HMAC (with `hash`) or CMAC (with `cipher`) of the whole input file to `bytes`.
binforge::KvErr RunMac(SecureMacType mac, const std::wstring& key, HashType hash, CipherType cipher,
                       const std::wstring& input, std::vector<uint8_t>& bytes);

// Encrypts (for RSASSA_PKCS: signs) `input` into `output`. For the RSA ciphers `key` is the key
// file's name, otherwise the hexadecimal key text.
binforge::KvErr RunEncrypt(CipherType cipher, HashType hash, const std::wstring& input,
                           const std::wstring& output, const std::wstring& key,
                           const std::wstring& iv);
binforge::KvErr RunEncrypt(CipherType cipher, const std::wstring& input, const std::wstring& output,
                           const std::wstring& key, const std::wstring& iv);

// Appends the raw bytes of `file` to `bytes`, then deletes the file.
binforge::KvErr ParseBinFromFileAndDelete(std::vector<uint8_t>& bytes, const std::wstring& file);

// Major version from the first line of `openssl version` ("OpenSSL 3.0.19 ..." gives 3), or -1
// when the text does not come from that program.
int ParseOpenSSLMajorVersion(const std::string& versionText);

// The installed version is asked once per run; tests that swap the program start afresh.
void ForgetOpenSSLVersion();

} // namespace cmd
} // namespace fwpost
