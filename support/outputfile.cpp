#include "support/outputfile.h"

#include "support/limits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <set>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "support/fileutil.h"

namespace binforge {

namespace {

constexpr char WORK_PREFIX[] = ".fwpost-";
constexpr size_t WORK_RANDOM = 10;
constexpr char LOCK_NAME[] = ".fwpost.lock";
constexpr int LOCK_WAIT_SECONDS = 60;

// --- Working files removed by the exit of the process and by signals ---

// A fixed table, so the signal handlers read it without allocating or locking: a slot is filled
// before it is marked used and marked unused before its file goes.
struct WorkSlot {
    volatile sig_atomic_t used;
    int dir;
    char name[32];
};
constexpr int SLOT_COUNT = 32;
WorkSlot g_slots[SLOT_COUNT];

const int CLEANUP_SIGNALS[] = {SIGTERM, SIGHUP, SIGPIPE, SIGINT, SIGQUIT};

// Async-signal-safe: unlinkat only.
void RemoveAllWorkFiles() {
    for (WorkSlot& slot : g_slots) {
        if (slot.used) {
            slot.used = 0;
            ::unlinkat(slot.dir, slot.name, 0);
        }
    }
}

void RemoveAllWorkFilesAtExit() {
    RemoveAllWorkFiles();
}

// Removes the working files, then lets the signal end the process with its usual status: the
// handler is reset to the default action on entry and the signal is not blocked meanwhile.
void OnSignal(int sig) {
    const int saved = errno;
    RemoveAllWorkFiles();
    ::raise(sig);
    errno = saved;
}

void InstallCleanup() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(RemoveAllWorkFilesAtExit);
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup, a shell's trap) stays ignored.
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act {};
        act.sa_handler = OnSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(sig, &act, nullptr);
    }
}

// Keeps the cleanup signals away while a working file's name appears and is recorded, so no
// handler runs between the two.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : CLEANUP_SIGNALS)
            sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &m_old);
    }
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

int TrackWorkFile(int dir, const std::string& name) {
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if (!g_slots[i].used) {
            g_slots[i].dir = dir;
            std::snprintf(g_slots[i].name, sizeof g_slots[i].name, "%s", name.c_str());
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_slots[i].used = 1;
            return i;
        }
    }
    return -1;
}

void UntrackWorkFile(int slot) {
    if (slot >= 0)
        g_slots[slot].used = 0;
}

// --- Names ---

const char WORK_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t WORK_LETTER_COUNT = sizeof WORK_LETTERS - 1;

// The two letters that end a working file's name: a check over its random letters, so that the
// sweep of leftovers takes only names this tool made, never a user's ".fwpost-config".
std::string WorkCheck(const char* random) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < WORK_RANDOM; ++i)
        hash = (hash ^ static_cast<unsigned char>(random[i])) * 16777619u;
    return {WORK_LETTERS[hash % WORK_LETTER_COUNT],
            WORK_LETTERS[(hash / WORK_LETTER_COUNT) % WORK_LETTER_COUNT]};
}

std::string RandomWorkName() {
    unsigned char bytes[WORK_RANDOM];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the kernel's randomness the exclusive create still guarantees uniqueness.
        static unsigned counter = 0;
        const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u +
                              static_cast<unsigned>(::time(nullptr)) + ++counter * 40503u;
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> ((i * 5) % 27));
    }
    std::string random;
    for (unsigned char b : bytes)
        random += WORK_LETTERS[b % WORK_LETTER_COUNT];
    return WORK_PREFIX + random + WorkCheck(random.c_str());
}

// A name RandomWorkName made: the prefix, the random letters and their check.
bool IsWorkName(const char* name) {
    if (std::strncmp(name, WORK_PREFIX, sizeof WORK_PREFIX - 1) != 0)
        return false;
    const char* rest = name + sizeof WORK_PREFIX - 1;
    if (std::strlen(rest) != WORK_RANDOM + 2)
        return false;
    for (const char* c = rest; *c != '\0'; ++c) {
        if (std::strchr(WORK_LETTERS, *c) == nullptr)
            return false;
    }
    return WorkCheck(rest) == std::string(rest + WORK_RANDOM);
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Where an output name leads: a directory descriptor and a name in it.
struct Resolved {
    UniqueFd dir;
    std::string name;
    bool exists = false;
    struct stat st {};
};

// Walks `path` one component at a time from a directory descriptor. A symbolic link is followed
// only when its owner is the user running the program or the owner of the directory holding it
// (the rule the kernel's protected_symlinks applies in shared directories).
KvErr Resolve(const std::wstring& target, Resolved& out) {
    const std::string path = wstr_to_str(target);
    auto failure = [&target](int error) {
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: %s", target.c_str(), std::strerror(error));
    };
    if (path.empty())
        return failure(ENOENT);
    const bool absolute = path[0] == '/';
    std::deque<std::string> parts;
    for (std::string& part : SplitPath(path))
        parts.push_back(std::move(part));
    // A trailing slash names a directory.
    const bool wantsDirectory = path.back() == '/';

    UniqueFd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        return failure(errno);
    std::string walked = absolute ? "/" : "";
    auto shown = [&walked](const std::string& part) {
        return walked.empty() || walked.back() == '/' ? walked + part : walked + "/" + part;
    };
    int links = 0;
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        const bool last = parts.empty() && !wantsDirectory;
        if (part == ".")
            continue;
        struct stat st;
        if (::fstatat(dir.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                out.dir.Reset(dir.Release());
                out.name = part;
                out.exists = false;
                return KvErr();
            }
            return failure(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return failure(ELOOP);
            struct stat holder;
            if (::fstat(dir.Get(), &holder) != 0)
                return failure(errno);
            if (st.st_uid != ::geteuid() && st.st_uid != holder.st_uid)
                return KvErr(KvErr::FAILURE,
                             L"Cannot write %ls: the symbolic link %ls belongs to another user "
                             L"(uid %u) and is not followed",
                             target.c_str(), str_to_wstr(shown(part)).c_str(),
                             static_cast<unsigned>(st.st_uid));
            std::vector<char> text(PATH_MAX + 1);
            const ssize_t n = ::readlinkat(dir.Get(), part.c_str(), text.data(), text.size());
            if (n < 0 || static_cast<size_t>(n) >= text.size())
                return failure(n < 0 ? errno : ENAMETOOLONG);
            const std::string next(text.data(), static_cast<size_t>(n));
            if (next.empty())
                return failure(ENOENT);
            const std::vector<std::string> linkParts = SplitPath(next);
            parts.insert(parts.begin(), linkParts.begin(), linkParts.end());
            if (next[0] == '/') {
                dir.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (dir.Get() < 0)
                    return failure(errno);
                walked = "/";
            }
            continue;
        }
        if (last) {
            out.dir.Reset(dir.Release());
            out.name = part;
            out.exists = true;
            out.st = st;
            return KvErr();
        }
        if (!S_ISDIR(st.st_mode))
            return failure(ENOTDIR);
        UniqueFd next(
            ::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0)
            return failure(errno);
        dir.Reset(next.Release());
        walked = shown(part);
    }
    // Nothing but directories: "/", "dir/", "dir/.".
    return failure(EISDIR);
}

// A directory descriptor that can be read and synced, in place of a path-only one; the
// path-only one when the directory cannot be read.
void MakeReadable(UniqueFd& dir) {
    const int readable = ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0)
        dir.Reset(readable);
}

// Removes working files that runs of this user left in `dir` and that no process holds: a run
// holds each of its working files under an exclusive flock until it ends. Never touches a file
// of another user, one it cannot lock, or one whose name does not have our working files' form.
void RemoveStaleWorkFiles(int dir) {
    static std::set<std::pair<dev_t, ino_t>> done;
    struct stat self;
    if (::fstat(dir, &self) != 0 || !done.insert({self.st_dev, self.st_ino}).second)
        return;
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    const uid_t me = ::geteuid();
    while (const dirent* e = ::readdir(d)) {
        if (!IsWorkName(e->d_name))
            continue;
        struct stat st;
        if (::fstatat(listing, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me)
            continue;
        UniqueFd file(::openat(listing, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held;
        if (file.Get() < 0 || ::fstat(file.Get(), &held) != 0 || held.st_ino != st.st_ino ||
            held.st_dev != st.st_dev || ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat again;
        if (::fstatat(listing, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            again.st_ino == held.st_ino && again.st_dev == held.st_dev)
            ::unlinkat(listing, e->d_name, 0);
    }
    ::closedir(d);
}

// Gives `to` the POSIX access ACL and the user.* and security.* attributes of the file `name`
// in `dir`, as far as this user may set them: a replaced file keeps who may read it and what
// is noted on it. Others (trusted.*, a default ACL) are not a regular file's to carry over.
void CopyAttributes(int dir, const std::string& name, int to) {
    const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0)
        return;
    std::vector<char> names(static_cast<size_t>(size));
    size = ::llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
        const std::string key = &names[at];
        if (key != "system.posix_acl_access" && key.rfind("user.", 0) != 0 &&
            key.rfind("security.", 0) != 0)
            continue;
        const ssize_t length = ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
        if (length < 0)
            continue;
        std::vector<char> value(static_cast<size_t>(length));
        const ssize_t got = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
        if (got >= 0)
            (void)::fsetxattr(to, key.c_str(), value.data(), static_cast<size_t>(got), 0);
    }
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// An unnamed file for content that is copied elsewhere at commit: nothing to leave behind.
int CreateAnonymousFile() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string pattern = dir + "/fwpost-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    SignalBlock block;
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.data());
    return fd;
}

// The lock of one output directory, taken for the renames of a commit with several outputs, so
// the outputs of two concurrent runs never mix. It is ".fwpost.lock" in the directory when that
// file is one that no other user can plant or hold: a regular file of this user or of the
// directory's owner that no one else may open. Otherwise (another user's file, a link, a file
// others may open) it is a lock kept for this user under $XDG_RUNTIME_DIR, named after the
// directory's identity; without a private runtime directory the renames go ahead unlocked.
// Another user can thus delay a run, never make it fail. A lock file is removed when released,
// and by the signals that end the run while it is held; a run that locked a removed or replaced
// file tries again.
class DirectoryLock {
public:
    ~DirectoryLock() { Release(); }
    KvErr Take(int dir, const std::wstring& forOutput) {
        struct stat holder;
        if (::fstat(dir, &holder) != 0)
            return Failure(forOutput, std::strerror(errno));
        KvErr err;
        if (TakeIn(dir, LOCK_NAME, holder.st_uid, forOutput, err) || !err.IsOK())
            return err;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] != '/')
            return KvErr();
        UniqueFd own(::open(runtime, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (own.Get() < 0 || ::fstat(own.Get(), &st) != 0 || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0)
            return KvErr();
        char name[sizeof g_slots[0].name];
        std::snprintf(name, sizeof name, "fwpost-%llx-%llx.lock",
                      static_cast<unsigned long long>(holder.st_dev),
                      static_cast<unsigned long long>(holder.st_ino));
        TakeIn(own.Get(), name, ::geteuid(), forOutput, err);
        return err;
    }
    void Release() {
        if (m_fd >= 0) {
            UntrackWorkFile(m_slot);
            m_slot = -1;
            if (!m_name.empty())
                ::unlinkat(m_dir, m_name.c_str(), 0);
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_dir >= 0) {
            ::close(m_dir);
            m_dir = -1;
        }
    }

private:
    // Locks `name` in `dir`: true once held; false with `err` set on a failure, or with `err`
    // clear when the file there is not one to trust (owned by someone other than this user and
    // `owner`, a link or not a regular file, or open to others).
    bool TakeIn(int dir, const char* name, uid_t owner, const std::wstring& forOutput, KvErr& err) {
        err = KvErr();
        const uid_t me = ::geteuid();
        const time_t deadline = ::time(nullptr) + LOCK_WAIT_SECONDS;
        for (;;) {
            UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd.Get() < 0 && errno == ENOENT) {
                // Private from the start: no other user can open it to hold it.
                fd.Reset(::openat(dir, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  0600));
                if (fd.Get() < 0 && errno == EEXIST)
                    continue;
            }
            struct stat st;
            if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
                // A link, or a file this user may not open: not ours to wait on.
                if (errno == ELOOP || errno == EACCES || errno == EPERM)
                    return false;
                err = Failure(forOutput, std::strerror(errno));
                return false;
            }
            if (!S_ISREG(st.st_mode) || (st.st_uid != me && st.st_uid != owner) ||
                (st.st_mode & 077) != 0)
                return false;
            if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
                struct stat now;
                if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
                    // Its own descriptor: the outputs close theirs as they are delivered.
                    m_dir = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
                    m_fd = fd.Release();
                    m_name = name;
                    // Removed by the signals that end the run while it is held.
                    if (st.st_uid == me && m_dir >= 0)
                        m_slot = TrackWorkFile(m_dir, m_name);
                    if (st.st_uid != me)
                        m_name.clear();
                    return true;
                }
                continue;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                err = Failure(forOutput, std::strerror(errno));
                return false;
            }
            if (::time(nullptr) > deadline) {
                err = Failure(forOutput, "held by another process for more than 60 seconds");
                return false;
            }
            const struct timespec pause = {0, 5 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    static KvErr Failure(const std::wstring& output, const char* why) {
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: cannot lock %s in its directory: %s",
                     output.c_str(), LOCK_NAME, why);
    }
    int m_dir = -1;
    int m_fd = -1;
    int m_slot = -1;
    std::string m_name; // removed when released; empty for the directory owner's file
};

// How each descriptor below NOTED_DESCRIPTORS was open when the process started: its access
// mode, or -1 when closed. Not noted (a test or harness calling Open directly): the
// descriptor is checked as it is at Open.
constexpr int NOTED_DESCRIPTORS = 1024;
bool g_descriptorsNoted = false;
signed char g_startMode[NOTED_DESCRIPTORS];

} // namespace

void SecureStandardDescriptors() {
    for (int fd = 0; fd < NOTED_DESCRIPTORS; ++fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        g_startMode[fd] = static_cast<signed char>(flags < 0 ? -1 : flags & O_ACCMODE);
    }
    g_descriptorsNoted = true;
    // With standard output closed, the report and any error still reach standard error.
    if (g_startMode[1] < 0)
        ConsoleToStderr();
    for (int fd = 0; fd <= 2; ++fd) {
        if (g_startMode[fd] >= 0)
            continue;
        // The lowest free number: this one, as the lower ones are open by now.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

int OutputDescriptor(const std::wstring& name) {
    if (name == L"/dev/stdout")
        return 1;
    if (name == L"/dev/stderr")
        return 2;
    for (const wchar_t* prefix : {L"/dev/fd/", L"/proc/self/fd/"}) {
        const std::wstring p = prefix;
        if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0 ||
            name.size() - p.size() > 6)
            continue;
        int fd = 0;
        for (size_t i = p.size(); i < name.size(); ++i) {
            if (name[i] < L'0' || name[i] > L'9')
                return -1;
            fd = fd * 10 + static_cast<int>(name[i] - L'0');
        }
        return fd;
    }
    return -1;
}

KvErr CheckOutputDescriptor(const std::wstring& name) {
    const int descriptor = OutputDescriptor(name);
    if (descriptor < 0)
        return KvErr();
    if (g_descriptorsNoted && descriptor < NOTED_DESCRIPTORS && g_startMode[descriptor] < 0)
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: descriptor %d is not open", name.c_str(),
                     descriptor);
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: %s", name.c_str(), std::strerror(errno));
    if ((flags & O_ACCMODE) == O_RDONLY)
        return KvErr(KvErr::FAILURE, L"Cannot write %ls: the descriptor is open for reading only",
                     name.c_str());
    return KvErr();
}

FileIdentity IdentifyFile(const std::wstring& name) {
    FileIdentity id;
    id.text = name;
    id.descriptor = OutputDescriptor(name);
    struct stat st;
    if (id.descriptor >= 0) {
        if (::fstat(id.descriptor, &st) == 0) {
            id.exists = true;
            id.dev = st.st_dev;
            id.ino = st.st_ino;
            id.mode = st.st_mode;
        }
        return id;
    }
    Resolved where;
    if (Resolve(name, where).IsOK() && ::fstat(where.dir.Get(), &st) == 0) {
        id.located = true;
        id.dirDev = st.st_dev;
        id.dirIno = st.st_ino;
        id.name = where.name;
    }
    if (::stat(wstr_to_str(name).c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.mode = st.st_mode;
    }
    return id;
}

bool SameFileIdentity(const FileIdentity& a, const FileIdentity& b) {
    if (a.descriptor >= 0 && a.descriptor == b.descriptor)
        return true;
    if (a.exists && b.exists)
        return a.dev == b.dev && a.ino == b.ino;
    if (a.located && b.located)
        return a.dirDev == b.dirDev && a.dirIno == b.dirIno && a.name == b.name;
    return a.text == b.text;
}

bool IsStreamOutput(const FileIdentity& file) {
    if (file.descriptor >= 0)
        return true;
    return file.exists && !S_ISREG(file.mode) && !S_ISDIR(file.mode);
}

OutputFile::~OutputFile() {
    Discard();
}

KvErr OutputFile::Fail(const wchar_t* what, int error) const {
    return KvErr(KvErr::FAILURE, L"%ls %ls: %s", what, m_target.c_str(), std::strerror(error));
}

KvErr OutputFile::Open(const std::wstring& target) {
    Discard();
    m_target = target;
    m_kind = Kind::NONE;
    m_replaces = false;
    m_sync = false;
    InstallCleanup();

    const int descriptor = OutputDescriptor(target);
    if (descriptor >= 0) {
        KvErr usable = CheckOutputDescriptor(target);
        if (!usable.IsOK())
            return usable;
        m_kind = Kind::DESCRIPTOR;
        m_descriptor = descriptor;
        return OpenWorkingFile();
    }

    Resolved where;
    KvErr err = Resolve(target, where);
    if (!err.IsOK())
        return err;
    if (where.exists) {
        const mode_t type = where.st.st_mode & S_IFMT;
        if (type == S_IFDIR)
            return Fail(L"Cannot write", EISDIR);
        if (type == S_IFIFO)
            return KvErr(KvErr::FAILURE,
                         L"Cannot write %ls: it is a FIFO, which is never written (it could wait "
                         L"for a reader forever); to write into a pipe, name /dev/stdout",
                         target.c_str());
        if (type == S_IFSOCK)
            return KvErr(KvErr::FAILURE, L"Cannot write %ls: it is a socket", target.c_str());
    }
    const bool device = where.exists && !S_ISREG(where.st.st_mode);
    m_kind = device ? Kind::DEVICE : Kind::RENAME;
    m_replaces = where.exists && !device;
    m_old = where.st;
    m_name = where.name;
    if (!device)
        MakeReadable(where.dir);
    m_dir = where.dir.Release();
    if (!device)
        RemoveStaleWorkFiles(m_dir);
    return OpenWorkingFile();
}

KvErr OutputFile::OpenWorkingFile() {
    if (m_kind != Kind::RENAME) {
        m_fd = CreateAnonymousFile();
        if (m_fd < 0)
            return Fail(L"Cannot write", errno);
        // Named through the descriptor, so a reader by name (libelf, the read-back check) sees
        // the working copy, never the device or descriptor that receives it at commit.
        m_work = str_to_wstr("/proc/self/fd/" + std::to_string(m_fd));
        return KvErr();
    }
    // The working file is locked before its name appears, so a cleaning run never sees it
    // unheld: an unnamed file linked in where the file system can, else an exclusive create.
    UniqueFd fd(::openat(m_dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.Get() >= 0 && ::flock(fd.Get(), LOCK_EX) == 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = RandomWorkName();
            SignalBlock block;
            if (::linkat(AT_FDCWD, self.c_str(), m_dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_slot = TrackWorkFile(m_dir, name);
                m_workName = name;
                break;
            }
            if (errno != EEXIST)
                break;
        }
    }
    if (m_workName.empty()) {
        fd.Reset();
        for (int attempt = 0; attempt < 100 && m_workName.empty(); ++attempt) {
            const std::string name = RandomWorkName();
            SignalBlock block;
            fd.Reset(::openat(m_dir, name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.Get() < 0) {
                if (errno == EEXIST)
                    continue;
                return Fail(L"Cannot write", errno);
            }
            m_slot = TrackWorkFile(m_dir, name);
            m_workName = name;
            // A cleaning run may have taken it between the create and the lock: then it is
            // gone or not ours, and another name is tried.
            struct stat mine, named;
            if (::flock(fd.Get(), LOCK_EX) != 0 || ::fstat(fd.Get(), &mine) != 0 ||
                ::fstatat(m_dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
                UntrackWorkFile(m_slot);
                m_slot = -1;
                m_workName.clear();
                fd.Reset();
            }
        }
        if (m_workName.empty())
            return Fail(L"Cannot write", EEXIST);
    }
    m_fd = fd.Release();
    m_work = str_to_wstr("/proc/self/fd/" + std::to_string(m_dir) + "/" + m_workName);
    return KvErr();
}

void OutputFile::SyncIfReplacing(const std::vector<std::wstring>& inputs) {
    if (m_kind != Kind::RENAME || !m_replaces)
        return;
    for (const std::wstring& input : inputs) {
        struct stat st;
        if (::stat(wstr_to_str(input).c_str(), &st) == 0 && st.st_dev == m_old.st_dev &&
            st.st_ino == m_old.st_ino)
            m_sync = true;
    }
}

KvErr OutputFile::Write(const void* data, size_t size) {
    KvErr bound = TakeRunOutputBytes(size);
    if (!bound.IsOK())
        return bound;
    if (writefd(m_fd, data, size) != static_cast<ssize_t>(size))
        return Fail(L"Failed to write", errno);
    return KvErr();
}

KvErr OutputFile::Commit() {
    return CommitOutputs({this}, nullptr);
}

// Gives the working file its final mode and owner (it stays private and writable until now)
// and, when it replaces an input, puts its content on disk.
KvErr OutputFile::Prepare() {
    if (m_fd < 0)
        return KvErr(KvErr::FAILURE, L"Failed to write %ls: no output in progress",
                     m_target.c_str());
    if (m_kind != Kind::RENAME)
        return KvErr();
    mode_t mode = 0666 & ~CurrentUmask();
    if (m_replaces) {
        mode = m_old.st_mode & 07777;
        struct stat mine;
        if (::fstat(m_fd, &mine) == 0 &&
            (mine.st_uid != m_old.st_uid || mine.st_gid != m_old.st_gid)) {
            // Only a privileged process may give a file away; the group alone may still pass.
            if (::fchown(m_fd, m_old.st_uid, m_old.st_gid) != 0 &&
                ::fchown(m_fd, static_cast<uid_t>(-1), m_old.st_gid) != 0)
                mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
    }
    if (::fchmod(m_fd, mode) != 0)
        return Fail(L"Failed to write", errno);
    // After the mode: an access ACL sets the group bits to its mask.
    if (m_replaces)
        CopyAttributes(m_dir, m_name, m_fd);
    if (m_sync && ::fsync(m_fd) != 0)
        return Fail(L"Failed to write", errno);
    return KvErr();
}

KvErr OutputFile::CopyTo(int out) {
    if (::lseek(m_fd, 0, SEEK_SET) != 0)
        return Fail(L"Failed to write", errno);
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
        const ssize_t n = readfd(m_fd, buf.get(), 1 << 20);
        if (n < 0)
            return Fail(L"Failed to write", errno);
        if (n == 0)
            return KvErr();
        if (writefd(out, buf.get(), static_cast<size_t>(n)) != n)
            return Fail(L"Failed to write", errno);
    }
}

KvErr OutputFile::Deliver() {
    KvErr err;
    if (m_kind == Kind::DESCRIPTOR) {
        if (m_descriptor == 1)
            std::fflush(stdout);
        err = CopyTo(m_descriptor);
    } else if (m_kind == Kind::DEVICE) {
        // Opened without waiting; it must still be the device found at Open.
        UniqueFd out(::openat(m_dir, m_name.c_str(),
                              O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (out.Get() < 0 || ::fstat(out.Get(), &st) != 0)
            return Fail(L"Failed to write", errno);
        if ((st.st_mode & S_IFMT) != (m_old.st_mode & S_IFMT) || st.st_rdev != m_old.st_rdev)
            return KvErr(KvErr::FAILURE, L"Failed to write %ls: it was replaced during the run",
                         m_target.c_str());
        const int flags = ::fcntl(out.Get(), F_GETFL);
        if (flags >= 0)
            (void)::fcntl(out.Get(), F_SETFL, flags & ~O_NONBLOCK);
        err = CopyTo(out.Get());
        if (::close(out.Release()) != 0 && err.IsOK())
            err = Fail(L"Failed to write", errno);
    }
    if (err.IsOK())
        Discard();
    return err;
}

KvErr OutputFile::CloseWorkingFile() {
    // The lock goes with the last descriptor: a second one keeps it until the rename, and the
    // first one's close reports a delayed write error before anything is replaced.
    UniqueFd holder(::dup(m_fd));
    if (holder.Get() < 0)
        return Fail(L"Failed to write", errno);
    const int fd = std::exchange(m_fd, -1);
    m_fd = holder.Release();
    if (::close(fd) != 0)
        return Fail(L"Failed to write", errno);
    return KvErr();
}

// What the rename will meet, checked before any output is put in place, so that a set of
// outputs fails whole in the usual cases; the renames are still undone if one fails anyway.
KvErr OutputFile::CheckReplaceable() const {
    auto refuse = [this](const char* why) {
        return KvErr(KvErr::FAILURE, L"Cannot replace %ls: %s", m_target.c_str(), why);
    };
    struct stat dir;
    if (::fstat(m_dir, &dir) != 0)
        return Fail(L"Cannot replace", errno);
    if (::faccessat(m_dir, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return KvErr(KvErr::FAILURE, L"Cannot replace %ls: its directory: %s", m_target.c_str(),
                     std::strerror(errno));
    struct stat st;
    if (::fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? KvErr() : Fail(L"Cannot replace", errno);
    if (S_ISDIR(st.st_mode))
        return Fail(L"Cannot replace", EISDIR);
    // In a sticky directory only the file's owner, the directory's owner and root may.
    const uid_t me = ::geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && dir.st_uid != me)
        return refuse("it belongs to another user in a directory where only the owner may "
                      "replace a file (sticky bit)");
    if (S_ISREG(st.st_mode)) {
        UniqueFd file(
            ::openat(m_dir, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        int flags = 0;
        if (file.Get() >= 0 && ::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
            return refuse((flags & FS_IMMUTABLE_FL) != 0 ? "it is immutable (chattr +i)"
                                                         : "it is append-only (chattr +a)");
    }
    return KvErr();
}

// Renames the working file over the name. An existing file is exchanged with it, so it stays
// at hand under the working file's name until every output is in place.
KvErr OutputFile::PutInPlace() {
    m_placed = Placed::NONE;
    // Held while it waits under the working file's name, so that the sweep of another run in
    // this directory takes it for no leftover; where it cannot be held, it goes unheld.
    UniqueFd old(
        ::openat(m_dir, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (old.Get() >= 0 && ::fstat(old.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(old.Get(), LOCK_EX | LOCK_NB) == 0)
        m_oldHold = old.Release();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat2(m_dir, m_workName.c_str(), m_dir, m_name.c_str(), RENAME_EXCHANGE) == 0) {
            m_placed = Placed::EXCHANGED;
            return KvErr();
        }
        if (errno == ENOENT) {
            if (::renameat2(m_dir, m_workName.c_str(), m_dir, m_name.c_str(), RENAME_NOREPLACE) ==
                0) {
                m_placed = Placed::CREATED;
                return KvErr();
            }
            if (errno == EEXIST)
                continue; // made meanwhile: exchanged with it
        }
        if (errno != EINVAL && errno != ENOSYS)
            break;
        // A file system that cannot exchange: renamed over, and then not undone.
        if (::renameat(m_dir, m_workName.c_str(), m_dir, m_name.c_str()) == 0) {
            m_placed = Placed::RENAMED;
            return KvErr();
        }
        break;
    }
    return KvErr(KvErr::FAILURE, L"Failed to move the output into place as %ls: %s",
                 m_target.c_str(), std::strerror(errno));
}

// Undoes PutInPlace: the earlier file back under the name, the new one under the working
// file's name (removed by Discard). False when the earlier file could not be put back; it then
// stays under the working file's name, which Discard no longer removes.
bool OutputFile::TakeBack() {
    const Placed placed = std::exchange(m_placed, Placed::NONE);
    if (placed == Placed::EXCHANGED) {
        if (::renameat2(m_dir, m_workName.c_str(), m_dir, m_name.c_str(), RENAME_EXCHANGE) == 0)
            return true;
        UntrackWorkFile(m_slot);
        m_slot = -1;
        m_workName.clear();
        return false;
    }
    if (placed == Placed::CREATED) {
        // Only the file this run made.
        struct stat mine, named;
        if (::fstat(m_fd, &mine) == 0 &&
            ::fstatat(m_dir, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            return ::renameat2(m_dir, m_name.c_str(), m_dir, m_workName.c_str(),
                               RENAME_NOREPLACE) == 0;
        return false;
    }
    return placed == Placed::NONE;
}

// Every output is in place: the earlier files kept for TakeBack go.
void OutputFile::Settle() {
    if (m_placed == Placed::EXCHANGED)
        ::unlinkat(m_dir, m_workName.c_str(), 0);
    UntrackWorkFile(m_slot);
    m_slot = -1;
    m_workName.clear();
    m_placed = Placed::NONE;
    // The rename itself is made durable with the directory.
    if (m_sync)
        (void)::fsync(m_dir);
    Discard();
}

KvErr CommitOutputs(const std::vector<OutputFile*>& outputs, size_t* failed) {
    using Kind = OutputFile::Kind;
    size_t at = 0;
    KvErr err;
    auto fail = [&](size_t index, KvErr why) {
        for (OutputFile* output : outputs)
            output->Discard();
        if (failed != nullptr)
            *failed = index;
        return why;
    };
    for (at = 0; at < outputs.size(); ++at) {
        err = outputs[at]->Prepare();
        if (err.IsOK() && outputs[at]->m_kind == Kind::RENAME)
            err = outputs[at]->CloseWorkingFile();
        if (err.IsOK() && outputs[at]->m_kind == Kind::RENAME)
            err = outputs[at]->CheckReplaceable();
        if (!err.IsOK())
            return fail(at, std::move(err));
    }
    // Devices and descriptors first: a full disk or a closed pipe there must fail the run
    // before any file is replaced.
    for (at = 0; at < outputs.size(); ++at) {
        if (outputs[at]->m_kind == Kind::RENAME)
            continue;
        err = outputs[at]->Deliver();
        if (!err.IsOK())
            return fail(at, std::move(err));
    }
    std::vector<std::pair<std::pair<dev_t, ino_t>, size_t>> dirs;
    for (at = 0; at < outputs.size(); ++at) {
        struct stat st;
        if (outputs[at]->m_kind == Kind::RENAME && ::fstat(outputs[at]->m_dir, &st) == 0)
            dirs.push_back({{st.st_dev, st.st_ino}, at});
    }
    // Directories in a fixed order, so two runs never wait for each other's second lock.
    std::sort(dirs.begin(), dirs.end());
    std::vector<std::unique_ptr<DirectoryLock>> locks;
    if (dirs.size() > 1) {
        for (size_t i = 0; i < dirs.size(); ++i) {
            if (i > 0 && dirs[i].first == dirs[i - 1].first)
                continue;
            OutputFile* output = outputs[dirs[i].second];
            locks.push_back(std::make_unique<DirectoryLock>());
            err = locks.back()->Take(output->m_dir, output->m_target);
            if (!err.IsOK())
                return fail(dirs[i].second, std::move(err));
        }
    }
    // From the first rename to the last, the signals that end a run wait; they take effect
    // once the set is complete (or undone) and the locks are gone.
    SignalBlock block;
    std::vector<OutputFile*> placed;
    for (at = 0; at < outputs.size(); ++at) {
        if (outputs[at]->m_kind != Kind::RENAME)
            continue;
        err = outputs[at]->PutInPlace();
        if (!err.IsOK())
            break;
        placed.push_back(outputs[at]);
    }
    if (at < outputs.size()) {
        std::wstring lost;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            if (!(*it)->TakeBack())
                lost += format_wide(L"; %ls could not be put back", (*it)->m_target.c_str());
        }
        locks.clear();
        if (!lost.empty())
            err = KvErr(KvErr::FAILURE, L"%ls%ls", err.m_message.c_str(), lost.c_str());
        return fail(at, std::move(err));
    }
    for (OutputFile* output : placed)
        output->Settle();
    locks.clear();
    return KvErr();
}

void OutputFile::Discard() {
    if (m_oldHold >= 0) {
        ::close(m_oldHold);
        m_oldHold = -1;
    }
    if (m_slot >= 0) {
        UntrackWorkFile(m_slot);
        m_slot = -1;
    }
    if (!m_workName.empty()) {
        ::unlinkat(m_dir, m_workName.c_str(), 0);
        m_workName.clear();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_dir >= 0) {
        ::close(m_dir);
        m_dir = -1;
    }
    m_kind = Kind::NONE;
}

std::wstring OutputFile::Explain(const std::wstring& message) const {
    if (m_work.empty() || m_work == m_target)
        return message;
    std::wstring text = message;
    for (size_t at = text.find(m_work); at != std::wstring::npos;
         at = text.find(m_work, at + m_target.size())) {
        text.replace(at, m_work.size(), m_target);
    }
    return text;
}

std::wstring OutputFile::Report(const std::wstring& name, const std::wstring& message) const {
    const std::wstring text = Explain(message);
    const std::wstring prefix = name + L": ";
    if (text.compare(0, prefix.size(), prefix) == 0)
        return text;
    return prefix + text;
}

void RemoveOutputFile(const std::wstring& name) {
    if (OutputDescriptor(name) >= 0)
        return;
    Resolved where;
    if (!Resolve(name, where).IsOK() || !where.exists || !S_ISREG(where.st.st_mode))
        return;
    struct stat now;
    // Only the file found by the walk.
    if (::fstatat(where.dir.Get(), where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == where.st.st_ino && now.st_dev == where.st.st_dev)
        ::unlinkat(where.dir.Get(), where.name.c_str(), 0);
}

} // namespace binforge
