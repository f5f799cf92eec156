/*
 * Seals each table-of-contents section the image has with a CRC-16/CCITT-FALSE over all but its
 * last four bytes. Of those four, the first two are left as linked and the last two take the CRC.
 * A present section that is too short or has no data ends the run with an error.
 */
#include "crypto/kvcrc.h"
#include "elf/kvnames.h"
#include "sign/kvsign.h"

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {
// Layout of a table-of-contents section of n bytes: [0, n - 4) covered, [n - 4, n - 2) kept as
// linked, [n - 2, n) the CRC, least significant byte first.
constexpr size_t TOC_TRAILER = 4;
// At least one covered byte plus the four-byte trailer.
constexpr unsigned TOC_MIN_SIZE = 5;
} // namespace

KvErr PatchTableOfContents(KvElfFile* file) {
    // Both names are tried, and an image may have none, one or both sealed.
    for (const char* name : {SEC_NAME_TOC_PART2, SEC_NAME_RTOC_PART2}) {
        Elf_Scn* scn = binforge::elf::GetSectionEx(file, name);
        if (scn == nullptr)
            continue;
        const std::wstring wname = binforge::str_to_wstr(name);

        Elf_Data* data = file->GetFirstData(scn);
        if (data == nullptr) {
            return KvErr(KvErr::FAILURE, L"%ls: elf_getdata() failed: %ls.",
                         file->m_fileName.c_str(), binforge::elf::ElfErrorText().c_str());
        }
        if (data->d_size < TOC_MIN_SIZE)
            return KvErr(KvErr::FAILURE,
                         L"Failed to patch TOC: section %ls contains fewer than %u bytes",
                         wname.c_str(), TOC_MIN_SIZE);
        if (data->d_buf == nullptr)
            return KvErr(KvErr::FAILURE,
                         L"Failed to compute checksum: Section %ls has space allocated, but no "
                         L"data. Check .ld file",
                         wname.c_str());

        uint8_t* bytes = static_cast<uint8_t*>(data->d_buf);
        const size_t n = data->d_size;
        // Example: n = 16 covers bytes 0..11, keeps 12..13 and stores the CRC in 14..15.
        const uint16_t crc =
            ComputeCRC16CCITT(std::vector<uint8_t>(bytes, bytes + (n - TOC_TRAILER)));
        // A CRC of 0xABCD is stored as CD AB.
        bytes[n - 2] = static_cast<uint8_t>(crc & 0xFF);
        bytes[n - 1] = static_cast<uint8_t>(crc >> 8);
        binforge::print_out(L"Calculated and stored CRC-16-CCITT over section " + wname + L"\n");
        file->DirtyData(data);
    }
    return KvErr();
}

} // namespace cmd
} // namespace fwpost
