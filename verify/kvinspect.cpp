// The checker's own reading of an image: segments, memories, sections and symbols.
#include "verify/kvinspect.h"

#include <algorithm>
#include <new>
#include <sys/stat.h>

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace inspect {

namespace {

constexpr uint32_t PT_ARM_EXIDX_TYPE = 0x70000001;

// Sections the inspecting commands read are small; a header that claims more is damaged, and
// its bytes are not worth gigabytes of memory.
constexpr uint64_t MAX_SECTION_READ = 0x1000000;

} // namespace

bool IsDeviceSegment(uint32_t type) {
    return type == PT_LOAD || type == PT_ARM_EXIDX_TYPE;
}

// --- SparseBytes ----------------------------------------------------------------------------

void SparseBytes::Write(uint64_t address, const uint8_t* bytes, size_t count) {
    if (count == 0)
        return;
    // Last addresses, not ends: a run that ends at the top of the 64-bit space has its end at
    // 2^64, which would wrap to 0. `touches(x)`: a run starting at x meets or adjoins [.., last].
    uint64_t start = address;
    uint64_t last = address + (count - 1);
    auto lastOf = [](const std::pair<const uint64_t, std::vector<uint8_t>>& run) {
        return run.first + (run.second.size() - 1);
    };
    auto touches = [&last](uint64_t x) { return last == UINT64_MAX || x <= last + 1; };
    // Runs that overlap or touch [start, last] are folded into one new run.
    auto first = m_runs.upper_bound(start);
    if (first != m_runs.begin()) {
        auto prev = std::prev(first);
        const uint64_t prevLast = lastOf(*prev);
        // Files are read in address order: overwriting inside a run and extending the last
        // one at its end are the common cases, and must not copy the run.
        if (last <= prevLast) {
            std::copy(bytes, bytes + count, prev->second.begin() + (start - prev->first));
            return;
        }
        // prevLast < last here, so prevLast + 1 does not wrap.
        if (prevLast + 1 == start && (first == m_runs.end() || !touches(first->first))) {
            prev->second.insert(prev->second.end(), bytes, bytes + count);
            return;
        }
        if (prevLast + 1 >= start)
            first = prev;
    }
    auto stop = first;
    while (stop != m_runs.end() && touches(stop->first))
        ++stop;
    if (first != stop) {
        start = std::min(start, first->first);
        last = std::max(last, lastOf(*std::prev(stop)));
    }
    std::vector<uint8_t> run(last - start + 1);
    for (auto it = first; it != stop; ++it)
        std::copy(it->second.begin(), it->second.end(), run.begin() + (it->first - start));
    std::copy(bytes, bytes + count, run.begin() + (address - start));
    m_runs.erase(first, stop);
    m_runs.emplace(start, std::move(run));
}

bool SparseBytes::Get(uint64_t address, uint8_t& value) const {
    auto it = m_runs.upper_bound(address);
    if (it == m_runs.begin())
        return false;
    --it;
    if (address - it->first >= it->second.size())
        return false;
    value = it->second[address - it->first];
    return true;
}

uint64_t SparseBytes::Size() const {
    uint64_t total = 0;
    for (const auto& run : m_runs)
        total += run.second.size();
    return total;
}

// --- Image ----------------------------------------------------------------------------------

KvErr Image::Load() {
    KvErr err = m_file.Read(false);
    if (!err.IsOK())
        return err;
    struct stat st;
    if (::fstat(m_file.m_fd, &st) != 0)
        return KvErr(KvErr::FAILURE, L"%ls: cannot read its size", m_file.m_fileName.c_str());
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    m_fileSize = fileSize;

    for (const GElf_Phdr& phdr : m_file.m_phdrs) {
        if (!IsDeviceSegment(phdr.p_type) || phdr.p_filesz == 0)
            continue;
        if (phdr.p_offset > fileSize || phdr.p_filesz > fileSize - phdr.p_offset ||
            phdr.p_filesz > UINT32_MAX)
            return KvErr(KvErr::FAILURE,
                         L"%ls: a segment at 0x%llx claims 0x%llx bytes beyond the end of the "
                         L"file",
                         m_file.m_fileName.c_str(), static_cast<unsigned long long>(phdr.p_paddr),
                         static_cast<unsigned long long>(phdr.p_filesz));
        Segment seg;
        seg.address = phdr.p_paddr;
        seg.size = phdr.p_filesz;
        seg.nested = binforge::elf::IsNestedExceptionIndex(phdr, m_file.m_phdrs);
        seg.bytes.resize(phdr.p_filesz);
        err = m_file.ReadPhdrData(&phdr, 0, static_cast<uint32_t>(phdr.p_filesz), seg.bytes.data());
        if (!err.IsOK())
            return err;
        m_loaded.Write(seg.address, seg.bytes);
        m_segments.push_back(std::move(seg));
    }

    for (int n = 0;; ++n) {
        const std::string base = "__kv_memory_" + std::to_string(n);
        Memory m;
        if (!Symbol(base + "_start", m.start) || !Symbol(base + "_length", m.length) ||
            !Symbol(base + "_row_size", m.rowSize))
            break;
        m_memories.push_back(m);
    }
    return KvErr();
}

bool Image::Symbol(const std::string& name, uint64_t& value) const {
    GElf_Sym sym;
    if (!m_file.GetSymbol(name, &sym))
        return false;
    value = sym.st_value;
    return true;
}

bool Image::Section(const std::string& name, std::vector<uint8_t>& bytes, uint64_t& address) const {
    Elf_Scn* scn = binforge::elf::GetSectionEx(&m_file, name);
    if (scn == nullptr)
        return false;
    GElf_Shdr shdr;
    if (!m_file.GetShdr(scn, &shdr).IsOK())
        return false;
    address = shdr.sh_addr;
    bytes.assign(std::min<uint64_t>(shdr.sh_size, MAX_SECTION_READ), 0);
    if (!bytes.empty() && !m_file.ReadData(scn, 0, bytes.size(), bytes.data()).IsOK())
        return false;
    return true;
}

std::vector<FileSection> Image::FileSections() const {
    std::vector<FileSection> out;
    for (size_t i = 1; i < m_file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = m_file.m_shdrs[i];
        if (shdr.sh_type == SHT_NOBITS || shdr.sh_size == 0)
            continue;
        FileSection s;
        s.name = m_file.GetString(shdr.sh_name);
        s.address = shdr.sh_addr;
        s.size = shdr.sh_size;
        s.flags = shdr.sh_flags;
        // By file offset, as the device receives file bytes: a section that runs in RAM sits
        // in its segment where the load address of its copy is.
        for (const GElf_Phdr& phdr : m_file.m_phdrs) {
            if ((shdr.sh_flags & SHF_ALLOC) == 0 || !IsDeviceSegment(phdr.p_type) ||
                shdr.sh_offset < phdr.p_offset)
                continue;
            const uint64_t into = shdr.sh_offset - phdr.p_offset;
            if (into >= phdr.p_filesz || shdr.sh_size > phdr.p_filesz - into)
                continue;
            s.loaded = true;
            s.loadAddress = phdr.p_paddr + into;
            break;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// --- CRCs and text --------------------------------------------------------------------------

uint32_t Crc32c(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

uint16_t Crc16CcittFalse(const uint8_t* bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
    }
    return crc;
}

std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 0x0F]);
    }
    return s;
}

std::string HexValue(uint64_t value, int digits) {
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        s[static_cast<size_t>(i)] = "0123456789abcdef"[value & 0x0F];
    return s;
}

} // namespace inspect
} // namespace fwpost
