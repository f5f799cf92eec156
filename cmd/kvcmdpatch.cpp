#include "cmd/commands.h"

#include "cmd/kvcrypto.h"
#include "cmd/kvelf2acd.h"
#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace fwpost {
namespace cmd {

using binforge::KvErr;
using binforge::hex::KvACD2FileLine;
using binforge::hex::KvZenoACD2File;

namespace {

std::string Narrow(const std::wstring& name) {
    return binforge::wstr_to_str(name);
}

// Writes every row's bytes back to back, without addresses.
bool WriteRows(const KvZenoACD2File& acd, const std::wstring& rawFile) {
    std::ofstream raw(Narrow(rawFile), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!raw.is_open())
        return false;
    for (const auto& line : acd.m_lines)
        raw.write(reinterpret_cast<const char*>(line->m_data.data()),
                  static_cast<std::streamsize>(line->m_data.size()));
    raw.close();
    return !raw.fail();
}

// Hands out the encrypted stream row by row. The cipher's padding beyond the rows is not
// used; a stream shorter than the rows means openssl did not encrypt all of them.
KvErr ReadEncryptedRows(const KvZenoACD2File& plain, const std::wstring& encFile,
                        const std::wstring& output, std::unique_ptr<KvZenoACD2File>& acd) {
    std::ifstream enc(Narrow(encFile), std::ios::in | std::ios::binary);
    if (!enc.is_open())
        return KvErr(KvErr::FAILURE, L"%ls: Failed to open input file", output.c_str());

    std::vector<std::unique_ptr<KvACD2FileLine>> rows;
    for (const auto& line : plain.m_lines) {
        std::vector<uint8_t> bytes(line->m_data.size());
        enc.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (static_cast<size_t>(enc.gcount()) != bytes.size())
            return KvErr(KvErr::FAILURE,
                         L"ERROR: %ls: the encrypted data is shorter than the rows it encrypts",
                         encFile.c_str());
        rows.push_back(std::make_unique<KvACD2FileLine>(line->m_address, bytes, false));
    }
    acd = std::make_unique<KvZenoACD2File>(
        plain.m_fileVersion, plain.m_deviceId, plain.m_deviceRevision, plain.m_checksumType,
        plain.m_appId, plain.m_productId, std::move(rows), plain.m_eiv, plain.m_appInfo);
    return KvErr();
}

// Replaces every row's bytes by their encryption, computed by openssl over all rows as one
// stream so that chaining modes chain across rows.
KvErr EncryptRows(const CommandLine& cl, const std::wstring& output,
                  std::unique_ptr<KvZenoACD2File>& acd) {
    const std::wstring rawFile = output + L".raw";
    const std::wstring encFile = output + L".enc";
    if (!WriteRows(*acd, rawFile)) {
        binforge::file_delete(rawFile);
        return KvErr(KvErr::FAILURE, L"%ls: Failed to open output file", output.c_str());
    }

    KvErr status = RunEncrypt(cl.m_cipher, rawFile, encFile, cl.m_key, cl.m_iv);
    if (status.IsOK()) {
        std::unique_ptr<KvZenoACD2File> encrypted;
        status = ReadEncryptedRows(*acd, encFile, output, encrypted);
        if (status.IsOK())
            acd = std::move(encrypted);
    }
    binforge::file_delete(rawFile);
    binforge::file_delete(encFile);
    return status;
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
        status = EncryptRows(cl, output, acd);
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
