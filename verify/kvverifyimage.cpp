// The checks on the image's own bytes: checksum, metadata, bootloader metadata and the
// table-of-contents CRCs.
#include "verify/kvverify.h"

#include "elf/elfxx.h"
#include "elf/kvnames.h"

#include <algorithm>

namespace fwpost {
namespace verify {

using inspect::Hex;
using inspect::HexValue;
using inspect::Image;

// Each listed Status gets a lowercase word; a value outside the listed enumerators falls through
// the switch to "?".
const char* StatusWord(Status s) {
    switch (s) {
    case Status::OK:
        return "ok";
    case Status::MISMATCH:
        return "mismatch";
    case Status::ABSENT:
        return "absent";
    case Status::SKIPPED:
        return "skipped";
    case Status::MISSING:
        return "missing";
    case Status::UNSIGNED:
        return "unsigned";
    }
    return "?";
}

namespace {

// The outcome comes from comparing the two formatted strings, so callers must format both values
// the same way, with the same width and byte order, or equal numbers would report a mismatch.
Check Compare(const std::string& name, const std::string& stored, const std::string& computed,
              const std::string& what) {
    Check c{name, stored == computed ? Status::OK : Status::MISMATCH, stored, computed, ""};
    if (c.status == Status::MISMATCH)
        c.detail = what + " differs from the value recomputed from the image";
    return c;
}

Check Absent(const std::string& name, const std::string& detail) {
    return Check{name, Status::ABSENT, "", "", detail};
}

Check Mismatch(const std::string& name, const std::string& detail) {
    return Check{name, Status::MISMATCH, "", "", detail};
}

// Reads four bytes starting at at, most significant first, with no bounds check, so the caller
// must ensure at + 4 <= b.size(); bytes 12 34 56 78 give 0x12345678.
uint32_t BigEndian32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
           uint32_t{b[at + 3]};
}

} // namespace

// The sum wraps modulo 2^32, and fill bytes in gaps between segments count too: a 3-byte window
// with no segment and fill 0xFF sums to 0x2FD.
uint32_t WindowChecksum(const Image& image, uint8_t fill) {
    // Every byte of the window as the device holds it, once.
    uint32_t sum = 0;
    for (uint8_t b : DeviceView(image, CHECKSUM_WINDOW_START, CHECKSUM_WINDOW_LENGTH, fill))
        sum += b;
    return sum;
}

Check CheckChecksumSection(const Image& image, uint32_t checksum) {
    std::vector<uint8_t> bytes;
    uint64_t address;
    if (!image.Section(binforge::elf::CHECKSUM_SECTION, bytes, address))
        return Absent("checksum", "no .kvchecksum section");
    if (bytes.size() < 2)
        return Mismatch("checksum", ".kvchecksum holds fewer than 2 bytes");
    // The first two bytes are read high byte first and compared only with the low 16 bits of the
    // checksum: bytes 0x12 0x34 give 0x1234, which matches a checksum of 0x00051234.
    const uint32_t stored = uint32_t{bytes[0]} << 8 | bytes[1];
    return Compare("checksum", HexValue(stored, 4), HexValue(checksum & 0xFFFF, 4),
                   "the .kvchecksum value");
}

Check CheckMetaSection(const Image& image, uint32_t checksum) {
    std::vector<uint8_t> bytes;
    uint64_t address;
    if (!image.Section(binforge::elf::META_SECTION, bytes, address))
        return Absent("meta", "no .kvmeta section");
    // Twelve bytes is the least that covers both reads: the word at offsets 2..5 and the stored
    // word at offsets 8..11.
    if (bytes.size() < 12)
        return Mismatch("meta", ".kvmeta holds fewer than 12 bytes");
    // The expected value is the window checksum plus the word at offset 2, wrapping modulo 2^32;
    // it is compared with the word at offset 8.
    const uint32_t computed = checksum + BigEndian32(bytes, 2);
    return Compare("meta", HexValue(BigEndian32(bytes, 8), 8), HexValue(computed, 8),
                   "the .kvmeta checksum");
}

Check CheckBootMetadata(const Image& image) {
    std::vector<uint8_t> bytes;
    uint64_t address;
    if (!image.Section(SEC_NAME_BTLDR_META, bytes, address))
        return Absent("boot-metadata", "no .kv_boot_metadata section");
    uint64_t symAddress;
    uint64_t symLength;
    if (!image.Symbol(SYM_NAME_BTLDR_META_START, symAddress) ||
        !image.Symbol(SYM_NAME_BTLDR_META_LEN, symLength))
        return Absent("boot-metadata", std::string("no ") + SYM_NAME_BTLDR_META_START + " or " +
                                           SYM_NAME_BTLDR_META_LEN + " symbol");
    // The symbol's value is the block length, truncated to 32 bits.
    const uint32_t length = static_cast<uint32_t>(symLength);
    // The block must hold at least its own 4-byte CRC and must fit in the section; the section may
    // be longer than the block.
    if (length < 4 || length > bytes.size())
        return Mismatch("boot-metadata", "the block length " + std::to_string(length) +
                                             " does not fit .kv_boot_metadata (" +
                                             std::to_string(bytes.size()) + " bytes)");
    // The CRC covers the block minus its last 4 bytes and sits at the end of the block, not at the
    // end of the section: with length 64 it covers bytes 0..59 and is stored at 60..63.
    const uint32_t crc = inspect::Crc32c(bytes.data(), length - 4);
    // The CRC is laid out low byte first, so its hex string matches the stored bytes taken in file
    // order.
    const std::vector<uint8_t> computed{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                        static_cast<uint8_t>(crc >> 16),
                                        static_cast<uint8_t>(crc >> 24)};
    Check c = Compare("boot-metadata", Hex(bytes.data() + length - 4, 4), Hex(computed),
                      "the CRC-32C at the end of the bootloader metadata");
    // Marks the stored and computed strings as low byte first.
    c.littleEndianCrc = true;
    return c;
}

Check CheckTableOfContents(const Image& image, const std::string& name,
                           const std::string& section) {
    std::vector<uint8_t> bytes;
    uint64_t address;
    if (!image.Section(section, bytes, address))
        return Absent(name, "no " + section + " section");
    const size_t n = bytes.size();
    // At least one byte must lie before the trailing four so the CRC covers something.
    if (n < 5)
        return Mismatch(name, section + " holds fewer than 5 bytes");
    // The CRC covers all but the last 4 bytes, but only the last 2 are compared: with n = 20 it
    // covers bytes 0..15, and bytes 18..19 hold the stored value.
    const uint16_t crc = inspect::Crc16CcittFalse(bytes.data(), n - 4);
    const std::vector<uint8_t> computed{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
    Check c = Compare(name, Hex(bytes.data() + n - 2, 2), Hex(computed),
                      "the CRC-16 at the end of " + section);
    c.littleEndianCrc = true;
    return c;
}

std::vector<uint8_t> DeviceView(const Image& image, uint64_t start, uint64_t length, uint8_t fill) {
    // Byte by byte: a segment counts wherever its bytes fall inside, whether it starts below the
    // range or runs past its end. Later segments overwrite earlier ones; an exception index
    // inside a loadable segment is the same memory and counts once.
    std::vector<uint8_t> view(static_cast<size_t>(length), fill);
    // Segments are applied in the order Segments() gives them.
    for (const inspect::Segment& s : image.Segments()) {
        if (s.nested)
            continue;
        // Offsets from the lower of the two starts: no sum here can pass 2^64.
        const uint64_t low = std::max(s.address, start);
        const uint64_t into = low - s.address; // bytes of the segment before the range
        const uint64_t at = low - start;       // where they land in the range
        // into past the segment's size means the segment ends at or before start; at at or past
        // length means it begins at or after the range's end. For start 0x1000, length 0x100 and a
        // segment of 0x100 bytes at 0x0F80: low is 0x1000, into is 0x80, at is 0, and the count is
        // 0x80, so the segment's upper half fills view[0..0x7F].
        if (into >= s.bytes.size() || at >= length)
            continue;
        const uint64_t count = std::min<uint64_t>(s.bytes.size() - into, length - at);
        std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(into), count,
                    view.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return view;
}

// Returns the first problem found, or an empty string when none is found.
std::string DamageOf(const Image& image) {
    // The tables the checks look things up in: a section whose bytes lie beyond the end of the
    // file, or a section without a name, would make what the image holds look absent.
    const binforge::elf::KvElfFile& file = image.File();
    const std::string prefix =
        binforge::wstr_to_str(file.m_fileName) + " is truncated or damaged: ";
    const uint64_t fileSize = image.FileSize();
    // Index 0 is skipped because ELF reserves it as the null section header.
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = file.m_shdrs[i];
        if (shdr.sh_type == SHT_NULL)
            continue;
        // SHT_NOBITS sections take no file bytes. The size is tested against fileSize - sh_offset
        // only after sh_offset <= fileSize is known, so no sum can wrap.
        if (shdr.sh_type != SHT_NOBITS && shdr.sh_size != 0 &&
            (shdr.sh_offset > fileSize || shdr.sh_size > fileSize - shdr.sh_offset))
            return prefix + "section " + std::to_string(i) + " lies outside the file";
        if (*file.GetString(shdr.sh_name) == '\0')
            return prefix + "section " + std::to_string(i) + " has no name";
    }
    return "";
}

// Returns true only when at least one stored value was found and every byte of every one of them
// is zero; returns false when there is nothing to look at.
bool NeverSigned(const Image& image) {
    // The stored value of each part, where the sign step puts it.
    std::vector<std::vector<uint8_t>> stored;
    std::vector<uint8_t> bytes;
    uint64_t address;
    uint64_t length;
    // The same bounds CheckBootMetadata applies, so the slice of the last 4 bytes stays inside the
    // section.
    if (image.Section(SEC_NAME_BTLDR_META, bytes, address) &&
        image.Symbol(SYM_NAME_BTLDR_META_LEN, length) && length >= 4 && length <= bytes.size())
        stored.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(length - 4),
                            bytes.begin() + static_cast<std::ptrdiff_t>(length));
    // The last 2 bytes of each table-of-contents section, where CheckTableOfContents reads its
    // stored CRC.
    for (const char* toc : {SEC_NAME_TOC_PART2, SEC_NAME_RTOC_PART2})
        if (image.Section(toc, bytes, address) && bytes.size() >= 5)
            stored.emplace_back(bytes.end() - 2, bytes.end());
    // The whole signature section counts as one value.
    if (image.Section(SEC_NAME_APP_SIGNATURE, bytes, address))
        stored.push_back(bytes);
    if (stored.empty())
        return false;
    for (const std::vector<uint8_t>& value : stored)
        if (std::any_of(value.begin(), value.end(), [](uint8_t b) { return b != 0; }))
            return false;
    return true;
}

std::vector<uint8_t> VerifyRange(const Image& image, uint64_t start, uint32_t length,
                                 uint8_t fill) {
    // Widens the 32-bit length and gathers the bytes the same way as the checksum window.
    return DeviceView(image, start, length, fill);
}

} // namespace verify
} // namespace fwpost
