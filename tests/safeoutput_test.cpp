// Outputs on a shared build machine: every writer goes through one output type that writes a
// unique temporary beside the output and renames it into place. Each case runs the built tool
// on linked test images and checks the file system afterwards: planted links and FIFOs,
// concurrent runs, modes and owners, links, devices and descriptors as outputs, syncs, damaged
// headers, bounded ranges, names.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gelf.h>
#include <gtest/gtest.h>

#include "helpers/armimage.h"
#include "helpers/elfbuilder.h"
#include "helpers/testutil.h"

namespace {

using testutil::FileExists;
using testutil::Fixture;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// The text the symlink at `path` holds, or "" when it is not a symlink.
std::string LinkText(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Files of a run: a signed image (for the patch command) and a symbols file.
struct Inputs {
    explicit Inputs(const TempDir& dir) {
        sample = dir / "sample.elf";
        WriteFile(sample, ReadFile(Fixture("sample.elf")));
        second = dir / "second.elf";
        WriteFile(second, ReadFile(Fixture("second.elf")));
        signedImage = dir / "signed.elf";
        const RunResult r = RunFwpost({"-S", sample, "CRC", "--output", signedImage});
        EXPECT_EQ(r.status, 0) << r.out;
        symbols = dir / "syms.txt";
        WriteFile(symbols, ReadFile(std::string(FIXTURE_SRC_DIR) + "/sample_symbols.txt"));
    }
    std::string sample, second, signedImage, symbols;
};

// The reference output of one command, made in a directory of its own.
std::string Reference(const std::vector<std::string>& args, const std::string& outName) {
    TempDir ref;
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--output", ref / outName});
    const RunResult r = RunFwpost(full);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return ReadFile(ref / outName);
}

// Names the old code derived from an output and wrote without care: a link planted at any of
// them by another user must neither be followed nor removed.
TEST(SafeOutput, PlantedLinksAtDerivedNamesAreLeftAlone) {
    struct Case {
        const char* what;
        std::vector<std::string> args; // {dir} stands for the run's directory
        std::vector<std::string> planted;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {"sign in place", {"-S", "sample.elf", "CRC"}, {"sample.elf.tmp"}, {"sample.elf"}},
        {"sign with output and HEX",
         {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "o.hex"},
         {"o.elf.tmp", "o.hex.tmp"},
         {"o.elf", "o.hex"}},
        {"merge with HEX",
         {"-M", "sample.elf", "second.elf", "--output", "m.elf", "--hex", "m.hex"},
         {"m.elf.tmp", "m.hex.tmp"},
         {"m.elf", "m.hex"}},
        {"patch", {"-P", "signed.elf", "--output", "p.kvacd2"}, {"p.kvacd2.tmp"}, {"p.kvacd2"}},
        {"code share",
         {"-R", "sample.elf", "syms.txt", "GCC", "--output", "s.s"},
         {"s.s.tmp"},
         {"s.s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir elsewhere;
        Inputs inputs(dir);
        const std::string victim = elsewhere / "victim";
        WriteFile(victim, "another user's file\n");
        for (const std::string& name : c.planted)
            ASSERT_EQ(::symlink(victim.c_str(), (dir / name).c_str()), 0);
        const std::vector<std::string> before = ListDir(dir.path());

        const RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        EXPECT_EQ(ReadFile(victim), "another user's file\n");
        EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"victim"});
        for (const std::string& name : c.planted)
            EXPECT_EQ(LinkText(dir / name), victim) << name;
        std::set<std::string> expected(before.begin(), before.end());
        expected.insert(c.outputs.begin(), c.outputs.end());
        const std::vector<std::string> after = ListDir(dir.path());
        EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), expected);
    }
}

// A name the old code would have made for its temporary may be an input of the same run.
TEST(SafeOutput, InputsNamedLikeTemporariesStayInputs) {
    struct Case {
        const char* what;
        std::string input; // copied from this file of the run's directory first
        std::string as;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"patch input",
         "signed.elf",
         "p.kvacd2.tmp",
         {"-P", "p.kvacd2.tmp", "--output", "p.kvacd2"}},
        {"sign input named like the HEX temporary",
         "sample.elf",
         "a.hex.tmp",
         {"-S", "a.hex.tmp", "--output", "o.elf", "--hex", "a.hex"}},
        {"merge input named like the HEX temporary",
         "second.elf",
         "m.hex.tmp",
         {"-M", "sample.elf", "m.hex.tmp", "--output", "m.elf", "--hex", "m.hex"}},
        {"merge input named like the ELF temporary",
         "second.elf",
         "m.elf.tmp",
         {"-M", "sample.elf", "m.elf.tmp", "--output", "m.elf"}},
        {"symbols file named like the temporary",
         "syms.txt",
         "s.s.tmp",
         {"-R", "sample.elf", "s.s.tmp", "GCC", "--output", "s.s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Inputs inputs(dir);
        const std::string content = ReadFile(dir / c.input);
        WriteFile(dir / c.as, content);
        const RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(FileExists(dir / c.as));
        EXPECT_EQ(ReadFile(dir / c.as), content);
    }
}

// Two signing runs on one file at the same time: the last one to finish wins with a complete
// image, which is what one of the runs makes from the file it copied.
TEST(SafeOutput, ConcurrentRunsOnOneFileLeaveOneRunsResult) {
    TempDir dir;
    const std::string pristine = ReadFile(Fixture("sample.elf"));
    // Each run copies either the linked image or the other run's finished result.
    auto signedBy = [&](const std::string& image, const std::string& scheme) {
        TempDir ref;
        WriteFile(ref / "x.elf", image);
        const RunResult r = RunFwpost({"-S", ref / "x.elf", scheme});
        EXPECT_EQ(r.status, 0) << r.out;
        return ReadFile(ref / "x.elf");
    };
    const std::string sha = signedBy(pristine, "SHA256");
    const std::string crc = signedBy(pristine, "CRC");
    const std::set<std::string> valid = {sha, crc, signedBy(sha, "CRC"), signedBy(crc, "SHA256")};

    const std::string x = dir / "x.elf";
    for (int pair = 0; pair < 25; ++pair) {
        SCOPED_TRACE(pair);
        WriteFile(x, pristine);
        pid_t pids[2];
        const char* schemes[2] = {"SHA256", "CRC"};
        for (int k = 0; k < 2; ++k) {
            pids[k] = ::fork();
            if (pids[k] == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::execl(testutil::FwpostBin().c_str(), "fwpost", "-S", x.c_str(), schemes[k],
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(valid.count(ReadFile(x)), 1u) << "the image matches no run's result";
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"x.elf"});
    }
}

// A replaced file keeps its permission bits and owner; a new one gets 0666 less the umask.
TEST(SafeOutput, ReplacedFilesKeepModeAndOwner) {
    struct Writer {
        const char* what;
        std::vector<std::string> args;
        std::string output;
    };
    const Writer writers[] = {
        {"sign in place", {"-S", "sample.elf", "CRC"}, "sample.elf"},
        {"merge in place", {"-M", "sample.elf", "second.elf"}, "sample.elf"},
        {"HEX", {"-S", "second.elf", "--output", "o.elf", "--hex", "o.hex"}, "o.hex"},
        {"patch", {"-P", "signed.elf", "--output", "p.kvacd2"}, "p.kvacd2"},
        {"code share", {"-R", "sample.elf", "syms.txt", "GCC", "--output", "s.s"}, "s.s"},
    };
    const mode_t modes[] = {0600, 0640, 0755, 0444};
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        for (mode_t mode : modes) {
            SCOPED_TRACE(mode);
            TempDir dir;
            Inputs inputs(dir);
            const std::string out = dir / w.output;
            if (!FileExists(out))
                WriteFile(out, "earlier output\n");
            ASSERT_EQ(::chmod(out.c_str(), mode), 0);
            const RunResult r = RunFwpost(w.args, dir.path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(Stat(out).st_mode & 07777, mode);
            EXPECT_NE(ReadFile(out), "earlier output\n");
        }
        {
            SCOPED_TRACE("new file");
            TempDir dir;
            Inputs inputs(dir);
            const std::string out = dir / w.output;
            if (FileExists(out))
                continue; // in place: there is always a file
            const RunResult r = RunFwpost(w.args, dir.path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(Stat(out).st_mode & 07777, 0666 & ~CurrentUmask());
        }
    }
}

TEST(SafeOutput, ReplacedFilesKeepAForeignOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const uid_t uid = 4321;
    const gid_t gid = 5432;
    for (const char* image : {"sample.elf", "o.hex"}) {
        SCOPED_TRACE(image);
        TempDir dir;
        Inputs inputs(dir);
        const std::string out = dir / image;
        if (!FileExists(out))
            WriteFile(out, "earlier output\n");
        ASSERT_EQ(::chown(out.c_str(), uid, gid), 0);
        const RunResult r =
            std::string(image) == "sample.elf"
                ? RunFwpost({"-S", "sample.elf", "CRC"}, dir.path())
                : RunFwpost({"-S", "second.elf", "--output", "o.elf", "--hex", "o.hex"},
                            dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        const struct stat st = Stat(out);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
    }
}

// A symlink as input or output is written through: its target gets the result, the link
// stays a link. Links may be relative to their own directory.
TEST(SafeOutput, LinksAreWrittenThrough) {
    struct Case {
        const char* what;
        std::vector<std::string> args;      // run in dir/work
        std::string link;                   // in dir/work, pointing to ../store/target
        std::vector<std::string> reference; // the same run on plain files, minus --output
        std::string referenceName;
    };
    const Case cases[] = {
        {"sign in place through a link", {"-S", "link", "CRC"}, "link", {}, ""},
        {"sign output",
         {"-S", "../sample.elf", "CRC", "--output", "link"},
         "link",
         {"-S", "../sample.elf", "CRC"},
         "o.elf"},
        {"merge output",
         {"-M", "../sample.elf", "../second.elf", "--output", "link"},
         "link",
         {"-M", "../sample.elf", "../second.elf"},
         "m.elf"},
        {"patch output",
         {"-P", "../signed.elf", "--output", "link"},
         "link",
         {"-P", "../signed.elf"},
         "p.kvacd2"},
        {"code share output",
         {"-R", "../sample.elf", "../syms.txt", "IAR", "--output", "link"},
         "link",
         {"-R", "../sample.elf", "../syms.txt", "IAR"},
         "s.s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Inputs inputs(dir);
        ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "store").c_str(), 0755), 0);
        const std::string target = dir / "store/target";
        WriteFile(target, ReadFile(inputs.sample));
        ASSERT_EQ(::symlink("../store/target", (dir / "work/link").c_str()), 0);

        std::string expected;
        if (c.reference.empty()) {
            TempDir ref;
            WriteFile(ref / "x.elf", ReadFile(inputs.sample));
            EXPECT_EQ(RunFwpost({"-S", ref / "x.elf", "CRC"}).status, 0);
            expected = ReadFile(ref / "x.elf");
        } else {
            std::vector<std::string> args = c.reference;
            for (std::string& a : args) {
                if (a.rfind("../", 0) == 0)
                    a = dir / a.substr(3);
            }
            expected = Reference(args, c.referenceName);
        }

        const RunResult r = RunFwpost(c.args, dir / "work");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LinkText(dir / "work/link"), "../store/target");
        EXPECT_EQ(ReadFile(target), expected);
        EXPECT_EQ(ListDir(dir / "work"), std::vector<std::string>{"link"});
        EXPECT_EQ(ListDir(dir / "store"), std::vector<std::string>{"target"});
    }
}

// An output with another hard link is replaced under its own name; the other name keeps the
// former content, as the atomic rename requires.
TEST(SafeOutput, HardLinkedOutputIsReplacedUnderItsName) {
    TempDir dir;
    Inputs inputs(dir);
    const std::string linked = ReadFile(inputs.sample);
    ASSERT_EQ(::link(inputs.sample.c_str(), (dir / "other.elf").c_str()), 0);
    const RunResult r = RunFwpost({"-S", "sample.elf", "CRC"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(ReadFile(inputs.sample), linked);
    EXPECT_EQ(ReadFile(dir / "other.elf"), linked);
    EXPECT_EQ(Stat(inputs.sample).st_nlink, 1u);
}

// An output that is a device is written, never replaced.
TEST(SafeOutput, DeviceOutputsAreWrittenNotReplaced) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"sign output", {"-S", "sample.elf", "CRC", "--output", "/dev/null"}},
        {"sign HEX", {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "/dev/null"}},
        {"merge output", {"-M", "sample.elf", "second.elf", "--output", "/dev/null"}},
        {"patch output", {"-P", "signed.elf", "--output", "/dev/null"}},
        {"code share output", {"-R", "sample.elf", "syms.txt", "GCC", "--output", "/dev/null"}},
    };
    const struct stat null = Stat("/dev/null");
    ASSERT_TRUE(S_ISCHR(null.st_mode));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Inputs inputs(dir);
        const std::string sample = ReadFile(inputs.sample);
        const RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const struct stat after = Stat("/dev/null");
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(after.st_rdev, null.st_rdev);
        EXPECT_EQ(ReadFile(inputs.sample), sample);
    }

    // A full device: the failed write is reported with the system's reason.
    TempDir dir;
    Inputs inputs(dir);
    const RunResult r = RunFwpost({"-P", "signed.elf", "--output", "/dev/full"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("/dev/full: No space left on device"), std::string::npos) << r.out;
    EXPECT_TRUE(S_ISCHR(Stat("/dev/full").st_mode));
}

// An image and its HEX file (sign, merge) are put in place together: a HEX file that cannot be
// made leaves the image output as it was, and the HEX file does not depend on the image output
// being a file that can be read back.
TEST(SafeOutput, ImageAndHexArePutInPlaceTogether) {
    const std::vector<std::string> commands[] = {
        {"-S", "sample.elf", "CRC"},
        {"-M", "sample.elf", "second.elf"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        auto with = [&command](const std::string& out, const std::string& hex) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--output", out, "--hex", hex});
            return args;
        };
        TempDir ref;
        Inputs refInputs(ref);
        RunResult r = RunFwpost(with("r.elf", "r.hex"), ref.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string hex = ReadFile(ref / "r.hex");

        TempDir dir;
        Inputs inputs(dir);
        WriteFile(dir / "old.elf", "earlier output");
        r = RunFwpost(with("old.elf", "missing/o.hex"), dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((r.out + r.err).find("Failed to generate missing/o.hex"), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(ReadFile(dir / "old.elf"), "earlier output");
        r = RunFwpost(with("new.elf", "missing/o.hex"), dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(FileExists(dir / "new.elf"));

        r = RunFwpost(with("/dev/null", "o.hex"), dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ReadFile(dir / "o.hex"), hex);
    }
}

// A FIFO at an output name is refused, never opened: nobody's reader can hold a run or take
// its output. The runs go under `timeout`, so a run that waited would fail the test, not hang
// it.
TEST(SafeOutput, FifoAtAnOutputNameIsRefused) {
    const std::vector<std::string> cases[] = {
        {"-S", "sample.elf", "CRC", "--output", "out.fifo"},
        {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "out.fifo"},
        {"-M", "sample.elf", "second.elf", "--output", "out.fifo"},
        {"-P", "signed.elf", "--output", "out.fifo"},
        {"-R", "sample.elf", "syms.txt", "GCC", "--output", "out.fifo"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        TempDir dir;
        Inputs inputs(dir);
        const std::string fifo = dir / "out.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::vector<std::string> before = ListDir(dir.path());
        std::vector<std::string> argv = {"timeout", "30", testutil::FwpostBin()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = RunProgram(argv, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("out.fifo: it is a FIFO"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("SUCCESS:"), std::string::npos) << r.out;
        EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));
        EXPECT_EQ(ListDir(dir.path()), before);
    }
}

// Header fields the ELF library accepts when reading but asserts on when writing: every
// command refuses such an image when it reads it, before it writes anything.
TEST(SafeOutput, DamagedHeadersAreRefusedBeforeAnythingIsWritten) {
    struct Field {
        size_t offset; // in the 32-bit little-endian ELF header
        unsigned size;
        uint32_t value;
    };
    struct Damage {
        const char* name;
        std::vector<Field> fields;
        const char* why;
    };
    const Damage damages[] = {
        {"noshdr.elf", {{32, 4, 0}, {48, 2, 0}}, "it has no section header table"},
        {"xindex.elf", {{50, 2, 0xFFFF}}, "its section-name table index 0xFFFF has no extension"},
        {"phentsize.elf", {{42, 2, 0}}, "its program header size is 0, not 32"},
        {"shentsize.elf", {{46, 2, 0}}, "its section header size is 0, not 40"},
        {"shstrndx.elf", {{50, 2, 0x7000}}, "its section-name table index 28672 is out of range"},
        {"noshstrtab.elf", {{50, 2, 0}}, "it has sections but no section-name table (index 0)"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        Inputs inputs(dir);
        std::string bytes = ReadFile(inputs.sample);
        for (const Field& f : d.fields) {
            for (unsigned i = 0; i < f.size; ++i)
                bytes[f.offset + i] = static_cast<char>((f.value >> (8 * i)) & 0xFF);
        }
        WriteFile(dir / d.name, bytes);
        const std::string message = std::string(d.name) + " is truncated or damaged: " + d.why;
        const std::vector<std::vector<std::string>> runs = {
            {"-S", d.name, "CRC"},
            {"-S", d.name, "SHA256", "--output", "o.elf", "--hex", "o.hex"},
            {"-M", d.name, "second.elf", "--output", "m.elf"},
            {"-M", "sample.elf", d.name, "--output", "m.elf", "--hex", "m.hex"},
            {"-P", d.name, "--output", "p.kvacd2"},
            {"-R", d.name, "syms.txt", "GCC", "--output", "s.s"},
            {"-A", d.name},
        };
        const std::vector<std::string> before = ListDir(dir.path());
        for (const auto& args : runs) {
            SCOPED_TRACE(args[0]);
            const RunResult r = RunFwpost(args, dir.path());
            if (args[0] == "-A" && std::string(d.name) == "noshdr.elf") {
                // A report writes nothing: an image without sections has none to count.
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_NE(r.out.find("code:0\tsram:0"), std::string::npos) << r.out;
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
            EXPECT_EQ(ListDir(dir.path()), before);
            EXPECT_EQ(ReadFile(dir / d.name), bytes);
        }
    }
}

// A small image by hand: code at 0x10000000, a signature section, the verify symbols and,
// optionally, one memory.
elfbuilder::ElfDesc VerifyImage(uint64_t verifyLength, bool withMemory,
                                unsigned char elfClass = ELFCLASS32, uint64_t base = 0x10000000) {
    elfbuilder::ElfDesc d;
    d.elfClass = elfClass;
    elfbuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.addr = base;
    for (int i = 0; i < 0x100; ++i)
        text.data.push_back(static_cast<char>(i * 7 + 1));
    text.align = 4;
    elfbuilder::Section sig;
    sig.name = ".kv_app_signature";
    sig.flags = SHF_ALLOC;
    sig.addr = base + 0x100;
    sig.data = std::string(64, '\0');
    sig.align = 4;
    d.sections = {text, sig};
    for (int i = 0; i < 2; ++i) {
        elfbuilder::Segment seg;
        seg.section = i;
        seg.vaddr = seg.paddr = d.sections[static_cast<size_t>(i)].addr;
        seg.filesz = seg.memsz = d.sections[static_cast<size_t>(i)].data.size();
        d.segments.push_back(seg);
    }
    auto symbol = [&d](const std::string& name, uint64_t value) {
        elfbuilder::Symbol s;
        s.name = name;
        s.value = value;
        s.info = GELF_ST_INFO(STB_GLOBAL, STT_NOTYPE);
        d.symbols.push_back(s);
    };
    symbol("__kv_app_verify_start", base);
    symbol("__kv_app_verify_length", verifyLength);
    if (withMemory) {
        symbol("__kv_memory_0_start", base);
        symbol("__kv_memory_0_length", 0x1000);
        symbol("__kv_memory_0_row_size", 0x100);
    }
    d.withSymtab = true;
    return d;
}

// The verify range is built in memory and written out: one reaching past every memory the
// image declares, or past the image without a memory map, is refused before that.
TEST(SafeOutput, VerifyRangeIsBounded) {
    struct Case {
        const char* what;
        uint64_t length;
        bool withMemory;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"four GiB without a memory map", 0xFFFFFFF0, false, 1,
         "ERROR: the verify range 0x10000000 to 0x10FFFFFF0 lies beyond the loadable extent of "
         "the image"},
        {"past the declared memory", 0x2000, true, 1,
         "ERROR: the verify range 0x10000000 to 0x10002000 lies outside every memory the image "
         "declares"},
        // Bounds come first; inside them, a range over the slot the signature goes to is refused.
        {"inside the declared memory, over the signature slot", 0x1000, true, 1,
         "ERROR: the verify range 0x10000000 to 0x10001000 overlaps the signature slot "
         ".kv_app_signature at 0x10000100 to 0x10000140"},
        {"inside the declared memory", 0x100, true, 0, ""},
        {"inside the image", 0x100, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(elfbuilder::Build(dir / "v.elf", VerifyImage(c.length, c.withMemory)), "");
        const std::string image = ReadFile(dir / "v.elf");
        const RunResult r = RunFwpost({"-S", "v.elf", "SHA256", "--output", "o.elf"}, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"v.elf"});
        }
        EXPECT_EQ(ReadFile(dir / "v.elf"), image);
    }
}

// Intel HEX addresses end at 4 GiB: a 64-bit image with bytes above is refused, not cut.
TEST(SafeOutput, HexRefusesAddressesAtOrAbove4GiB) {
    struct Case {
        const char* what;
        uint64_t base;
        int status;
    };
    const Case cases[] = {
        {"below 4 GiB", 0x10000000, 0},
        {"at 4 GiB and above", 0x110000000ull, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(elfbuilder::Build(dir / "hi.elf", VerifyImage(0x100, true, ELFCLASS64, c.base)),
                  "");
        const RunResult r =
            RunFwpost({"-S", "hi.elf", "--output", "o.elf", "--hex", "o.hex"}, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 0) {
            // srec_cat reads the HEX back: the code bytes are at the image's address.
            const RunResult back = RunProgram({"srec_cat", dir / "o.hex", "-intel", "-crop",
                                               "0x10000000", "0x10000100", "-offset", "-0x10000000",
                                               "-o", dir / "o.bin", "-binary"});
            ASSERT_EQ(back.status, 0) << back.err;
            EXPECT_EQ(ReadFile(dir / "o.bin"), armimage::SectionBytes(dir / "hi.elf", ".text"));
        } else {
            EXPECT_NE(r.out.find("which Intel HEX cannot address"), std::string::npos) << r.out;
            EXPECT_FALSE(FileExists(dir / "o.hex"));
        }
    }
}

// Names reach the file system byte for byte under any locale, also bytes that are not UTF-8.
TEST(SafeOutput, NamesAreKeptByteForByteUnderAnyLocale) {
    const std::string names[] = {"caf\xc3\xa9", "raw\xff\xfe"};
    for (const char* locale : {"C", "C.UTF-8"}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(locale) + " " + name);
            TempDir dir;
            Inputs inputs(dir);
            WriteFile(dir / (name + ".elf"), ReadFile(inputs.sample));
            WriteFile(dir / (name + ".txt"), ReadFile(inputs.symbols));
            const std::vector<std::vector<std::string>> runs = {
                {"-S", name + ".elf", "CRC", "--output", name + "_s.elf", "--hex", name + ".hex"},
                {"-M", name + "_s.elf", "second.elf", "--output", name + "_m.elf"},
                {"-P", name + "_s.elf"},
                {"-R", name + ".elf", name + ".txt", "GCC"},
                {"-A", name + ".elf"},
            };
            for (const auto& args : runs) {
                std::vector<std::string> argv = {"env", "LANG=" + std::string(locale),
                                                 "LC_ALL=" + std::string(locale),
                                                 testutil::FwpostBin()};
                argv.insert(argv.end(), args.begin(), args.end());
                const RunResult r = RunProgram(argv, dir.path());
                EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
            }
            for (const std::string& made :
                 {name + "_s.elf", name + ".hex", name + "_m.elf", name + "_s.kvacd2", name + ".s"})
                EXPECT_TRUE(FileExists(dir / made)) << made;
        }
    }
}

// A report that cannot be written is a failed run.
TEST(SafeOutput, UnwritableReportFails) {
    const RunResult r = RunProgram(
        {"sh", "-c", "\"$0\" -A \"$1\" > /dev/full", testutil::FwpostBin(), Fixture("sample.elf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// Failures that come from the system carry its reason.
TEST(SafeOutput, SystemFailuresNameTheReason) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"output directory missing",
         {"-S", "sample.elf", "CRC", "--output", "nodir/o.elf"},
         "Cannot write nodir/o.elf: No such file or directory"},
        {"output a directory",
         {"-S", "sample.elf", "CRC", "--output", "adir"},
         "Cannot write adir: Is a directory"},
        {"input missing",
         {"-S", "missing.elf", "CRC", "--output", "o.elf"},
         "Failed to open missing.elf: No such file or directory"},
        {"HEX directory missing",
         {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "nodir/o.hex"},
         "Cannot write nodir/o.hex: No such file or directory"},
        {"symbols file missing",
         {"-R", "sample.elf", "none.txt", "GCC"},
         "Error opening file: none.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Inputs inputs(dir);
        ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0755), 0);
        const RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// CRLF symbols files name the same symbols; a name the image lacks is a warning on stderr,
// and neither stdout nor the file mention it.
TEST(SafeOutput, CodeShareTakesCrlfAndWarnsAboutMissingNames) {
    TempDir dir;
    Inputs inputs(dir);
    const std::string symbols = ReadFile(inputs.symbols);
    std::string crlf;
    for (char ch : symbols) {
        if (ch == '\n')
            crlf += '\r';
        crlf += ch;
    }
    crlf += "no_such_symbol\r\nalso_missing\n";
    WriteFile(dir / "crlf.txt", crlf);
    const std::string expected = Reference({"-R", inputs.sample, inputs.symbols, "GCC"}, "s.s");
    ASSERT_FALSE(expected.empty());

    const RunResult r =
        RunFwpost({"-R", "sample.elf", "crlf.txt", "GCC", "--output", "c.s"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "WARNING: symbol no_such_symbol not found in sample.elf\n"
                     "WARNING: symbol also_missing not found in sample.elf\n");
    EXPECT_EQ(ReadFile(dir / "c.s"), expected);
}

// --- Shared directories, descriptors and runs that end early ---

// Entries of `dir` that are working or lock files of the tool.
std::vector<std::string> ToolFilesIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : ListDir(dir)) {
        if (name.rfind(".fwpost", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// In a sticky world-writable directory, a link planted by another user is never followed:
// replacing, creating and deleting through it are refused and the run fails naming the link.
// A link that belongs to the directory's owner is followed, as the kernel's protected_symlinks
// rule allows. The links are given away with lchown, which needs root (as in CI).
TEST(SafeOutput, OtherUsersLinksAreNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    struct Case {
        const char* what;
        std::vector<std::string> args; // run in dir
        std::string link;              // in dir/shared
        std::string to;                // the link's text
        bool sharedOwnedByOther;       // the directory belongs to the link's owner
        bool followed;
    };
    const Case cases[] = {
        {"replace",
         {"-S", "sample.elf", "CRC", "--output", "shared/out.elf"},
         "out.elf",
         "../secret/victim",
         false,
         false},
        {"create",
         {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "shared/o.hex"},
         "o.hex",
         "../secret/new",
         false,
         false},
        {"delete after a failed patch",
         {"-P", "signed.elf", "--output", "shared/p.kvacd2"},
         "p.kvacd2",
         "../secret/victim",
         false,
         false},
        {"delete after a failed code share",
         {"-R", "sample.elf", "syms.txt", "GCC", "--output", "shared/s.s"},
         "s.s",
         "../secret/victim",
         false,
         false},
        {"a directory on the way",
         {"-S", "sample.elf", "CRC", "--output", "shared/dir/victim"},
         "dir",
         "../secret",
         false,
         false},
        {"the directory owner's link",
         {"-S", "sample.elf", "CRC", "--output", "shared/out.elf"},
         "out.elf",
         "../secret/victim",
         true,
         true},
    };
    const std::string signedSample = Reference({"-S", Fixture("sample.elf"), "CRC"}, "s.elf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Inputs inputs(dir);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "secret").c_str(), 0700), 0);
        WriteFile(dir / "secret/victim", "root's file\n");
        ASSERT_EQ(::chmod((dir / "secret/victim").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0777), 0);
        ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
        if (c.sharedOwnedByOther) {
            ASSERT_EQ(::chown((dir / "shared").c_str(), other, static_cast<gid_t>(-1)), 0);
        }
        const std::string link = dir / ("shared/" + c.link);
        ASSERT_EQ(::symlink(c.to.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), other, static_cast<gid_t>(-1)), 0);

        const RunResult r = RunFwpost(c.args, dir.path());
        EXPECT_EQ(LinkText(link), c.to);
        EXPECT_TRUE(ToolFilesIn(dir / "shared").empty());
        EXPECT_TRUE(ToolFilesIn(dir / "secret").empty());
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(ReadFile(dir / "secret/victim"), signedSample);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("the symbolic link shared/" + c.link + " belongs to another user"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("SUCCESS:"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(dir / "secret/victim"), "root's file\n");
        EXPECT_EQ(ListDir(dir / "secret"), std::vector<std::string>{"victim"});
        EXPECT_FALSE(FileExists(dir / "o.elf")) << "no output of a failed run";
    }
}

// /dev/stdout, /dev/stderr and /dev/fd/N write to the descriptor itself: into a pipe, and
// appended to a file opened with >>. The report lines then go to standard error.
TEST(SafeOutput, DescriptorNamesWriteToTheDescriptor) {
    TempDir dir;
    Inputs inputs(dir);
    const std::string share = Reference({"-R", inputs.sample, inputs.symbols, "GCC"}, "s.s");
    const std::string image = Reference({"-S", inputs.sample, "CRC"}, "o.elf");
    TempDir ref;
    ASSERT_EQ(
        RunFwpost({"-S", inputs.sample, "CRC", "--output", ref / "o.elf", "--hex", ref / "o.hex"})
            .status,
        0);
    const std::string hex = ReadFile(ref / "o.hex");
    const std::string sample = ReadFile(inputs.sample);

    RunResult r =
        RunFwpost({"-R", "sample.elf", "syms.txt", "GCC", "--output", "/dev/stdout"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, share);

    r = RunFwpost({"-S", "sample.elf", "CRC", "--output", "/dev/stdout"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, image);
    EXPECT_NE(r.err.find("SUCCESS:"), std::string::npos) << "the report moves to stderr";
    EXPECT_EQ(ReadFile(inputs.sample), sample);

    r = RunFwpost({"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "/dev/fd/1"},
                  dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hex);
    EXPECT_EQ(ReadFile(dir / "o.elf"), image);

    r = RunFwpost({"-R", "sample.elf", "syms.txt", "GCC", "--output", "/dev/stderr"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, share);

    // Appended, never replaced: the log keeps what it held and stays the same file.
    WriteFile(dir / "build.log", "earlier line\n");
    const ino_t inode = Stat(dir / "build.log").st_ino;
    r = RunProgram({"sh", "-c",
                    "exec \"$0\" -R sample.elf syms.txt GCC --output /dev/stdout >> "
                    "build.log",
                    testutil::FwpostBin()},
                   dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir / "build.log"), "earlier line\n" + share);
    EXPECT_EQ(Stat(dir / "build.log").st_ino, inode);
    EXPECT_TRUE(ToolFilesIn(dir.path()).empty());
}

// A device that fails (a full one) fails the run before any file is replaced: the image of a
// run whose HEX file cannot be written stays as it was.
TEST(SafeOutput, FailingDeviceLeavesTheImage) {
    TempDir dir;
    Inputs inputs(dir);
    const std::string sample = ReadFile(inputs.sample);
    WriteFile(dir / "old.elf", "earlier output");
    const std::vector<std::string> cases[] = {
        {"-S", "sample.elf", "CRC", "--hex", "/dev/full"},
        {"-S", "sample.elf", "CRC", "--output", "old.elf", "--hex", "/dev/full"},
        {"-M", "sample.elf", "second.elf", "--output", "old.elf", "--hex", "/dev/full"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 3]);
        const RunResult r = RunFwpost(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("/dev/full: No space left on device"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("SUCCESS:"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(inputs.sample), sample);
        EXPECT_EQ(ReadFile(dir / "old.elf"), "earlier output");
        EXPECT_TRUE(ToolFilesIn(dir.path()).empty());
    }
}

// Concurrent runs writing the same image and HEX names with two different schemes: after each
// round the pair on disk is one run's pair, never an image from one and a HEX file from another.
TEST(SafeOutput, ConcurrentPairsNeverMix) {
    TempDir dir;
    Inputs inputs(dir);
    const char* schemes[2] = {"CRC", "SHA256"};
    std::set<std::pair<std::string, std::string>> pairs;
    for (const char* scheme : schemes) {
        TempDir ref;
        ASSERT_EQ(RunFwpost({"-S", inputs.sample, scheme, "--output", ref / "o.elf", "--hex",
                             ref / "o.hex"})
                      .status,
                  0);
        pairs.insert({ReadFile(ref / "o.elf"), ReadFile(ref / "o.hex")});
    }
    ASSERT_EQ(pairs.size(), 2u);

    const std::string out = dir / "out.elf", hex = dir / "out.hex";
    constexpr int ROUNDS = 10, RUNS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        std::vector<pid_t> pids;
        for (int k = 0; k < RUNS; ++k) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::execl(testutil::FwpostBin().c_str(), "fwpost", "-S", inputs.sample.c_str(),
                        schemes[k % 2], "--output", out.c_str(), "--hex", hex.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(pairs.count({ReadFile(out), ReadFile(hex)}), 1u)
            << "the image and the HEX file come from different runs";
        EXPECT_TRUE(ToolFilesIn(dir.path()).empty());
    }
}

// Only an output that replaces an input in place is synced (file and directory): there the
// rename removes the only copy of the input. Every other output is renamed without a sync.
TEST(SafeOutput, OnlyInPlaceOutputsAreSynced) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "LeakSanitizer does not run under strace";
#endif
    if (RunProgram({"strace", "-o", "/dev/null", "true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    Inputs inputs(dir);
    WriteFile(dir / "copy.elf", ReadFile(inputs.sample));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool synced;
    };
    const Case cases[] = {
        {"sign in place", {"-S", "sample.elf", "CRC"}, true},
        {"sign in place with HEX", {"-S", "copy.elf", "CRC", "--hex", "s.hex"}, true},
        {"merge into its first input", {"-M", "signed.elf", "second.elf"}, true},
        {"sign with --output and HEX",
         {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "o.hex"},
         false},
        {"merge with --output", {"-M", "sample.elf", "second.elf", "--output", "m.elf"}, false},
        {"patch", {"-P", "signed.elf", "--output", "p.kvacd2"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"strace",
                                         "-f",
                                         "-e",
                                         "trace=fsync,fdatasync,syncfs",
                                         "-o",
                                         dir / "trace",
                                         testutil::FwpostBin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(argv, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string trace = ReadFile(dir / "trace");
        size_t syncs = 0;
        for (const std::string& line : testutil::Lines(trace)) {
            if (line.find("sync(") != std::string::npos && line.find("= 0") != std::string::npos)
                ++syncs;
        }
        if (c.synced)
            EXPECT_GE(syncs, 2u) << "the file and its directory\n" << trace;
        else
            EXPECT_EQ(syncs, 0u) << trace;
    }
}

// A PIN file that a token URI names is an input: no output may replace it.
TEST(SafeOutput, PinFileIsNotAnOutput) {
    TempDir dir;
    Inputs inputs(dir);
    WriteFile(dir / "pin.txt", "1234\n");
    for (const char* option : {"--output", "--hex"}) {
        SCOPED_TRACE(option);
        const RunResult r = RunFwpost(
            {"-S", "sample.elf", "SHA256", "--encrypt", "RSASSA-PKCS", "--key",
             "pkcs11:token=fw;object=release;type=private?pin-source=file:" + (dir / "pin.txt"),
             option, "pin.txt"},
            dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((r.out + r.err).find("is the same file as the PIN file"), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(ReadFile(dir / "pin.txt"), "1234\n");
    }
}

// A run that fails after its signature was computed reports no step as a success; a run that
// succeeds reports its steps.
TEST(SafeOutput, FailedRunsReportNoSuccess) {
    TempDir dir;
    Inputs inputs(dir);
    RunResult r = RunFwpost({"-S", "sample.elf", "SHA256", "--hex", "missing/o.hex"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("SUCCESS:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("crypto: SHA-256"), std::string::npos) << "the steps are still shown";
    EXPECT_NE(r.out.find("Failed to generate missing/o.hex"), std::string::npos) << r.out;

    r = RunFwpost({"-S", "sample.elf", "SHA256", "--hex", "o.hex"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("SUCCESS: application signature calculated"), std::string::npos) << r.out;
}

// Starts the tool in `cwd` and returns once it has stopped at its first write into its
// `file`-th output file (a preloaded shim stops it there). No core files, default signal
// actions, console thrown away.
pid_t StartStopped(const std::vector<std::string>& args, const std::string& cwd, int file) {
    const std::string at = std::to_string(file);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        const struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        for (int sig : {SIGTERM, SIGHUP, SIGPIPE, SIGINT, SIGQUIT})
            ::signal(sig, SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::setenv("LD_PRELOAD", STOPWRITE_SHIM, 1);
        ::setenv("FWPOST_STOP_AT_FILE", at.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string binary = testutil::FwpostBin();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the run ended before writing output file " << file;
    return pid;
}

// TERM, HUP, PIPE, INT and QUIT in the middle of a run remove every working file, and the run
// ends with the signal as it would have; the previous outputs stay.
TEST(SafeOutput, SignalsRemoveWorkingFiles) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "a preloaded stopping library cannot come ahead of the ASan runtime";
#endif
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
        int workingFiles; // made when the run stops
    };
    const Case cases[] = {
        {"sign with HEX",
         {"-S", "sample.elf", "CRC", "--output", "o.elf", "--hex", "o.hex"},
         {"o.elf", "o.hex"},
         2},
        {"merge with HEX",
         {"-M", "sample.elf", "second.elf", "--output", "o.elf", "--hex", "o.hex"},
         {"o.elf", "o.hex"},
         2},
        {"patch", {"-P", "signed.elf", "--output", "o.kvacd2"}, {"o.kvacd2"}, 1},
    };
    const int signals[] = {SIGTERM, SIGHUP, SIGPIPE, SIGINT, SIGQUIT};
    for (const Case& c : cases) {
        TempDir dir;
        Inputs inputs(dir);
        for (const std::string& out : c.outputs)
            WriteFile(dir / out, "earlier " + out);
        for (int sig : signals) {
            SCOPED_TRACE(std::string(c.what) + ", " + ::strsignal(sig));
            const pid_t pid = StartStopped(c.args, dir.path(), c.workingFiles);
            EXPECT_EQ(ToolFilesIn(dir.path()).size(), static_cast<size_t>(c.workingFiles));
            ASSERT_EQ(::kill(pid, sig), 0);
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_TRUE(ToolFilesIn(dir.path()).empty());
            for (const std::string& out : c.outputs)
                EXPECT_EQ(ReadFile(dir / out), "earlier " + out);
        }
    }
}

// A run killed outright leaves its working file; the next run writing into that directory
// removes it, and keeps what is not a leftover of this user's runs: a working file a live
// process holds, another user's, a link, and the user's own files whose names merely begin
// like a working file's.
TEST(SafeOutput, NextRunRemovesWhatAKilledRunLeft) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "a preloaded stopping library cannot come ahead of the ASan runtime";
#endif
    TempDir dir;
    Inputs inputs(dir);
    const std::vector<std::string> run = {"-S",    "sample.elf", "CRC",  "--output",
                                          "o.elf", "--hex",      "o.hex"};
    // Ends a stopped run outright: no handler runs, its working file stays.
    auto killOutright = [](pid_t pid) {
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    };
    ASSERT_TRUE(ToolFilesIn(dir.path()).empty());
    killOutright(StartStopped(run, dir.path(), 1));
    const std::vector<std::string> killed = ToolFilesIn(dir.path());
    ASSERT_EQ(killed.size(), 1u) << "the killed run left its working file";

    std::vector<std::string> kept;
    if (::geteuid() == 0) {
        // Another user's leftover, under a name the tool made.
        killOutright(StartStopped(run, dir.path(), 1));
        for (const std::string& name : ToolFilesIn(dir.path())) {
            if (name != killed[0]) {
                ASSERT_EQ(::chown((dir / name).c_str(), ::getpwnam("nobody")->pw_uid,
                                  static_cast<gid_t>(-1)),
                          0);
                kept.push_back(name);
            }
        }
        ASSERT_EQ(kept.size(), 1u);
    }
    // A live run holds its working file.
    const pid_t live = StartStopped(run, dir.path(), 1);
    std::string held;
    for (const std::string& name : ToolFilesIn(dir.path()))
        if (name != killed[0] && std::find(kept.begin(), kept.end(), name) == kept.end())
            held = name;
    ASSERT_FALSE(held.empty());
    kept.push_back(held);
    for (const char* name : {".fwpost-config", ".fwpost-README", ".fwpost-notours"}) {
        WriteFile(dir / name, "the user's own file");
        kept.push_back(name);
    }
    ASSERT_EQ(::symlink("o.elf", (dir / ".fwpost-Link01").c_str()), 0);
    kept.push_back(".fwpost-Link01");
    std::sort(kept.begin(), kept.end());

    RunResult r = RunFwpost({"-P", "signed.elf", "--output", "p.kvacd2"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ToolFilesIn(dir.path()), kept);

    // Once no process holds it, it goes too.
    killOutright(live);
    r = RunFwpost({"-P", "signed.elf", "--output", "p.kvacd2"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    kept.erase(std::find(kept.begin(), kept.end(), held));
    EXPECT_EQ(ToolFilesIn(dir.path()), kept);
    for (const char* name : {".fwpost-config", ".fwpost-README"})
        EXPECT_EQ(ReadFile(dir / name), "the user's own file");
}

} // namespace
