/*
 * Small helpers for hex output, byte order, whole-buffer file I/O, file operations by wide name,
 * large buffers and output naming. Wide names are narrowed with wstr_to_str before each system
 * call. readfd and writefd are the loops that file_copy builds on. GenerateInTempFile ends the
 * process on any failure instead of returning it.
 */
#include "support/fileutil.h"

#include "support/kverr.h"
#include "support/outputfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binforge {

namespace {
const char hexDigits[] = "0123456789ABCDEF";

void ReportMissing(const std::wstring& name) {
    print_err(L"File \"" + name + L"\" does not exist.\n");
}
} // namespace

// Writes two uppercase digits with no terminator: 0xA5 gives 'A','5' at buf[pos] and buf[pos + 1].
void WriteHex8(char* buf, uint32_t pos, uint8_t value) {
    buf[pos] = hexDigits[(value >> 4) & 0xF];
    buf[pos + 1] = hexDigits[value & 0xF];
}

uint32_t SwapEndian32(uint32_t v) {
    // Example: 0x11223344 becomes 0x44332211.
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

// Retries on EINTR and stops early only at end of file, so a short count means EOF. An error
// returns -1 even after a partial read.
ssize_t readfd(int fd, void* buf, size_t count) {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Returns count once every byte is written, or -1 on a write error.
ssize_t writefd(int fd, const void* buf, size_t count) {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}

// Example: 10 rounded to 4 gives 12 upwards and 8 downwards; a multiple of 0 returns the value
// unchanged.
uint32_t RoundToMultiple(uint32_t value, uint32_t multiple, bool upwards) {
    if (multiple == 0)
        return value;
    uint32_t r = value % multiple;
    if (r == 0)
        return value;
    return upwards ? value + multiple - r : value - r;
}

bool file_exists(const std::wstring& name) {
    struct stat st;
    return ::stat(wstr_to_str(name).c_str(), &st) == 0;
}

bool file_delete(const std::wstring& name) {
    if (::unlink(wstr_to_str(name).c_str()) == 0)
        return true;
    // A file that is already gone counts as deleted.
    return errno == ENOENT;
}

bool file_rename(const std::wstring& from, const std::wstring& to) {
    if (!file_exists(from)) {
        ReportMissing(from);
        return false;
    }
    return ::rename(wstr_to_str(from).c_str(), wstr_to_str(to).c_str()) == 0;
}

// The target is opened with O_EXCL, so it must not exist. With replaceTarget it is deleted first;
// otherwise an existing target makes the copy fail.
bool file_copy(const std::wstring& from, const std::wstring& to, bool replaceTarget) {
    if (!file_exists(from)) {
        ReportMissing(from);
        return false;
    }
    if (replaceTarget && !file_delete(to))
        return false;
    int in = ::open(wstr_to_str(from).c_str(), O_RDONLY);
    int out = ::open(wstr_to_str(to).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (in < 0 || out < 0) {
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
        return false;
    }
    char buf[4096];
    bool ok = false;
    for (;;) {
        ssize_t n = readfd(in, buf, sizeof buf);
        if (n == 0) {
            ok = true;
            break;
        }
        if (n < 0 || writefd(out, buf, static_cast<size_t>(n)) != n)
            break;
    }
    ::close(in);
    // A failing close of the target counts as a failed copy even when every write succeeded.
    if (::close(out) != 0)
        ok = false;
    return ok;
}

bool SameExistingFile(const std::wstring& a, const std::wstring& b) {
    struct stat sa, sb;
    // True only when both names exist and resolve to the same device and inode, so links to one
    // file count as the same.
    return ::stat(wstr_to_str(a).c_str(), &sa) == 0 && ::stat(wstr_to_str(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void PreferHugePages(void* data, size_t size) {
    // Advises only whole 2 MiB pages inside the buffer, and only for buffers of at least 4 MiB.
    // Example: data at 0x100000 of 5 MiB gives 0x200000..0x600000. madvise is a hint, so its
    // result is ignored.
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    if (size < 2 * HUGE_PAGE)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void AssignLarge(std::vector<uint8_t>& bytes, size_t count, uint8_t value) {
    // When growing, the old buffer is freed before the new reserve, so both never exist at once
    // and the fresh block can get the hint.
    if (count > bytes.capacity()) {
        std::vector<uint8_t>().swap(bytes);
        bytes.reserve(count);
        PreferHugePages(bytes.data(), count);
    }
    bytes.assign(count, value);
}

void RemoveStaleOutput(const std::wstring& name) {
    RemoveOutputFile(name);
}

// Opens the target's output, lets produce fill it, and commits. A failure in Open or Commit ends
// the process with its message.
void GenerateInTempFile(const std::wstring& target,
                        const std::function<void(OutputFile&)>& produce) {
    OutputFile output;
    KvErr err = output.Open(target);
    if (err.IsOK()) {
        produce(output);
        err = output.Commit();
    }
    if (!err.IsOK())
        errx(1, L"%ls", err.m_message.c_str());
}

// Scans back only to the last '/', so a dot in a directory name is ignored: "a/b.elf" gives
// "a/b.bin", and "d.x/f" gives "d.x/f.bin".
std::wstring ReplaceExtension(std::wstring path, const std::wstring& extension) {
    for (size_t i = path.size(); i > 0; --i) {
        wchar_t c = path[i - 1];
        if (c == L'/')
            break;
        if (c == L'.') {
            path.replace(i - 1, std::wstring::npos, extension);
            return path;
        }
    }
    return path + extension;
}

std::wstring BinaryFileName(const std::wstring& file, size_t memory, bool several) {
    if (!several)
        return file;
    // Example: "out.hex" for memory 2 gives "out-2.bin"; with one memory the name is kept.
    return ReplaceExtension(file, L"-" + std::to_wstring(memory) + L".bin");
}

} // namespace binforge
