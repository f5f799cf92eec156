/* Start-up checks of an image that fwpost has signed: the other half of what the
   tool writes, for a device's loader.

   Plain C99, no allocation, no headers beyond <stdint.h> and <stddef.h>, so a
   bare-metal toolchain without a C library builds it (as freestanding C allows,
   the compiler may still call memcpy and memset, which the firmware provides).
   Every stored value is read byte by byte in the byte order the tool
   writes it, so the same code works on little- and big-endian cores and needs no
   alignment.

   The caller hands in the bytes as the device's memory holds them: pointers to
   linker symbols or section starts, and the lengths those symbols give. Each
   function names the symbols and sections it is meant to be given.

   What counts in each check, as the tool computes it:
   - Bytes the image does not program are counted as the fill byte (0x00 in every
     fwpost command). A device whose erased memory reads otherwise must have those
     bytes programmed (the HEX file fills whole rows) or erased to the fill.
   - The signature covers [__kv_app_verify_start, + __kv_app_verify_length)
     byte by byte as memory holds it, whichever segment a byte comes from.
   - The image checksum likewise sums every byte of its window once.
   - RSA, encrypted digests and CMAC are not checked here: they need the device's
     own crypto hardware or library. kv_sha256() gives the digest they sign. */
#ifndef KVCHECK_H
#define KVCHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a check. */
typedef enum {
    KV_OK = 0,       /* the stored value matches */
    KV_MISMATCH = 1, /* the stored value differs from the computed one */
    KV_BAD_INPUT = 2 /* null pointer, or a block too short to hold its check value */
} kv_result;

/* Short name of a result for reports: "ok", "MISMATCH", "bad input". */
const char* kv_result_name(kv_result r);

/* --- Checksums -------------------------------------------------------------- */

/* CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and final
   XOR 0xFFFFFFFF. "123456789" gives 0xE3069283, no bytes give 0. Streaming form:
   crc = kv_crc32c_update(KV_CRC32C_INIT, a, n); ... ; result = ~crc. */
#define KV_CRC32C_INIT 0xFFFFFFFFu
uint32_t kv_crc32c_update(uint32_t crc, const uint8_t* data, size_t len);
uint32_t kv_crc32c(const uint8_t* data, size_t len);

/* CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection,
   no final XOR. "123456789" gives 0x29B1, no bytes give 0xFFFF. */
uint16_t kv_crc16_ccitt(const uint8_t* data, size_t len);

/* --- Image checksum (.kvchecksum, .kvmeta) ---------------------------------- */

/* The tool's image checksum: the 32-bit sum (mod 2^32) of every byte of a window
   of load addresses, 0x10000000 .. +0x100000 in fwpost. `mem` holds the first
   `mem_len` bytes of the window as the device reads them; the remaining
   `window_len` - `mem_len` bytes (memory the device does not have, or does not
   map) count as `fill`. mem_len greater than window_len counts window_len bytes. */
uint32_t kv_image_checksum(const uint8_t* mem, uint32_t mem_len, uint32_t window_len, uint8_t fill);

/* Compares an image checksum with what the tool stored:
   - section .kvchecksum (`checksum`, at least 2 bytes): bits 15..0 big-endian;
   - section .kvmeta (`meta`, at least 12 bytes): bytes 8..11 big-endian hold the
     checksum plus the big-endian word at bytes 2..5.
   Either section may be left out (null); KV_BAD_INPUT when both are, or when a
   given one is too short. Both given: KV_OK only when both match. */
kv_result kv_check_image_checksum(uint32_t checksum, const uint8_t* checksum_sec,
                                  size_t checksum_len, const uint8_t* meta_sec, size_t meta_len);

/* --- Bootloader metadata and table of contents ------------------------------ */

/* Bootloader metadata: `block` at __kv_boot_metadata_addr, `length` =
   __kv_boot_metadata_length (section .kv_boot_metadata). Its last four bytes hold
   the CRC-32C of the bytes before them, least significant byte first.
   KV_BAD_INPUT when length < 4. */
kv_result kv_check_boot_metadata(const uint8_t* block, uint32_t length);

/* One table-of-contents copy: section .kv_toc_part2 or .kv_rtoc_part2, `size` =
   the section's whole size. Its last two bytes hold the CRC-16/CCITT-FALSE of
   all but its last four bytes, least significant byte first (the two bytes in
   between are not covered). KV_BAD_INPUT when size < 5. */
kv_result kv_check_toc(const uint8_t* section, size_t size);

/* --- SHA-256 and HMAC-SHA-256 ------------------------------------------------ */

#define KV_SHA256_SIZE 32u
#define KV_SHA256_BLOCK 64u

typedef struct {
    uint32_t state[8];
    uint64_t length; /* bytes hashed so far */
    uint8_t block[KV_SHA256_BLOCK];
    size_t used; /* bytes waiting in block */
} kv_sha256_ctx;

void kv_sha256_init(kv_sha256_ctx* ctx);
void kv_sha256_update(kv_sha256_ctx* ctx, const uint8_t* data, size_t len);
void kv_sha256_final(kv_sha256_ctx* ctx, uint8_t digest[KV_SHA256_SIZE]);
void kv_sha256(const uint8_t* data, size_t len, uint8_t digest[KV_SHA256_SIZE]);

typedef struct {
    kv_sha256_ctx inner;
    uint8_t outer_key[KV_SHA256_BLOCK]; /* key XOR 0x5c */
} kv_hmac_sha256_ctx;

/* Keys longer than 64 bytes are hashed first, as HMAC prescribes. The context
   holds key material: kv_hmac_sha256_final wipes it. */
void kv_hmac_sha256_init(kv_hmac_sha256_ctx* ctx, const uint8_t* key, size_t key_len);
void kv_hmac_sha256_update(kv_hmac_sha256_ctx* ctx, const uint8_t* data, size_t len);
void kv_hmac_sha256_final(kv_hmac_sha256_ctx* ctx, uint8_t mac[KV_SHA256_SIZE]);
void kv_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len,
                    uint8_t mac[KV_SHA256_SIZE]);

/* --- Application signature (.kv_app_signature) ------------------------------ */

/* Each takes the verify range (`range` at __kv_app_verify_start, `range_len` =
   __kv_app_verify_length) and section .kv_app_signature (`sig`, its size), and
   compares the value computed over the range with the start of the section.
   KV_BAD_INPUT when the section is shorter than the value. Comparisons of digests
   and MACs take the same time whatever the bytes. */

/* Scheme CRC: CRC-32C of the range, least significant byte first (4 bytes). */
kv_result kv_check_signature_crc(const uint8_t* range, uint32_t range_len, const uint8_t* sig,
                                 size_t sig_len);

/* Scheme SHA256 without cipher: the plain SHA-256 digest (32 bytes). */
kv_result kv_check_signature_sha256(const uint8_t* range, uint32_t range_len, const uint8_t* sig,
                                    size_t sig_len);

/* Scheme HMAC SHA256: HMAC-SHA-256 of the range under `key` (32 bytes). The key
   is the binary key, i.e. the bytes that the hex text of fwpost's key file spells. */
kv_result kv_check_signature_hmac_sha256(const uint8_t* range, uint32_t range_len,
                                         const uint8_t* key, size_t key_len, const uint8_t* sig,
                                         size_t sig_len);

#ifdef __cplusplus
}
#endif

#endif /* KVCHECK_H */
