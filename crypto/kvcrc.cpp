/*
 * Bitwise CRC-16 with polynomial 0x1021, most significant bit first.
 */
#include "crypto/kvcrc.h"

namespace binforge {

uint16_t ComputeCRC16CCITT(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        // Each byte enters the register's top eight bits; an empty vector gives 0xFFFF unchanged.
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(b) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            bool carry = (crc & 0x8000u) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            if (carry)
                crc = static_cast<uint16_t>(crc ^ 0x1021u);
        }
    }
    return crc;
}

} // namespace binforge
