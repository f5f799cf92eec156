/*
 * Runs the external openssl program for digests, MACs and encryption, handing data over through
 * files named after the input and reading each result back before deleting it. RunOpenSSL echoes a
 * masked command line, then RunOpenSSLChild spawns openssl without a shell, with stdout and stderr
 * on pipes. It drains both pipes, waits for the child and reprints the output with key texts
 * masked. RunHash, RunSecureHash and RunMac build argument lists from GetHashArg and GetCipherArg.
 * The file-wide g_openSSLMajor caches the major version, so single DES adds the legacy provider on
 * OpenSSL 3 and later.
 */
#include "cmd/kvcrypto.h"

#include "support/fileutil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp, so the child inherits the current environment.
extern char** environ;

using binforge::KvErr;

namespace fwpost {
namespace cmd {

namespace {

const wchar_t* const KEY_MASK = L"********";
const char* const KEY_MASK_NARROW = "********";
const wchar_t* const HEXKEY_PREFIX = L"hexkey:";

// Tells the RSA subcommands returned by GetCipherArg apart from plain cipher names.
bool IsRsaWord(const std::wstring& word) {
    return word == L"rsautl" || word == L"pkeyutl";
}

// Key texts among the arguments: what follows -K, and what follows "hexkey:".
std::vector<std::string> SecretsOf(const std::vector<std::string>& args) {
    std::vector<std::string> secrets;
    // Empty keys are ignored. A key with surrounding whitespace also adds its trimmed form, so
    // "0011\n" adds both "0011\n" and "0011".
    auto add = [&secrets](const std::string& key) {
        if (key.empty())
            return;
        secrets.push_back(key);
        // Key files often end in a newline; the program may quote the key without it.
        size_t b = key.find_first_not_of(" \t\r\n");
        size_t e = key.find_last_not_of(" \t\r\n");
        // b is npos for an all-whitespace key, which adds nothing more. The second test adds a
        // trimmed copy only when trimming changed something.
        if (b != std::string::npos && (b != 0 || e + 1 != key.size()))
            secrets.push_back(key.substr(b, e + 1 - b));
    };
    for (size_t i = 0; i < args.size(); ++i) {
        // The prefix "hexkey:" is seven characters long, hence the 7 in both the comparison and
        // substr.
        if (args[i] == "-K" && i + 1 < args.size())
            add(args[i + 1]);
        else if (args[i].compare(0, 7, "hexkey:") == 0)
            add(args[i].substr(7));
    }
    return secrets;
}

std::string Lowered(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Hex keys may come back in either case (openssl prints keys in upper case).
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
    // Matching is case-insensitive: each secret is searched in a lowered copy, and the same span
    // is replaced in both copies. The lowered copy is rebuilt per secret, so positions follow
    // earlier replacements; "x AB12 y" with secret "ab12" becomes "x ******** y".
    const std::string mask = KEY_MASK_NARROW;
    for (const auto& secret : secrets) {
        const std::string needle = Lowered(secret);
        std::string lowered = Lowered(text);
        for (size_t pos = lowered.find(needle); pos != std::string::npos;
             pos = lowered.find(needle, pos + mask.size())) {
            text.replace(pos, needle.size(), mask);
            lowered.replace(pos, needle.size(), mask);
        }
    }
    return text;
}

// Reads both pipes to their end without letting either fill up and stall the child.
void DrainPipes(int outFd, int errFd, std::string& out, std::string& err) {
    // poll skips entries whose fd is negative, which is how a finished pipe drops out.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        // Interrupted waits are retried. Any other poll error stops reading and keeps what was
        // read so far.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // A hangup also sets revents, and the read then returns 0. End of file, or an error
            // other than EINTR or EAGAIN, closes that slot.
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Resets both ends to -1, so a second call on the same pipe closes nothing.
void ClosePipe(int p[2]) {
    if (p[0] >= 0)
        ::close(p[0]);
    if (p[1] >= 0)
        ::close(p[1]);
    p[0] = p[1] = -1;
}

// Runs `openssl` with `args` and returns its exit status (OPENSSL_NOT_STARTED, or 128 + signal,
// when it did not exit normally). Its output passes through with key texts masked; with
// `captured` given, its standard output is kept there instead.
int RunOpenSSLChild(const std::vector<std::string>& args, std::string* captured) {
    // argv[0] is "openssl", followed by pointers into args, which must outlive the spawn. The
    // const_cast is needed because posix_spawnp takes non-const char pointers.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("openssl"));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the child. The dup2'd standard descriptors are new
    // descriptors without that flag, so they survive exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ClosePipe(outPipe);
        ClosePipe(errPipe);
        return OPENSSL_NOT_STARTED;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outPipe[1] = errPipe[1] = -1;
    // posix_spawnp returns an error number rather than setting errno.
    if (spawned != 0) {
        ClosePipe(outPipe);
        ClosePipe(errPipe);
        return OPENSSL_NOT_STARTED;
    }

    std::string out, err;
    // Draining before waitpid keeps the child from blocking on a full pipe.
    DrainPipes(outPipe[0], errPipe[0], out, err);
    ClosePipe(outPipe);
    ClosePipe(errPipe);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    // Output is written only after the child exits, each stream in one block rather than
    // interleaved as produced.
    const std::vector<std::string> secrets = SecretsOf(args);
    // Captured standard output is kept unmasked; standard error is still printed.
    if (captured)
        *captured = out;
    else if (!out.empty()) {
        out = MaskSecrets(out, secrets);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    if (!err.empty()) {
        err = MaskSecrets(err, secrets);
        std::fwrite(err.data(), 1, err.size(), stderr);
        std::fflush(stderr);
    }

    if (waited < 0)
        return OPENSSL_NOT_STARTED;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return OPENSSL_NOT_STARTED;
}

// -2: not asked yet in this run; -1: unknown.
int g_openSSLMajor = -2;

// OpenSSL 3 moved single DES into its legacy provider, which must then be loaded explicitly.
bool DesNeedsLegacyProvider() {
    // Set to -1 before asking, so a failed run or an unparsable reply is not asked again, and -1
    // never selects the legacy provider.
    if (g_openSSLMajor == -2) {
        std::string text;
        g_openSSLMajor = -1;
        if (RunOpenSSLChild({"version"}, &text) == 0)
            g_openSSLMajor = ParseOpenSSLMajorVersion(text);
    }
    return g_openSSLMajor >= 3;
}

} // namespace

// "OpenSSL 3.0.19" gives 3, reading stops at the '.'. Text starting with any other word gives -1.
int ParseOpenSSLMajorVersion(const std::string& versionText) {
    const std::string prefix = "OpenSSL ";
    if (versionText.compare(0, prefix.size(), prefix) != 0)
        return -1;
    size_t i = prefix.size();
    if (i >= versionText.size() || !std::isdigit(static_cast<unsigned char>(versionText[i])))
        return -1;
    int major = 0;
    for (; i < versionText.size() && std::isdigit(static_cast<unsigned char>(versionText[i]));
         ++i) {
        // Checked before each multiply, so the value cannot overflow: "OpenSSL 99999" reaches 9999
        // and returns -1 at its fifth digit.
        if (major > 1000)
            return -1;
        major = major * 10 + (versionText[i] - '0');
    }
    return major;
}

void ForgetOpenSSLVersion() {
    g_openSSLMajor = -2;
}

// Used as "-sha256" for dgst and in "digest:sha256" for pkeyutl. CRC and any unlisted hash end the
// program through errx.
std::wstring GetHashArg(HashType hash) {
    switch (hash) {
    case HashType::SHA1:
        return L"sha1";
    case HashType::SHA224:
        return L"sha224";
    case HashType::SHA256:
        return L"sha256";
    case HashType::SHA384:
        return L"sha384";
    case HashType::SHA512:
        return L"sha512";
    case HashType::CRC:
        binforge::errx(1, "Cannot run HMAC with CRC");
    default:
        binforge::errx(1, "No hash type specified");
    }
}

// RSASSA_PKCS without a hash signs the input as given with rsautl; with a hash, pkeyutl digests it
// and applies PKCS#1 padding.
std::vector<std::wstring> GetCipherArg(CipherType cipher, HashType hash) {
    switch (cipher) {
    case CipherType::RSAES_PKCS:
        return {L"rsautl", L"-encrypt", L"-pkcs"};
    case CipherType::RSASSA_PKCS:
        if (hash == HashType::UNSPECIFIED)
            return {L"rsautl", L"-sign", L"-pkcs"};
        return {L"pkeyutl",  L"-sign",
                L"-pkeyopt", L"rsa_padding_mode:pkcs1",
                L"-pkeyopt", L"digest:" + GetHashArg(hash)};
    case CipherType::DES_ECB:
        return {L"des-ecb"};
    case CipherType::TDES_ECB:
        return {L"des-ede3"};
    case CipherType::AES_128_ECB:
        return {L"aes-128-ecb"};
    case CipherType::AES_192_ECB:
        return {L"aes-192-ecb"};
    case CipherType::AES_256_ECB:
        return {L"aes-256-ecb"};
    case CipherType::AES_128_CBC:
        return {L"aes-128-cbc"};
    case CipherType::AES_192_CBC:
        return {L"aes-192-cbc"};
    case CipherType::AES_256_CBC:
        return {L"aes-256-cbc"};
    case CipherType::AES_128_CFB:
        return {L"aes-128-cfb"};
    case CipherType::AES_192_CFB:
        return {L"aes-192-cfb"};
    case CipherType::AES_256_CFB:
        return {L"aes-256-cfb"};
    default:
        binforge::errx(1, "No encryption type specified");
    }
}

// For example, {enc, -K, 0011} gives "openssl enc -K ********", and "hexkey:0011" gives
// "hexkey:********".
std::wstring FormatOpenSSLCommandLine(const std::vector<std::wstring>& args) {
    std::wstring line = L"openssl";
    for (size_t i = 0; i < args.size(); ++i) {
        line += L' ';
        if (i > 0 && args[i - 1] == L"-K")
            line += KEY_MASK;
        else if (args[i].compare(0, 7, HEXKEY_PREFIX) == 0)
            line += std::wstring(HEXKEY_PREFIX) + KEY_MASK;
        else
            line += args[i];
    }
    return line;
}

KvErr RunOpenSSL(const std::vector<std::wstring>& args) {
    binforge::print_out(FormatOpenSSLCommandLine(args) + L"\n");
    std::fflush(stdout); // the echo must precede whatever openssl prints

    // RunOpenSSLChild takes narrow strings; SecretsOf searches these converted texts.
    std::vector<std::string> narrow;
    for (const auto& a : args)
        narrow.push_back(binforge::wstr_to_str(a));
    int code = RunOpenSSLChild(narrow, nullptr);
    // Any nonzero code, including OPENSSL_NOT_STARTED and 128 plus a signal number, becomes a
    // failure.
    if (code != 0)
        return KvErr(KvErr::FAILURE, L"ERROR: OpenSSL failed with exit code: %d", code);
    return KvErr();
}

KvErr RunHash_pvt(HashType hash, const std::wstring& input, std::wstring& hashFile) {
    // Set before running, so the caller knows the name even when the run fails.
    hashFile = input + L".hash";
    return RunOpenSSL({L"dgst", L"-" + GetHashArg(hash), L"-binary", L"-out", hashFile, input});
}

KvErr RunHash(HashType hash, const std::wstring& input, std::vector<uint8_t>& bytes) {
    std::wstring hashFile;
    KvErr status = RunHash_pvt(hash, input, hashFile);
    if (!status.IsOK())
        return status;
    return ParseBinFromFileAndDelete(bytes, hashFile);
}

KvErr RunSecureHash(HashType hash, CipherType cipher, const std::wstring& key,
                    const std::wstring& iv, const std::wstring& input,
                    std::vector<uint8_t>& bytes) {
    // An unusable choice ends the program here, before any file of ours exists.
    GetHashArg(hash);
    GetCipherArg(cipher, hash);

    const std::wstring encFile = input + L".enc";
    std::wstring hashFile;
    KvErr status = RunHash_pvt(hash, input, hashFile);
    if (!status.IsOK())
        return status;
    // The digest file is deleted whether or not encryption succeeded.
    status = RunEncrypt(cipher, hash, hashFile, encFile, key, iv);
    binforge::file_delete(hashFile);
    if (!status.IsOK())
        return status;
    return ParseBinFromFileAndDelete(bytes, encFile);
}

KvErr RunMac(SecureMacType mac, const std::wstring& key, HashType hash, CipherType cipher,
             const std::wstring& input, std::vector<uint8_t>& bytes) {
    const std::wstring macFile = input + L".mac";
    std::vector<std::wstring> args{L"dgst", L"-mac"};
    if (mac == SecureMacType::HMAC) {
        args.insert(args.end(), {L"hmac", L"-" + GetHashArg(hash)});
    } else {
        // The RSA ciphers yield three words, while block ciphers yield exactly one name.
        std::vector<std::wstring> words = GetCipherArg(cipher, HashType::UNSPECIFIED);
        if (words.size() != 1) // CMAC needs a block cipher name, not an RSA operation
            binforge::errx(1, "No encryption type specified");
        args.insert(args.end(), {L"cmac", L"-macopt", L"cipher:" + words[0]});
    }
    // The key goes in as "hexkey:" text, so both the echoed line and openssl's output mask it.
    args.insert(args.end(), {L"-macopt", HEXKEY_PREFIX + key, L"-binary", L"-out", macFile, input});
    KvErr status = RunOpenSSL(args);
    if (!status.IsOK())
        return KvErr(KvErr::FAILURE, L"%ls: Failed to run openssl MAC", status.m_message.c_str());
    return ParseBinFromFileAndDelete(bytes, macFile);
}

KvErr RunEncrypt(CipherType cipher, HashType hash, const std::wstring& input,
                 const std::wstring& output, const std::wstring& key, const std::wstring& iv) {
    std::vector<std::wstring> words = GetCipherArg(cipher, hash);
    std::vector<std::wstring> args;
    // For rsautl and pkeyutl, the key is a key file passed with -inkey.
    if (IsRsaWord(words[0])) {
        args = words;
        args.insert(args.end(), {L"-inkey", key, L"-in", input, L"-out", output});
    } else {
        // -nosalt makes the output depend only on the key and IV.
        args = {L"enc", L"-e", L"-nosalt", L"-" + words[0]};
        if (!iv.empty())
            args.insert(args.end(), {L"-iv", iv});
        // With explicit -provider options, default is no longer loaded on its own, so both
        // providers are named.
        if (cipher == CipherType::DES_ECB && DesNeedsLegacyProvider())
            args.insert(args.end(), {L"-provider", L"legacy", L"-provider", L"default"});
        // -K comes immediately before the key, which is exactly what the masking functions look
        // for.
        args.insert(args.end(), {L"-in", input, L"-out", output, L"-K", key});
    }
    return RunOpenSSL(args);
}

KvErr RunEncrypt(CipherType cipher, const std::wstring& input, const std::wstring& output,
                 const std::wstring& key, const std::wstring& iv) {
    // The overload for callers without a hash; RSASSA_PKCS then signs with rsautl.
    return RunEncrypt(cipher, HashType::UNSPECIFIED, input, output, key, iv);
}

KvErr ParseBinFromFileAndDelete(std::vector<uint8_t>& bytes, const std::wstring& file) {
    int fd = ::open(binforge::wstr_to_str(file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return KvErr(KvErr::FAILURE, L"%ls: Failed to open input file", file.c_str());
    std::vector<uint8_t> content;
    uint8_t buf[4096];
    ssize_t n;
    // Reads until end of file (0) or an error (negative).
    while ((n = binforge::readfd(fd, buf, sizeof buf)) > 0)
        content.insert(content.end(), buf, buf + n);
    ::close(fd);
    // The file is a result of ours either way; a half-read one is of no use to anybody.
    binforge::file_delete(file);
    if (n < 0)
        return KvErr(KvErr::FAILURE, L"%ls: Failed to read input file", file.c_str());
    // Bytes are appended only after a complete read, so a failure leaves the caller's vector
    // untouched.
    bytes.insert(bytes.end(), content.begin(), content.end());
    return KvErr();
}

} // namespace cmd
} // namespace fwpost
