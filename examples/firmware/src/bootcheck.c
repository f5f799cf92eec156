/* Start-up check of the running image with the device library (device/kvcheck.h):
   bootloader metadata, both table-of-contents copies, the image checksum and the
   application signature, each compared with what fwpost stored.

   A product's loader fixes its signing scheme and keeps its HMAC key in protected
   storage. This example runs one image under every scheme in the emulator, so the
   scheme and the name of the host file holding the key (hex text, as fwpost reads
   it) come from the semihosting command line; the key itself never does. Built
   without FW_SEMIHOSTING, it checks the scheme FW_BOOT_SCHEME fixes. */
#include "bootcheck.h"

#include "kvcheck.h"
#include "semihost.h"

#include <stdint.h>

/* Linker symbols of device.ld: addresses, and lengths as symbol values. */
extern const uint8_t __kv_boot_metadata_addr[], __kv_boot_metadata_length[];
extern const uint8_t __kv_app_verify_start[], __kv_app_verify_length[];
extern const uint8_t __kv_app_signature_start[], __kv_app_signature_size[];
extern const uint8_t __kv_toc_part2_start[], __kv_toc_part2_size[];
extern const uint8_t __kv_rtoc_part2_start[], __kv_rtoc_part2_size[];
extern const uint8_t __kvchecksum_start[], __kvchecksum_size[];
extern const uint8_t __kvmeta_start[], __kvmeta_size[];

#define SYMBOL_VALUE(s) ((uint32_t)(uintptr_t)(s))

#ifndef FW_BOOT_SCHEME
#define FW_BOOT_SCHEME "none"
#endif

/* fwpost sums this window of load addresses, with 0x00 for bytes it does not program. */
#define CHECKSUM_WINDOW_START 0x10000000u
#define CHECKSUM_WINDOW_LENGTH 0x100000u
#define CHECKSUM_FILL 0x00u

enum scheme { SCHEME_UNKNOWN, SCHEME_NONE, SCHEME_CRC, SCHEME_SHA256, SCHEME_HMAC_SHA256 };

static int starts_with(const char* s, const char* prefix) {
    while (*prefix != '\0')
        if (*s++ != *prefix++)
            return 0;
    return 1;
}

static int same_word(const char* s, const char* word) {
    while (*word != '\0')
        if (*s++ != *word++)
            return 0;
    return *s == '\0' || *s == ' ';
}

/* Copies the word at s (up to a blank) into out. */
static void copy_word(char* out, size_t size, const char* s) {
    size_t i = 0;
    while (s[i] != '\0' && s[i] != ' ' && i + 1 < size) {
        out[i] = s[i];
        ++i;
    }
    out[i] = '\0';
}

static int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Hex text to bytes in place; trailing white space is allowed. Returns the byte count or -1. */
static long hex_decode(uint8_t* buf, long len) {
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r' || buf[len - 1] == ' '))
        --len;
    if (len <= 0 || len % 2 != 0)
        return -1;
    for (long i = 0; i < len; i += 2) {
        int hi = hex_value(buf[i]);
        int lo = hex_value(buf[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        buf[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return len / 2;
}

static void put_hex32(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    char text[11] = "0x";
    for (int i = 0; i < 8; ++i)
        text[2 + i] = digits[(v >> (28 - 4 * i)) & 0xFu];
    text[10] = '\0';
    sh_puts(text);
}

static const char* g_failed; /* name of the first failing check */

static void report(const char* check, kv_result r) {
    sh_puts("boot check: ");
    sh_puts(check);
    sh_puts(": ");
    sh_puts(kv_result_name(r));
    sh_puts("\n");
    if (r != KV_OK && g_failed == 0)
        g_failed = check;
}

int boot_check(void) {
    static char cmdline[512];
    static char key_path[256];
    static uint8_t key[256];
    enum scheme scheme = SCHEME_UNKNOWN;
    long key_len = -1;

    key_path[0] = '\0';
#ifdef FW_SEMIHOSTING
    if (sh_cmdline(cmdline, sizeof cmdline) != 0)
        cmdline[0] = '\0';
#else
    /* No host to ask: the scheme the build fixed (an HMAC key needs the product's key store). */
    {
        const char* fixed = "scheme=" FW_BOOT_SCHEME;
        size_t i = 0;
        for (; fixed[i] != '\0' && i + 1 < sizeof cmdline; ++i)
            cmdline[i] = fixed[i];
        cmdline[i] = '\0';
    }
#endif
    for (const char* p = cmdline; *p != '\0'; ++p) {
        if (p != cmdline && p[-1] != ' ')
            continue;
        if (same_word(p, "scheme=none"))
            scheme = SCHEME_NONE;
        else if (same_word(p, "scheme=crc"))
            scheme = SCHEME_CRC;
        else if (same_word(p, "scheme=sha256"))
            scheme = SCHEME_SHA256;
        else if (same_word(p, "scheme=hmac-sha256"))
            scheme = SCHEME_HMAC_SHA256;
        else if (starts_with(p, "key="))
            copy_word(key_path, sizeof key_path, p + 4);
    }

    sh_puts("boot check: fwpost example, verify range ");
    put_hex32(SYMBOL_VALUE(__kv_app_verify_start));
    sh_puts(" + ");
    put_hex32(SYMBOL_VALUE(__kv_app_verify_length));
    sh_puts("\n");

    report(
        "bootloader metadata CRC-32C",
        kv_check_boot_metadata(__kv_boot_metadata_addr, SYMBOL_VALUE(__kv_boot_metadata_length)));
    report("table of contents CRC-16",
           kv_check_toc(__kv_toc_part2_start, SYMBOL_VALUE(__kv_toc_part2_size)));
    report("table of contents copy CRC-16",
           kv_check_toc(__kv_rtoc_part2_start, SYMBOL_VALUE(__kv_rtoc_part2_size)));

    const uint8_t* window = (const uint8_t*)(uintptr_t)CHECKSUM_WINDOW_START;
    uint32_t sum =
        kv_image_checksum(window, CHECKSUM_WINDOW_LENGTH, CHECKSUM_WINDOW_LENGTH, CHECKSUM_FILL);
    sh_puts("boot check: image checksum ");
    put_hex32(sum);
    sh_puts("\n");
    report("image checksum",
           kv_check_image_checksum(sum, __kvchecksum_start, SYMBOL_VALUE(__kvchecksum_size),
                                   __kvmeta_start, SYMBOL_VALUE(__kvmeta_size)));

    const uint8_t* range = __kv_app_verify_start;
    uint32_t range_len = SYMBOL_VALUE(__kv_app_verify_length);
    const uint8_t* sig = __kv_app_signature_start;
    uint32_t sig_len = SYMBOL_VALUE(__kv_app_signature_size);
    switch (scheme) {
    case SCHEME_NONE:
        sh_puts("boot check: signature: none expected, not checked\n");
        break;
    case SCHEME_CRC:
        report("signature CRC-32C", kv_check_signature_crc(range, range_len, sig, sig_len));
        break;
    case SCHEME_SHA256:
        report("signature SHA-256", kv_check_signature_sha256(range, range_len, sig, sig_len));
        break;
    case SCHEME_HMAC_SHA256:
        if (key_path[0] != '\0')
            key_len = sh_read_file(key_path, key, sizeof key);
        if (key_len > 0)
            key_len = hex_decode(key, key_len);
        if (key_len <= 0) {
            sh_puts("boot check: no HMAC key: give key=<file with the hex key>\n");
            report("signature HMAC-SHA-256", KV_BAD_INPUT);
            break;
        }
        report("signature HMAC-SHA-256", kv_check_signature_hmac_sha256(
                                             range, range_len, key, (size_t)key_len, sig, sig_len));
        for (size_t i = 0; i < sizeof key; ++i)
            ((volatile uint8_t*)key)[i] = 0;
        break;
    case SCHEME_UNKNOWN:
        sh_puts("boot check: no signing scheme: give scheme=none|crc|sha256|hmac-sha256\n");
        report("signature", KV_BAD_INPUT);
        break;
    }

    if (g_failed == 0) {
        sh_puts("boot check: PASS\n");
        return 1;
    }
    sh_puts("boot check: FAIL: ");
    sh_puts(g_failed);
    sh_puts("\n");
    return 0;
}
