// Images of either byte order and class whose loaded sections include typed ones (a build-id
// note, a hash table, relocations): what the tool signs, writes and checks must be the bytes the
// file holds, never the records translated to the host's byte order.

#include <gtest/gtest.h>

#include <elf.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elf/elfxx.h"
#include "helpers/armimage.h"
#include "helpers/elfbuilder.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

namespace {

using signcheck::OpensslSha256;
using signcheck::RangeFromSegments;
using signcheck::ToBytes;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;

constexpr uint64_t MEMORY_START = 0x10000000;
constexpr uint64_t MEMORY_LENGTH = 0x1000;
constexpr uint64_t VERIFY_LENGTH = 0x100;

// Two words of code; the linker adds the build-id note after them.
const char SOURCE[] = R"(
    .section .text,"ax",%progbits
    .word 0x11223344, 0x55667788
    .section .kv_app_signature,"a",%progbits
    .space 64
)";

const char SCRIPT[] = R"(
SECTIONS {
  .text 0x10000000 : { *(.text) }
  .note.gnu.build-id : { *(.note.gnu.build-id) }
  .kv_app_signature 0x10000100 : { *(.kv_app_signature) }
  __kv_app_verify_start = 0x10000000;
  __kv_app_verify_length = 0x100;
  __kv_memory_0_start = 0x10000000;
  __kv_memory_0_length = 0x1000;
  __kv_memory_0_row_size = 0x80;
  __kv_app_id = 1;
  __kv_product_id = 0x1234;
}
)";

// Assembles and links SOURCE with a build-id note; "" (and a test failure) when a tool refuses.
std::string LinkWithNote(const TempDir& dir, bool bigEndian) {
    const std::string order = bigEndian ? "-EB" : "-EL";
    testutil::WriteFile(dir / "a.s", SOURCE);
    testutil::WriteFile(dir / "a.ld", SCRIPT);
    RunResult as = RunProgram(
        {"arm-none-eabi-as", "-mcpu=cortex-m4", "-mthumb", order, "-o", dir / "a.o", dir / "a.s"});
    EXPECT_EQ(as.status, 0) << as.err;
    RunResult ld = RunProgram({"arm-none-eabi-ld", "-n", order, "--build-id=sha1", "-T",
                               dir / "a.ld", "-o", dir / "in.elf", dir / "a.o"});
    EXPECT_EQ(ld.status, 0) << ld.err;
    return as.status == 0 && ld.status == 0 ? dir / "in.elf" : "";
}

// Big-endian words as the file of a big-endian image holds them.
std::string BigEndianWords(const std::vector<uint32_t>& words) {
    std::string bytes;
    for (uint32_t w : words) {
        bytes += static_cast<char>(w >> 24);
        bytes += static_cast<char>(w >> 16);
        bytes += static_cast<char>(w >> 8);
        bytes += static_cast<char>(w);
    }
    return bytes;
}

// A 64-bit big-endian image (no 64-bit big-endian cross linker is at hand) whose flash holds a
// note, a hash table and relocations, each in a segment of its own.
std::string Build64(const TempDir& dir) {
    using elfbuilder::Section;
    elfbuilder::ElfDesc desc;
    desc.elfClass = ELFCLASS64;
    desc.byteOrder = ELFDATA2MSB;
    desc.machine = EM_PPC64;
    const std::string note = BigEndianWords({4, 8, NT_GNU_BUILD_ID}) + std::string("GNU\0", 4) +
                             BigEndianWords({0xDEADBEEF, 0x01020304});
    const std::string relocations = BigEndianWords({0, 0x10000010, 0, 0x00000101, 0, 8});
    desc.sections = {
        Section{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10000000,
                BigEndianWords({0x11223344, 0x55667788}), 0, 4},
        Section{".note.gnu.build-id", SHT_NOTE, SHF_ALLOC, 0x10000010, note, 0, 4},
        Section{".hash", SHT_HASH, SHF_ALLOC, 0x10000040, BigEndianWords({1, 2, 0, 1, 0}), 0, 4},
        Section{".rela.dyn", SHT_RELA, SHF_ALLOC, 0x10000060, relocations, 0, 8},
        Section{".kv_app_signature", SHT_PROGBITS, SHF_ALLOC, 0x10000100, std::string(64, '\0'), 0,
                4},
    };
    for (size_t i = 0; i < desc.sections.size(); ++i) {
        elfbuilder::Segment segment;
        segment.section = static_cast<int>(i);
        segment.vaddr = segment.paddr = desc.sections[i].addr;
        segment.filesz = segment.memsz = desc.sections[i].data.size();
        desc.segments.push_back(segment);
    }
    desc.symbols = {{"__kv_app_verify_start", MEMORY_START},
                    {"__kv_app_verify_length", VERIFY_LENGTH},
                    {"__kv_memory_0_start", MEMORY_START},
                    {"__kv_memory_0_length", MEMORY_LENGTH},
                    {"__kv_memory_0_row_size", 0x80},
                    {"__kv_app_id", 1},
                    {"__kv_product_id", 0x1234}};
    const std::string path = dir / "in.elf";
    EXPECT_EQ(elfbuilder::Build(path, desc), "");
    return path;
}

// The bytes of the memory in an Intel HEX file, read by srec_cat; 0x00 where it holds none.
std::vector<uint8_t> MemoryFromHex(const TempDir& dir, const std::string& hex) {
    const std::string out = dir / "memory.bin";
    const std::string from = std::to_string(MEMORY_START);
    const std::string to = std::to_string(MEMORY_START + MEMORY_LENGTH);
    RunResult r = RunProgram({"srec_cat", hex, "-intel", "-crop", from, to, "-fill", "0x00", from,
                              to, "-offset", "-" + from, "-o", out, "-binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    return ToBytes(ReadFile(out));
}

// Rows of a patch file: address (written least significant byte first) and bytes.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> PatchRows(const std::string& text) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rows;
    for (const std::string& line : testutil::Lines(text)) {
        if (line.empty() || line[0] != ':')
            continue;
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        EXPECT_GE(bytes.size(), 4u) << line;
        if (bytes.size() < 4)
            continue;
        const uint32_t address =
            bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
        rows.emplace_back(address, std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
    }
    return rows;
}

struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> build;
    const char* objcopy; // one that reads this image
    const char* note;    // typed section whose file bytes must survive signing
};

TEST(ByteOrder, TypedSectionsAreSignedWrittenAndCheckedAsTheFileHoldsThem) {
    const Case cases[] = {
        {"32-bit big-endian, linked", [](const TempDir& d) { return LinkWithNote(d, true); },
         "arm-none-eabi-objcopy", ".note.gnu.build-id"},
        {"32-bit little-endian, linked", [](const TempDir& d) { return LinkWithNote(d, false); },
         "arm-none-eabi-objcopy", ".note.gnu.build-id"},
        {"64-bit big-endian, built", Build64, "llvm-objcopy-14", ".hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = c.build(dir);
        ASSERT_FALSE(image.empty());
        const std::string signedImage = dir / "signed.elf";
        const std::string hex = dir / "signed.hex";
        const std::string patch = dir / "signed.kvacd2";
        RunResult r = RunFwpost({"-S", image, "SHA256", "--output", signedImage, "--hex", hex});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = RunFwpost({"-P", signedImage, "--output", patch});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        // The signed image keeps the typed sections' bytes.
        RunResult dumped = RunProgram({c.objcopy, "-O", "binary", "-j", c.note, image, dir / "a"});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        dumped = RunProgram({c.objcopy, "-O", "binary", "-j", c.note, signedImage, dir / "b"});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        const std::string fileBytes = ReadFile(dir / "a");
        EXPECT_EQ(ReadFile(dir / "b"), fileBytes);
        EXPECT_FALSE(fileBytes.empty());
        // Section reads of both ways of opening give the file's bytes too.
        for (bool whole : {false, true}) {
            binforge::elf::KvElfFile file(binforge::str_to_wstr(image));
            ASSERT_TRUE((whole ? file.ReadWhole() : file.Read(false)).IsOK());
            Elf_Scn* scn = file.GetSection(c.note);
            ASSERT_NE(scn, nullptr);
            std::string read(fileBytes.size(), '\0');
            ASSERT_TRUE(file.ReadData(scn, 0, read.size(), &read[0]).IsOK());
            EXPECT_EQ(read, fileBytes) << (whole ? "ReadWhole" : "Read");
        }

        // The HEX file holds the loaded bytes as objcopy writes them.
        const std::string reference = dir / "reference.hex";
        r = RunProgram({c.objcopy, "-O", "ihex", signedImage, reference});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> memory = MemoryFromHex(dir, reference);
        ASSERT_EQ(memory.size(), MEMORY_LENGTH);
        EXPECT_EQ(MemoryFromHex(dir, hex), memory);

        // The signature is the digest of the file's bytes in the verify range.
        const std::vector<uint8_t> range =
            RangeFromSegments(signedImage, MEMORY_START, VERIFY_LENGTH);
        EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + VERIFY_LENGTH), range);
        dumped = RunProgram(
            {c.objcopy, "-O", "binary", "-j", ".kv_app_signature", signedImage, dir / "sig"});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        std::vector<uint8_t> stored = ToBytes(ReadFile(dir / "sig"));
        ASSERT_GE(stored.size(), 32u);
        stored.resize(32);
        EXPECT_EQ(stored, OpensslSha256(range));

        // Every patch row holds the memory's bytes at its address.
        const auto rows = PatchRows(ReadFile(patch));
        EXPECT_FALSE(rows.empty());
        for (const auto& row : rows) {
            ASSERT_GE(row.first, MEMORY_START);
            ASSERT_LE(row.first - MEMORY_START + row.second.size(), MEMORY_LENGTH);
            const auto at = memory.begin() + (row.first - MEMORY_START);
            EXPECT_EQ(row.second, std::vector<uint8_t>(at, at + row.second.size()))
                << "row at " << row.first;
        }

        // The checker agrees with all of it.
        r = RunFwpost({"-C", signedImage, "SHA256", "--hex", hex, "--patch", patch});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Result: ok"), std::string::npos) << r.out;
    }
}

} // namespace
