#include "cmd/commands.h"

#include "cmd/kvcrypto.h"
#include "cmd/kvelf2acd.h"
#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace fwpost {
namespace cmd {

using binforge::KvErr;
using binforge::hex::KvZenoACD2File;

namespace {

std::string Narrow(const std::wstring& name) {
    return binforge::wstr_to_str(name);
}

using RenderFn = std::function<KvErr(binforge::OutputFile&)>;

// Text is handed to the stream in pieces of about this size.
constexpr size_t WRITE_PIECE = 1 << 20;

KvErr Flush(binforge::OutputFile& out, std::string& text, bool force) {
    if (text.size() < WRITE_PIECE && !force)
        return KvErr();
    KvErr err = out.Write(text.data(), text.size());
    text.clear();
    return err;
}

// Writes the header lines, then every row as `rows` renders them into the text buffer.
KvErr WritePatchText(binforge::OutputFile& out, const ACD2Layout& layout, const std::wstring& eiv,
                     const std::function<KvErr(std::string&)>& rows) {
    std::string text;
    text.reserve(WRITE_PIECE + (WRITE_PIECE >> 2));
    KvErr status = KvZenoACD2File::RenderHead(
        layout.fileVersion, layout.deviceId, layout.deviceRevision, layout.checksumType,
        layout.appId, layout.productId, eiv, layout.appInfo, text);
    if (status.IsOK())
        status = rows(text);
    if (status.IsOK())
        status = Flush(out, text, true);
    return status;
}

// Renders rows straight from the image's bytes.
RenderFn PlainRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout,
                   const CommandLine& cl) {
    return [&file, &layout, &cl](binforge::OutputFile& out) {
        return WritePatchText(out, layout, cl.m_iv, [&](std::string& text) {
            return ForEachACD2Rows(
                file, layout, cl.m_fillByte,
                [&](uint32_t address, const uint8_t* bytes, size_t count, uint32_t rowSize) {
                    for (size_t k = 0; k < count; ++k) {
                        binforge::hex::AppendACD2Row(text,
                                                     address + static_cast<uint32_t>(k * rowSize),
                                                     bytes + k * rowSize, rowSize, false);
                        KvErr err = Flush(out, text, false);
                        if (!err.IsOK())
                            return err;
                    }
                    return KvErr();
                });
        });
    };
}

// Writes every row's bytes back to back, without addresses.
bool WriteRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout, uint8_t fillByte,
               const std::wstring& rawFile, KvErr& status) {
    std::ofstream raw(Narrow(rawFile), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!raw.is_open())
        return false;
    status = ForEachACD2Rows(file, layout, fillByte,
                             [&raw](uint32_t, const uint8_t* bytes, size_t count, uint32_t size) {
                                 raw.write(reinterpret_cast<const char*>(bytes),
                                           static_cast<std::streamsize>(count * size));
                                 return KvErr();
                             });
    raw.close();
    return status.IsOK() ? !raw.fail() : true;
}

// Renders the rows with the encrypted stream's bytes in place of the image's, row by row. The
// cipher's padding beyond the rows is not used; a stream shorter than the rows means openssl
// did not encrypt all of them.
RenderFn EncryptedRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout,
                       const CommandLine& cl, std::ifstream& enc, const std::wstring& encFile) {
    return [&file, &layout, &cl, &enc, encFile](binforge::OutputFile& out) {
        return WritePatchText(out, layout, cl.m_iv, [&](std::string& text) {
            std::vector<uint8_t> cipher;
            return ForEachACD2Rows(
                file, layout, cl.m_fillByte,
                [&](uint32_t address, const uint8_t*, size_t count, uint32_t rowSize) {
                    cipher.resize(count * rowSize);
                    enc.read(reinterpret_cast<char*>(cipher.data()),
                             static_cast<std::streamsize>(cipher.size()));
                    if (static_cast<size_t>(enc.gcount()) != cipher.size())
                        return KvErr(KvErr::FAILURE,
                                     L"ERROR: %ls: the encrypted data is shorter than the rows it "
                                     L"encrypts",
                                     encFile.c_str());
                    for (size_t k = 0; k < count; ++k) {
                        binforge::hex::AppendACD2Row(text,
                                                     address + static_cast<uint32_t>(k * rowSize),
                                                     cipher.data() + k * rowSize, rowSize, false);
                        KvErr err = Flush(out, text, false);
                        if (!err.IsOK())
                            return err;
                    }
                    return KvErr();
                },
                false);
        });
    };
}

// Writes the file through an OutputFile as it is rendered, so the output name never holds a
// partial file and a link or device there is written through.
KvErr WriteOutput(const RenderFn& render, const std::wstring& output) {
    binforge::OutputFile file;
    KvErr status = file.Open(output);
    if (status.IsOK())
        status = render(file);
    if (status.IsOK())
        status = file.Commit();
    return status;
}

} // namespace

void GeneratePatchFile(const CommandLine& cl) {
    const std::wstring& output = cl.m_outputFile;

    // The rows are rendered while the file is written, straight from the image's bytes (or the
    // encrypted stream), a few MiB at a time: no image is ever held as row objects or text.
    binforge::elf::KvElfFile file(cl.m_inputs[0]);
    ACD2Layout layout;
    KvErr status = file.Read(false);
    if (status.IsOK())
        status = GetACD2Layout(file, layout);

    if (status.IsOK() && cl.m_cipher == CipherType::UNSPECIFIED) {
        status = WriteOutput(PlainRows(file, layout, cl), output);
    } else if (status.IsOK()) {
        // openssl encrypts all rows as one stream, so chaining modes chain across rows.
        const std::wstring rawFile = output + L".raw";
        const std::wstring encFile = output + L".enc";
        if (!WriteRows(file, layout, cl.m_fillByte, rawFile, status)) {
            binforge::file_delete(rawFile);
            status = KvErr(KvErr::FAILURE, L"%ls: Failed to open output file", output.c_str());
        } else {
            if (status.IsOK())
                status = RunEncrypt(cl.m_cipher, rawFile, encFile, cl.m_key, cl.m_iv);
            if (status.IsOK()) {
                std::ifstream enc(Narrow(encFile), std::ios::in | std::ios::binary);
                if (!enc.is_open())
                    status =
                        KvErr(KvErr::FAILURE, L"%ls: Failed to open input file", output.c_str());
                else
                    status = WriteOutput(EncryptedRows(file, layout, cl, enc, encFile), output);
            }
            binforge::file_delete(rawFile);
            binforge::file_delete(encFile);
        }
    }
    file.Cleanup();

    if (!status.IsOK()) {
        // An older file under the output name would pass for the result of this run.
        binforge::RemoveStaleOutput(output);
        binforge::errx(1, L"Failed to generate %ls: %ls", output.c_str(), status.m_message.c_str());
    }
}

} // namespace cmd
} // namespace fwpost
