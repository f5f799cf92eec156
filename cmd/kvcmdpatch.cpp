#include "cmd/commands.h"

#include "cmd/kvelf2acd.h"
#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

#include <memory>
#include <sstream>
#include <vector>

namespace fwpost {
namespace cmd {

using binforge::KvErr;
using binforge::hex::KvACD2FileLine;
using binforge::hex::KvZenoACD2File;

namespace {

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

// Writes the finished file through an OutputFile, so the output name never holds a partial
// file and a link or device there is written through.
KvErr WriteOutput(const KvZenoACD2File& acd, const std::wstring& output) {
    std::ostringstream text;
    KvErr status = acd.Write(text);
    if (!status.IsOK())
        return status;
    const std::string bytes = text.str();
    binforge::OutputFile file;
    status = file.Open(output);
    if (status.IsOK())
        status = file.Write(bytes.data(), bytes.size());
    if (status.IsOK())
        status = file.Commit();
    return status;
}

} // namespace

void GeneratePatchFile(const CommandLine& cl) {
    const std::wstring& output = cl.m_outputFile;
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
    if (status.IsOK())
        status = WriteOutput(*acd, output);
    acd.reset();

    if (!status.IsOK()) {
        // An older file under the output name would pass for the result of this run.
        binforge::RemoveStaleOutput(output);
        binforge::errx(1, L"Failed to generate %ls: %ls", output.c_str(), status.m_message.c_str());
    }
}

} // namespace cmd
} // namespace fwpost
