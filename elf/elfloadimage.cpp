#include "elf/elfloadimage.h"

#include <algorithm>
#include <iterator>

namespace binforge {
namespace elf {

namespace {

// Stretches of disagreement longer than this are reported by their start only.
constexpr uint64_t MAX_REPORTED_STRETCH = 0x10000;

bool HasLoadableBytes(const GElf_Shdr& shdr) {
    return (shdr.sh_flags & SHF_ALLOC) != 0 && shdr.sh_type != SHT_NOBITS && shdr.sh_size != 0;
}

// End of [start, start + count), kept below 2^64.
uint64_t EndOf(uint64_t start, uint64_t count) {
    return count > UINT64_MAX - start ? UINT64_MAX : start + count;
}

KvErr ReadFileBytes(const KvElfFile& file, uint64_t offset, uint64_t count,
                    std::vector<uint8_t>* bytes) {
    bytes->resize(static_cast<size_t>(count));
    GElf_Phdr whole{};
    whole.p_offset = offset;
    whole.p_filesz = count;
    for (uint64_t done = 0; done < count;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, 1u << 20));
        KvErr err = file.ReadPhdrData(&whole, done, piece, bytes->data() + done);
        if (!err.IsOK())
            return err;
        done += piece;
    }
    return KvErr();
}

// Section indices with loadable bytes, by file offset.
std::vector<size_t> SectionsByOffset(const KvElfFile& file) {
    std::vector<size_t> order;
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        if (HasLoadableBytes(file.m_shdrs[i]))
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&file](size_t a, size_t b) {
        return file.m_shdrs[a].sh_offset < file.m_shdrs[b].sh_offset;
    });
    return order;
}

std::string Describe(const std::vector<LoadImage::Label>& labels, uint64_t first, uint64_t end) {
    std::string names;
    for (const LoadImage::Label& label : labels) {
        if (label.address < end && first < EndOf(label.address, label.size) &&
            names.find(label.name) == std::string::npos)
            names += (names.empty() ? "" : ", ") + label.name;
    }
    return names.empty() ? "no section" : names;
}

} // namespace

void LoadImage::Erase(uint64_t address, uint64_t count) {
    const uint64_t end = EndOf(address, count);
    if (count == 0)
        return;
    auto it = m_runs.upper_bound(address);
    if (it != m_runs.begin())
        --it;
    while (it != m_runs.end() && it->first < end) {
        const uint64_t start = it->first;
        const uint64_t stop = start + it->second.size();
        if (stop <= address) {
            ++it;
            continue;
        }
        std::vector<uint8_t> bytes = std::move(it->second);
        it = m_runs.erase(it);
        if (start < address)
            m_runs.emplace(start,
                           std::vector<uint8_t>(bytes.begin(), bytes.begin() + (address - start)));
        if (stop > end)
            it = m_runs
                     .emplace(end, std::vector<uint8_t>(bytes.begin() + (end - start), bytes.end()))
                     .first;
    }
}

void LoadImage::Paint(uint64_t address, const uint8_t* bytes, uint64_t count) {
    if (count == 0)
        return;
    count = EndOf(address, count) - address;
    Erase(address, count);
    m_runs.emplace(address, std::vector<uint8_t>(bytes, bytes + count));
}

bool LoadImage::At(uint64_t address, uint8_t* value) const {
    auto it = m_runs.upper_bound(address);
    if (it == m_runs.begin())
        return false;
    --it;
    if (address - it->first >= it->second.size())
        return false;
    *value = it->second[address - it->first];
    return true;
}

bool LoadImage::FirstDifference(const LoadImage& other, uint64_t* first, uint64_t* end) const {
    auto a = m_runs.begin();
    auto b = other.m_runs.begin();
    uint64_t at = 0;
    bool found = false;
    auto runEnd = [](const std::pair<const uint64_t, std::vector<uint8_t>>& run) {
        return run.first + run.second.size();
    };
    while (!found) {
        while (a != m_runs.end() && runEnd(*a) <= at)
            ++a;
        while (b != other.m_runs.end() && runEnd(*b) <= at)
            ++b;
        if (a == m_runs.end() && b == other.m_runs.end())
            return false;
        const bool inA = a != m_runs.end() && a->first <= at;
        const bool inB = b != other.m_runs.end() && b->first <= at;
        if (!inA && !inB) {
            at = std::min(a != m_runs.end() ? a->first : UINT64_MAX,
                          b != other.m_runs.end() ? b->first : UINT64_MAX);
            continue;
        }
        if (inA != inB) {
            found = true;
            break;
        }
        const uint64_t stop = std::min(runEnd(*a), runEnd(*b));
        const uint8_t* pa = a->second.data() + (at - a->first);
        const uint8_t* pb = b->second.data() + (at - b->first);
        const auto mismatch = std::mismatch(pa, pa + (stop - at), pb);
        if (mismatch.first != pa + (stop - at)) {
            at += static_cast<uint64_t>(mismatch.first - pa);
            found = true;
            break;
        }
        at = stop;
    }
    *first = at;
    // The stretch goes on while the two still disagree.
    uint64_t last = at;
    while (last - at < MAX_REPORTED_STRETCH && last != UINT64_MAX) {
        uint8_t x = 0, y = 0;
        const bool hasX = At(last + 1, &x);
        const bool hasY = other.At(last + 1, &y);
        if (hasX == hasY && (!hasX || x == y))
            break;
        ++last;
    }
    *end = last + 1;
    return true;
}

KvErr SectionLoadImage(const KvElfFile& file, LoadImage* image) {
    const std::vector<size_t> order = SectionsByOffset(file);
    std::vector<uint8_t> bytes;
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_type != PT_LOAD || phdr.p_filesz == 0)
            continue;
        const uint64_t segmentEnd = EndOf(phdr.p_offset, phdr.p_filesz);
        // The first section that may reach into the segment, then on while they start in it.
        auto it = std::partition_point(order.begin(), order.end(), [&](size_t i) {
            const GElf_Shdr& shdr = file.m_shdrs[i];
            return EndOf(shdr.sh_offset, shdr.sh_size) <= phdr.p_offset;
        });
        for (; it != order.end() && file.m_shdrs[*it].sh_offset < segmentEnd; ++it) {
            const GElf_Shdr& shdr = file.m_shdrs[*it];
            const uint64_t from = std::max(shdr.sh_offset, phdr.p_offset);
            const uint64_t to = std::min(EndOf(shdr.sh_offset, shdr.sh_size), segmentEnd);
            if (from >= to)
                continue;
            KvErr err = ReadFileBytes(file, from, to - from, &bytes);
            if (!err.IsOK())
                return err;
            const uint64_t address = phdr.p_paddr + (from - phdr.p_offset);
            image->Paint(address, bytes.data(), bytes.size());
            image->m_labels.push_back({address, to - from, file.GetString(shdr.sh_name)});
        }
    }
    return KvErr();
}

KvErr SegmentLoadImage(const KvElfFile& file, LoadImage* image) {
    std::vector<uint8_t> bytes;
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_type != PT_LOAD || phdr.p_filesz == 0)
            continue;
        KvErr err = ReadFileBytes(file, phdr.p_offset, phdr.p_filesz, &bytes);
        if (!err.IsOK())
            return err;
        image->Paint(phdr.p_paddr, bytes.data(), bytes.size());
    }
    // Labels for messages: where the sections are loaded now.
    const LoadAddressIndex loads(file);
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = file.m_shdrs[i];
        const uint64_t address = HasLoadableBytes(shdr) ? loads.Lookup(shdr) : INVALID_ADDR;
        if (address != INVALID_ADDR)
            image->m_labels.push_back({address, shdr.sh_size, file.GetString(shdr.sh_name)});
    }
    return KvErr();
}

std::vector<LoadImage::Label>
SectionLoadRanges(const KvElfFile& file,
                  const std::function<bool(const std::string& name, const GElf_Shdr&)>& wanted) {
    std::vector<LoadImage::Label> ranges;
    const LoadAddressIndex loads(file);
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = file.m_shdrs[i];
        const std::string name = file.GetString(shdr.sh_name);
        if (!HasLoadableBytes(shdr) || !wanted(name, shdr))
            continue;
        const uint64_t address = loads.Lookup(shdr);
        if (address != INVALID_ADDR)
            ranges.push_back({address, shdr.sh_size, name});
    }
    return ranges;
}

KvErr CheckWrittenLoadImage(const std::wstring& path, LoadImage expected,
                            const std::vector<LoadImage::Label>& exempt) {
    KvElfFile written(path);
    KvErr err = written.ReadWhole();
    LoadImage actual;
    if (err.IsOK())
        err = SegmentLoadImage(written, &actual);
    if (!err.IsOK())
        return KvErr(KvErr::FAILURE, L"the image written cannot be read back: %ls",
                     err.m_message.c_str());
    for (const LoadImage::Label& range : exempt) {
        expected.Erase(range.address, range.size);
        actual.Erase(range.address, range.size);
    }
    uint64_t first = 0, end = 0;
    if (!expected.FirstDifference(actual, &first, &end))
        return KvErr();
    return KvErr(KvErr::FAILURE,
                 L"the image written would load other bytes than its input at 0x%08llX..0x%08llX "
                 L"(input: %s; output: %s); nothing was written",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1),
                 Describe(expected.m_labels, first, end).c_str(),
                 Describe(actual.m_labels, first, end).c_str());
}

} // namespace elf
} // namespace binforge
