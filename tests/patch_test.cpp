// The patch command through the built binary: rows checked against the linked images' bytes,
// encrypted files decrypted again by openssl, and every failure's message and clean-up.

#include <gtest/gtest.h>

#include "helpers/armlink.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

using elfbuilder::ElfDesc;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunResult;
using testutil::TempDir;

namespace {

const std::string FIXTURES = FIXTURE_DIR;
const std::string SOURCES = FIXTURE_SRC_DIR;
// KEY_FILE serves the cases where the key's value does not matter; IV_FILE's text is checked in
// the encryption test and then passed to openssl -iv as it stands.
const std::string KEY_FILE = SOURCES + "/demo_aes128.key";
const std::string IV_FILE = SOURCES + "/demo_iv.txt";

// Header of sample_meta.elf: version 1; .kvmeta bytes 5..2 (93 11 0a e4); revision 0x21;
// checksum type 1; application 1; product 0x4B560001 low byte first.
const char SAMPLE_HEADER[] = "0193110AE42101010100564B";
// The one information line expected from sample_meta.elf: the application range, as a start
// address and a length.
const char SAMPLE_APPINFO[] = "@APPINFO:0x10000000,0x1200";

// One parsed row: the address is read low byte first from the first eight hex digits after ':',
// and data holds every byte after them.
struct Row {
    uint32_t address;
    std::vector<uint8_t> data;
};

// A patch file split into its three parts, in the order they must appear: header line, information
// lines, row lines.
struct PatchFile {
    std::string header;
    std::vector<std::string> infoLines; // lines starting with "@", in order
    std::vector<Row> rows;
};

// Lower-case digits fail this test, so it checks upper case as well as hex; an empty string
// passes.
bool IsUpperHex(const std::string& s) {
    return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Reads the two hex digits at pos. std::stoul throws std::invalid_argument when the first of them
// is no hex digit.
uint8_t HexByte(const std::string& s, size_t pos) {
    return static_cast<uint8_t>(std::stoul(s.substr(pos, 2), nullptr, 16));
}

// Reads a patch file and checks its form: LF-terminated lines, a 24-digit header, row lines of
// upper-case digits with the address low byte first.
PatchFile ParsePatchFile(const std::string& text) {
    // EXPECT rather than ASSERT, so a malformed file reports every problem and still returns what
    // was parsed for later checks.
    PatchFile file;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "last line without line feed";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::istringstream in(text);
    std::string line;
    bool first = true;
    // Because the text must end in a line feed, getline yields no empty line at the end.
    while (std::getline(in, line)) {
        if (first) {
            EXPECT_EQ(line.size(), 24u) << line;
            EXPECT_TRUE(IsUpperHex(line)) << line;
            file.header = line;
            first = false;
        } else if (line[0] == '@') {
            EXPECT_TRUE(file.rows.empty()) << "information line after the rows: " << line;
            file.infoLines.push_back(line);
        } else {
            EXPECT_EQ(line[0], ':') << line;
            const std::string digits = line.substr(1);
            EXPECT_TRUE(IsUpperHex(digits)) << line;
            EXPECT_GE(digits.size(), 8u);
            EXPECT_EQ(digits.size() % 2, 0u);
            Row row;
            row.address = 0;
            // Example: digits "00000010AB" give the bytes 00 00 00 10, so address 0x10000000, with
            // data {0xAB}.
            for (size_t i = 0; i < 4; ++i)
                row.address |= uint32_t{HexByte(digits, 2 * i)} << (8 * i);
            // pos + 1 < size drops an odd trailing digit; the odd length is already flagged above.
            for (size_t pos = 8; pos + 1 < digits.size(); pos += 2)
                row.data.push_back(HexByte(digits, pos));
            file.rows.push_back(row);
        }
    }
    return file;
}

// The device image of a linked little-endian ELF32 file, read straight from its program
// headers: every byte of the PT_LOAD and exception-index segments' file contents at its load
// address.
std::map<uint32_t, uint8_t> LoadImageBytes(const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::map<uint32_t, uint8_t> image;
    Elf32_Ehdr ehdr;
    EXPECT_GE(bytes.size(), sizeof ehdr);
    // The header is copied out of the string, not cast in place, so the string's alignment does
    // not matter.
    std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
    EXPECT_EQ(ehdr.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(ehdr.e_ident[EI_DATA], ELFDATA2LSB);
    for (size_t i = 0; i < ehdr.e_phnum; ++i) {
        Elf32_Phdr phdr;
        // The i-th program header starts at e_phoff + i * e_phentsize.
        std::memcpy(&phdr, bytes.data() + ehdr.e_phoff + i * ehdr.e_phentsize, sizeof phdr);
        // Every other segment type is skipped and contributes no bytes.
        if (phdr.p_type != PT_LOAD && phdr.p_type != 0x70000001)
            continue;
        // Only p_filesz bytes come from the file. Bytes past them, up to p_memsz, stay out of the
        // map, and callers compare such addresses against zero. Bytes are keyed by p_paddr, the
        // load address, not the run address.
        for (uint32_t k = 0; k < phdr.p_filesz; ++k)
            image[phdr.p_paddr + k] = static_cast<uint8_t>(bytes.at(phdr.p_offset + k));
    }
    return image;
}

// Rows the sample family's memories give: 512-byte rows of flash without the bootloader
// metadata row, two 64-byte EEPROM rows.
std::vector<uint32_t> SampleRowAddresses() {
    // Worked count: 0x10000000 through 0x10001600 in 0x200 steps is 12 flash rows; without
    // 0x10001000 that leaves 11. With the two EEPROM rows that makes 13 rows and 11 * 512 + 2 * 64
    // = 5760 bytes, the size the crypto lines report.
    std::vector<uint32_t> addresses;
    for (uint32_t a = 0x10000000; a <= 0x10001600; a += 0x200) {
        if (a != 0x10001000)
            addresses.push_back(a);
    }
    addresses.push_back(0x90200000);
    addresses.push_back(0x90200040);
    return addresses;
}

// Concatenates the row data in file order with no addresses: the byte stream a cipher sees across
// all rows.
std::string JoinRows(const PatchFile& file) {
    std::string joined;
    for (const Row& row : file.rows)
        joined.append(row.data.begin(), row.data.end());
    return joined;
}

bool OpensslIsVersion3OrLater() {
    RunResult r = testutil::RunProgram({"openssl", "version"});
    // The rfind at position 0 is a prefix test. atoi then reads the major number after "OpenSSL ",
    // so "OpenSSL 3.0.2 ..." gives 3 and "OpenSSL 1.1.1 ..." gives 1.
    return r.out.rfind("OpenSSL ", 0) == 0 && std::atoi(r.out.c_str() + 8) >= 3;
}

// Runs the patch command on `input` into `output`, with optional extra arguments.
RunResult Patch(const std::string& input, const std::string& output,
                const std::vector<std::string>& extra = {}) {
    // The argument order is -P, the input, any extra words, then --output and the output path.
    std::vector<std::string> args{"-P", input};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--output", output});
    return RunFwpost(args);
}

// Sets PATH for the lifetime of the object; children started meanwhile inherit it.
class PathGuard {
public:
    // If PATH was unset, m_old is empty and the destructor sets PATH to an empty string rather
    // than removing it. setenv's third argument 1 overwrites any current value.
    explicit PathGuard(const std::string& path) {
        const char* old = std::getenv("PATH");
        m_old = old ? old : "";
        setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { setenv("PATH", m_old.c_str(), 1); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::string m_old;
};

// A stand-in `openssl` in dir/bin, with the given shell script body.
std::string InstallFakeOpenssl(const TempDir& dir, const std::string& body) {
    // Returns the bin directory itself, meant to be the whole PATH, so that the script is the only
    // openssl a search can find.
    const std::string bin = dir / "bin";
    mkdir(bin.c_str(), 0755);
    const std::string path = bin + "/openssl";
    // The shebang line is put in front of the body; the chmod to 0755 that follows lets the file
    // be executed as a program.
    testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return bin;
}

} // namespace

TEST(PatchFile, PlainRowsMatchTheLinkedImage) {
    TempDir dir;
    const std::string out = dir / "sample.kvacd2";
    RunResult r = Patch(FIXTURES + "/sample_meta.elf", out);
    // ASSERT stops the test here, since the output file need not exist after a failure.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Only the output is left in the directory: no temporary or side file survives a successful
    // run.
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"sample.kvacd2"});

    const PatchFile file = ParsePatchFile(ReadFile(out));
    EXPECT_EQ(file.header, SAMPLE_HEADER);
    EXPECT_EQ(file.infoLines, std::vector<std::string>{SAMPLE_APPINFO});

    const std::map<uint32_t, uint8_t> image = LoadImageBytes(FIXTURES + "/sample_meta.elf");
    const std::vector<uint32_t> addresses = SampleRowAddresses();
    // 13 rows are expected, per SampleRowAddresses.
    ASSERT_EQ(file.rows.size(), addresses.size());
    size_t imageBytesSeen = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Row& row = file.rows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(row.address, addresses[i]);
        // Addresses at or above 0x90000000 are the 64-byte EEPROM rows; all others are 512-byte
        // flash rows.
        ASSERT_EQ(row.data.size(), row.address >= 0x90000000u ? 0x40u : 0x200u);
        for (uint32_t k = 0; k < row.data.size(); ++k) {
            auto it = image.find(row.address + k);
            // A row byte that no loaded segment covers must be zero.
            const uint8_t expected = it == image.end() ? 0x00 : it->second;
            // Counts only row bytes that the image actually supplies, so the total below shows
            // that no loaded byte outside the left-out row went missing.
            imageBytesSeen += it != image.end();
            ASSERT_EQ(row.data[k], expected) << std::hex << "at 0x" << row.address + k;
        }
    }
    // Flash 0xf8 + 0x14 + signature 0x100 + both tables of contents 0x40 each; EEPROM 0x50. The
    // boot metadata's 0x40 bytes are in no row.
    EXPECT_EQ(imageBytesSeen, 0xf8u + 0x14 + 0x100 + 2 * 0x40 + 0x50);
    // The initial stack pointer 0x08008000 opens the vector table.
    EXPECT_EQ(std::vector<uint8_t>(file.rows[0].data.begin(), file.rows[0].data.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x08}));
}

TEST(PatchFile, DefaultOutputNameReplacesTheExtension) {
    TempDir dir;
    const std::string input = dir / "app.elf";
    testutil::WriteFile(input, ReadFile(FIXTURES + "/sample_meta.elf"));
    // The long --patch spelling with no --output: the name comes from the input, with .elf swapped
    // for .kvacd2 in the same directory.
    RunResult r = RunFwpost({"--patch", input});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"app.elf", "app.kvacd2"}));
    EXPECT_EQ(ParsePatchFile(ReadFile(dir / "app.kvacd2")).header, SAMPLE_HEADER);
}

TEST(PatchFile, EncryptedRowsDecryptToThePlainRows) {
    struct CipherCase {
        const char* word; // command-line cipher word
        const char* name; // openssl cipher name
        const char* key;  // key text
        bool iv;          // uses the demo IV
    };
    // Key texts are 16 hex digits for DES, 32 for AES-128, 48 for AES-192 and TDES, and 64 for
    // AES-256. Only the CBC and CFB modes take the IV.
    const CipherCase cases[] = {
        {"AES-128-CBC", "aes-128-cbc", "000102030405060708090a0b0c0d0e0f", true},
        // 11 * 512 + 2 * 64 bytes of rows: a whole number of blocks, so openssl pads a block.
        {"AES-128-ECB", "aes-128-ecb", "000102030405060708090a0b0c0d0e0f", false},
        {"AES-128-CFB", "aes-128-cfb", "000102030405060708090a0b0c0d0e0f", true},
        {"AES-256-CBC", "aes-256-cbc",
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", true},
        {"DES-ECB", "des-ecb", "0123456789abcdef", false},
        {"TDES-ECB", "des-ede3", "00112233445566778899aabbccddeeff0123456789abcdef", false},
        {"AES-192-ECB", "aes-192-ecb", "00112233445566778899aabbccddeeff0123456789abcdef", false},
        {"AES-256-ECB", "aes-256-ecb",
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", false},
        {"AES-192-CBC", "aes-192-cbc", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", true},
        {"AES-192-CFB", "aes-192-cfb", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", true},
        {"AES-256-CFB", "aes-256-cfb",
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", true},
    };
    const std::string ivText = ReadFile(IV_FILE);
    // The IV file must hold exactly these 32 digits with no line feed, since the same text ends up
    // in the @EIV line and in openssl's -iv argument.
    ASSERT_EQ(ivText, "0f0e0d0c0b0a09080706050403020100");

    TempDir plainDir;
    ASSERT_EQ(Patch(FIXTURES + "/sample_meta.elf", plainDir / "plain.kvacd2").status, 0);
    const PatchFile plain = ParsePatchFile(ReadFile(plainDir / "plain.kvacd2"));
    const std::string plainStream = JoinRows(plain);
    // plain.bin holds the joined plain rows, the input for openssl's reference encryption below.
    testutil::WriteFile(plainDir / "plain.bin", plainStream);

    for (const CipherCase& c : cases) {
        SCOPED_TRACE(c.word);
        // A fresh key directory for each case keeps that case's key file and decrypted files apart
        // from the others.
        TempDir keys;
        testutil::WriteFile(keys / "key.txt", c.key);
        TempDir dir;
        const std::string out = dir / "enc.kvacd2";
        std::vector<std::string> extra{"--encrypt", c.word, "--key", keys / "key.txt"};
        if (c.iv)
            extra.insert(extra.end(), {"--iv", IV_FILE});
        RunResult r = Patch(FIXTURES + "/sample_meta.elf", out, extra);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The only console line describes the encryption step, without the key.
        std::string mode = std::string(c.word).substr(std::string(c.word).rfind('-') + 1);
        std::string algorithm = std::string(c.word).substr(0, std::string(c.word).rfind('-'));
        if (algorithm == "TDES")
            algorithm = "DES-EDE3";
        std::string line = "crypto: " + algorithm + " in " + mode + " mode" +
                           (mode == "CFB" ? "" : " with block padding") + " encryption of " +
                           std::to_string(plainStream.size()) + " bytes, key file " +
                           keys / "key.txt";
        if (c.iv)
            line += ", IV file " + IV_FILE;
        EXPECT_EQ(r.out, line + "\n");
        // Neither the key digits nor the word openssl may show on the console.
        EXPECT_EQ(r.out.find(c.key), std::string::npos);
        EXPECT_EQ(r.out.find("openssl"), std::string::npos);
        EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"enc.kvacd2"});

        const PatchFile enc = ParsePatchFile(ReadFile(out));
        EXPECT_EQ(enc.header, plain.header);
        std::vector<std::string> info{SAMPLE_APPINFO};
        if (c.iv)
            info.push_back("@EIV:" + ivText);
        EXPECT_EQ(enc.infoLines, info);
        ASSERT_EQ(enc.rows.size(), plain.rows.size());
        for (size_t i = 0; i < enc.rows.size(); ++i) {
            EXPECT_EQ(enc.rows[i].address, plain.rows[i].address);
            EXPECT_EQ(enc.rows[i].data.size(), plain.rows[i].data.size());
            // Each row must change under encryption; an all-zero row still differs after
            // encryption.
            EXPECT_NE(enc.rows[i].data, plain.rows[i].data) << "row " << i << " not encrypted";
        }

        // Decrypting the joined rows as one stream gives the plain rows back: chaining runs
        // across rows and no padding block sits in them.
        const std::string cipherStream = JoinRows(enc);
        // Equal sizes show that no padding block was written into the rows.
        ASSERT_EQ(cipherStream.size(), plainStream.size());
        testutil::WriteFile(keys / "rows.enc", cipherStream);
        std::vector<std::string> decrypt{
            "openssl", "enc", "-d",  "-nosalt",         "-nopad", std::string("-") + c.name,
            "-K",      c.key, "-in", keys / "rows.enc", "-out",   keys / "rows.dec"};
        if (c.iv)
            decrypt.insert(decrypt.end(), {"-iv", ivText});
        // OpenSSL 3 keeps single DES in its legacy provider, so that provider is loaded too, along
        // with the default provider.
        if (std::string(c.word) == "DES-ECB" && OpensslIsVersion3OrLater())
            decrypt.insert(decrypt.end(), {"-provider", "legacy", "-provider", "default"});
        RunResult d = testutil::RunProgram(decrypt);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(ReadFile(keys / "rows.dec") == plainStream);

        // The same bytes openssl gives for the whole stream, padding cut off.
        std::vector<std::string> reference{
            "openssl", "enc", "-e", "-nosalt", std::string("-") + c.name, "-K", c.key};
        if (c.iv)
            reference.insert(reference.end(), {"-iv", ivText});
        if (std::string(c.word) == "DES-ECB" && OpensslIsVersion3OrLater())
            reference.insert(reference.end(), {"-provider", "legacy", "-provider", "default"});
        reference.insert(reference.end(),
                         {"-in", plainDir / "plain.bin", "-out", keys / "reference.enc"});
        RunResult e = testutil::RunProgram(reference);
        ASSERT_EQ(e.status, 0) << e.err;
        const std::string padded = ReadFile(keys / "reference.enc");
        // 5760 bytes is exactly 360 AES blocks or 720 DES blocks, so openssl adds a whole padding
        // block of 16 or 8 bytes; CFB adds none.
        if (std::string(c.name).find("cfb") != std::string::npos)
            EXPECT_EQ(padded.size(), plainStream.size());
        else
            EXPECT_EQ(padded.size(),
                      plainStream.size() +
                          (std::string(c.word).find("DES") != std::string::npos ? 8 : 16));
        // The rows must equal openssl's output for the same stream, up to where the rows end.
        EXPECT_TRUE(padded.compare(0, cipherStream.size(), cipherStream) == 0);
    }
}

TEST(PatchFile, CbcChainsAcrossRows) {
    // Row 2 of one CBC stream differs from row 2 encrypted on its own with the IV.
    TempDir dir;
    const std::string out = dir / "enc.kvacd2";
    // The same key and IV as the plain rows here make row 2's ciphertext depend only on chaining.
    RunResult r = Patch(FIXTURES + "/sample_meta.elf", out,
                        {"--encrypt", "AES-128-CBC", "--key", KEY_FILE, "--iv", IV_FILE});
    ASSERT_EQ(r.status, 0) << r.out;
    const PatchFile enc = ParsePatchFile(ReadFile(out));
    TempDir plainDir;
    ASSERT_EQ(Patch(FIXTURES + "/sample_meta.elf", plainDir / "p.kvacd2").status, 0);
    const PatchFile plain = ParsePatchFile(ReadFile(plainDir / "p.kvacd2"));
    // Rows 1 and 2 are both all zeros: alone they would encrypt alike.
    ASSERT_EQ(plain.rows[1].data, plain.rows[2].data);
    // Under CBC each row's first block is chained from the end of the row before, so equal plain
    // rows must differ once encrypted.
    EXPECT_NE(enc.rows[1].data, enc.rows[2].data);
}

TEST(PatchFile, ConversionFailuresOfTheFixtures) {
    struct FailureCase {
        std::string image;
        std::string message; // after "Failed to generate <output>: "
    };
    // Both the symbol-less fixtures give the same message.
    const std::string noSymbols = "ERROR: no symbols __kv_memory_N_start, __kv_memory_N_length, "
                                  "or __kv_memory_N_row_size found. Cannot generate acd2 file";
    const FailureCase cases[] = {
        {FIXTURES + "/sample.elf", "ERROR: " + FIXTURES + "/sample.elf: section .kvmeta not found"},
        {FIXTURES + "/nomem.elf", noSymbols},
        {FIXTURES + "/stripped.elf", noSymbols},
        {SOURCES + "/README.md", SOURCES + "/README.md is not an ELF file"},
        {FIXTURES + "/no-such.elf",
         "Failed to open " + FIXTURES + "/no-such.elf: No such file or directory"},
    };
    for (const FailureCase& c : cases) {
        for (bool encrypt : {false, true}) {
            SCOPED_TRACE(c.image + (encrypt ? " encrypted" : ""));
            TempDir dir;
            const std::string out = dir / "out.kvacd2";
            // An older file sits at the output path; each failure must remove it, not leave it in
            // place.
            testutil::WriteFile(out, "an older patch file\n");
            std::vector<std::string> extra;
            // The encrypted run must fail the same way, with no crypto line, since each case fails
            // before any encryption.
            if (encrypt)
                extra = {"--encrypt", "AES-128-ECB", "--key", KEY_FILE};
            RunResult r = Patch(c.image, out, extra);
            EXPECT_EQ(r.status, 1);
            // The failure goes to standard output with exit status 1, prefixed by the output path.
            EXPECT_EQ(r.out, "Failed to generate " + out + ": " + c.message + "\n");
            EXPECT_TRUE(testutil::ListDir(dir.path()).empty()) << "older output kept";
        }
    }
}

TEST(PatchFile, ShortMetaSectionByObjcopy) {
    // .kvmeta cut to 11 bytes in a copy of the linked image.
    TempDir dir;
    // An 11-byte section body, one byte shorter than the 12-byte .kvmeta sections used by the
    // built images below.
    testutil::WriteFile(dir / "meta11.bin",
                        std::string("\x00\x01\xe4\x0a\x11\x93\x21\x00\x00\x00\x00", 11));
    const std::string image = dir / "short.elf";
    RunResult oc = testutil::RunProgram({"arm-none-eabi-objcopy", "--update-section",
                                         ".kvmeta=" + dir / "meta11.bin",
                                         FIXTURES + "/sample_meta.elf", image});
    ASSERT_EQ(oc.status, 0) << oc.err;
    // readelf confirms the section is still there, so the "not found" message must come from its
    // length, not its absence.
    RunResult re = testutil::RunProgram({"readelf", "-SW", image});
    ASSERT_NE(re.out.find(".kvmeta"), std::string::npos);

    const std::string out = dir / "out.kvacd2";
    RunResult r = Patch(image, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Failed to generate " + out + ": ERROR: " + image + ": section .kvmeta not found\n");
    EXPECT_FALSE(testutil::FileExists(out));
}

namespace {

// A one-memory application image: `textSize` pattern bytes at 0x10000000, a .kvmeta section,
// and the symbols the case asks for.
struct ImageDesc {
    // 0x201 bytes spill one byte past the first 0x200-byte row, giving a second row that is zero
    // after its first byte.
    uint32_t textSize = 0x201;
    uint32_t rowSize = 0x200;
    // Twelve bytes by default; a case can shorten this to test the length check.
    std::string meta = std::string("\x00\x01\x11\x22\x33\x44\x55\x00\x00\x00\x00\x00", 12);
    // When set, .kvmeta becomes SHT_NOBITS of size 12, so the section has a size but no bytes in
    // the file.
    bool metaNobits = false;
    // Extra symbols, added after the memory, application and product symbols.
    std::vector<std::pair<std::string, uint64_t>> symbols;
    bool appId = true;
    bool productId = true;
};

// i * 7 repeats every 256 bytes; XOR with i >> 8 changes each 256-byte block, so bytes read from
// the wrong offset show up. For example i = 0 gives 0x5A and i = 0x100 gives 0x5B.
std::vector<uint8_t> TextBytes(uint32_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(0x5A ^ (i * 7) ^ (i >> 8));
    return bytes;
}

// Always writes dir/app.elf. Only .text gets a PT_LOAD segment, so .kvmeta at 0x90500000
// contributes no image bytes.
std::string BuildImage(const TempDir& dir, const ImageDesc& s) {
    ElfDesc desc;
    elfbuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.addr = 0x10000000;
    const std::vector<uint8_t> bytes = TextBytes(s.textSize);
    text.data.assign(bytes.begin(), bytes.end());
    desc.sections.push_back(text);

    elfbuilder::Section meta;
    meta.name = ".kvmeta";
    meta.flags = SHF_ALLOC;
    meta.addr = 0x90500000;
    if (s.metaNobits) {
        meta.type = SHT_NOBITS;
        meta.size = 12;
    } else {
        meta.data = s.meta;
    }
    desc.sections.push_back(meta);

    elfbuilder::Segment load;
    load.section = 0;
    load.vaddr = load.paddr = 0x10000000;
    load.filesz = load.memsz = s.textSize;
    load.flags = PF_R | PF_X;
    desc.segments.push_back(load);

    // Memory 0 is 1 MiB at 0x10000000. The product symbol is wider than 32 bits, and the expected
    // header shows only its low four bytes, 04030201.
    std::vector<std::pair<std::string, uint64_t>> symbols{
        {"__kv_memory_0_start", 0x10000000},
        {"__kv_memory_0_length", 0x100000},
        {"__kv_memory_0_row_size", s.rowSize},
    };
    if (s.appId)
        symbols.emplace_back("__kv_app_id", 0x307);
    if (s.productId)
        symbols.emplace_back("__kv_product_id", 0x1101020304ull);
    symbols.insert(symbols.end(), s.symbols.begin(), s.symbols.end());
    for (const auto& [name, value] : symbols) {
        elfbuilder::Symbol sym;
        sym.name = name;
        sym.value = value;
        sym.info = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);
        desc.symbols.push_back(sym);
    }
    desc.withSymtab = true;
    const std::string path = dir / "app.elf";
    // An empty string from Build means it reported no error.
    EXPECT_EQ(elfbuilder::Build(path, desc), "");
    return path;
}

} // namespace

TEST(PatchFile, RowsAndHeaderOfBuiltImages) {
    struct ConvCase {
        const char* what;
        ImageDesc image;
        std::string header;
        std::vector<std::string> info;
        std::vector<uint32_t> rows;
    };
    // Traced per SAMPLE_HEADER's layout: "01", then .kvmeta bytes 5..2 as 44332211, byte 6 as 55,
    // checksum type 00 when there is no symbol, 07 from 0x307, then 04030201 from the product.
    const std::string header = "014433221155000704030201";
    std::vector<ConvCase> cases;
    cases.push_back({"0x201 bytes in 0x200-byte rows", {}, header, {}, {0x10000000, 0x10000200}});
    {
        ConvCase c{"checksum type and application range",
                   {},
                   "0144332211551A0704030201",
                   {"@APPINFO:0x10000000,0x201"},
                   {0x10000000, 0x10000200}};
        // Only the low byte of 0x21A reaches the header, as 1A; start and length together give the
        // APPINFO line.
        c.image.symbols = {{"__kv_checksum_type", 0x21A},
                           {"__kv_app_verify_start", 0x10000000},
                           {"__kv_app_verify_length", 0x201}};
        cases.push_back(c);
    }
    {
        // A start with no length gives no information line.
        ConvCase c{"only the application start", {}, header, {}, {0x10000000, 0x10000200}};
        c.image.symbols = {{"__kv_app_verify_start", 0x10000000}};
        cases.push_back(c);
    }
    {
        // Metadata exactly at the second row's start leaves that row out, so one row remains.
        ConvCase c{"boot metadata at a row start", {}, header, {}, {0x10000000}};
        c.image.symbols = {{"__kv_boot_metadata_addr", 0x10000200},
                           {"__kv_boot_metadata_length", 0x40}};
        cases.push_back(c);
    }
    {
        // Metadata at 0x10000100 is no row start, and both rows stay.
        ConvCase c{"boot metadata inside a row", {}, header, {}, {0x10000000, 0x10000200}};
        c.image.symbols = {{"__kv_boot_metadata_addr", 0x10000100},
                           {"__kv_boot_metadata_length", 0x40}};
        cases.push_back(c);
    }
    {
        // An address with no length leaves out no row, not even at a row start.
        ConvCase c{"boot metadata address alone", {}, header, {}, {0x10000000, 0x10000200}};
        c.image.symbols = {{"__kv_boot_metadata_addr", 0x10000000}};
        cases.push_back(c);
    }
    {
        // 0x400 bytes in 0x100-byte rows give exactly four rows and no empty fifth one.
        ConvCase c{"exact rows", {}, header, {}, {0x10000000, 0x10000100, 0x10000200, 0x10000300}};
        c.image.textSize = 0x400;
        c.image.rowSize = 0x100;
        cases.push_back(c);
    }

    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = BuildImage(dir, c.image);
        RunResult r = Patch(image, dir / "out.kvacd2");
        ASSERT_EQ(r.status, 0) << r.out;
        const PatchFile file = ParsePatchFile(ReadFile(dir / "out.kvacd2"));
        EXPECT_EQ(file.header, c.header);
        EXPECT_EQ(file.infoLines, c.info);
        ASSERT_EQ(file.rows.size(), c.rows.size());
        const std::vector<uint8_t> text = TextBytes(c.image.textSize);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const Row& row = file.rows[i];
            EXPECT_EQ(row.address, c.rows[i]);
            ASSERT_EQ(row.data.size(), c.image.rowSize);
            for (uint32_t k = 0; k < row.data.size(); ++k) {
                // Offset into the .text pattern; offsets past its end must read as zero.
                const uint32_t offset = row.address - 0x10000000 + k;
                ASSERT_EQ(row.data[k], offset < text.size() ? text[offset] : 0x00)
                    << std::hex << row.address + k;
            }
        }
    }
}

// The row left out for the boot-loader metadata takes with it whatever else it holds: a warning
// names the signature or table of contents there; the rows stay as they are.
TEST(PatchFile, LeftOutRowHoldingOtherStoredValuesIsWarnedOf) {
    struct Case {
        const char* what;
        uint32_t signatureAt;
        uint32_t tocAt;
        std::string warning; // "" for none
    };
    const Case cases[] = {
        {"signature in the row", 0x10000440, 0x10000800,
         "WARNING: the patch file leaves out the row at 0x10000400 (.kv_boot_metadata), which "
         "also holds .kv_app_signature\n"},
        {"signature and table of contents in the row", 0x10000440, 0x10000580,
         "WARNING: the patch file leaves out the row at 0x10000400 (.kv_boot_metadata), which "
         "also holds .kv_app_signature, .kv_toc_part2\n"},
        {"both in other rows", 0x10000600, 0x10000800, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Eight upper-case digits, for example 0x10000440 gives "0x10000440", for use as
        // linker-script addresses.
        auto hex = [](uint32_t v) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", v);
            return std::string(text);
        };
        // 0x100 pattern bytes of code, 0x40 bytes of metadata, a 0x100-byte signature and a
        // 0x10-byte table of contents.
        const std::string assembly =
            "    .text\n" + testutil::AsmBytes(testutil::PatternBytes(0x100, 1)) +
            "    .section .kv_boot_metadata, \"a\"\n    .fill 0x40, 1, 0x5B\n"
            "    .section .kv_app_signature, \"a\"\n    .fill 0x100, 1, 0\n"
            "    .section .kv_toc_part2, \"a\"\n    .fill 0x10, 1, 0x7C\n";
        // The metadata row spans 0x10000400..0x100005FF. A signature at 0x10000440 ends at
        // 0x1000053F and the table at 0x10000580 ends at 0x1000058F, both inside it; 0x10000600
        // and 0x10000800 fall in later rows.
        const std::string script =
            "SECTIONS\n{\n  .text 0x10000000 : { *(.text) }\n"
            "  .kv_boot_metadata 0x10000400 : { *(.kv_boot_metadata) }\n"
            "  .kv_app_signature " +
            hex(c.signatureAt) +
            " : { *(.kv_app_signature) }\n"
            "  .kv_toc_part2 " +
            hex(c.tocAt) +
            " : { *(.kv_toc_part2) }\n}\n"
            "__kv_memory_0_start = 0x10000000;\n__kv_memory_0_length = 0x1000;\n"
            "__kv_memory_0_row_size = 0x200;\n__kv_boot_metadata_addr = 0x10000400;\n"
            "__kv_boot_metadata_length = 0x40;\n__kv_app_id = 1;\n__kv_product_id = 0x4B560001;\n";
        std::string error;
        const std::string image = testutil::LinkArmImage(dir, "app.elf", assembly, script, &error);
        ASSERT_FALSE(image.empty()) << error;
        // Signed first: the patch file takes its header from .kvmeta, which signing adds.
        RunResult r = RunFwpost({"-S", image, "--output", dir / "signed.elf"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = Patch(dir / "signed.elf", dir / "out.kvacd2");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The warning goes to standard error while the exit status stays 0; with nothing else in
        // the row, stderr stays empty.
        EXPECT_EQ(r.err, c.warning);
        std::vector<uint32_t> rows;
        for (const Row& row : ParsePatchFile(ReadFile(dir / "out.kvacd2")).rows)
            rows.push_back(row.address);
        // The metadata row is always absent and the first row is present exactly once, whatever
        // the warning.
        EXPECT_EQ(std::count(rows.begin(), rows.end(), 0x10000400u), 0);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), 0x10000000u), 1);
    }
}

TEST(PatchFile, ConversionFailuresOfBuiltImages) {
    struct FailureCase {
        const char* what;
        ImageDesc image;
        std::string message; // "%s" stands for the image's name
    };
    std::vector<FailureCase> cases;
    cases.push_back({"no application number", {}, "ERROR: could not find app/product symbols"});
    // Each case starts from the defaults and changes one field through cases.back().
    cases.back().image.appId = false;
    cases.push_back({"no product", {}, "ERROR: could not find app/product symbols"});
    cases.back().image.productId = false;
    cases.push_back({".kvmeta of 11 bytes", {}, "ERROR: %s: section .kvmeta not found"});
    // Trims the default 12-byte body to 11 bytes.
    cases.back().image.meta.resize(11);
    cases.push_back({".kvmeta without bytes", {}, "ERROR: %s: section .kvmeta not found"});
    cases.back().image.metaNobits = true;
    cases.push_back({"row size 0",
                     {},
                     "ERROR: __kv_memory_0_row_size is 0, so memory 0 cannot be cut into rows. "
                     "Cannot generate acd2 file"});
    cases.back().image.rowSize = 0;

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = BuildImage(dir, c.image);
        const std::string out = dir / "out.kvacd2";
        testutil::WriteFile(out, "older\n");
        RunResult r = Patch(image, out);
        std::string message = c.message;
        // Puts the built image's path in for the first "%s", for messages that name the image.
        const size_t at = message.find("%s");
        if (at != std::string::npos)
            message.replace(at, 2, image);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Failed to generate " + out + ": " + message + "\n");
        // Only the input remains: the older output is gone and nothing new was written.
        EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"app.elf"});
    }
}

// A program named openssl on the search path that leaves a mark when it is run: nothing may
// run it, the encryption happens in the process.
TEST(PatchFile, EncryptsWithoutRunningAnyOpenssl) {
    TempDir tools;
    const std::string mark = tools / "ran";
    // The fake records its arguments in the mark file and exits 0, so a call to it would not fail
    // the conversion, only leave the mark.
    const std::string bin = InstallFakeOpenssl(tools, "echo \"$*\" > '" + mark + "'\nexit 0");
    TempDir dir;
    const std::string out = dir / "enc.kvacd2";
    RunResult r;
    {
        PathGuard path(bin);
        r = Patch(FIXTURES + "/sample_meta.elf", out,
                  {"--encrypt", "AES-128-CBC", "--key", KEY_FILE, "--iv", IV_FILE});
    }
    ASSERT_EQ(r.status, 0) << r.out;
    // If the mark exists, its recorded arguments appear in the failure message.
    EXPECT_FALSE(testutil::FileExists(mark)) << ReadFile(mark);
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"enc.kvacd2"});
}

TEST(PatchFile, KeyFailures) {
    struct KeyCase {
        const char* what;
        std::vector<std::string> words;
        std::string message; // after "Failed to generate <output>: "
    };
    TempDir keys;
    const std::string nonHex = keys / "nonhex.txt";
    // Thirty-two characters whose last two are not hex digits; the IV file below ends in a single
    // 'g'.
    testutil::WriteFile(nonHex, "000102030405060708090a0b0c0d0eZZ");
    const std::string nonHexIv = keys / "nonhexiv.txt";
    testutil::WriteFile(nonHexIv, "0f0e0d0c0b0a0908070605040302010g");
    // The shared tail of each message, after the file's kind and path.
    const std::string hexText = " does not hold hexadecimal text (an even number of the digits "
                                "0-9, a-f, A-F and nothing else)";
    const KeyCase cases[] = {
        {"non-hex key",
         {"--encrypt", "AES-128-CBC", "--key", nonHex, "--iv", IV_FILE},
         "ERROR: key file " + nonHex + hexText},
        {"non-hex key, ECB",
         {"--encrypt", "AES-128-ECB", "--key", nonHex},
         "ERROR: key file " + nonHex + hexText},
        {"non-hex IV",
         {"--encrypt", "AES-128-CFB", "--key", KEY_FILE, "--iv", nonHexIv},
         "ERROR: IV file " + nonHexIv + hexText},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string out = dir / "enc.kvacd2";
        testutil::WriteFile(out, "older\n");
        RunResult r = Patch(FIXTURES + "/sample_meta.elf", out, c.words);
        EXPECT_EQ(r.status, 1);
        // Nothing was encrypted, so no step line; only the failure.
        EXPECT_EQ(r.out, "Failed to generate " + out + ": " + c.message + "\n");
        // Digits from the non-hex key text must not be echoed on the console.
        EXPECT_EQ(r.out.find("0a0b0c0d0e"), std::string::npos) << "key text on the console";
        // Neither the older output nor any temporary file may remain.
        EXPECT_TRUE(testutil::ListDir(dir.path()).empty()) << "output or temporary file left";
    }
}

TEST(PatchFile, UnwritableOutputs) {
    TempDir dir;
    // The parent directory "missing" does not exist, so the output cannot be opened.
    const std::string out = dir / "missing/out.kvacd2";
    RunResult r = Patch(FIXTURES + "/sample_meta.elf", out);
    EXPECT_EQ(r.status, 1);
    // The message, then the hint that names the missing directory.
    const std::string hint = "hint: the directory \"" + dir / "missing" +
                             "\" does not exist; create it first (mkdir -p)\n";
    EXPECT_EQ(r.out, "Failed to generate " + out + ": Cannot write " + out +
                         ": No such file or directory\n" + hint);

    // With encryption the rows are encrypted in memory; the output is still the first file.
    r = Patch(FIXTURES + "/sample_meta.elf", out, {"--encrypt", "AES-128-ECB", "--key", KEY_FILE});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "crypto: AES-128 in ECB mode with block padding encryption of 5760 bytes, key "
                     "file " +
                         KEY_FILE + "\nFailed to generate " + out + ": Cannot write " + out +
                         ": No such file or directory\n" + hint);
    // The failed runs create neither the missing directory nor any file.
    EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
}

TEST(PatchFile, ReplacesAnOlderOutputWhole) {
    TempDir dir;
    const std::string out = dir / "out.kvacd2";
    // An older file much longer than the new output; a leftover tail would show in the comparison
    // below.
    testutil::WriteFile(out, std::string(100000, 'x'));
    // A file at the .tmp name must survive unchanged.
    testutil::WriteFile(out + ".tmp", "not ours");
    RunResult r = Patch(FIXTURES + "/sample_meta.elf", out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::ListDir(dir.path()),
              (std::vector<std::string>{"out.kvacd2", "out.kvacd2.tmp"}));
    EXPECT_EQ(ReadFile(out + ".tmp"), "not ours");
    TempDir fresh;
    ASSERT_EQ(Patch(FIXTURES + "/sample_meta.elf", fresh / "out.kvacd2").status, 0);
    // The replaced file must match a fresh conversion byte for byte.
    EXPECT_TRUE(ReadFile(out) == ReadFile(fresh / "out.kvacd2"));
}

// The rows of a large image are read and written a window at a time. A span of a little over
// 4 MiB (many windows), with data on both sides of a window's end at 4 MiB and the left-out
// bootloader row at the start of the next, must give exactly the rows of one buffer for the
// whole span; encrypted, the rows must still form one cipher stream.
TEST(PatchFile, RowsOfASpanLargerThanOneReadPieceFormOneImage) {
    TempDir dir;
    const uint32_t base = 0x10000000;
    const uint32_t rowSize = 0x200;
    // The metadata row starts exactly 4 MiB past base.
    const uint32_t skipRow = base + 0x400000;
    auto pattern = [](size_t n, uint8_t seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(seed + i * 7);
        return s;
    };
    ElfDesc desc;
    // Start, across the 4 MiB mark (and the left-out row), and a short tail past it.
    const std::vector<std::pair<uint32_t, std::string>> parts{
        {base, pattern(0x300, 1)},
        {skipRow - 0x180, pattern(0x400, 2)},
        {skipRow + 0x10010, pattern(0x30, 3)}};
    for (size_t i = 0; i < parts.size(); ++i) {
        desc.sections.push_back({".d" + std::to_string(i), SHT_PROGBITS, SHF_ALLOC, parts[i].first,
                                 parts[i].second, 0, 1});
        elfbuilder::Segment segment;
        segment.section = static_cast<int>(i);
        segment.vaddr = segment.paddr = parts[i].first;
        segment.filesz = segment.memsz = parts[i].second.size();
        desc.segments.push_back(segment);
    }
    desc.sections.push_back({".kvmeta", SHT_PROGBITS, 0, 0x90500000,
                             std::string("\x00\x01\xE4\x0A\x11\x93\x21\x00\x00\x00\x00\x00", 12), 0,
                             1});
    desc.symbols = {{"__kv_memory_0_start", base},       {"__kv_memory_0_length", 0x2000000},
                    {"__kv_memory_0_row_size", rowSize}, {"__kv_boot_metadata_addr", skipRow},
                    {"__kv_boot_metadata_length", 0x40}, {"__kv_app_id", 1},
                    {"__kv_product_id", 0x4B560001}};
    const std::string image = dir / "large.elf";
    ASSERT_EQ(elfbuilder::Build(image, desc), "");

    RunResult r = Patch(image, dir / "plain.kvacd2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const PatchFile plain = ParsePatchFile(ReadFile(dir / "plain.kvacd2"));

    const std::map<uint32_t, uint8_t> bytes = LoadImageBytes(image);
    // last = base + 0x41003F. Then rows = 0x41003F / 0x200 + 1 = 0x2081 = 8321 rows spanned, and
    // 8320 are written without the left-out row.
    const uint32_t last = skipRow + 0x10010 + 0x30 - 1;
    const uint32_t rows = (last - base) / rowSize + 1;
    ASSERT_EQ(plain.rows.size(), rows - 1);
    uint32_t address = base;
    for (const Row& row : plain.rows) {
        // The expected address jumps over the left-out row exactly once.
        if (address == skipRow)
            address += rowSize;
        ASSERT_EQ(row.address, address);
        ASSERT_EQ(row.data.size(), rowSize);
        for (uint32_t k = 0; k < rowSize; ++k) {
            auto found = bytes.find(address + k);
            const uint8_t want = found != bytes.end() ? found->second : 0x00;
            ASSERT_EQ(row.data[k], want) << std::hex << "address 0x" << address + k;
        }
        address += rowSize;
    }

    const std::string ivText = ReadFile(IV_FILE);
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    testutil::WriteFile(dir / "key.txt", key);
    r = Patch(image, dir / "enc.kvacd2",
              {"--encrypt", "AES-128-CBC", "--key", dir / "key.txt", "--iv", IV_FILE});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const PatchFile enc = ParsePatchFile(ReadFile(dir / "enc.kvacd2"));
    ASSERT_EQ(enc.rows.size(), plain.rows.size());
    for (size_t i = 0; i < enc.rows.size(); ++i)
        ASSERT_EQ(enc.rows[i].address, plain.rows[i].address);
    testutil::WriteFile(dir / "rows.enc", JoinRows(enc));
    // -nopad, since the rows hold no padding block; the CBC chain must run over all 8320 rows.
    RunResult d = testutil::RunProgram({"openssl", "enc", "-d", "-nosalt", "-nopad", "-aes-128-cbc",
                                        "-K", key, "-iv", ivText, "-in", dir / "rows.enc", "-out",
                                        dir / "rows.dec"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(ReadFile(dir / "rows.dec") == JoinRows(plain));
}

// Rows are encrypted piece by piece as they are read, and a cipher holds back the bytes of an
// unfinished block, so with a row size that is no multiple of the block size rows wait for the
// next piece or the last block. Whatever the row size, the rows must still hold the one stream
// openssl makes of all rows, cut at the rows' end: across read windows, the left-out row, and
// rows shorter than a block.
TEST(PatchFile, EncryptedRowsOfAnyRowSizeFormOneCipherStream) {
    struct SpanCase {
        uint32_t rowSize;
        uint32_t dataEnd; // last data byte's offset from the base
        uint32_t skipRow; // index of the left-out row
    };
    const SpanCase spans[] = {
        // 8360 rows of 502 bytes, over 4 MiB: read windows and cipher pieces end inside
        // blocks, and the 8359 rows written hold 4196218 bytes, 10 bytes into a last block.
        {502, 8360 * 502 - 1, 8357},
        // 12-byte rows: several wait for each block; 10923 rows written, 131076 bytes, the
        // left-out row in the second 64 KiB.
        {12, 10924 * 12 - 1, 6000},
    };
    struct CipherCase {
        const char* word;
        const char* name;
        const char* key;
        bool iv;
    };
    const CipherCase ciphers[] = {
        {"AES-128-CBC", "aes-128-cbc", "000102030405060708090a0b0c0d0e0f", true},
        {"TDES-ECB", "des-ede3", "00112233445566778899aabbccddeeff0123456789abcdef", false},
        {"AES-256-CFB", "aes-256-cfb",
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", true},
    };
    const std::string ivText = ReadFile(IV_FILE);
    for (const SpanCase& s : spans) {
        SCOPED_TRACE("rows of " + std::to_string(s.rowSize) + " bytes");
        TempDir dir;
        const uint32_t base = 0x10000000;
        auto pattern = [](size_t n, uint8_t seed) {
            std::string bytes(n, '\0');
            for (size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<char>(seed + i * 13 + i / 251);
            return bytes;
        };
        ElfDesc desc;
        // Data at the start, around the left-out row and at the end; fill in between.
        const uint32_t around = base + s.skipRow * s.rowSize - 0x100;
        const std::vector<std::pair<uint32_t, std::string>> parts{
            {base, pattern(0x1000, 1)},
            {around, pattern(0x200 + s.rowSize, 2)},
            {base + s.dataEnd - 0x7F, pattern(0x80, 3)}};
        for (size_t i = 0; i < parts.size(); ++i) {
            desc.sections.push_back({".d" + std::to_string(i), SHT_PROGBITS, SHF_ALLOC,
                                     parts[i].first, parts[i].second, 0, 1});
            elfbuilder::Segment segment;
            segment.section = static_cast<int>(i);
            segment.vaddr = segment.paddr = parts[i].first;
            segment.filesz = segment.memsz = parts[i].second.size();
            desc.segments.push_back(segment);
        }
        desc.sections.push_back(
            {".kvmeta", SHT_PROGBITS, 0, 0x90500000,
             std::string("\x00\x01\xE4\x0A\x11\x93\x21\x00\x00\x00\x00\x00", 12), 0, 1});
        desc.symbols = {{"__kv_memory_0_start", base},
                        {"__kv_memory_0_length", 0x2000000},
                        {"__kv_memory_0_row_size", s.rowSize},
                        {"__kv_boot_metadata_addr", base + s.skipRow * s.rowSize},
                        {"__kv_boot_metadata_length", 0x8},
                        {"__kv_app_id", 1},
                        {"__kv_product_id", 0x4B560001}};
        const std::string image = dir / "rows.elf";
        ASSERT_EQ(elfbuilder::Build(image, desc), "");

        RunResult r = Patch(image, dir / "plain.kvacd2");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const PatchFile plain = ParsePatchFile(ReadFile(dir / "plain.kvacd2"));
        const std::string plainStream = JoinRows(plain);
        // Rows spanned minus the left-out one: for example (8360 * 502 - 1) / 502 = 8359.
        ASSERT_EQ(plain.rows.size(), s.dataEnd / s.rowSize);
        testutil::WriteFile(dir / "plain.bin", plainStream);

        for (const CipherCase& c : ciphers) {
            SCOPED_TRACE(c.word);
            // The key file and enc.kvacd2 are rewritten for each cipher in the same directory.
            testutil::WriteFile(dir / "key.txt", c.key);
            std::vector<std::string> extra{"--encrypt", c.word, "--key", dir / "key.txt"};
            if (c.iv)
                extra.insert(extra.end(), {"--iv", IV_FILE});
            r = Patch(image, dir / "enc.kvacd2", extra);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const PatchFile enc = ParsePatchFile(ReadFile(dir / "enc.kvacd2"));
            ASSERT_EQ(enc.rows.size(), plain.rows.size());
            for (size_t i = 0; i < enc.rows.size(); ++i)
                ASSERT_EQ(enc.rows[i].address, plain.rows[i].address) << "row " << i;

            // No -nopad here, so for CBC and ECB openssl pads its output.
            std::vector<std::string> reference{"openssl",
                                               "enc",
                                               "-e",
                                               "-nosalt",
                                               std::string("-") + c.name,
                                               "-K",
                                               c.key,
                                               "-in",
                                               dir / "plain.bin",
                                               "-out",
                                               dir / "reference.enc"};
            if (c.iv)
                reference.insert(reference.end(), {"-iv", ivText});
            RunResult e = testutil::RunProgram(reference);
            ASSERT_EQ(e.status, 0) << e.err;
            const std::string padded = ReadFile(dir / "reference.enc");
            ASSERT_GE(padded.size(), plainStream.size());
            // The rows must equal openssl's output up to the plain length, whatever the rows'
            // boundaries within cipher blocks.
            EXPECT_TRUE(padded.compare(0, plainStream.size(), JoinRows(enc)) == 0);
        }
    }
}
