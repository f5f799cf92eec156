/* Semihosting through BKPT 0xAB (Arm's semihosting interface for M-profile). */
#include "semihost.h"

enum {
    SYS_OPEN = 0x01,
    SYS_CLOSE = 0x02,
    SYS_WRITE0 = 0x04,
    SYS_READ = 0x06,
    SYS_FLEN = 0x0C,
    SYS_GET_CMDLINE = 0x15,
    SYS_EXIT = 0x18,
};
enum {
    ADP_STOPPED_APPLICATION_EXIT = 0x20026,
    ADP_STOPPED_RUNTIME_ERROR_UNKNOWN = 0x20023,
};

#ifdef FW_SEMIHOSTING
/* Passes the operation number in r0 and the argument block's address in r1; the host leaves its
   result in r0, which is sign-extended so a -1 from the host stays negative as a long, and the
   memory clobber keeps buffers the host reads or fills in order around the breakpoint. */
static long sh_call(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return (long)(int32_t)r0;
}
#else
/* No host: the breakpoint would fault, so every call fails quietly. */
static long sh_call(uint32_t op, const void* arg) {
    (void)op;
    (void)arg;
    return -1;
}
#endif

void sh_puts(const char* text) {
    sh_call(SYS_WRITE0, text);
}

int sh_cmdline(char* buf, size_t size) {
    /* The host writes the command line into buf, which is given by address and size. */
    uint32_t block[2] = {(uint32_t)(uintptr_t)buf, (uint32_t)size};
    return sh_call(SYS_GET_CMDLINE, block) == 0 ? 0 : -1;
}

long sh_read_file(const char* path, uint8_t* buf, size_t size) {
    size_t len = 0;
    while (path[len] != '\0')
        ++len;
    /* The path length is counted by the loop above and excludes the terminating NUL. */
    uint32_t open_args[3] = {(uint32_t)(uintptr_t)path, 1u /* "rb" */, (uint32_t)len};
    long handle = sh_call(SYS_OPEN, open_args);
    if (handle < 0)
        return -1;
    uint32_t handle_arg[1] = {(uint32_t)handle};
    long flen = sh_call(SYS_FLEN, handle_arg);
    long result = -1;
    /* Reads only when the whole file fits: a 40-byte file with a 32-byte buffer returns -1 and
       reads nothing. */
    if (flen >= 0 && (size_t)flen <= size) {
        uint32_t read_args[3] = {(uint32_t)handle, (uint32_t)(uintptr_t)buf, (uint32_t)flen};
        if (sh_call(SYS_READ, read_args) == 0) /* returns the bytes NOT read */
            result = flen;
    }
    /* Reached on every path once the open has succeeded, so the handle is always closed. */
    sh_call(SYS_CLOSE, handle_arg);
    return result;
}

void sh_exit(int ok) {
    /* SYS_EXIT here takes the reason code itself in r1, not a pointer to a block. */
    sh_call(SYS_EXIT, (const void*)(uintptr_t)(ok ? ADP_STOPPED_APPLICATION_EXIT
                                                  : ADP_STOPPED_RUNTIME_ERROR_UNKNOWN));
}
