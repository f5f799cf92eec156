/*
 * Runs programs for the tests and collects what they print, and adds small file, directory and
 * text helpers. RunProgram forks and sends the child's stdout and stderr into two temporary files,
 * then reads both back after waitpid. RunFwpost and ReadelfSymbols are built on it, and
 * ReadelfSymbols splits readelf's output with Lines and Words. StartFwpost forks without waiting
 * and leaves the wait to the caller. FwpostBin prefers a non-empty FWPOST_BIN environment value to
 * the built-in path.
 */
#include "helpers/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

namespace {
// Reads from the descriptor's current position; n <= 0 covers both end of file and a read error,
// and either one ends the loop with what was read so far.
std::string Slurp(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}
} // namespace

std::map<std::string, uint64_t> ReadelfSymbols(const std::string& elf) {
    std::map<std::string, uint64_t> syms;
    RunResult r = RunProgram({"readelf", "-sW", elf});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : Lines(r.out)) {
        auto w = Words(line);
        // A symbol row of readelf -sW reads "Num: Value Size Type Bind Vis Ndx Name", so it has at
        // least eight words and w[0] ends in ':'. The header row starts with "Num:", and rows with
        // an empty name have only seven words, so both are skipped. The count check keeps the
        // first value seen for a name.
        if (w.size() >= 8 && w[0] != "Num:" && w[0].back() == ':' && !syms.count(w[7]))
            syms[w[7]] = std::stoull(w[1], nullptr, 16);
    }
    return syms;
}

pid_t StartFwpost(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env) {
    // The child exits with 126 when chdir fails and with 127 when execv fails; the parent learns
    // this only by waiting on the returned pid.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const std::string& entry : env)
            ::putenv(const_cast<char*>(entry.c_str()));
        FILE* devnull = std::freopen("/dev/null", "w", stdout);
        devnull = std::freopen("/dev/null", "w", stderr);
        (void)devnull;
        const std::string binary = FwpostBin();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    // Output goes through files so large outputs on both streams cannot dead-lock.
    char outName[] = "/tmp/fwpost-out-XXXXXX";
    char errName[] = "/tmp/fwpost-err-XXXXXX";
    // Both files are opened before fork, so the child inherits the descriptors and the parent can
    // read what it wrote.
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0)
        throw std::runtime_error("mkstemp failed");
    pid_t pid = fork();
    if (pid == 0) {
        // An empty cwd leaves the child in the caller's directory.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // stdin comes from /dev/null, so a program that reads input sees end of file at once
        // instead of waiting.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // The program starts with 0 to 2 only, as from a shell: a descriptor left open here
        // would hide a fault that only a closed one shows.
        for (int fd : {devnull, outFd, errFd})
            if (fd > 2)
                close(fd);
        std::vector<char*> v;
        for (const auto& a : argv)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    RunResult r;
    // A child stopped by a signal gives -1 here, as RunResult documents.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // After dup2 the child's descriptors share the file offsets with the parent's, which the
    // child's writes left at the end; without rewinding, Slurp would read nothing.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    r.out = Slurp(outFd);
    r.err = Slurp(errFd);
    close(outFd);
    close(errFd);
    // The files are removed only after both have been read back.
    unlink(outName);
    unlink(errName);
    return r;
}

RunResult RunFwpost(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{FwpostBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, cwd);
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/fwpost-test-XXXXXX";
    // mkdtemp replaces the six X characters and creates the directory with mode 0700.
    char* p = mkdtemp(tmpl);
    if (!p)
        throw std::runtime_error("mkdtemp failed");
    m_path = p;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + m_path + "'";
    if (std::system(cmd.c_str()) != 0) {
        // Nothing useful to do in a destructor; the directory is under /tmp.
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot write " + path);
    f << content;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    // A directory that cannot be opened gives an empty list, the same as an empty one; the sort
    // makes the order independent of readdir's.
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string FwpostBin() {
    const char* e = std::getenv("FWPOST_BIN");
    // An unset or empty FWPOST_BIN falls back to the FWPOST_BIN macro.
    return e && *e ? e : FWPOST_BIN;
}

std::string FixtureDir() {
    return FIXTURE_DIR;
}

std::string Fixture(const std::string& name) {
    return FixtureDir() + "/" + name;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Runs of any whitespace separate words, so leading, trailing and repeated spaces give no
    // empty words.
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    // getline drops each '\n'; "a\nb" and "a\nb\n" both give two lines.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace testutil
