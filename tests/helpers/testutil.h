#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Defined in the sanitizer build, where preloaded shims cannot come ahead of the ASan runtime
// and LeakSanitizer cannot run under ptrace: the tests that need either skip there.
#if defined(__SANITIZE_ADDRESS__)
#define FWPOST_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FWPOST_ASAN_BUILD 1
#endif
#endif

namespace testutil {

struct RunResult {
    int status = -1; // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs the built fwpost binary with `args` in directory `cwd` (empty: current directory).
RunResult RunFwpost(const std::vector<std::string>& args, const std::string& cwd = "");
// Runs any program found on PATH with an argument vector.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "");
// Starts the built fwpost binary in `cwd` with extra environment entries ("NAME=value") and its
// output thrown away; returns its process id for the caller to watch and wait for.
pid_t StartFwpost(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env = {});

// A fresh directory under the system temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::string& path);

// Text helpers for parsing the output of readelf, objdump and nm.
std::vector<std::string> Lines(const std::string& text);
std::vector<std::string> Words(const std::string& line);
// Symbol values by name as `readelf -sW` lists them (it reads every class and byte order); the
// first symbol of a name wins. A failing readelf is a test failure.
std::map<std::string, uint64_t> ReadelfSymbols(const std::string& elf);
// Path of a test image built into the fixture directory.
std::string Fixture(const std::string& name);

std::string FwpostBin();
std::string FixtureDir();

} // namespace testutil
