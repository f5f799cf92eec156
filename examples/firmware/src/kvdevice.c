/* Device blocks that fwpost fills in when it signs the image. Checksum and
   CRC fields are zero here. */
#include <stdint.h>

extern const char __kv_app_verify_start[], __kv_app_verify_length[];
extern const char __kv_boot_metadata_addr[];
void Reset_Handler(void);

/* Bootloader metadata: the last word receives the CRC-32C of the others. */
struct boot_metadata {
    uint32_t magic;
    uint32_t layout_version;
    uint32_t app_start;
    uint32_t app_length;
    uint32_t entry;
    uint8_t reserved[0x3C - 5 * 4];
    uint32_t crc;
};

__attribute__((section(".kv_boot_metadata"), used)) const struct boot_metadata kv_boot_metadata = {
    .magic = 0x4B56424Du, /* "KVBM" */
    .layout_version = 1u,
    .app_start = (uint32_t)(uintptr_t)__kv_app_verify_start,
    .app_length = (uint32_t)(uintptr_t)__kv_app_verify_length,
    .entry = (uint32_t)(uintptr_t)Reset_Handler,
    .reserved = {0},
    .crc = 0u,
};

/* Room for an RSA-2048 signature; smaller signatures use its start. */
__attribute__((section(".kv_app_signature"), used)) const uint8_t kv_app_signature[256] = {0};

/* Second part of the table of contents, in two copies: the last half-word
   receives the CRC-16 of everything before the reserved half-word. */
struct toc_part2 {
    uint32_t magic;
    uint32_t covered_bytes;
    uint32_t app_start;
    uint32_t app_length;
    uint32_t boot_metadata;
    uint8_t reserved[0x3C - 5 * 4];
    uint16_t reserved2;
    uint16_t crc;
};

// clang-format off
#define TOC_PART2                                                          \
    {                                                                      \
        .magic = 0x4B56544Fu, /* "KVTO" */                                 \
        .covered_bytes = 0x3Cu,                                            \
        .app_start = (uint32_t)(uintptr_t)__kv_app_verify_start,           \
        .app_length = (uint32_t)(uintptr_t)__kv_app_verify_length,         \
        .boot_metadata = (uint32_t)(uintptr_t)__kv_boot_metadata_addr,     \
        .reserved = {0},                                                   \
        .reserved2 = 0x0102u,                                              \
        .crc = 0u,                                                         \
    }
// clang-format on

__attribute__((section(".kv_toc_part2"), used)) const struct toc_part2 kv_toc = TOC_PART2;
__attribute__((section(".kv_rtoc_part2"), used)) const struct toc_part2 kv_rtoc = TOC_PART2;

/* Image checksum (big-endian), stored by fwpost. */
__attribute__((section(".kvchecksum"), used)) const uint8_t kv_checksum[2] = {0, 0};

/* Metadata: version, silicon id, silicon revision, debug enable, checksum.
   The silicon id and revision end up in the header of patch files. */
__attribute__((section(".kvmeta"), used)) const uint8_t kv_meta[12] = {
    0x00, 0x01, 0xE4, 0x0A, 0x11, 0x93, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00,
};
