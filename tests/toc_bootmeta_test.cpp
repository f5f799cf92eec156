// The table-of-contents CRC-16 and the bootloader metadata CRC-32C, patched into small images
// built section by section.

#include <gtest/gtest.h>

#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"
#include "sign/kvsign.h"

using binforge::KvErr;
using binforge::elf::KvElfFile;
using elfbuilder::ElfDesc;
using elfbuilder::Section;
using elfbuilder::Symbol;
using signcheck::ToBytes;

namespace {

constexpr uint64_t ALLOC = SHF_ALLOC;

std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

Section Progbits(const std::string& name, uint64_t addr, const std::string& data) {
    return {name, SHT_PROGBITS, ALLOC, addr, data, 0, 4};
}

Section Nobits(const std::string& name, uint64_t addr, uint64_t size) {
    return {name, SHT_NOBITS, ALLOC, addr, "", size, 4};
}

// Builds count bytes where byte i is seed + i*11 truncated to 8 bits, so neighbouring bytes differ
// and no section is all one value.
std::string Pattern(size_t count, uint8_t seed) {
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += static_cast<char>(seed + i * 11);
    return s;
}

// A section whose covered bytes are the same as in `other`, with different reserved bytes.
std::string WithReserved(std::string data, char a, char b) {
    // The two reserved bytes sit just before the final two CRC bytes; the CRC covers only the
    // bytes before them, so changing these must not change the CRC.
    data[data.size() - 4] = a;
    data[data.size() - 3] = b;
    return data;
}

// Least significant byte first, e.g. 0x29B1 becomes "\xB1\x29".
std::string CrcLE16(uint16_t crc) {
    return std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

// What a patched table-of-contents section must hold.
std::string ExpectedToc(const std::string& data) {
    // Covered bytes are data[0, n-4); bytes n-4 and n-3 are kept; the last two are replaced by the
    // CRC. For the 13-byte "123456789\x01\x02\xEE\xEE" the CRC is over "123456789", 0x29B1, giving
    // "...\x01\x02\xB1\x29".
    const size_t n = data.size();
    uint16_t crc = signcheck::ReferenceCrc16CcittFalse(ToBytes(data.substr(0, n - 4)));
    return data.substr(0, n - 2) + CrcLE16(crc);
}

struct Outcome {
    KvErr err;
    std::string out;
};

// Each Run replaces file and reuses the same path, so WrittenSection and InMemory always act on
// the image the latest Run opened.
class PatchTest : public ::testing::Test {
protected:
    // Builds the image, opens it for update and runs `patch` on it with stdout captured.
    template <class Patch> Outcome Run(const ElfDesc& desc, Patch patch) {
        // Every case writes to the same image.elf in the fixture's temporary directory,
        // overwriting the previous case's image.
        path = dir / "image.elf";
        EXPECT_EQ(elfbuilder::Build(path, desc), "");
        file = std::make_unique<KvElfFile>(W(path));
        EXPECT_TRUE(file->Read(true).IsOK());
        // Only output printed by patch is captured; messages from building or reading the image
        // stay out of Outcome::out.
        testing::internal::CaptureStdout();
        Outcome o;
        o.err = patch(*file);
        o.out = testing::internal::GetCapturedStdout();
        return o;
    }

    // The section's bytes after writing the file, as an independent reader sees them.
    std::string WrittenSection(const std::string& name) {
        // Write and Cleanup come first so the bytes are read back from disk by signcheck's reader
        // rather than through KvElfFile.
        EXPECT_TRUE(file->Write().IsOK());
        file->Cleanup();
        return signcheck::ToText(signcheck::SectionBytes(path, name));
    }

    // The section's bytes as they are in memory right now.
    std::string InMemory(const std::string& name) {
        Elf_Scn* scn = file->GetSection(name);
        GElf_Shdr shdr;
        EXPECT_TRUE(file->GetShdr(scn, &shdr).IsOK());
        // Sized from the section header, then filled through ReadData; used before any Write to
        // show what a failed patch left in memory.
        std::string bytes(shdr.sh_size, '\0');
        EXPECT_TRUE(file->ReadData(scn, 0, bytes.size(), bytes.data()).IsOK());
        return bytes;
    }

    testutil::TempDir dir;
    std::string path;
    std::unique_ptr<KvElfFile> file;
};

// For empty input CRC-16/CCITT-FALSE returns its initial value 0xFFFF, while CRC-32C's initial
// value and final XOR cancel to 0.
TEST(ReferenceCrcs, MatchTheirPublishedCheckValues) {
    EXPECT_EQ(signcheck::ReferenceCrc16CcittFalse(ToBytes("123456789")), 0x29B1);
    EXPECT_EQ(signcheck::ReferenceCrc16CcittFalse({}), 0xFFFF);
    EXPECT_EQ(signcheck::ReferenceCrc32c(ToBytes("123456789")), 0xE3069283u);
    EXPECT_EQ(signcheck::ReferenceCrc32c({}), 0u);
}

// The two patch entry points take the file by pointer and by reference; these lambdas give both
// the KvElfFile& signature Run calls.
auto PatchToc = [](KvElfFile& f) { return fwpost::cmd::PatchTableOfContents(&f); };
auto PatchBoot = [](KvElfFile& f) { return fwpost::cmd::PatchBootloaderMetadata(f); };

const char TOC_LINE[] = "Calculated and stored CRC-16-CCITT over section .kv_toc_part2\n";
const char RTOC_LINE[] = "Calculated and stored CRC-16-CCITT over section .kv_rtoc_part2\n";

TEST_F(PatchTest, TocCrcsAreStoredInEveryPresentSection) {
    const std::string toc = Pattern(0x40, 0x21);
    // Same covered bytes, other reserved bytes: the CRC must come out the same.
    const std::string rtoc = WithReserved(toc, '\x7e', '\x5a');
    struct Case {
        const char* what;
        std::vector<Section> sections;
        std::string out;
    } cases[] = {
        {"both copies",
         {Progbits(".text", 0x10000000, "code"), Progbits(".kv_toc_part2", 0x10001400, toc),
          Progbits(".kv_rtoc_part2", 0x10001600, rtoc)},
         std::string(TOC_LINE) + RTOC_LINE},
        {"only the second copy, check value",
         {Progbits(".kv_rtoc_part2", 0x10001600, "123456789\x01\x02\xEE\xEE")},
         RTOC_LINE},
        {"five bytes: one covered byte",
         {Progbits(".kv_toc_part2", 0x10001400, std::string("\x41\x77\x88\x00\x00", 5))},
         TOC_LINE},
        {"neither section", {Progbits(".text", 0x10000000, "code")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfDesc desc;
        desc.sections = c.sections;
        Outcome o = Run(desc, PatchToc);
        ASSERT_TRUE(o.err.IsOK()) << binforge::wstr_to_str(o.err.m_message);
        EXPECT_EQ(o.out, c.out);
        EXPECT_TRUE(file->Write().IsOK());
        file->Cleanup();
        for (const Section& s : c.sections) {
            const std::string written = signcheck::ToText(signcheck::SectionBytes(path, s.name));
            // Only the two table-of-contents sections are patched; any other section, such as
            // .text, must come back byte for byte.
            const bool toc = s.name == ".kv_toc_part2" || s.name == ".kv_rtoc_part2";
            EXPECT_EQ(written, toc ? ExpectedToc(s.data) : s.data) << s.name;
        }
    }
    // The check value lands least significant byte first; the reserved bytes stay.
    ElfDesc desc;
    // The same 13-byte check-value input as the second case, checked here against literal bytes
    // rather than ExpectedToc.
    desc.sections = {Progbits(".kv_rtoc_part2", 0x10001600, "123456789\x01\x02\xEE\xEE")};
    Run(desc, PatchToc);
    EXPECT_EQ(WrittenSection(".kv_rtoc_part2"), "123456789\x01\x02\xB1\x29");
}

TEST_F(PatchTest, TocFailuresStopAtTheFirstBadSection) {
    const std::string good = Pattern(0x40, 0x03);
    // The cases show the order of checks: a section shorter than 5 bytes is reported before a
    // missing-contents error (the 4-byte NOBITS case), and .kv_toc_part2 is handled before
    // .kv_rtoc_part2, so its success line is already printed when the second copy fails.
    struct Case {
        const char* what;
        std::vector<Section> sections;
        std::string message;
        std::string out;
    } cases[] = {
        {"four bytes",
         {Progbits(".kv_toc_part2", 0x10001400, std::string(4, '\x11')),
          Progbits(".kv_rtoc_part2", 0x10001600, good)},
         "Failed to patch TOC: section .kv_toc_part2 contains fewer than 5 bytes",
         ""},
        {"space without contents",
         {Nobits(".kv_toc_part2", 0x10001400, 8)},
         "Failed to compute checksum: Section .kv_toc_part2 has space allocated, but no data. "
         "Check .ld file",
         ""},
        {"short space without contents",
         {Nobits(".kv_toc_part2", 0x10001400, 4)},
         "Failed to patch TOC: section .kv_toc_part2 contains fewer than 5 bytes",
         ""},
        {"second copy too short",
         {Progbits(".kv_toc_part2", 0x10001400, good),
          Progbits(".kv_rtoc_part2", 0x10001600, "abc")},
         "Failed to patch TOC: section .kv_rtoc_part2 contains fewer than 5 bytes",
         TOC_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfDesc desc;
        desc.sections = c.sections;
        Outcome o = Run(desc, PatchToc);
        EXPECT_FALSE(o.err.IsOK());
        EXPECT_EQ(binforge::wstr_to_str(o.err.m_message), c.message);
        EXPECT_EQ(o.out, c.out);
        // A section after the failing one is never touched.
        if (c.sections.size() == 2 && c.out.empty()) {
            EXPECT_EQ(InMemory(".kv_rtoc_part2"), c.sections[1].data);
        }
        // Cleanup without Write, so a failed case leaves nothing on disk for the next one.
        file->Cleanup();
    }
}

// A symbol table is requested because the metadata patch finds the block through the
// __kv_boot_metadata_addr and __kv_boot_metadata_length symbols.
ElfDesc BootImage(const Section& metadata, const std::vector<Symbol>& symbols) {
    ElfDesc desc;
    desc.sections = {Progbits(".text", 0x10000000, "code"), metadata};
    desc.symbols = symbols;
    desc.withSymtab = true;
    return desc;
}

Symbol Sym(const std::string& name, uint64_t value) {
    // SHN_ABS makes the symbol value a plain number, which is how the length symbol can carry a
    // byte count rather than an address.
    return {name, value, 0, GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS, -1};
}

const char BOOT_LINE[] =
    "SUCCESS: calculated CRC-32C over ELF section .kv_boot_metadata and stored\n";

// Little-endian: byte i is bits 8i..8i+7 of crc.
std::string CrcLE32(uint32_t crc) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>(crc >> (8 * i));
    return s;
}

// The CRC-32C covers the length-4 bytes from the address symbol and is stored in the last 4 bytes
// of the block; bytes past the block are untouched. With length 13 the CRC over "123456789" is
// 0xE3069283, written as "\x83\x92\x06\xE3" before "xyz"; with length 4 the CRC of no bytes is 0,
// written as four zero bytes.
TEST_F(PatchTest, BootMetadataCrcCoversTheBlockGivenByItsSymbols) {
    const std::string block = Pattern(0x40, 0x5c);
    const std::string checkBlock = std::string("123456789") + "\xAA\xBB\xCC\xDD" + "xyz";
    struct Case {
        const char* what;
        std::string data;
        uint32_t length;
        std::string expected;
    } cases[] = {
        {"length equal to the section", block, 0x40,
         block.substr(0, 0x3C) +
             CrcLE32(signcheck::ReferenceCrc32c(ToBytes(block.substr(0, 0x3C))))},
        {"check value, bytes after the block kept", checkBlock, 13,
         std::string("123456789") + "\x83\x92\x06\xE3" + "xyz"},
        {"length four: the CRC of nothing", block, 4, std::string(4, '\0') + block.substr(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = Run(BootImage(Progbits(".kv_boot_metadata", 0x10001000, c.data),
                                  {Sym("__kv_boot_metadata_addr", 0x10001000),
                                   Sym("__kv_boot_metadata_length", c.length)}),
                        PatchBoot);
        ASSERT_TRUE(o.err.IsOK()) << binforge::wstr_to_str(o.err.m_message);
        EXPECT_EQ(o.out, BOOT_LINE);
        EXPECT_EQ(WrittenSection(".kv_boot_metadata"), c.expected);
    }
}

// No .kv_boot_metadata section means success with no output, even though neither symbol exists.
TEST_F(PatchTest, BootMetadataAbsentIsLeftAloneEvenWithoutSymbols) {
    ElfDesc desc;
    desc.sections = {Progbits(".text", 0x10000000, "code")};
    Outcome o = Run(desc, PatchBoot);
    EXPECT_TRUE(o.err.IsOK());
    EXPECT_EQ(o.out, "");
}

// The CRC slot is at address + length - 4: length 0x41 puts it at 0x1000103d, whose 4 bytes run
// past the 0x40-byte section; for the NOBITS section the slot 0x1000103c has no file data at all.
// Lengths below 4 cannot hold the CRC and are rejected before any address check.
TEST_F(PatchTest, BootMetadataFailuresLeaveTheSectionUnchanged) {
    const std::string block = Pattern(0x40, 0x09);
    const std::string symbolsMissing =
        "ERROR patching bootloader metadata: ELF section .kv_boot_metadata found, but one or "
        "both symbols __kv_boot_metadata_addr and __kv_boot_metadata_length are missing";
    struct Case {
        const char* what;
        Section section;
        std::vector<Symbol> symbols;
        std::string message;
    } cases[] = {
        {"length symbol missing",
         Progbits(".kv_boot_metadata", 0x10001000, block),
         {Sym("__kv_boot_metadata_addr", 0x10001000)},
         symbolsMissing},
        {"address symbol missing",
         Progbits(".kv_boot_metadata", 0x10001000, block),
         {Sym("__kv_boot_metadata_length", 0x40)},
         symbolsMissing},
        {"length beyond the section",
         Progbits(".kv_boot_metadata", 0x10001000, block),
         {Sym("__kv_boot_metadata_addr", 0x10001000), Sym("__kv_boot_metadata_length", 0x41)},
         "No allocated block of memory to update with bootloader checksum at 0x1000103d"},
        {"space without contents",
         Nobits(".kv_boot_metadata", 0x10001000, 0x40),
         {Sym("__kv_boot_metadata_addr", 0x10001000), Sym("__kv_boot_metadata_length", 0x40)},
         "No allocated block of memory to update with bootloader checksum at 0x1000103c"},
        {"length two",
         Progbits(".kv_boot_metadata", 0x10001000, block),
         {Sym("__kv_boot_metadata_addr", 0x10001000), Sym("__kv_boot_metadata_length", 2)},
         "ERROR patching bootloader metadata: __kv_boot_metadata_length is 2, too short to hold "
         "the 4-byte CRC"},
        {"length zero",
         Progbits(".kv_boot_metadata", 0x10001000, block),
         {Sym("__kv_boot_metadata_addr", 0x10001000), Sym("__kv_boot_metadata_length", 0)},
         "ERROR patching bootloader metadata: __kv_boot_metadata_length is 0, too short to hold "
         "the 4-byte CRC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = Run(BootImage(c.section, c.symbols), PatchBoot);
        EXPECT_FALSE(o.err.IsOK());
        EXPECT_EQ(binforge::wstr_to_str(o.err.m_message), c.message);
        EXPECT_EQ(o.out, "");
        // Only a PROGBITS section has contents to compare; a NOBITS section has none to read back.
        if (c.section.type == SHT_PROGBITS) {
            EXPECT_EQ(InMemory(".kv_boot_metadata"), c.section.data);
        }
        file->Cleanup();
    }
}

} // namespace
