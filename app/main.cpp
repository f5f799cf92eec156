// The program: reads the command line and runs the one command it names.
#include "cli/commandline.h"
#include "cmd/commands.h"
#include "support/outputfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

int Run(int argc, char** argv) {
    fwpost::CommandLine cl;
    if (cl.ReadArguments(argc, argv) != binforge::KvErr::SUCCESS) {
        cl.DisplayHelp();
        return 1;
    }
    // An output written to standard output keeps it to itself: the report lines move to
    // standard error.
    const bool writes = cl.m_action == binforge::MERGE || cl.m_action == binforge::SIGN ||
                        cl.m_action == binforge::PATCH || cl.m_action == binforge::CODESHARE;
    for (const std::wstring* name :
         {&cl.m_outputFile, &cl.m_hexFile, &cl.m_srecFile, &cl.m_binFile, &cl.m_digestOut})
        if (writes && binforge::OutputDescriptor(*name) == 1)
            binforge::ConsoleToStderr();
    int status = 0; // what the command itself reports; only -C/--verify has one of its own
    switch (cl.m_action) {
    case binforge::VERSION:
        binforge::DisplayVersion(L"fwpost", L"1.0.0.62");
        break;
    case binforge::MERGE:
        fwpost::cmd::MergeElfFiles(cl);
        break;
    case binforge::SIGN:
        fwpost::cmd::SignElfFile(cl);
        break;
    case binforge::PATCH:
        fwpost::cmd::GeneratePatchFile(cl);
        break;
    case binforge::CODESHARE:
        fwpost::cmd::GenerateCodeShareFile(cl);
        break;
    case binforge::ALLOCATION:
        fwpost::cmd::DisplaySize(cl);
        break;
    case binforge::INFO:
        fwpost::cmd::ShowImageInfo(cl);
        break;
    case binforge::VERIFY:
        status = fwpost::cmd::VerifyImage(cl);
        break;
    default:
        cl.DisplayHelp();
        break;
    }
    // A report that could not be written (a full disk, a closed pipe) is a failed run.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::fprintf(stderr, "fwpost: error writing standard output: %s\n", std::strerror(error));
        return 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Before any file is opened: a closed standard descriptor would be taken by one of them.
    binforge::SecureStandardDescriptors();
    // An input that needs more memory than the system gives ends the run like any refused
    // input, with a message and status 1, not with an abort and a core dump.
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    std::fflush(stdout);
    std::fputs("ERROR: out of memory\n", stderr);
    return 1;
}
