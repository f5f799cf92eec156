#include "elf/elfxx.h"

#include "support/fileutil.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace binforge {
namespace elf {

const char* ElfErrorMessage() {
    const char* msg = elf_errmsg(-1);
    return msg != nullptr ? msg : "";
}

std::wstring ElfErrorText() {
    return str_to_wstr(ElfErrorMessage());
}

std::wstring ElfWriteErrorText(int error) {
    std::wstring text = ElfErrorText();
    // Only reasons a write gives: the library's probes on the way may leave others behind.
    if (error == ENOSPC || error == EDQUOT || error == EIO || error == EFBIG || error == EROFS)
        text += L": " + str_to_wstr(std::strerror(error));
    return text;
}

KvElfFile::KvElfFile(const std::wstring& fileName) : m_fileName(fileName) {}

KvElfFile::~KvElfFile() {
    Cleanup();
}

KvErr KvElfFile::Read(bool forWrite) {
    return Open(forWrite ? ELF_C_RDWR : ELF_C_READ);
}

KvErr KvElfFile::ReadMapped() {
    KvErr err = Open(ELF_C_READ_MMAP);
    if (!err.IsOK())
        return err;
    size_t size = 0;
    const char* bytes = elf_rawfile(m_elf, &size);
    if (bytes == nullptr) {
        std::wstring why = ElfErrorText();
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls: elf_rawfile() failed: %ls", m_fileName.c_str(),
                     why.c_str());
    }
    m_bytes = reinterpret_cast<const uint8_t*>(bytes);
    m_imageSize = size;
    return KvErr();
}

KvErr KvElfFile::Open(Elf_Cmd command) {
    assert(m_elf == 0);
    if (elf_version(EV_CURRENT) == EV_NONE)
        return KvErr(KvErr::FAILURE, L"ELF library initialization failed: %ls",
                     ElfErrorText().c_str());

    m_fd = ::open(wstr_to_str(m_fileName).c_str(), command == ELF_C_RDWR ? O_RDWR : O_RDONLY);
    if (m_fd < 0) {
        m_fd = -1;
        return KvErr(KvErr::FAILURE, L"Failed to open %ls: %s", m_fileName.c_str(),
                     std::strerror(errno));
    }

    // The library's own complaint about a directory or a device is an unhelpful "invalid file
    // descriptor".
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        Cleanup();
        return KvErr(KvErr::FAILURE,
                     directory ? L"%ls is a directory" : L"%ls is not a regular file",
                     m_fileName.c_str());
    }

    m_elf = elf_begin(m_fd, command, nullptr);
    return Begin(static_cast<uint64_t>(st.st_size));
}

KvErr KvElfFile::ReadWithoutSections() {
    m_sectionsOptional = true;
    KvErr err = Read(false);
    m_sectionsOptional = false;
    return err;
}

KvErr KvElfFile::ReadWhole() {
    assert(m_elf == 0);
    if (elf_version(EV_CURRENT) == EV_NONE)
        return KvErr(KvErr::FAILURE, L"ELF library initialization failed: %ls",
                     ElfErrorText().c_str());

    const int fd = ::open(wstr_to_str(m_fileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return KvErr(KvErr::FAILURE, L"Failed to open %ls: %s", m_fileName.c_str(),
                     std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        ::close(fd);
        return KvErr(KvErr::FAILURE,
                     directory ? L"%ls is a directory" : L"%ls is not a regular file",
                     m_fileName.c_str());
    }
    const size_t size = static_cast<size_t>(st.st_size);
    m_image.reset(new (std::nothrow) uint8_t[size != 0 ? size : 1]);
    if (!m_image) {
        ::close(fd);
        return KvErr(KvErr::FAILURE, L"Not enough memory to read %ls (%zu bytes)",
                     m_fileName.c_str(), size);
    }
    PreferHugePages(m_image.get(), size);
    const ssize_t got = readfd(fd, m_image.get(), size);
    const int error = errno;
    ::close(fd);
    if (got < 0) {
        m_image.reset();
        return KvErr(KvErr::FAILURE, L"Failed to read %ls: %s", m_fileName.c_str(),
                     std::strerror(error));
    }
    // A file cut short meanwhile is judged by what was read.
    m_imageSize = static_cast<size_t>(got);
    m_bytes = m_image.get();
    m_elf = elf_memory(reinterpret_cast<char*>(m_image.get()), m_imageSize);
    // Read from a file, a header cut short is no ELF file at all; in memory the library
    // fails instead.
    const size_t headerSize = m_imageSize > EI_CLASS && m_image[EI_CLASS] == ELFCLASS64
                                  ? sizeof(Elf64_Ehdr)
                                  : sizeof(Elf32_Ehdr);
    if (m_elf == nullptr && m_imageSize < headerSize) {
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls is not an ELF file", m_fileName.c_str());
    }
    return Begin(m_imageSize);
}

KvErr KvElfFile::Begin(uint64_t fileSize) {
    if (m_elf == nullptr) {
        std::wstring why = ElfErrorText();
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls: elf_begin() failed: %ls", m_fileName.c_str(),
                     why.c_str());
    }
    if (elf_kind(m_elf) != ELF_K_ELF) {
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls is not an ELF file", m_fileName.c_str());
    }
    if (gelf_getehdr(m_elf, &m_ehdr) == nullptr) {
        std::wstring why = ElfErrorText();
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls: gelf_getehdr() failed: %ls", m_fileName.c_str(),
                     why.c_str());
    }

    KvErr err = CheckHeaderTables(fileSize);
    if (!err.IsOK()) {
        Cleanup();
        return err;
    }

    err = ReadPhdrs();
    if (!err.IsOK())
        return err;
    err = ReadShdrs();
    if (!err.IsOK())
        return err;

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(m_elf, &shstrndx) != 0) {
        std::wstring why = ElfErrorText();
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls: elf_getshdrstrndx() failed: %ls", m_fileName.c_str(),
                     why.c_str());
    }
    m_shstrndx = shstrndx;
    KeepFileBytes();
    return KvErr();
}

// The library hands out the data of typed sections (notes, hash tables, dynamic symbols,
// relocations, ...) in host byte order. The tool signs, writes and compares bytes, never these
// records, so every section's data is taken as the file holds it; written back untranslated,
// it stays the same. The symbol table alone is read as records, by the symbol lookups.
void KvElfFile::KeepFileBytes() {
    const Elf_Scn* symbols = GetSection(".symtab");
    for (size_t i = 1; i < m_shdrs.size(); ++i) {
        // Plain program bits are bytes to the library already; leaving them alone also
        // keeps an image opened with Read from loading every section's bytes up front.
        const bool plainBytes =
            m_shdrs[i].sh_type == SHT_PROGBITS && (m_shdrs[i].sh_flags & SHF_COMPRESSED) == 0;
        Elf_Scn* scn = GetSection(i);
        if (scn == nullptr || scn == symbols || m_shdrs[i].sh_type == SHT_NOBITS || plainBytes)
            continue;
        // Before the first elf_getdata of the section, which takes its type from this block;
        // a section whose bytes cannot be read stays as it is and is refused where it is used.
        Elf_Data* raw = elf_rawdata(scn, nullptr);
        if (raw != nullptr)
            raw->d_type = ELF_T_BYTE;
    }
}

KvErr KvElfFile::CreateCopy(const KvElfFile& source, int fd) {
    assert(m_elf == 0 && source.m_elf != 0);
    auto failed = [this](const wchar_t* call) {
        std::wstring why = ElfErrorText();
        Cleanup();
        return KvErr(KvErr::FAILURE, L"%ls: %ls failed: %ls", m_fileName.c_str(), call,
                     why.c_str());
    };
    m_fd = fd;
    m_ownsFd = false;
    m_copy = true;
    m_elf = elf_begin(fd, ELF_C_WRITE, nullptr);
    if (m_elf == nullptr)
        return failed(L"elf_begin()");
    if (gelf_newehdr(m_elf, gelf_getclass(source.m_elf)) == nullptr)
        return failed(L"gelf_newehdr()");
    GElf_Ehdr ehdr = source.m_ehdr;
    if (gelf_update_ehdr(m_elf, &ehdr) == 0)
        return failed(L"gelf_update_ehdr()");
    if (!source.m_phdrs.empty()) {
        if (gelf_newphdr(m_elf, source.m_phdrs.size()) == nullptr)
            return failed(L"gelf_newphdr()");
        for (size_t i = 0; i < source.m_phdrs.size(); ++i) {
            GElf_Phdr phdr = source.m_phdrs[i];
            if (gelf_update_phdr(m_elf, static_cast<int>(i), &phdr) == 0)
                return failed(L"gelf_update_phdr()");
        }
    }
    for (size_t i = 1; i < source.m_shdrs.size(); ++i) {
        Elf_Scn* from = source.GetSection(i);
        Elf_Scn* to = elf_newscn(m_elf);
        if (from == nullptr || to == nullptr)
            return failed(L"elf_newscn()");
        Elf_Data* first = elf_getdata(from, nullptr);
        // Bytes the library cannot read could not be written either; in a handle being
        // created the library would take whatever lies at the old place for them.
        if (first == nullptr && source.m_shdrs[i].sh_type != SHT_NOBITS &&
            source.m_shdrs[i].sh_size != 0) {
            Cleanup();
            return KvErr(KvErr::FAILURE,
                         L"%ls is truncated or damaged: section %u lies outside the file",
                         source.m_fileName.c_str(), static_cast<unsigned>(i));
        }
        for (Elf_Data* data = first; data != nullptr; data = elf_getdata(from, data)) {
            Elf_Data* copy = elf_newdata(to);
            if (copy == nullptr)
                return failed(L"elf_newdata()");
            *copy = *data;
        }
        GElf_Shdr shdr = source.m_shdrs[i];
        if (gelf_update_shdr(to, &shdr) == 0)
            return failed(L"gelf_update_shdr()");
    }
    // Section 0 holds the overflow counts of images with very many sections or segments.
    if (!source.m_shdrs.empty()) {
        Elf_Scn* zero = elf_getscn(m_elf, 0);
        GElf_Shdr shdr = source.m_shdrs[0];
        if (zero != nullptr && gelf_update_shdr(zero, &shdr) == 0)
            return failed(L"gelf_update_shdr()");
    }
    m_ehdr = ehdr;
    m_phdrs = source.m_phdrs;
    m_shdrs = source.m_shdrs;
    m_shstrndx = source.m_shstrndx;
    IndexByOffset();
    return KvErr();
}

// The library quietly drops header tables that lie beyond the end of the file; a cut-off
// image must not pass for one without sections or segments.
KvErr KvElfFile::CheckHeaderTables(uint64_t fileSize) const {
    // Written without sums of header fields, so huge values cannot wrap.
    auto outside = [fileSize](uint64_t offset, uint64_t count, uint64_t entrySize) {
        return offset > fileSize || (entrySize != 0 && count > (fileSize - offset) / entrySize);
    };
    if (m_ehdr.e_phnum != 0 && m_ehdr.e_phnum != PN_XNUM &&
        outside(m_ehdr.e_phoff, m_ehdr.e_phnum, m_ehdr.e_phentsize))
        return KvErr(KvErr::FAILURE,
                     L"%ls is truncated or damaged: its program header table lies outside the "
                     L"file",
                     m_fileName.c_str());

    size_t sections = 0;
    size_t segments = 0;
    if (elf_getshdrnum(m_elf, &sections) != 0)
        return KvErr(KvErr::FAILURE,
                     L"%ls is truncated or damaged: its section header table cannot be read (%ls)",
                     m_fileName.c_str(), ElfErrorText().c_str());
    if (elf_getphdrnum(m_elf, &segments) != 0)
        return KvErr(KvErr::FAILURE,
                     L"%ls is truncated or damaged: its program header table cannot be read (%ls)",
                     m_fileName.c_str(), ElfErrorText().c_str());
    const size_t declaredSections =
        m_ehdr.e_shnum != 0 ? m_ehdr.e_shnum : (m_ehdr.e_shoff != 0 ? 1 : 0);
    if (sections < declaredSections)
        return KvErr(KvErr::FAILURE,
                     L"%ls is truncated or damaged: its section header table lies outside the "
                     L"file",
                     m_fileName.c_str());
    if (m_ehdr.e_phnum != PN_XNUM && segments < m_ehdr.e_phnum)
        return KvErr(KvErr::FAILURE,
                     L"%ls is truncated or damaged: its program header table lies outside the "
                     L"file",
                     m_fileName.c_str());
    // A segment whose bytes are not all in the file would be read short or, worse, sized by
    // the damaged field alone.
    for (size_t i = 0; i < segments; ++i) {
        GElf_Phdr phdr;
        if (gelf_getphdr(m_elf, static_cast<int>(i), &phdr) == nullptr)
            continue;
        if (phdr.p_type != PT_NULL && phdr.p_filesz != 0 &&
            outside(phdr.p_offset, phdr.p_filesz, 1))
            return KvErr(KvErr::FAILURE,
                         L"%ls is truncated or damaged: segment %u lies outside the file",
                         m_fileName.c_str(), static_cast<unsigned>(i));
    }
    return CheckHeaderFields();
}

// The library asserts, when it lays out or writes an image, on header fields that it accepts
// when reading; such an image is refused here, before anything is written.
KvErr KvElfFile::CheckHeaderFields() const {
    const bool is64 = gelf_getclass(m_elf) == ELFCLASS64;
    const unsigned phentsize = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const unsigned shentsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    auto damaged = [this](const std::wstring& why) {
        return KvErr(KvErr::FAILURE, L"%ls is truncated or damaged: %ls", m_fileName.c_str(),
                     why.c_str());
    };
    // Nothing below concerns an image that is only read and has no sections to lay out.
    if (m_sectionsOptional && m_ehdr.e_shoff == 0 && m_ehdr.e_shnum == 0)
        return KvErr();
    if (m_ehdr.e_shoff == 0)
        return damaged(L"it has no section header table");
    if (m_ehdr.e_shentsize != shentsize)
        return damaged(format_wide(L"its section header size is %u, not %u",
                                   unsigned{m_ehdr.e_shentsize}, shentsize));
    if (m_ehdr.e_phentsize != phentsize && (m_ehdr.e_phnum != 0 || m_ehdr.e_phentsize != 0))
        return damaged(format_wide(L"its program header size is %u, not %u",
                                   unsigned{m_ehdr.e_phentsize}, phentsize));

    size_t sections = 0;
    if (elf_getshdrnum(m_elf, &sections) != 0 || sections == 0)
        return damaged(L"it has no section header table");
    if (m_ehdr.e_shstrndx == SHN_XINDEX) {
        // The real index is kept in the first section header; it must be there and in range.
        Elf_Scn* first = elf_getscn(m_elf, 0);
        GElf_Shdr shdr;
        if (first == nullptr || gelf_getshdr(first, &shdr) == nullptr || shdr.sh_link == 0)
            return damaged(L"its section-name table index 0xFFFF has no extension");
        if (shdr.sh_link >= sections)
            return damaged(format_wide(L"its section-name table index %u is out of range",
                                       static_cast<unsigned>(shdr.sh_link)));
    } else if (m_ehdr.e_shstrndx >= sections) {
        return damaged(format_wide(L"its section-name table index %u is out of range",
                                   unsigned{m_ehdr.e_shstrndx}));
    } else if (m_ehdr.e_shstrndx == SHN_UNDEF && sections > 1) {
        // Sections without names: the library cannot lay out the names the tool adds.
        return damaged(L"it has sections but no section-name table (index 0)");
    }
    return KvErr();
}

KvErr KvElfFile::ReadPhdrs() {
    size_t count = 0;
    if (elf_getphdrnum(m_elf, &count) != 0)
        return KvErr(KvErr::FAILURE, L"%ls: elf_getphdrnum() failed: %ls", m_fileName.c_str(),
                     ElfErrorText().c_str());
    m_phdrs.resize(count);
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr phdr;
        if (gelf_getphdr(m_elf, static_cast<int>(i), &phdr) != nullptr)
            m_phdrs[i] = phdr;
    }
    return KvErr();
}

KvErr KvElfFile::ReadShdrs() {
    size_t count = 0;
    if (elf_getshdrnum(m_elf, &count) != 0)
        return KvErr(KvErr::FAILURE, L"%ls: elf_getshdrnum() failed: %ls", m_fileName.c_str(),
                     ElfErrorText().c_str());
    m_shdrs.resize(count);
    for (size_t i = 0; i < count; ++i) {
        Elf_Scn* scn = elf_getscn(m_elf, i);
        if (scn == nullptr)
            return KvErr(KvErr::FAILURE, L"%ls: elf_getscn(%u) failed: %ls", m_fileName.c_str(),
                         static_cast<unsigned>(i), ElfErrorText().c_str());
        if (gelf_getshdr(scn, &m_shdrs[i]) == nullptr)
            return KvErr(KvErr::FAILURE, L"%ls: gelf_getshdr(%u) failed: %ls", m_fileName.c_str(),
                         static_cast<unsigned>(i), ElfErrorText().c_str());
    }
    if (m_copy)
        IndexByOffset();
    return KvErr();
}

void KvElfFile::IndexByOffset() {
    m_byOffset.clear();
    for (size_t i = 1; i < m_shdrs.size(); ++i) {
        if (m_shdrs[i].sh_type != SHT_NOBITS && m_shdrs[i].sh_size != 0)
            m_byOffset.push_back(i);
    }
    std::stable_sort(m_byOffset.begin(), m_byOffset.end(), [this](size_t a, size_t b) {
        return m_shdrs[a].sh_offset < m_shdrs[b].sh_offset;
    });
}

KvErr KvElfFile::Update() {
    if (elf_update(m_elf, ELF_C_NULL) < 0)
        return KvErr(KvErr::FAILURE, L"%ls: elf_update() failed: %ls", m_fileName.c_str(),
                     ElfErrorText().c_str());
    if (gelf_getehdr(m_elf, &m_ehdr) == nullptr)
        return KvErr(KvErr::FAILURE, L"%ls: gelf_getehdr() failed: %ls", m_fileName.c_str(),
                     ElfErrorText().c_str());
    KvErr err = ReadShdrs();
    if (!err.IsOK())
        return err;
    err = ReadPhdrs();
    if (!err.IsOK())
        return err;
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(m_elf, &shstrndx) != 0)
        return KvErr(KvErr::FAILURE, L"%ls: elf_getshdrstrndx() failed: %ls", m_fileName.c_str(),
                     ElfErrorText().c_str());
    m_shstrndx = shstrndx;
    return KvErr();
}

KvErr KvElfFile::Write() {
    assert(m_elf != 0);
    errno = 0;
    if (elf_update(m_elf, ELF_C_WRITE) < 0) {
        const int error = errno;
        return KvErr(KvErr::FAILURE, L"%ls: elf_update() failed: %ls", m_fileName.c_str(),
                     ElfWriteErrorText(error).c_str());
    }
    return KvErr();
}

void KvElfFile::Cleanup() {
    if (m_elf != nullptr) {
        Elf* handle = m_elf;
        elf_end(handle);
        m_elf = nullptr;
        // Grown name tables and created sections were in use by the handle until now.
        ReleaseSectionBuffers(handle);
    }
    if (m_fd != -1) {
        if (m_ownsFd)
            ::close(m_fd);
        m_fd = -1;
    }
    m_image.reset();
    m_bytes = nullptr;
    m_imageSize = 0;
    m_ownsFd = true;
    m_copy = false;
    for (void* buffer : m_buffers)
        std::free(buffer);
    m_buffers.clear();
}

void KvElfFile::DirtyElf() {
    elf_flagelf(m_elf, ELF_C_SET, ELF_F_DIRTY);
}

void KvElfFile::DirtyPhdr() {
    elf_flagphdr(m_elf, ELF_C_SET, ELF_F_DIRTY);
}

void KvElfFile::DirtyData(Elf_Data* data) {
    elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
}

KvErr KvElfFile::SetPhdr(uint64_t index, const GElf_Phdr& phdr) {
    assert(index < m_phdrs.size());
    m_phdrs[index] = phdr;
    if (gelf_update_phdr(m_elf, static_cast<int>(index), &m_phdrs[index]) == 0)
        return KvErr(KvErr::FAILURE, L"%ls: gelf_update_phdr(%u) failed: %ls", m_fileName.c_str(),
                     static_cast<unsigned>(index), ElfErrorText().c_str());
    return KvErr();
}

KvErr KvElfFile::NewPhdrTable(uint64_t count) {
    if (gelf_newphdr(m_elf, count) != nullptr || count == 0) {
        (void)ReadPhdrs();
        return KvErr();
    }
    return KvErr(KvErr::FAILURE, L"%ls: gelf_newphdr() failed: %ls", m_fileName.c_str(),
                 ElfErrorText().c_str());
}

} // namespace elf
} // namespace binforge
