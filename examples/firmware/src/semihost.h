/* The few semihosting calls the start-up check needs: console text, the command
   line, reading a host file, and ending the run. Only under a debugger or an
   emulator (FW_SEMIHOSTING): without one the breakpoint they use would fault, so
   a build without FW_SEMIHOSTING makes every call fail quietly. */
#ifndef SEMIHOST_H
#define SEMIHOST_H

#include <stddef.h>
#include <stdint.h>

void sh_puts(const char* text);
/* The command line the host gave (QEMU: the arg= words of -semihosting-config,
   joined by blanks), NUL-terminated; 0 on success. */
int sh_cmdline(char* buf, size_t size);
/* Reads up to `size` bytes of a host file; the number read, or -1. */
long sh_read_file(const char* path, uint8_t* buf, size_t size);
/* Ends the run: the emulator exits with status 0 when `ok`, 1 otherwise. Returns
   only where the host does not end it (a debugger may carry on). */
void sh_exit(int ok);

#endif
