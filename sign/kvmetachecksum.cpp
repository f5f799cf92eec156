// Stores the image checksum in .kvchecksum and .kvmeta.
#include "sign/kvmetachecksum.h"

#include "elf/elfmeta.h"
#include "elf/elfxx.h"

namespace fwpost {

namespace {
constexpr uint64_t APP_FLASH_CHECKSUM_LENGTH = 0x100000;
}

binforge::KvErr StoreImageChecksums(binforge::elf::KvElfFile& file, uint8_t fillByte) {
    using namespace binforge::elf;
    const uint32_t checksum =
        ComputeChecksumFromElf(file, APP_FLASH_ADDR, APP_FLASH_CHECKSUM_LENGTH, fillByte);
    binforge::KvErr err = StoreMetaChecksums(&file, checksum);
    if (err.IsOK())
        err = AdjustHeaders(&file, false, 0xFFFFFFFF, true);
    return err;
}

binforge::KvErr PopulateSectionsKvmetaKvchecksum(const std::wstring& elfFile, uint8_t fillByte) {
    binforge::elf::KvElfFile file(elfFile);
    binforge::KvErr err = file.Read(true);
    if (err.IsOK())
        err = StoreImageChecksums(file, fillByte);
    if (err.IsOK())
        err = file.Write();
    file.Cleanup();
    return err;
}

} // namespace fwpost
