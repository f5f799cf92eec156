// The checks of the files made from an image: the Intel HEX, S-record and binary files and the
// ACD2 patch file. Each is read back by a parser of its own and compared with what the image
// says it must hold.
#include "verify/kvverify.h"

#include "elf/elfxx.h"
#include "elf/kvnames.h"
#include "support/fileutil.h"
#include "support/inputfile.h"
#include "support/limits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using binforge::KvErr;

namespace fwpost {
namespace verify {

using inspect::Hex;
using inspect::HexValue;
using inspect::Image;

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digit pairs into bytes; false on an odd count or a character that is not a digit.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Longest text of a file shown in a message.
constexpr size_t SHOWN_TEXT = 80;

std::string Shown(const std::string& text) {
    return binforge::PrintableText(text, SHOWN_TEXT);
}

Check Mismatch(const std::string& name, const std::string& detail, const std::string& stored = "",
               const std::string& computed = "") {
    return Check{name, Status::MISMATCH, stored, computed, detail};
}

std::string Address(uint64_t a) {
    return "0x" + HexValue(a, 8);
}

// --- HEX and S-record files -----------------------------------------------------------------
// Both are read a block and a line at a time, and compared with the image's bytes as they come:
// what is held does not grow with the file.

// Longest line kept whole; no record comes near it. Of a longer line only its start is kept,
// with its length and whether the rest holds hex digits alone: all a parser needs to say what is
// wrong with it.
constexpr size_t LONG_LINE = 1024;

// Bytes read from a file at once.
constexpr size_t READ_BLOCK = 64 * 1024;

bool AllHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}

// One line: its text (of a long line, the first LONG_LINE characters), its length, and whether
// the characters past the text are hex digits.
struct TextLine {
    std::string_view text;
    uint64_t length = 0;
    bool restIsHex = true;
    bool Long() const { return length > text.size(); }
};

// The lines of a file as binforge::LineReader cuts them ('\r' before '\n' not part of a line,
// a last line without '\n' counts), read a block at a time. Refuses what ReadInputFile refuses,
// with its reasons: a file that is not regular, or larger than the cap.
class TextFile {
public:
    TextFile() : m_block(READ_BLOCK) {}
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    ~TextFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    KvErr Open(const std::wstring& name, uint64_t cap) {
        m_cap = cap;
        // O_NONBLOCK: opening a FIFO without a writer must not wait for one; it is refused below.
        m_fd = ::open(binforge::wstr_to_str(name).c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return KvErr(KvErr::FAILURE, L"%s", std::strerror(errno));
        struct stat st;
        if (::fstat(m_fd, &st) != 0)
            return KvErr(KvErr::FAILURE, L"%s", std::strerror(errno));
        if (!S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode))
                return KvErr(KvErr::FAILURE, L"%s", std::strerror(EISDIR));
            return KvErr(KvErr::FAILURE, L"not a regular file");
        }
        if (static_cast<uint64_t>(st.st_size) > cap)
            return TooLarge();
        return KvErr();
    }

    // The next line; false after the last, or when the file cannot be read (Error() says why).
    bool Next(TextLine& line) {
        if (m_begin == m_end && !Fill())
            return false;
        m_lineOffset = m_total - (m_end - m_begin);
        m_line.clear();
        uint64_t length = 0;
        uint64_t restNotHex = 0;
        char last = 0;
        for (;;) {
            const char* from = m_block.data() + m_begin;
            const char* end = m_block.data() + m_end;
            const char* newline = static_cast<const char*>(std::memchr(from, '\n', end - from));
            const char* stop = newline != nullptr ? newline : end;
            const size_t count = static_cast<size_t>(stop - from);
            const size_t keep = std::min(count, LONG_LINE - m_line.size());
            m_line.append(from, keep);
            for (const char* c = from + keep; c < stop; ++c)
                restNotHex += HexDigit(*c) < 0;
            if (count > 0)
                last = stop[-1];
            length += count;
            m_begin += count;
            if (newline != nullptr) {
                ++m_begin;
                break;
            }
            if (!Fill()) {
                if (!m_error.IsOK())
                    return false;
                break;
            }
        }
        if (last == '\r') {
            --length;
            if (length >= LONG_LINE)
                --restNotHex;
            else
                m_line.pop_back();
        }
        ++m_number;
        line.text = m_line;
        line.length = length;
        line.restIsHex = restNotHex == 0;
        return true;
    }

    // Reads the rest of the file, so that a file that cannot be read to its end is still told.
    void Drain() {
        while (Fill()) {
        }
    }

    // Goes on reading from `offset`, the start of a line.
    KvErr Seek(uint64_t offset) {
        if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
            return KvErr(KvErr::FAILURE, L"%s", std::strerror(errno));
        m_total = offset;
        m_begin = m_end = 0;
        m_atEnd = false;
        return KvErr();
    }

    size_t Number() const { return m_number; }
    // Where the last line given starts in the file.
    uint64_t LineOffset() const { return m_lineOffset; }
    const KvErr& Error() const { return m_error; }

private:
    KvErr TooLarge() const {
        return KvErr(KvErr::FAILURE, L"larger than the %ls such a file can be",
                     binforge::SizeText(m_cap).c_str());
    }

    bool Fill() {
        m_begin = m_end = 0;
        if (m_atEnd)
            return false;
        const ssize_t got = binforge::readfd(m_fd, m_block.data(), m_block.size());
        if (got <= 0) {
            m_atEnd = true;
            if (got < 0)
                m_error = KvErr(KvErr::FAILURE, L"%s", std::strerror(errno));
            return false;
        }
        m_total += static_cast<uint64_t>(got);
        if (m_total > m_cap) {
            // A file that grew past the cap since it was opened.
            m_atEnd = true;
            m_error = TooLarge();
            return false;
        }
        m_end = static_cast<size_t>(got);
        return true;
    }

    int m_fd = -1;
    uint64_t m_cap = 0;
    uint64_t m_total = 0;
    std::vector<char> m_block;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_atEnd = false;
    std::string m_line;
    size_t m_number = 0;
    uint64_t m_lineOffset = 0;
    KvErr m_error;
};

// A data record with bytes; they stay valid until the next record is read.
struct DataRecord {
    uint64_t address = 0;
    const uint8_t* bytes = nullptr;
    size_t count = 0;
};

// The data records of an Intel HEX or S-record file, one at a time.
class RecordReader {
public:
    explicit RecordReader(bool srec) : m_srec(srec) {}

    KvErr Open(const std::wstring& name, uint64_t cap) { return m_file.Open(name, cap); }

    // The next data record that holds bytes: false at the end of the file, at the first thing
    // wrong in it (Fault()), or when it cannot be read (Error(), which then comes first).
    bool Next(DataRecord& record) {
        if (!m_fault.empty())
            return false;
        TextLine line;
        while (m_file.Next(line)) {
            bool data = false;
            const std::string bad =
                m_srec ? SrecLine(line, record, data) : HexLine(line, record, data);
            if (!bad.empty()) {
                m_fault = "line " + std::to_string(m_file.Number()) + ": " + bad;
                m_file.Drain();
                return false;
            }
            if (data)
                return true;
        }
        if (m_file.Error().IsOK() && !m_ended)
            m_fault = m_srec ? "no end record" : "no end-of-file record";
        return false;
    }

    // Where the last record given starts, and what reading on from there needs: the HEX
    // address base it is read with, and the S-record data records before it.
    struct Place {
        uint64_t offset = 0;
        uint32_t base = 0;
        uint64_t dataRecords = 0;
    };
    Place Here() const { return {m_file.LineOffset(), m_base, m_srec ? m_dataRecords - 1 : 0}; }
    // Reads on from a place an earlier reading of the same file gave.
    KvErr Resume(const Place& place) {
        m_base = place.base;
        m_dataRecords = place.dataRecords;
        return m_file.Seek(place.offset);
    }

    const std::string& Fault() const { return m_fault; }
    const KvErr& Error() const { return m_file.Error(); }
    // The address of the S-record file's end record.
    uint32_t Entry() const { return m_entry; }

private:
    std::string HexLine(const TextLine& line, DataRecord& record, bool& data) {
        if (line.length == 0)
            return "";
        if (m_ended)
            return "a record after the end-of-file record";
        if (line.Long()) {
            // All digits: more bytes than a byte count can give.
            const bool digits = line.text[0] == ':' && (line.length - 1) % 2 == 0 &&
                                AllHexDigits(line.text.substr(1)) && line.restIsHex;
            return digits ? "the byte count does not match the record's length"
                          : "not an Intel HEX record";
        }
        std::vector<uint8_t>& rec = m_rec;
        if (line.text[0] != ':' || !ParseHexBytes(line.text.substr(1), rec) || rec.size() < 5)
            return "not an Intel HEX record";
        const size_t count = rec[0];
        if (rec.size() != count + 5)
            return "the byte count does not match the record's length";
        uint8_t sum = 0;
        for (uint8_t b : rec)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0)
            return "wrong record checksum";
        const uint16_t offset = static_cast<uint16_t>(rec[1] << 8 | rec[2]);
        const uint8_t type = rec[3];
        const uint8_t* recordData = rec.data() + 4;
        switch (type) {
        case 0x00:
            if (count > 0) {
                record = {uint64_t{m_base} + offset, recordData, count};
                data = true;
            }
            break;
        case 0x01:
            if (count != 0)
                return "an end-of-file record with data";
            m_ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2 || offset != 0)
                return "a malformed address record";
            m_base = type == 0x04 ? uint32_t(recordData[0] << 8 | recordData[1]) << 16
                                  : uint32_t(recordData[0] << 8 | recordData[1]) << 4;
            break;
        case 0x03:
        case 0x05:
            if (count != 4)
                return "a malformed start address record";
            break;
        default:
            return "unknown record type " + HexValue(type, 2);
        }
        return "";
    }

    std::string SrecLine(const TextLine& line, DataRecord& record, bool& data) {
        if (line.length == 0)
            return "";
        if (m_ended)
            return "a record after the end record";
        const std::string_view text = line.text;
        if (line.Long()) {
            // All digits: more bytes than a byte count can give.
            const bool digits = text[0] == 'S' && text[1] >= '0' && text[1] <= '9' &&
                                (line.length - 2) % 2 == 0 && AllHexDigits(text.substr(2)) &&
                                line.restIsHex;
            return digits ? "the byte count does not match the record's length" : "not an S-record";
        }
        std::vector<uint8_t>& rec = m_rec;
        if (text.size() < 4 || text[0] != 'S' || text[1] < '0' || text[1] > '9' ||
            !ParseHexBytes(text.substr(2), rec) || rec.size() < 2)
            return "not an S-record";
        if (rec[0] != rec.size() - 1)
            return "the byte count does not match the record's length";
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < rec.size(); ++i)
            sum = static_cast<uint8_t>(sum + rec[i]);
        if (static_cast<uint8_t>(~sum) != rec.back())
            return "wrong record checksum";
        const int type = text[1] - '0';
        // Address bytes of each record type; S4 does not exist.
        static const size_t WIDTH[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const size_t width = WIDTH[type];
        if (width == 0 || rec.size() < width + 2)
            return "a malformed S" + std::to_string(type) + " record";
        uint32_t address = 0;
        for (size_t i = 0; i < width; ++i)
            address = address << 8 | rec[1 + i];
        const uint8_t* recordData = rec.data() + 1 + width;
        const size_t count = rec.size() - width - 2;
        if (type >= 1 && type <= 3) {
            ++m_dataRecords;
            if (count > 0) {
                record = {address, recordData, count};
                data = true;
            }
        } else if (type >= 7) {
            if (count != 0)
                return "an end record with data";
            m_entry = address;
            m_ended = true;
        } else if (type != 0 && count != 0) {
            return "a count record with data";
        } else if (type != 0 && address != m_dataRecords) {
            // A count record that disagrees says records were lost or added on the way.
            return "the S" + std::to_string(type) + " record counts " + std::to_string(address) +
                   " data records, the file holds " + std::to_string(m_dataRecords);
        }
        return "";
    }

    bool m_srec;
    TextFile m_file;
    std::vector<uint8_t> m_rec;
    std::string m_fault;
    bool m_ended = false;
    uint32_t m_base = 0;        // HEX: from the last address record
    uint64_t m_dataRecords = 0; // S-record: S1, S2 and S3 records so far, as S5/S6 count them
    uint32_t m_entry = 0;
};

// Rounds down and up to a multiple of `row`; a row of 0 leaves the value. In 64 bits, so the
// end of a row at the top of the 32-bit space (2^32) does not wrap to 0.
uint64_t RowDown(uint64_t v, uint64_t row) {
    return row == 0 ? v : v - v % row;
}
uint64_t RowUp(uint64_t v, uint64_t row) {
    return row == 0 || v % row == 0 ? v : v - v % row + row;
}

// A segment's file extent meets the memory (a segment without file bytes: its address lies
// inside, after the first byte).
bool Meets(uint64_t address, uint64_t size, const inspect::Memory& m) {
    // A memory of length 0 holds no address; its last address would wrap.
    return m.length != 0 && m.start < address + size && address <= m.start + m.length - 1;
}

// The memories as the writers refuse them: overlapping or repeated ones would have their rows
// written twice. With `rowsAtMultiples` (HEX, S-record and binary files), rows must not leave
// their memory either.
KvErr MemoriesApart(const std::vector<inspect::Memory>& memories, bool rowsAtMultiples = false) {
    std::vector<binforge::MemoryDeclaration> declared;
    for (const inspect::Memory& m : memories)
        declared.push_back({m.start, m.length, m.rowSize});
    KvErr err = binforge::CheckMemoriesApart(declared);
    if (!err.IsOK() || !rowsAtMultiples)
        return err;
    return binforge::CheckRowsInMemories(declared);
}

KvErr TooManyRowBytes(uint64_t total) {
    return KvErr(KvErr::FAILURE, L"the image gives 0x%llx bytes of rows, more than 0x%llx",
                 static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(binforge::MAX_ROW_BYTES));
}

// Segments with and without file bytes, as the program headers list them.
struct Extent {
    uint64_t address;
    uint64_t size;
};
std::vector<Extent> DeviceExtents(const Image& image) {
    std::vector<Extent> out;
    for (const GElf_Phdr& p : image.File().m_phdrs)
        if (inspect::IsDeviceSegment(p.p_type))
            out.push_back({p.p_paddr, p.p_filesz});
    return out;
}

// A stretch of addresses --hex writes, without its bytes.
struct Span {
    uint64_t address;
    uint64_t size;
};

// A section --hex writes by name at its address, with its bytes.
struct SpecialBytes {
    uint64_t address;
    std::vector<uint8_t> bytes;
};

// What --hex writes for the image, without the bytes of the rows: every row of each memory that
// a segment touches (the image's bytes with fill elsewhere go there), then the four special
// sections at their addresses, which win where they meet the rows.
KvErr WrittenRanges(const Image& image, std::vector<Span>& rowSpans,
                    std::vector<SpecialBytes>& specials) {
    std::vector<inspect::Memory> memories = image.Memories();
    if (memories.empty())
        memories.push_back({0x10000000, 0x100000, 256});
    KvErr err = MemoriesApart(memories, true);
    if (!err.IsOK())
        return err;
    const std::vector<Extent> extents = DeviceExtents(image);
    // Rows touched by one segment join those of the next when they meet, so the union of every
    // segment's rows in a memory is what is written. Sized before any is made.
    uint64_t total = 0;
    for (const inspect::Memory& m : memories) {
        const uint64_t row = static_cast<uint32_t>(m.rowSize);
        std::vector<std::pair<uint64_t, uint64_t>> touched;
        for (const Extent& e : extents) {
            if (!Meets(e.address, e.size, m))
                continue;
            const uint64_t from = RowDown(static_cast<uint32_t>(e.address), row);
            const uint64_t to = RowUp(uint64_t{static_cast<uint32_t>(e.address)} + e.size, row);
            if (to > from)
                touched.emplace_back(from, to);
        }
        std::sort(touched.begin(), touched.end());
        std::vector<std::pair<uint64_t, uint64_t>> joined;
        for (const auto& t : touched) {
            if (!joined.empty() && t.first <= joined.back().second)
                joined.back().second = std::max(joined.back().second, t.second);
            else
                joined.push_back(t);
        }
        for (const auto& j : joined) {
            total += j.second - j.first;
            rowSpans.push_back({j.first, j.second - j.first});
        }
        if (total > binforge::MAX_ROW_BYTES)
            return TooManyRowBytes(total);
    }
    struct Special {
        const char* name;
        bool oneByte;
    };
    for (const Special& s : {Special{binforge::elf::CHECKSUM_SECTION, false},
                             Special{binforge::elf::FLASHPROT_SECTION, false},
                             Special{binforge::elf::META_SECTION, false},
                             Special{binforge::elf::CHIPPROT_SECTION, true}}) {
        std::vector<uint8_t> bytes;
        uint64_t address;
        if (!image.Section(s.name, bytes, address))
            continue;
        if (s.oneByte)
            bytes.resize(1, 0x00);
        specials.push_back({static_cast<uint32_t>(address), std::move(bytes)});
    }
    return KvErr();
}

// --- patch file -----------------------------------------------------------------------------

// Rows in file order; their bytes lie one after the other in `data`, which is also the stream
// the rows were encrypted as.
struct Row {
    uint32_t address;
    size_t offset;
    size_t size;
};

struct PatchFile {
    std::string header;
    std::string appInfo; // without the "@"
    bool hasAppInfo = false;
    std::string eiv;
    bool hasEiv = false;
    std::vector<Row> rows;
    std::vector<uint8_t> data;

    void AddRow(uint32_t address, const uint8_t* bytes, size_t size) {
        rows.push_back({address, data.size(), size});
        data.insert(data.end(), bytes, bytes + size);
    }
};

std::string ParsePatch(const std::string& content, PatchFile& out) {
    binforge::LineReader lines(content);
    std::string_view line;
    if (!lines.Next(line))
        return "the file is empty";
    out.header = std::string(line);
    std::vector<uint8_t> address;
    std::vector<uint8_t> bytes;
    while (lines.Next(line)) {
        const std::string where = "line " + std::to_string(lines.Number()) + ": ";
        if (line.substr(0, 5) == "@EIV:" && out.rows.empty() && !out.hasEiv) {
            out.eiv = std::string(line.substr(5));
            out.hasEiv = true;
        } else if (line.substr(0, 1) == "@" && out.rows.empty() && !out.hasAppInfo && !out.hasEiv) {
            out.appInfo = std::string(line.substr(1));
            out.hasAppInfo = true;
        } else if (line.substr(0, 1) == ":") {
            if (line.size() < 9 || !ParseHexBytes(line.substr(1, 8), address) ||
                !ParseHexBytes(line.substr(9), bytes))
                return where + "not a row line";
            // The address is written least significant byte first.
            out.AddRow(uint32_t{address[0]} | uint32_t{address[1]} << 8 |
                           uint32_t{address[2]} << 16 | uint32_t{address[3]} << 24,
                       bytes.data(), bytes.size());
        } else {
            return where + "unexpected line";
        }
    }
    return "";
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return s;
}

// The header, APPINFO text and rows that -P makes of the image; an empty string or the reason
// the image cannot give a patch file.
std::string ExpectedPatch(const Image& image, uint8_t fill, PatchFile& out) {
    const std::vector<inspect::Memory>& memories = image.Memories();
    if (memories.empty())
        return "the image has no __kv_memory_N_* symbols";
    uint64_t bootMeta = 0;
    uint64_t bootLength = 0;
    const bool skipRow = image.Symbol(SYM_NAME_BTLDR_META_START, bootMeta) &&
                         image.Symbol(SYM_NAME_BTLDR_META_LEN, bootLength);
    uint64_t verifyStart = 0;
    uint64_t verifyLength = 0;
    if (image.Symbol(SYM_NAME_APP_VERIFY_START, verifyStart) &&
        image.Symbol(SYM_NAME_APP_VERIFY_LEN, verifyLength)) {
        char text[64];
        snprintf(text, sizeof text, "APPINFO:0x%llx,0x%llx",
                 static_cast<unsigned long long>(verifyStart),
                 static_cast<unsigned long long>(verifyLength));
        out.appInfo = text;
        out.hasAppInfo = true;
    }

    const KvErr apart = MemoriesApart(memories);
    if (!apart.IsOK())
        return binforge::wstr_to_str(apart.m_message);

    const std::vector<Extent> extents = DeviceExtents(image);
    // Every memory's rows are sized before any is made.
    struct Span {
        uint32_t lowest;
        uint64_t count;
        uint64_t row;
    };
    std::vector<Span> spans;
    uint64_t total = 0;
    for (size_t n = 0; n < memories.size(); ++n) {
        const inspect::Memory& m = memories[n];
        // The span of the whole segments that meet the memory, cut into rows from its start.
        uint32_t lowest = 0xFFFFFFFF;
        uint32_t highest = 0;
        for (const Extent& e : extents) {
            if (!Meets(e.address, e.size, m))
                continue;
            lowest = std::min(lowest, static_cast<uint32_t>(e.address));
            highest = std::max(highest, static_cast<uint32_t>(e.address + e.size - 1));
        }
        if (highest < lowest)
            continue;
        const uint64_t row = m.rowSize;
        if (row == 0 || row > m.length)
            return "memory " + std::to_string(n) + " has a row size that cannot be cut into rows";
        const uint64_t span = uint64_t{highest} - lowest + 1;
        const uint64_t count = (span + row - 1) / row;
        total += count * row;
        if (total > binforge::MAX_ROW_BYTES)
            return "the memories up to " + std::to_string(n) + " span more than " +
                   std::to_string(binforge::MAX_ROW_BYTES) + " bytes of rows";
        spans.push_back({lowest, count, row});
    }
    for (const Span& span : spans) {
        const uint64_t row = span.row;
        for (uint64_t k = 0; k < span.count; ++k) {
            const uint32_t address = span.lowest + static_cast<uint32_t>(k * row);
            if (skipRow && address == static_cast<uint32_t>(bootMeta))
                continue;
            std::vector<uint8_t> bytes(row, fill);
            for (uint64_t i = 0; i < row; ++i)
                image.Loaded().Get(static_cast<uint32_t>(address + i), bytes[i]);
            out.AddRow(address, bytes.data(), bytes.size());
        }
    }

    uint64_t appId = 0;
    uint64_t productId = 0;
    if (!image.Symbol(SYM_NAME_APP_ID, appId) || !image.Symbol(SYM_NAME_PRODUCT_ID, productId))
        return "the image has no __kv_app_id or __kv_product_id symbol";
    uint64_t checksumType = 0;
    image.Symbol(SYM_NAME_CHECKSUM_TYPE, checksumType);
    std::vector<uint8_t> meta;
    uint64_t metaAddress;
    if (!image.Section(binforge::elf::META_SECTION, meta, metaAddress) || meta.size() < 12)
        return "the image has no .kvmeta section of 12 bytes";
    const uint32_t product = static_cast<uint32_t>(productId);
    const std::vector<uint8_t> productLe{
        static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8),
        static_cast<uint8_t>(product >> 16), static_cast<uint8_t>(product >> 24)};
    out.header = Upper("01" + Hex(std::vector<uint8_t>{meta[5], meta[4], meta[3], meta[2]}) +
                       HexValue(meta[6], 2) + HexValue(checksumType & 0xFF, 2) +
                       HexValue(appId & 0xFF, 2) + Hex(productLe));
    return "";
}

} // namespace

// A HEX or patch file holds each byte as two digits, with a few more characters per record or
// row; eight characters per byte the image gives, and some room for what is not data, is more
// than any file written for it needs. Anything larger is refused before it is read.
uint64_t TextCap(uint64_t expectedBytes) {
    return 8 * expectedBytes + binforge::MIB;
}

namespace {

// The bytes --hex writes for the image, each made when it is asked for: the image's loaded bytes
// in the row spans, fill where it has none, the special sections over them (a later one wins).
class ExpectedBytes {
public:
    ExpectedBytes(const Image& image, std::vector<Span> rowSpans,
                  const std::vector<SpecialBytes>& specials, uint8_t fill)
        : m_loaded(image.Loaded().Runs()), m_rows(std::move(rowSpans)), m_specials(specials),
          m_fill(fill) {
        const auto byAddress = [](const Span& a, const Span& b) { return a.address < b.address; };
        std::sort(m_rows.begin(), m_rows.end(), byAddress);
        std::vector<Span> all;
        for (const Span& span : m_rows)
            if (span.size > 0)
                all.push_back(span);
        for (const SpecialBytes& special : m_specials)
            if (!special.bytes.empty())
                all.push_back({special.address, special.bytes.size()});
        std::sort(all.begin(), all.end(), byAddress);
        // Runs that overlap or touch are one, as a byte set holds them.
        for (const Span& span : all) {
            if (!m_runs.empty() && span.address <= m_runs.back().address + m_runs.back().size) {
                Span& run = m_runs.back();
                run.size = std::max(run.address + run.size, span.address + span.size) - run.address;
            } else {
                m_runs.push_back(span);
            }
        }
    }

    // The lowest address at or above `a` that is written, or UINT64_MAX.
    uint64_t NextStart(uint64_t a) const {
        const auto run = RunFrom(a);
        return run == m_runs.end() ? UINT64_MAX : std::max(run->address, a);
    }
    // One past the end of the written run that holds `a`.
    uint64_t RunEnd(uint64_t a) const {
        const auto run = RunFrom(a);
        return run->address + run->size;
    }

    // The byte written at `a`; false where nothing is. Fastest for addresses asked in order.
    bool At(uint64_t a, uint8_t& value) {
        if (a < m_lo || a >= m_hi)
            Locate(a);
        if (!m_written)
            return false;
        value = m_bytes != nullptr ? m_bytes[a - m_base] : m_fill;
        return true;
    }

private:
    std::vector<Span>::const_iterator RunFrom(uint64_t a) const {
        return std::partition_point(m_runs.begin(), m_runs.end(),
                                    [a](const Span& s) { return s.address + s.size <= a; });
    }

    // The stretch from `a` that one source gives: a special section, the image's bytes or fill.
    void Locate(uint64_t a) {
        m_lo = a;
        m_hi = a + 1;
        m_written = false;
        m_bytes = nullptr;
        for (size_t k = m_specials.size(); k-- > 0;) {
            const SpecialBytes& s = m_specials[k];
            if (a >= s.address && a - s.address < s.bytes.size()) {
                m_written = true;
                m_bytes = s.bytes.data();
                m_base = s.address;
                return;
            }
        }
        const auto row = std::partition_point(
            m_rows.begin(), m_rows.end(), [a](const Span& s) { return s.address + s.size <= a; });
        if (row == m_rows.end() || row->address > a)
            return;
        m_written = true;
        m_hi = row->address + row->size;
        for (const SpecialBytes& s : m_specials)
            if (s.address > a && !s.bytes.empty())
                m_hi = std::min(m_hi, s.address);
        auto next = m_loaded.upper_bound(a);
        if (next != m_loaded.begin()) {
            const auto run = std::prev(next);
            if (a - run->first < run->second.size()) {
                m_bytes = run->second.data();
                m_base = run->first;
                m_hi = std::min<uint64_t>(m_hi, run->first + run->second.size());
                return;
            }
        }
        if (next != m_loaded.end())
            m_hi = std::min(m_hi, next->first);
    }

    const std::map<uint64_t, std::vector<uint8_t>>& m_loaded;
    std::vector<Span> m_rows; // by address
    const std::vector<SpecialBytes>& m_specials;
    uint8_t m_fill;
    std::vector<Span> m_runs; // every written byte, by address
    // The stretch [m_lo, m_hi) last located and where its bytes come from.
    uint64_t m_lo = 1;
    uint64_t m_hi = 0;
    bool m_written = false;
    const uint8_t* m_bytes = nullptr;
    uint64_t m_base = 0;
};

// The first difference between the bytes a file programs, given in rising address order, and
// those the image gives: the lowest address where both hold a byte and they differ, or where
// only one side holds bytes, with the length of that one-sided run.
class Comparison {
public:
    explicit Comparison(ExpectedBytes& expected) : m_expected(expected) {}

    // Bytes of the file at `address`, above all given before.
    void Add(uint64_t address, const uint8_t* bytes, size_t count) {
        m_stored += count;
        if (m_d.found) {
            // A run of bytes the image does not load goes on while the file's bytes adjoin.
            if (m_open && address == m_storedEnd) {
                m_storedEnd += count;
                m_d.count = std::min(m_storedEnd, m_imageNext) - m_d.address;
            }
            m_open = m_open && m_storedEnd == address + count && m_storedEnd < m_imageNext;
            return;
        }
        const uint64_t missing = m_expected.NextStart(m_pos);
        if (missing < address) {
            Missing(missing, address);
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            uint8_t value;
            const uint64_t a = address + i;
            if (!m_expected.At(a, value)) {
                m_d.found = m_d.inFirst = true;
                m_d.address = a;
                m_d.first = bytes[i];
                m_storedEnd = address + count;
                m_imageNext = m_expected.NextStart(a);
                m_d.count = std::min(m_storedEnd, m_imageNext) - a;
                m_open = m_storedEnd < m_imageNext;
                return;
            }
            if (value != bytes[i]) {
                m_d.found = m_d.inFirst = m_d.inSecond = true;
                m_d.address = a;
                m_d.first = bytes[i];
                m_d.second = value;
                return;
            }
        }
        m_pos = address + count;
    }

    // After the file's last byte.
    void Finish() {
        if (m_d.found)
            return;
        const uint64_t missing = m_expected.NextStart(m_pos);
        if (missing != UINT64_MAX)
            Missing(missing, UINT64_MAX);
    }

    // The difference is known and no later byte changes it.
    bool Settled() const { return m_d.found && !m_open; }

    Check Result(const std::string& name, const std::string& kind) const {
        const inspect::Difference& d = m_d;
        if (!d.found)
            return Check{name, Status::OK, "", "",
                         std::to_string(m_stored) + " bytes match the image"};
        if (d.inFirst && d.inSecond)
            return Mismatch(name, "byte at " + Address(d.address) + " differs from the image",
                            HexValue(d.first, 2), HexValue(d.second, 2));
        if (d.inFirst)
            return Mismatch(name, std::to_string(d.count) + " byte(s) at " + Address(d.address) +
                                      " that the image does not load");
        return Mismatch(name, std::to_string(d.count) + " byte(s) of the image at " +
                                  Address(d.address) + " missing from the " + kind + " file");
    }

private:
    // Image bytes from `a` that the file lacks, up to its next byte at `fileNext`.
    void Missing(uint64_t a, uint64_t fileNext) {
        m_d.found = m_d.inSecond = true;
        m_d.address = a;
        m_d.count = std::min(m_expected.RunEnd(a), fileNext) - a;
        m_expected.At(a, m_d.second);
    }

    ExpectedBytes& m_expected;
    uint64_t m_pos = 0;    // every address below has been compared
    uint64_t m_stored = 0; // the file's bytes so far
    inspect::Difference m_d;
    // Of a run of bytes the image does not load: whether it may go on, where the file's bytes
    // end so far, and where the image's next byte is.
    bool m_open = false;
    uint64_t m_storedEnd = 0;
    uint64_t m_imageNext = 0;
};

// Bytes a file programs, in rising address order.
struct Piece {
    uint64_t address = 0;
    const uint8_t* bytes = nullptr; // valid until the next piece is asked for
    size_t count = 0;
};
class PieceStream {
public:
    virtual ~PieceStream() = default;
    virtual bool Next(Piece& piece) = 0;
};

// The records of a stretch of the file in which each record lies above the one before.
class SequenceStream : public PieceStream {
public:
    SequenceStream(RecordReader& reader, uint64_t records) : m_reader(reader), m_left(records) {}
    bool Next(Piece& piece) override {
        DataRecord record;
        if (m_left == 0 || !m_reader.Next(record))
            return false;
        --m_left;
        piece = {record.address, record.bytes, record.count};
        return true;
    }

private:
    RecordReader& m_reader;
    uint64_t m_left;
};

// The records of the file that lie above all before them.
class RisingStream : public PieceStream {
public:
    explicit RisingStream(RecordReader& reader) : m_reader(reader) {}
    bool Next(Piece& piece) override {
        DataRecord record;
        while (m_reader.Next(record)) {
            const bool below = record.address < m_reach;
            m_reach = std::max(m_reach, record.address + record.count);
            if (!below) {
                piece = {record.address, record.bytes, record.count};
                return true;
            }
        }
        return false;
    }

private:
    RecordReader& m_reader;
    uint64_t m_reach = 0;
};

// Records that lie below an earlier one, held by address. A later record wins where it meets
// held ones: they are cut back around it rather than folded into it, so every run stays the size
// of a record at most and no record costs more than copying a record, in whatever order the
// file gives them.
class HeldBytes {
public:
    using Runs = std::map<uint64_t, std::vector<uint8_t>>;

    void Write(uint64_t address, const uint8_t* bytes, size_t count) {
        if (count == 0)
            return;
        // Last addresses, not ends, so a record at the top of the address space does not wrap.
        const uint64_t last = address + (count - 1);
        auto it = m_runs.upper_bound(address);
        if (it != m_runs.begin() && LastOf(*std::prev(it)) >= address)
            --it;
        while (it != m_runs.end() && it->first <= last) {
            const uint64_t runFirst = it->first;
            const uint64_t runLast = LastOf(*it);
            const std::vector<uint8_t> run = std::move(it->second);
            it = m_runs.erase(it);
            if (runFirst < address)
                m_runs.emplace(runFirst, std::vector<uint8_t>(run.begin(),
                                                              run.begin() + (address - runFirst)));
            if (runLast > last)
                m_runs.emplace(
                    last + 1, std::vector<uint8_t>(run.begin() + (last + 1 - runFirst), run.end()));
        }
        m_runs.emplace(address, std::vector<uint8_t>(bytes, bytes + count));
    }

    const Runs& All() const { return m_runs; }

private:
    static uint64_t LastOf(const Runs::value_type& run) {
        return run.first + (run.second.size() - 1);
    }

    Runs m_runs;
};

// Bytes held in memory.
class HeldStream : public PieceStream {
public:
    explicit HeldStream(const HeldBytes& held) : m_runs(held.All()), m_run(m_runs.begin()) {}
    bool Next(Piece& piece) override {
        if (m_run == m_runs.end())
            return false;
        piece = {m_run->first, m_run->second.data(), m_run->second.size()};
        ++m_run;
        return true;
    }

private:
    const HeldBytes::Runs& m_runs;
    HeldBytes::Runs::const_iterator m_run;
};

// The bytes of two streams, those of the upper one where both have bytes: a later stretch of
// the file over an earlier one.
class OverlayStream : public PieceStream {
public:
    OverlayStream(PieceStream& lower, PieceStream& upper) : m_lower(lower), m_upper(upper) {}
    bool Next(Piece& piece) override {
        // A stream moves on only when the piece it gave last has been used.
        if (m_needUpper) {
            m_hasUpper = m_upper.Next(m_up);
            m_needUpper = false;
        }
        if (m_needLower) {
            m_hasLower = m_lower.Next(m_low);
            m_needLower = false;
        }
        // Lower bytes below m_cut lie under upper ones already given.
        while (m_hasLower && m_low.address < m_cut) {
            if (m_low.address + m_low.count <= m_cut)
                m_hasLower = m_lower.Next(m_low);
            else
                From(m_low, m_cut);
        }
        if (!m_hasLower && !m_hasUpper)
            return false;
        if (m_hasUpper && (!m_hasLower || m_up.address <= m_low.address)) {
            piece = m_up;
            m_cut = m_up.address + m_up.count;
            m_needUpper = true;
            return true;
        }
        piece = m_low;
        if (m_hasUpper && m_up.address < m_low.address + m_low.count) {
            piece.count = static_cast<size_t>(m_up.address - m_low.address);
            From(m_low, m_up.address);
        } else {
            m_needLower = true;
        }
        return true;
    }

private:
    static void From(Piece& piece, uint64_t address) {
        const size_t skip = static_cast<size_t>(address - piece.address);
        piece.address = address;
        piece.bytes += skip;
        piece.count -= skip;
    }

    PieceStream& m_lower;
    PieceStream& m_upper;
    Piece m_low;
    Piece m_up;
    bool m_hasLower = false;
    bool m_hasUpper = false;
    bool m_needLower = true;
    bool m_needUpper = true;
    uint64_t m_cut = 0;
};

// Stretches of a file read side by side at most; a file of more (none the writers make: they
// write each memory's rows in rising order, then the special sections) has the records that lie
// below an earlier one held in memory instead.
constexpr size_t MAX_SEQUENCES = 64;

// The HEX or S-record file against what --hex writes for the image. Read a record at a time:
// first to find what is wrong in it and the stretches of it in which each record lies above the
// one before (a later record wins where records overlap), then those stretches side by side to
// compare the file's bytes with the image's in address order.
KvErr CheckRecordFile(const Image& image, const std::wstring& file, bool srec, uint8_t fill,
                      Check& out, uint32_t& entry) {
    const std::string name = srec ? "srec" : "hex";
    const auto unreadable = [&file, srec](const KvErr& why) {
        return KvErr(KvErr::FAILURE, L"ERROR: cannot read the %ls file %ls: %ls",
                     srec ? L"S-record" : L"HEX", file.c_str(), why.m_message.c_str());
    };
    // What the image gives is sized first: an image no HEX file can be made of is not worth
    // reading a file for.
    std::vector<Span> rowSpans;
    std::vector<SpecialBytes> specials;
    KvErr err = WrittenRanges(image, rowSpans, specials);
    if (!err.IsOK())
        return err;
    uint64_t size = 0;
    for (const Span& span : rowSpans)
        size += span.size;
    for (const SpecialBytes& special : specials)
        size += special.bytes.size();
    const uint64_t cap = TextCap(size);

    struct Sequence {
        RecordReader::Place start;
        uint64_t records = 0;
    };
    std::vector<Sequence> sequences;
    bool tooMany = false;
    {
        RecordReader reader(srec);
        err = reader.Open(file, cap);
        if (!err.IsOK())
            return unreadable(err);
        DataRecord record;
        uint64_t end = 0;
        while (reader.Next(record)) {
            if (sequences.empty() || record.address < end) {
                tooMany = tooMany || sequences.size() == MAX_SEQUENCES;
                if (!tooMany)
                    sequences.push_back({reader.Here(), 0});
            }
            if (!tooMany)
                ++sequences.back().records;
            end = record.address + record.count;
        }
        if (!reader.Error().IsOK())
            return unreadable(reader.Error());
        if (!reader.Fault().empty()) {
            out = Mismatch(name, reader.Fault());
            return KvErr();
        }
        entry = reader.Entry();
    }

    // The readers and streams the bytes come through, the last one giving them all.
    std::vector<std::unique_ptr<RecordReader>> readers;
    std::vector<std::unique_ptr<PieceStream>> streams;
    HeldBytes held;
    const auto open = [&]() -> RecordReader* {
        readers.push_back(std::make_unique<RecordReader>(srec));
        KvErr opened = readers.back()->Open(file, cap);
        if (!opened.IsOK()) {
            err = std::move(opened);
            return nullptr;
        }
        return readers.back().get();
    };
    if (tooMany) {
        RecordReader* reader = open();
        if (reader == nullptr)
            return unreadable(err);
        DataRecord record;
        uint64_t reach = 0;
        while (reader->Next(record)) {
            if (record.address < reach)
                held.Write(record.address, record.bytes, record.count);
            reach = std::max(reach, record.address + record.count);
        }
        reader = open();
        if (reader == nullptr)
            return unreadable(err);
        streams.push_back(std::make_unique<RisingStream>(*reader));
        streams.push_back(std::make_unique<HeldStream>(held));
        streams.push_back(std::make_unique<OverlayStream>(*streams[0], *streams[1]));
    } else {
        for (const Sequence& sequence : sequences) {
            RecordReader* reader = open();
            if (reader == nullptr)
                return unreadable(err);
            err = reader->Resume(sequence.start);
            if (!err.IsOK())
                return unreadable(err);
            auto stream = std::make_unique<SequenceStream>(*reader, sequence.records);
            if (streams.empty()) {
                streams.push_back(std::move(stream));
            } else {
                PieceStream& lower = *streams.back();
                streams.push_back(std::move(stream));
                streams.push_back(std::make_unique<OverlayStream>(lower, *streams.back()));
            }
        }
    }

    ExpectedBytes expected(image, rowSpans, specials, fill);
    Comparison comparison(expected);
    Piece piece;
    while (!streams.empty() && !comparison.Settled() && streams.back()->Next(piece))
        comparison.Add(piece.address, piece.bytes, piece.count);
    for (const auto& reader : readers) {
        if (!reader->Error().IsOK())
            return unreadable(reader->Error());
        if (!reader->Fault().empty()) {
            // Changed since the first reading.
            out = Mismatch(name, reader->Fault());
            return KvErr();
        }
    }
    comparison.Finish();
    out = comparison.Result(name, srec ? "S-record" : "HEX");
    return KvErr();
}

} // namespace

KvErr CheckHexFile(const Image& image, const std::wstring& hexFile, uint8_t fill, Check& out) {
    uint32_t entry = 0;
    return CheckRecordFile(image, hexFile, false, fill, out, entry);
}

KvErr CheckSrecFile(const Image& image, const std::wstring& srecFile, uint8_t fill, Check& out) {
    uint32_t entry = 0;
    KvErr err = CheckRecordFile(image, srecFile, true, fill, out, entry);
    if (!err.IsOK())
        return err;
    const uint64_t imageEntry = image.File().m_ehdr.e_entry;
    if (out.status == Status::OK && entry != imageEntry)
        out = Mismatch("srec", "the end record's address differs from the image's entry address",
                       HexValue(entry, 8), HexValue(imageEntry, 8));
    return KvErr();
}

KvErr ExpectedBinaries(const Image& image, const std::wstring& file,
                       std::vector<ExpectedBinary>& out) {
    // Names and lengths only: no binary's bytes are made.
    out.clear();
    std::vector<Span> written;
    std::vector<SpecialBytes> specials;
    KvErr err = WrittenRanges(image, written, specials);
    if (!err.IsOK())
        return err;
    for (const SpecialBytes& special : specials)
        written.push_back({special.address, special.bytes.size()});
    std::vector<inspect::Memory> memories = image.Memories();
    if (memories.empty())
        memories.push_back({0x10000000, 0x100000, 256});
    for (size_t n = 0; n < memories.size(); ++n) {
        const inspect::Memory& m = memories[n];
        const uint64_t end = m.start + m.length;
        // One past the last written byte of the memory.
        uint64_t top = 0;
        for (const Span& span : written) {
            const uint64_t from = std::max(span.address, m.start);
            const uint64_t to = std::min<uint64_t>(span.address + span.size, end);
            if (from < to)
                top = std::max(top, to);
        }
        if (top == 0)
            continue;
        // To the end of that byte's row, as the rows of the HEX file end.
        if (m.rowSize != 0 && top % m.rowSize != 0)
            top = std::min(end, top - top % m.rowSize + m.rowSize);
        if (top - m.start > binforge::MAX_BINARY_BYTES)
            return KvErr(KvErr::FAILURE, L"the binary of memory %zu would be 0x%llx bytes", n,
                         static_cast<unsigned long long>(top - m.start));
        ExpectedBinary b;
        b.memory = n;
        b.start = m.start;
        b.length = top - m.start;
        out.push_back(std::move(b));
    }
    for (ExpectedBinary& b : out)
        b.name = binforge::BinaryFileName(file, b.memory, out.size() > 1);
    return KvErr();
}

namespace {

// The bytes of one binary: fill, the rows' bytes and the special sections, in the order --hex
// writes them.
std::vector<uint8_t> BinaryBytes(const Image& image, const ExpectedBinary& b,
                                 const std::vector<Span>& rowSpans,
                                 const std::vector<SpecialBytes>& specials, uint8_t fill) {
    std::vector<uint8_t> bytes(b.length, fill);
    const uint64_t end = b.start + b.length;
    for (const Span& span : rowSpans) {
        const uint64_t from = std::max(span.address, b.start);
        const uint64_t to = std::min(span.address + span.size, end);
        for (uint64_t a = from; a < to; ++a)
            image.Loaded().Get(a, bytes[a - b.start]);
    }
    for (const SpecialBytes& special : specials) {
        const uint64_t from = std::max(special.address, b.start);
        const uint64_t to = std::min<uint64_t>(special.address + special.bytes.size(), end);
        for (uint64_t a = from; a < to; ++a)
            bytes[a - b.start] = special.bytes[a - special.address];
    }
    return bytes;
}

} // namespace

KvErr CheckBinFiles(const Image& image, const std::wstring& binFile, uint8_t fill, Check& out) {
    std::vector<ExpectedBinary> expected;
    KvErr err = ExpectedBinaries(image, binFile, expected);
    if (!err.IsOK())
        return err;
    if (expected.empty()) {
        out = Mismatch("bin", "the image holds no byte in any memory: no binary file is made");
        return KvErr();
    }
    std::vector<Span> rowSpans;
    std::vector<SpecialBytes> specials;
    err = WrittenRanges(image, rowSpans, specials);
    if (!err.IsOK())
        return err;
    uint64_t total = 0;
    // One memory at a time: only one binary's bytes and one file are held at once.
    for (const ExpectedBinary& e : expected) {
        // A file longer than the memory's bytes is a mismatch; one far longer is not read.
        std::string content;
        err = binforge::ReadInputFile(e.name, e.length + binforge::MIB, content);
        if (!err.IsOK())
            return KvErr(KvErr::FAILURE, L"ERROR: cannot read the binary file %ls: %ls",
                         e.name.c_str(), err.m_message.c_str());
        const std::vector<uint8_t> bytes = BinaryBytes(image, e, rowSpans, specials, fill);
        const std::string name = binforge::wstr_to_str(e.name);
        size_t i = 0;
        while (i < content.size() && i < bytes.size() &&
               static_cast<uint8_t>(content[i]) == bytes[i])
            ++i;
        if (i < content.size() && i < bytes.size()) {
            out = Mismatch("bin",
                           "byte at " + Address(e.start + i) + " of " + name +
                               " differs from the image",
                           HexValue(static_cast<uint8_t>(content[i]), 2), HexValue(bytes[i], 2));
            return KvErr();
        }
        if (content.size() != bytes.size()) {
            out = Mismatch("bin", name + " holds " + std::to_string(content.size()) +
                                      " bytes, memory " + std::to_string(e.memory) +
                                      " of the image gives " + std::to_string(bytes.size()) +
                                      " from " + Address(e.start));
            return KvErr();
        }
        total += content.size();
    }
    out = Check{"bin", Status::OK, "", "",
                std::to_string(expected.size()) + " file(s), " + std::to_string(total) +
                    " bytes match the image"};
    return KvErr();
}

KvErr CheckPatchFile(const Image& image, const Options& opt, Check& out) {
    // What the image gives comes first: an image no patch file can be made of is not worth
    // reading a file for.
    PatchFile expected;
    std::string bad = ExpectedPatch(image, opt.fill, expected);
    if (!bad.empty()) {
        out = Mismatch("patch", "no patch file can be made of this image: " + bad);
        return KvErr();
    }
    std::string content;
    KvErr err = binforge::ReadInputFile(opt.patchFile, TextCap(expected.data.size()), content);
    if (!err.IsOK())
        return KvErr(KvErr::FAILURE, L"ERROR: cannot read the patch file %ls: %ls",
                     opt.patchFile.c_str(), err.m_message.c_str());
    PatchFile stored;
    bad = ParsePatch(content, stored);
    if (!bad.empty()) {
        out = Mismatch("patch", bad);
        return KvErr();
    }
    if (opt.patchCipher != crypto::CipherType::UNSPECIFIED) {
        expected.hasEiv = !opt.patchIv.empty();
        expected.eiv = binforge::wstr_to_str(opt.patchIv);
    }

    if (stored.header != expected.header) {
        out = Mismatch("patch", "the header line differs", Shown(stored.header), expected.header);
        return KvErr();
    }
    if (stored.hasAppInfo != expected.hasAppInfo || stored.appInfo != expected.appInfo) {
        out = Mismatch("patch", "the APPINFO line \"" + Shown(stored.appInfo) +
                                    "\" differs from \"" + expected.appInfo + "\"");
        return KvErr();
    }
    if (stored.hasEiv != expected.hasEiv || stored.eiv != expected.eiv) {
        std::string why = "the @EIV line differs from the --patch-iv text";
        if (!stored.hasEiv)
            why = "the file has no @EIV line, but --patch-iv was given";
        else if (!expected.hasEiv)
            why = "the file has an @EIV line: its rows are encrypted, give --patch-encrypt, "
                  "--patch-key and --patch-iv";
        out = Mismatch("patch", why);
        return KvErr();
    }
    if (stored.rows.size() != expected.rows.size()) {
        out =
            Mismatch("patch", "the file has " + std::to_string(stored.rows.size()) +
                                  " rows, the image gives " + std::to_string(expected.rows.size()));
        return KvErr();
    }
    if (opt.patchCipher != crypto::CipherType::UNSPECIFIED) {
        // The rows' bytes are one stream, as they were encrypted.
        std::vector<uint8_t> plain;
        std::string problem;
        err = DecryptRowStream(opt, stored.data, plain, problem);
        if (!err.IsOK())
            return err;
        if (problem.empty() && plain.size() != stored.data.size())
            problem = "the plain text is not as long as the rows";
        if (!problem.empty()) {
            out = Mismatch("patch", "the rows do not decrypt: " + problem);
            return KvErr();
        }
        stored.data.swap(plain);
    }
    for (size_t k = 0; k < stored.rows.size(); ++k) {
        const Row& s = stored.rows[k];
        const Row& e = expected.rows[k];
        if (s.address != e.address) {
            out = Mismatch("patch", "row " + std::to_string(k + 1) + " has the address " +
                                        Address(s.address) + ", the image gives " +
                                        Address(e.address));
            return KvErr();
        }
        const uint8_t* sb = stored.data.data() + s.offset;
        const uint8_t* eb = expected.data.data() + e.offset;
        if (s.size != e.size || !std::equal(sb, sb + s.size, eb)) {
            size_t i = 0;
            while (i < std::min(s.size, e.size) && sb[i] == eb[i])
                ++i;
            out = Mismatch("patch",
                           "row " + std::to_string(k + 1) + " at " + Address(s.address) +
                               " differs from the image at byte " + std::to_string(i) +
                               (opt.patchCipher != crypto::CipherType::UNSPECIFIED
                                    ? " (after decryption)"
                                    : ""),
                           Hex(sb, s.size), Hex(eb, e.size));
            return KvErr();
        }
    }
    out =
        Check{"patch", Status::OK, "", "",
              std::to_string(stored.rows.size()) + " rows match the image" +
                  (opt.patchCipher != crypto::CipherType::UNSPECIFIED ? " after decryption" : "")};
    return KvErr();
}

} // namespace verify
} // namespace fwpost
