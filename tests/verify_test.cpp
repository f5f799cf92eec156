// -C/--verify and -I/--info through the built binary: images, HEX and patch files written by the
// tool's own commands verify ok; one corruption at a time gives a mismatch and status 1; values
// the test computes itself (reference CRCs over the range it reads with readelf, openssl)
// verify ok; the JSON parses with python3 and carries the fixed keys; bad input fails cleanly.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <set>
#include <sys/stat.h>

#include "helpers/armimage.h"
#include "helpers/elfbuilder.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"

using signcheck::Hex;
using testutil::Fixture;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;
using Json = nlohmann::json;

namespace {

constexpr uint64_t VERIFY_START = 0x10000000;
constexpr uint32_t VERIFY_LENGTH = 0x1200;

const std::string SOURCES = FIXTURE_SRC_DIR;

// The status word of one check in the table output, or "" when the line is missing.
std::string StatusOf(const std::string& out, const std::string& check) {
    for (const std::string& line : testutil::Lines(out)) {
        const std::vector<std::string> w = testutil::Words(line);
        if (w.size() >= 2 && w[0] == check)
            return w[1];
    }
    return "";
}

// File offset of a section, as objdump reports it.
uint64_t SectionOffset(const std::string& elf, const std::string& section) {
    return armimage::FindSection(elf, section).offset;
}

void PatchBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::string content = ReadFile(path);
    ASSERT_LE(offset + bytes.size(), content.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        content[offset + i] = static_cast<char>(bytes[i]);
    WriteFile(path, content);
}

void FlipByte(const std::string& path, uint64_t offset) {
    std::string content = ReadFile(path);
    ASSERT_LT(offset, content.size());
    content[offset] = static_cast<char>(content[offset] ^ 0x5A);
    WriteFile(path, content);
}

std::vector<uint8_t> CrcBytes(uint32_t crc) {
    return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
            static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

// Parses stdout with python3's JSON tool (an independent reader) and then with nlohmann.
Json ParseJson(const std::string& text, const TempDir& dir) {
    const std::string path = dir / "out.json";
    WriteFile(path, text);
    RunResult py = RunProgram({"python3", "-m", "json.tool", path});
    EXPECT_EQ(py.status, 0) << py.err << text;
    return Json::parse(text);
}

class Verify : public ::testing::Test {
protected:
    void SetUp() override {
        signedElf = dir / "signed.elf";
        hexFile = dir / "signed.hex";
        patchFile = dir / "signed.kvacd2";
    }

    // Signs sample.elf with the given scheme words into signed.elf (+ HEX file).
    void Sign(const std::vector<std::string>& words, const std::string& input = "sample.elf") {
        std::vector<std::string> args{"-S", Fixture(input)};
        args.insert(args.end(), words.begin(), words.end());
        args.insert(args.end(), {"--output", signedElf, "--hex", hexFile});
        RunResult r = RunFwpost(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", signedElf});
        return RunFwpost(args, dir.path());
    }

    TempDir dir;
    TempDir scratch;
    std::string signedElf;
    std::string hexFile;
    std::string patchFile;
};

// --- what the tool writes verifies ok -------------------------------------------------------

TEST_F(Verify, SignedImageHexAndPatchFileVerifyOk) {
    for (const char* input : {"sample.elf", "sample_meta.elf", "sample_be.elf", "sample64.elf"}) {
        SCOPED_TRACE(input);
        Sign({"CRC"}, input);
        RunResult p = RunFwpost({"-P", signedElf, "--output", patchFile});
        ASSERT_EQ(p.status, 0) << p.out;
        const std::vector<std::string> before = ListDir(dir.path());
        RunResult r = Run({"CRC", "--hex", hexFile, "--patch", patchFile});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        for (const char* check :
             {"checksum", "meta", "boot-metadata", "toc", "rtoc", "signature", "hex", "patch"})
            EXPECT_EQ(StatusOf(r.out, check), "ok") << check << "\n" << r.out;
        EXPECT_NE(r.out.find("Result: ok (8 ok, 0 absent, 0 skipped)\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(ListDir(dir.path()), before) << "verify wrote a file";
    }
}

// The tables show a CRC stored least significant byte first as its value and name the byte
// order; the JSON keeps the file bytes.
TEST_F(Verify, LittleEndianCrcsShowTheirValueInTheTables) {
    Sign({"CRC"});
    const RunResult table = Run({"CRC"});
    ASSERT_EQ(table.status, 0) << table.out;
    const RunResult json = Run({"CRC", "--json"});
    ASSERT_EQ(json.status, 0) << json.out;
    const RunResult info = RunFwpost({"-I", signedElf});
    ASSERT_EQ(info.status, 0) << info.out;
    const auto value = [](const std::string& bytes) {
        std::string v = "0x";
        for (size_t i = bytes.size(); i >= 2; i -= 2)
            v += bytes.substr(i - 2, 2);
        return v + " (little-endian bytes " + bytes + ")";
    };
    const Json checks = Json::parse(json.out)["checks"];
    std::set<std::string> shown;
    for (const Json& c : checks) {
        const std::string name = c["name"];
        if (name != "boot-metadata" && name != "toc" && name != "rtoc" && name != "signature")
            continue;
        const std::string bytes = c["stored"];
        ASSERT_EQ(bytes.size(), name == "toc" || name == "rtoc" ? 4u : 8u) << name;
        EXPECT_NE(table.out.find(value(bytes)), std::string::npos) << name << "\n" << table.out;
        if (name != "signature") {
            EXPECT_NE(info.out.find("stored CRC " + value(bytes) + "\n"), std::string::npos)
                << name << "\n"
                << info.out;
        }
        shown.insert(name);
    }
    EXPECT_EQ(shown.size(), 4u);
    // The checksum is stored most significant byte first: shown as it stands.
    const std::string checksum = checks[0]["stored"];
    EXPECT_NE(table.out.find("ok        " + checksum + "\n"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("little-endian bytes " + checksum), std::string::npos);
}

TEST_F(Verify, MergeOutputsVerifyOk) {
    Sign({"CRC"});
    const std::string merged = dir / "merged.elf";
    const std::string mergedHex = dir / "merged.hex";
    RunResult m =
        RunFwpost({"-M", signedElf, Fixture("second.elf"), "--output", merged, "--hex", mergedHex});
    ASSERT_EQ(m.status, 0) << m.out;
    RunResult r = RunFwpost({"-C", merged, "CRC", "--hex", mergedHex});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(StatusOf(r.out, "hex"), "ok") << r.out;
    EXPECT_EQ(StatusOf(r.out, "checksum"), "ok") << r.out;
    EXPECT_EQ(StatusOf(r.out, "signature"), "ok") << r.out;
}

// With a fill of 0xFF the gaps count: in the checksum window, the verify range and the rows.
// The same --fill verifies ok; without it, every value that covers a gap is a mismatch.
TEST_F(Verify, FillByteOfTheWrittenFiles) {
    Sign({"CRC", "--fill", "0xFF"});
    ASSERT_EQ(RunFwpost({"-P", signedElf, "--fill", "0xFF", "--output", patchFile}).status, 0);
    RunResult r = Run({"CRC", "--hex", hexFile, "--patch", patchFile, "--fill", "255"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Result: ok (8 ok, 0 absent, 0 skipped)\n"), std::string::npos) << r.out;

    r = Run({"CRC", "--hex", hexFile, "--patch", patchFile});
    EXPECT_EQ(r.status, 1);
    for (const char* check : {"checksum", "meta", "signature", "hex", "patch"})
        EXPECT_EQ(StatusOf(r.out, check), "mismatch") << check << "\n" << r.out;
    for (const char* check : {"boot-metadata", "toc", "rtoc"})
        EXPECT_EQ(StatusOf(r.out, check), "ok") << check << "\n" << r.out;

    // -I with the same fill shows the stored checksum as the one the image gives.
    r = RunFwpost({"-I", signedElf, "--fill", "0xFF", "--json"});
    ASSERT_EQ(r.status, 0);
    const Json info = Json::parse(r.out);
    EXPECT_EQ(info["checksum"]["stored"], info["checksum"]["computed"]);
}

TEST_F(Verify, WithoutSchemeTheSignatureIsSkippedAndMissingPartsAreAbsent) {
    const std::string out = dir / "second_signed.elf";
    ASSERT_EQ(RunFwpost({"-S", Fixture("second.elf"), "--output", out}).status, 0);
    RunResult r = RunFwpost({"-C", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(StatusOf(r.out, "checksum"), "ok");
    EXPECT_EQ(StatusOf(r.out, "meta"), "ok");
    for (const char* check : {"boot-metadata", "toc", "rtoc"})
        EXPECT_EQ(StatusOf(r.out, check), "absent") << check;
    for (const char* check : {"signature", "hex", "patch"})
        EXPECT_EQ(StatusOf(r.out, check), "skipped") << check;
}

// A scheme asks for a signature to be checked: an image without one fails, naming the check,
// in the table and in the JSON alike.
TEST_F(Verify, SchemeGivenButNoSignatureToCheckFails) {
    const std::string out = dir / "second_signed.elf";
    ASSERT_EQ(RunFwpost({"-S", Fixture("second.elf"), "--output", out}).status, 0);
    for (const std::string& image : {out, Fixture("second.elf")}) {
        SCOPED_TRACE(image);
        RunResult r = RunFwpost({"-C", image, "CRC"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "signature"), "missing") << r.out;
        EXPECT_NE(r.out.find("no .kv_app_signature section: the signature asked for cannot be "
                             "checked"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Result: FAILED, 1 not checked (signature); "), std::string::npos)
            << r.out;
        r = RunFwpost({"-C", image, "SHA256", "--json"});
        EXPECT_EQ(r.status, 1);
        const Json doc = ParseJson(r.out, dir);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["checks"][5]["name"], "signature");
        EXPECT_EQ(doc["checks"][5]["status"], "missing");
    }
}

// A merged image has the places of the signing values but no sign step ran on it: they read
// "not signed", a plain report without a scheme; with one, the missing signature fails.
TEST_F(Verify, MergedImageThatWasNeverSignedSaysSo) {
    const std::string merged = dir / "merged.elf";
    ASSERT_EQ(
        RunFwpost({"-M", Fixture("sample.elf"), Fixture("second.elf"), "--output", merged}).status,
        0);
    RunResult r = RunFwpost({"-C", merged});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* check : {"boot-metadata", "toc", "rtoc"}) {
        EXPECT_EQ(StatusOf(r.out, check), "unsigned") << check << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("  not signed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Result: ok (2 ok, 0 absent, 3 skipped, 3 not signed)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("mismatch"), std::string::npos) << r.out;

    r = RunFwpost({"-C", merged, "CRC", "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    const Json doc = ParseJson(r.out, dir);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["checks"][2]["status"], "unsigned");
    EXPECT_EQ(doc["checks"][5]["status"], "missing");
    EXPECT_EQ(doc["checks"][5]["detail"], "not signed: the image holds no signature to check");

    // Zeros in one CRC of a signed image are damage, not an image never signed.
    Sign({"CRC"});
    const armimage::Section toc = armimage::FindSection(signedElf, ".kv_toc_part2");
    PatchBytes(signedElf, toc.offset + toc.size - 2, {0, 0});
    r = Run({"CRC"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(StatusOf(r.out, "toc"), "mismatch") << r.out;
}

// The section header of a little-endian 32-bit image with the given name, read with <elf.h>;
// `at` gets its offset in the file.
Elf32_Shdr SectionHeader(const std::string& content, const std::string& name, size_t& at,
                         size_t& index) {
    Elf32_Ehdr ehdr;
    std::memcpy(&ehdr, content.data(), sizeof ehdr);
    Elf32_Shdr names;
    std::memcpy(&names, content.data() + ehdr.e_shoff + ehdr.e_shstrndx * sizeof(Elf32_Shdr),
                sizeof names);
    for (index = 0; index < ehdr.e_shnum; ++index) {
        Elf32_Shdr shdr;
        at = ehdr.e_shoff + index * sizeof(Elf32_Shdr);
        std::memcpy(&shdr, content.data() + at, sizeof shdr);
        if (content.c_str() + names.sh_offset + shdr.sh_name == name)
            return shdr;
    }
    ADD_FAILURE() << name << " not found";
    return Elf32_Shdr{};
}

// Tables that lie beyond the file or sections without names would make what the image holds
// look absent: the sign command refuses such an image, and the check fails on it, the JSON too.
TEST_F(Verify, DamagedImageTablesFail) {
    Sign({"CRC"});
    const std::string content = ReadFile(signedElf);
    size_t at = 0;
    size_t index = 0;
    const Elf32_Shdr names = SectionHeader(content, ".shstrtab", at, index);
    std::string wiped = content;
    std::fill(wiped.begin() + names.sh_offset, wiped.begin() + names.sh_offset + names.sh_size,
              '\0');
    Elf32_Shdr symtab = SectionHeader(content, ".symtab", at, index);
    symtab.sh_offset = static_cast<Elf32_Off>(content.size() + 16);
    std::string beyond = content;
    std::memcpy(&beyond[at], &symtab, sizeof symtab);

    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"section names wiped", wiped, "is truncated or damaged: section 1 has no name"},
        {".symtab beyond the end of the file", beyond,
         "is truncated or damaged: section " + std::to_string(index) + " lies outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir / "damaged.elf";
        WriteFile(image, c.bytes);
        const std::vector<std::string> before = ListDir(dir.path());
        for (const char* scheme : {"CRC", "SHA256"}) {
            RunResult r = RunFwpost({"-C", image, scheme});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.out,
                      "ERROR: cannot check " + image + ": " + image + " " + c.message + "\n");
        }
        RunResult r = RunFwpost({"-C", image, "--json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ListDir(dir.path()), before);
        // The sign command refuses the same image.
        r = RunFwpost({"-S", image, "CRC", "--output", dir / "again.elf"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(ListDir(dir.path()), before);
    }
}

// --- values the test computes itself --------------------------------------------------------

TEST_F(Verify, SignatureWrittenByTheTestForItsOwnRange) {
    // No scheme: sign fills in everything but the signature, which the test then computes with
    // its reference CRC over the range readelf shows, and writes into the file itself.
    Sign({});
    const uint64_t sigOffset = SectionOffset(signedElf, ".kv_app_signature");
    struct Case {
        const char* what;
        uint32_t length;
        const char* status;
    };
    for (const Case& c : {Case{"the verify range", VERIFY_LENGTH, "ok"},
                          Case{"another range", VERIFY_LENGTH - 0x200, "mismatch"},
                          Case{"a longer range", VERIFY_LENGTH + 0x10, "mismatch"}}) {
        SCOPED_TRACE(c.what);
        const uint32_t crc = signcheck::ReferenceCrc32c(
            signcheck::RangeFromSegments(signedElf, VERIFY_START, c.length));
        PatchBytes(signedElf, sigOffset, CrcBytes(crc));
        RunResult r = Run({"CRC"});
        EXPECT_EQ(StatusOf(r.out, "signature"), c.status) << r.out;
        // The signature section lies in the checksum window, so the stored checksum is stale
        // after every one of these writes.
        EXPECT_EQ(StatusOf(r.out, "checksum"), "mismatch") << r.out;
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Verify, ChecksumsTheTestComputesItself) {
    // sample_meta.elf carries both sections as linked (zeros): the test stores the values of
    // its own byte sum and then a wrong one.
    const std::string image = dir / "meta.elf";
    WriteFile(image, ReadFile(Fixture("sample_meta.elf")));
    // Byte sum of the window as linked, the exception index nested in the text segment counted
    // once, worked out independently (see tests/fixtures/README.md).
    const uint32_t sum = 0x6695 - 0x2ce;
    const uint64_t checksumOffset = SectionOffset(image, ".kvchecksum");
    const uint64_t metaOffset = SectionOffset(image, ".kvmeta");
    const std::vector<uint8_t> meta = signcheck::SectionBytes(image, ".kvmeta");
    const uint32_t base =
        uint32_t{meta[2]} << 24 | uint32_t{meta[3]} << 16 | uint32_t{meta[4]} << 8 | meta[5];
    const uint32_t metaSum = sum + base;
    PatchBytes(image, checksumOffset, {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
    PatchBytes(image, metaOffset + 8,
               {static_cast<uint8_t>(metaSum >> 24), static_cast<uint8_t>(metaSum >> 16),
                static_cast<uint8_t>(metaSum >> 8), static_cast<uint8_t>(metaSum)});
    RunResult r = RunFwpost({"-C", image});
    EXPECT_EQ(StatusOf(r.out, "checksum"), "ok") << r.out;
    EXPECT_EQ(StatusOf(r.out, "meta"), "ok") << r.out;

    PatchBytes(image, checksumOffset + 1, {static_cast<uint8_t>(sum + 1)});
    r = RunFwpost({"-C", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(StatusOf(r.out, "checksum"), "mismatch") << r.out;
    EXPECT_EQ(StatusOf(r.out, "meta"), "ok") << r.out;
}

// --- one corruption at a time ----------------------------------------------------------------

TEST_F(Verify, OneFlippedByteInTheVerifyRange) {
    struct Case {
        const char* section;
        uint64_t at;
        std::set<std::string> mismatches;
    };
    const Case cases[] = {
        {".text", 0x10, {"checksum", "meta", "signature"}},
        {".data", 0x3, {"checksum", "meta", "signature"}},
        {".kv_boot_metadata", 0x8, {"checksum", "meta", "signature", "boot-metadata"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        Sign({"CRC"});
        FlipByte(signedElf, SectionOffset(signedElf, c.section) + c.at);
        RunResult r = Run({"CRC"});
        EXPECT_EQ(r.status, 1) << r.out;
        for (const char* check : {"checksum", "meta", "boot-metadata", "toc", "rtoc", "signature"})
            EXPECT_EQ(StatusOf(r.out, check), c.mismatches.count(check) ? "mismatch" : "ok")
                << check << "\n"
                << r.out;
        EXPECT_NE(r.out.find("Result: FAILED"), std::string::npos);
    }
}

TEST_F(Verify, TableOfContentsCrcs) {
    Sign({"CRC"});
    // The bytes just before the CRC are not covered by it; a change there stays ok.
    FlipByte(signedElf, SectionOffset(signedElf, ".kv_rtoc_part2") + 0x3C);
    RunResult r = Run({});
    EXPECT_EQ(StatusOf(r.out, "rtoc"), "ok") << r.out;
    FlipByte(signedElf, SectionOffset(signedElf, ".kv_toc_part2") + 0x3E);
    r = Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(StatusOf(r.out, "toc"), "mismatch") << r.out;
    EXPECT_EQ(StatusOf(r.out, "rtoc"), "ok") << r.out;
}

// A data record's byte changed (checksum fixed up), a record removed, a bad record checksum,
// no end record, a record the image does not hold.
TEST_F(Verify, DamagedHexFiles) {
    Sign({"CRC"});
    const std::vector<std::string> lines = testutil::Lines(ReadFile(hexFile));
    // The first data record of the flash.
    size_t data = 0;
    while (data < lines.size() && lines[data].substr(7, 2) != "00")
        ++data;
    ASSERT_LT(data, lines.size());

    auto join = [](const std::vector<std::string>& ls) {
        std::string s;
        for (size_t i = 0; i < ls.size(); ++i)
            s += ls[i] + (i + 1 < ls.size() ? "\n" : "");
        return s;
    };
    auto withChecksum = [](std::string rec) {
        unsigned sum = 0;
        for (size_t i = 1; i + 2 < rec.size(); i += 2)
            sum += std::stoul(rec.substr(i, 2), nullptr, 16);
        char cs[3];
        snprintf(cs, sizeof cs, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        return rec.substr(0, rec.size() - 2) + cs;
    };

    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* detail;
    };
    std::vector<Case> cases;
    {
        std::vector<std::string> l = lines;
        std::string rec = l[data];
        rec[9] = rec[9] == 'F' ? 'E' : 'F';
        l[data] = withChecksum(rec);
        cases.push_back({"one changed byte", l, "differs from the image"});
    }
    {
        std::vector<std::string> l = lines;
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(data) + 1);
        cases.push_back({"a missing record", l, "missing from the HEX file"});
    }
    {
        std::vector<std::string> l = lines;
        std::string& rec = l[data];
        rec[rec.size() - 1] = rec.back() == '0' ? '1' : '0';
        cases.push_back({"a wrong record checksum", l, "wrong record checksum"});
    }
    {
        std::vector<std::string> l = lines;
        l.pop_back();
        cases.push_back({"no end record", l, "no end-of-file record"});
    }
    {
        std::vector<std::string> l = lines;
        l.insert(l.end() - 1, withChecksum(":02000004200000"));
        l.insert(l.end() - 1, withChecksum(":0100000012FF"));
        cases.push_back({"a byte the image does not load", l, "that the image does not load"});
    }
    {
        std::vector<std::string> l = lines;
        l[data] = "not a record";
        cases.push_back({"a line that is no record", l, "not an Intel HEX record"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string damaged = dir / "damaged.hex";
        WriteFile(damaged, join(c.lines));
        RunResult r = Run({"--hex", damaged});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "hex"), "mismatch") << r.out;
        EXPECT_NE(r.out.find(c.detail), std::string::npos) << r.out;
    }
    // The unchanged lines, joined the same way, still verify: the damage is what fails.
    WriteFile(dir / "same.hex", join(lines));
    EXPECT_EQ(Run({"--hex", dir / "same.hex"}).status, 0);
}

// A count record (S5, S6) that disagrees with the data records before it says records were lost
// or added; one that agrees verifies ok.
TEST_F(Verify, SrecCountRecords) {
    const std::string srec = dir / "signed.srec";
    ASSERT_EQ(RunFwpost({"-S", Fixture("sample.elf"), "CRC", "--output", signedElf, "--srec", srec})
                  .status,
              0);
    std::vector<std::string> lines = testutil::Lines(ReadFile(srec));
    size_t data = 0;
    for (const std::string& l : lines)
        data += l.size() > 1 && l[1] >= '1' && l[1] <= '3';
    ASSERT_GT(data, 1u);
    // A count record with its checksum, inserted before the end record.
    const auto counted = [&lines](char type, size_t count) {
        const unsigned width = type == '5' ? 2 : 3;
        std::vector<uint8_t> rec{static_cast<uint8_t>(width + 1)};
        for (unsigned i = width; i > 0; --i)
            rec.push_back(static_cast<uint8_t>(count >> (8 * (i - 1))));
        unsigned sum = 0;
        for (uint8_t b : rec)
            sum += b;
        rec.push_back(static_cast<uint8_t>(~sum));
        std::vector<std::string> l = lines;
        l.insert(l.end() - 1, std::string("S") + type + Hex(rec));
        std::string text;
        for (const std::string& x : l)
            text += x + "\n";
        return text;
    };
    struct Case {
        char type;
        size_t count;
        bool ok;
    };
    for (const Case& c : {Case{'5', data, true}, Case{'6', data, true}, Case{'5', 7, false},
                          Case{'6', data + 1, false}, Case{'5', data - 1, false}}) {
        SCOPED_TRACE(std::string("S") + c.type + " " + std::to_string(c.count));
        WriteFile(dir / "counted.srec", counted(c.type, c.count));
        RunResult r = Run({"--srec", dir / "counted.srec"});
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "srec"), c.ok ? "ok" : "mismatch") << r.out;
        if (!c.ok) {
            EXPECT_NE(r.out.find(std::string("the S") + c.type + " record counts " +
                                 std::to_string(c.count) + " data records, the file holds " +
                                 std::to_string(data)),
                      std::string::npos)
                << r.out;
        }
    }
}

// The writers keep their rule that a later --output or --hex replaces an earlier one, and say
// on stderr that the earlier file is not written.
TEST_F(Verify, WritersWarnOfARepeatedOutputOption) {
    RunResult r = RunFwpost({"-S", Fixture("sample.elf"), "CRC", "--output", dir / "a.elf", "--hex",
                             dir / "a.hex", "--hex", dir / "b.hex", "--output", dir / "b.elf"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "warning: --hex is given more than once; only \"" + dir / "b.hex" +
                         "\" is written\nwarning: --output is given more than once; only \"" +
                         dir / "b.elf" + "\" is written\n");
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"b.elf", "b.hex"}));
}

TEST_F(Verify, DamagedPatchFiles) {
    Sign({"CRC"});
    ASSERT_EQ(RunFwpost({"-P", signedElf, "--output", patchFile}).status, 0);
    const std::vector<std::string> lines = testutil::Lines(ReadFile(patchFile));
    ASSERT_GT(lines.size(), 5u);
    struct Case {
        const char* what;
        size_t line;
        std::string replacement; // empty: the line is removed
        const char* detail;
    };
    std::string row = lines[4];
    row[20] = row[20] == 'A' ? 'B' : 'A';
    std::string address = lines[4];
    address[3] = address[3] == '4' ? '6' : '4';
    const Case cases[] = {
        {"one changed row", 4, row, "row 3 at 0x10000400 differs"},
        {"a changed row address", 4, address, "row 3 has the address"},
        {"a missing row", 4, "", "rows, the image gives"},
        {"a changed header", 0, "01" + lines[0].substr(2, 20) + "FF", "header line differs"},
        {"a changed APPINFO line", 1, "@APPINFO:0x10000000,0x1000", "APPINFO line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == c.line && c.replacement.empty())
                continue;
            text += (i == c.line ? c.replacement : lines[i]) + "\n";
        }
        const std::string damaged = dir / "damaged.kvacd2";
        WriteFile(damaged, text);
        RunResult r = Run({"--patch", damaged});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(StatusOf(r.out, "patch"), "mismatch") << r.out;
        EXPECT_NE(r.out.find(c.detail), std::string::npos) << r.out;
    }
}

// --- JSON -------------------------------------------------------------------------------------

TEST_F(Verify, JsonCarriesTheFixedKeys) {
    Sign({"CRC"});
    FlipByte(signedElf, SectionOffset(signedElf, ".text") + 4);
    RunResult r = Run({"CRC", "--hex", hexFile, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const Json doc = ParseJson(r.out, scratch);
    std::set<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"file", "checks", "ok"}));
    EXPECT_EQ(doc["file"], signedElf);
    EXPECT_EQ(doc["ok"], false);
    std::vector<std::string> names;
    for (const Json& c : doc["checks"]) {
        for (auto it = c.begin(); it != c.end(); ++it)
            EXPECT_TRUE(std::set<std::string>({"name", "status", "stored", "computed", "detail"})
                            .count(it.key()))
                << it.key();
        names.push_back(c["name"]);
        const std::string status = c["status"];
        EXPECT_TRUE(std::set<std::string>({"ok", "mismatch", "absent", "skipped"}).count(status));
        for (const char* k : {"stored", "computed"}) {
            if (c.contains(k)) {
                const std::string v = c[k];
                EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
            }
        }
        if (c["name"] == "signature") {
            EXPECT_EQ(status, "mismatch");
            EXPECT_NE(c["stored"], c["computed"]);
            EXPECT_EQ(c["stored"].get<std::string>().size(), 8u);
            EXPECT_TRUE(c.contains("detail"));
        }
        if (c["name"] == "hex") {
            EXPECT_EQ(status, "mismatch") << "the HEX file was written before the change";
            EXPECT_EQ(c["stored"].get<std::string>().size(), 2u);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"checksum", "meta", "boot-metadata", "toc", "rtoc",
                                               "signature", "hex", "patch"}));
}

// --- failures ---------------------------------------------------------------------------------

TEST_F(Verify, UnreadableInputsFailCleanly) {
    Sign({"CRC"});
    WriteFile(dir / "text.elf", "not an image\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"not an ELF file", {"-C", dir / "text.elf"}, "text.elf"},
        {"missing image", {"-C", dir / "none.elf"}, "none.elf"},
        {"missing HEX file", {"-C", signedElf, "--hex", dir / "none.hex"}, "none.hex"},
        {"missing patch file", {"-C", signedElf, "--patch", dir / "none.kvacd2"}, "none.kvacd2"},
        {"info of a text file", {"-I", dir / "text.elf"}, "text.elf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = ListDir(dir.path());
        RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(testutil::Lines(r.out).size(), 1u) << r.out;
        // With --json the reason goes to stderr and stdout stays empty.
        std::vector<std::string> json = c.args;
        json.push_back("--json");
        r = RunFwpost(json, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ListDir(dir.path()), before);
    }
}

// Images no linker writes: a segment that claims more bytes than the file holds, and a memory
// whose row size is 0. The first cannot be read at all; the second cannot give a patch file.
TEST(VerifyBuiltImages, DamagedSegmentsAndMemories) {
    TempDir dir;
    elfbuilder::ElfDesc desc;
    desc.sections.push_back(
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10000000, std::string(64, '\x11')});
    elfbuilder::Segment seg;
    seg.section = 0;
    seg.vaddr = seg.paddr = 0x10000000;
    seg.filesz = seg.memsz = 0x100000;
    desc.segments.push_back(seg);
    const std::string huge = dir / "huge.elf";
    ASSERT_EQ(elfbuilder::Build(huge, desc), "");
    RunResult r = RunFwpost({"-C", huge});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("huge.elf"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Result:"), std::string::npos) << r.out;

    desc.segments[0].filesz = desc.segments[0].memsz = 64;
    desc.symbols = {{"__kv_memory_0_start", 0x10000000},
                    {"__kv_memory_0_length", 0x1000},
                    {"__kv_memory_0_row_size", 0},
                    {"__kv_app_id", 1},
                    {"__kv_product_id", 2}};
    const std::string zeroRows = dir / "rows.elf";
    ASSERT_EQ(elfbuilder::Build(zeroRows, desc), "");
    WriteFile(dir / "any.kvacd2", "010000000000000101020000\n");
    r = RunFwpost({"-C", zeroRows, "--patch", dir / "any.kvacd2"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(StatusOf(r.out, "patch"), "mismatch") << r.out;
    EXPECT_NE(r.out.find("cannot be cut into rows"), std::string::npos) << r.out;
    // The HEX file of a row size 0 holds the segment's bytes alone.
    const std::string hex = dir / "rows.hex";
    WriteFile(hex, ":020000041000EA\n:40000000" + std::string(128, '1') + "80\n:00000001FF\n");
    r = RunFwpost({"-C", zeroRows, "--hex", hex});
    EXPECT_EQ(StatusOf(r.out, "hex"), "ok") << r.out;
}

// -I --bin gives the binaries' names and lengths without making their bytes: an image whose
// binary would be nearly 512 MiB is listed in an address space of 256 MiB.
TEST(VerifyBuiltImages, InfoListsBinariesWithoutMakingThem) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the sanitizer runtime reserves far more address space than the bound";
#endif
    TempDir dir;
    constexpr uint64_t FAR = 0x1F000000;
    elfbuilder::ElfDesc desc;
    desc.sections.push_back({".a", SHT_PROGBITS, SHF_ALLOC, 0x10000000, std::string(16, 'a')});
    desc.sections.push_back(
        {".b", SHT_PROGBITS, SHF_ALLOC, 0x10000000 + FAR, std::string(16, 'b')});
    for (int i = 0; i < 2; ++i) {
        elfbuilder::Segment seg;
        seg.section = i;
        seg.vaddr = seg.paddr = desc.sections[static_cast<size_t>(i)].addr;
        seg.filesz = seg.memsz = 16;
        desc.segments.push_back(seg);
    }
    desc.symbols = {{"__kv_memory_0_start", 0x10000000},
                    {"__kv_memory_0_length", 0x20000000},
                    {"__kv_memory_0_row_size", 0x100}};
    const std::string image = dir / "far.elf";
    ASSERT_EQ(elfbuilder::Build(image, desc), "");
    const RunResult r =
        RunProgram({"prlimit", "--as=" + std::to_string(256u << 20), testutil::FwpostBin(), "-I",
                    image, "--bin", dir / "far.bin", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json files = Json::parse(r.out)["bin_files"];
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_EQ(files[0]["name"], dir / "far.bin");
    EXPECT_EQ(files[0]["length"], FAR + 0x100);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"far.elf"});
}

// A HEX or S-record file that cannot be read is reported before the image's rows are made: a
// row of 512 MiB costs nothing when the file is missing.
TEST(VerifyBuiltImages, MissingFileIsReportedBeforeTheRowsAreMade) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the sanitizer runtime reserves far more address space than the bound";
#endif
    TempDir dir;
    elfbuilder::ElfDesc desc;
    desc.sections.push_back({".a", SHT_PROGBITS, SHF_ALLOC, 0x20000000, std::string(16, 'a')});
    elfbuilder::Segment seg;
    seg.section = 0;
    seg.vaddr = seg.paddr = 0x20000000;
    seg.filesz = seg.memsz = 16;
    desc.segments.push_back(seg);
    desc.symbols = {{"__kv_memory_0_start", 0x20000000},
                    {"__kv_memory_0_length", 0x20000000},
                    {"__kv_memory_0_row_size", 0x20000000}};
    const std::string image = dir / "row.elf";
    ASSERT_EQ(elfbuilder::Build(image, desc), "");
    for (const char* option : {"--hex", "--srec"}) {
        SCOPED_TRACE(option);
        const RunResult r = RunProgram({"prlimit", "--as=" + std::to_string(256u << 20),
                                        testutil::FwpostBin(), "-C", image, option, dir / "none"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("none: No such file or directory"), std::string::npos)
            << r.out << r.err;
    }
}

// -S --bin makes one binary at a time: two memories of 96 MiB each are written in an address
// space that holds one of them, not both.
TEST(VerifyBuiltImages, SignWritesOneBinaryAtATime) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the sanitizer runtime reserves far more address space than the bound";
#endif
    TempDir dir;
    constexpr uint64_t SIZE = 96u << 20;
    const uint64_t starts[] = {0x10000000, 0x20000000};
    elfbuilder::ElfDesc desc;
    for (const uint64_t start : starts) {
        for (const uint64_t at : {start, start + SIZE - 16}) {
            desc.sections.push_back({".d" + std::to_string(desc.sections.size()), SHT_PROGBITS,
                                     SHF_ALLOC, at, std::string(16, 'x')});
            elfbuilder::Segment seg;
            seg.section = static_cast<int>(desc.sections.size() - 1);
            seg.vaddr = seg.paddr = at;
            seg.filesz = seg.memsz = 16;
            desc.segments.push_back(seg);
        }
    }
    for (size_t n = 0; n < 2; ++n) {
        const std::string base = "__kv_memory_" + std::to_string(n);
        desc.symbols.push_back({base + "_start", starts[n]});
        desc.symbols.push_back({base + "_length", SIZE});
        desc.symbols.push_back({base + "_row_size", 0x100});
    }
    const std::string image = dir / "two.elf";
    ASSERT_EQ(elfbuilder::Build(image, desc), "");
    const RunResult r =
        RunProgram({"prlimit", "--as=" + std::to_string(176u << 20), testutil::FwpostBin(), "-S",
                    image, "--output", dir / "s.elf", "--bin", dir / "s.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"s-0.bin", "s-1.bin"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), SIZE) << name;
    }
    // And they are what the image gives, one memory at a time.
    const RunResult c = RunFwpost({"-C", dir / "s.elf", "--bin", dir / "s.bin"});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(StatusOf(c.out, "bin"), "ok") << c.out;
}

struct ParseCase {
    std::vector<std::string> args;
    const char* err; // expected text on stderr (for the usage cases) or stdout (errx)
    bool usage;      // the usage text follows
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "fwpost";
    for (const auto& a : c.args)
        *os << ' ' << a;
}

class VerifyParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VerifyParse, RefusedWithTheMessage) {
    const ParseCase& c = GetParam();
    TempDir d;
    WriteFile(d / "a.elf", "A");
    WriteFile(d / "k32.txt", "00112233445566778899aabbccddeeff");
    WriteFile(d / "k16.txt", "0011223344556677");
    WriteFile(d / "iv32.txt", "00112233445566778899aabbccddeeff");
    WriteFile(d / "k.pem", "-----BEGIN PRIVATE KEY-----\nX\n-----END PRIVATE KEY-----\n");
    WriteFile(d / "p.kvacd2", "");
    const std::vector<std::string> before = ListDir(d.path());
    RunResult r = RunFwpost(c.args, d.path());
    EXPECT_EQ(r.status, 1);
    if (c.usage) {
        EXPECT_EQ(r.err, std::string(c.err) + "\n");
        EXPECT_EQ(r.out, ReadFile(SOURCES + "/../data/usage.txt"));
    } else {
        EXPECT_EQ(r.out, std::string(c.err) + "\n");
    }
    EXPECT_EQ(ListDir(d.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Words, VerifyParse,
    ::testing::Values(
        ParseCase{{"-C"}, "Expected an elf file as input for -C/--verify", true},
        ParseCase{{"--verify", "--json"}, "Expected an elf file as input for -C/--verify", true},
        ParseCase{{"-I"}, "Expected an elf file as input for -I/--info", true},
        ParseCase{{"--info", "a.elf", "b.elf"},
                  "ERROR: unexpected argument \"b.elf\": -I/--info takes one elf file",
                  true},
        ParseCase{{"-I", "a.elf", "--hex", "x.hex"},
                  "ERROR: --hex is not supported for this command.",
                  true},
        ParseCase{{"-C", "a.elf", "--output", "x.elf"},
                  "ERROR: --output is not supported for this command.",
                  true},
        ParseCase{{"-C", "a.elf", "FOO"}, "Unrecognized hash algorithm: FOO", true},
        ParseCase{{"-C", "a.elf", "SHA256", "extra"},
                  "ERROR: unexpected argument \"extra\": the signing scheme must follow the "
                  "input file directly",
                  true},
        ParseCase{{"-C", "a.elf", "SHA256", "--encrypt", "AES-128-CBC", "--key", "k32.txt"},
                  "ERROR: --iv is required when using AES encryption",
                  true},
        ParseCase{{"-C", "a.elf", "CMAC-AES-128", "--key", "k16.txt"},
                  "ERROR: Invalid key length for cipher: expected 32 hex digits, but got 16",
                  true},
        ParseCase{{"-C", "a.elf", "HMAC", "SHA256"},
                  "ERROR: --key is required when using --encrypt or HMAC",
                  true},
        ParseCase{{"-C", "a.elf", "--patch-key", "k32.txt"},
                  "ERROR: --patch-encrypt, --patch-key and --patch-iv are only used with --patch",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-key", "k32.txt"},
                  "ERROR: --patch-encrypt is required when --patch-key or --patch-iv is given",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "AES-128-CBC",
                   "--patch-key", "k32.txt"},
                  "ERROR: --patch-iv is required when using AES encryption",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "AES-128-ECB"},
                  "ERROR: --patch-key is required when using --patch-encrypt",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "AES-128-ECB",
                   "--patch-key", "k16.txt"},
                  "ERROR: Invalid key length for cipher: expected 32 hex digits, but got 16",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "AES-128-ECB",
                   "--patch-key", "k32.txt", "--patch-iv", "iv32.txt"},
                  "ERROR: chosen cipher does not support initialization vectors",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "RSAES-PKCS",
                   "--patch-key", "k.pem"},
                  "RSAES-PKCS cipher not supported with CMAC or for --patch command",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "AES-128-CBC",
                   "--patch-key", "none.txt", "--patch-iv", "iv32.txt"},
                  "Failed to open input file none.txt: No such file or directory",
                  true},
        ParseCase{{"-C", "a.elf", "--hex", "x.hex", "--hex", "y.hex"},
                  "ERROR: --hex is given more than once; -C takes one file of each kind",
                  true},
        ParseCase{
            {"--verify", "a.elf", "--patch", "p.kvacd2", "--srec", "x.srec", "--patch", "q.kvacd2"},
            "ERROR: --patch is given more than once; --verify takes one file of each kind",
            true},
        ParseCase{{"-C", "a.elf", "--srec", "x.srec", "--srec", "x.srec"},
                  "ERROR: --srec is given more than once; -C takes one file of each kind",
                  true},
        ParseCase{{"-C", "a.elf", "--bin", "x.bin", "--json", "--bin", "y.bin"},
                  "ERROR: --bin is given more than once; -C takes one file of each kind",
                  true},
        ParseCase{{"-C", "a.elf", "--patch", "p.kvacd2", "--patch-encrypt", "AES-128-ECB",
                   "--patch-key", "k32.txt", "--patch-key", "k16.txt"},
                  "ERROR: --patch-key is given more than once; -C takes one file of each kind",
                  true},
        ParseCase{{"-I", "a.elf", "--svg", "a.svg", "--svg", "b.svg"},
                  "ERROR: --svg is given more than once; -I takes one file of each kind",
                  true},
        ParseCase{{"--info", "a.elf", "--bin", "a.bin", "--bin", "b.bin"},
                  "ERROR: --bin is given more than once; --info takes one file of each kind",
                  true},
        ParseCase{{"-C", "a.elf", "--patch"}, "--patch requires an argument", false},
        ParseCase{{"-C", "a.elf", "--fancy"}, "Unrecognized parameter: --fancy", false}));

// --- info ---------------------------------------------------------------------------------

TEST(Info, TableAndJsonOfTheSignedSample) {
    TempDir dir;
    const std::string image = dir / "signed.elf";
    ASSERT_EQ(RunFwpost({"-S", Fixture("sample.elf"), "CRC", "--output", image}).status, 0);
    RunResult r = RunFwpost({"-I", image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // Memory 0: 716 bytes of segments (tests/fixtures/README.md); memory 1: .kveeprom.
    EXPECT_NE(r.out.find("  0      0x10000000 0x00100000 512      716          0.07%\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  1      0x90200000 0x00008000 64       80           0.24%\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Verify range:   0x10000000, 4608 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Product id:     0x4b560001\n"), std::string::npos) << r.out;

    r = RunFwpost({"-I", image, "--json"});
    ASSERT_EQ(r.status, 0);
    const Json doc = ParseJson(r.out, dir);
    std::set<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"file", "memories", "app_id", "product_id",
                                           "verify_range", "signature", "checksum", "meta",
                                           "boot_metadata", "toc", "rtoc"}));
    ASSERT_EQ(doc["memories"].size(), 2u);
    EXPECT_EQ(doc["memories"][0]["start"], 0x10000000u);
    EXPECT_EQ(doc["memories"][0]["length"], 0x100000u);
    EXPECT_EQ(doc["memories"][0]["row_size"], 0x200u);
    EXPECT_EQ(doc["memories"][0]["used"], 716u);
    EXPECT_EQ(doc["memories"][1]["index"], 1);
    EXPECT_EQ(doc["memories"][1]["used"], 0x50u);
    EXPECT_EQ(doc["app_id"], 1u);
    EXPECT_EQ(doc["product_id"], 0x4B560001u);
    EXPECT_EQ(doc["verify_range"]["start"], VERIFY_START);
    EXPECT_EQ(doc["verify_range"]["length"], VERIFY_LENGTH);
    EXPECT_EQ(doc["signature"]["address"], 0x10001200u);
    EXPECT_EQ(doc["signature"]["size"], 0x100u);
    // The signature's first bytes as objcopy dumps them.
    const std::vector<uint8_t> sig = signcheck::SectionBytes(image, ".kv_app_signature");
    EXPECT_EQ(doc["signature"]["first_bytes"],
              Hex(std::vector<uint8_t>(sig.begin(), sig.begin() + 16)));
    EXPECT_EQ(doc["boot_metadata"]["address"], 0x10001000u);
    EXPECT_EQ(doc["boot_metadata"]["length"], 0x40u);
    EXPECT_EQ(doc["toc"]["address"], 0x10001400u);
    EXPECT_EQ(doc["checksum"]["address"], 0x90300000u);
    EXPECT_EQ(doc["checksum"]["stored"], doc["checksum"]["computed"]);
}

TEST(Info, AbsentPartsAreNull) {
    TempDir dir;
    RunResult r = RunFwpost({"-I", Fixture("nomem.elf"), "--json"});
    ASSERT_EQ(r.status, 0) << r.out;
    Json doc = ParseJson(r.out, dir);
    EXPECT_TRUE(doc["memories"].empty());
    EXPECT_TRUE(doc["checksum"].is_null());
    EXPECT_TRUE(doc["meta"].is_null());
    r = RunFwpost({"-I", Fixture("second.elf"), "--json"});
    ASSERT_EQ(r.status, 0) << r.out;
    doc = ParseJson(r.out, dir);
    for (const char* k : {"verify_range", "signature", "boot_metadata", "toc", "rtoc"})
        EXPECT_TRUE(doc[k].is_null()) << k;
    EXPECT_EQ(doc["app_id"], 2u);
    r = RunFwpost({"-I", Fixture("second.elf")});
    EXPECT_NE(r.out.find("Signature:      -\n"), std::string::npos) << r.out;
}

} // namespace
