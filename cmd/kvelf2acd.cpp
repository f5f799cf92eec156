#include "cmd/kvelf2acd.h"

#include "cmd/kvmemorymap.h"
#include "cmd/kvnames.h"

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

// Largest span of one memory that is cut into rows; far beyond any device's memory.
constexpr uint64_t MAX_MEMORY_SPAN = 0x4000000;

// Appends the rows of one memory's span lowest..highest. The last row is completed with the
// fill byte; the row starting at `skip` (when given) is left out.
KvErr AppendRows(const KvElfFile& file, const BoundsTriple& bounds, uint8_t fillByte, bool haveSkip,
                 uint32_t skip, Rows& rows) {
    const uint32_t lowest = std::get<0>(bounds);
    const uint32_t highest = std::get<1>(bounds);
    const uint32_t rowSize = std::get<2>(bounds);

    // 64-bit, so a span of the whole address space cannot wrap to zero.
    const uint64_t span = uint64_t{highest} - lowest + 1;
    const uint64_t rowCount = (span + rowSize - 1) / rowSize;
    // The rows are built in memory at once; damaged memory symbols or segment addresses could
    // ask for gigabytes.
    if (rowCount * rowSize > MAX_MEMORY_SPAN)
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the data from 0x%08X to 0x%08X in rows of 0x%X bytes is larger than "
                     L"0x%llX bytes. Cannot generate acd2 file",
                     lowest, highest, rowSize, static_cast<unsigned long long>(MAX_MEMORY_SPAN));
    std::vector<uint8_t> buffer(rowCount * rowSize, fillByte);
    KvErr err = GetMemoryData(file, buffer, lowest, highest, 0);
    if (!err.IsOK())
        return err;

    for (uint64_t k = 0; k < rowCount; ++k) {
        const uint32_t address = lowest + static_cast<uint32_t>(k * rowSize);
        if (haveSkip && address == skip)
            continue;
        auto first = buffer.begin() + static_cast<std::ptrdiff_t>(k * rowSize);
        rows.push_back(std::make_unique<KvACD2FileLine>(
            address, std::vector<uint8_t>(first, first + rowSize), false));
    }
    return KvErr();
}

} // namespace

KvErr elf2acd(const KvElfFile& file, uint8_t fillByte, const std::wstring& iv,
              std::unique_ptr<KvZenoACD2File>& acd) {
    const std::vector<MemoryTriple> mems = GetMemories(file);
    if (mems.empty())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: no symbols __kv_memory_N_start, __kv_memory_N_length, or "
                     L"__kv_memory_N_row_size found. Cannot generate acd2 file");

    GElf_Sym sym;
    GElf_Sym other;
    const bool haveBootMeta = file.GetSymbol(SYM_NAME_BTLDR_META_START, &sym) &&
                              file.GetSymbol(SYM_NAME_BTLDR_META_LEN, &other);
    const uint32_t bootMetaRow = haveBootMeta ? static_cast<uint32_t>(sym.st_value) : 0;

    std::wstring appInfo;
    if (file.GetSymbol(SYM_NAME_APP_VERIFY_START, &sym) &&
        file.GetSymbol(SYM_NAME_APP_VERIFY_LEN, &other)) {
        appInfo = binforge::format_wide(L"APPINFO:0x%llx,0x%llx",
                                        static_cast<unsigned long long>(sym.st_value),
                                        static_cast<unsigned long long>(other.st_value));
    }

    // One memory at a time, so a memory that cannot be cut into rows can be named.
    Rows rows;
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
            KvErr err = AppendRows(file, bounds, fillByte, haveBootMeta, bootMetaRow, rows);
            if (!err.IsOK())
                return err;
        }
    }

    GElf_Sym appId;
    GElf_Sym productId;
    if (!file.GetSymbol(SYM_NAME_APP_ID, &appId) ||
        !file.GetSymbol(SYM_NAME_PRODUCT_ID, &productId))
        return KvErr(KvErr::FAILURE, L"ERROR: could not find app/product symbols");

    GElf_Sym checksumType;
    const uint8_t checksum = file.GetSymbol(SYM_NAME_CHECKSUM_TYPE, &checksumType)
                                 ? static_cast<uint8_t>(checksumType.st_value)
                                 : 0;

    Elf_Scn* scn = binforge::elf::GetSectionEx(&file, binforge::elf::META_SECTION);
    Elf_Data* data = scn ? file.GetFirstData(scn) : nullptr;
    if (!data || !data->d_buf || data->d_size < META_MIN_SIZE)
        return KvErr(KvErr::FAILURE, L"ERROR: %ls: section %ls not found", file.m_fileName.c_str(),
                     L".kvmeta");
    const uint8_t* meta = static_cast<const uint8_t*>(data->d_buf);
    // The field is stored big-endian; the header shows it as read little-endian.
    const uint32_t deviceId = uint32_t{meta[2]} | uint32_t{meta[3]} << 8 | uint32_t{meta[4]} << 16 |
                              uint32_t{meta[5]} << 24;

    acd = std::make_unique<KvZenoACD2File>(
        1, deviceId, meta[6], checksum, static_cast<uint8_t>(appId.st_value),
        static_cast<uint32_t>(productId.st_value), std::move(rows), iv, appInfo);
    return KvErr();
}

} // namespace fwpost
