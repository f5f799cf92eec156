#pragma once

// The CRCs the device checks, as the writer computes them for the values it stores.

#include <array>
#include <cstdint>
#include <vector>

namespace binforge {

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection and no final XOR
// (CRC-16/CCITT-FALSE). Guards the device's table-of-contents sections.
uint16_t ComputeCRC16CCITT(const std::vector<uint8_t>& bytes);

namespace detail {

// Nibble table of the reflected CRC-32C polynomial: entry i is i shifted right four times,
// XORing the polynomial after each shift that drops a 1 bit.
struct Crc32cNibbleTable {
    std::array<uint32_t, 16> entries{};
    constexpr Crc32cNibbleTable() {
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t r = i;
            for (int bit = 0; bit < 4; ++bit)
                r = (r & 1u) ? (r >> 1) ^ 0x82F63B78u : r >> 1;
            entries[i] = r;
        }
    }
};

} // namespace detail

// CRC-32C (Castagnoli): reflected, initial value and final XOR 0xFFFFFFFF. A nibble table keeps
// the code small enough for the device's loader to match. UpdateCRC32C carries a running value
// (not yet XORed at the end) over [first, last), so bytes in several pieces can be summed;
// Compute32bitCRC is the CRC of [first, last) alone. Both work on raw byte pointers and on
// byte-vector iterators alike.
inline constexpr uint32_t CRC32C_INITIAL = 0xFFFFFFFFu;

template <class ByteIt> uint32_t UpdateCRC32C(uint32_t crc, ByteIt first, ByteIt last) {
    static constexpr detail::Crc32cNibbleTable table{};
    for (; first != last; ++first) {
        crc ^= static_cast<uint8_t>(*first);
        crc = (crc >> 4) ^ table.entries[crc & 0x0Fu];
        crc = (crc >> 4) ^ table.entries[crc & 0x0Fu];
    }
    return crc;
}

template <class ByteIt> uint32_t Compute32bitCRC(ByteIt first, ByteIt last) {
    return ~UpdateCRC32C(CRC32C_INITIAL, first, last);
}

} // namespace binforge

namespace fwpost {
namespace cmd {
// The signing steps reach the CRCs under the tool's own namespace as well.
using binforge::Compute32bitCRC;
using binforge::ComputeCRC16CCITT;
} // namespace cmd
} // namespace fwpost
