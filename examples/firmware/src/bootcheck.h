/* Start-up check of the image against what fwpost stored in it. */
#ifndef BOOTCHECK_H
#define BOOTCHECK_H

/* Runs every check, reports each on the semihosting console and returns 1 when
   all pass. The signing scheme (and the HMAC key file) come from the semihosting
   command line: "scheme=none|crc|sha256|hmac-sha256 [key=<hex key file>]". */
int boot_check(void);

#endif
