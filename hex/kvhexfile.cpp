/*
 * Builds Intel HEX files with 32-bit linear addressing and writes them as text. KvHexFile keeps a
 * deque of small Record entries whose bytes live in blocks it owns or in buffers handed to it. Its
 * append paths split data into records of at most 64 bytes and add extended linear address records
 * wherever the upper half of the address changes. Render produces the text only while writing,
 * into one reused buffer, and passes it in chunks to a sink: a stream for Write, a file descriptor
 * for WriteToFile.
 */
#include "hex/kvhexfile.h"

#include "support/fileutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Invariants of the model that hold for every producer; checked in release builds too, since a
// broken record would otherwise be written silently.
#define HEX_CHECK(cond)                                                                            \
    do {                                                                                           \
        if (!(cond))                                                                               \
            CheckFailed(#cond, __FILE__, __LINE__);                                                \
    } while (0)

namespace binforge {
namespace hex {

namespace {

[[noreturn]] void CheckFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, what);
    std::abort();
}

// A data record carries at most this many bytes and never spans a multiple of it. Since 64 KiB is
// a multiple of 64, no data record spans a 64 KiB boundary either.
constexpr size_t MAX_DATA_PER_RECORD = 64;
// Small appends share blocks of this size; larger ones get a block of their own.
constexpr size_t SHARED_BLOCK_SIZE = 64 * 1024;
// Text is rendered into a buffer of this size and handed on whenever it is nearly full.
constexpr size_t RENDER_BUFFER_SIZE = 1024 * 1024;
// Longest record text: colon, count, offset, type, 255 data bytes, checksum, line feed.
constexpr size_t MAX_RECORD_TEXT = 1 + 2 + 4 + 2 + 2 * 255 + 2 + 1;

// Digit pairs of every byte value, so that rendering a byte is one two-character copy; the
// bulk of an image passes through here.
struct HexPairs {
    char pairs[256][2];
    HexPairs() {
        char digits[2];
        for (unsigned v = 0; v < 256; ++v) {
            WriteHex8(digits, 0, static_cast<uint8_t>(v));
            pairs[v][0] = digits[0];
            pairs[v][1] = digits[1];
        }
    }
};

const HexPairs& Pairs() {
    static const HexPairs pairs;
    return pairs;
}

inline void PutHex8(const HexPairs& table, char* out, uint8_t value) {
    std::memcpy(out, table.pairs[value], 2);
}

// Renders one record (without line terminator) at `out`; returns the number of characters.
size_t RenderRecord(char* out, uint8_t length, uint16_t offset, KvHexRecordType type,
                    const uint8_t* data, uint8_t* checksum = nullptr) {
    const HexPairs& table = Pairs();
    // The checksum covers the length, both offset bytes, the type and the data, and is the two's
    // complement of the low byte of their sum.
    unsigned sum = length + (offset & 0xFFu) + (offset >> 8) + static_cast<unsigned>(type);
    out[0] = ':';
    PutHex8(table, out + 1, length);
    PutHex8(table, out + 3, static_cast<uint8_t>(offset >> 8));
    PutHex8(table, out + 5, static_cast<uint8_t>(offset));
    PutHex8(table, out + 7, static_cast<uint8_t>(type));
    char* p = out + 9;
    for (size_t i = 0; i < length; ++i, p += 2) {
        PutHex8(table, p, data[i]);
        sum += data[i];
    }
    // For the end-of-file record the sum is 1, so check is 0xFF, which matches EOF_LINE. A sum
    // whose low byte is 0 gives 0x100, and the cast turns that into 0.
    const uint8_t check = static_cast<uint8_t>(0x100u - (sum & 0xFFu));
    PutHex8(table, p, check);
    if (checksum)
        *checksum = check;
    // Nine characters of prefix and fields, two per data byte and two of checksum make 11 + 2 *
    // length, which RecalculateLineInfo checks.
    return static_cast<size_t>(p + 2 - out);
}

// Appends one extended linear address record for `address`; returns the base it sets.
uint32_t AppendAddressRecord(KvHexFile* file, uint32_t address) {
    // The two data bytes are bits 31..24 and 23..16 of the address: for 0x08012345 they are 08 and
    // 01, and the base set is 0x08010000. Append accepts this record because an extended linear
    // address with two bytes is valid.
    const uint8_t upper[2] = {static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(address >> 16)};
    KvHexFileLine line(address & 0xFFFF0000u, 0, KvHexRecordType::ExtendedLinearAddress, upper, 2);
    KvErr err = file->Append(line);
    HEX_CHECK(err.IsOK());
    return address & 0xFFFF0000u;
}

} // namespace

KvHexFileLine::KvHexFileLine(uint32_t base, uint16_t offset, KvHexRecordType type,
                             const uint8_t* data, size_t size)
    : m_length(0), m_address(base + offset), m_data(data, data + size), m_type(type), m_checksum(0),
      m_valid(false), m_offset(offset) {
    HEX_CHECK(size <= 255);
    m_length = static_cast<uint8_t>(size);
    // Validity is recorded, not enforced: a line whose data does not fit its type can still be
    // built, and Append refuses it.
    m_valid = ValidTypeData(type, m_data);
    RecalculateLineInfo();
}

void KvHexFileLine::RecalculateLineInfo() {
    HEX_CHECK(m_data.size() == m_length);
    char buf[MAX_RECORD_TEXT];
    size_t n = RenderRecord(buf, m_length, m_offset, m_type, m_data.data(), &m_checksum);
    HEX_CHECK(n == 11 + 2 * static_cast<size_t>(m_length));
    m_text.assign(buf, n);
}

bool KvHexFileLine::ValidTypeData(KvHexRecordType type, const std::vector<uint8_t>& data) {
    switch (type) {
    case KvHexRecordType::Data:
        return !data.empty();
    case KvHexRecordType::EndOfFile:
        return data.empty();
    case KvHexRecordType::ExtendedSegmentAddress:
    case KvHexRecordType::ExtendedLinearAddress:
        return data.size() == 2;
    case KvHexRecordType::StartSegmentAddress:
    case KvHexRecordType::StartLinearAddress:
        return data.size() == 4;
    }
    return false;
}

const std::string KvHexFile::EOF_LINE = ":00000001FF";

KvHexFile::KvHexFile() = default;

KvHexFile::~KvHexFile() = default;

uint8_t* KvHexFile::StoreBytes(size_t count) {
    // An append of 64 KiB or more gets a block of exactly its size. A smaller one is carved from
    // the newest shared block, and when that block lacks room a new one is started and the old
    // remainder is left unused. Blocks are held through unique_ptr and never move, so returned
    // pointers stay valid for the file's life.
    if (count >= SHARED_BLOCK_SIZE) {
        m_blocks.emplace_back(new uint8_t[count]);
        return m_blocks.back().get();
    }
    if (count > m_tailFree) {
        m_blocks.emplace_back(new uint8_t[SHARED_BLOCK_SIZE]);
        m_tail = m_blocks.back().get();
        m_tailFree = SHARED_BLOCK_SIZE;
    }
    uint8_t* p = m_tail;
    m_tail += count;
    m_tailFree -= count;
    return p;
}

void KvHexFile::AddRecord(uint32_t address, uint16_t offset, KvHexRecordType type,
                          const uint8_t* data, uint8_t length) {
    m_records.push_back(Record{data, address, offset, length, type});
    if (type == KvHexRecordType::EndOfFile)
        ++m_endOfFileRecords;
}

KvErr KvHexFile::Append(const KvHexFileLine& line) {
    // The fields are public and may have changed since construction, so the length and size are
    // checked again, not only m_valid.
    if (!line.m_valid || line.m_data.size() > 255 || line.m_data.size() != line.m_length)
        return KvErr(KvErr::FAILURE, L"Appending an invalid line");
    uint8_t* stored = nullptr;
    if (line.m_length > 0) {
        stored = StoreBytes(line.m_length);
        std::memcpy(stored, line.m_data.data(), line.m_length);
    }
    // Only the address, offset, type and copied bytes are kept. The line's text and checksum are
    // dropped, and Render recomputes them from the bytes.
    AddRecord(line.m_address, line.m_offset, line.m_type, stored, line.m_length);
    return KvErr();
}

uint32_t KvHexFile::BaseAtEnd(uint32_t address) {
    // An empty list has base 0. After an extended linear address record the base comes from its
    // two bytes (08 00 gives 0x08000000); after a data record it is the upper half of that
    // record's address.
    if (m_records.empty())
        return 0;
    const Record& last = m_records.back();
    switch (last.type) {
    case KvHexRecordType::ExtendedLinearAddress:
        HEX_CHECK(last.length == 2);
        return (static_cast<uint32_t>(last.data[0]) << 24) |
               (static_cast<uint32_t>(last.data[1]) << 16);
    case KvHexRecordType::Data:
        return last.address & 0xFFFF0000u;
    default:
        // After any other record type the base is not read back: a fresh extended linear address
        // record for `address` is appended, so that the following records have a known base.
        return AppendAddressRecord(this, address);
    }
}

void KvHexFile::AppendData(uint32_t address, const uint8_t* bytes, size_t count) {
    uint8_t* stored = nullptr;
    if (count > 0) {
        // One copy of the caller's bytes; the records point into it.
        stored = StoreBytes(count);
        std::memcpy(stored, bytes, count);
    }
    AppendStoredData(address, stored, count);
}

void KvHexFile::AppendData(uint32_t address, std::vector<uint8_t>&& bytes) {
    std::vector<uint8_t> taken(std::move(bytes));
    const size_t count = taken.size();
    const uint8_t* stored = taken.data();
    if (count > 0)
        m_ownedBuffers.push_back(std::move(taken)); // moving keeps the bytes where they are
    AppendStoredData(address, stored, count);
}

void KvHexFile::AppendStoredData(uint32_t address, const uint8_t* stored, size_t count) {
    uint32_t base = BaseAtEnd(address);
    if (count == 0)
        return;

    size_t pos = 0;
    while (pos < count) {
        uint32_t recordAddress = static_cast<uint32_t>(address + pos);
        // This is checked for every record. Because records never span a 64-byte boundary, the
        // upper half can change only at a record's start.
        if ((recordAddress & 0xFFFF0000u) != (base & 0xFFFF0000u))
            base = AppendAddressRecord(this, recordAddress);
        size_t size = std::min(count - pos, MAX_DATA_PER_RECORD);
        // A record is cut at the next multiple of 64. For 48 bytes at 0x0800FFF0 under base
        // 0x08000000, inBlock is 48, so the first record holds 16 bytes. The address 0x08010000
        // then needs a new extended linear address record, and the other 32 bytes follow in one
        // record.
        size_t inBlock = recordAddress % MAX_DATA_PER_RECORD;
        if (inBlock + size > MAX_DATA_PER_RECORD)
            size = MAX_DATA_PER_RECORD - inBlock;
        // The record points into `stored` without copying, so those bytes must live as long as the
        // file; both callers pass memory that the file holds.
        AddRecord(recordAddress, static_cast<uint16_t>(recordAddress & 0xFFFFu),
                  KvHexRecordType::Data, stored + pos, static_cast<uint8_t>(size));
        pos += size;
    }
}

void KvHexFile::AppendPieces(uint32_t address, size_t count, const std::vector<Piece>& pieces,
                             uint8_t fill) {
    uint32_t base = BaseAtEnd(address);
    const uint8_t* fillRecord = nullptr; // one record's worth of fill, shared by every gap
    size_t next = 0;                     // first piece that may meet the current record
    for (size_t pos = 0; pos < count;) {
        const uint32_t recordAddress = static_cast<uint32_t>(address + pos);
        if ((recordAddress & 0xFFFF0000u) != (base & 0xFFFF0000u))
            base = AppendAddressRecord(this, recordAddress);
        size_t size = std::min(count - pos, MAX_DATA_PER_RECORD);
        const size_t inBlock = recordAddress % MAX_DATA_PER_RECORD;
        if (inBlock + size > MAX_DATA_PER_RECORD)
            size = MAX_DATA_PER_RECORD - inBlock;

        // Offsets from `address`, in 64 bits: the stretch may end at 4 GiB.
        const uint64_t from = pos;
        const uint64_t to = pos + size;
        auto start = [&](size_t i) { return uint64_t{pieces[i].address} - address; };
        // Pieces are sorted, and records advance in address order. A piece that ends at or before
        // this record's start is skipped for good, while a piece reaching past the record stays at
        // `next` for the following record.
        while (next < pieces.size() && start(next) + pieces[next].count <= from)
            ++next;
        const uint8_t* data = nullptr;
        // One piece covers the whole record, so the record points straight into the caller's
        // bytes.
        if (next < pieces.size() && start(next) <= from && start(next) + pieces[next].count >= to) {
            data = pieces[next].bytes + (from - start(next));
        } else if (next == pieces.size() || start(next) >= to) {
            if (fillRecord == nullptr) {
                uint8_t* stored = StoreBytes(MAX_DATA_PER_RECORD);
                std::memset(stored, fill, MAX_DATA_PER_RECORD);
                fillRecord = stored;
            }
            data = fillRecord;
        } else {
            // Pieces cover only part of the record, so a fresh copy is filled and each overlapping
            // piece's share is copied over it. For a record over offsets 0..64 and a piece at
            // offset 10 with 20 bytes, bytes 10..29 come from the piece and the rest stay fill.
            uint8_t* stored = StoreBytes(size);
            std::memset(stored, fill, size);
            for (size_t i = next; i < pieces.size() && start(i) < to; ++i) {
                const uint64_t lo = std::max(from, start(i));
                const uint64_t hi = std::min(to, start(i) + pieces[i].count);
                std::memcpy(stored + (lo - from), pieces[i].bytes + (lo - start(i)), hi - lo);
            }
            data = stored;
        }
        AddRecord(recordAddress, static_cast<uint16_t>(recordAddress & 0xFFFFu),
                  KvHexRecordType::Data, data, static_cast<uint8_t>(size));
        pos += size;
    }
}

KvHexFileLine KvHexFile::GetLine(size_t index) const {
    const Record& r = m_records.at(index);
    return KvHexFileLine(r.address - r.offset, r.offset, r.type, r.data, r.length);
}

bool KvHexFile::GetData(size_t index, uint32_t& address, const uint8_t*& bytes,
                        size_t& count) const {
    const Record& r = m_records.at(index);
    if (r.type != KvHexRecordType::Data)
        return false;
    address = r.address;
    bytes = r.data;
    count = r.length;
    return true;
}

template <class Sink> bool KvHexFile::Render(Sink&& sink) const {
    std::unique_ptr<char[]> buffer(new char[RENDER_BUFFER_SIZE]);
    char* const begin = buffer.get();
    char* out = begin;
    for (const Record& r : m_records) {
        // The buffer is handed on once less than MAX_RECORD_TEXT remains, so the next record and
        // its line feed fit.
        if (static_cast<size_t>(out - begin) > RENDER_BUFFER_SIZE - MAX_RECORD_TEXT) {
            if (!sink(begin, static_cast<size_t>(out - begin)))
                return false;
            out = begin;
        }
        out += RenderRecord(out, r.length, r.offset, r.type, r.data);
        *out++ = '\n';
    }
    // The end-of-file line is added only when no end-of-file record was appended anywhere in the
    // list, and it gets no line feed.
    if (m_endOfFileRecords == 0) {
        std::memcpy(out, EOF_LINE.data(), EOF_LINE.size());
        out += EOF_LINE.size();
    }
    return sink(begin, static_cast<size_t>(out - begin));
}

KvErr KvHexFile::Write(std::ostream& out) const {
    bool ok = Render([&out](const char* text, size_t size) {
        out.write(text, static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    });
    if (ok)
        ok = static_cast<bool>(out.flush());
    if (!ok)
        return KvErr(KvErr::FAILURE, L"Error writing the HEX file");
    return KvErr();
}

KvErr KvHexFile::WriteToFile(const std::wstring& fileName) const {
    std::string narrow;
    int fd = -1;
    if (try_wstr_to_str(fileName, narrow))
        fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return KvErr(KvErr::FAILURE, L"Unable to open %ls for writing.", fileName.c_str());

    int error = 0;
    // The sink keeps errno from the first failed writefd call and stops rendering, so Render's own
    // result is not needed.
    Render([fd, &error](const char* text, size_t size) {
        if (writefd(fd, text, size) < 0) {
            error = errno;
            return false;
        }
        return true;
    });
    // The descriptor is closed on every path. A close error is reported only when no write error
    // came before it.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        return KvErr(KvErr::FAILURE, L"Error writing %ls: %s", fileName.c_str(),
                     std::strerror(error));
    return KvErr();
}

} // namespace hex
} // namespace binforge
