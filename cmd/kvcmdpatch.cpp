#include "cmd/commands.h"

#include "cmd/kvelf2acd.h"
#include "elf/elfxx.h"
#include "hex/kvacd2file.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

#include <functional>
#include <memory>
#include <vector>

namespace fwpost {
namespace cmd {

using binforge::KvErr;
using binforge::hex::KvZenoACD2File;

namespace {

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

// Every row's bytes back to back, without addresses: the plain stream of the cipher.
KvErr GatherRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout, uint8_t fillByte,
                 std::vector<uint8_t>& plain) {
    return ForEachACD2Rows(file, layout, fillByte,
                           [&plain](uint32_t, const uint8_t* bytes, size_t count, uint32_t size) {
                               plain.insert(plain.end(), bytes, bytes + count * size);
                               return KvErr();
                           });
}

// Renders the rows with the encrypted stream's bytes in place of the image's. The cipher's
// padding beyond the rows is not used.
RenderFn EncryptedRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout,
                       const CommandLine& cl, const std::vector<uint8_t>& stream) {
    return [&file, &layout, &cl, &stream](binforge::OutputFile& out) {
        return WritePatchText(out, layout, cl.m_iv, [&](std::string& text) {
            size_t at = 0;
            return ForEachACD2Rows(
                file, layout, cl.m_fillByte,
                [&](uint32_t address, const uint8_t*, size_t count, uint32_t rowSize) {
                    for (size_t k = 0; k < count; ++k, at += rowSize) {
                        binforge::hex::AppendACD2Row(text,
                                                     address + static_cast<uint32_t>(k * rowSize),
                                                     stream.data() + at, rowSize, false);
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
        // All rows are encrypted as one stream, so chaining modes chain across rows.
        std::vector<uint8_t> plain;
        std::vector<uint8_t> stream;
        status = GatherRows(file, layout, cl.m_fillByte, plain);
        if (status.IsOK())
            status = crypto::EncryptStream(
                cl.m_cipher, cl.KeySources(), plain, stream,
                [](const std::wstring& line) { binforge::print_out(line + L"\n"); });
        if (status.IsOK() && stream.size() < plain.size())
            status = KvErr(KvErr::FAILURE,
                           L"ERROR: the encrypted data is shorter than the rows it encrypts");
        if (status.IsOK()) {
            std::vector<uint8_t>().swap(plain); // only the stream is needed from here on
            status = WriteOutput(EncryptedRows(file, layout, cl, stream), output);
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
