#include "cmd/commands.h"
#include "cmd/kvelf2hex.h"
#include "cmd/kvmetachecksum.h"
#include "cmd/kvsign.h"
#include "elf/elfmeta.h"
#include "elf/elfxx.h"
#include "support/fileutil.h"
#include "support/kverr.h"

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {

// Runs the signing steps on `temporary`, a fresh copy of the input. The order is fixed: the
// bootloader CRC covers the metadata as linked, the signature covers the image after it, the
// table-of-contents CRCs follow the signature, and the image checksum comes last. Every failure
// deletes `temporary` and ends the program.
void SignCopy(const CommandLine& cl, const std::wstring& temporary, KvErr& status) {
    const std::wstring input = cl.m_inputs.empty() ? std::wstring() : cl.m_inputs[0];
    if (!binforge::file_copy(input, temporary, true)) {
        binforge::file_delete(temporary);
        binforge::errx(1, L"Failed to move %ls to %ls", input.c_str(), temporary.c_str());
    }

    KvElfFile file(temporary);
    status = file.Read(true);
    if (!status.IsOK()) {
        file.Cleanup();
        binforge::file_delete(temporary);
        binforge::errx(1, L"open of ELF file %ls failed", temporary.c_str());
    }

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
        status = PopulateSectionsKvmetaKvchecksum(temporary, cl.m_fillByte);

    if (!status.IsOK()) {
        binforge::file_delete(temporary);
        binforge::errx(1, L"%ls: %ls", temporary.c_str(), status.m_message.c_str());
    }
}

} // namespace

void SignElfFile(const CommandLine& cl) {
    // A scheme that cannot be computed ends the program before any file is made.
    KvErr scheme = crypto::CheckScheme(cl.SigningScheme());
    if (!scheme.IsOK())
        binforge::errx(1, L"%ls", scheme.m_message.c_str());

    KvErr status;
    binforge::GenerateInTempFile(cl.m_outputFile, [&cl, &status](const std::wstring& temporary) {
        SignCopy(cl, temporary, status);
    });
    if (!status.IsOK())
        binforge::errx(1, L"Failed to sign elf file: %ls", status.m_message.c_str());

    if (!cl.m_hexFile.empty())
        GenerateHexFile(cl.m_outputFile, cl.m_hexFile, cl.m_fillByte);
}

} // namespace cmd
} // namespace fwpost
