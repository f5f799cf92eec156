// Section lookup by name, load addresses of sections and the loadable-bytes test.

#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

using namespace binforge::elf;
using elfbuilder::ElfDesc;
using elfbuilder::Section;

namespace {

// Same widening as elsewhere: each char becomes one wchar_t of the same value.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// CompareSecnNameEx(found, wanted) compares the found name whole only when it has no blank;
// otherwise only its part before the last blank counts. So ".kvmeta one two" becomes ".kvmeta one"
// and matches that, not ".kvmeta", and ".kvmeta extra" becomes ".kvmeta", which fails against
// itself.
TEST(SectionNameRule, CutsTheFileNameAtItsLastBlankOnly) {
    struct Case {
        const char* found;
        const char* wanted;
        bool match;
    } cases[] = {
        {".text", ".text", true},
        {".text.startup", ".text", false},
        {".text", ".text.startup", false},
        {".text extra", ".text", true},
        {".text ", ".text", true},
        {".kvmeta", ".kvmeta extra", false},
        {".kvmeta extra", ".kvmeta extra", false}, // the wanted name is never cut
        {".kvmetadata", ".kvmeta", false},
        {".kvmeta one two", ".kvmeta one", true},
        {".kvmeta one two", ".kvmeta", false},
        {"", "", true},
        {" .text", "", true},
        {"", ".text", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.found + "' vs '" + c.wanted + "'");
        EXPECT_EQ(CompareSecnNameEx(c.found, c.wanted) == 0, c.match);
    }
    // Ordinary lexicographic order otherwise; a proper prefix sorts first.
    EXPECT_LT(CompareSecnNameEx(".a", ".b"), 0);
    EXPECT_GT(CompareSecnNameEx(".b", ".a"), 0);
    EXPECT_LT(CompareSecnNameEx(".a", ".ab"), 0);
    // ".ab x" is first cut to ".ab", which sorts after ".a".
    EXPECT_GT(CompareSecnNameEx(".ab x", ".a"), 0);
}

// Seven sections are built around the name rule: near misses (.kvmetadata, .text.startup), names
// with blanks, and a repeated .dup. The builder's .shstrtab follows at index 8.
class SectionLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ElfDesc desc;
        desc.elfClass = ELFCLASS64;
        desc.byteOrder = ELFDATA2MSB;
        desc.sections = {
            {".kvmetadata", SHT_PROGBITS, 0, 0, "A", 0, 1},     // 1
            {".text.startup", SHT_PROGBITS, 0, 0, "B", 0, 1},   // 2
            {".kvmeta tail", SHT_PROGBITS, 0, 0, "C", 0, 1},    // 3
            {".text", SHT_PROGBITS, 0, 0, "D", 0, 1},           // 4
            {"three word name", SHT_PROGBITS, 0, 0, "E", 0, 1}, // 5
            {".dup", SHT_PROGBITS, 0, 0, "F", 0, 1},            // 6
            {".dup", SHT_PROGBITS, 0, 0, "G", 0, 1},            // 7
        };
        path = dir / "names.elf";
        ASSERT_EQ(elfbuilder::Build(path, desc), "");
        file = std::make_unique<KvElfFile>(W(path));
        ASSERT_TRUE(file->Read(false).IsOK());
    }

    testutil::TempDir dir;
    std::string path;
    std::unique_ptr<KvElfFile> file;
};

// Each name goes through three lookups that must agree: GetSectionEx, GetSection by string, and
// GetShdr, which returns the index (-1 when absent) and fills the header. ".kvmeta" passes over
// .kvmetadata at 1 and matches ".kvmeta tail" at 3 after the cut, and "" matches the null section
// at 0.
TEST_F(SectionLookupTest, EveryLookupFollowsTheNameRule) {
    struct Case {
        const char* wanted;
        int index; // -1: no section
    } cases[] = {
        {".kvmeta", 3}, {".kvmeta tail", -1}, {".text", 4},       {"three word", 5}, {"three", -1},
        {".dup", 6},    {".kv", -1},          {".kvmetadata", 1}, {".shstrtab", 8},  {"", 0},
        {"tail", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        Elf_Scn* expected =
            c.index >= 0 ? file->GetSection(static_cast<uint64_t>(c.index)) : nullptr;
        EXPECT_EQ(GetSectionEx(file.get(), c.wanted), expected);
        EXPECT_EQ(file->GetSection(std::string(c.wanted)), expected);
        GElf_Shdr shdr{};
        ASSERT_EQ(file->GetShdr(std::string(c.wanted), &shdr), c.index);
        // The null section at index 0 is left out of the header comparison.
        if (c.index > 0) {
            EXPECT_EQ(shdr.sh_name, file->m_shdrs[static_cast<size_t>(c.index)].sh_name);
            EXPECT_EQ(shdr.sh_offset, file->m_shdrs[static_cast<size_t>(c.index)].sh_offset);
        }
    }
    // The first of two equally named sections holds "F".
    char byte = 0;
    ASSERT_TRUE(file->ReadData(GetSectionEx(file.get(), ".dup"), 0, 1, &byte).IsOK());
    EXPECT_EQ(byte, 'F');
}

// Fields not set here stay zero, including p_flags and p_align.
GElf_Phdr Phdr(uint64_t offset, uint64_t vaddr, uint64_t paddr, uint64_t filesz, uint64_t memsz) {
    GElf_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_offset = offset;
    p.p_vaddr = vaddr;
    p.p_paddr = paddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    return p;
}

// The search goes first by address: a PT_LOAD whose vaddr range, bounded by p_filesz, holds
// sh_addr yields p_paddr + (sh_addr − p_vaddr); failing that, a header whose file range holds
// sh_offset yields p_paddr + (sh_offset − p_offset). For example, 0x08000200 is inside memsz 0x300
// but past filesz 0x100, so offset 0x1810 decides: 0x10000800 + 0x10.
TEST(LoadAddress, ByAddressThenByFileOffset) {
    KvElfFile file(L"unused.elf");
    file.m_phdrs = {
        Phdr(0x1000, 0x10000000, 0x10000000, 0x800, 0x800), // code
        Phdr(0x1800, 0x08000000, 0x10000800, 0x100, 0x300), // data loaded behind code
        Phdr(0x1800, 0x08000000, 0x20000000, 0x100, 0x100), // same range again, later in table
        Phdr(0x1900, 0x30000000, 0x30000000, 0, 0x1000),    // no file bytes
        Phdr(0x4000, 0x50000000, 0x60000000, 0x100, 0x100), // reached by file offset only
    };
    struct Case {
        const char* what;
        uint64_t addr;
        uint64_t offset;
        uint64_t expected;
    } cases[] = {
        {"code start", 0x10000000, 0x1000, 0x10000000},
        {"code last byte", 0x100007FF, 0x17FF, 0x100007FF},
        {"data maps to physical", 0x08000010, 0x1810, 0x10000810},
        {"first of two headers wins", 0x08000000, 0x1800, 0x10000800},
        {"memory-only part: by offset", 0x08000200, 0x1810, 0x10000810},
        {"file size 0 never matches", 0x30000010, 0x9000, INVALID_ADDR},
        {"by file offset", 0x70000000, 0x4010, 0x60000010},
        {"offset at segment end", 0x70000000, 0x4100, INVALID_ADDR},
        {"in neither", 0x70000000, 0x9000, INVALID_ADDR},
    };
    // The index is built once from m_phdrs as it stands, and for every case it must return what
    // the plain walk returns.
    const LoadAddressIndex index(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GElf_Shdr shdr{};
        shdr.sh_addr = c.addr;
        shdr.sh_offset = c.offset;
        EXPECT_EQ(GetPhdrAddressForSection(file, shdr), c.expected);
        EXPECT_EQ(index.Lookup(shdr), c.expected); // the index built for loops over sections
    }
}

// The index answers like the plain walk over the table for nested, overlapping, touching,
// empty and top-of-address-space headers, at every edge of every header.
TEST(LoadAddress, IndexAgreesWithTheWalkOverTheTable) {
    KvElfFile file(L"unused.elf");
    // A xorshift generator from a fixed seed, so all 40 rounds repeat identically on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x](uint64_t range) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % range;
    };
    for (int round = 0; round < 40; ++round) {
        file.m_phdrs.clear();
        const int count = 1 + static_cast<int>(next(12));
        for (int i = 0; i < count; ++i) {
            // One start in four lies within 64 of UINT64_MAX, so start + size wraps. Sizes are 0,
            // UINT64_MAX or 1 to 96.
            const uint64_t start = next(4) == 0 ? UINT64_MAX - next(64) : next(256);
            const uint64_t size = next(5) == 0 ? 0 : next(5) == 0 ? UINT64_MAX : 1 + next(96);
            // Each header gets its own p_paddr, so choosing the wrong one of several overlapping
            // headers changes the answer.
            GElf_Phdr phdr = Phdr(start, start, 0x10000000 + 0x1000 * i, size, size);
            phdr.p_vaddr = next(3) == 0 ? start : next(256);
            // Some headers get a type other than PT_LOAD, which both the index and the walk must
            // skip.
            if (next(4) == 0)
                phdr.p_type = next(2) == 0 ? PT_NOTE : 0x70000001;
            file.m_phdrs.push_back(phdr);
        }
        // Probes sit one before, at and one after each start, and at the last byte and the end of
        // its file range. Unsigned wrap-around at both ends of the address space is part of the
        // test.
        std::set<uint64_t> probes{0, UINT64_MAX};
        for (const GElf_Phdr& phdr : file.m_phdrs) {
            for (uint64_t start : {phdr.p_vaddr, phdr.p_offset}) {
                for (uint64_t p : {start - 1, start, start + 1, start + phdr.p_filesz - 1,
                                   start + phdr.p_filesz})
                    probes.insert(p);
            }
        }
        const LoadAddressIndex index(file);
        const SegmentIndex loads(file.m_phdrs, SegmentIndex::BY_OFFSET, true);
        for (uint64_t offset : probes) {
            size_t first = SegmentIndex::NONE;
            // Reference answer: the lowest-index PT_LOAD whose file range holds offset. It is
            // found by subtraction, so p_offset + p_filesz is never formed and cannot overflow.
            for (size_t i = 0; i < file.m_phdrs.size() && first == SegmentIndex::NONE; ++i) {
                const GElf_Phdr& p = file.m_phdrs[i];
                if (p.p_type == PT_LOAD && p.p_offset <= offset && offset - p.p_offset < p.p_filesz)
                    first = i;
            }
            ASSERT_EQ(loads.First(offset), first) << "offset 0x" << std::hex << offset;
        }
        // Every pair of probes serves as address and offset, so both the address search and the
        // offset fall-back are compared.
        for (uint64_t addr : probes) {
            for (uint64_t offset : probes) {
                GElf_Shdr shdr{};
                shdr.sh_addr = addr;
                shdr.sh_offset = offset;
                ASSERT_EQ(index.Lookup(shdr), GetPhdrAddressForSection(file, shdr))
                    << "round " << round << " address 0x" << std::hex << addr << " offset 0x"
                    << offset;
            }
        }
    }
}

// With an empty m_phdrs no search can succeed. The file is never opened.
TEST(LoadAddress, NoProgramHeadersMeansNoLoadAddress) {
    KvElfFile file(L"unused.elf");
    GElf_Shdr shdr{};
    shdr.sh_addr = 0x10000000;
    EXPECT_EQ(GetPhdrAddressForSection(file, shdr), INVALID_ADDR);
}

// SectionHasData holds only for .text (1) and .data (5). .bss is SHT_NOBITS, .comment lacks
// SHF_ALLOC, .empty has no bytes, and the null section at 0 has neither flag nor content.
TEST(LoadableBytes, OnlyAllocatedSectionsWithContent) {
    testutil::TempDir dir;
    ElfDesc desc;
    desc.sections = {
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10000000, "code", 0, 4},
        {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x08000000, "", 0x100, 4},
        {".comment", SHT_PROGBITS, 0, 0, "text", 0, 1},
        {".empty", SHT_PROGBITS, SHF_ALLOC, 0x10000004, "", 0, 1},
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x08000100, "data", 0, 4},
    };
    std::string path = dir / "img.elf";
    ASSERT_EQ(elfbuilder::Build(path, desc), "");
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    const bool expected[] = {false, true, false, false, false, true};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SectionHasData(file, file.GetSection(i)), expected[i]);
    }
}

// elf_section orders by address alone, so a record at an address already present counts as equal
// even from another file, and std::set keeps the first one's size and file name. An address above
// 32 bits sorts last, so the full 64-bit value is compared.
TEST(ElfSectionRecord, OrderedByLoadAddressAlone) {
    KvElfFile a(L"a.elf");
    KvElfFile b(L"b.elf");
    std::set<elf_section> sections;
    sections.insert({&a, L"a.elf", 0x10000100, 0x10, nullptr, nullptr});
    sections.insert({&b, L"b.elf", 0x10000000, 0x20, nullptr, nullptr});
    // Same address from another file: equivalent, so the set keeps the first.
    EXPECT_FALSE(sections.insert({&b, L"b.elf", 0x10000100, 0x99, nullptr, nullptr}).second);
    sections.insert({&a, L"a.elf", 0xFFFFFFFF00000000ull, 0x1, nullptr, nullptr});
    ASSERT_EQ(sections.size(), 3u);
    auto it = sections.begin();
    EXPECT_EQ(it->address, 0x10000000u);
    ++it;
    EXPECT_EQ(it->address, 0x10000100u);
    EXPECT_EQ(it->size, 0x10u);
    EXPECT_EQ(it->filename, L"a.elf");
    ++it;
    EXPECT_EQ(it->address, 0xFFFFFFFF00000000ull);
}

} // namespace
