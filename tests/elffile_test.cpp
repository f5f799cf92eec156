// Opening, caching, layout and writing of ELF files, and section/data/name access.

#include <cstring>
#include <gtest/gtest.h>

#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

using binforge::KvErr;
using binforge::elf::KvElfFile;
using elfbuilder::ElfDesc;
using elfbuilder::Section;
using elfbuilder::Segment;

namespace {

// Each char becomes one wchar_t with the same code value, so only ASCII paths convert faithfully;
// no multibyte decoding is done.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Two loadable sections and one note, with one PT_LOAD covering .text.
ElfDesc BasicDesc(unsigned char elfClass, unsigned char byteOrder) {
    ElfDesc desc;
    desc.elfClass = elfClass;
    desc.byteOrder = byteOrder;
    // Each entry gives the name, section type, flags, address and content first. .text holds the 8
    // bytes "ABCDEFGH" that the segment below covers, and .comment lacks SHF_ALLOC.
    desc.sections = {
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10000000, "ABCDEFGH", 0, 4},
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x08000000, "0123", 0, 4},
        {".comment", SHT_PROGBITS, 0, 0, "note", 0, 1},
    };
    // section 0 indexes desc.sections, so the segment covers .text rather than the null header.
    // filesz and memsz of 8 match .text's 8 content bytes, and vaddr equals .text's address.
    Segment load;
    load.section = 0;
    load.vaddr = 0x10000000;
    load.paddr = 0x10000000;
    load.filesz = 8;
    load.memsz = 8;
    desc.segments = {load};
    return desc;
}

// EXPECT_EQ is used because gtest's fatal ASSERT macros need a void function. A build error is
// reported but the path is still returned, so the test goes on and fails later at Read.
std::string Make(const testutil::TempDir& dir, const std::string& name, const ElfDesc& desc) {
    std::string path = dir / name;
    std::string error = elfbuilder::Build(path, desc);
    EXPECT_EQ(error, "");
    return path;
}

struct Variant {
    unsigned char elfClass;
    unsigned char byteOrder;
};

class ElfVariantTest : public ::testing::TestWithParam<Variant> {};

// Whatever the class and byte order on disk, Read(false) leaves the ELF header, section headers
// and program headers in GElf 64-bit structures with host-order values. So the same checks hold
// for all four variants.
TEST_P(ElfVariantTest, ReadFillsCachesIn64BitForm) {
    testutil::TempDir dir;
    ElfDesc desc = BasicDesc(GetParam().elfClass, GetParam().byteOrder);
    std::string path = Make(dir, "img.elf", desc);

    KvElfFile file(W(path));
    KvErr err = file.Read(false);
    ASSERT_TRUE(err.IsOK()) << std::string(err.m_message.begin(), err.m_message.end());
    EXPECT_NE(file.m_elf, nullptr);
    EXPECT_GE(file.m_fd, 0);
    EXPECT_EQ(file.m_ehdr.e_ident[EI_CLASS], GetParam().elfClass);
    EXPECT_EQ(file.m_ehdr.e_ident[EI_DATA], GetParam().byteOrder);
    // BasicDesc sets no machine, so EM_ARM here is what elfbuilder::Build writes.
    EXPECT_EQ(file.m_ehdr.e_machine, EM_ARM);

    // null, .text, .data, .comment, .shstrtab
    ASSERT_EQ(file.m_shdrs.size(), 5u);
    // The sections listed in BasicDesc take indices 1 to 3 after the null header at 0. The
    // builder's .shstrtab follows at 4, which is why m_shstrndx is 4.
    EXPECT_EQ(file.m_shdrs[0].sh_type, static_cast<unsigned>(SHT_NULL));
    EXPECT_EQ(file.m_shdrs[1].sh_addr, 0x10000000u);
    EXPECT_EQ(file.m_shdrs[1].sh_size, 8u);
    EXPECT_EQ(file.m_shdrs[2].sh_flags, static_cast<uint64_t>(SHF_ALLOC | SHF_WRITE));
    EXPECT_EQ(file.m_shstrndx, 4u);
    // GetString takes an offset into the section-name table at m_shstrndx, so sh_name values
    // resolve straight to names.
    EXPECT_STREQ(file.GetString(file.m_shdrs[1].sh_name), ".text");
    EXPECT_STREQ(file.GetString(file.m_shdrs[4].sh_name), ".shstrtab");

    ASSERT_EQ(file.m_phdrs.size(), 1u);
    EXPECT_EQ(file.m_phdrs[0].p_type, static_cast<unsigned>(PT_LOAD));
    EXPECT_EQ(file.m_phdrs[0].p_offset, elfbuilder::SectionOffset(desc, 0));
    EXPECT_EQ(file.m_phdrs[0].p_filesz, 8u);

    // Segment bytes come straight from disk, whatever the byte order of the headers.
    char bytes[8] = {};
    // Offset 2 and length 4 are relative to the segment's p_offset, so the third to sixth bytes of
    // "ABCDEFGH" are read: "CDEF".
    ASSERT_TRUE(file.ReadPhdrData(&file.m_phdrs[0], 2, 4, bytes).IsOK());
    EXPECT_EQ(std::string(bytes, 4), "CDEF");
}

// Every pairing of 32/64-bit class with little/big byte order runs the parameterised test once.
INSTANTIATE_TEST_SUITE_P(ClassesAndByteOrders, ElfVariantTest,
                         ::testing::Values(Variant{ELFCLASS32, ELFDATA2LSB},
                                           Variant{ELFCLASS32, ELFDATA2MSB},
                                           Variant{ELFCLASS64, ELFDATA2LSB},
                                           Variant{ELFCLASS64, ELFDATA2MSB}));

// After each failed Read, m_elf and m_fd are back at their closed values, even for files that
// opened fine before being rejected. Each message is compared in full, path included.
TEST(ElfFileRead, FailuresNameTheFileAndLeaveTheObjectClosed) {
    testutil::TempDir dir;
    std::string valid = Make(dir, "valid.elf", BasicDesc(ELFCLASS32, ELFDATA2LSB));
    std::string image = testutil::ReadFile(valid);
    testutil::WriteFile(dir / "text.txt", "just some text\n");
    testutil::WriteFile(dir / "empty.elf", "");
    // The first 100 bytes keep the 52-byte 32-bit ELF header, so the file is still recognised as
    // ELF, but the section header table it points to lies past the cut.
    testutil::WriteFile(dir / "cut.elf", image.substr(0, 100));
    // An archive is recognised by the library but is not an ELF object.
    testutil::WriteFile(dir / "lib.a", "!<arch>\n");

    // The missing file fails at open, with the system's error text after the path. The other four
    // open but are rejected: three as not ELF, the cut one for its section header table.
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {dir / "missing.elf",
         "Failed to open " + dir / "missing.elf" + ": No such file or directory"},
        {dir / "text.txt", dir / "text.txt" + " is not an ELF file"},
        {dir / "empty.elf", dir / "empty.elf" + " is not an ELF file"},
        {dir / "lib.a", dir / "lib.a" + " is not an ELF file"},
        {dir / "cut.elf", dir / "cut.elf" +
                              " is truncated or damaged: its section header table lies outside "
                              "the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvElfFile file(W(c.name));
        KvErr err = file.Read(false);
        EXPECT_FALSE(err.IsOK());
        EXPECT_EQ(err.m_message, W(c.message));
        EXPECT_EQ(file.m_elf, nullptr);
        EXPECT_EQ(file.m_fd, -1);
    }
}

TEST(ElfFileRead, ProgramHeaderTableCutOffIsAFailure) {
    testutil::TempDir dir;
    ElfDesc desc = BasicDesc(ELFCLASS32, ELFDATA2LSB);
    std::string path = Make(dir, "img.elf", desc);
    // The image is 32-bit little-endian, where bytes 44 and 45 hold e_phnum. 0xFF and 0x01 make it
    // 0x01FF = 511 headers, and 511 × 32 = 16352 bytes of table, far beyond this small image.
    std::string image = testutil::ReadFile(path);
    // Claim many program headers: the table then runs past the end of the file.
    image[44] = static_cast<char>(0xFF);
    image[45] = 0x01;
    testutil::WriteFile(path, image);

    KvElfFile file(W(path));
    KvErr err = file.Read(false);
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message,
              W(path + " is truncated or damaged: its program header table lies outside the file"));
}

// With desc.segments cleared the image has no program header table, so m_phdrs stays empty and
// NewPhdrTable(0) adds nothing. A second Cleanup must be harmless, and the same object must Read
// again afterwards with freshly filled caches.
TEST(ElfFileLifecycle, NoProgramHeadersCleanupTwiceAndReopen) {
    testutil::TempDir dir;
    ElfDesc desc = BasicDesc(ELFCLASS32, ELFDATA2LSB);
    desc.segments.clear();
    std::string path = Make(dir, "img.elf", desc);

    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(true).IsOK());
    EXPECT_TRUE(file.m_phdrs.empty());
    EXPECT_TRUE(file.NewPhdrTable(0).IsOK());
    EXPECT_TRUE(file.m_phdrs.empty());
    file.Cleanup();
    file.Cleanup();
    EXPECT_EQ(file.m_elf, nullptr);
    EXPECT_EQ(file.m_fd, -1);
    ASSERT_TRUE(file.Read(false).IsOK());
    EXPECT_EQ(file.m_shdrs.size(), 5u);
}

// Read(false) opens the file for reading only, so elf_update() inside Write fails. Only the
// message's start is fixed (the path first). rfind(prefix, 0) == 0 checks that prefix and leaves
// the library's error text unchecked.
TEST(ElfFileLifecycle, WriteOnReadOnlyFileFailsWithFileNameFirst) {
    testutil::TempDir dir;
    std::string path = Make(dir, "img.elf", BasicDesc(ELFCLASS32, ELFDATA2LSB));
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    KvErr err = file.Write();
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message.rfind(W(path + ": elf_update() failed: "), 0), 0u)
        << std::string(err.m_message.begin(), err.m_message.end());
}

// The inner block destroys the editing object before the file is reopened, so the second Read sees
// only what Write put on disk.
TEST(ElfFileLifecycle, NewPhdrTableAndSetPhdrAreWrittenOut) {
    testutil::TempDir dir;
    std::string path = Make(dir, "img.elf", BasicDesc(ELFCLASS64, ELFDATA2MSB));
    {
        KvElfFile file(W(path));
        ASSERT_TRUE(file.Read(true).IsOK());
        // Going from one program header to two enlarges the table, so section contents may move.
        // Update() recomputes the layout and m_shdrs, which is why .data's sh_offset is read only
        // afterwards.
        ASSERT_TRUE(file.NewPhdrTable(2).IsOK());
        ASSERT_EQ(file.m_phdrs.size(), 2u);
        // A larger table moves the sections; the layout tells where they went.
        ASSERT_TRUE(file.Update().IsOK());
        // The header points at .data (index 2) in the file and gives it .data's address as vaddr.
        // Its load address, 0x10000000 + 8, lies just behind .text's 8 bytes.
        GElf_Phdr phdr{};
        phdr.p_type = PT_LOAD;
        phdr.p_offset = file.m_shdrs[2].sh_offset;
        phdr.p_vaddr = 0x08000000;
        phdr.p_paddr = 0x10000008;
        phdr.p_filesz = 4;
        phdr.p_memsz = 4;
        ASSERT_TRUE(file.SetPhdr(1, phdr).IsOK());
        // SetPhdr updates the cached m_phdrs entry at once, before anything is written.
        EXPECT_EQ(file.m_phdrs[1].p_paddr, 0x10000008u);
        // Marks the program header table as changed before Write stores the file.
        file.DirtyPhdr();
        ASSERT_TRUE(file.Write().IsOK());
    }
    KvElfFile again(W(path));
    ASSERT_TRUE(again.Read(false).IsOK());
    ASSERT_EQ(again.m_phdrs.size(), 2u);
    EXPECT_EQ(again.m_phdrs[1].p_paddr, 0x10000008u);
    char bytes[4];
    // Reading the segment from the reopened file yields .data's "0123", so p_offset followed the
    // moved section.
    ASSERT_TRUE(again.ReadPhdrData(&again.m_phdrs[1], 0, 4, bytes).IsOK());
    EXPECT_EQ(std::string(bytes, 4), "0123");
}

// phdr is a copy of the cached header. The test relies on .text keeping its size and file offset
// through the Write below, so the copy stays usable afterwards.
TEST(ElfFileData, ReadPhdrDataBoundsAndUnwrittenChanges) {
    testutil::TempDir dir;
    std::string path = Make(dir, "img.elf", BasicDesc(ELFCLASS32, ELFDATA2LSB));
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(true).IsOK());
    GElf_Phdr phdr = file.m_phdrs[0];

    char buf[16];
    std::memset(buf, '.', sizeof buf);
    // At the end of the segment's file bytes: nothing is touched.
    ASSERT_TRUE(file.ReadPhdrData(&phdr, 8, 4, buf).IsOK());
    // Offset 8 equals p_filesz, so no bytes remain. The call succeeds and buf keeps its dots.
    EXPECT_EQ(std::string(buf, 4), "....");
    // More than the rest of the segment: only the rest is read.
    ASSERT_TRUE(file.ReadPhdrData(&phdr, 6, 10, buf).IsOK());
    // From offset 6 only 2 of the 8 file bytes remain, so the 10 requested shrink to 2. "GH"
    // arrives, and buf[2] onwards keeps its dots.
    EXPECT_EQ(std::string(buf, 4), "GH..");

    // Change .text in the library without writing: disk still holds the old bytes.
    Elf_Data* data = file.GetFirstData(file.GetSection(1));
    // ReadPhdrData reads through the file descriptor, while ReadData reads the library's in-memory
    // section data. After the buffer is edited, marked dirty and laid out by Update, the two
    // disagree until Write stores the change.
    ASSERT_NE(data, nullptr);
    std::memcpy(data->d_buf, "abcdefgh", 8);
    file.DirtyData(data);
    ASSERT_TRUE(file.Update().IsOK());
    ASSERT_TRUE(file.ReadPhdrData(&phdr, 0, 8, buf).IsOK());
    EXPECT_EQ(std::string(buf, 8), "ABCDEFGH");
    char section[8];
    ASSERT_TRUE(file.ReadData(file.GetSection(1), 0, 8, section).IsOK());
    EXPECT_EQ(std::string(section, 8), "abcdefgh");

    // After Write, the segment's bytes on disk hold the edited content.
    ASSERT_TRUE(file.Write().IsOK());
    ASSERT_TRUE(file.ReadPhdrData(&phdr, 0, 8, buf).IsOK());
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    // A segment claiming bytes beyond the end of the file.
    GElf_Phdr beyond = phdr;
    // Placing the segment two bytes before the end of the file lets only 2 of the 8 requested
    // bytes be read. The short count becomes an error naming both numbers.
    beyond.p_offset = testutil::ReadFile(path).size() - 2;
    KvErr err = file.ReadPhdrData(&beyond, 0, 8, buf);
    EXPECT_FALSE(err.IsOK());
    EXPECT_EQ(err.m_message, L"Failed to read data for phdr: Expected 8 bytes but got 2");
    // With an offset this close to 2^64 the seek itself fails, and its fixed message is returned
    // before any read.
    beyond.p_offset = 0xFFFFFFFFFFFFFFF0ull;
    EXPECT_EQ(file.ReadPhdrData(&beyond, 0, 8, buf).m_message, L"lseek failed");
}

// .data holds "0123". Reading 8 bytes from offset 2 copies "23" and zero-fills the six bytes past
// the content instead of leaving the 0xAA pattern.
TEST(ElfFileData, ReadDataPastTheContentGivesZeros) {
    testutil::TempDir dir;
    std::string path = Make(dir, "img.elf", BasicDesc(ELFCLASS32, ELFDATA2MSB));
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    unsigned char buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_TRUE(file.ReadData(file.GetSection(2), 2, 8, buf).IsOK());
    const unsigned char expected[8] = {'2', '3', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, expected, 8), 0);
    // A range wholly beyond the content is all zeros.
    std::memset(buf, 0xAA, sizeof buf);
    // Offset 100 lies wholly past the 4 content bytes, yet the call succeeds and returns a zeroed
    // buffer.
    ASSERT_TRUE(file.ReadData(file.GetSection(2), 100, 8, buf).IsOK());
    EXPECT_EQ(std::memcmp(buf, "\0\0\0\0\0\0\0\0", 8), 0);
}

// Offsets at or beyond the name table's size give an empty string rather than a null pointer,
// which EXPECT_STREQ would not treat as equal to "". Offset 1, right after the table's leading
// zero byte, is .text.
TEST(ElfFileNames, GetStringOutOfRangeIsEmpty) {
    testutil::TempDir dir;
    std::string path = Make(dir, "img.elf", BasicDesc(ELFCLASS32, ELFDATA2LSB));
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(false).IsOK());
    const uint64_t size = file.m_shdrs[file.m_shstrndx].sh_size;
    EXPECT_STREQ(file.GetString(size), "");
    EXPECT_STREQ(file.GetString(size + 1000), "");
    EXPECT_STREQ(file.GetString(0xFFFFFFFFFFFFull), "");
    EXPECT_STREQ(file.GetString(1), ".text");
}

// AddString appends at the table's end and returns the old size as the new name's offset.
// ".kvmeta" plus its zero takes 8 bytes, so ".kvchecksum" starts at size + 8, and its 12 bytes
// bring the table to size + 20 once Update has run.
TEST(ElfFileNames, StringTableGrowsAtItsEnd) {
    testutil::TempDir dir;
    std::string path = Make(dir, "img.elf", BasicDesc(ELFCLASS32, ELFDATA2LSB));
    KvElfFile file(W(path));
    ASSERT_TRUE(file.Read(true).IsOK());
    const uint64_t size = file.m_shdrs[file.m_shstrndx].sh_size;

    EXPECT_EQ(file.AddString(".kvmeta"), static_cast<int64_t>(size));
    EXPECT_EQ(file.AddString(".kvchecksum"), static_cast<int64_t>(size + 8));
    ASSERT_TRUE(file.Update().IsOK());
    EXPECT_EQ(file.m_shdrs[file.m_shstrndx].sh_size, size + 8 + 12);

    // The buffer is pre-filled with 'x', so any byte ReadData leaves untouched would show in the
    // compared tail.
    std::string table(size + 20, 'x');
    ASSERT_TRUE(file.ReadData(file.GetSection(file.m_shstrndx), 0, table.size(), &table[0]).IsOK());
    EXPECT_EQ(table.substr(size), std::string(".kvmeta\0.kvchecksum\0", 20));
    EXPECT_STREQ(file.GetString(size), ".kvmeta");
    EXPECT_STREQ(file.GetString(size + 8), ".kvchecksum");
    // The old names are untouched.
    EXPECT_STREQ(file.GetString(file.m_shdrs[1].sh_name), ".text");
}

// Runs one 32-bit little-endian and one 64-bit big-endian image. Each gets three new sections,
// which take indices 5, 6 and 7 in order of creation after the five existing headers.
TEST(ElfFileSections, AddSectionAndCreateNewSectionSurviveAWrite) {
    for (Variant v : {Variant{ELFCLASS32, ELFDATA2LSB}, Variant{ELFCLASS64, ELFDATA2MSB}}) {
        SCOPED_TRACE(static_cast<int>(v.elfClass));
        testutil::TempDir dir;
        std::string path = Make(dir, "img.elf", BasicDesc(v.elfClass, v.byteOrder));
        {
            KvElfFile file(W(path));
            ASSERT_TRUE(file.Read(true).IsOK());
            // An SHT_NOBITS section carries its 0x200-byte size only in its header, and no buffer
            // goes into m_buffers.
            Elf_Scn* bss =
                file.AddSection(".bss", SHT_NOBITS, 0x08000100, SHF_ALLOC | SHF_WRITE, 4, 0x200);
            // No content: at most a block without a buffer that carries the size.
            Elf_Data* bssData = file.GetFirstData(bss);
            EXPECT_TRUE(bssData == nullptr || bssData->d_buf == nullptr);
            EXPECT_TRUE(file.m_buffers.empty());

            // A 16-byte PROGBITS section gets one zero-filled buffer kept in m_buffers, which
            // becomes d_buf of its first data block. That buffer has to stay alive until the Write
            // below.
            Elf_Scn* added =
                file.AddSection(".kvextra", SHT_PROGBITS, 0x10000100, SHF_ALLOC, 4, 16);
            ASSERT_EQ(file.m_buffers.size(), 1u);
            Elf_Data* data = file.GetFirstData(added);
            ASSERT_NE(data, nullptr);
            ASSERT_EQ(data->d_size, 16u);
            EXPECT_EQ(std::memcmp(data->d_buf, std::string(16, '\0').data(), 16), 0);
            std::memcpy(data->d_buf, "extra section 16", 16);
            file.DirtyData(data);

            // CreateNewSection works on the raw Elf handle rather than on the file object. The
            // checks after reopening show it makes .kvmeta: 12 bytes at 0x90500000, no flags,
            // alignment 1.
            binforge::elf::CreateNewSection(file.m_elf, binforge::elf::META_SECTION,
                                            binforge::elf::META_ADDR, 12);
            ASSERT_TRUE(file.Update().IsOK());
            // Five original headers plus three new ones make eight.
            ASSERT_EQ(file.m_shdrs.size(), 8u);
            ASSERT_TRUE(file.Write().IsOK());
        }
        KvElfFile again(W(path));
        ASSERT_TRUE(again.Read(false).IsOK());
        GElf_Shdr shdr;
        ASSERT_EQ(again.GetShdr(".bss", &shdr), 5);
        EXPECT_EQ(shdr.sh_type, static_cast<unsigned>(SHT_NOBITS));
        EXPECT_EQ(shdr.sh_size, 0x200u);
        EXPECT_EQ(shdr.sh_addr, 0x08000100u);

        ASSERT_EQ(again.GetShdr(".kvextra", &shdr), 6);
        EXPECT_EQ(shdr.sh_flags, static_cast<uint64_t>(SHF_ALLOC));
        EXPECT_EQ(shdr.sh_addralign, 4u);
        char content[16];
        ASSERT_TRUE(again.ReadData(again.GetSection(6), 0, 16, content).IsOK());
        EXPECT_EQ(std::string(content, 16), "extra section 16");

        ASSERT_EQ(again.GetShdr(".kvmeta", &shdr), 7);
        EXPECT_EQ(shdr.sh_type, static_cast<unsigned>(SHT_PROGBITS));
        EXPECT_EQ(shdr.sh_flags, 0u);
        EXPECT_EQ(shdr.sh_addr, 0x90500000u);
        EXPECT_EQ(shdr.sh_size, 12u);
        EXPECT_EQ(shdr.sh_addralign, 1u);

        // The whole file still reads cleanly with an independent reader.
        testutil::RunResult r = testutil::RunProgram({"readelf", "-S", "-W", path});
        // readelf must parse the edited file with a zero status and empty stderr, and must list
        // both new names.
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(".kvmeta"), std::string::npos);
        EXPECT_NE(r.out.find(".kvextra"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// Each file keeps its own grown name table, even when several are being edited at once.
TEST(ElfFileSections, NameTablesOfTwoOpenFilesStaySeparate) {
    // b's .comment name is longer, so the two name tables differ in size and the interleaved
    // AddSection calls get different offsets per file. A name stored in the other file's table
    // would show up as a wrong name when each file is reopened below.
    testutil::TempDir dir;
    std::string pathA = Make(dir, "a.elf", BasicDesc(ELFCLASS32, ELFDATA2LSB));
    ElfDesc descB = BasicDesc(ELFCLASS32, ELFDATA2LSB);
    descB.sections[2].name = ".a_much_longer_comment_name";
    std::string pathB = Make(dir, "b.elf", descB);
    {
        KvElfFile a(W(pathA));
        KvElfFile b(W(pathB));
        ASSERT_TRUE(a.Read(true).IsOK());
        ASSERT_TRUE(b.Read(true).IsOK());
        a.AddSection(".first_a", SHT_PROGBITS, 0, 0, 1, 4);
        b.AddSection(".first_b", SHT_PROGBITS, 0, 0, 1, 4);
        a.AddSection(".second_a", SHT_PROGBITS, 0, 0, 1, 4);
        b.AddSection(".second_b", SHT_PROGBITS, 0, 0, 1, 4);
        ASSERT_TRUE(a.Write().IsOK());
        ASSERT_TRUE(b.Write().IsOK());
    }
    struct Expect {
        std::string path;
        std::vector<std::string> names;
    } expects[] = {
        {pathA, {".text", ".data", ".comment", ".shstrtab", ".first_a", ".second_a"}},
        {pathB,
         {".text", ".data", ".a_much_longer_comment_name", ".shstrtab", ".first_b", ".second_b"}},
    };
    for (const Expect& e : expects) {
        KvElfFile file(W(e.path));
        ASSERT_TRUE(file.Read(false).IsOK());
        // m_shdrs also holds the null header at index 0, hence the + 1 here and the i + 1 below.
        ASSERT_EQ(file.m_shdrs.size(), e.names.size() + 1);
        for (size_t i = 0; i < e.names.size(); ++i)
            EXPECT_EQ(file.GetString(file.m_shdrs[i + 1].sh_name), e.names[i]) << e.path;
    }
}

} // namespace
