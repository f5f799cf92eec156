#include "crypto/kvcrc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Filled(size_t n, uint8_t value) {
    return std::vector<uint8_t>(n, value);
}

std::vector<uint8_t> Ascending(size_t n, uint8_t start, int step) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
    return v;
}

struct Crc16Case {
    const char* name;
    std::vector<uint8_t> data;
    uint16_t expected;
};

// Values taken from an independent CRC-CCITT implementation seeded with 0xFFFF.
TEST(Crc16Ccitt, MatchesReferenceVectors) {
    const Crc16Case cases[] = {
        {"empty", {}, 0xFFFF},
        {"check string", Bytes("123456789"), 0x29B1},
        {"single A", Bytes("A"), 0xB915},
        {"four zeros", Filled(4, 0x00), 0x84C0},
        {"32 x 0xFF", Filled(32, 0xFF), 0x75F8},
        {"0..255", Ascending(256, 0, 1), 0x3FBD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(binforge::ComputeCRC16CCITT(c.data), c.expected) << c.name;
}

TEST(Crc16Ccitt, ReachableThroughToolNamespace) {
    EXPECT_EQ(fwpost::cmd::ComputeCRC16CCITT(Bytes("123456789")), 0x29B1);
}

struct Crc32Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t expected;
};

// The check value plus the iSCSI test patterns of CRC-32C.
TEST(Crc32c, MatchesReferenceVectors) {
    const Crc32Case cases[] = {
        {"empty", {}, 0x00000000},
        {"check string", Bytes("123456789"), 0xE3069283},
        {"32 zeros", Filled(32, 0x00), 0x8A9136AA},
        {"32 x 0xFF", Filled(32, 0xFF), 0x62A8AB43},
        {"0..31", Ascending(32, 0, 1), 0x46DD794E},
        {"31..0", Ascending(32, 31, -1), 0x113FDB5C},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binforge::Compute32bitCRC(c.data.begin(), c.data.end()), c.expected) << c.name;
        EXPECT_EQ(binforge::Compute32bitCRC(c.data.data(), c.data.data() + c.data.size()),
                  c.expected)
            << c.name << " (pointers)";
    }
}

TEST(Crc32c, WorksOnConstAndSignedCharRanges) {
    const char text[] = "123456789";
    const char* p = text;
    EXPECT_EQ(fwpost::cmd::Compute32bitCRC(p, p + std::strlen(text)), 0xE3069283u);
    const std::vector<uint8_t> v = Bytes("\x80\xFF\x7F");
    const std::vector<char> s(v.begin(), v.end()); // high bytes must not sign-extend
    EXPECT_EQ(binforge::Compute32bitCRC(s.cbegin(), s.cend()),
              binforge::Compute32bitCRC(v.cbegin(), v.cend()));
}

// Appending the CRC least significant byte first gives the fixed CRC-32C residue,
// which is how the loader checks a block that carries its own CRC.
TEST(Crc32c, BlockWithStoredCrcHasConstantResidue) {
    for (size_t n : {0u, 1u, 5u, 13u, 100u}) {
        std::vector<uint8_t> block = Ascending(n, 7, 13);
        uint32_t crc = binforge::Compute32bitCRC(block.begin(), block.end());
        for (int i = 0; i < 4; ++i)
            block.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        EXPECT_EQ(binforge::Compute32bitCRC(block.begin(), block.end()), 0x48674BC7u) << n;
    }
}

} // namespace
