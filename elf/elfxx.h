#pragma once

// The ELF image model: one KvElfFile per open file, plus the free section helpers.
// Every header is held in the class-independent 64-bit form, so 32- and 64-bit files of
// either byte order are handled alike.

#include <cstdint>
#include <elf.h>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/kverr.h"
#include "support/noncopyable.h"

namespace binforge {
namespace elf {

// Well-known section names.
inline constexpr char CHECKSUM_SECTION[] = ".kvchecksum";
inline constexpr char META_SECTION[] = ".kvmeta";
inline constexpr char LOADERMETA_SECTION[] = ".kvloadermeta";
inline constexpr char KVBOOTLOADER_SECTION[] = ".kvbootloader";
inline constexpr char FLASHPROT_SECTION[] = ".kvflashprotect";
inline constexpr char CHIPPROT_SECTION[] = ".kvchipprotect";
inline constexpr char CONFIGECC_SECTION[] = ".kvconfigecc";
inline constexpr char CHECKSUM_EXCLUDE_SECTION[] = ".kv_checksum_exclude";
inline constexpr char LOADABLEMETA_SECTION[] = ".kvloadablemeta";
inline constexpr char LOADABLE1META_SECTION[] = ".kvloadable1meta";
inline constexpr char LOADABLE2META_SECTION[] = ".kvloadable2meta";
inline constexpr char EEPROM_SECTION[] = ".kveeprom";
inline constexpr char WOLATCH_SECTION[] = ".kvwolatch";
inline constexpr char CUSTNVL_SECTION[] = ".kvcustnvl";

// The library's text for its most recent error; empty when it has none.
const char* ElfErrorMessage();
std::wstring ElfErrorText();
// The library's error text for a failed elf_update, followed by the system's reason when
// `error` (errno just after the call, cleared before it) is one a failed write gives: the
// library's own text says only that it could not write.
std::wstring ElfWriteErrorText(int error);

// True for the program headers whose file bytes make up the device image: loadable segments
// and the Arm exception-index table.
inline bool IsLoadableSegment(const GElf_Phdr& phdr) {
    return phdr.p_type == PT_LOAD || phdr.p_type == PT_ARM_EXIDX;
}

// An exception-index header over bytes that a loadable header already loads: the same device
// bytes, to be counted once.
bool IsNestedExceptionIndex(const GElf_Phdr& phdr, const std::vector<GElf_Phdr>& phdrs);

// Result of GetPhdrAddressForSection for a section that no program header loads.
inline constexpr uint64_t INVALID_ADDR = 0xFFFFFFFFFFFFFFFFull;

// Fixed regions of the device programming image. Each region from CUSTNVL_ADDR upward
// is DEVICE_REGION_SIZE bytes long; the addresses are exact section start addresses.
inline constexpr uint64_t PROGRAM_MEMORY_ADDR = 0x00000000; // program memory, up to 0x80000000
inline constexpr uint64_t APP_FLASH_ADDR = 0x10000000;      // application flash window
inline constexpr uint64_t CONFIG_DATA_ADDR = 0x80000000;    // configuration data
inline constexpr uint64_t CONFIG_DATA_SIZE = 0x10000000;
inline constexpr uint64_t CUSTNVL_ADDR = 0x90000000;   // customer NVL
inline constexpr uint64_t WOLATCH_ADDR = 0x90100000;   // write-once NVL
inline constexpr uint64_t EEPROM_ADDR = 0x90200000;    // EEPROM
inline constexpr uint64_t CHECKSUM_ADDR = 0x90300000;  // where CHECKSUM_SECTION is created
inline constexpr uint64_t FLASHPROT_ADDR = 0x90400000; // flash protection
inline constexpr uint64_t META_ADDR = 0x90500000;      // where META_SECTION is created
inline constexpr uint64_t CHIPPROT_ADDR = 0x90600000;  // chip protection
inline constexpr uint64_t DEVICE_REGION_SIZE = 0x100000;

class KvElfFile : private binforge::noncopyable {
public:
    explicit KvElfFile(const std::wstring& fileName);
    virtual ~KvElfFile();

    // Lifecycle.
    KvErr Read(bool forWrite);
    // Read-only, for a report that needs no section: an image without a section header table
    // opens (with no sections) instead of being refused as damaged.
    KvErr ReadWithoutSections();
    // Reads the whole file into memory with one read and opens the image there, checked as
    // Read does. Nothing is read from the file afterwards; the library never changes the
    // bytes. Meant as the source of CreateCopy.
    KvErr ReadWhole();
    // Opens the file read-only in a mapping the library makes: no copy of the bytes is taken,
    // and PhdrBytes points into the mapping. For reading back a file this process wrote and
    // holds; an input that others could cut short meanwhile is read with ReadWhole.
    KvErr ReadMapped();
    // Starts a new image in `fd` (an empty file open for reading and writing, not owned) with
    // the headers, sections and data of `source`. The data blocks are shared, not copied:
    // `source` must stay open until this image is written and closed, and changes made to
    // section data here change `source`'s bytes too. Segment reads (ReadPhdrData) see the
    // bytes as the file will hold them when written with the current layout.
    KvErr CreateCopy(const KvElfFile& source, int fd);
    KvErr ReadPhdrs();
    KvErr ReadShdrs();
    KvErr Update(); // recompute the layout and refresh the caches, without writing
    KvErr Write();  // lay out and write in place through the open descriptor
    void Cleanup(); // close everything; harmless when repeated
    // Makes segment reads see the current layout: writes a file-backed image; nothing to do
    // for an image made by CreateCopy, whose reads follow the layout already.
    KvErr Settle() { return m_copy ? KvErr() : Write(); }

    void DirtyElf();
    void DirtyPhdr();
    void DirtyData(Elf_Data* data);

    KvErr SetPhdr(uint64_t index, const GElf_Phdr& phdr);
    KvErr NewPhdrTable(uint64_t count);

    // Sections, data and names.
    Elf_Scn* GetSection(uint64_t index) const;
    Elf_Scn* GetSection(const std::string& name) const;
    KvErr GetShdr(Elf_Scn* scn, GElf_Shdr* shdr) const;
    int GetShdr(const std::string& name, GElf_Shdr* shdr) const; // section index, or -1
    KvErr SetShdr(Elf_Scn* scn, GElf_Shdr* shdr);
    Elf_Data* GetFirstData(Elf_Scn* scn) const;
    // Section bytes [offset, offset + length); bytes no data block covers read as zero.
    KvErr ReadData(Elf_Scn* scn, uint64_t offset, uint64_t length, void* buffer) const;
    // Segment bytes straight from the file on disk, i.e. as last written (for CreateCopy and
    // ReadWhole images: see there).
    KvErr ReadPhdrData(const GElf_Phdr* phdr, uint64_t offset, uint32_t count, void* buffer) const;
    // Where the segment bytes [offset, offset + count) lie in memory, when one block holds
    // them all (ReadWhole, ReadMapped and CreateCopy images only); null otherwise. Valid until the
    // image's data or layout change.
    const uint8_t* PhdrBytes(const GElf_Phdr& phdr, uint64_t offset, uint64_t count) const;
    // Text in the section-name table; never null, empty when out of range.
    const char* GetString(uint64_t offset) const;
    int64_t AddString(const std::string& text);
    // A new section of `size` zero bytes, or of the `size` bytes at `lent`, which are not
    // copied and must stay valid until the image is written and closed.
    Elf_Scn* AddSection(const std::string& name, uint32_t type, uint64_t address, uint64_t flags,
                        uint32_t alignment, uint64_t size, const void* lent = nullptr);

    // Symbols.
    bool GetSymbol(Elf_Data* symtab, int index, GElf_Sym* sym) const;
    bool IsInDataRange(Elf_Data* symtab, int index) const;
    std::string GetSymbolName(Elf_Data* strtab, const GElf_Sym* sym) const;
    // The same as a view into `strtab`, for loops over every symbol; empty when out of range.
    std::string_view SymbolNameView(Elf_Data* strtab, const GElf_Sym* sym) const;
    bool GetSymbol(const std::string& name, GElf_Sym* sym) const;

    std::wstring m_fileName;
    int m_fd = -1;
    Elf* m_elf = nullptr;
    uint64_t m_shstrndx = 0;
    GElf_Ehdr m_ehdr{};
    std::vector<GElf_Phdr> m_phdrs;
    std::vector<GElf_Shdr> m_shdrs;
    std::vector<void*> m_buffers; // zero-filled data of sections made by AddSection
    // Headers other than PT_LOAD that a rebuild of the table had to leave out, for a note.
    std::vector<GElf_Phdr> m_droppedHeaders;

private:
    KvErr Begin(uint64_t fileSize);
    KvErr CheckHeaderTables(uint64_t fileSize) const;
    void KeepFileBytes();
    KvErr ReadLaidOut(uint64_t position, uint32_t count, void* buffer) const;
    KvErr ReadFromFile(uint64_t position, uint32_t count, void* buffer) const;
    void IndexByOffset();

    KvErr Open(Elf_Cmd command);

    std::unique_ptr<uint8_t[]> m_image; // ReadWhole: the file's bytes
    const uint8_t* m_bytes = nullptr;   // ReadWhole and ReadMapped: the file's bytes in memory
    size_t m_imageSize = 0;
    bool m_ownsFd = true;
    bool m_copy = false;             // made by CreateCopy
    bool m_sectionsOptional = false; // ReadWithoutSections
    // CreateCopy images: indices of the sections with file bytes, by offset in the layout
    // of m_shdrs.
    std::vector<size_t> m_byOffset;
    KvErr CheckHeaderFields() const;
};

// Appends text and its terminating zero to the section-name table of elf; returns its offset.
// The grown table belongs to elf alone and is freed by ReleaseSectionBuffers(elf).
// Any failure ends the process.
uint32_t InsertStringToShStrTab(Elf* elf, const std::string& text);
// Appends a zero-filled, unallocated SHT_PROGBITS section. Any failure ends the process.
Elf_Scn* CreateNewSection(Elf* elf, const std::string& name, uint64_t address, uint64_t size);
// Frees the buffers that InsertStringToShStrTab and CreateNewSection made for elf.
// KvElfFile::Cleanup calls it; call it yourself only for handles you end with elf_end.
void ReleaseSectionBuffers(Elf* elf);
// Zero when a name found in a file matches the wanted name: the found name is cut before
// its last blank, then compared whole.
int CompareSecnNameEx(const std::string& found, const std::string& wanted);

// First section whose name matches, or null.
Elf_Scn* GetSectionEx(const KvElfFile* file, const std::string& name);
// Load address of a section through the program headers, or INVALID_ADDR. A loadable header
// that holds the section's bytes at the section's address decides; otherwise the first header
// holding its address, then the first holding its file offset.
uint64_t GetPhdrAddressForSection(const KvElfFile& file, const GElf_Shdr& shdr);
// True when the section carries allocated bytes in the image.
bool SectionHasData(const KvElfFile& file, Elf_Scn* scn);

// Answers "which program header, first in table order, holds this address (or file offset)?"
// in logarithmic time, for loops over every section of an image with as many segments.
// A header holds x when start <= x and x - start < p_filesz, start being p_vaddr or p_offset.
class SegmentIndex {
public:
    enum Key { BY_VADDR, BY_OFFSET };
    static constexpr size_t NONE = static_cast<size_t>(-1);

    // `loadOnly` takes only PT_LOAD headers into account.
    SegmentIndex(const std::vector<GElf_Phdr>& phdrs, Key key, bool loadOnly);
    // Index into `phdrs` of the first header that holds x, or NONE.
    size_t First(uint64_t x) const;

private:
    std::vector<uint64_t> m_starts; // ascending: from each start on, m_first holds
    std::vector<size_t> m_first;
};

// GetPhdrAddressForSection with both lookups indexed once for all sections of `file`.
class LoadAddressIndex {
public:
    explicit LoadAddressIndex(const KvElfFile& file);
    uint64_t Lookup(const GElf_Shdr& shdr) const; // as GetPhdrAddressForSection

private:
    const KvElfFile& m_file;
    SegmentIndex m_byAddress;
    SegmentIndex m_byOffset;
    SegmentIndex m_loadsByOffset;
};

// One loadable section of one input file of a merge, ordered by load address.
struct elf_section {
    KvElfFile* file;       // not owned
    std::wstring filename; // as given on the command line
    uint64_t address;      // load address
    uint64_t size;
    Elf_Data* data; // first data block, not owned
    Elf_Scn* scn;   // not owned
};

bool operator<(const elf_section& a, const elf_section& b);

} // namespace elf
} // namespace binforge
