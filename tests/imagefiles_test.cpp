// S-record and binary files of signed and merged images, read back by programs that did not
// write them: srec_info checks every S-record's checksum and the end record, srec_cat and objcopy
// turn the S-records and the HEX file into bytes at every address, and srec_cat crops and fills
// the HEX file into the binary each memory must give.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/armlink.h"
#include "helpers/testutil.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;
using Json = nlohmann::json;

namespace {

std::string Addr(uint64_t a) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(a));
    return buf;
}

const std::vector<uint8_t> CODE = testutil::PatternBytes(0x30, 0x21);
const std::vector<uint8_t> RODATA = testutil::PatternBytes(0x18, 0x65);
const std::vector<uint8_t> SECOND = testutil::PatternBytes(0x0C, 0x9A);

struct Memory {
    uint64_t start;
    uint64_t length;
    uint64_t row;
};

// An image with code at `base` + 0x100, read-only data at `base` + 0x800 and, when `secondAt`
// is not 0, four more bytes there, each in a segment of its own. With `specialsAt` not 0 it
// carries its own .kvchecksum and .kvmeta there, so the tool keeps them at that address
// instead of creating them at their far default ones.
std::string LinkImage(const TempDir& dir, const std::string& name, uint64_t base,
                      const std::vector<Memory>& memories, uint64_t entry, uint64_t secondAt = 0,
                      uint64_t specialsAt = 0) {
    std::string assembly = "    .syntax unified\n    .thumb\n    .text\n" +
                           testutil::AsmBytes(CODE) + "    .section .rodata, \"a\", %progbits\n" +
                           testutil::AsmBytes(RODATA);
    std::string phdrs = "PHDRS { code PT_LOAD; data PT_LOAD;";
    std::string sections = "SECTIONS\n{\n  .text " + Addr(base + 0x100) +
                           " : { *(.text) } :code\n  .rodata " + Addr(base + 0x800) +
                           " : { *(.rodata) } :data\n";
    if (secondAt != 0) {
        assembly += "    .section .second, \"a\", %progbits\n" + testutil::AsmBytes(SECOND);
        phdrs += " second PT_LOAD;";
        sections += "  .second " + Addr(secondAt) + " : { *(.second) } :second\n";
    }
    if (specialsAt != 0) {
        assembly += "    .section .kvchecksum, \"a\", %progbits\n    .fill 2, 1, 0\n"
                    "    .section .kvmeta, \"a\", %progbits\n    .fill 12, 1, 0\n";
        phdrs += " sum PT_LOAD; meta PT_LOAD;";
        sections += "  .kvchecksum " + Addr(specialsAt) + " : { KEEP(*(.kvchecksum)) } :sum\n" +
                    "  .kvmeta " + Addr(specialsAt + 0x100) + " : { KEEP(*(.kvmeta)) } :meta\n";
    }
    std::string script = phdrs + " }\n" + sections + "}\n";
    for (size_t i = 0; i < memories.size(); ++i) {
        const std::string prefix = "__kv_memory_" + std::to_string(i);
        script += prefix + "_start = " + Addr(memories[i].start) + ";\n" + prefix +
                  "_length = " + Addr(memories[i].length) + ";\n" + prefix +
                  "_row_size = " + Addr(memories[i].row) + ";\n";
    }
    script += "_start = " + Addr(entry) + ";\nENTRY(_start)\n";
    std::string error;
    const std::string image = testutil::LinkArmImage(dir, name, assembly, script, &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

RunResult RunOk(const std::vector<std::string>& args, const std::string& cwd) {
    RunResult r = RunFwpost(args, cwd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
}

// Data records of a HEX file in file order: address and byte count.
std::vector<std::pair<uint32_t, size_t>> HexDataRecords(const std::string& path) {
    std::vector<std::pair<uint32_t, size_t>> records;
    uint32_t base = 0;
    for (const std::string& line : testutil::Lines(ReadFile(path))) {
        if (line.size() < 11 || line[0] != ':')
            continue;
        const size_t count = std::stoul(line.substr(1, 2), nullptr, 16);
        const uint32_t offset = static_cast<uint32_t>(std::stoul(line.substr(3, 4), nullptr, 16));
        const int type = std::stoi(line.substr(7, 2), nullptr, 16);
        if (type == 4)
            base = static_cast<uint32_t>(std::stoul(line.substr(9, 4), nullptr, 16)) << 16;
        else if (type == 0)
            records.emplace_back(base + offset, count);
    }
    return records;
}

// What srec_cat makes of a file: the same bytes at the same addresses always give the same text.
std::string Normalized(const std::string& file, const std::string& format) {
    RunResult r = RunProgram({"srec_cat", file, format, "-o", "-", "-Intel", "-Output_Block_Size",
                              "16", "-DISable", "Header", "-DISable", "Execution_Start_Address"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// objcopy's raw binary of an S-record or HEX file, from its lowest address to its highest.
std::string ObjcopyBinary(const TempDir& dir, const std::string& file, const std::string& format) {
    const std::string out = dir / ("objcopy-" + format + ".bin");
    RunResult r = RunProgram({"arm-none-eabi-objcopy", "-I", format, "-O", "binary", file, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(out);
}

TEST(ImageFiles, SrecHoldsTheHexRowsInTheSmallestAddressWidth) {
    struct Case {
        const char* what;
        uint64_t base;
        uint64_t entry;
        char data; // record type of the data records
        char end;  // record type of the end record
        // Where .kvchecksum and .kvmeta are linked: beside the memory, and outside the
        // checksum window (0x10000000, 1 MiB), where the tool refuses them.
        uint64_t specials;
    };
    const Case cases[] = {
        {"below 64 KiB", 0x0, 0x101, '1', '9', 0x3000},
        {"data below 64 KiB, entry above", 0x0, 0x20001, '2', '8', 0x3000},
        {"below 16 MiB", 0x00F00000, 0x00F00101, '2', '8', 0x00F03000},
        {"entry above 16 MiB", 0x00F00000, 0x10000001, '3', '7', 0x00F03000},
        {"above 16 MiB", 0x10000000, 0x10000101, '3', '7', 0x10103000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image =
            LinkImage(dir, "app.elf", c.base, {{c.base, 0x2000, 0x100}}, c.entry, 0, c.specials);
        ASSERT_FALSE(image.empty());
        RunOk({"-S", image, "--output", "o.elf", "--hex", "o.hex", "--srec", "o.srec"}, dir.path());

        // Checksums, the header and the end record as srec_info reads them.
        RunResult info = RunProgram({"srec_info", dir / "o.srec"});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "");
        EXPECT_NE(info.out.find("Header: \"o.srec\""), std::string::npos) << info.out;
        const size_t at = info.out.find("Execution Start Address: ");
        ASSERT_NE(at, std::string::npos) << info.out;
        EXPECT_EQ(std::stoull(info.out.substr(at + 25, 8), nullptr, 16), c.entry);

        // Record types, and the same records as the HEX file: address and length.
        const std::vector<std::string> lines = testutil::Lines(ReadFile(dir / "o.srec"));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front().substr(0, 2), "S0");
        EXPECT_EQ(lines.back().substr(0, 2), std::string("S") + c.end);
        const unsigned width = c.data == '1' ? 2 : c.data == '2' ? 3 : 4;
        std::vector<std::pair<uint32_t, size_t>> srecRecords;
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            ASSERT_EQ(lines[i].substr(0, 2), std::string("S") + c.data) << lines[i];
            const size_t length = std::stoul(lines[i].substr(2, 2), nullptr, 16);
            srecRecords.emplace_back(
                static_cast<uint32_t>(std::stoul(lines[i].substr(4, 2 * width), nullptr, 16)),
                length - width - 1);
        }
        const auto hexRecords = HexDataRecords(dir / "o.hex");
        EXPECT_EQ(srecRecords, hexRecords);
        EXPECT_GT(hexRecords.size(), 4u);

        // The same bytes at every address, as srec_cat and objcopy read the two files.
        const std::string fromSrec = Normalized(dir / "o.srec", "-Motorola");
        EXPECT_EQ(fromSrec, Normalized(dir / "o.hex", "-Intel"));
        EXPECT_GT(fromSrec.size(), 100u);
        const std::string objcopySrec = ObjcopyBinary(dir, dir / "o.srec", "srec");
        EXPECT_EQ(objcopySrec, ObjcopyBinary(dir, dir / "o.hex", "ihex"));
        // From the code's row to the end of .kvmeta.
        EXPECT_EQ(objcopySrec.size(), c.specials + 0x100u + 12u - (c.base + 0x100u));
    }
}

// The bytes of [start, end) of a HEX file as srec_cat crops them, `fill` where it has none.
std::string CroppedHex(const std::string& hex, uint64_t start, uint64_t end, uint8_t fill) {
    RunResult r =
        RunProgram({"srec_cat", hex, "-Intel", "-crop", Addr(start), Addr(end), "-fill", Addr(fill),
                    Addr(start), Addr(end), "-offset", "-" + Addr(start), "-o", "-", "-Binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(ImageFiles, BinariesHoldEachMemoryFromItsStartToItsLastRow) {
    constexpr uint64_t BASE = 0x10000000;
    constexpr uint64_t SECOND_MEMORY = 0x10004000;
    const Memory first{BASE, 0x2000, 0x100};
    const Memory second{SECOND_MEMORY, 0x800, 0x40};
    struct Expected {
        std::string name;
        uint64_t start;
        uint64_t length;
        size_t memory;
    };
    struct Case {
        const char* what;
        std::vector<Memory> memories;
        std::vector<std::string> fill;
        uint8_t fillByte;
        std::vector<Expected> files;
        uint64_t specialsAt = 0; // where .kvchecksum and .kvmeta are linked; 0: created far away
    };
    // Rodata ends in the row at 0x800 of 256-byte rows; the second memory's 12 bytes at 0x10 end
    // in its first 64-byte row. .kvchecksum and .kvmeta lie far above both or, linked, just
    // above the checksum window: in no memory either way, so in no binary file.
    const Case cases[] = {
        {"one memory", {first}, {}, 0x00, {{"o.bin", BASE, 0x900, 0}}},
        {"one memory, fill 0xFF", {first}, {"--fill", "0xFF"}, 0xFF, {{"o.bin", BASE, 0x900, 0}}},
        {"two memories",
         {first, second},
         {},
         0x00,
         {{"o-0.bin", BASE, 0x900, 0}, {"o-1.bin", SECOND_MEMORY, 0x40, 1}}},
        {"two memories, fill 0xFF",
         {first, second},
         {"--fill", "0xFF"},
         0xFF,
         {{"o-0.bin", BASE, 0x900, 0}, {"o-1.bin", SECOND_MEMORY, 0x40, 1}}},
        {"special sections linked near the memory",
         {first},
         {"--fill", "0xFF"},
         0xFF,
         {{"o.bin", BASE, 0x900, 0}},
         BASE + 0x100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = LinkImage(dir, "app.elf", BASE, c.memories, BASE + 0x101,
                                            SECOND_MEMORY + 0x10, c.specialsAt);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> args{"-S",    image,   "--output", "o.elf",
                                      "--hex", "o.hex", "--bin",    "o.bin"};
        args.insert(args.end(), c.fill.begin(), c.fill.end());
        const RunResult r = RunOk(args, dir.path());

        std::set<std::string> names;
        for (const std::string& name : ListDir(dir.path()))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".bin")
                names.insert(name);
        std::set<std::string> expectedNames;
        for (const Expected& e : c.files)
            expectedNames.insert(e.name);
        EXPECT_EQ(names, expectedNames);

        for (const Expected& e : c.files) {
            SCOPED_TRACE(e.name);
            const std::string bytes = ReadFile(dir / e.name);
            EXPECT_EQ(bytes.size(), e.length);
            EXPECT_EQ(bytes, CroppedHex(dir / "o.hex", e.start, e.start + e.length, c.fillByte));
            char line[128];
            std::snprintf(line, sizeof line, "Binary file %s: memory %zu, start %s, %llu bytes\n",
                          e.name.c_str(), e.memory, Addr(e.start).c_str(),
                          static_cast<unsigned long long>(e.length));
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        }
        // The linked bytes at their places, and the fill of the rows between them.
        const std::string first = ReadFile(dir / c.files[0].name);
        ASSERT_GE(first.size(), 0x900u);
        EXPECT_EQ(first.substr(0x100, CODE.size()), std::string(CODE.begin(), CODE.end()));
        EXPECT_EQ(first.substr(0x800, RODATA.size()), std::string(RODATA.begin(), RODATA.end()));
        EXPECT_EQ(first.substr(0x200, 0x600), std::string(0x600, static_cast<char>(c.fillByte)));
        if (c.files.size() == 2) {
            const std::string second = ReadFile(dir / c.files[1].name);
            EXPECT_EQ(second.substr(0x10, SECOND.size()),
                      std::string(SECOND.begin(), SECOND.end()));
        }
    }
}

TEST(ImageFiles, MergeWritesTheSameFormsOfTheMergedImage) {
    TempDir dir;
    const std::string app =
        LinkImage(dir, "app.elf", 0x10000000, {{0x10000000, 0x8000, 0x100}}, 0x10000101);
    const std::string other = LinkImage(dir, "other.elf", 0x10002000, {}, 0x10002101);
    ASSERT_FALSE(app.empty());
    ASSERT_FALSE(other.empty());
    const RunResult r = RunOk({"-M", app, other, "--output", "m.elf", "--hex", "m.hex", "--srec",
                               "m.srec", "--bin", "m.bin"},
                              dir.path());
    EXPECT_EQ(Normalized(dir / "m.srec", "-Motorola"), Normalized(dir / "m.hex", "-Intel"));
    const std::string bin = ReadFile(dir / "m.bin");
    ASSERT_EQ(bin.size(), 0x2900u); // to the row of the second image's read-only data
    EXPECT_EQ(bin, CroppedHex(dir / "m.hex", 0x10000000, 0x10002900, 0x00));
    EXPECT_EQ(bin.substr(0x2100, CODE.size()), std::string(CODE.begin(), CODE.end()));
    EXPECT_NE(r.out.find("Binary file m.bin: memory 0, start 0x10000000, 10496 bytes\n"),
              std::string::npos)
        << r.out;
}

TEST(ImageFiles, AFailingOutputLeavesNoneOfThem) {
    struct Case {
        const char* what;
        std::vector<std::string> args; // after the command word and inputs
    };
    const Case cases[] = {
        {"binary third of three",
         {"--output", "o.elf", "--hex", "o.hex", "--srec", "o.srec", "--bin", "missing/o.bin"}},
        {"S-record second of three",
         {"--output", "o.elf", "--hex", "o.hex", "--srec", "missing/o.srec", "--bin", "o.bin"}},
        {"binary that is a directory", {"--output", "o.elf", "--srec", "o.srec", "--bin", "d"}},
    };
    for (const bool merge : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (merge ? ", merge" : ", sign"));
            TempDir dir;
            const std::string app =
                LinkImage(dir, "app.elf", 0x10000000, {{0x10000000, 0x8000, 0x100}}, 0x10000101);
            const std::string other = LinkImage(dir, "other.elf", 0x10004000, {}, 0x10004101);
            ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
            const std::vector<std::string> before = ListDir(dir.path());
            std::vector<std::string> args = merge ? std::vector<std::string>{"-M", app, other}
                                                  : std::vector<std::string>{"-S", app};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = RunFwpost(args, dir.path());
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("Failed to generate"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Binary file"), std::string::npos) << r.out;
            EXPECT_EQ(ListDir(dir.path()), before);
            EXPECT_EQ(ListDir(dir / "d"), std::vector<std::string>{});
        }
    }
}

// Record `index` (counting data records from 0) of an S-record or HEX file with its first data
// byte changed, the record's checksum made right again: only the byte comparison can see it.
std::string FlipDataByte(const std::string& text, bool srec, size_t index) {
    std::vector<std::string> lines = testutil::Lines(text);
    size_t seen = 0;
    for (std::string& line : lines) {
        const bool data =
            srec ? line.size() > 2 && line[0] == 'S' && line[1] >= '1' && line[1] <= '3'
                 : line.size() > 9 && line.substr(7, 2) == "00";
        if (!data || seen++ != index)
            continue;
        // Digits of the count, address and data; the last two are the checksum.
        const size_t from = srec ? 2 : 1;
        std::vector<uint8_t> bytes;
        for (size_t i = from; i + 2 < line.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        const size_t dataAt = srec ? 1 + (line[1] - '0' + 1) : 4;
        bytes[dataAt] ^= 0x5A;
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = static_cast<uint8_t>(sum + b);
        const uint8_t check = srec ? static_cast<uint8_t>(~sum) : static_cast<uint8_t>(-sum);
        bytes.push_back(check);
        std::string hex;
        for (uint8_t b : bytes) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        line = line.substr(0, from) + hex;
    }
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// The status of each check of a -C --json report.
std::map<std::string, std::string> CheckStatuses(const RunResult& r) {
    std::map<std::string, std::string> statuses;
    const Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    if (doc.is_discarded())
        return statuses;
    for (const Json& c : doc["checks"])
        statuses[c["name"].get<std::string>()] =
            c["status"].get<std::string>() +
            (c.contains("detail") ? ": " + c["detail"].get<std::string>() : "");
    return statuses;
}

class VerifyImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        image = LinkImage(dir, "app.elf", 0x10000000,
                          {{0x10000000, 0x2000, 0x100}, {0x10004000, 0x800, 0x40}}, 0x10000101,
                          0x10004010);
        ASSERT_FALSE(image.empty());
        const RunResult r = RunOk({"-S", image, "--output", "o.elf", "--hex", "o.hex", "--srec",
                                   "o.srec", "--bin", "o.bin", "--fill", "0xFF"},
                                  dir.path());
        ASSERT_EQ(r.status, 0);
    }
    RunResult Verify() {
        return RunFwpost({"-C", "o.elf", "--hex", "o.hex", "--srec", "o.srec", "--bin", "o.bin",
                          "--fill", "0xFF", "--json"},
                         dir.path());
    }
    TempDir dir;
    std::string image;
};

TEST_F(VerifyImageFiles, EveryFormPassesAndAFlippedByteFailsOnlyItsOwn) {
    RunResult r = Verify();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> statuses = CheckStatuses(r);
    EXPECT_EQ(statuses["hex"].substr(0, 3), "ok:");
    EXPECT_EQ(statuses["srec"].substr(0, 3), "ok:");
    EXPECT_EQ(statuses["bin"], "ok: 2 file(s), 2368 bytes match the image");

    struct Case {
        const char* check;
        std::string file;
        std::string damaged;
        std::string detail; // the start of the mismatch's detail
    };
    const std::string hex = ReadFile(dir / "o.hex");
    const std::string srec = ReadFile(dir / "o.srec");
    std::string bin1 = ReadFile(dir / "o-1.bin");
    bin1[0x12] = static_cast<char>(bin1[0x12] ^ 0x01);
    const Case cases[] = {
        {"hex", "o.hex", FlipDataByte(hex, false, 0), "byte at 0x10000100 differs"},
        {"srec", "o.srec", FlipDataByte(srec, true, 0), "byte at 0x10000100 differs"},
        {"bin", "o-1.bin", bin1, "byte at 0x10004012 of o-1.bin differs"},
        {"bin", "o-0.bin", ReadFile(dir / "o-0.bin") + std::string(1, '\xFF'),
         "o-0.bin holds 2305 bytes, memory 0 of the image gives 2304"},
        {"srec", "o.srec", srec.substr(0, srec.rfind('S')) + "S70510000001E9\n",
         "the end record's address differs"},
        {"srec", "o.srec", srec.substr(0, srec.size() - 4) + "00\n", "line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.check) + " " + c.detail);
        const std::string original = ReadFile(dir / c.file);
        ASSERT_NE(c.damaged, original);
        WriteFile(dir / c.file, c.damaged);
        r = Verify();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        statuses = CheckStatuses(r);
        for (const char* other : {"hex", "srec", "bin"}) {
            if (std::string(other) == c.check)
                EXPECT_EQ(statuses[other].find("mismatch: " + c.detail), 0u) << statuses[other];
            else
                EXPECT_EQ(statuses[other].substr(0, 3), "ok:") << other;
        }
        WriteFile(dir / c.file, original);
    }
    EXPECT_EQ(Verify().status, 0);
}

TEST_F(VerifyImageFiles, BinariesAreLookedForUnderTheNamesSignGaveThem) {
    // A missing one of the two files is an error, not a pass on the other.
    ASSERT_EQ(::unlink((dir / "o-1.bin").c_str()), 0);
    RunResult r = Verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("cannot read the binary file o-1.bin"), std::string::npos)
        << r.out << r.err;

    // -I shows what --bin writes, in the table and in JSON.
    r = RunOk({"-I", "o.elf", "--bin", "o.bin", "--fill", "0xFF", "--json"}, dir.path());
    const Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    const Json expected = Json::parse(R"([
        {"name": "o-0.bin", "memory": 0, "start": 268435456, "length": 2304},
        {"name": "o-1.bin", "memory": 1, "start": 268451840, "length": 64}])");
    EXPECT_EQ(doc["bin_files"], expected);
    r = RunOk({"-I", "o.elf", "--bin", "o.bin"}, dir.path());
    EXPECT_NE(r.out.find("Binary files:   o-0.bin: memory 0, start 0x10000000, 2304 bytes\n"
                         "                o-1.bin: memory 1, start 0x10004000, 64 bytes\n"),
              std::string::npos)
        << r.out;
    // Without --bin the report is as it was.
    r = RunOk({"-I", "o.elf", "--json"}, dir.path());
    EXPECT_EQ(r.out.find("bin_files"), std::string::npos);
    r = RunOk({"-C", "o.elf", "--fill", "0xFF", "--json"}, dir.path());
    EXPECT_EQ(r.out.find("\"srec\""), std::string::npos);
    EXPECT_EQ(r.out.find("\"bin\""), std::string::npos);
}

TEST(ImageFiles, OptionsAreRefusedWhereTheyMeanNothingOrClash) {
    struct Case {
        std::vector<std::string> args;
        std::string message; // in stdout or stderr
    };
    const Case cases[] = {
        {{"-P", "app.elf", "--srec", "p.srec"}, "ERROR: --srec is not supported for this command."},
        {{"-P", "app.elf", "--bin", "p.bin"}, "ERROR: --bin is not supported for this command."},
        {{"-R", "app.elf", "syms.txt", "GCC", "--bin", "p.bin"},
         "ERROR: --bin is not supported for this command."},
        {{"-I", "app.elf", "--srec", "p.srec"}, "ERROR: --srec is not supported for this command."},
        {{"-I", "app.elf", "--hex", "p.hex"}, "ERROR: --hex is not supported for this command."},
        {{"-S", "app.elf", "--hex", "o.hex", "--srec", "o.hex"},
         "ERROR: the --srec file \"o.hex\" is the same file as the --hex file \"o.hex\""},
        {{"-S", "app.elf", "--output", "o.elf", "--bin", "app.elf"},
         "ERROR: the --bin file \"app.elf\" is the same file as the input file \"app.elf\""},
        {{"-M", "app.elf", "b.elf", "--output", "o.elf", "--srec", "b.elf"},
         "ERROR: the --srec file \"b.elf\" is the same file as the input file \"b.elf\""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testutil::WriteFile(dir / "app.elf", "A");
        testutil::WriteFile(dir / "b.elf", "B");
        testutil::WriteFile(dir / "syms.txt", "main\n");
        const RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.message;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
}

// A section that ends at 0xFFFFFFFF: the last row ends at 2^32, which 32-bit arithmetic would
// wrap to 0. The binary is objcopy's, the HEX and S-record files hold the same bytes, and -C and
// -I agree with them.
TEST(ImageFiles, SectionEndingAtTheTopOfTheAddressSpace) {
    TempDir dir;
    const uint64_t base = 0xFFFFF000;
    const std::string image =
        LinkImage(dir, "top.elf", base, {{base, 0x1000, 0x100}}, base + 0x101, 0xFFFFFFF4);
    ASSERT_FALSE(image.empty());
    RunOk(
        {"-S", image, "--output", "o.elf", "--hex", "o.hex", "--srec", "o.srec", "--bin", "o.bin"},
        dir.path());

    RunResult r = RunProgram({"arm-none-eabi-objcopy", "-O", "binary", "--gap-fill", "0",
                              dir / "o.elf", dir / "objcopy.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    // objcopy starts at the lowest loaded byte (.text, 0x100 into the memory); the memory's binary
    // starts at the memory.
    const std::string bin = ReadFile(dir / "o.bin");
    ASSERT_EQ(bin.size(), 0x1000u);
    EXPECT_EQ(bin.substr(0, 0x100), std::string(0x100, '\0'));
    EXPECT_EQ(bin.substr(0x100), ReadFile(dir / "objcopy.bin"));
    EXPECT_EQ(bin.substr(0xFF4), std::string(SECOND.begin(), SECOND.end()));

    // srec_cat cannot take 2^32 as a crop bound: the HEX and S-record bytes up to the last one,
    // then the last one from the records themselves.
    for (const char* form : {"-intel", "-motorola"}) {
        SCOPED_TRACE(form);
        const std::string in = std::string(form) == "-intel" ? "o.hex" : "o.srec";
        r = RunProgram({"srec_cat", dir / in, form, "-crop", "0xFFFFF000", "0xFFFFFFFF", "-fill",
                        "0x00", "0xFFFFF000", "0xFFFFFFFF", "-offset", "-0xFFFFF000", "-o",
                        dir / "back.bin", "-binary"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "back.bin"), bin.substr(0, 0xFFF));
    }
    bool lastByte = false;
    for (const auto& record : HexDataRecords(dir / "o.hex"))
        lastByte = lastByte || uint64_t{record.first} + record.second == 0x100000000ull;
    EXPECT_TRUE(lastByte) << "no HEX record holds the byte at 0xFFFFFFFF";

    r = RunFwpost({"-C", "o.elf", "--hex", "o.hex", "--srec", "o.srec", "--bin", "o.bin", "--json"},
                  dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> statuses = CheckStatuses(r);
    EXPECT_EQ(statuses["hex"].substr(0, 3), "ok:") << statuses["hex"];
    EXPECT_EQ(statuses["srec"].substr(0, 3), "ok:") << statuses["srec"];
    EXPECT_EQ(statuses["bin"], "ok: 1 file(s), 4096 bytes match the image");
    r = RunFwpost({"-I", "o.elf", "--bin", "o.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("o.bin: memory 0, start 0xfffff000, 4096 bytes"), std::string::npos)
        << r.out;
}

// Loaded bytes that no memory holds are left out of the HEX, S-record and binary files, as
// before, but no longer without a word: a warning names the sections and the range. The same
// files come out; without those files there is nothing to warn of.
TEST(ImageFiles, LoadedBytesOutsideEveryMemoryAreWarnedOf) {
    TempDir dir;
    // .second lies past the memory's end.
    const std::string image = LinkImage(dir, "app.elf", 0x10000000, {{0x10000000, 0x1000, 0x100}},
                                        0x10000101, 0x10002000);
    ASSERT_FALSE(image.empty());
    RunResult r = RunOk(
        {"-S", image, "--output", "o.elf", "--hex", "o.hex", "--srec", "o.srec", "--bin", "o.bin"},
        dir.path());
    EXPECT_EQ(r.err, "WARNING: loaded bytes at 0x10002000..0x1000200B (.second) lie outside every "
                     "memory of the image; the HEX, S-record and binary files leave them out\n");
    // The bytes are where they were: in the memory only.
    for (const auto& record : HexDataRecords(dir / "o.hex"))
        EXPECT_FALSE(record.first >= 0x10002000 && record.first < 0x10003000) << record.first;
    EXPECT_EQ(ReadFile(dir / "o.bin").size(), 0x900u);

    WriteFile(dir / "copy.elf", ReadFile(image));
    r = RunOk({"-M", image, "copy.elf", "--output", "m.elf", "--hex", "m.hex"}, dir.path());
    EXPECT_NE(r.err.find("WARNING: loaded bytes at 0x10002000..0x1000200B ("), std::string::npos)
        << r.err;

    r = RunOk({"-S", image, "--output", "plain.elf"}, dir.path());
    EXPECT_EQ(r.err, "");
}

} // namespace
