#include "hex/kvacd2file.h"

#include "support/fileutil.h"

#include <cstdio>

namespace binforge {
namespace hex {

KvACD2FileLine::KvACD2FileLine(uint32_t address, const std::vector<uint8_t>& data, bool atPrefix)
    : m_data(data), m_address(address), m_atPrefix(atPrefix) {
    // The loader reads the address little-endian, so its bytes are written low byte first.
    m_text.resize(1 + 8 + 2 * m_data.size());
    m_text[0] = atPrefix ? '@' : ':';
    uint32_t swapped = SwapEndian32(address);
    for (uint32_t i = 0; i < 4; ++i)
        WriteHex8(&m_text[0], 1 + 2 * i, static_cast<uint8_t>(swapped >> (24 - 8 * i)));
    uint32_t pos = 9;
    for (uint8_t byte : m_data) {
        WriteHex8(&m_text[0], pos, byte);
        pos += 2;
    }
}

KvZenoACD2File::KvZenoACD2File(uint8_t fileVersion, uint32_t deviceId, uint8_t deviceRevision,
                               uint8_t checksumType, uint8_t appId, uint32_t productId,
                               std::vector<std::unique_ptr<KvACD2FileLine>> lines,
                               const std::wstring& eiv, const std::wstring& appInfo)
    : m_fileVersion(fileVersion), m_deviceId(deviceId), m_deviceRevision(deviceRevision),
      m_checksumType(checksumType), m_appId(appId), m_productId(productId),
      m_lines(std::move(lines)), m_eiv(eiv), m_appInfo(appInfo) {}

KvErr KvZenoACD2File::Write(std::ostream& out) const {
    std::string appInfo;
    std::string eiv;
    if (!try_wstr_to_str(m_appInfo, appInfo))
        return KvErr(KvErr::FAILURE, L"Application information \"%ls\" is not plain text",
                     m_appInfo.c_str());
    if (!try_wstr_to_str(m_eiv, eiv))
        return KvErr(KvErr::FAILURE, L"Initialization vector \"%ls\" is not plain text",
                     m_eiv.c_str());

    char header[32];
    std::snprintf(header, sizeof header, "%02X%08X%02X%02X%02X%08X\n", unsigned{m_fileVersion},
                  unsigned{m_deviceId}, unsigned{m_deviceRevision}, unsigned{m_checksumType},
                  unsigned{m_appId}, unsigned{SwapEndian32(m_productId)});
    out << header;
    if (!appInfo.empty())
        out << '@' << appInfo << '\n';
    if (!eiv.empty())
        out << "@EIV:" << eiv << '\n';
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
