// Section, data and section-name access of KvElfFile, and the section-creating helpers.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>
#include <vector>

#include "elf/elfxx.h"
#include "support/fileutil.h"

namespace binforge {
namespace elf {

namespace {

// Buffers handed to the library for one ELF handle; they must outlive every write of that
// handle, and a grown name table must never be shared with another handle.
struct HandleBuffers {
    char* shstrtab = nullptr;
    size_t shstrtabCapacity = 0; // grown geometrically: names are added one section at a time
    std::vector<void*> sections;
};

std::map<Elf*, HandleBuffers>& BuffersByHandle() {
    static std::map<Elf*, HandleBuffers> buffers;
    return buffers;
}

} // namespace

void ReleaseSectionBuffers(Elf* elf) {
    auto& all = BuffersByHandle();
    auto it = all.find(elf);
    if (it == all.end())
        return;
    std::free(it->second.shstrtab);
    for (void* buffer : it->second.sections)
        std::free(buffer);
    all.erase(it);
}

int CompareSecnNameEx(const std::string& found, const std::string& wanted) {
    std::string name = found;
    size_t blank = name.rfind(' ');
    if (blank != std::string::npos)
        name.erase(blank);
    int cmp = name.compare(wanted);
    return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
}

Elf_Scn* KvElfFile::GetSection(uint64_t index) const {
    if (m_elf == nullptr)
        return nullptr;
    return elf_getscn(m_elf, index);
}

Elf_Scn* KvElfFile::GetSection(const std::string& name) const {
    GElf_Shdr shdr;
    int index = GetShdr(name, &shdr);
    return index >= 0 ? GetSection(static_cast<uint64_t>(index)) : nullptr;
}

KvErr KvElfFile::GetShdr(Elf_Scn* scn, GElf_Shdr* shdr) const {
    if (gelf_getshdr(scn, shdr) == nullptr)
        return KvErr(KvErr::FAILURE, L"gelf_getshdr failed: %ls", ElfErrorText().c_str());
    return KvErr();
}

int KvElfFile::GetShdr(const std::string& name, GElf_Shdr* shdr) const {
    for (size_t i = 0; i < m_shdrs.size(); ++i) {
        if (CompareSecnNameEx(GetString(m_shdrs[i].sh_name), name) == 0) {
            *shdr = m_shdrs[i];
            return static_cast<int>(i);
        }
    }
    return -1;
}

KvErr KvElfFile::SetShdr(Elf_Scn* scn, GElf_Shdr* shdr) {
    if (gelf_update_shdr(scn, shdr) == 0)
        return KvErr(KvErr::FAILURE, L"gelf_update_shdr failed: %ls", ElfErrorText().c_str());
    elf_flagshdr(scn, ELF_C_SET, ELF_F_DIRTY);
    return KvErr();
}

Elf_Data* KvElfFile::GetFirstData(Elf_Scn* scn) const {
    return elf_getdata(scn, nullptr);
}

KvErr KvElfFile::ReadData(Elf_Scn* scn, uint64_t offset, uint64_t length, void* buffer) const {
    if (length != 0) // an empty read may come with no buffer at all
        std::memset(buffer, 0, length);
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr)
        return KvErr(KvErr::FAILURE, L"gelf_getshdr failed: %ls", ElfErrorText().c_str());

    // Computed so that huge offsets cannot wrap around.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (Elf_Data* data = elf_getdata(scn, nullptr); data != nullptr;
         data = elf_getdata(scn, data)) {
        if (data->d_buf == nullptr)
            break;
        if (data->d_off < 0)
            continue;
        const uint64_t blockStart = static_cast<uint64_t>(data->d_off);
        const uint64_t blockEnd = blockStart + data->d_size;
        if (blockEnd <= offset || blockStart >= end)
            continue;
        const uint64_t from = std::max(blockStart, offset);
        const uint64_t to = std::min(blockEnd, end);
        std::memcpy(out + (from - offset),
                    static_cast<const unsigned char*>(data->d_buf) + (from - blockStart),
                    to - from);
    }
    return KvErr();
}

KvErr KvElfFile::ReadPhdrData(const GElf_Phdr* phdr, uint64_t offset, uint32_t count,
                              void* buffer) const {
    if (offset >= phdr->p_filesz)
        return KvErr();
    const uint64_t rest = phdr->p_filesz - offset;
    const uint32_t n = rest < count ? static_cast<uint32_t>(rest) : count;
    if (n == 0)
        return KvErr();

    const uint64_t position = phdr->p_offset + offset;
    if (position < phdr->p_offset)
        return KvErr(KvErr::FAILURE, L"lseek failed");
    if (m_bytes != nullptr) {
        if (position > m_imageSize || n > m_imageSize - position)
            return KvErr(KvErr::FAILURE,
                         L"Failed to read data for phdr: Expected %u bytes but got %d", n,
                         static_cast<int>(position < m_imageSize ? m_imageSize - position : 0));
        std::memcpy(buffer, m_bytes + position, n);
        return KvErr();
    }
    if (m_copy)
        return ReadLaidOut(position, n, buffer);
    return ReadFromFile(position, n, buffer);
}

KvErr KvElfFile::ReadFromFile(uint64_t position, uint32_t n, void* buffer) const {
    if (position > static_cast<uint64_t>(INT64_MAX) ||
        ::lseek(m_fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(-1))
        return KvErr(KvErr::FAILURE, L"lseek failed");

    ssize_t got = readfd(m_fd, buffer, n);
    if (got < 0)
        return KvErr(KvErr::FAILURE, L"Error reading bytes for phdr");
    if (static_cast<uint64_t>(got) < n)
        return KvErr(KvErr::FAILURE, L"Failed to read data for phdr: Expected %u bytes but got %d",
                     n, static_cast<int>(got));
    return KvErr();
}

const uint8_t* KvElfFile::PhdrBytes(const GElf_Phdr& phdr, uint64_t offset, uint64_t count) const {
    if (count == 0 || offset > phdr.p_filesz || count > phdr.p_filesz - offset)
        return nullptr;
    const uint64_t position = phdr.p_offset + offset;
    if (position < phdr.p_offset)
        return nullptr;
    if (m_bytes != nullptr)
        return position <= m_imageSize && count <= m_imageSize - position ? m_bytes + position
                                                                          : nullptr;
    if (!m_copy)
        return nullptr;
    auto it = std::lower_bound(m_byOffset.begin(), m_byOffset.end(), position,
                               [this](size_t index, uint64_t at) {
                                   const GElf_Shdr& shdr = m_shdrs[index];
                                   return shdr.sh_offset + shdr.sh_size <= at;
                               });
    if (it == m_byOffset.end())
        return nullptr;
    const GElf_Shdr& shdr = m_shdrs[*it];
    if (shdr.sh_offset > position || position + count > shdr.sh_offset + shdr.sh_size)
        return nullptr;
    const uint64_t inSection = position - shdr.sh_offset;
    Elf_Scn* scn = GetSection(*it);
    for (Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr; data != nullptr;
         data = elf_getdata(scn, data)) {
        // Records in host order (the symbol table) are not the bytes the file will hold.
        if (data->d_buf == nullptr || data->d_off < 0 || data->d_type != ELF_T_BYTE)
            continue;
        const uint64_t blockStart = static_cast<uint64_t>(data->d_off);
        if (blockStart <= inSection && inSection + count <= blockStart + data->d_size)
            return static_cast<const uint8_t*>(data->d_buf) + (inSection - blockStart);
    }
    return nullptr;
}

// The bytes of [position, position + count) when the file is written as laid out now: taken
// from the section data that covers them. A range that meets anything else (padding, a header
// table) is rare enough to be read back from the file after writing it, as the library fills it.
KvErr KvElfFile::ReadLaidOut(uint64_t position, uint32_t count, void* buffer) const {
    const uint64_t end = position + count;
    uint64_t covered = position;
    // Sections in file order are found by bisection: an image may have as many segments.
    auto first = std::lower_bound(m_byOffset.begin(), m_byOffset.end(), position,
                                  [this](size_t index, uint64_t at) {
                                      const GElf_Shdr& shdr = m_shdrs[index];
                                      return shdr.sh_offset + shdr.sh_size <= at;
                                  });
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (auto it = first; it != m_byOffset.end() && covered < end; ++it) {
        const GElf_Shdr& shdr = m_shdrs[*it];
        if (shdr.sh_offset > covered)
            break;
        const uint64_t to = std::min(end, shdr.sh_offset + shdr.sh_size);
        if (to <= covered)
            continue;
        // Records in host order (the symbol table) are translated when written: read back.
        const Elf_Data* first = elf_getdata(GetSection(*it), nullptr);
        if (first != nullptr && first->d_type != ELF_T_BYTE)
            break;
        KvErr err = ReadData(GetSection(*it), covered - shdr.sh_offset, to - covered,
                             out + (covered - position));
        if (!err.IsOK())
            return err;
        covered = to;
    }
    if (covered == end)
        return KvErr();
    errno = 0;
    if (elf_update(m_elf, ELF_C_WRITE) < 0) {
        const int error = errno;
        return KvErr(KvErr::FAILURE, L"%ls: elf_update() failed: %ls", m_fileName.c_str(),
                     ElfWriteErrorText(error).c_str());
    }
    return ReadFromFile(position, count, buffer);
}

const char* KvElfFile::GetString(uint64_t offset) const {
    if (m_elf == nullptr)
        return "";
    // The library checks that the name ends inside the table.
    const char* text = elf_strptr(m_elf, m_shstrndx, offset);
    return text ? text : "";
}

uint32_t InsertStringToShStrTab(Elf* elf, const std::string& text) {
    size_t index = 0;
    if (elf_getshdrstrndx(elf, &index) != 0)
        errx(1, " elf_getshdrstrndx() failed : %s.", ElfErrorMessage());
    Elf_Scn* scn = elf_getscn(elf, index);
    if (scn == nullptr)
        errx(1, " getscn() failed : %s.", ElfErrorMessage());
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr)
        errx(1, " getshdr() failed : %s.", ElfErrorMessage());
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr)
        errx(1, " elf_getdata() failed : %s.", ElfErrorMessage());

    const size_t oldSize = data->d_size;
    const size_t textSize = std::strlen(text.c_str()) + 1;

    // The grown table is owned per handle: extend our own block in place, or start one
    // from the library's current content.
    HandleBuffers& owned = BuffersByHandle()[elf];
    const size_t needed = oldSize + textSize;
    if (owned.shstrtab != nullptr && data->d_buf == owned.shstrtab) {
        if (needed > owned.shstrtabCapacity) {
            const size_t capacity = std::max(needed, owned.shstrtabCapacity * 2);
            char* grown = static_cast<char*>(std::realloc(owned.shstrtab, capacity));
            if (grown == nullptr)
                errx(1, " realloc() failed in %s", "InsertStingToShStrTab");
            owned.shstrtab = grown;
            owned.shstrtabCapacity = capacity;
        }
    } else {
        const size_t capacity = std::max<size_t>(needed, 2 * oldSize + 4096);
        char* grown = static_cast<char*>(std::malloc(capacity));
        if (grown == nullptr)
            errx(1, " malloc() failed in %s", "InsertStingToShStrTab");
        if (oldSize > 0) {
            if (data->d_buf != nullptr)
                std::memcpy(grown, data->d_buf, oldSize);
            else
                std::memset(grown, 0, oldSize);
        }
        std::free(owned.shstrtab);
        owned.shstrtab = grown;
        owned.shstrtabCapacity = capacity;
    }
    char* grown = owned.shstrtab;
    std::memcpy(grown + oldSize, text.c_str(), textSize);
    data->d_buf = grown;
    data->d_size = needed;

    elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
    elf_flagshdr(scn, ELF_C_SET, ELF_F_DIRTY);
    if (gelf_update_shdr(scn, &shdr) == 0)
        errx(1, "gelf_update_shdr() failed: %s", ElfErrorMessage());
    // No layout here: adding n sections would lay the file out n times. Every writer lays it
    // out once (KvElfFile::Update or Write) before offsets are read or the file is written.
    return static_cast<uint32_t>(oldSize);
}

int64_t KvElfFile::AddString(const std::string& text) {
    return static_cast<int64_t>(InsertStringToShStrTab(m_elf, text));
}

Elf_Scn* KvElfFile::AddSection(const std::string& name, uint32_t type, uint64_t address,
                               uint64_t flags, uint32_t alignment, uint64_t size,
                               const void* lent) {
    Elf_Scn* scn = elf_newscn(m_elf);
    if (scn == nullptr)
        errx(1, "elf_newscn failed: %s", ElfErrorMessage());

    // The library cannot lay out a new section that has no data block at all more than
    // once, so an SHT_NOBITS section gets a block without a buffer that only gives its size.
    Elf_Data* data = elf_newdata(scn);
    if (data == nullptr)
        errx(1, "elf_newdata failed: %s", ElfErrorMessage());
    data->d_off = 0;
    data->d_align = alignment;
    data->d_buf = nullptr;
    data->d_type = ELF_T_BYTE;
    data->d_version = EV_CURRENT;
    data->d_size = size;
    if (type != SHT_NOBITS && lent != nullptr) {
        data->d_buf = const_cast<void*>(lent); // the library only reads it
    } else if (type != SHT_NOBITS) {
        void* buffer = std::calloc(size > 0 ? size : 1, 1);
        if (buffer == nullptr)
            errx(1, "calloc failed");
        m_buffers.push_back(buffer);
        data->d_buf = buffer;
    }

    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr)
        errx(1, "gelf_getshdr failed: %s", ElfErrorMessage());
    shdr.sh_name = static_cast<GElf_Word>(AddString(name));
    shdr.sh_type = type;
    shdr.sh_addr = address;
    shdr.sh_entsize = 0;
    shdr.sh_size = size;
    shdr.sh_flags = flags;
    shdr.sh_addralign = alignment;
    if (gelf_update_shdr(scn, &shdr) == 0)
        errx(1, "gelf_update_shdr failed: %s", ElfErrorMessage());
    return scn; // laid out by the caller's next Update or Write
}

Elf_Scn* CreateNewSection(Elf* elf, const std::string& name, uint64_t address, uint64_t size) {
    void* buffer = std::calloc(size > 0 ? size : 1, 1);
    if (buffer == nullptr)
        errx(1, "calloc failed");
    BuffersByHandle()[elf].sections.push_back(buffer);

    Elf_Scn* scn = elf_newscn(elf);
    if (scn == nullptr)
        errx(1, "elf_newscn() failed: %s", ElfErrorMessage());
    Elf_Data* data = elf_newdata(scn);
    if (data == nullptr)
        errx(1, "elf_newdata() failed: %s", ElfErrorMessage());
    data->d_buf = buffer;
    data->d_align = 1;
    data->d_off = 0;
    data->d_size = size;
    data->d_type = ELF_T_BYTE;
    data->d_version = EV_CURRENT;

    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr)
        errx(1, " getshdr ()  failed : %s.", ElfErrorMessage());
    std::memset(&shdr, 0, sizeof shdr);
    shdr.sh_name = InsertStringToShStrTab(elf, name);
    shdr.sh_type = SHT_PROGBITS;
    shdr.sh_addr = address;
    shdr.sh_size = size;
    shdr.sh_entsize = 0;
    shdr.sh_addralign = 1;
    if (gelf_update_shdr(scn, &shdr) == 0)
        errx(1, "gelf_update_shdr() failed: %s", ElfErrorMessage());
    return scn; // laid out by the caller's next Update or Write
}

} // namespace elf
} // namespace binforge
