/*
 * String constants naming the sections and linker symbols through which the tools locate the boot
 * metadata, verified range, table-of-contents copies, identifiers and header in an image.
 */
#pragma once

// Section and symbol names that signing and patch files share.
namespace fwpost {

inline constexpr const char* SEC_NAME_BTLDR_META = ".kv_boot_metadata";
// Paired with the _LEN name below: the start symbol gives an address, while the length is carried
// as the symbol's own value, as the start-up check reads it.
inline constexpr const char* SYM_NAME_BTLDR_META_START = "__kv_boot_metadata_addr";
inline constexpr const char* SYM_NAME_BTLDR_META_LEN = "__kv_boot_metadata_length";
inline constexpr const char* SEC_NAME_APP_SIGNATURE = ".kv_app_signature";
inline constexpr const char* SYM_NAME_APP_VERIFY_START = "__kv_app_verify_start";
inline constexpr const char* SYM_NAME_APP_VERIFY_LEN = "__kv_app_verify_length";
inline constexpr const char* SEC_NAME_TOC_PART2 = ".kv_toc_part2";
inline constexpr const char* SEC_NAME_RTOC_PART2 = ".kv_rtoc_part2";
inline constexpr const char* SYM_NAME_APP_ID = "__kv_app_id";
inline constexpr const char* SYM_NAME_PRODUCT_ID = "__kv_product_id";
inline constexpr const char* SYM_NAME_CHECKSUM_TYPE = "__kv_checksum_type";
inline constexpr const char* SEC_NAME_APP_HEADER = ".kv_app_header";
inline constexpr const char* SEC_NAME_EFUSE = ".kv_efuse";

} // namespace fwpost
