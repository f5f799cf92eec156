// Inputs a hostile or careless caller gives in place of key, IV, passphrase, signature, symbol,
// HEX and patch files: a FIFO, a device, a directory, a 2 GB sparse file, 16 MiB of line feeds.
// The built tool runs as a child under an address-space limit; each refusal must end with
// status 1 and a message, never block, and keep the child's peak resident memory (from
// wait4) near that of an ordinary run. HEX records in descending order and overlapping records
// read as the file says; an allocation the system refuses ends with a message, not an abort.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

using testutil::Fixture;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// The sanitizers reserve terabytes of address space and report a refused allocation themselves:
// no address-space limit and no out-of-memory case under them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

const std::string SOURCES = FIXTURE_SRC_DIR;

struct Outcome {
    int status = -1; // exit status, or -1 when a signal ended the child
    int signal = 0;
    std::string out;
    std::string err;
    long maxRssKib = 0;
};

// Runs fwpost in `cwd` with its address space limited to `limit` bytes (0: no limit). An alarm
// ends a child that blocks, so a hang shows as a signal instead of a test that never ends.
Outcome RunLimited(const std::vector<std::string>& args, const TempDir& dir, uint64_t limit) {
    const std::string outName = dir / "child.out";
    const std::string errName = dir / "child.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::chdir(dir.path().c_str()) != 0)
            _exit(126);
        if (limit != 0 && !SANITIZED) {
            const struct rlimit rl = {limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0)
                _exit(126);
        }
        ::alarm(120);
        const std::string binary = testutil::FwpostBin();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome o;
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        ADD_FAILURE() << "cannot run the tool";
        return o;
    }
    if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    o.out = ReadFile(outName);
    o.err = ReadFile(errName);
    o.maxRssKib = usage.ru_maxrss;
    return o;
}

// Writes `count` copies of `byte` without holding them in this process: the child's peak
// memory counts the memory of the test process it was forked from.
void WriteRepeated(const std::string& path, char byte, size_t count) {
    const std::string chunk(1 << 20, byte);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(chunk.size(), count - done);
        ASSERT_EQ(::write(fd, chunk.data(), n), static_cast<ssize_t>(n));
        done += n;
    }
    ::close(fd);
}

// The status word of one check in the table of -C, or "".
std::string StatusOf(const std::string& out, const std::string& check) {
    for (const std::string& line : testutil::Lines(out)) {
        const std::vector<std::string> w = testutil::Words(line);
        if (w.size() >= 2 && w[0] == check)
            return w[1];
    }
    return "";
}

constexpr uint64_t GIB = uint64_t{1} << 30;
// What a refusal may add to the peak memory of an ordinary run.
constexpr long REFUSAL_ROOM_KIB = 32 * 1024;

class HostileInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new TempDir;
        const TempDir& d = *shared;
        const std::string sample = Fixture("sample.elf");
        ASSERT_EQ(RunFwpost({"-S", sample, "CRC", "--output", d / "signed.elf", "--hex",
                             d / "signed.hex"})
                      .status,
                  0);
        ASSERT_EQ(RunFwpost({"-P", d / "signed.elf", "--output", d / "signed.kvacd2"}).status, 0);
        ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:2048", "-out", d / "key.pem"})
                      .status,
                  0);
        ASSERT_EQ(
            RunProgram({"openssl", "pkey", "-in", d / "key.pem", "-pubout", "-out", d / "pub.pem"})
                .status,
            0);
        WriteFile(d / "pass.txt", "correct horse\n");
        ASSERT_EQ(RunProgram({"openssl", "pkey", "-in", d / "key.pem", "-aes-256-cbc", "-passout",
                              "file:" + d / "pass.txt", "-out", d / "locked.pem"})
                      .status,
                  0);

        // The hostile inputs.
        ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir((d / "adir").c_str(), 0700), 0);
        const int fd = ::open((d / "sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
        WriteRepeated(d / "linefeeds", '\n', 16 << 20);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    static TempDir* shared;
};
TempDir* HostileInputs::shared = nullptr;

struct Reader {
    const char* what;
    // The arguments, with "@" where the hostile file goes.
    std::vector<std::string> args;
};

std::vector<std::string> Substitute(std::vector<std::string> args, const std::string& file) {
    for (std::string& a : args) {
        if (a == "@")
            a = file;
        else if (a == "file:@")
            a = "file:" + file;
    }
    return args;
}

TEST_F(HostileInputs, EveryReaderRefusesWithoutBlockingOrGrowing) {
    const TempDir& d = *shared;
    const std::string sample = Fixture("sample.elf");
    const std::string key = SOURCES + "/demo_aes128.key";
    const std::string iv = SOURCES + "/demo_aes128.iv";
    const std::string signedElf = d / "signed.elf";
    const std::string patch = d / "signed.kvacd2";
    const std::vector<Reader> readers = {
        {"--key text", {"-S", sample, "HMAC", "SHA256", "--key", "@", "--output", "o.elf"}},
        {"--iv text",
         {"-S", sample, "SHA256", "--encrypt", "AES-128-CBC", "--key", key, "--iv", "@", "--output",
          "o.elf"}},
        {"--key PEM",
         {"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", "@", "--output", "o.elf"}},
        {"--key-pass file:",
         {"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--key", d / "locked.pem",
          "--key-pass", "file:@", "--output", "o.elf"}},
        {"--signature-in",
         {"-S", sample, "SHA256", "--encrypt", "RSASSA-PKCS", "--signature-in", "@", "--key",
          d / "pub.pem", "--output", "o.elf"}},
        {"-C --hex", {"-C", signedElf, "--hex", "@"}},
        {"-C --patch", {"-C", signedElf, "--patch", "@"}},
        {"-C --patch-key",
         {"-C", signedElf, "--patch", patch, "--patch-encrypt", "AES-128-CBC", "--patch-key", "@",
          "--patch-iv", iv}},
        {"-C --patch-iv",
         {"-C", signedElf, "--patch", patch, "--patch-encrypt", "AES-128-CBC", "--patch-key", key,
          "--patch-iv", "@"}},
        {"-R symbols", {"-R", sample, "@", "GCC", "--output", "o.s"}},
    };
    struct Input {
        std::string path;
        const char* reason;
    };
    const std::vector<Input> inputs = {
        {d / "fifo", "not a regular file"}, {"/dev/zero", "not a regular file"},
        {d / "adir", "Is a directory"},     {d / "sparse", "larger than"},
        {d / "linefeeds", "larger than"},
    };

    // An ordinary run of a command that reads a file: the HEX file the tool wrote.
    const Outcome base = RunLimited({"-C", signedElf, "--hex", d / "signed.hex"}, d, GIB);
    ASSERT_EQ(base.status, 0) << base.out << base.err;
    ASSERT_GT(base.maxRssKib, 0);

    for (const Reader& reader : readers) {
        for (const Input& input : inputs) {
            SCOPED_TRACE(std::string(reader.what) + " " + input.path);
            const Outcome o = RunLimited(Substitute(reader.args, input.path), d, GIB);
            EXPECT_EQ(o.signal, 0);
            EXPECT_EQ(o.status, 1) << o.out << o.err;
            const std::string said = o.out + o.err;
            EXPECT_NE(said.find(input.reason), std::string::npos) << said;
            EXPECT_EQ(said.find("out of memory"), std::string::npos) << said;
            EXPECT_LT(o.maxRssKib, base.maxRssKib + REFUSAL_ROOM_KIB);
            EXPECT_FALSE(testutil::FileExists(d / "o.elf"));
            EXPECT_FALSE(testutil::FileExists(d / "o.s"));
        }
    }
}

// Line feeds within the cap are parsed: the readers keep views of the lines, not a string per
// line (one per empty line took about 64 bytes: 1 GB for 16 MiB of them).
TEST_F(HostileInputs, LineFeedsWithinTheCapAreReadWithoutACopyPerLine) {
    const TempDir& d = *shared;
    const std::string signedElf = d / "signed.elf";
    const std::string feeds = d / "feeds_1mib";
    WriteRepeated(feeds, '\n', 1 << 20);
    const std::string symbols = d / "feeds_4mib";
    WriteRepeated(symbols, '\n', 4 << 20);
    const Outcome base = RunLimited({"-C", signedElf, "--hex", d / "signed.hex"}, d, GIB);
    ASSERT_EQ(base.status, 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"-C --hex", {"-C", signedElf, "--hex", feeds}, "no end-of-file record"},
        {"-C --patch", {"-C", signedElf, "--patch", feeds}, "line 2: unexpected line"},
        {"-R symbols", {"-R", Fixture("sample.elf"), symbols, "GCC", "--output", "o.s"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = RunLimited(c.args, d, GIB);
        EXPECT_EQ(o.signal, 0);
        EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << o.out << o.err;
        EXPECT_LT(o.maxRssKib, base.maxRssKib + 16 * 1024);
    }
    // An empty symbol list is a valid one.
    EXPECT_TRUE(testutil::FileExists(d / "o.s"));
    ::unlink((d / "o.s").c_str());
}

// --- HEX records in any order ------------------------------------------------------------

std::string HexRecord(uint8_t type, uint16_t offset, const std::string& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string bytes;
    bytes.push_back(static_cast<char>(data.size()));
    bytes.push_back(static_cast<char>(offset >> 8));
    bytes.push_back(static_cast<char>(offset));
    bytes.push_back(static_cast<char>(type));
    bytes += data;
    uint8_t sum = 0;
    for (char c : bytes)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    bytes.push_back(static_cast<char>(-sum));
    std::string line = ":";
    for (char c : bytes) {
        line.push_back(digits[static_cast<uint8_t>(c) >> 4]);
        line.push_back(digits[static_cast<uint8_t>(c) & 0xF]);
    }
    return line + "\n";
}

struct Piece {
    uint32_t address;
    std::string data;
};

// A HEX file of the pieces in the order given, an address record before each.
std::string HexOf(const std::vector<Piece>& pieces) {
    std::string text;
    for (const Piece& p : pieces) {
        text += HexRecord(
            4, 0,
            std::string{static_cast<char>(p.address >> 24), static_cast<char>(p.address >> 16)});
        text += HexRecord(0, static_cast<uint16_t>(p.address), p.data);
    }
    return text + HexRecord(1, 0, "");
}

// An image whose one memory is exactly its one segment, so that its HEX file holds the
// segment's bytes and nothing else.
std::string ImageOfOneMemory(const TempDir& dir, const std::string& name, uint32_t start,
                             const std::string& bytes) {
    elfbuilder::ElfDesc desc;
    desc.sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, start, bytes});
    elfbuilder::Segment seg;
    seg.section = 0;
    seg.vaddr = seg.paddr = start;
    seg.filesz = seg.memsz = bytes.size();
    desc.segments.push_back(seg);
    desc.symbols = {{"__kv_memory_0_start", start},
                    {"__kv_memory_0_length", bytes.size()},
                    {"__kv_memory_0_row_size", bytes.size()}};
    const std::string path = dir / name;
    EXPECT_EQ(elfbuilder::Build(path, desc), "");
    return path;
}

std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + (i >> 8));
    return s;
}

// 131072 records from the highest address down: each used to copy the run it joined.
TEST(HexRecordOrder, DescendingRecordsOfTwoMiB) {
    TempDir dir;
    const uint32_t start = 0x10000000;
    const std::string bytes = Pattern(2 << 20);
    const std::string image = ImageOfOneMemory(dir, "big.elf", start, bytes);
    std::string text;
    uint32_t upper = 0xFFFFFFFF;
    for (size_t at = bytes.size(); at > 0; at -= 16) {
        const uint32_t address = start + static_cast<uint32_t>(at - 16);
        if (address >> 16 != upper) {
            upper = address >> 16;
            text += HexRecord(4, 0,
                              std::string{static_cast<char>(upper >> 8), static_cast<char>(upper)});
        }
        text += HexRecord(0, static_cast<uint16_t>(address), bytes.substr(at - 16, 16));
    }
    text += HexRecord(1, 0, "");
    WriteFile(dir / "down.hex", text);
    const RunResult r = RunFwpost({"-C", image, "--hex", dir / "down.hex"});
    EXPECT_EQ(StatusOf(r.out, "hex"), "ok") << r.out;
    EXPECT_NE(r.out.find(std::to_string(bytes.size()) + " bytes match"), std::string::npos)
        << r.out;
}

// Records from the highest address down, each overlapping the one before it in the file by 8
// bytes that it overrules: the later record wins there, and no record makes the checker copy
// what it holds already. A wrong byte in a winning record is still caught.
TEST(HexRecordOrder, FallingRecordsThatOverlapTheOneBefore) {
    TempDir dir;
    const uint32_t start = 0x10000000;
    const std::string bytes = Pattern(2 << 20);
    const std::string image = ImageOfOneMemory(dir, "big.elf", start, bytes);
    const auto fileOf = [&](size_t wrongAt) {
        std::string text;
        uint32_t upper = 0xFFFFFFFF;
        for (size_t at = bytes.size() - 16;; at -= 16) {
            // Every record but the highest runs 8 bytes into the one written before it; the
            // first 8 bytes of each are wrong but for the lowest, where none overrules them.
            std::string data = bytes.substr(at, at + 24 <= bytes.size() ? 24 : 16);
            if (at != 0)
                data.replace(0, 8, 8, '\x5a');
            if (wrongAt >= at + 8 && wrongAt < at + 16)
                data[wrongAt - at] = static_cast<char>(data[wrongAt - at] ^ 1);
            const uint32_t address = start + static_cast<uint32_t>(at);
            if (address >> 16 != upper) {
                upper = address >> 16;
                text += HexRecord(
                    4, 0, std::string{static_cast<char>(upper >> 8), static_cast<char>(upper)});
            }
            text += HexRecord(0, static_cast<uint16_t>(address), data);
            if (at == 0)
                break;
        }
        return text + HexRecord(1, 0, "");
    };
    WriteFile(dir / "down.hex", fileOf(SIZE_MAX));
    RunResult r = RunFwpost({"-C", image, "--hex", dir / "down.hex"});
    EXPECT_EQ(StatusOf(r.out, "hex"), "ok") << r.out;
    WriteFile(dir / "down.hex", fileOf(0x100008));
    r = RunFwpost({"-C", image, "--hex", dir / "down.hex"});
    EXPECT_EQ(StatusOf(r.out, "hex"), "mismatch") << r.out;
    EXPECT_NE(r.out.find("byte at 0x10100008 differs"), std::string::npos) << r.out;
}

// Where records overlap, the one later in the file gives the bytes, whatever the order of
// their addresses.
TEST(HexRecordOrder, OverlappingRecordsLaterOneWins) {
    TempDir dir;
    const uint32_t s = 0x20000000;
    const std::string bytes = Pattern(64);
    const std::string image = ImageOfOneMemory(dir, "small.elf", s, bytes);
    const std::string wrong(16, '\x5a');
    const auto part = [&bytes](size_t from, size_t count) { return bytes.substr(from, count); };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        const char* status;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"ascending", {{s, part(0, 32)}, {s + 32, part(32, 32)}}, "ok", "64 bytes match"},
        {"descending", {{s + 32, part(32, 32)}, {s, part(0, 32)}}, "ok", "64 bytes match"},
        {"right bytes written over wrong ones",
         {{s, part(0, 32)}, {s + 32, part(32, 32)}, {s + 8, wrong}, {s + 8, part(8, 16)}},
         "ok",
         "64 bytes match"},
        {"wrong bytes written last",
         {{s, part(0, 32)}, {s + 32, part(32, 32)}, {s + 8, part(8, 16)}, {s + 8, wrong}},
         "mismatch",
         "byte at 0x20000008 differs"},
        {"a later record below an earlier one, overlapping its start",
         {{s + 16, wrong}, {s + 32, part(32, 32)}, {s, part(0, 32)}},
         "ok",
         "64 bytes match"},
        {"an earlier record below a later one, overlapping its start",
         {{s, part(0, 16) + wrong}, {s + 32, part(32, 32)}, {s + 20, part(20, 12)}},
         "mismatch",
         "byte at 0x20000010 differs"},
        {"a chain of three, the middle one last",
         {{s, part(0, 24)}, {s + 40, part(40, 24)}, {s + 16, wrong + wrong}, {s + 8, part(8, 48)}},
         "ok",
         "64 bytes match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "t.hex", HexOf(c.pieces));
        const RunResult r = RunFwpost({"-C", image, "--hex", dir / "t.hex"});
        EXPECT_EQ(StatusOf(r.out, "hex"), c.status) << r.out;
        EXPECT_NE(r.out.find(c.detail), std::string::npos) << r.out;
    }
}

// The checker's own memory for a legal image larger than the system gives: a message and
// status 1, no abort.
TEST(OutOfMemory, MessageAndStatusOne) {
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer reports a refused allocation itself";
    TempDir dir;
    elfbuilder::ElfDesc desc;
    desc.sections.push_back(
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10000000, std::string(64, '\x11')});
    elfbuilder::Segment seg;
    seg.section = 0;
    seg.vaddr = seg.paddr = 0x10000000;
    seg.filesz = seg.memsz = 64;
    desc.segments.push_back(seg);
    // One row from 0x0C000000: the memory starts on a multiple of its row size.
    desc.symbols = {{"__kv_memory_0_start", 0x0C000000},
                    {"__kv_memory_0_length", 0x0C000000},
                    {"__kv_memory_0_row_size", 0x0C000000}};
    ASSERT_EQ(elfbuilder::Build(dir / "wide.elf", desc), "");
    WriteFile(dir / "any.bin", "x");
    // A binary of 192 MiB to compare, made whole, in 128 MiB.
    const Outcome o = RunLimited({"-C", "wide.elf", "--bin", "any.bin"}, dir, 128 << 20);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ERROR: out of memory\n") << o.out;
}

// A 64-bit image whose last segment ends at the top of its address space (its end, 2^64,
// wraps to 0 in 64 bits): sign writes it, -C and -I read it back whole and agree, and the
// warning names the bytes no memory holds up to the very last address.
TEST(TopOfAddressSpace, SixtyFourBitSegmentEndingAt2To64) {
    TempDir dir;
    elfbuilder::ElfDesc d;
    d.elfClass = ELFCLASS64;
    d.machine = EM_AARCH64;
    d.sections = {
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10000000, std::string(0x100, 'T'), 0,
         4},
        {".top", SHT_PROGBITS, SHF_ALLOC, 0xFFFFFFFFFFFFFF00ull, std::string(0x100, 'Z'), 0, 4}};
    for (int i = 0; i < 2; ++i) {
        elfbuilder::Segment s;
        s.section = i;
        s.vaddr = s.paddr = d.sections[static_cast<size_t>(i)].addr;
        s.filesz = s.memsz = 0x100;
        d.segments.push_back(s);
    }
    ASSERT_EQ(elfbuilder::Build(dir / "top.elf", d), "");
    RunResult r = RunFwpost({"-C", dir / "top.elf"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    r = RunFwpost({"-S", dir / "top.elf", "--output", dir / "o.elf", "--hex", dir / "o.hex",
                   "--srec", dir / "o.srec", "--bin", dir / "o.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "WARNING: loaded bytes at 0xFFFFFFFFFFFFFF00..0xFFFFFFFFFFFFFFFF (.top) lie "
                     "outside every memory of the image; the HEX, S-record and binary files leave "
                     "them out\n");
    r = RunFwpost({"-C", dir / "o.elf", "--hex", dir / "o.hex", "--srec", dir / "o.srec", "--bin",
                   dir / "o.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Result: ok (5 ok, 3 absent, 2 skipped)"), std::string::npos) << r.out;
    r = RunFwpost({"-I", dir / "o.elf"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
