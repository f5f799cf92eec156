// An image into Intel HEX rows, and the step that puts an image and its HEX file in place
// together.
#include "convert/kvelf2hex.h"

#include "convert/kvimagefiles.h"

#include "support/fileutil.h"
#include "support/limits.h"
#include "support/outputfile.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

namespace fwpost {

using binforge::KvErr;
using binforge::elf::KvElfFile;
using binforge::hex::KvHexFile;

namespace {

constexpr uint64_t HEX_ADDRESS_LIMIT = 0x100000000ull;

KvErr CheckRegionSize(uint32_t address, uint32_t size) {
    // The region is built in memory at once; damaged memory symbols or segment addresses could
    // ask for gigabytes.
    if (size > binforge::MAX_ROW_BYTES)
        return KvErr(KvErr::FAILURE,
                     L"The region at 0x%08X of 0x%X bytes is larger than 0x%llX bytes", address,
                     size, static_cast<unsigned long long>(binforge::MAX_ROW_BYTES));
    return KvErr();
}

// Hands the text to the output file in large pieces as the model renders it: the text of an
// image is nearly three times its size and is never held whole.
class OutputFileBuffer : public std::streambuf {
public:
    explicit OutputFileBuffer(binforge::OutputFile& file) : m_file(file), m_buffer(1 << 20) {
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }
    // Hands over the first failure of the output file (success when none).
    KvErr TakeStatus() { return std::move(m_status); }
    bool Failed() const { return !m_status.IsOK(); }

protected:
    int_type overflow(int_type c) override {
        if (!Drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Drain() ? 0 : -1; }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        if (count < static_cast<std::streamsize>(m_buffer.size()))
            return std::streambuf::xsputn(text, count);
        // A large piece goes straight to the file.
        if (!Drain())
            return 0;
        m_status = m_file.Write(text, static_cast<size_t>(count));
        return m_status.IsOK() ? count : 0;
    }

private:
    bool Drain() {
        const size_t count = static_cast<size_t>(pptr() - pbase());
        if (count != 0 && m_status.IsOK())
            m_status = m_file.Write(pbase(), count);
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
        return m_status.IsOK();
    }

    binforge::OutputFile& m_file;
    std::vector<char> m_buffer;
    KvErr m_status;
};

KvErr RenderHexFile(const KvHexFile& hex, binforge::OutputFile& output) {
    OutputFileBuffer buffer(output);
    std::ostream text(&buffer);
    KvErr err = hex.Write(text);
    text.flush();
    // The output file's own failure says more than the stream's.
    if (buffer.Failed())
        err = buffer.TakeStatus();
    return err;
}

} // namespace

void FailHexFile(const std::wstring& hexFile, const KvErr& err) {
    // An older HEX file under this name would pass for the output of this run.
    binforge::RemoveStaleOutput(hexFile);
    binforge::errx(1, L"Failed to generate %ls: %ls", hexFile.c_str(), err.m_message.c_str());
}

namespace {

// Ends a run whose outputs are left as they were: nothing to remove.
[[noreturn]] void Refuse(const KvErr& err) {
    binforge::errx(1, L"%ls", err.m_message.c_str());
}

// The S0 header of an S-record file: the name it is written under, without its directory.
std::string SrecHeader(const std::wstring& file) {
    const std::string name = binforge::wstr_to_str(file);
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

void CommitImageOutputs(KvElfFile& image, binforge::OutputFile& imageOutput,
                        const ImageFileNames& files, uint8_t fillByte) {
    binforge::OutputFile hexOutput;
    binforge::OutputFile srecOutput;
    // What each binary holds, for the report; the bytes are written and let go one at a time.
    struct BinaryWritten {
        size_t memory;
        uint32_t start;
        size_t size;
    };
    std::vector<BinaryWritten> bins;
    std::vector<std::wstring> binNames;
    std::vector<std::unique_ptr<binforge::OutputFile>> binOutputs;
    if (!files.hex.empty() || !files.srec.empty() || !files.bin.empty()) {
        // One set of records serves every form, so they cannot differ.
        KvHexFile hex;
        const std::wstring& first = !files.hex.empty()    ? files.hex
                                    : !files.srec.empty() ? files.srec
                                                          : files.bin;
        const std::vector<MemoryTriple> mems = ImageMemories(image);
        KvErr err = BuildHexModel(image, mems, fillByte, hex);
        if (!err.IsOK())
            FailHexFile(first, err);
        if (!files.hex.empty()) {
            err = hexOutput.Open(files.hex);
            if (err.IsOK())
                err = RenderHexFile(hex, hexOutput);
            if (!err.IsOK())
                FailHexFile(files.hex, err);
        }
        if (!files.srec.empty()) {
            err = srecOutput.Open(files.srec);
            if (err.IsOK())
                err = WriteSrecFile(hex, SrecHeader(files.srec), image.m_ehdr.e_entry, srecOutput);
            if (!err.IsOK())
                FailHexFile(files.srec, err);
        }
        if (!files.bin.empty()) {
            std::wstring failedName = files.bin;
            bool refused = false;
            err =
                ForEachBinaryImage(hex, mems, fillByte, [&](const BinaryImage& bin, size_t count) {
                    binNames.push_back(binforge::BinaryFileName(files.bin, bin.memory, count > 1));
                    failedName = binNames.back();
                    // Known only now: how many binaries there are and what they are called.
                    KvErr named = CheckBinaryNames(files, binNames.back(), count);
                    if (!named.IsOK()) {
                        refused = true;
                        return named;
                    }
                    binOutputs.push_back(std::make_unique<binforge::OutputFile>());
                    KvErr written = binOutputs.back()->Open(binNames.back());
                    if (written.IsOK())
                        written = binOutputs.back()->Write(bin.bytes.data(), bin.bytes.size());
                    bins.push_back({bin.memory, bin.start, bin.bytes.size()});
                    return written;
                });
            if (!err.IsOK() && refused)
                Refuse(err);
            if (!err.IsOK())
                FailHexFile(failedName, err);
        }
    }
    image.Cleanup();
    // Every output is complete: they are put in place together, as one commit.
    std::vector<binforge::OutputFile*> outputs = {&imageOutput};
    std::vector<std::wstring> names = {imageOutput.Target()};
    if (!files.hex.empty()) {
        outputs.push_back(&hexOutput);
        names.push_back(files.hex);
    }
    if (!files.srec.empty()) {
        outputs.push_back(&srecOutput);
        names.push_back(files.srec);
    }
    for (size_t i = 0; i < binOutputs.size(); ++i) {
        outputs.push_back(binOutputs[i].get());
        names.push_back(binNames[i]);
    }
    size_t failed = 0;
    KvErr err = binforge::CommitOutputs(outputs, &failed);
    if (!err.IsOK()) {
        // Nothing was put in place, or all of it was taken back: every file stays as it was.
        if (failed == 0)
            Refuse(err);
        Refuse(KvErr(KvErr::FAILURE, L"Failed to generate %ls: %ls", names[failed].c_str(),
                     err.m_message.c_str()));
    }
    for (size_t i = 0; i < bins.size(); ++i)
        binforge::print_out(binforge::format_wide(
            L"Binary file %ls: memory %zu, start 0x%08X, %zu bytes\n", binNames[i].c_str(),
            bins[i].memory, bins[i].start, bins[i].size));
}

KvErr CheckBinaryNames(const ImageFileNames& files, const std::wstring& name, size_t count) {
    if (count > 1 && binforge::IsStreamOutput(binforge::IdentifyFile(files.bin)))
        return KvErr(KvErr::FAILURE,
                     L"Cannot write %ls: the image gives %zu binary files, and a device, FIFO or "
                     L"descriptor takes only one",
                     files.bin.c_str(), count);
    if (name == files.bin)
        return KvErr(); // one binary, written under the name given: checked with the others
    const binforge::FileIdentity id = binforge::IdentifyFile(name);
    for (const auto& file : files.inUse)
        if (binforge::SameFileIdentity(id, binforge::IdentifyFile(file.second)))
            return KvErr(KvErr::FAILURE,
                         L"ERROR: the --bin file \"%ls\" is the same file as the %ls \"%ls\"",
                         name.c_str(), file.first.c_str(), file.second.c_str());
    return KvErr();
}

void GenerateHexFile(const std::wstring& elfFile, const std::wstring& hexFile, uint8_t fillByte) {
    KvElfFile file(elfFile);
    KvErr err = file.Read(false);
    if (!err.IsOK())
        binforge::errx(1, L"open of ELF file %ls failed: %ls", elfFile.c_str(),
                       err.m_message.c_str());

    err = elf2hex(file, hexFile, fillByte);
    if (!err.IsOK())
        FailHexFile(hexFile, err);
    file.Cleanup();
}

// Writes the text through an OutputFile, so no failure can leave a partial HEX file under the
// target name and a link or device there is written through.
KvErr elf2hex(const KvElfFile& file, const std::wstring& hexFile, uint8_t fillByte) {
    binforge::OutputFile output;
    KvErr err = output.Open(hexFile);
    if (err.IsOK())
        err = WriteHexFile(file, output, fillByte);
    if (err.IsOK())
        err = output.Commit();
    return err;
}

KvErr WriteHexFile(const KvElfFile& file, binforge::OutputFile& output, uint8_t fillByte) {
    KvHexFile hex;
    KvErr err = BuildHexModel(file, ImageMemories(file), fillByte, hex);
    if (!err.IsOK())
        return err;
    return RenderHexFile(hex, output);
}

std::vector<MemoryTriple> ImageMemories(const KvElfFile& file) {
    std::vector<MemoryTriple> mems = GetMemories(file);
    if (mems.empty())
        mems.emplace_back(DEFAULT_MEMORY_START, DEFAULT_MEMORY_LENGTH, DEFAULT_MEMORY_ROW_SIZE);
    return mems;
}

KvErr BuildHexModel(const KvElfFile& file, const std::vector<MemoryTriple>& mems, uint8_t fillByte,
                    KvHexFile& hex) {
    KvErr apart = CheckMemoriesApart(mems);
    if (!apart.IsOK())
        return apart;
    std::vector<binforge::MemoryDeclaration> declared;
    for (const MemoryTriple& memory : mems)
        declared.push_back({std::get<0>(memory), std::get<1>(memory), std::get<2>(memory)});
    KvErr rows = binforge::CheckRowsInMemories(declared);
    if (!rows.IsOK())
        return rows;
    // Intel HEX addresses end at 4 GiB; cut to 32 bits, higher bytes would land elsewhere.
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (!IsLoadableSegment(phdr))
            continue;
        for (const MemoryTriple& memory : mems) {
            if (SegmentOverlapsMemory(phdr, memory) &&
                phdr.p_paddr + phdr.p_filesz > HEX_ADDRESS_LIMIT)
                return KvErr(
                    KvErr::FAILURE,
                    L"the segment at 0x%llX lies at or above 4 GiB, which Intel HEX cannot "
                    L"address",
                    static_cast<unsigned long long>(phdr.p_paddr));
        }
    }

    const RegionLists groups = AlignRegionsToFullRows(GetUsedRegions(file, mems), mems);
    // Sized whole before any region is built: the file holds every group's rows.
    uint64_t total = 0;
    for (const std::vector<RegionPair>& memoryGroups : groups) {
        for (const RegionPair& group : memoryGroups) {
            KvErr err = CheckRegionSize(std::get<0>(group), std::get<1>(group));
            if (!err.IsOK())
                return err;
            total += std::get<1>(group);
        }
    }
    if (total > binforge::MAX_ROW_BYTES)
        return KvErr(KvErr::FAILURE,
                     L"The rows of all memories together, 0x%llX bytes, are more than 0x%llX bytes",
                     static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(binforge::MAX_ROW_BYTES));
    for (const std::vector<RegionPair>& memoryGroups : groups) {
        for (const RegionPair& group : memoryGroups) {
            KvErr err =
                GetAndAppendData(file, &hex, std::get<0>(group), std::get<1>(group), fillByte);
            if (!err.IsOK())
                return err;
        }
    }

    // The device programs these after the memories, in this order.
    static const struct {
        const char* name;
        uint32_t limit;
    } specials[] = {
        {binforge::elf::CHECKSUM_SECTION, binforge::elf::NO_SIZE_LIMIT},
        {binforge::elf::FLASHPROT_SECTION, binforge::elf::NO_SIZE_LIMIT},
        {binforge::elf::META_SECTION, binforge::elf::NO_SIZE_LIMIT},
        {binforge::elf::CHIPPROT_SECTION, 1},
    };
    for (const auto& special : specials) {
        KvErr err = binforge::elf::CopySectionToHex(file, &hex, special.name, special.limit);
        if (!err.IsOK())
            return err;
    }

    return KvErr();
}

RegionLists GetUsedRegions(const KvElfFile& file, const std::vector<MemoryTriple>& mems) {
    RegionLists regions;
    for (const MemoryTriple& memory : mems) {
        std::vector<RegionPair> list;
        for (const GElf_Phdr& phdr : file.m_phdrs) {
            if (IsLoadableSegment(phdr) && SegmentOverlapsMemory(phdr, memory))
                list.emplace_back(static_cast<uint32_t>(phdr.p_paddr),
                                  static_cast<uint32_t>(phdr.p_filesz));
        }
        regions.push_back(std::move(list));
    }
    return regions;
}

RegionLists AlignRegionsToFullRows(const RegionLists& regions,
                                   const std::vector<MemoryTriple>& mems) {
    RegionLists aligned;
    for (size_t m = 0; m < regions.size() && m < mems.size(); ++m) {
        const uint32_t rowSize = static_cast<uint32_t>(std::get<2>(mems[m]));
        std::vector<RegionPair> sorted = regions[m];
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const RegionPair& a, const RegionPair& b) {
                             return std::get<0>(a) < std::get<0>(b);
                         });

        std::vector<RegionPair> groups;
        uint32_t lowest = 0xFFFFFFFF;
        uint32_t highest = 0;
        for (size_t i = 0; i < sorted.size(); ++i) {
            const uint32_t address = std::get<0>(sorted[i]);
            const uint32_t size = std::get<1>(sorted[i]);
            const uint32_t rowStart = binforge::RoundToMultiple(address, rowSize, false);
            const uint32_t rowEnd = binforge::RoundToMultiple(address + size, rowSize, true);
            lowest = std::min(lowest, rowStart);
            highest = std::max(highest, rowEnd);
            // The next extent joins when it starts no later than this one's row end.
            if (i + 1 < sorted.size() && std::get<0>(sorted[i + 1]) <= rowEnd)
                continue;
            groups.emplace_back(lowest, highest - lowest);
            lowest = 0xFFFFFFFF;
            highest = 0;
        }
        aligned.push_back(std::move(groups));
    }
    return aligned;
}

namespace {

// The segments' bytes in [first, last] as pieces that point where the bytes lie in memory, when
// no two segments overlap there and each one's bytes lie in one block. False otherwise.
bool FindPieces(const KvElfFile& file, uint32_t first, uint32_t last,
                std::vector<KvHexFile::Piece>& pieces) {
    pieces.clear();
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        if (!SegmentBytesIn(phdr, first, last, lo, hi))
            continue;
        const uint8_t* bytes = file.PhdrBytes(phdr, lo - phdr.p_paddr, hi - lo + 1);
        if (bytes == nullptr)
            return false;
        pieces.push_back({static_cast<uint32_t>(lo), bytes, static_cast<size_t>(hi - lo + 1)});
    }
    std::stable_sort(
        pieces.begin(), pieces.end(),
        [](const KvHexFile::Piece& a, const KvHexFile::Piece& b) { return a.address < b.address; });
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (uint64_t{pieces[i - 1].address} + pieces[i - 1].count > pieces[i].address)
            return false; // later segments win where they overlap: built in a buffer instead
    }
    return true;
}

} // namespace

KvErr GetAndAppendData(const KvElfFile& file, KvHexFile* hex, uint32_t address, uint32_t size,
                       uint8_t fillByte) {
    if (size == 0)
        return KvErr();
    KvErr err = CheckRegionSize(address, size);
    if (!err.IsOK())
        return err;
    // An image held in memory lends its bytes to the HEX model instead of a copy.
    std::vector<KvHexFile::Piece> pieces;
    if (FindPieces(file, address, address + size - 1, pieces)) {
        hex->AppendPieces(address, size, pieces, fillByte);
        return KvErr();
    }
    std::vector<uint8_t> buffer;
    binforge::AssignLarge(buffer, size, fillByte);
    err = GetMemoryData(file, buffer, address, address + size - 1, 0);
    if (err.IsOK())
        hex->AppendData(address, std::move(buffer));
    return err;
}

} // namespace fwpost

namespace binforge {
namespace elf {

namespace {
// Special sections are device regions of at most this size.
constexpr uint64_t MAX_SPECIAL_SECTION_SIZE = 0x100000;
} // namespace

KvErr CopySectionToHex(const KvElfFile& file, hex::KvHexFile* hex, const std::string& name,
                       uint32_t sizeLimit) {
    Elf_Scn* scn = GetSectionEx(&file, name);
    if (scn == nullptr)
        return KvErr();

    GElf_Shdr shdr;
    KvErr err = file.GetShdr(scn, &shdr);
    if (!err.IsOK())
        return err;

    const std::wstring wideName = str_to_wstr(name);
    if (shdr.sh_size > MAX_SPECIAL_SECTION_SIZE)
        return KvErr(KvErr::FAILURE, L"Section %ls is too large (0x%llX)", wideName.c_str(),
                     static_cast<unsigned long long>(shdr.sh_size));

    if (shdr.sh_addr + shdr.sh_size > 0x100000000ull)
        return KvErr(
            KvErr::FAILURE,
            L"Section %ls at 0x%llX lies at or above 4 GiB, which Intel HEX cannot address",
            wideName.c_str(), static_cast<unsigned long long>(shdr.sh_addr));

    const bool limited = sizeLimit != NO_SIZE_LIMIT;
    const uint32_t address = static_cast<uint32_t>(shdr.sh_addr);
    const uint64_t count = limited && shdr.sh_size > sizeLimit ? sizeLimit : shdr.sh_size;

    std::vector<uint8_t> buffer(count, 0);
    if (count != 0) {
        err = file.ReadData(scn, 0, count, buffer.data());
        if (!err.IsOK())
            return KvErr(KvErr::FAILURE, L"Error reading section %ls: %ls", wideName.c_str(),
                         err.m_message.c_str());
    }
    if (limited)
        buffer.resize(sizeLimit, 0);

    if (!buffer.empty())
        hex->AppendData(address, std::move(buffer));
    return KvErr();
}

} // namespace elf
} // namespace binforge
