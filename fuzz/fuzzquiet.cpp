// Keeps the tool's console messages out of a fuzz run: a refused input prints its error on every
// one of thousands of runs, which buried libFuzzer's own lines in the log. libFuzzer's
// -close_fd_mask=3 sends the harness's standard output and error to /dev/null while libFuzzer
// and the sanitizers report on a copy of the original standard error. Linked into every harness.
//
// Given on the command line, -close_fd_mask wins: -close_fd_mask=0 shows the tool's messages
// again, e.g. when replaying one input.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fuzzcommand.h"

namespace {

bool HasCloseFdMask(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-close_fd_mask=", 15) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The harness's own diagnostics (a file left behind) go to the standard error the run began
    // with, as libFuzzer's do.
    const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0)
        fuzzutil::SetDiagnostics(::fdopen(copy, "w"));
    if (HasCloseFdMask(*argc, *argv))
        return 0;
    // libFuzzer reads its flags after this returns; the new vector lives as long as the process.
    static char flag[] = "-close_fd_mask=3";
    char** args = new char*[static_cast<size_t>(*argc) + 2];
    for (int i = 0; i < *argc; ++i)
        args[i] = (*argv)[i];
    args[*argc] = flag;
    args[*argc + 1] = nullptr;
    *argv = args;
    ++*argc;
    return 0;
}
