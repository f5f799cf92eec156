// -P: the ACD2 patch file of an image, its rows encrypted when the command line asks.
#include "cmd/commands.h"

#include "convert/kvelf2acd.h"
#include "crypto/kvcrypto.h"
#include "elf/elfsegments.h"
#include "elf/elfxx.h"
#include "elf/kvnames.h"
#include "hex/kvacd2file.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <vector>

namespace fwpost {
namespace cmd {

using binforge::KvErr;
using binforge::hex::KvZenoACD2File;

namespace {

using RenderFn = std::function<KvErr(binforge::OutputFile&)>;

// The text of a patch file on its way into the output: rows are appended to `text`, which goes
// out in writes of about WRITE_PIECE bytes.
class PatchText {
public:
    explicit PatchText(binforge::OutputFile& out) : m_out(out) {
        text.reserve(WRITE_PIECE + (WRITE_PIECE >> 2));
    }

    // Writes the text once it has a write's size, or at once with `force`.
    KvErr Flush(bool force) {
        if (text.size() < WRITE_PIECE && !force)
            return KvErr();
        KvErr err = m_out.Write(text.data(), text.size());
        text.clear();
        return err;
    }

    std::string text;

private:
    // Small enough that the buffer stays in cache and costs few first-touch page faults.
    static constexpr size_t WRITE_PIECE = 256 << 10;

    binforge::OutputFile& m_out;
};

// Writes the header lines, then every row as `rows` renders them.
KvErr WritePatchText(binforge::OutputFile& out, const ACD2Layout& layout, const std::wstring& eiv,
                     const std::function<KvErr(PatchText&)>& rows) {
    PatchText text(out);
    KvErr status = KvZenoACD2File::RenderHead(
        layout.fileVersion, layout.deviceId, layout.deviceRevision, layout.checksumType,
        layout.appId, layout.productId, eiv, layout.appInfo, text.text);
    if (status.IsOK())
        status = rows(text);
    if (status.IsOK())
        status = text.Flush(true);
    return status;
}

// Renders rows straight from the image's bytes.
RenderFn PlainRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout,
                   const CommandLine& cl) {
    return [&file, &layout, &cl](binforge::OutputFile& out) {
        return WritePatchText(out, layout, cl.m_iv, [&](PatchText& text) {
            return ForEachACD2Rows(
                file, layout, cl.m_fillByte,
                [&](uint32_t address, const uint8_t* bytes, size_t count, uint32_t rowSize) {
                    for (size_t k = 0; k < count; ++k) {
                        binforge::hex::AppendACD2Row(text.text,
                                                     address + static_cast<uint32_t>(k * rowSize),
                                                     bytes + k * rowSize, rowSize, false);
                        KvErr err = text.Flush(false);
                        if (!err.IsOK())
                            return err;
                    }
                    return KvErr();
                });
        });
    };
}

// The byte count of every row back to back: the length of the cipher's plain stream.
KvErr StreamLength(const binforge::elf::KvElfFile& file, const ACD2Layout& layout,
                   uint64_t& length) {
    length = 0;
    return ForEachACD2Rows(
        file, layout, 0,
        [&length](uint32_t, const uint8_t*, size_t count, uint32_t rowSize) {
            length += uint64_t{count} * rowSize;
            return KvErr();
        },
        false);
}

// Renders rows with the bytes of one cipher stream over all rows in place of the image's, as
// the rows are read: chaining modes chain across rows, and the padding beyond the last row is
// not used. The cipher holds back an unfinished block, so a row can wait for the next piece.
class EncryptedRowText {
public:
    EncryptedRowText(crypto::CipherStream& cipher, PatchText& text)
        : m_cipher(cipher), m_text(text) {}

    // Encrypts `count` rows from `address` piece by piece, rendering each row once its
    // encrypted bytes are all there.
    KvErr Add(uint32_t address, const uint8_t* bytes, size_t count, uint32_t rowSize) {
        const size_t perPiece = std::max<size_t>(1, CIPHER_PIECE / rowSize);
        for (size_t first = 0; first < count; first += perPiece) {
            const size_t rows = std::min(perPiece, count - first);
            m_waiting.push_back({address + static_cast<uint32_t>(first * rowSize), rows, rowSize});
            KvErr err = m_cipher.Update(crypto::ByteView(bytes + first * rowSize, rows * rowSize),
                                        m_sealed);
            if (err.IsOK())
                err = RenderReady();
            if (!err.IsOK())
                return err;
        }
        return KvErr();
    }

    // Ends the stream and renders the rows that waited for its last block.
    KvErr Finish() {
        KvErr err = m_cipher.Final(m_sealed);
        if (err.IsOK())
            err = RenderReady();
        if (err.IsOK() && !m_waiting.empty())
            err = KvErr(KvErr::FAILURE,
                        L"ERROR: the encrypted data is shorter than the rows it encrypts");
        return err;
    }

private:
    // Encrypted bytes handed to the cipher at once: small enough to stay in cache until they
    // are rendered.
    static constexpr size_t CIPHER_PIECE = 64 << 10;

    struct Run {
        uint32_t address; // of the first row not yet rendered
        size_t count;
        uint32_t rowSize;
    };

    KvErr RenderReady() {
        size_t at = 0;
        KvErr err;
        while (err.IsOK() && !m_waiting.empty() &&
               m_sealed.size() - at >= m_waiting.front().rowSize) {
            Run& run = m_waiting.front();
            binforge::hex::AppendACD2Row(m_text.text, run.address, m_sealed.data() + at,
                                         run.rowSize, false);
            at += run.rowSize;
            run.address += run.rowSize;
            if (--run.count == 0)
                m_waiting.pop_front();
            err = m_text.Flush(false);
        }
        m_sealed.erase(m_sealed.begin(), m_sealed.begin() + static_cast<std::ptrdiff_t>(at));
        return err;
    }

    crypto::CipherStream& m_cipher;
    PatchText& m_text;
    std::deque<Run> m_waiting; // rows whose encrypted bytes are not all there yet
    crypto::Bytes m_sealed;    // encrypted bytes of the waiting rows, in order
};

RenderFn EncryptedRows(const binforge::elf::KvElfFile& file, const ACD2Layout& layout,
                       const CommandLine& cl, crypto::CipherStream& cipher) {
    return [&file, &layout, &cl, &cipher](binforge::OutputFile& out) {
        return WritePatchText(out, layout, cl.m_iv, [&](PatchText& text) {
            EncryptedRowText rows(cipher, text);
            KvErr err = ForEachACD2Rows(
                file, layout, cl.m_fillByte,
                [&rows](uint32_t address, const uint8_t* bytes, size_t count, uint32_t rowSize) {
                    return rows.Add(address, bytes, count, rowSize);
                });
            if (!err.IsOK())
                return err;
            return rows.Finish();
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

// The row left out for the boot-loader metadata drops every other stored value that shares it:
// a warning names them, so a device updated from the file is not taken for signed.
void WarnOfStoredValuesInSkippedRow(const binforge::elf::KvElfFile& file,
                                    const ACD2Layout& layout) {
    if (!layout.haveSkip)
        return;
    uint64_t rowSize = 0;
    for (const BoundsTriple& span : layout.spans) {
        const uint32_t lowest = std::get<0>(span), highest = std::get<1>(span),
                       row = std::get<2>(span);
        if (row != 0 && layout.skip >= lowest && layout.skip <= highest &&
            (layout.skip - lowest) % row == 0)
            rowSize = row;
    }
    if (rowSize == 0)
        return;
    std::wstring held;
    for (const char* name : {SEC_NAME_APP_SIGNATURE, SEC_NAME_TOC_PART2, SEC_NAME_RTOC_PART2}) {
        GElf_Shdr shdr;
        if (file.GetShdr(name, &shdr) < 0 || shdr.sh_size == 0)
            continue;
        const uint64_t at = binforge::elf::GetPhdrAddressForSection(file, shdr);
        if (at == binforge::elf::INVALID_ADDR)
            continue;
        const bool meets =
            at >= layout.skip ? at - layout.skip < rowSize : layout.skip - at < shdr.sh_size;
        if (meets)
            held += (held.empty() ? L"" : L", ") + binforge::str_to_wstr(name);
    }
    if (!held.empty())
        binforge::print_err(binforge::format_wide(
            L"WARNING: the patch file leaves out the row at 0x%08X (%ls), which also holds %ls\n",
            layout.skip, binforge::str_to_wstr(SEC_NAME_BTLDR_META).c_str(), held.c_str()));
}

} // namespace

void GeneratePatchFile(const CommandLine& cl) {
    const std::wstring& output = cl.m_outputFile;

    // The rows are rendered while the file is written, straight from the image's bytes (or
    // their encryption), a window at a time: no image is ever held in memory, as bytes, row
    // objects or text.
    binforge::elf::KvElfFile file(cl.m_inputs[0]);
    ACD2Layout layout;
    KvErr status = file.Read(false);
    if (status.IsOK())
        status = binforge::elf::CheckLoadSegmentsAgree(file);
    if (status.IsOK())
        status = GetACD2Layout(file, layout);
    if (status.IsOK())
        WarnOfStoredValuesInSkippedRow(file, layout);

    if (status.IsOK() && cl.m_cipher == CipherType::UNSPECIFIED) {
        status = WriteOutput(PlainRows(file, layout, cl), output);
    } else if (status.IsOK()) {
        // All rows are encrypted as one stream while they are written: the key is checked and
        // the step reported before the output is made.
        crypto::CipherStream cipher;
        uint64_t length = 0;
        status = StreamLength(file, layout, length);
        if (status.IsOK())
            status = crypto::StartEncryptStream(
                cl.m_cipher, cl.KeySources(), length, cipher,
                [](const std::wstring& line) { binforge::print_out(line + L"\n"); });
        if (status.IsOK())
            status = WriteOutput(EncryptedRows(file, layout, cl, cipher), output);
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
