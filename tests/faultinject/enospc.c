/* Preloaded into a run of the tool: once FWPOST_ENOSPC_AFTER bytes have been written to
 * regular files, every further write, pwrite and growing ftruncate fails with ENOSPC, as on a
 * full disk. The first write to cross the limit is cut short at it. Writes to terminals and
 * pipes (the messages) always pass. With FWPOST_WRITTEN_LOG set, the number of bytes written
 * to regular files is stored in that file at exit, so a test can choose limits below it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static uint64_t g_written;

static uint64_t Limit(void) {
    const char* text = getenv("FWPOST_ENOSPC_AFTER");
    return text ? strtoull(text, NULL, 10) : UINT64_MAX;
}

static int IsRegular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* How many of `count` bytes may still go to fd; -1 with errno set when none may. */
static ssize_t Allowance(int fd, size_t count) {
    if (count == 0 || !IsRegular(fd))
        return (ssize_t)count;
    const uint64_t limit = Limit();
    if (g_written >= limit) {
        errno = ENOSPC;
        return -1;
    }
    const uint64_t room = limit - g_written;
    return (ssize_t)(count < room ? count : room);
}

static void Account(int fd, ssize_t done) {
    if (done > 0 && IsRegular(fd))
        g_written += (uint64_t)done;
}

ssize_t write(int fd, const void* buf, size_t count) {
    ssize_t allowed = Allowance(fd, count);
    if (allowed < 0)
        return -1;
    ssize_t done = syscall(SYS_write, fd, buf, (size_t)allowed);
    Account(fd, done);
    return done;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    ssize_t allowed = Allowance(fd, count);
    if (allowed < 0)
        return -1;
    ssize_t done = syscall(SYS_pwrite64, fd, buf, (size_t)allowed, offset);
    Account(fd, done);
    return done;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    return pwrite(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    /* Rare in this tool; written one buffer at a time so the limit applies exactly. */
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        ssize_t done = write(fd, iov[i].iov_base, iov[i].iov_len);
        if (done < 0)
            return total > 0 ? total : -1;
        total += done;
        if ((size_t)done < iov[i].iov_len)
            break;
    }
    return total;
}

int ftruncate(int fd, off_t length) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && length > st.st_size &&
        g_written >= Limit()) {
        errno = ENOSPC;
        return -1;
    }
    return (int)syscall(SYS_ftruncate, fd, length);
}

int ftruncate64(int fd, off_t length) {
    return ftruncate(fd, length);
}

__attribute__((destructor)) static void ReportWritten(void) {
    const char* log = getenv("FWPOST_WRITTEN_LOG");
    if (log == NULL)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%llu\n", (unsigned long long)g_written);
    int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)syscall(SYS_write, fd, text, (size_t)n);
        close(fd);
    }
}
