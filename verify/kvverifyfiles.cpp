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
#include <string_view>

using binforge::KvErr;

namespace fwpost {
namespace verify {

using inspect::Hex;
using inspect::HexValue;
using inspect::Image;
using inspect::SparseBytes;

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

// --- HEX ------------------------------------------------------------------------------------

// One data record: where its bytes go, and where they are in the buffer of all record bytes.
struct HexPiece {
    uint64_t address;
    size_t offset;
    size_t count;
};

// The records' bytes into `bytes`. Records are gathered into runs of adjoining bytes in
// ascending address order, each run growing at its end, and the runs stored once: the cost
// does not depend on the order of the records nor on how they overlap. Where records overlap,
// the later one in the file wins: the records of each group of overlapping ones are copied
// again in file order once the runs exist.
void PlaceRecords(const std::vector<HexPiece>& pieces, const std::vector<uint8_t>& data,
                  SparseBytes& bytes) {
    std::vector<size_t> order(pieces.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&pieces](size_t a, size_t b) {
        return pieces[a].address < pieces[b].address;
    });
    struct Run {
        uint64_t start;
        std::vector<uint8_t> bytes;
    };
    std::vector<Run> runs;
    std::vector<size_t> runOf(pieces.size());
    std::vector<bool> overlapping(pieces.size(), false);
    uint64_t reach = 0;  // end of the bytes placed so far
    size_t unmarked = 0; // first position in `order` of the group not yet marked
    for (size_t k = 0; k < order.size(); ++k) {
        const HexPiece& p = pieces[order[k]];
        if (k > 0 && p.address < reach) {
            for (size_t g = unmarked; g <= k; ++g)
                overlapping[order[g]] = true;
        }
        unmarked = k;
        if (runs.empty() || p.address > reach)
            runs.push_back({p.address, {}});
        Run& run = runs.back();
        const uint64_t end = p.address + p.count;
        if (end - run.start > run.bytes.size())
            run.bytes.resize(end - run.start);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(p.offset),
                  data.begin() + static_cast<std::ptrdiff_t>(p.offset + p.count),
                  run.bytes.begin() + static_cast<std::ptrdiff_t>(p.address - run.start));
        runOf[order[k]] = runs.size() - 1;
        reach = std::max(reach, end);
    }
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (!overlapping[k])
            continue;
        Run& run = runs[runOf[k]];
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(pieces[k].offset),
                  data.begin() + static_cast<std::ptrdiff_t>(pieces[k].offset + pieces[k].count),
                  run.bytes.begin() + static_cast<std::ptrdiff_t>(pieces[k].address - run.start));
    }
    for (Run& run : runs) {
        bytes.Write(run.start, run.bytes);
        std::vector<uint8_t>().swap(run.bytes);
    }
}

// Reads an Intel HEX file into the bytes it programs. Returns an empty string, or what is
// wrong with the file.
std::string ParseIntelHex(const std::string& content, SparseBytes& bytes) {
    std::vector<HexPiece> pieces;
    std::vector<uint8_t> data;
    std::vector<uint8_t> rec;
    uint32_t base = 0;
    bool ended = false;
    binforge::LineReader lines(content);
    std::string_view line;
    while (lines.Next(line)) {
        const auto where = [&lines] { return "line " + std::to_string(lines.Number()) + ": "; };
        if (line.empty())
            continue;
        if (ended)
            return where() + "a record after the end-of-file record";
        if (line[0] != ':' || !ParseHexBytes(line.substr(1), rec) || rec.size() < 5)
            return where() + "not an Intel HEX record";
        const size_t count = rec[0];
        if (rec.size() != count + 5)
            return where() + "the byte count does not match the record's length";
        uint8_t sum = 0;
        for (uint8_t b : rec)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0)
            return where() + "wrong record checksum";
        const uint16_t offset = static_cast<uint16_t>(rec[1] << 8 | rec[2]);
        const uint8_t type = rec[3];
        const uint8_t* recordData = rec.data() + 4;
        switch (type) {
        case 0x00:
            if (count > 0) {
                pieces.push_back({uint64_t{base} + offset, data.size(), count});
                data.insert(data.end(), recordData, recordData + count);
            }
            break;
        case 0x01:
            if (count != 0)
                return where() + "an end-of-file record with data";
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2 || offset != 0)
                return where() + "a malformed address record";
            base = type == 0x04 ? uint32_t(recordData[0] << 8 | recordData[1]) << 16
                                : uint32_t(recordData[0] << 8 | recordData[1]) << 4;
            break;
        case 0x03:
        case 0x05:
            if (count != 4)
                return where() + "a malformed start address record";
            break;
        default:
            return where() + "unknown record type " + HexValue(type, 2);
        }
    }
    if (!ended)
        return "no end-of-file record";
    PlaceRecords(pieces, data, bytes);
    return "";
}

// Reads an S-record file into the bytes it programs and the address of its end record. Returns
// an empty string, or what is wrong with the file.
std::string ParseSrec(const std::string& content, SparseBytes& bytes, uint32_t& entry) {
    std::vector<HexPiece> pieces;
    std::vector<uint8_t> data;
    std::vector<uint8_t> rec;
    bool ended = false;
    uint64_t dataRecords = 0; // S1, S2 and S3 records so far, as a count record counts them
    binforge::LineReader lines(content);
    std::string_view line;
    while (lines.Next(line)) {
        const auto where = [&lines] { return "line " + std::to_string(lines.Number()) + ": "; };
        if (line.empty())
            continue;
        if (ended)
            return where() + "a record after the end record";
        if (line.size() < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9' ||
            !ParseHexBytes(line.substr(2), rec) || rec.size() < 2)
            return where() + "not an S-record";
        if (rec[0] != rec.size() - 1)
            return where() + "the byte count does not match the record's length";
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < rec.size(); ++i)
            sum = static_cast<uint8_t>(sum + rec[i]);
        if (static_cast<uint8_t>(~sum) != rec.back())
            return where() + "wrong record checksum";
        const int type = line[1] - '0';
        // Address bytes of each record type; S4 does not exist.
        static const size_t WIDTH[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const size_t width = WIDTH[type];
        if (width == 0 || rec.size() < width + 2)
            return where() + "a malformed S" + std::to_string(type) + " record";
        uint32_t address = 0;
        for (size_t i = 0; i < width; ++i)
            address = address << 8 | rec[1 + i];
        const uint8_t* recordData = rec.data() + 1 + width;
        const size_t count = rec.size() - width - 2;
        if (type >= 1 && type <= 3) {
            ++dataRecords;
            if (count > 0) {
                pieces.push_back({address, data.size(), count});
                data.insert(data.end(), recordData, recordData + count);
            }
        } else if (type >= 7) {
            if (count != 0)
                return where() + "an end record with data";
            entry = address;
            ended = true;
        } else if (type != 0 && count != 0) {
            return where() + "a count record with data";
        } else if (type != 0 && address != dataRecords) {
            // A count record that disagrees says records were lost or added on the way.
            return where() + "the S" + std::to_string(type) + " record counts " +
                   std::to_string(address) + " data records, the file holds " +
                   std::to_string(dataRecords);
        }
    }
    if (!ended)
        return "no end record";
    PlaceRecords(pieces, data, bytes);
    return "";
}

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

// The bytes --hex writes for the row span, read from the image with fill where it has none.
std::vector<uint8_t> RowBytes(const Image& image, uint64_t address, uint64_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    for (uint64_t i = 0; i < size; ++i)
        image.Loaded().Get(address + i, bytes[i]);
    return bytes;
}

// How many bytes --hex writes for the image (at most: rows and special sections that overlap
// count twice), without making them.
KvErr ExpectedHexSize(const Image& image, uint64_t& size) {
    std::vector<Span> rowSpans;
    std::vector<SpecialBytes> specials;
    KvErr err = WrittenRanges(image, rowSpans, specials);
    size = 0;
    for (const Span& span : rowSpans)
        size += span.size;
    for (const SpecialBytes& special : specials)
        size += special.bytes.size();
    return err;
}

// What --hex writes for the image, with the bytes.
KvErr ExpectedHex(const Image& image, uint8_t fill, SparseBytes& out) {
    std::vector<Span> rowSpans;
    std::vector<SpecialBytes> specials;
    KvErr err = WrittenRanges(image, rowSpans, specials);
    if (!err.IsOK())
        return err;
    for (const Span& span : rowSpans)
        out.Write(span.address, RowBytes(image, span.address, span.size, fill));
    for (const SpecialBytes& special : specials)
        out.Write(special.address, special.bytes);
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

// The bytes a HEX or S-record file holds against those the image gives.
Check CompareProgrammed(const std::string& name, const std::string& kind, const SparseBytes& stored,
                        const SparseBytes& expected) {
    const inspect::Difference d = inspect::FirstDifference(stored, expected);
    if (!d.found)
        return Check{name, Status::OK, "", "",
                     std::to_string(stored.Size()) + " bytes match the image"};
    if (d.inFirst && d.inSecond)
        return Mismatch(name, "byte at " + Address(d.address) + " differs from the image",
                        HexValue(d.first, 2), HexValue(d.second, 2));
    if (d.inFirst)
        return Mismatch(name, std::to_string(d.count) + " byte(s) at " + Address(d.address) +
                                  " that the image does not load");
    return Mismatch(name, std::to_string(d.count) + " byte(s) of the image at " +
                              Address(d.address) + " missing from the " + kind + " file");
}

} // namespace

KvErr CheckHexFile(const Image& image, const std::wstring& hexFile, uint8_t fill, Check& out) {
    // What the image gives is sized first: an image no HEX file can be made of is not worth
    // reading a file for, and a file that cannot be read is not worth making its bytes for.
    uint64_t size = 0;
    KvErr err = ExpectedHexSize(image, size);
    if (!err.IsOK())
        return err;
    std::string content;
    err = binforge::ReadInputFile(hexFile, TextCap(size), content);
    if (!err.IsOK())
        return KvErr(KvErr::FAILURE, L"ERROR: cannot read the HEX file %ls: %ls", hexFile.c_str(),
                     err.m_message.c_str());
    SparseBytes stored;
    const std::string bad = ParseIntelHex(content, stored);
    std::string().swap(content);
    if (!bad.empty()) {
        out = Mismatch("hex", bad);
        return KvErr();
    }
    SparseBytes expected;
    err = ExpectedHex(image, fill, expected);
    if (!err.IsOK())
        return err;
    out = CompareProgrammed("hex", "HEX", stored, expected);
    return KvErr();
}

KvErr CheckSrecFile(const Image& image, const std::wstring& srecFile, uint8_t fill, Check& out) {
    // As for the HEX file: what the image gives is sized first, and made once the file is read.
    uint64_t size = 0;
    KvErr err = ExpectedHexSize(image, size);
    if (!err.IsOK())
        return err;
    std::string content;
    err = binforge::ReadInputFile(srecFile, TextCap(size), content);
    if (!err.IsOK())
        return KvErr(KvErr::FAILURE, L"ERROR: cannot read the S-record file %ls: %ls",
                     srecFile.c_str(), err.m_message.c_str());
    SparseBytes stored;
    uint32_t entry = 0;
    const std::string bad = ParseSrec(content, stored, entry);
    std::string().swap(content);
    if (!bad.empty()) {
        out = Mismatch("srec", bad);
        return KvErr();
    }
    SparseBytes expected;
    err = ExpectedHex(image, fill, expected);
    if (!err.IsOK())
        return err;
    out = CompareProgrammed("srec", "S-record", stored, expected);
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
