// -S: the signed image (stored values, checksum and metadata) written as the output, and its
// HEX file and other forms beside it.
#include "cmd/commands.h"
#include "convert/kvelf2hex.h"
#include "elf/elfmeta.h"
#include "elf/elfsegments.h"
#include "elf/elfxx.h"
#include "elf/kvnames.h"
#include "sign/kvmetachecksum.h"
#include "sign/kvsign.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"
#include <vector>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using binforge::KvErr;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {

// --- External signing: --digest-out ---

// The steps before the signature run on a copy of the image made in the digest file's working
// file, so the bytes are those the signed image will cover; then the bytes take the copy's
// place. The image, the output and the HEX file are not touched. Returns the number of bytes
// written.
size_t WriteBytesToSign(const CommandLine& cl, const KvElfFile& input,
                        binforge::OutputFile& output) {
    const std::wstring& target = cl.m_digestOut;
    std::vector<uint8_t> bytes;
    KvErr status;
    {
        KvElfFile file(output.Path());
        status = file.CreateCopy(input, output.Fd());
        if (status.IsOK())
            status = PatchBootloaderMetadata(file);
        if (status.IsOK())
            status = SignAppStoreInSignatureSection(file, cl.SigningScheme(), cl.KeySources(),
                                                    cl.m_fillByte, &bytes);
        file.Cleanup();
    }
    // Reading the layout may have written the image there.
    if (status.IsOK() &&
        (::ftruncate(output.Fd(), 0) != 0 || ::lseek(output.Fd(), 0, SEEK_SET) != 0))
        status =
            KvErr(KvErr::FAILURE, L"Failed to write the bytes to sign: %s", std::strerror(errno));
    if (status.IsOK())
        status = output.Write(bytes.data(), bytes.size());
    if (!status.IsOK())
        binforge::errx(1, L"%ls", output.Report(target, status.m_message).c_str());
    return bytes.size();
}

// --- end of external signing ---

// Runs the signing steps on `image`, a copy of the input started in the output's working file,
// and writes it. The order is fixed: the bootloader CRC covers the metadata as linked, the
// signature covers the image after it, the table-of-contents CRCs follow the signature, and the
// image checksum comes last. Every failure ends the program; the working file is removed on the
// way out.
void SignImage(const CommandLine& cl, KvElfFile& image, binforge::OutputFile& output) {
    KvErr status = PatchBootloaderMetadata(image);
    if (status.IsOK())
        status = SignAppStoreInSignatureSection(image, cl.SigningScheme(), cl.KeySources(),
                                                cl.m_fillByte);
    if (status.IsOK())
        status = PatchTableOfContents(&image);
    if (status.IsOK())
        status = binforge::elf::AdjustHeaders(&image, false, 0xFFFFFFFF, false);
    if (status.IsOK())
        status = StoreImageChecksums(image, cl.m_fillByte);
    if (status.IsOK())
        status = image.Write();
    if (!status.IsOK())
        binforge::errx(1, L"%ls", output.Report(cl.m_outputFile, status.m_message).c_str());
}

} // namespace

void WarnOfBytesOutsideMemories(const KvElfFile& image, const CommandLine& cl) {
    if (cl.m_hexFile.empty() && cl.m_srecFile.empty() && cl.m_binFile.empty())
        return;
    for (const UnheldBytes& u : LoadedBytesOutsideMemories(image, ImageMemories(image)))
        binforge::print_err(binforge::format_wide(
            L"WARNING: loaded bytes at 0x%08llX..0x%08llX (%s) lie outside every memory of the "
            L"image; the HEX, S-record and binary files leave them out\n",
            static_cast<unsigned long long>(u.first), static_cast<unsigned long long>(u.last),
            u.sections.c_str()));
}

void SignElfFile(const CommandLine& cl) {
    // A scheme that cannot be computed ends the program before any file is made.
    KvErr scheme = crypto::CheckScheme(cl.SigningScheme());
    if (!scheme.IsOK())
        binforge::errx(1, L"%ls", scheme.m_message.c_str());

    // The input is read once, whole; a damaged one is refused before anything is written.
    KvElfFile input(cl.m_inputs.empty() ? std::wstring() : cl.m_inputs[0]);
    KvErr err = input.ReadWhole();
    if (err.IsOK())
        err = binforge::elf::CheckLoadSegmentsAgree(input);
    if (err.IsOK())
        err = binforge::elf::CheckSectionsForRebuild(input);
    if (!err.IsOK())
        binforge::errx(1, L"%ls", err.m_message.c_str());

    // The steps report only once the outputs are in place: a failed run shows no "SUCCESS:".
    binforge::HoldConsoleLines();
    if (!cl.m_digestOut.empty()) {
        size_t written = 0;
        binforge::GenerateInTempFile(cl.m_digestOut,
                                     [&cl, &input, &written](binforge::OutputFile& output) {
                                         written = WriteBytesToSign(cl, input, output);
                                     });
        binforge::print_out(binforge::format_wide(L"SUCCESS: %zu bytes to sign written to %ls\n",
                                                  written, cl.m_digestOut.c_str()));
        binforge::ReleaseConsoleLines();
        return;
    }

    // What the signed image must load: the input's bytes as read, which the image refers to
    // rather than copies. The signing steps change them only in the stored sections, which the
    // check leaves out.
    binforge::elf::LoadImage expected;
    std::vector<binforge::elf::LoadImage::Label> stored;
    err = ExpectedLoadImage(input,
                            {SEC_NAME_BTLDR_META, SEC_NAME_APP_SIGNATURE, SEC_NAME_TOC_PART2,
                             SEC_NAME_RTOC_PART2, binforge::elf::CHECKSUM_SECTION,
                             binforge::elf::META_SECTION},
                            &expected, &stored);
    if (!err.IsOK())
        binforge::errx(1, L"%ls", err.m_message.c_str());

    // The signed image and its HEX, S-record and binary files are all finished before any is put
    // in place, and they come from the image in memory, not from the file written.
    binforge::OutputFile elfOutput;
    err = elfOutput.Open(cl.m_outputFile);
    if (!err.IsOK())
        binforge::errx(1, L"%ls", err.m_message.c_str());
    KvElfFile image(elfOutput.Path());
    err = image.CreateCopy(input, elfOutput.Fd());
    if (!err.IsOK())
        binforge::errx(1, L"%ls", elfOutput.Report(cl.m_outputFile, err.m_message).c_str());
    SignImage(cl, image, elfOutput);
    for (const GElf_Phdr& phdr : image.m_droppedHeaders)
        binforge::print_out(binforge::format_wide(
            L"Note: the program header of type 0x%X at 0x%llX is left out: its sections no longer "
            L"lie together in the file\n",
            static_cast<unsigned>(phdr.p_type), static_cast<unsigned long long>(phdr.p_vaddr)));
    err = binforge::elf::CheckWrittenLoadImage(elfOutput.Path(), std::move(expected), stored);
    if (!err.IsOK())
        binforge::errx(1, L"%ls", elfOutput.Report(cl.m_outputFile, err.m_message).c_str());
    // Signing in place removes the only unsigned copy with the rename: that one is synced.
    elfOutput.SyncIfReplacing({input.m_fileName});
    WarnOfBytesOutsideMemories(image, cl);
    ImageFileNames files{cl.m_hexFile, cl.m_srecFile, cl.m_binFile, {}};
    for (const NamedFile& file : cl.FilesInUse())
        files.inUse.emplace_back(file.role, file.name);
    CommitImageOutputs(image, elfOutput, files, cl.m_fillByte);
    binforge::ReleaseConsoleLines();
}

} // namespace cmd
} // namespace fwpost
