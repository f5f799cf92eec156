#include "convert/kvelf2acd.h"

#include "convert/kvmemorymap.h"
#include "elf/kvnames.h"

#include <algorithm>
#include <vector>

namespace fwpost {

using binforge::KvErr;
using binforge::elf::KvElfFile;
using binforge::hex::KvACD2FileLine;
using binforge::hex::KvZenoACD2File;

namespace {

using Rows = std::vector<std::unique_ptr<KvACD2FileLine>>;

// .kvmeta holds the device identifier at bytes 2..5 and its revision at byte 6.
constexpr size_t META_MIN_SIZE = 12;

// Largest span of one memory that is cut into rows. The rows are streamed, so this bounds the
// output file rather than memory: damaged memory symbols or segment addresses could ask for
// gigabytes of fill rows.
constexpr uint64_t MAX_MEMORY_SPAN = 0x40000000;

// Rows read from the image at once when streaming: the window is reused, and kept small so
// that it stays in cache and its first touch costs few page faults.
constexpr uint64_t WINDOW_BYTES = 256 << 10;

uint64_t RowCount(const BoundsTriple& bounds) {
    // 64-bit, so a span of the whole address space cannot wrap to zero.
    const uint64_t span = uint64_t{std::get<1>(bounds)} - std::get<0>(bounds) + 1;
    return (span + std::get<2>(bounds) - 1) / std::get<2>(bounds);
}

KvErr CheckSpan(const BoundsTriple& bounds) {
    const uint32_t rowSize = std::get<2>(bounds);
    if (RowCount(bounds) * rowSize > MAX_MEMORY_SPAN)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the data from 0x%08X to 0x%08X in rows of 0x%X bytes is larger than "
                     L"0x%llX bytes. Cannot generate acd2 file",
                     std::get<0>(bounds), std::get<1>(bounds), rowSize,
                     static_cast<unsigned long long>(MAX_MEMORY_SPAN));
    return KvErr();
}

} // namespace

KvErr GetACD2Layout(const KvElfFile& file, ACD2Layout& layout) {
    const std::vector<MemoryTriple> mems = GetMemories(file);
    if (mems.empty())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: no symbols __kv_memory_N_start, __kv_memory_N_length, or "
                     L"__kv_memory_N_row_size found. Cannot generate acd2 file");

    GElf_Sym sym;
    GElf_Sym other;
    layout.haveSkip = file.GetSymbol(SYM_NAME_BTLDR_META_START, &sym) &&
                      file.GetSymbol(SYM_NAME_BTLDR_META_LEN, &other);
    layout.skip = layout.haveSkip ? static_cast<uint32_t>(sym.st_value) : 0;

    layout.appInfo.clear();
    if (file.GetSymbol(SYM_NAME_APP_VERIFY_START, &sym) &&
        file.GetSymbol(SYM_NAME_APP_VERIFY_LEN, &other)) {
        layout.appInfo = binforge::format_wide(L"APPINFO:0x%llx,0x%llx",
                                               static_cast<unsigned long long>(sym.st_value),
                                               static_cast<unsigned long long>(other.st_value));
    }

    // One memory at a time, so a memory that cannot be cut into rows can be named.
    layout.spans.clear();
    for (size_t n = 0; n < mems.size(); ++n) {
        for (const BoundsTriple& bounds : GetBounds(file, {mems[n]})) {
            if (std::get<2>(bounds) == 0)
                return KvErr(KvErr::FAILURE,
                             L"ERROR: %s is 0, so memory %u cannot be cut into rows. Cannot "
                             L"generate acd2 file",
                             SymNameMemRowSize(static_cast<int>(n)).c_str(),
                             static_cast<unsigned>(n));
            // A row larger than its memory comes from a damaged symbol; it would make one
            // enormous line.
            if (std::get<2>(mems[n]) > std::get<1>(mems[n]))
                return KvErr(KvErr::FAILURE,
                             L"ERROR: %s (0x%llX) is larger than memory %u (0x%llX bytes). Cannot "
                             L"generate acd2 file",
                             SymNameMemRowSize(static_cast<int>(n)).c_str(),
                             static_cast<unsigned long long>(std::get<2>(mems[n])),
                             static_cast<unsigned>(n),
                             static_cast<unsigned long long>(std::get<1>(mems[n])));
            KvErr err = CheckSpan(bounds);
            if (!err.IsOK())
                return err;
            layout.spans.push_back(bounds);
        }
    }

    GElf_Sym appId;
    GElf_Sym productId;
    if (!file.GetSymbol(SYM_NAME_APP_ID, &appId) ||
        !file.GetSymbol(SYM_NAME_PRODUCT_ID, &productId))
        return KvErr(KvErr::FAILURE, L"ERROR: could not find app/product symbols");

    GElf_Sym checksumType;
    layout.checksumType = file.GetSymbol(SYM_NAME_CHECKSUM_TYPE, &checksumType)
                              ? static_cast<uint8_t>(checksumType.st_value)
                              : 0;

    Elf_Scn* scn = binforge::elf::GetSectionEx(&file, binforge::elf::META_SECTION);
    Elf_Data* data = scn ? file.GetFirstData(scn) : nullptr;
    if (!data || !data->d_buf || data->d_size < META_MIN_SIZE)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls: section %ls not found", file.m_fileName.c_str(),
                     L".kvmeta");
    const uint8_t* meta = static_cast<const uint8_t*>(data->d_buf);
    // The field is stored big-endian; the header shows it as read little-endian.
    layout.deviceId = uint32_t{meta[2]} | uint32_t{meta[3]} << 8 | uint32_t{meta[4]} << 16 |
                      uint32_t{meta[5]} << 24;
    layout.deviceRevision = meta[6];
    layout.fileVersion = 1;
    layout.appId = static_cast<uint8_t>(appId.st_value);
    layout.productId = static_cast<uint32_t>(productId.st_value);
    return KvErr();
}

KvErr ForEachACD2Rows(const KvElfFile& file, const ACD2Layout& layout, uint8_t fillByte,
                      const std::function<KvErr(uint32_t, const uint8_t*, size_t, uint32_t)>& rows,
                      bool withBytes) {
    std::vector<uint8_t> buffer;
    for (const BoundsTriple& bounds : layout.spans) {
        const uint32_t lowest = std::get<0>(bounds);
        const uint32_t highest = std::get<1>(bounds);
        const uint32_t rowSize = std::get<2>(bounds);
        const uint64_t rowCount = RowCount(bounds);
        const uint64_t perWindow = std::max<uint64_t>(1, WINDOW_BYTES / rowSize);
        for (uint64_t first = 0; first < rowCount; first += perWindow) {
            const uint64_t count = std::min(perWindow, rowCount - first);
            // Bytes past the span's highest address stay fill, as in one buffer for the span.
            const uint64_t from = uint64_t{lowest} + first * rowSize;
            const uint64_t to = std::min<uint64_t>(from + count * rowSize - 1, highest);
            KvErr err;
            if (withBytes) {
                buffer.assign(count * rowSize, fillByte);
                err = GetMemoryData(file, buffer, static_cast<uint32_t>(from),
                                    static_cast<uint32_t>(to), 0);
                if (!err.IsOK())
                    return err;
            }
            // Runs of rows between left-out rows go out together.
            uint64_t run = 0;
            for (uint64_t k = 0; k <= count; ++k) {
                const bool skipped =
                    k < count && layout.haveSkip &&
                    static_cast<uint32_t>(lowest + (first + k) * rowSize) == layout.skip;
                if (k < count && !skipped)
                    continue;
                if (k > run) {
                    err =
                        rows(static_cast<uint32_t>(lowest + (first + run) * rowSize),
                             buffer.data() + run * rowSize, static_cast<size_t>(k - run), rowSize);
                    if (!err.IsOK())
                        return err;
                }
                run = k + 1;
            }
        }
    }
    return KvErr();
}

KvErr elf2acd(const KvElfFile& file, uint8_t fillByte, const std::wstring& iv,
              std::unique_ptr<KvZenoACD2File>& acd) {
    ACD2Layout layout;
    KvErr err = GetACD2Layout(file, layout);
    if (!err.IsOK())
        return err;

    Rows rows;
    err = ForEachACD2Rows(
        file, layout, fillByte,
        [&rows](uint32_t address, const uint8_t* bytes, size_t count, uint32_t rowSize) {
            for (size_t k = 0; k < count; ++k) {
                const uint8_t* row = bytes + k * rowSize;
                rows.push_back(std::make_unique<KvACD2FileLine>(
                    address + static_cast<uint32_t>(k * rowSize),
                    std::vector<uint8_t>(row, row + rowSize), false));
            }
            return KvErr();
        });
    if (!err.IsOK())
        return err;

    acd = std::make_unique<KvZenoACD2File>(layout.fileVersion, layout.deviceId,
                                           layout.deviceRevision, layout.checksumType, layout.appId,
                                           layout.productId, std::move(rows), iv, layout.appInfo);
    return KvErr();
}

} // namespace fwpost
