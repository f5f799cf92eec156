#include "cmd/commands.h"

#include "cmd/kvelf2acd.h"
#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/fileutil.h"
#include "support/kverr.h"

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace fwpost {
namespace cmd {

using binforge::KvErr;
using binforge::hex::KvACD2FileLine;
using binforge::hex::KvZenoACD2File;

namespace {

std::string Narrow(const std::wstring& name) {
    std::string narrow;
    // A name that has no narrow form cannot be opened; the empty name makes the open fail.
    if (!binforge::try_wstr_to_str(name, narrow))
        narrow.clear();
    return narrow;
}

// Replaces every row's bytes by their encryption, computed over all rows as one stream so that
// chaining modes chain across rows. The cipher's padding beyond the rows is not used.
KvErr EncryptRows(const CommandLine& cl, std::unique_ptr<KvZenoACD2File>& acd) {
    std::vector<uint8_t> plain;
    for (const auto& line : acd->m_lines)
        plain.insert(plain.end(), line->m_data.begin(), line->m_data.end());
    std::vector<uint8_t> stream;
    KvErr status =
        crypto::EncryptStream(cl.m_cipher, cl.KeySources(), plain, stream,
                              [](const std::wstring& line) { binforge::print_out(line + L"\n"); });
    if (!status.IsOK())
        return status;
    if (stream.size() < plain.size())
        return KvErr(KvErr::FAILURE,
                     L"ERROR: the encrypted data is shorter than the rows it encrypts");

    std::vector<std::unique_ptr<KvACD2FileLine>> rows;
    size_t at = 0;
    for (const auto& line : acd->m_lines) {
        const size_t n = line->m_data.size();
        std::vector<uint8_t> bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        rows.push_back(std::make_unique<KvACD2FileLine>(line->m_address, bytes, false));
    }
    const KvZenoACD2File& p = *acd;
    acd = std::make_unique<KvZenoACD2File>(p.m_fileVersion, p.m_deviceId, p.m_deviceRevision,
                                           p.m_checksumType, p.m_appId, p.m_productId,
                                           std::move(rows), p.m_eiv, p.m_appInfo);
    return KvErr();
}

// Writes the file under output + ".tmp" and renames it into place once it is complete, so the
// output name never holds a partial file. `opened` tells whether the file could be created.
KvErr WriteFileInPlace(const KvZenoACD2File& acd, const std::wstring& output,
                       const std::wstring& temporary, bool& opened) {
    const std::string narrow = Narrow(temporary);
    std::ofstream out(narrow, std::ios::out | std::ios::binary | std::ios::trunc);
    opened = out.is_open();
    if (!opened)
        return KvErr(KvErr::FAILURE, L"%ls: Failed to open output file", output.c_str());

    KvErr status = acd.Write(out);
    out.close();
    if (status.IsOK() && out.fail())
        status = KvErr(KvErr::FAILURE, L"Error writing %ls", temporary.c_str());
    if (!status.IsOK())
        return status;

    int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!synced || !binforge::file_rename(temporary, output))
        return KvErr(KvErr::FAILURE, L"Failed to move %ls to %ls", temporary.c_str(),
                     output.c_str());
    return KvErr();
}

} // namespace

void GeneratePatchFile(const CommandLine& cl) {
    const std::wstring& output = cl.m_outputFile;
    const std::wstring temporary = output + L".tmp";
    std::unique_ptr<KvZenoACD2File> acd;

    KvErr status;
    {
        binforge::elf::KvElfFile file(cl.m_inputs[0]);
        status = file.Read(false);
        if (status.IsOK())
            status = elf2acd(file, cl.m_fillByte, cl.m_iv, acd);
    }
    if (status.IsOK() && cl.m_cipher != CipherType::UNSPECIFIED)
        status = EncryptRows(cl, acd);

    bool opened = true;
    if (status.IsOK())
        status = WriteFileInPlace(*acd, output, temporary, opened);
    acd.reset();

    if (!status.IsOK()) {
        // An older file under the output name would pass for the result of this run.
        binforge::file_delete(temporary);
        binforge::file_delete(output);
        if (!opened)
            binforge::errx(1, L"%ls", status.m_message.c_str());
        binforge::errx(1, L"Failed to generate %ls: %ls", output.c_str(), status.m_message.c_str());
    }
}

} // namespace cmd
} // namespace fwpost
