/*
 * Checks signed images using tools other than the code under test. A parser of readelf's
 * program-header listing feeds RangeFromSegments, which rebuilds address ranges from file bytes.
 * objcopy and openssl supply section contents and digests, and bitwise loops give reference CRCs.
 * Failures throw std::runtime_error rather than failing a test directly.
 */
#include "helpers/signcheck.h"

#include "helpers/testutil.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace signcheck {

namespace {

// Holds only the columns RangeFromSegments needs; vaddr is read and discarded, and memsz, flags
// and alignment are never read.
struct Segment {
    std::string type;
    uint64_t offset = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
};

std::vector<Segment> ListSegments(const std::string& elfPath) {
    testutil::RunResult r = testutil::RunProgram({"arm-none-eabi-readelf", "-lW", elfPath});
    if (r.status != 0)
        throw std::runtime_error("readelf failed: " + r.err);
    std::vector<Segment> segments;
    std::istringstream lines(r.out);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // The column heading row opens the table, and the first blank line after it ends the
        // table.
        if (first == "Type") {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        if (first.empty())
            break;
        Segment s;
        s.type = first;
        std::string offset, vaddr, paddr, filesz;
        // readelf prints these as 0x-prefixed hex, which stoull accepts with base 16.
        words >> offset >> vaddr >> paddr >> filesz;
        if (filesz.empty())
            throw std::runtime_error("unexpected readelf line: " + line);
        s.offset = std::stoull(offset, nullptr, 16);
        s.paddr = std::stoull(paddr, nullptr, 16);
        s.filesz = std::stoull(filesz, nullptr, 16);
        segments.push_back(s);
    }
    return segments;
}

} // namespace

std::vector<uint8_t> RangeFromSegments(const std::string& elfPath, uint64_t start,
                                       uint32_t length) {
    const std::string file = testutil::ReadFile(elfPath);
    std::vector<uint8_t> range(length, 0x00);
    for (const Segment& s : ListSegments(elfPath)) {
        // readelf names the ARM exception-index type EXIDX, or LOPROC+0x1 for other machines.
        if (s.type != "LOAD" && s.type != "EXIDX" && s.type != "LOPROC+0x1")
            continue;
        // Checked before any byte is read, so a header pointing past the end of the file throws
        // instead of indexing beyond the string.
        if (s.offset + s.filesz > file.size())
            throw std::runtime_error("segment outside the file");
        // Byte by byte: whatever part of the segment falls inside the range.
        for (uint64_t i = 0; i < s.filesz; ++i) {
            const uint64_t address = s.paddr + i;
            // Comparing address - start with length avoids computing start + length. For example,
            // start 0x1000, length 16 and a segment at 0x0FF8 of 0x10 bytes fill range[0..7] from
            // the segment's bytes 8 to 15. Later segments overwrite earlier ones.
            if (address >= start && address - start < length)
                range[address - start] = static_cast<uint8_t>(file[s.offset + i]);
        }
    }
    return range;
}

std::vector<uint8_t> SectionBytes(const std::string& elfPath, const std::string& section) {
    testutil::TempDir dir;
    const std::string out = dir / "section.bin";
    // objcopy writes an output image even when it only dumps, so a copy goes here and is not read.
    const std::string copy = dir / "image.elf";
    testutil::RunResult r = testutil::RunProgram(
        {"arm-none-eabi-objcopy", "--dump-section", section + "=" + out, elfPath, copy});
    // A zero status without the dump file also counts as failure.
    if (r.status != 0 || !testutil::FileExists(out))
        throw std::runtime_error("objcopy could not dump " + section + ": " + r.err);
    return ToBytes(testutil::ReadFile(out));
}

std::vector<uint8_t> OpensslSha256(const std::vector<uint8_t>& bytes) {
    testutil::TempDir dir;
    const std::string in = dir / "range.bin";
    const std::string out = dir / "range.sha256";
    testutil::WriteFile(in, std::string(bytes.begin(), bytes.end()));
    testutil::RunResult r =
        testutil::RunProgram({"openssl", "dgst", "-sha256", "-binary", "-out", out, in});
    if (r.status != 0)
        throw std::runtime_error("openssl dgst failed: " + r.err);
    return ToBytes(testutil::ReadFile(out));
}

uint32_t ReferenceCrc32c(const std::vector<uint8_t>& bytes) {
    // Reflected form: the state shifts right and the polynomial is applied from bit 0. It starts
    // at all ones and is inverted at the end, so an empty input gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

uint16_t ReferenceCrc16CcittFalse(const std::vector<uint8_t>& bytes) {
    // Non-reflected form: each byte enters the top byte, and bits leave from bit 15. It starts at
    // 0xFFFF with no final inversion, so an empty input gives 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000u) ? static_cast<uint16_t>((crc << 1) ^ 0x1021u)
                                  : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::vector<uint8_t> ToBytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ToText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two lower-case digits and the terminating NUL; {0xAB, 0x01} gives ab01.
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

} // namespace signcheck
