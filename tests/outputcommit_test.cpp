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
#include <map>
#include <set>
#include <string>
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

// Runs the tool in `cwd` with the descriptors of `d` and extra environment entries.
RunResult RunWith(const std::vector<std::string>& args, const std::string& cwd,
                  const Descriptors& d, const std::vector<std::string>& env = {}) {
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
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        for (const char* name : {"o.elf", "o.hex", "o.srec", "o.bin"})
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
        const RunResult r = RunWith(c.args, run.dir.path(), c.fds);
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

} // namespace
