// The set of outputs a run puts in place: it lands on the files named and nowhere else, and it
// lands whole or not at all. Each case runs the built tool with the descriptors, names, file
// attributes and faults of the case, then checks that every input and earlier output is byte
// for byte as it was, or that every output is the new one and -C accepts the set.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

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

// How a run's descriptors 0 to 2 start: captured into a file, or closed. Every other
// descriptor is closed, whatever the test process holds.
struct Descriptors {
    bool closeIn = false, closeOut = false, closeErr = false;
};

// What a run ended with: its status, or the signal that ended it (status -1).
struct Ended : RunResult {
    int signal = 0;
};

// Runs the tool in `cwd` with the descriptors of `d`, extra environment entries, the default
// action for every signal, and as user `uid` (and its group) when not -1.
Ended RunWith(const std::vector<std::string>& args, const std::string& cwd, const Descriptors& d,
              const std::vector<std::string>& env = {}, uid_t uid = static_cast<uid_t>(-1)) {
    TempDir capture;
    const std::string outName = capture / "out", errName = capture / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 100) < 0 || ::dup2(out, 101) < 0 ||
            ::dup2(err, 102) < 0)
            ::_exit(126);
        for (int fd = 0; fd < 100; ++fd)
            ::close(fd);
        if (!d.closeIn)
            ::dup2(100, 0);
        if (!d.closeOut)
            ::dup2(101, 1);
        if (!d.closeErr)
            ::dup2(102, 2);
        for (int fd = 100; fd < 1024; ++fd)
            ::close(fd);
        for (const std::string& entry : env)
            ::putenv(const_cast<char*>(entry.c_str()));
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(125);
        const std::string binary = testutil::FwpostBin();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    Ended r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = ReadFile(outName);
    r.err = ReadFile(errName);
    return r;
}

// Every file of a directory and its content, tool files included.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDir(dir)) {
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files[name] = ReadFile(dir + "/" + name);
    }
    return files;
}

// A run's directory: the two fixture images and earlier outputs under the names the cases use.
struct RunDir {
    RunDir() {
        WriteFile(dir / "app.elf", ReadFile(Fixture("sample.elf")));
        WriteFile(dir / "second.elf", ReadFile(Fixture("second.elf")));
        for (const char* name : {"o.elf", "o.hex", "o.srec", "o.bin", "o-0.bin", "o-1.bin"})
            WriteFile(dir / name, std::string("earlier ") + name + "\n");
    }
    TempDir dir;
};

// --- Descriptors ---

// An output named by a descriptor that was not open when the run started is refused, naming
// it; the descriptor is never taken by a file of the run and written through. With 0, 1 or 2
// closed, a run writing files still writes exactly them.
TEST(OutputCommit, ClosedDescriptorsAreNeverWrittenThrough) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Descriptors fds;
        const char* refused; // the message, or null for a run that succeeds
    };
    const Case cases[] = {
        {"HEX to /dev/stdout, 1 closed",
         {"-S", "app.elf", "SHA256", "--hex", "/dev/stdout"},
         {false, true, false},
         "Cannot write /dev/stdout: descriptor 1 is not open"},
        {"image to /dev/stdout, 1 closed",
         {"-S", "app.elf", "CRC", "--output", "/dev/stdout"},
         {false, true, false},
         "Cannot write /dev/stdout: descriptor 1 is not open"},
        {"HEX to /dev/stderr, 2 closed",
         {"-S", "app.elf", "SHA256", "--hex", "/dev/stderr"},
         {false, false, true},
         "Cannot write /dev/stderr: descriptor 2 is not open"},
        {"HEX to /dev/fd/3, not open",
         {"-S", "app.elf", "SHA256", "--hex", "/dev/fd/3"},
         {},
         "Cannot write /dev/fd/3: descriptor 3 is not open"},
        {"S-records to /dev/fd/0, 0 closed",
         {"-S", "app.elf", "CRC", "--output", "o.elf", "--srec", "/dev/fd/0"},
         {true, false, false},
         "Cannot write /dev/fd/0: descriptor 0 is not open"},
        {"merge HEX to /dev/stdout, 1 closed",
         {"-M", "app.elf", "second.elf", "--output", "o.elf", "--hex", "/dev/stdout"},
         {false, true, false},
         "Cannot write /dev/stdout: descriptor 1 is not open"},
        {"code share to /proc/self/fd/4, not open",
         {"-R", "app.elf", "syms.txt", "GCC", "--output", "/proc/self/fd/4"},
         {},
         "Cannot write /proc/self/fd/4: descriptor 4 is not open"},
        {"HEX to /dev/fd/0, open for reading",
         {"-S", "app.elf", "CRC", "--hex", "/dev/fd/0"},
         {},
         "Cannot write /dev/fd/0: the descriptor is open for reading only"},
        {"0, 1 and 2 closed, files named",
         {"-S", "app.elf", "SHA256", "--output", "o.elf", "--hex", "o.hex", "--srec", "o.srec"},
         {true, true, true},
         nullptr},
        {"1 closed, in place with HEX",
         {"-S", "app.elf", "SHA256", "--hex", "o.hex"},
         {false, true, false},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunDir run;
        WriteFile(run.dir / "syms.txt",
                  ReadFile(std::string(FIXTURE_SRC_DIR) + "/sample_symbols.txt"));
        const auto before = Snapshot(run.dir.path());
        const Ended r = RunWith(c.args, run.dir.path(), c.fds);
        if (c.refused != nullptr) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE((r.out + r.err).find(c.refused), std::string::npos) << r.out << r.err;
            EXPECT_EQ(Snapshot(run.dir.path()), before) << "every file as it was";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string image = c.args[3] == "--output" ? "o.elf" : "app.elf";
        const auto after = Snapshot(run.dir.path());
        EXPECT_NE(after.at(image), before.at(image));
        EXPECT_EQ(after.at("o.hex").substr(0, 1), ":");
        std::vector<std::string> check = {"-C", image, "SHA256", "--hex", "o.hex"};
        if (after.at("o.srec") != before.at("o.srec"))
            check.insert(check.end(), {"--srec", "o.srec"});
        const RunResult v = RunFwpost(check, run.dir.path());
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        std::set<std::string> names;
        for (const auto& [name, content] : after)
            names.insert(name);
        for (const auto& [name, content] : before)
            names.erase(name);
        EXPECT_TRUE(names.empty()) << "no other file made: " << *names.begin();
    }
}

// --- Names ---

// Names are compared by the file they lead to, not by their text, and the binaries --bin
// numbers are compared too, once the image tells how many there are: a clash is refused
// before anything is written, naming both.
TEST(OutputCommit, NamesThatLeadToOneFileAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"./c.elf and c.elf, both new",
         {"-S", "app.elf", "CRC", "--output", "./c.elf", "--hex", "c.elf"},
         "the --hex file \"c.elf\" is the same file as the output file \"./c.elf\""},
        {"x.out and ./x.out",
         {"-S", "app.elf", "CRC", "--output", "o.elf", "--hex", "x.out", "--srec", "./x.out"},
         "the --srec file \"./x.out\" is the same file as the --hex file \"x.out\""},
        {"a directory and back",
         {"-S", "app.elf", "CRC", "--output", "sub/../n.elf", "--srec", "n.elf"},
         "the --srec file \"n.elf\" is the same file as the output file \"sub/../n.elf\""},
        {"a link to a new name",
         {"-S", "app.elf", "CRC", "--output", "new.elf", "--hex", "to-new"},
         "the --hex file \"to-new\" is the same file as the output file \"new.elf\""},
        {"the image under a numbered binary's name",
         {"-S", "app.elf", "CRC", "--output", "o-0.bin", "--bin", "o.bin"},
         "the --bin file \"o-0.bin\" is the same file as the output file \"o-0.bin\""},
        {"the input under a numbered binary's name, signed in place",
         {"-S", "fw-1.bin", "CRC", "--bin", "fw.bin"},
         "the --bin file \"fw-1.bin\" is the same file as the input file \"fw-1.bin\""},
        {"the HEX file under a numbered binary's name",
         {"-M", "app.elf", "second.elf", "--output", "o.elf", "--hex", "./o-1.bin", "--bin",
          "o.bin"},
         "the --bin file \"o-1.bin\" is the same file as the --hex file \"./o-1.bin\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunDir run;
        ASSERT_EQ(::mkdir((run.dir / "sub").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("new.elf", (run.dir / "to-new").c_str()), 0);
        WriteFile(run.dir / "fw-1.bin", ReadFile(Fixture("sample.elf")));
        const auto before = Snapshot(run.dir.path());
        const Ended r = RunWith(c.args, run.dir.path(), {});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("ERROR: ") + c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("SUCCESS:"), std::string::npos) << r.out;
        EXPECT_EQ(Snapshot(run.dir.path()), before) << "every file as it was";
    }

    // An image with one memory gives one binary, under the name given: a numbered name is
    // then no clash.
    RunDir run;
    WriteFile(run.dir / "one.elf", ReadFile(Fixture("nomem.elf")));
    const Ended r = RunWith({"-S", "one.elf", "CRC", "--output", "fw-0.bin", "--bin", "fw.bin"},
                            run.dir.path(), {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(run.dir / "fw-0.bin").substr(0, 4), "\x7f"
                                                           "ELF");
    EXPECT_TRUE(FileExists(run.dir / "fw.bin"));
}

// A device, FIFO or descriptor takes one file: --bin there is refused when the image gives
// several binaries (no regular files are made beside the device), and with one memory it
// is written like any other output.
TEST(OutputCommit, BinaryToADeviceTakesOneMemoryOnly) {
    for (const char* device : {"/dev/null", "/dev/full", "/dev/stdout", "fifo"}) {
        SCOPED_TRACE(device);
        RunDir run;
        ASSERT_EQ(::mkfifo((run.dir / "fifo").c_str(), 0644), 0);
        const auto before = Snapshot(run.dir.path());
        const std::string beside = std::string(device) + "-0.bin";
        const bool existed = FileExists(beside);
        const Ended r = RunWith({"-S", "app.elf", "CRC", "--output", "o.elf", "--bin", device},
                                run.dir.path(), {});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err)
                      .find(std::string("Cannot write ") + device +
                            ": the image gives 2 binary files, and a device, FIFO or "
                            "descriptor takes only one"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(Snapshot(run.dir.path()), before);
        if (!existed) {
            EXPECT_FALSE(FileExists(beside)) << "no file made beside the device";
        }
    }
    RunDir run;
    WriteFile(run.dir / "one.elf", ReadFile(Fixture("nomem.elf")));
    Ended r = RunWith({"-S", "one.elf", "CRC", "--output", "o.elf", "--bin", "/dev/null"},
                      run.dir.path(), {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Binary file /dev/null-"), std::string::npos) << r.out;
    r = RunWith({"-S", "one.elf", "CRC", "--output", "o.elf", "--bin", "/dev/full"}, run.dir.path(),
                {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("/dev/full: No space left on device"), std::string::npos) << r.out;
}

// --- Messages ---

// An image that cannot be written for want of space says so: the system's reason after the
// library's, and the output's name once.
TEST(OutputCommit, FullDiskIsNamedOnImageWrites) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "a preloaded library cannot come ahead of the ASan runtime";
#endif
    const std::vector<std::string> commands[] = {
        {"-S", "app.elf", "CRC", "--output", "o.elf", "--hex", "o.hex"},
        {"-M", "app.elf", "second.elf", "--output", "o.elf", "--hex", "o.hex"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        RunDir run;
        const auto before = Snapshot(run.dir.path());
        const Ended r = RunWith(args, run.dir.path(), {},
                                {"LD_PRELOAD=" ENOSPC_SHIM, "FWPOST_ENOSPC_AFTER=100"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("\no.elf: elf_update() failed: cannot write data to file: No space "
                             "left on device\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(Snapshot(run.dir.path()), before);
    }
}

// An output whose way leads through a file is hinted at as such, not as a missing directory.
TEST(OutputCommit, AFileOnTheWayIsHintedAt) {
    RunDir run;
    WriteFile(run.dir / "plain", "a file\n");
    const struct {
        const char* output;
        const char* hint;
    } cases[] = {
        {"plain/o.elf", "hint: \"plain\" is a file, not a directory"},
        {"plain/sub/o.elf", "hint: \"plain\" is a file, not a directory"},
        {"none/sub/o.elf", "hint: the directory \"none/sub\" does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const Ended r = RunWith({"-S", "app.elf", "CRC", "--output", c.output}, run.dir.path(), {});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.hint), std::string::npos) << r.out;
    }
}

// --- All or nothing ---

// The outputs of a sign run with every form, in the order they are put in place.
const std::vector<std::string> ALL_FORMS = {"--output", "o.elf",  "--hex", "o.hex",
                                            "--srec",   "o.srec", "--bin", "o.bin"};
const char* const FORM_FILES[] = {"o.elf", "o.hex", "o.srec", "o-0.bin", "o-1.bin"};

// -C on the image and its forms in `dir` (the image has two memories: two binaries).
RunResult CheckSet(const std::string& dir, const std::string& image, bool srec, bool bins) {
    std::vector<std::string> args = {"-C", image, "SHA256", "--hex", "o.hex"};
    if (srec)
        args.insert(args.end(), {"--srec", "o.srec"});
    if (bins)
        args.insert(args.end(), {"--bin", "o.bin"});
    return RunFwpost(args, dir);
}

// A rename that fails, at every place in the commit in turn: the renames before it are undone
// and every file is as it was, earlier outputs and the input replaced in place alike; once the
// failure falls after the last rename, the run succeeds with every output new.
TEST(OutputCommit, AFailedRenameUndoesTheOthers) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "a preloaded library cannot come ahead of the ASan runtime";
#endif
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool earlier; // earlier outputs exist under every name
        std::string image;
    };
    std::vector<std::string> sign = {"-S", "app.elf", "SHA256"};
    sign.insert(sign.end(), ALL_FORMS.begin(), ALL_FORMS.end());
    // Merged with a signed image, so that -C finds its signature.
    std::vector<std::string> merge = {"-M", "signed.elf", "second.elf"};
    merge.insert(merge.end(), ALL_FORMS.begin(), ALL_FORMS.end());
    const Case cases[] = {
        {"sign, earlier outputs", sign, true, "o.elf"},
        {"sign, new names", sign, false, "o.elf"},
        {"sign in place", {"-S", "app.elf", "SHA256", "--hex", "o.hex"}, true, "app.elf"},
        {"merge, earlier outputs", merge, true, "o.elf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool succeeded = false;
        for (int at = 1; at <= 20 && !succeeded; ++at) {
            SCOPED_TRACE("rename " + std::to_string(at) + " fails");
            RunDir run;
            ASSERT_EQ(
                RunFwpost({"-S", "app.elf", "SHA256", "--output", "signed.elf"}, run.dir.path())
                    .status,
                0);
            if (!c.earlier)
                for (const char* name : FORM_FILES)
                    ::unlink((run.dir / name).c_str());
            const auto before = Snapshot(run.dir.path());
            const Ended r = RunWith(
                c.args, run.dir.path(), {},
                {"LD_PRELOAD=" RENAMEFAULT_SHIM, "FWPOST_RENAME_FAIL_AT=" + std::to_string(at)});
            if (r.status == 0) {
                succeeded = true;
                const auto after = Snapshot(run.dir.path());
                EXPECT_NE(after.at(c.image), ReadFile(Fixture("sample.elf")));
                const bool all = c.args.size() > 5;
                const RunResult v = CheckSet(run.dir.path(), c.image, all, all);
                EXPECT_EQ(v.status, 0) << v.out << v.err;
                if (c.image == "app.elf") {
                    EXPECT_EQ(after.at("o.elf"), before.at("o.elf"));
                }
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("Failed to move the output into place as "), std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("SUCCESS:"), std::string::npos) << r.out;
            EXPECT_EQ(Snapshot(run.dir.path()), before) << "every file as it was";
        }
        EXPECT_TRUE(succeeded) << "the run never got past its renames";
    }
}

// TERM, HUP, INT, QUIT and PIPE arriving between two renames wait for the last one: the set
// is complete and -C accepts it, no working or lock file stays, and the signal then ends the
// run as it would have.
TEST(OutputCommit, SignalsWaitForTheLastRename) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "a preloaded library cannot come ahead of the ASan runtime";
#endif
    std::vector<std::string> args = {"-S", "app.elf", "SHA256"};
    args.insert(args.end(), ALL_FORMS.begin(), ALL_FORMS.end());
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(::strsignal(sig));
        RunDir run;
        const auto before = Snapshot(run.dir.path());
        const Ended r = RunWith(args, run.dir.path(), {},
                                {"LD_PRELOAD=" RENAMEFAULT_SHIM, "FWPOST_RENAME_SIGNAL_AT=2",
                                 "FWPOST_RENAME_SIGNAL=" + std::to_string(sig)});
        EXPECT_EQ(r.signal, sig) << r.status << r.out << r.err;
        const auto after = Snapshot(run.dir.path());
        for (const char* name : FORM_FILES)
            EXPECT_NE(after.at(name), before.at(name)) << name;
        EXPECT_EQ(after.at("app.elf"), before.at("app.elf"));
        EXPECT_EQ(after.size(), before.size()) << "no working or lock file stays";
        const RunResult v = CheckSet(run.dir.path(), "o.elf", true, true);
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
}

// What a rename would meet is checked before the first one: an immutable file, and another
// user's file in a sticky shared directory, refuse the whole set with every file as it was.
TEST(OutputCommit, DestinationsAreCheckedBeforeTheFirstRename) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file immutable or another user's needs root";
    std::vector<std::string> args = {"-S", "app.elf", "SHA256"};
    args.insert(args.end(), ALL_FORMS.begin(), ALL_FORMS.end());
    for (const char* blocked : FORM_FILES) {
        SCOPED_TRACE(std::string("immutable ") + blocked);
        RunDir run;
        if (RunProgram({"chattr", "+i", run.dir / blocked}).status != 0)
            GTEST_SKIP() << "the file system here cannot make a file immutable";
        const auto before = Snapshot(run.dir.path());
        const Ended r = RunWith(args, run.dir.path(), {});
        RunProgram({"chattr", "-i", run.dir / blocked});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(
            r.out.find(std::string("Cannot replace ") + blocked + ": it is immutable (chattr +i)"),
            std::string::npos)
            << r.out;
        EXPECT_EQ(Snapshot(run.dir.path()), before);
    }

    // A run as an unprivileged user in a sticky world-writable directory, where one name holds
    // a third user's file.
    const uid_t runner = 65534, third = 4321;
    for (const char* blocked : FORM_FILES) {
        SCOPED_TRACE(std::string("another user's ") + blocked);
        RunDir run;
        ASSERT_EQ(::chmod(run.dir.path().c_str(), 01777), 0);
        for (const auto& [name, content] : Snapshot(run.dir.path()))
            ASSERT_EQ(::chown((run.dir / name).c_str(), name == blocked ? third : runner,
                              name == blocked ? third : runner),
                      0);
        const auto before = Snapshot(run.dir.path());
        const Ended r = RunWith(args, run.dir.path(), {}, {}, runner);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(
            r.out.find(std::string("Cannot replace ") + blocked + ": it belongs to another user"),
            std::string::npos)
            << r.out;
        EXPECT_EQ(Snapshot(run.dir.path()), before);

        // Without that file the same run succeeds.
        ASSERT_EQ(::unlink((run.dir / blocked).c_str()), 0);
        const Ended ok = RunWith(args, run.dir.path(), {}, {}, runner);
        EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
        EXPECT_EQ(CheckSet(run.dir.path(), "o.elf", true, true).status, 0);
    }
}

// --- What a replaced file keeps ---

// A replaced output keeps its POSIX ACL (with its mask, not the group bits) and its user.*
// extended attributes, read back with getfacl and getfattr: the image signed in place and
// each of its forms.
TEST(OutputCommit, ReplacedFilesKeepTheirAclAndAttributes) {
    std::vector<std::string> args = {"-S",     "app.elf", "SHA256", "--hex", "o.hex",
                                     "--srec", "o.srec",  "--bin",  "o.bin"};
    RunDir run;
    const char* const replaced[] = {"app.elf", "o.hex", "o.srec", "o-0.bin", "o-1.bin"};
    std::map<std::string, std::string> acls;
    for (const char* name : replaced) {
        const std::string path = run.dir / name;
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        if (RunProgram({"setfacl", "-m", "u:nobody:rw", path}).status != 0)
            GTEST_SKIP() << "no setfacl, or the file system here keeps no ACLs";
        if (RunProgram({"setfattr", "-n", "user.origin", "-v", std::string("kept ") + name, path})
                .status != 0)
            GTEST_SKIP() << "no setfattr, or the file system here keeps no user attributes";
        acls[name] = RunProgram({"getfacl", "-c", path}).out;
        ASSERT_NE(acls[name].find("user:nobody:rw-"), std::string::npos) << acls[name];
        ASSERT_NE(acls[name].find("group::r--"), std::string::npos) << acls[name];
    }
    const auto before = Snapshot(run.dir.path());
    const Ended r = RunWith(args, run.dir.path(), {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto after = Snapshot(run.dir.path());
    for (const char* name : replaced) {
        SCOPED_TRACE(name);
        const std::string path = run.dir / name;
        EXPECT_NE(after.at(name), before.at(name)) << "replaced";
        EXPECT_EQ(RunProgram({"getfacl", "-c", path}).out, acls[name]);
        const RunResult attr = RunProgram({"getfattr", "-n", "user.origin", "--only-values", path});
        EXPECT_EQ(attr.out, std::string("kept ") + name) << attr.err;
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << "the mask shows as the group bits";
    }
    EXPECT_EQ(CheckSet(run.dir.path(), "app.elf", true, true).status, 0);
}

// --- The directory lock and the leftover sweep ---

// A lock file at ".fwpost.lock" that another user planted (a file of theirs, one they may hold
// locked, a link, a mode-000 file), or one of this user's that others may open, is not waited
// on: the run goes ahead at once, the planted file stays as it is, and the outputs are
// complete.
TEST(OutputCommit, PlantedLocksAreNotWaitedOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's file needs root";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool link;
        bool held;
    };
    const Case cases[] = {
        {"another user's file, held", 4321, 0644, false, true},
        {"another user's file, mode 000", 4321, 0, false, false},
        {"a link", 0, 0, true, false},
        {"this user's file that others may open, held", 0, 0644, false, true},
    };
    std::vector<std::string> args = {"-S", "app.elf", "SHA256"};
    args.insert(args.end(), ALL_FORMS.begin(), ALL_FORMS.end());
    for (const Case& c : cases) {
        for (const bool runtimeDir : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (runtimeDir ? ", runtime directory" : ""));
            RunDir run;
            TempDir runtime;
            ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
            const std::string lock = run.dir / ".fwpost.lock";
            int held = -1;
            if (c.link) {
                ASSERT_EQ(::symlink("o.elf", lock.c_str()), 0);
            } else {
                WriteFile(lock, "planted\n");
                ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
                ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
                if (c.held) {
                    held = ::open(lock.c_str(), O_RDONLY);
                    ASSERT_GE(held, 0);
                    ASSERT_EQ(::flock(held, LOCK_EX), 0);
                }
            }
            const auto before = Snapshot(run.dir.path());
            std::vector<std::string> env;
            if (runtimeDir)
                env.push_back("XDG_RUNTIME_DIR=" + runtime.path());
            const Ended r = RunWith(args, run.dir.path(), {}, env);
            if (held >= 0)
                ::close(held);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            const auto after = Snapshot(run.dir.path());
            for (const char* name : FORM_FILES)
                EXPECT_NE(after.at(name), before.at(name)) << name;
            if (c.link) {
                char text[64] = {};
                EXPECT_EQ(::readlink(lock.c_str(), text, sizeof text - 1), 5);
                EXPECT_STREQ(text, "o.elf");
            } else {
                EXPECT_EQ(after.at(".fwpost.lock"), "planted\n");
                struct stat st;
                ASSERT_EQ(::stat(lock.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, c.owner);
            }
            EXPECT_EQ(after.size(), before.size()) << "no working or lock file stays";
            EXPECT_TRUE(ListDir(runtime.path()).empty()) << "the runtime lock is removed";
            EXPECT_EQ(CheckSet(run.dir.path(), "o.elf", true, true).status, 0);
        }
    }
}

} // namespace
