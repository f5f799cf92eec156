/*
 * Lets a harness run a command that may end the program: while RunCommand runs it, ThrowExit is
 * the exit handler, so an exit becomes a CommandExit exception carrying the code, which RunCommand
 * catches and returns. RequireOnly then checks the scratch directory against the names the harness
 * expects and reports any stray entry on the diagnostics stream before aborting.
 */
#include "fuzzcommand.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "fuzzinput.h"

#include "support/kverr.h"
#include "support/limits.h"

namespace fuzzutil {

namespace {
std::FILE* g_diagnostics = nullptr;

struct CommandExit {
    int code;
};

[[noreturn]] void ThrowExit(int code) {
    throw CommandExit{code};
}
} // namespace

void SetDiagnostics(std::FILE* stream) {
    g_diagnostics = stream;
}

int RunCommand(const std::function<void()>& command) {
    binforge::SetExitHandler(ThrowExit);
    // Each input is a run of its own, with the whole output bound to itself.
    binforge::ResetRunOutputBytes();
    int status = 0;
    try {
        command();
    } catch (const CommandExit& e) {
        status = e.code;
    }
    binforge::SetExitHandler(nullptr);
    // Flushed here so that output buffered during this run is written before the next run begins.
    std::fflush(stdout);
    return status;
}

void RequireOnly(const std::vector<std::string>& names) {
    DIR* dir = ::opendir(ScratchDir().c_str());
    if (dir == nullptr)
        std::abort();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::FILE* out = g_diagnostics != nullptr ? g_diagnostics : stderr;
            std::fprintf(out, "left behind: %s\n", name.c_str());
            std::fflush(out);
            std::abort();
        }
    }
    ::closedir(dir);
}

} // namespace fuzzutil
