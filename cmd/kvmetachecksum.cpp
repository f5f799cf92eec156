/*
 * Reads an image, computes a checksum over a window of application flash using the given fill
 * byte, stores it through StoreMetaChecksums, rebuilds the headers and writes the image back; each
 * step runs only if the previous one succeeded.
 */
#include "cmd/kvmetachecksum.h"

#include "elf/elfmeta.h"
#include "elf/elfxx.h"

namespace fwpost {

namespace {
// 0x100000 bytes (1 MiB) from APP_FLASH_ADDR.
constexpr uint64_t APP_FLASH_CHECKSUM_LENGTH = 0x100000;
}

binforge::KvErr PopulateSectionsKvmetaKvchecksum(const std::wstring& elfFile, uint8_t fillByte) {
    using namespace binforge::elf;
    KvElfFile file(elfFile);
    binforge::KvErr err = file.Read(true);
    if (err.IsOK()) {
        uint32_t checksum =
            ComputeChecksumFromElf(file, APP_FLASH_ADDR, APP_FLASH_CHECKSUM_LENGTH, fillByte);
        err = StoreMetaChecksums(&file, checksum);
    }
    if (err.IsOK())
        err = AdjustHeaders(&file, false, 0xFFFFFFFF, true);
    if (err.IsOK())
        err = file.Write();
    // Runs on success and on failure alike, before the first error is returned.
    file.Cleanup();
    return err;
}

} // namespace fwpost
