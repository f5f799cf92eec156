#pragma once

// Independent readers and reference computations for checking signed images: segment bytes by
// load address from readelf's program-header listing, section bytes from objcopy, and bitwise
// reference CRCs.

#include <cstdint>
#include <string>
#include <vector>

namespace signcheck {

// The bytes of [start, start + length) of load addresses, filled with 0x00 and overlaid, in
// program-header order, by every file byte of every PT_LOAD and ARM exception-index segment
// whose physical address lies in the range, wherever its segment starts or ends. Throws
// std::runtime_error on a listing it does not understand.
std::vector<uint8_t> RangeFromSegments(const std::string& elfPath, uint64_t start, uint32_t length);

// The contents of one section, dumped by arm-none-eabi-objcopy. Throws when the section is absent.
std::vector<uint8_t> SectionBytes(const std::string& elfPath, const std::string& section);

// SHA-256 of `bytes`, computed by the openssl program (files in a directory of its own).
// Throws when the program fails.
std::vector<uint8_t> OpensslSha256(const std::vector<uint8_t>& bytes);

// Bit-at-a-time references, written from the algorithm definitions.
uint32_t ReferenceCrc32c(const std::vector<uint8_t>& bytes);
uint16_t ReferenceCrc16CcittFalse(const std::vector<uint8_t>& bytes);

std::vector<uint8_t> ToBytes(const std::string& text);
std::string ToText(const std::vector<uint8_t>& bytes);
std::string Hex(const std::vector<uint8_t>& bytes);

} // namespace signcheck
