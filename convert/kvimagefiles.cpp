// The S-record and binary files made from an image's HEX records.
#include "convert/kvimagefiles.h"

#include "support/fileutil.h"
#include "support/limits.h"

#include <algorithm>
#include <functional>
#include <tuple>

namespace fwpost {

using binforge::KvErr;
using binforge::hex::KvHexFile;

namespace {

// Largest binary made at once: far beyond any device's memory, and refusing the gigabytes that
// damaged memory symbols could ask for.
constexpr uint64_t MAX_BINARY_SIZE = binforge::MAX_BINARY_BYTES;

// An S0 record holds at most 252 bytes after its two address bytes.
constexpr size_t MAX_HEADER_BYTES = 252;

// Text handed to the output file in pieces of about this size.
constexpr size_t FLUSH_SIZE = 1 << 20;

const char DIGITS[] = "0123456789ABCDEF";

// Appends one record: type digit, byte count, address of `width` bytes, data, checksum.
void AppendRecord(std::string& text, char type, unsigned width, uint32_t address,
                  const uint8_t* data, size_t count) {
    const size_t length = width + count + 1;
    uint32_t sum = static_cast<uint32_t>(length);
    text += 'S';
    text += type;
    auto byte = [&text, &sum](uint8_t b) {
        text += DIGITS[b >> 4];
        text += DIGITS[b & 0xF];
        sum += b;
    };
    text += DIGITS[(length >> 4) & 0xF];
    text += DIGITS[length & 0xF];
    for (unsigned i = width; i > 0; --i)
        byte(static_cast<uint8_t>(address >> (8 * (i - 1))));
    for (size_t i = 0; i < count; ++i)
        byte(data[i]);
    const uint8_t checksum = static_cast<uint8_t>(~sum);
    text += DIGITS[checksum >> 4];
    text += DIGITS[checksum & 0xF];
    text += '\n';
}

// Calls visit(address, bytes, count) for every data record with bytes, in record order; stops
// at the first failure and returns it.
template <typename Visit> KvErr ForEachDataRecord(const KvHexFile& hex, Visit visit) {
    for (size_t i = 0; i < hex.LineCount(); ++i) {
        uint32_t address = 0;
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        if (!hex.GetData(i, address, bytes, count) || count == 0)
            continue;
        KvErr err = visit(address, bytes, count);
        if (!err.IsOK())
            return err;
    }
    return KvErr();
}

// Calls visit(from, to, bytes) for the part of every data record within [start, end), in
// record order; `bytes` holds the record's byte at `from`.
template <typename Visit>
void ForEachRecordPart(const KvHexFile& hex, uint64_t start, uint64_t end, Visit visit) {
    ForEachDataRecord(hex, [&](uint32_t address, const uint8_t* bytes, size_t count) {
        const uint64_t from = std::max<uint64_t>(address, start);
        const uint64_t to = std::min<uint64_t>(uint64_t{address} + count, end);
        if (from < to)
            visit(from, to, bytes + (from - address));
        return KvErr();
    });
}

} // namespace

KvErr WriteSrecFile(const KvHexFile& hex, const std::string& header, uint64_t entry,
                    binforge::OutputFile& output) {
    if (entry > 0xFFFFFFFFu)
        return KvErr(KvErr::FAILURE,
                     L"the entry address 0x%llX lies at or above 4 GiB, which S-records cannot "
                     L"hold",
                     static_cast<unsigned long long>(entry));
    uint64_t highest = entry;
    for (size_t i = 0; i < hex.LineCount(); ++i) {
        uint32_t address = 0;
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        if (hex.GetData(i, address, bytes, count) && count != 0)
            highest = std::max<uint64_t>(highest, uint64_t{address} + count - 1);
    }
    unsigned width = 4;
    char dataType = '3';
    char endType = '7';
    if (highest <= 0xFFFF) {
        width = 2;
        dataType = '1';
        endType = '9';
    } else if (highest <= 0xFFFFFF) {
        width = 3;
        dataType = '2';
        endType = '8';
    }

    std::string text;
    text.reserve(FLUSH_SIZE + 256);
    const size_t headerBytes = std::min(header.size(), MAX_HEADER_BYTES);
    AppendRecord(text, '0', 2, 0, reinterpret_cast<const uint8_t*>(header.data()), headerBytes);
    KvErr err = ForEachDataRecord(hex, [&](uint32_t address, const uint8_t* bytes, size_t count) {
        AppendRecord(text, dataType, width, address, bytes, count);
        if (text.size() < FLUSH_SIZE)
            return KvErr();
        KvErr written = output.Write(text.data(), text.size());
        text.clear();
        return written;
    });
    if (!err.IsOK())
        return err;
    AppendRecord(text, endType, width, static_cast<uint32_t>(entry), nullptr, 0);
    return output.Write(text.data(), text.size());
}

KvErr ForEachBinaryImage(const KvHexFile& hex, const std::vector<MemoryTriple>& mems,
                         uint8_t fillByte,
                         const std::function<KvErr(const BinaryImage&, size_t count)>& visit) {
    // Every binary's memory and extent first, without bytes: the count names the files, and a
    // binary too large is refused before any is made.
    struct Extent {
        size_t memory;
        uint64_t start;
        uint64_t stop;
    };
    std::vector<Extent> extents;
    for (size_t m = 0; m < mems.size(); ++m) {
        const uint64_t start = std::get<0>(mems[m]);
        const uint64_t end = start + std::get<1>(mems[m]); // one past the memory
        const uint64_t row = std::get<2>(mems[m]);
        if (start > 0xFFFFFFFFu)
            continue; // no HEX record lies there
        // The last byte of the memory that a record holds.
        bool any = false;
        uint64_t last = 0;
        ForEachRecordPart(hex, start, end, [&](uint64_t, uint64_t to, const uint8_t*) {
            any = true;
            last = std::max(last, to - 1);
        });
        if (!any)
            continue;
        // The binary ends with the row of its last byte, as the HEX rows do.
        uint64_t stop = last + 1;
        if (row != 0 && stop % row != 0)
            stop += row - stop % row;
        stop = std::min(stop, end);
        if (stop - start > MAX_BINARY_SIZE)
            return KvErr(KvErr::FAILURE,
                         L"the binary of memory %zu from 0x%08llX would be 0x%llX bytes, more than "
                         L"0x%llX",
                         m, static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(stop - start),
                         static_cast<unsigned long long>(MAX_BINARY_SIZE));
        extents.push_back({m, start, stop});
    }
    // Then one binary at a time, its bytes released before the next is made.
    for (const Extent& e : extents) {
        BinaryImage image;
        image.memory = e.memory;
        image.start = static_cast<uint32_t>(e.start);
        binforge::AssignLarge(image.bytes, static_cast<size_t>(e.stop - e.start), fillByte);
        // Later records win where records overlap, as they do when a device is programmed.
        ForEachRecordPart(
            hex, e.start, e.stop, [&](uint64_t from, uint64_t to, const uint8_t* bytes) {
                std::copy(bytes, bytes + (to - from),
                          image.bytes.begin() + static_cast<std::ptrdiff_t>(from - e.start));
            });
        KvErr err = visit(image, extents.size());
        if (!err.IsOK())
            return err;
    }
    return KvErr();
}

KvErr MakeBinaryImages(const KvHexFile& hex, const std::vector<MemoryTriple>& mems,
                       uint8_t fillByte, std::vector<BinaryImage>& images) {
    images.clear();
    return ForEachBinaryImage(hex, mems, fillByte, [&images](const BinaryImage& image, size_t) {
        images.push_back(image);
        return KvErr();
    });
}

} // namespace fwpost
