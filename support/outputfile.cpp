#include "support/outputfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "support/fileutil.h"

namespace binforge {

namespace {

// Working files not yet committed or discarded. A command that ends the process through errx
// skips the destructors, so the exit handler removes them. Never freed: the handler may run
// after static destructors.
std::vector<std::string>& LiveWorkFiles() {
    static auto* live = new std::vector<std::string>;
    return *live;
}

void RemoveLiveWorkFiles() {
    for (const std::string& name : LiveWorkFiles())
        ::unlink(name.c_str());
    LiveWorkFiles().clear();
}

void Track(const std::string& name) {
    static bool registered = false;
    if (!registered) {
        std::atexit(RemoveLiveWorkFiles);
        registered = true;
    }
    LiveWorkFiles().push_back(name);
}

void Untrack(const std::string& name) {
    std::vector<std::string>& live = LiveWorkFiles();
    for (size_t i = 0; i < live.size(); ++i) {
        if (live[i] == name) {
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Follows symbolic links from `path` to the name of the file they end at, which need not exist.
// Fills `st` and sets `exists` when it does.
bool ResolveLinks(std::string& path, struct stat& st, bool& exists, int& error) {
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) != 0) {
            exists = false;
            error = errno;
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return true;
        }
        if (hops == 40) {
            error = ELOOP;
            return false;
        }
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size()) {
            error = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string next(link.data(), static_cast<size_t>(n));
        if (!next.empty() && next[0] == '/')
            path = next;
        else
            path = DirectoryOf(path) + "/" + next;
    }
}

// A unique, exclusively created file from `pattern` (ending in XXXXXX); -1 on failure.
int CreateUnique(std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0)
        pattern.assign(name.data());
    return fd;
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

OutputFile::~OutputFile() {
    Discard();
}

KvErr OutputFile::Open(const std::wstring& target) {
    Discard();
    m_target = target;
    std::string path = wstr_to_str(target);
    struct stat st;
    bool exists = false;
    int error = 0;
    if (path.empty() || !ResolveLinks(path, st, exists, error))
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: %s", target.c_str(),
                     std::strerror(path.empty() ? ENOENT : error));
    m_final = str_to_wstr(path);
    if (exists && S_ISDIR(st.st_mode))
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: %s", target.c_str(),
                     std::strerror(EISDIR));
    m_direct = exists && !S_ISREG(st.st_mode);
    m_replaces = exists && S_ISREG(st.st_mode);
    m_old = st;

    std::string pattern;
    if (m_direct) {
        const char* tmp = std::getenv("TMPDIR");
        pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fwpost-XXXXXX";
    } else {
        pattern = DirectoryOf(path) + "/.fwpost-XXXXXX";
    }
    m_fd = CreateUnique(pattern);
    if (m_fd < 0)
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: %s", target.c_str(), std::strerror(errno));
    Track(pattern);
    m_work = str_to_wstr(pattern);
    return KvErr();
}

KvErr OutputFile::Write(const void* data, size_t size) {
    if (writefd(m_fd, data, size) != static_cast<ssize_t>(size))
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: %s", m_target.c_str(),
                     std::strerror(errno));
    return KvErr();
}

KvErr OutputFile::Commit() {
    if (m_fd < 0)
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: no output in progress",
                     m_target.c_str());
    KvErr err = m_direct ? CommitDirect() : CommitRegular();
    Discard();
    return err;
}

KvErr OutputFile::CommitRegular() {
    // Mode and owner go on only now: the working file stays private and writable meanwhile.
    mode_t mode = 0666 & ~CurrentUmask();
    if (m_replaces) {
        mode = m_old.st_mode & 07777;
        struct stat mine;
        if (::fstat(m_fd, &mine) == 0 &&
            (mine.st_uid != m_old.st_uid || mine.st_gid != m_old.st_gid)) {
            // Only a privileged process may give a file away; the group alone may still pass.
            if (::fchown(m_fd, m_old.st_uid, m_old.st_gid) != 0 &&
                ::fchown(m_fd, -1, m_old.st_gid) != 0)
                mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
    }
    if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0)
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: %s", m_target.c_str(),
                     std::strerror(errno));
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: %s", m_target.c_str(),
                     std::strerror(errno));
    const std::string work = wstr_to_str(m_work);
    const std::string final = wstr_to_str(m_final);
    if (::rename(work.c_str(), final.c_str()) != 0)
        return KvErr(KvErr::FAILURE, L"Failed to move the output into place as %ls: %s",
                     m_target.c_str(), std::strerror(errno));
    Untrack(work);
    m_work.clear();
    // The rename itself is made durable with the directory.
    const int dir = ::open(DirectoryOf(final).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return KvErr();
}

KvErr OutputFile::CommitDirect() {
    // The target is a device or a FIFO: its content is written, the node itself stays.
    const std::string final = wstr_to_str(m_final);
    const int out = ::open(final.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (out < 0)
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: %s", m_target.c_str(),
                     std::strerror(errno));
    int error = 0;
    if (::lseek(m_fd, 0, SEEK_SET) != 0)
        error = errno;
    char buf[65536];
    while (error == 0) {
        const ssize_t n = readfd(m_fd, buf, sizeof buf);
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        if (writefd(out, buf, static_cast<size_t>(n)) != n)
            error = errno;
    }
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: %s", m_target.c_str(),
                     std::strerror(error));
    return KvErr();
}

void OutputFile::Discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_work.empty()) {
        const std::string work = wstr_to_str(m_work);
        ::unlink(work.c_str());
        Untrack(work);
        m_work.clear();
    }
}

std::wstring OutputFile::Explain(const std::wstring& message) const {
    if (m_work.empty())
        return message;
    std::wstring text = message;
    for (size_t at = text.find(m_work); at != std::wstring::npos;
         at = text.find(m_work, at + m_target.size())) {
        text.replace(at, m_work.size(), m_target);
    }
    return text;
}

} // namespace binforge
