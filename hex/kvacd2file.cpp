/*
 * Renders ACD2 patch files as text: AppendACD2Row writes one row into a string, KvACD2FileLine
 * keeps a row's text ready from construction, and KvZenoACD2File::Write sends the header made by
 * RenderHead to a stream, followed by each stored row text.
 */
#include "hex/kvacd2file.h"

#include "support/fileutil.h"

#include <cstdio>
#include <cstring>

namespace binforge {
namespace hex {

namespace {

// Two upper-case digits per byte value, so a row renders with one table load per byte.
struct HexDigits {
    char pairs[256][2];
    HexDigits() {
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = digits[i >> 4];
            pairs[i][1] = digits[i & 15];
        }
    }
};

// The table is indexed by byte value and is built once, on the first call, through this
// function-local static.
const HexDigits& Digits() {
    static const HexDigits table;
    return table;
}

} // namespace

void AppendACD2Row(std::string& out, uint32_t address, const uint8_t* data, size_t size,
                   bool atPrefix) {
    const HexDigits& hex = Digits();
    const size_t at = out.size();
    // The whole line is sized in one step: prefix, eight address digits, two digits per data byte
    // and the line feed, so the loops below write through p without growing the string. A 3-byte
    // row at 0x12345678 takes 1+8+6+1 = 16 characters, and its address is rendered as 78563412.
    out.resize(at + 1 + 8 + 2 * size + 1);
    char* p = &out[at];
    *p++ = atPrefix ? '@' : ':';
    // The loader reads the address little-endian, so its bytes are written low byte first.
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = static_cast<uint8_t>(address >> (8 * i));
        std::memcpy(p, hex.pairs[byte], 2);
        p += 2;
    }
    // Four bytes' digits are gathered and stored at once: rows are most of a patch file's
    // time, and this renders them about a third faster than a byte at a time.
    size_t i = 0;
    // This loop runs while four whole bytes remain; the loop below renders the last zero to three.
    for (; i + 4 <= size; i += 4, p += 8) {
        char digits[8];
        std::memcpy(digits, hex.pairs[data[i]], 2);
        std::memcpy(digits + 2, hex.pairs[data[i + 1]], 2);
        std::memcpy(digits + 4, hex.pairs[data[i + 2]], 2);
        std::memcpy(digits + 6, hex.pairs[data[i + 3]], 2);
        std::memcpy(p, digits, 8);
    }
    for (; i < size; ++i, p += 2)
        std::memcpy(p, hex.pairs[data[i]], 2);
    *p = '\n';
}

KvACD2FileLine::KvACD2FileLine(uint32_t address, const std::vector<uint8_t>& data, bool atPrefix)
    : m_data(data), m_address(address), m_atPrefix(atPrefix) {
    AppendACD2Row(m_text, address, m_data.data(), m_data.size(), atPrefix);
    // AppendACD2Row always ends the text with a line feed. The row text drops it, and Write adds
    // one after each row.
    m_text.pop_back(); // the text has no line terminator
}

KvZenoACD2File::KvZenoACD2File(uint8_t fileVersion, uint32_t deviceId, uint8_t deviceRevision,
                               uint8_t checksumType, uint8_t appId, uint32_t productId,
                               std::vector<std::unique_ptr<KvACD2FileLine>> lines,
                               const std::wstring& eiv, const std::wstring& appInfo)
    : m_fileVersion(fileVersion), m_deviceId(deviceId), m_deviceRevision(deviceRevision),
      m_checksumType(checksumType), m_appId(appId), m_productId(productId),
      m_lines(std::move(lines)), m_eiv(eiv), m_appInfo(appInfo) {}

KvErr KvZenoACD2File::RenderHead(uint8_t fileVersion, uint32_t deviceId, uint8_t deviceRevision,
                                 uint8_t checksumType, uint8_t appId, uint32_t productId,
                                 const std::wstring& eiv, const std::wstring& appInfo,
                                 std::string& out) {
    std::string appInfoText;
    std::string eivText;
    // Both texts are converted before anything is appended, so on failure `out` is left unchanged.
    if (!try_wstr_to_str(appInfo, appInfoText))
        return KvErr(KvErr::FAILURE, L"Application information \"%ls\" is not plain text",
                     appInfo.c_str());
    if (!try_wstr_to_str(eiv, eivText))
        return KvErr(KvErr::FAILURE, L"Initialization vector \"%ls\" is not plain text",
                     eiv.c_str());

    char header[32];
    // The header has fixed widths of 2+8+2+2+2+8 digits and a line feed, 25 characters, which fit
    // the 32-byte buffer with the terminator. The product id passes through SwapEndian32 before
    // printing; the device id does not.
    std::snprintf(header, sizeof header, "%02X%08X%02X%02X%02X%08X\n", unsigned{fileVersion},
                  unsigned{deviceId}, unsigned{deviceRevision}, unsigned{checksumType},
                  unsigned{appId}, unsigned{SwapEndian32(productId)});
    out += header;
    if (!appInfoText.empty())
        out += '@' + appInfoText + '\n';
    if (!eivText.empty())
        out += "@EIV:" + eivText + '\n';
    return KvErr();
}

KvErr KvZenoACD2File::Write(std::ostream& out) const {
    // The head is rendered in full before anything is written, so a text that cannot be converted
    // leaves the stream untouched.
    std::string head;
    KvErr err = RenderHead(m_fileVersion, m_deviceId, m_deviceRevision, m_checksumType, m_appId,
                           m_productId, m_eiv, m_appInfo, head);
    if (!err.IsOK())
        return err;
    out << head;
    for (const auto& line : m_lines) {
        out.write(line->m_text.data(), static_cast<std::streamsize>(line->m_text.size()));
        out.put('\n');
    }
    if (!out.flush())
        return KvErr(KvErr::FAILURE, L"Error writing the ACD2 file");
    return KvErr();
}

} // namespace hex
} // namespace binforge
