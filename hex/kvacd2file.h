#pragma once

// The ACD2 patch file model: header and rows of device memory, read and written.

#include "support/kverr.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace binforge {
namespace hex {

// Appends one row line: prefix (':' or '@'), the address byte-swapped, the data digits and a
// line feed. Used by the row objects and by the streamed writer of large images alike.
void AppendACD2Row(std::string& out, uint32_t address, const uint8_t* data, size_t size,
                   bool atPrefix);

// One row of an ACD2 patch file: its address and bytes, rendered when it is built.
class KvACD2FileLine {
public:
    // `atPrefix` renders the line with "@" in place of ":".
    KvACD2FileLine(uint32_t address, const std::vector<uint8_t>& data, bool atPrefix);

    std::string m_text; // prefix, byte-swapped address, data digits; no line terminator
    std::vector<uint8_t> m_data;
    uint32_t m_address;
    bool m_atPrefix;
};

// A whole ACD2 patch file: header values, optional information lines and the row lines.
class KvZenoACD2File {
public:
    KvZenoACD2File(uint8_t fileVersion, uint32_t deviceId, uint8_t deviceRevision,
                   uint8_t checksumType, uint8_t appId, uint32_t productId,
                   std::vector<std::unique_ptr<KvACD2FileLine>> lines, const std::wstring& eiv,
                   const std::wstring& appInfo);

    // Writes the header, "@<appinfo>" and "@EIV:<iv>" when not empty, and every row, each line
    // ending in one line feed. Fails when a text is not plain ASCII or the stream fails.
    KvErr Write(std::ostream& out) const;

    // The header line and the "@" lines that Write puts before the rows, appended to `out`.
    // Fails when a text is not plain ASCII.
    static KvErr RenderHead(uint8_t fileVersion, uint32_t deviceId, uint8_t deviceRevision,
                            uint8_t checksumType, uint8_t appId, uint32_t productId,
                            const std::wstring& eiv, const std::wstring& appInfo, std::string& out);

    uint8_t m_fileVersion;
    uint32_t m_deviceId;
    uint8_t m_deviceRevision;
    uint8_t m_checksumType;
    uint8_t m_appId;
    uint32_t m_productId;
    std::vector<std::unique_ptr<KvACD2FileLine>> m_lines;
    std::wstring m_eiv;
    std::wstring m_appInfo;
};

} // namespace hex
} // namespace binforge
