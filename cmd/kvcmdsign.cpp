#include "cmd/commands.h"
#include "cmd/kvelf2hex.h"
#include "cmd/kvmetachecksum.h"
#include "cmd/kvsign.h"
#include "elf/elfmeta.h"
#include "elf/elfxx.h"
#include "support/fileutil.h"
#include "support/kverr.h"

#include <fcntl.h>
#include <unistd.h>

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {

// Copies the input to `temporary` and opens the copy for update; a failure deletes `temporary`
// and ends the program.
void OpenCopy(const CommandLine& cl, const std::wstring& temporary, KvElfFile& file,
              KvErr& status) {
    const std::wstring input = cl.m_inputs.empty() ? std::wstring() : cl.m_inputs[0];
    if (!binforge::file_copy(input, temporary, true)) {
        binforge::file_delete(temporary);
        binforge::errx(1, L"Failed to move %ls to %ls", input.c_str(), temporary.c_str());
    }
    status = file.Read(true);
    if (!status.IsOK()) {
        file.Cleanup();
        binforge::file_delete(temporary);
        binforge::errx(1, L"open of ELF file %ls failed", temporary.c_str());
    }
}

// --- External signing: --digest-out ---

// The steps before the signature run on a copy of the image under the temporary name of the
// digest file, so the bytes are those the signed image will cover; then the bytes take the
// copy's place. The image, the output and the HEX file are not touched.
void WriteBytesToSign(const CommandLine& cl, const std::wstring& temporary, KvErr& status) {
    std::vector<uint8_t> bytes;
    {
        KvElfFile file(temporary);
        OpenCopy(cl, temporary, file, status);
        status = PatchBootloaderMetadata(file);
        if (status.IsOK())
            status = SignAppStoreInSignatureSection(file, cl.SigningScheme(), cl.KeySources(),
                                                    cl.m_fillByte, &bytes);
        file.Cleanup();
    }
    binforge::file_delete(temporary);
    if (status.IsOK()) {
        int fd = ::open(binforge::wstr_to_str(temporary).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && binforge::writefd(fd, bytes.data(), bytes.size()) ==
                                 static_cast<ssize_t>(bytes.size());
        if (fd >= 0 && ::close(fd) != 0)
            ok = false;
        if (!ok)
            status = KvErr(KvErr::FAILURE, L"Failed to write the bytes to sign");
    }
    if (!status.IsOK()) {
        binforge::file_delete(temporary);
        binforge::errx(1, L"%ls: %ls", temporary.c_str(), status.m_message.c_str());
    }
    binforge::print_out(binforge::format_wide(L"SUCCESS: %zu bytes to sign written to %ls\n",
                                              bytes.size(), cl.m_digestOut.c_str()));
}

// --- end of external signing ---

// Runs the signing steps on `temporary`, a fresh copy of the input. The order is fixed: the
// bootloader CRC covers the metadata as linked, the signature covers the image after it, the
// table-of-contents CRCs follow the signature, and the image checksum comes last. Every failure
// deletes `temporary` and ends the program.
void SignCopy(const CommandLine& cl, const std::wstring& temporary, KvErr& status) {
    KvElfFile file(temporary);
    OpenCopy(cl, temporary, file, status);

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
    if (!cl.m_digestOut.empty()) {
        binforge::GenerateInTempFile(cl.m_digestOut, [&cl, &status](const std::wstring& temporary) {
            WriteBytesToSign(cl, temporary, status);
        });
        if (!status.IsOK())
            binforge::errx(1, L"Failed to write the bytes to sign: %ls", status.m_message.c_str());
        return;
    }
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
