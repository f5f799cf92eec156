/*
 * Builds load images, maps of device address to bytes, and compares them. A LoadImage keeps
 * non-overlapping runs keyed by start address; Paint copies bytes, Take adopts a block and Lend
 * points at caller memory, and all three go through Put, which erases the range first so the
 * latest write wins. SectionLoadImage and SegmentLoadImage fill an image from an ELF file's
 * PT_LOAD headers, lending the file's bytes where PhdrBytes exposes them and copying them
 * otherwise. CheckWrittenLoadImage reads an output file back, builds its segment image, drops
 * exempt ranges from both images, and reports the first stretch where they differ.
 */
#include "elf/elfloadimage.h"

#include "support/fileutil.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace binforge {
namespace elf {

namespace {

// Stretches of disagreement longer than this are reported by their start only.
constexpr uint64_t MAX_REPORTED_STRETCH = 0x10000;

// Only sections that take file bytes and are loaded count: allocated, not SHT_NOBITS, and not
// empty.
bool HasLoadableBytes(const GElf_Shdr& shdr) {
    return (shdr.sh_flags & SHF_ALLOC) != 0 && shdr.sh_type != SHT_NOBITS && shdr.sh_size != 0;
}

// End of [start, start + count), kept below 2^64.
uint64_t EndOf(uint64_t start, uint64_t count) {
    // Saturates instead of wrapping: start 0xFFFFFFFFFFFFFFF0 with count 0x20 gives UINT64_MAX,
    // not 0x10.
    return count > UINT64_MAX - start ? UINT64_MAX : start + count;
}

// The file bytes [offset, offset + count) in a new block, read in pieces the reader takes.
KvErr CopyFileBytes(const KvElfFile& file, uint64_t offset, uint64_t count,
                    std::shared_ptr<const uint8_t>* out) {
    std::shared_ptr<uint8_t> block(new uint8_t[static_cast<size_t>(count)],
                                   std::default_delete<uint8_t[]>());
    PreferHugePages(block.get(), static_cast<size_t>(count));
    // A made-up header whose p_offset is `offset` lets ReadPhdrData take `done` as the place
    // within the wanted file range.
    GElf_Phdr whole{};
    whole.p_offset = offset;
    whole.p_filesz = count;
    for (uint64_t done = 0; done < count;) {
        // Pieces of at most 2^30 bytes fit the reader's 32-bit length; 2.5 GiB is read as 1 GiB, 1
        // GiB, then 0.5 GiB.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, 1u << 30));
        KvErr err = file.ReadPhdrData(&whole, done, piece, block.get() + done);
        // On a failed read `out` is left as it was, and the block is freed when it goes out of
        // scope.
        if (!err.IsOK())
            return err;
        done += piece;
    }
    *out = std::move(block);
    return KvErr();
}

// How many leading bytes of `a` and `b` agree, up to `count`. memcmp finds the block, the loop
// the byte.
uint64_t Mismatch(const uint8_t* a, const uint8_t* b, uint64_t count) {
    constexpr uint64_t BLOCK = 4096;
    uint64_t at = 0;
    // memcmp skips whole 4096-byte blocks that agree; the byte loop then walks the first differing
    // block. For count 10000 with the first difference at 5000, the block loop stops at 4096 and
    // the byte loop at 5000.
    while (at < count) {
        const uint64_t n = std::min(BLOCK, count - at);
        if (std::memcmp(a + at, b + at, n) != 0)
            break;
        at += n;
    }
    while (at < count && a[at] == b[at])
        ++at;
    return at;
}

// Section indices with loadable bytes, by file offset.
std::vector<size_t> SectionsByOffset(const KvElfFile& file) {
    std::vector<size_t> order;
    // Index 0 is ELF's null section entry and is skipped.
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        if (HasLoadableBytes(file.m_shdrs[i]))
            order.push_back(i);
    }
    // Ordering by file offset lets SectionLoadImage start its search with partition_point;
    // stable_sort keeps header order among sections at the same offset.
    std::stable_sort(order.begin(), order.end(), [&file](size_t a, size_t b) {
        return file.m_shdrs[a].sh_offset < file.m_shdrs[b].sh_offset;
    });
    return order;
}

// Joins the distinct names of labels that overlap [first, end), in label order, skipping names
// already listed.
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
    // The run starting at or before `address` may reach into the range, so the walk starts there.
    auto it = m_runs.upper_bound(address);
    if (it != m_runs.begin())
        --it;
    while (it != m_runs.end() && it->first < end) {
        const uint64_t start = it->first;
        const uint64_t stop = start + it->second.size;
        if (stop <= address) {
            ++it;
            continue;
        }
        // Every run that overlaps the range is removed, and the parts outside it are put back as
        // views into the same bytes with the same owner. Erasing 0x140..0x160 from a run at 0x100
        // of size 0x100 leaves 0x100 (size 0x40) and 0x160 (size 0xA0, bytes + 0x60).
        Run run = std::move(it->second);
        it = m_runs.erase(it);
        if (start < address)
            m_runs.emplace(start, Run{run.bytes, address - start, run.owner});
        if (stop > end)
            it = m_runs.emplace(end, Run{run.bytes + (end - start), stop - end, run.owner}).first;
    }
}

void LoadImage::Put(uint64_t address, Run run) {
    // Erasing first keeps the runs from overlapping and makes the new run win over older bytes.
    Erase(address, run.size);
    m_runs.emplace(address, std::move(run));
}

void LoadImage::Paint(uint64_t address, const uint8_t* bytes, uint64_t count) {
    if (count == 0)
        return;
    std::shared_ptr<uint8_t> block(new uint8_t[static_cast<size_t>(count)],
                                   std::default_delete<uint8_t[]>());
    std::memcpy(block.get(), bytes, static_cast<size_t>(count));
    Take(address, std::move(block), count);
}

void LoadImage::Take(uint64_t address, std::shared_ptr<const uint8_t> block, uint64_t count) {
    if (count == 0)
        return;
    const uint8_t* view = block.get();
    // The size is clipped with EndOf, so a run never reaches past address UINT64_MAX.
    Put(address, Run{view, EndOf(address, count) - address, std::move(block)});
}

void LoadImage::Lend(uint64_t address, const uint8_t* bytes, uint64_t count) {
    if (count == 0)
        return;
    // With no owner, the image relies on the caller keeping `bytes` alive.
    Put(address, Run{bytes, EndOf(address, count) - address, nullptr});
}

bool LoadImage::At(uint64_t address, uint8_t* value) const {
    // Only the last run starting at or before `address` can hold it; the unsigned difference at or
    // past its size means `address` lies beyond that run's end.
    auto it = m_runs.upper_bound(address);
    if (it == m_runs.begin())
        return false;
    --it;
    if (address - it->first >= it->second.size)
        return false;
    *value = it->second.bytes[address - it->first];
    return true;
}

bool LoadImage::FirstDifference(const LoadImage& other, uint64_t* first, uint64_t* end) const {
    auto a = m_runs.begin();
    auto b = other.m_runs.begin();
    uint64_t at = 0;
    bool found = false;
    auto runEnd = [](const std::pair<const uint64_t, Run>& run) {
        return run.first + run.second.size;
    };
    // A cursor walks both maps in address order. Runs already behind it are skipped; where neither
    // image holds the cursor it jumps to the next run start. Where only one image holds it, that
    // is the difference; where both do, the bytes are compared up to the nearer run end.
    while (!found) {
        while (a != m_runs.end() && runEnd(*a) <= at)
            ++a;
        while (b != other.m_runs.end() && runEnd(*b) <= at)
            ++b;
        // With both maps used up and nothing found, the images are equal.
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
        const uint8_t* pa = a->second.bytes + (at - a->first);
        const uint8_t* pb = b->second.bytes + (at - b->first);
        const uint64_t same = Mismatch(pa, pb, stop - at);
        if (same != stop - at) {
            at += same;
            found = true;
            break;
        }
        // `stop` is the nearer run end, so the next pass skips at least one of the two runs.
        at = stop;
    }
    *first = at;
    // The stretch goes on while the two still disagree.
    uint64_t last = at;
    // The stretch grows one address at a time while the images still disagree there, at most
    // MAX_REPORTED_STRETCH addresses past the first. A difference over 0x1000..0x1003 ends with
    // last = 0x1003 and *end = 0x1004.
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
            // The section is clipped to the segment's file range, so a section split over two
            // segments gives one piece, and one label, per segment.
            const uint64_t from = std::max(shdr.sh_offset, phdr.p_offset);
            const uint64_t to = std::min(EndOf(shdr.sh_offset, shdr.sh_size), segmentEnd);
            if (from >= to)
                continue;
            // The piece loads at the segment's physical address plus its offset within the
            // segment.
            const uint64_t address = phdr.p_paddr + (from - phdr.p_offset);
            if (const uint8_t* bytes = file.PhdrBytes(phdr, from - phdr.p_offset, to - from)) {
                image->Lend(address, bytes, to - from);
            } else {
                std::shared_ptr<const uint8_t> block;
                KvErr err = CopyFileBytes(file, from, to - from, &block);
                if (!err.IsOK())
                    return err;
                image->Take(address, std::move(block), to - from);
            }
            image->m_labels.push_back({address, to - from, file.GetString(shdr.sh_name)});
        }
    }
    return KvErr();
}

KvErr SegmentLoadImage(const KvElfFile& file, LoadImage* image) {
    // Segments go in header order, so where physical ranges overlap, the later header's bytes
    // replace the earlier ones.
    for (const GElf_Phdr& phdr : file.m_phdrs) {
        if (phdr.p_type != PT_LOAD || phdr.p_filesz == 0)
            continue;
        if (const uint8_t* bytes = file.PhdrBytes(phdr, 0, phdr.p_filesz)) {
            image->Lend(phdr.p_paddr, bytes, phdr.p_filesz);
            continue;
        }
        std::shared_ptr<const uint8_t> block;
        KvErr err = CopyFileBytes(file, phdr.p_offset, phdr.p_filesz, &block);
        if (!err.IsOK())
            return err;
        image->Take(phdr.p_paddr, std::move(block), phdr.p_filesz);
    }
    // Labels for messages: where the sections are loaded now.
    const LoadAddressIndex loads(file);
    for (size_t i = 1; i < file.m_shdrs.size(); ++i) {
        const GElf_Shdr& shdr = file.m_shdrs[i];
        // Labels cover whole sections at the addresses LoadAddressIndex gives; sections without
        // loadable bytes, or with no address found, get none.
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
        // `wanted` is called only for sections with loadable bytes.
        if (!HasLoadableBytes(shdr) || !wanted(name, shdr))
            continue;
        const uint64_t address = loads.Lookup(shdr);
        if (address != INVALID_ADDR)
            ranges.push_back({address, shdr.sh_size, name});
    }
    return ranges;
}

// `expected` is taken by value, so erasing the exempt ranges leaves the caller's image untouched.
KvErr CheckWrittenLoadImage(const std::wstring& path, LoadImage expected,
                            const std::vector<LoadImage::Label>& exempt) {
    KvElfFile written(path);
    KvErr err = written.ReadMapped();
    LoadImage actual;
    if (err.IsOK())
        err = SegmentLoadImage(written, &actual);
    if (!err.IsOK())
        return KvErr(KvErr::FAILURE, L"the image written cannot be read back: %ls",
                     err.m_message.c_str());
    // Exempt ranges are dropped from both images, so the bytes the command stores there are not
    // compared.
    for (const LoadImage::Label& range : exempt) {
        expected.Erase(range.address, range.size);
        actual.Erase(range.address, range.size);
    }
    uint64_t first = 0, end = 0;
    if (!expected.FirstDifference(actual, &first, &end))
        return KvErr();
    // The message gives `end - 1`, the last differing address, inclusive.
    return KvErr(KvErr::FAILURE,
                 L"the image written would load other bytes than its input at 0x%08llX..0x%08llX "
                 L"(input: %s; output: %s); nothing was written",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1),
                 Describe(expected.m_labels, first, end).c_str(),
                 Describe(actual.m_labels, first, end).c_str());
}

} // namespace elf
} // namespace binforge
