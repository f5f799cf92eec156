/* Preloaded into a run of the tool: its renames can be made to fail, or a signal can arrive in
 * the middle of them, at a chosen rename, so a test knows exactly where the run was.
 *   FWPOST_RENAME_FAIL_AT=N     the N-th rename (counting from 1) fails with EIO
 *   FWPOST_RENAME_SIGNAL_AT=N   the signal FWPOST_RENAME_SIGNAL is sent to the process just
 *                               before the N-th rename
 * rename, renameat and renameat2 count alike. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static int g_count;

static int AtThisRename(const char* variable) {
    const char* at = getenv(variable);
    return at != NULL && atoi(at) == g_count;
}

/* Counts the rename; -1 with errno set when it is the one to fail. */
static int Before(void) {
    ++g_count;
    if (AtThisRename("FWPOST_RENAME_SIGNAL_AT")) {
        const char* sig = getenv("FWPOST_RENAME_SIGNAL");
        kill(getpid(), sig != NULL ? atoi(sig) : SIGTERM);
    }
    if (AtThisRename("FWPOST_RENAME_FAIL_AT")) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
    if (Before() != 0)
        return -1;
    return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    if (Before() != 0)
        return -1;
    return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) {
    if (Before() != 0)
        return -1;
    return (int)syscall(SYS_renameat2, AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}
