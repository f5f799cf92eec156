// Stores the image checksum in .kvchecksum and .kvmeta.
#include "sign/kvmetachecksum.h"

#include "convert/kvmemorymap.h"
#include "elf/elfmeta.h"
#include "elf/elfxx.h"

namespace fwpost {

namespace {
// The summed window runs from APP_FLASH_ADDR for this many bytes (1 MiB), so its last address is
// APP_FLASH_ADDR + 0xFFFFF.
constexpr uint64_t APP_FLASH_CHECKSUM_LENGTH = 0x100000;
}

namespace {

// A checksum or metadata section inside the summed window or a programmable memory would be
// written to the HEX file twice (once with the memory, once by name) and would change the sum
// it stores. Refused, before anything is stored.
binforge::KvErr CheckStoredSectionPlaces(const binforge::elf::KvElfFile& file) {
    using namespace binforge::elf;
    // Read once and reused for both sections; an image without declared memories is checked
    // against the window alone.
    const std::vector<MemoryTriple> memories = GetMemories(file);
    for (const char* name : {CHECKSUM_SECTION, META_SECTION}) {
        Elf_Scn* scn = GetSectionEx(&file, name);
        GElf_Shdr shdr;
        // A section that is absent, has no readable header or is empty stores nothing, so it
        // cannot overlap anything.
        if (scn == nullptr || !file.GetShdr(scn, &shdr).IsOK() || shdr.sh_size == 0)
            continue;
        // Differences, so ranges at the top of the address space cannot wrap.
        auto meets = [&shdr](uint64_t start, uint64_t length) {
            // Example: a section at 0x1000 of 0x10 bytes and a range at 0x1008 of 0x100 bytes give
            // 0x1008 - 0x1000 = 8 < 0x10, so they meet. A zero-length range never meets.
            return length != 0 && (shdr.sh_addr >= start ? shdr.sh_addr - start < length
                                                         : start - shdr.sh_addr < shdr.sh_size);
        };
        const std::wstring wide = binforge::str_to_wstr(name);
        if (meets(APP_FLASH_ADDR, APP_FLASH_CHECKSUM_LENGTH))
            return binforge::KvErr(
                binforge::KvErr::FAILURE,
                L"section %ls at 0x%08llX lies in the checksum window 0x%08llX..0x%08llX; place it "
                L"outside the window and every programmable memory",
                wide.c_str(), static_cast<unsigned long long>(shdr.sh_addr),
                static_cast<unsigned long long>(APP_FLASH_ADDR),
                static_cast<unsigned long long>(APP_FLASH_ADDR + APP_FLASH_CHECKSUM_LENGTH - 1));
        // The first overlapping memory ends the check with its own address and size in the
        // message.
        for (const MemoryTriple& memory : memories) {
            if (meets(std::get<0>(memory), std::get<1>(memory)))
                return binforge::KvErr(
                    binforge::KvErr::FAILURE,
                    L"section %ls at 0x%08llX lies in the memory at 0x%08llX of 0x%llX bytes; "
                    L"place it outside the checksum window and every programmable memory",
                    wide.c_str(), static_cast<unsigned long long>(shdr.sh_addr),
                    static_cast<unsigned long long>(std::get<0>(memory)),
                    static_cast<unsigned long long>(std::get<1>(memory)));
        }
    }
    return binforge::KvErr();
}

} // namespace

// Refuses a misplaced checksum or metadata section before anything is computed or stored, so a
// refused image is left unchanged. The sum is taken over the segment bytes as they lie now. It is
// safe to store it afterwards because the placement check keeps both sections outside the summed
// window.
binforge::KvErr StoreImageChecksums(binforge::elf::KvElfFile& file, uint8_t fillByte) {
    using namespace binforge::elf;
    binforge::KvErr placed = CheckStoredSectionPlaces(file);
    if (!placed.IsOK())
        return placed;
    const uint32_t checksum =
        ComputeChecksumFromElf(file, APP_FLASH_ADDR, APP_FLASH_CHECKSUM_LENGTH, fillByte);
    binforge::KvErr err = StoreMetaChecksums(&file, checksum);
    // The headers are rebuilt only when storing succeeded, and the first failure is what the
    // caller gets.
    if (err.IsOK())
        err = AdjustHeaders(&file, false, 0xFFFFFFFF, true);
    return err;
}

binforge::KvErr ExpectedLoadImage(const binforge::elf::KvElfFile& input,
                                  const std::vector<std::string>& stored,
                                  binforge::elf::LoadImage* image,
                                  std::vector<binforge::elf::LoadImage::Label>* exempt) {
    using namespace binforge::elf;
    // Starts from every byte the input's headers load, then takes bytes out and collects exempt
    // ranges, without changing the input.
    binforge::KvErr err = SectionLoadImage(input, image);
    if (!err.IsOK())
        return err;
    // Each section that RebuildUnloads reports as dropped from the loaded set is erased, because
    // the written image will not load it.
    for (const LoadImage::Label& range :
         SectionLoadRanges(input, [&input](const std::string&, const GElf_Shdr& shdr) {
             return RebuildUnloads(input, shdr);
         }))
        image->Erase(range.address, range.size);
    std::vector<LoadImage::Label> ranges =
        SectionLoadRanges(input, [&stored](const std::string& name, const GElf_Shdr&) {
            for (const std::string& wanted : stored) {
                if (CompareSecnNameEx(name, wanted) == 0)
                    return true;
            }
            return false;
        });
    // Appended, so ranges already in *exempt are kept; on a SectionLoadImage failure *exempt is
    // not touched.
    exempt->insert(exempt->end(), ranges.begin(), ranges.end());
    return err;
}

binforge::KvErr PopulateSectionsKvmetaKvchecksum(const std::wstring& elfFile, uint8_t fillByte) {
    binforge::elf::KvElfFile file(elfFile);
    binforge::KvErr err = file.Read(true);
    if (err.IsOK())
        err = StoreImageChecksums(file, fillByte);
    if (err.IsOK())
        err = file.Write();
    // Cleanup runs on every path, including after a failed Read, StoreImageChecksums or Write.
    file.Cleanup();
    return err;
}

} // namespace fwpost
