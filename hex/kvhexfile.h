#pragma once

#include "support/kverr.h"
#include "support/noncopyable.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace binforge {
namespace hex {

// The record type byte of an Intel HEX record.
enum class KvHexRecordType : uint8_t {
    Data = 0,
    EndOfFile = 1,
    ExtendedSegmentAddress = 2,
    StartSegmentAddress = 3,
    ExtendedLinearAddress = 4,
    StartLinearAddress = 5,
};

// One Intel HEX record, rendered when it is built.
class KvHexFileLine {
public:
    // `size` must not exceed 255; the record's address is base + offset (modulo 2^32).
    KvHexFileLine(uint32_t base, uint16_t offset, KvHexRecordType type, const uint8_t* data,
                  size_t size);

    // Recomputes m_checksum and m_text from m_length, m_offset, m_type and m_data.
    void RecalculateLineInfo();

    // Whether a record of `type` may carry `data` (data: at least 1 byte; addresses: 2 or 4).
    static bool ValidTypeData(KvHexRecordType type, const std::vector<uint8_t>& data);

    std::string m_text; // from the colon to the checksum digits, no line terminator
    uint8_t m_length;
    uint32_t m_address;
    std::vector<uint8_t> m_data;
    KvHexRecordType m_type;
    uint8_t m_checksum;
    bool m_valid;
    uint16_t m_offset;
};

// An Intel HEX file with 32-bit linear addressing: an ordered list of records.
//
// Images of tens of MiB pass through here, so records are not kept as separate objects: the
// data bytes live in a few large blocks and each record is a small fixed-size entry pointing
// into them. Text is rendered only while writing, into one reused buffer.
class KvHexFile : private noncopyable {
public:
    static const std::string EOF_LINE; // ":00000001FF"

    KvHexFile();
    virtual ~KvHexFile();

    // Appends a copy of `line` if it is valid; otherwise fails with "Appending an invalid line".
    KvErr Append(const KvHexFileLine& line);

    // Appends `count` bytes at `address` as data records of at most 64 bytes that never cross a
    // 64-byte boundary, with an extended linear address record wherever the upper 16 address
    // bits change.
    void AppendData(uint32_t address, const uint8_t* bytes, size_t count);
    // The same, taking over `bytes` instead of copying them; `bytes` is left empty.
    void AppendData(uint32_t address, std::vector<uint8_t>&& bytes);

    // A stretch of bytes that the caller keeps valid until the file is written.
    struct Piece {
        uint32_t address;
        const uint8_t* bytes;
        size_t count;
    };
    // Appends `count` bytes at `address` exactly as AppendData would from one buffer that holds
    // `fill` overlaid by `pieces` (sorted by address, not overlapping, inside the stretch). The
    // records are the same; a record's bytes are used where they lie when one piece holds them
    // all, and copied only otherwise, so an image's bytes are not held twice.
    void AppendPieces(uint32_t address, size_t count, const std::vector<Piece>& pieces,
                      uint8_t fill);

    size_t LineCount() const { return m_records.size(); }
    // A copy of record `index` (< LineCount()), in file order.
    KvHexFileLine GetLine(size_t index) const;
    // Record `index` (< LineCount()) without a copy, when it is a data record: its address,
    // bytes and count. False for any other record type.
    bool GetData(size_t index, uint32_t& address, const uint8_t*& bytes, size_t& count) const;

    // Writes every record followed by a line feed, then ":00000001FF" without a line feed unless
    // the list already holds an end-of-file record. Fails when the stream reports an error.
    KvErr Write(std::ostream& out) const;

    // Creates or truncates `fileName` and writes the file to it as Write does.
    // Fails with "Unable to open %ls for writing." or with the write error.
    KvErr WriteToFile(const std::wstring& fileName) const;

private:
    struct Record {
        const uint8_t* data;
        uint32_t address;
        uint16_t offset;
        uint8_t length;
        KvHexRecordType type;
    };

    void AppendStoredData(uint32_t address, const uint8_t* stored, size_t count);
    void AddRecord(uint32_t address, uint16_t offset, KvHexRecordType type, const uint8_t* data,
                   uint8_t length);
    uint8_t* StoreBytes(size_t count);
    uint32_t BaseAtEnd(uint32_t address);

    // Renders the whole file in chunks and hands each chunk to `sink`; stops at the first
    // chunk that the sink refuses.
    template <class Sink> bool Render(Sink&& sink) const;

    std::deque<Record> m_records;                     // grows without moving what it holds
    std::vector<std::unique_ptr<uint8_t[]>> m_blocks; // copies of appended bytes
    std::vector<std::vector<uint8_t>> m_ownedBuffers; // buffers handed over by callers
    uint8_t* m_tail = nullptr; // free space at the end of the newest shared block
    size_t m_tailFree = 0;
    size_t m_endOfFileRecords = 0;
};

} // namespace hex
} // namespace binforge

// The ACD2 patch file model belongs to the same unit of the support library.
#include "hex/kvacd2file.h"
