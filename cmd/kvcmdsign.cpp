#include "cmd/commands.h"
#include "cmd/kvelf2hex.h"
#include "cmd/kvmetachecksum.h"
#include "cmd/kvsign.h"
#include "elf/elfmeta.h"
#include "elf/elfxx.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

#include <cstring>

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {

// Runs the signing steps on the working file of `output`, a fresh copy of the input. The order
// is fixed: the bootloader CRC covers the metadata as linked, the signature covers the image
// after it, the table-of-contents CRCs follow the signature, and the image checksum comes last.
// Every failure ends the program; the working file is removed on the way out.
void SignCopy(const CommandLine& cl, binforge::OutputFile& output) {
    const std::wstring input = cl.m_inputs.empty() ? std::wstring() : cl.m_inputs[0];
    const std::wstring& target = cl.m_outputFile;
    const int error = binforge::CopyFileTo(input, output.Fd());
    if (error != 0)
        binforge::errx(1, L"Failed to copy %ls to %ls: %s", input.c_str(), target.c_str(),
                       std::strerror(error));

    KvElfFile file(output.Path());
    KvErr status = file.Read(true);
    if (status.IsOK())
        status = PatchBootloaderMetadata(file);
    if (status.IsOK())
        status = SignAppStoreInSignatureSection(file, cl.SigningScheme(), cl.KeySources(),
                                                cl.m_fillByte);
    if (status.IsOK())
        status = PatchTableOfContents(&file);
    if (status.IsOK())
        status = binforge::elf::AdjustHeaders(&file, false, 0xFFFFFFFF, false);
    if (status.IsOK())
        status = file.Write();
    file.Cleanup();
    if (status.IsOK())
        status = PopulateSectionsKvmetaKvchecksum(output.Path(), cl.m_fillByte);

    if (!status.IsOK())
        binforge::errx(1, L"%ls: %ls", target.c_str(), output.Explain(status.m_message).c_str());
}

} // namespace

void SignElfFile(const CommandLine& cl) {
    // A scheme that cannot be computed ends the program before any file is made.
    KvErr scheme = crypto::CheckScheme(cl.SigningScheme());
    if (!scheme.IsOK())
        binforge::errx(1, L"%ls", scheme.m_message.c_str());

    // A damaged input is refused before anything is written.
    {
        KvElfFile input(cl.m_inputs.empty() ? std::wstring() : cl.m_inputs[0]);
        KvErr err = input.Read(false);
        if (!err.IsOK())
            binforge::errx(1, L"%ls", err.m_message.c_str());
    }

    binforge::GenerateInTempFile(cl.m_outputFile,
                                 [&cl](binforge::OutputFile& output) { SignCopy(cl, output); });

    if (!cl.m_hexFile.empty())
        GenerateHexFile(cl.m_outputFile, cl.m_hexFile, cl.m_fillByte);
}

} // namespace cmd
} // namespace fwpost
