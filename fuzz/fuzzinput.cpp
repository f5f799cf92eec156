/*
 * Keeps every file of a fuzz run in one private directory: ScratchDir creates it on its first call
 * and arranges its removal at exit, WriteInput and WriteAesKeyFiles write files into it, and
 * ClearScratch empties it so that each run starts with no files.
 */
#include "fuzzinput.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fuzzutil {

namespace {

void RemoveEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
}

void RemoveScratch() {
    RemoveEntries(ScratchDir());
    ::rmdir(ScratchDir().c_str());
}

} // namespace

const std::string& ScratchDir() {
    // Created once per process, on the first call; mkdtemp fills in the trailing XXXXXX in place,
    // so the filled pattern is the path. An unset or empty TMPDIR falls back to /tmp.
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fwpost-fuzz-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    static const bool registered = (std::atexit(RemoveScratch), true);
    (void)registered;
    return dir;
}

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = ScratchDir() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so it loops until all are written; a result of zero
    // or less aborts instead of retrying.
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

AesKeyFiles WriteAesKeyFiles() {
    static const char KEY[] = "000102030405060708090a0b0c0d0e0f";
    static const char IV[] = "f0e0d0c0b0a090807060504030201000";
    AesKeyFiles files;
    // Subtracting one leaves out the terminating NUL, so each file holds only the hex text.
    files.key = WriteInput("key.txt", reinterpret_cast<const uint8_t*>(KEY), sizeof KEY - 1);
    files.iv = WriteInput("iv.txt", reinterpret_cast<const uint8_t*>(IV), sizeof IV - 1);
    return files;
}

void ClearScratch() {
    RemoveEntries(ScratchDir());
}

} // namespace fuzzutil
