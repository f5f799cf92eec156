// Signing runs of the built binary seen from outside: no key text in the process's arguments,
// no child process (no openssl program is run), and a disk that fills up part-way never ends
// with success and a wrong signature.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "helpers/testutil.h"

namespace {

using testutil::ReadFile;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

const char HMAC_KEY[] = "4a656665deadbeef00112233445566778899aabbccddeeff";
const char AES_KEY[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char IV[] = "f0e0d0c0b0a090807060504030201000";

// Key files and an RSA key for the runs, made once.
struct Keys {
    TempDir dir;
    std::string hmac = dir / "hmac.key";
    std::string aes = dir / "aes.key";
    std::string iv = dir / "iv.txt";
    std::string rsa = dir / "rsa.pem";
    std::string rsaProtected = dir / "rsa.enc.pem";
    std::string pass = dir / "pass.txt";
    Keys() {
        WriteFile(hmac, HMAC_KEY);
        WriteFile(aes, AES_KEY);
        WriteFile(iv, IV);
        WriteFile(pass, "tr0ub4dor&3\n");
        RunResult g = RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                  "rsa_keygen_bits:2048", "-out", rsa});
        EXPECT_EQ(g.status, 0) << g.err;
        RunResult p = RunProgram({"openssl", "pkey", "-in", rsa, "-aes-256-cbc", "-passout",
                                  "pass:tr0ub4dor&3", "-out", rsaProtected});
        EXPECT_EQ(p.status, 0) << p.err;
    }
};

const Keys& TheKeys() {
    static Keys keys;
    return keys;
}

struct SignCase {
    const char* what;
    std::vector<std::string> words; // after "-S app.elf"
};

std::vector<SignCase> SignCases() {
    const Keys& k = TheKeys();
    return {
        {"SHA256", {"SHA256"}},
        {"HMAC SHA256", {"HMAC", "SHA256", "--key", k.hmac}},
        {"CMAC-AES-256", {"CMAC-AES-256", "--key", k.aes}},
        {"SHA384 AES-256-CBC",
         {"SHA384", "--encrypt", "AES-256-CBC", "--key", k.aes, "--iv", k.iv}},
        {"SHA256 RSASSA-PKCS protected key",
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", k.rsaProtected, "--key-pass",
          "file:" + k.pass}},
    };
}

void PrepareImage(const TempDir& dir) {
    WriteFile(dir / "app.elf", ReadFile(testutil::FixtureDir() + "/sample.elf"));
}

// A process may end while its files are read: that is no error here, only the end of what
// can be seen (the library's file streams throw on such a read).
std::string ReadProc(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The program a process runs; empty when it is gone.
std::string ExeOf(pid_t pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Process ids whose parent is `parent`, from /proc/<pid>/stat.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return children;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = ReadProc("/proc/" + std::string(e->d_name) + "/stat");
        // pid (comm) state ppid ...: the command name may hold blanks, so read after the ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

// While the tool signs, a watcher reads the tool's argument list and looks for children of it,
// as any local user could. A program named openssl on the search path marks every run of it.
TEST(CryptoRun, NoKeyTextOnAnyCommandLineAndNoChildProcess) {
    const std::vector<std::string> secrets{HMAC_KEY, AES_KEY, IV, "tr0ub4dor", "PRIVATE KEY"};
    TempDir tools;
    const std::string mark = tools / "ran";
    WriteFile(tools / "openssl", "#!/bin/sh\necho \"$*\" >> '" + mark + "'\nexit 0\n");
    ASSERT_EQ(::chmod((tools / "openssl").c_str(), 0755), 0);

    for (const SignCase& c : SignCases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PrepareImage(dir);
        std::vector<std::string> args{"-S", "app.elf"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const pid_t pid =
            testutil::StartFwpost(args, dir.path(), {"PATH=" + tools.path() + ":/usr/bin:/bin"});
        std::vector<std::string> seen;
        size_t childrenSeen = 0;
        int status = 0;
        for (;;) {
            const std::string cmdline = ReadProc("/proc/" + std::to_string(pid) + "/cmdline");
            if (!cmdline.empty())
                seen.push_back(cmdline);
            const std::string self = ExeOf(pid);
            for (pid_t child : ChildrenOf(pid)) {
                // A task of the tool itself (the leak checker of a sanitizer build clones one at
                // exit) runs the same program; any other program is a child that must not be.
                const std::string exe = ExeOf(child);
                if (!exe.empty() && exe != self)
                    ++childrenSeen;
                seen.push_back(ReadProc("/proc/" + std::to_string(child) + "/cmdline"));
            }
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break;
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(childrenSeen, 0u);
        EXPECT_FALSE(testutil::FileExists(mark)) << "openssl was run: " << ReadFile(mark);
        for (const std::string& cmdline : seen)
            for (const std::string& secret : secrets)
                EXPECT_EQ(cmdline.find(secret), std::string::npos) << "key text in " << cmdline;
        EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"app.elf"})
            << "no temporary crypto file is left";
    }
}

// With writes failing from some byte on, as on a full disk, every signing run fails and leaves
// the image as it was; none ends with status 0 and a signature that is not the right one.
TEST(CryptoRun, FullDiskNeverEndsWithAWrongSignature) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the write-failing library cannot be preloaded ahead of the ASan runtime";
#else
    const std::string shim = ENOSPC_SHIM;
    const std::string original = ReadFile(testutil::FixtureDir() + "/sample.elf");
    for (const SignCase& c : SignCases()) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"-S", "app.elf"};
        args.insert(args.end(), c.words.begin(), c.words.end());

        // An undisturbed run gives the reference result and the number of bytes written.
        TempDir counting;
        PrepareImage(counting);
        const std::string log = counting / "written.log";
        int status = 0;
        ::waitpid(testutil::StartFwpost(args, counting.path(),
                                        {"LD_PRELOAD=" + shim, "FWPOST_WRITTEN_LOG=" + log}),
                  &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string reference = ReadFile(counting / "app.elf");
        ASSERT_NE(reference, original);
        const unsigned long long total = std::stoull(ReadFile(log));
        ASSERT_GT(total, 0u);

        for (unsigned long long limit :
             {0ull, total / 4, total / 2, total * 3 / 4, total - 16, total - 1}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(total));
            TempDir dir;
            PrepareImage(dir);
            ::waitpid(testutil::StartFwpost(
                          args, dir.path(),
                          {"LD_PRELOAD=" + shim, "FWPOST_ENOSPC_AFTER=" + std::to_string(limit)}),
                      &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const std::string after = ReadFile(dir / "app.elf");
            if (WEXITSTATUS(status) == 0) {
                ADD_FAILURE() << "a run with a full disk reported success";
                EXPECT_EQ(after, reference) << "and stored something else";
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 1);
                EXPECT_EQ(after, original);
            }
            EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"app.elf"});
        }
    }
#endif
}

} // namespace
