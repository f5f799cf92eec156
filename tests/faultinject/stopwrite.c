/* Preloaded into a run of the tool: the first write into the FWPOST_STOP_AT_FILE-th regular
 * file that the run writes (descriptors 0 to 2 aside) stops the process with SIGSTOP before the
 * bytes go out. A test that waits for the stop knows the run is in the middle of writing its
 * outputs, with that many working files made, and acts on it there: no timing involved. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FILES 16

static ino_t g_seen[MAX_FILES];
static int g_count;
static int g_stopped;

static void MaybeStop(int fd) {
    struct stat st;
    if (g_stopped || fd <= 2 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    for (int i = 0; i < g_count; ++i)
        if (g_seen[i] == st.st_ino)
            return;
    if (g_count < MAX_FILES)
        g_seen[g_count++] = st.st_ino;
    const char* at = getenv("FWPOST_STOP_AT_FILE");
    if (at != NULL && g_count == atoi(at)) {
        g_stopped = 1;
        raise(SIGSTOP);
    }
}

ssize_t write(int fd, const void* buf, size_t count) {
    MaybeStop(fd);
    return syscall(SYS_write, fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    MaybeStop(fd);
    return syscall(SYS_pwrite64, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    return pwrite(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    MaybeStop(fd);
    return syscall(SYS_writev, fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    MaybeStop(fd);
    return syscall(SYS_pwritev, fd, iov, iovcnt, offset, 0);
}
