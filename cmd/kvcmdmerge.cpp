// -M: merges the loadable sections of several images into a copy of the first one.
#include "cmd/kvcmdmerge.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "cmd/commands.h"
#include "convert/kvelf2hex.h"
#include "elf/elfmerge.h"
#include "elf/elfmeta.h"
#include "elf/elfsegments.h"
#include "elf/elfxx.h"
#include "sign/kvmetachecksum.h"
#include "support/fileutil.h"
#include "support/kverr.h"
#include "support/outputfile.h"

using binforge::KvErr;
using binforge::elf::elf_section;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {

[[noreturn]] void Fail(KvElfFile& output, const binforge::OutputFile& working,
                       const std::wstring& name, const std::wstring& message) {
    output.Cleanup();
    binforge::errx(1, L"%ls", working.Report(name, message).c_str());
}

// Folds the sections of every input but the first into `output` and gives it program headers
// for all collected sections. `output` is left open.
KvErr BuildMergedImage(KvElfFile& output, const std::wstring& firstInput,
                       const std::set<elf_section>& sections,
                       std::unordered_set<std::string>& usedNames) {
    KvErr status = binforge::elf::CheckForOverlaps(sections);
    if (!status.IsOK())
        return status;

    int counter = 0;
    std::map<const KvElfFile*, std::unique_ptr<binforge::elf::LoadAddressIndex>> indexes;
    for (const elf_section& record : sections) {
        if (record.filename == firstInput)
            continue;
        auto& index = indexes[record.file];
        if (!index)
            index = std::make_unique<binforge::elf::LoadAddressIndex>(*record.file);
        status = binforge::elf::DuplicateSection(*record.file, record, output, usedNames, &counter,
                                                 index.get());
        if (!status.IsOK())
            return status;
    }

    status = output.ReadShdrs();
    if (!status.IsOK())
        return status;
    uint64_t count = 0;
    for (const elf_section& record : sections) {
        if (binforge::elf::SectionHasData(*record.file, record.scn))
            ++count;
    }
    // The first input's other headers (thread-local template, exception index, notes) stay.
    std::vector<binforge::elf::KeptHeader> kept;
    std::vector<uint64_t> oldOffsets;
    for (const elf_section& record : sections) {
        if (record.filename == firstInput) {
            kept = binforge::elf::KeepOtherHeaders(*record.file);
            for (const GElf_Shdr& shdr : record.file->m_shdrs)
                oldOffsets.push_back(shdr.sh_offset);
            break;
        }
    }
    // A kept header whose sections the merged layout puts apart is left out, the table made
    // again without it, and the caller told.
    for (;;) {
        status = output.NewPhdrTable(count + kept.size());
        if (!status.IsOK())
            return status;
        // The layout gives every section, the copies included, its offset in the output.
        status = output.Update();
        if (!status.IsOK())
            return status;

        std::vector<GElf_Phdr> phdrs =
            binforge::elf::MakePhdrsForSections(output, firstInput, sections);
        if (phdrs.size() > count)
            return KvErr(KvErr::FAILURE, L"Expected %d phdrs, got %d", static_cast<int>(count),
                         static_cast<int>(phdrs.size()));
        for (size_t i = 0; i < phdrs.size(); ++i) {
            status = output.SetPhdr(i, phdrs[i]);
            if (!status.IsOK())
                return status;
        }
        std::vector<size_t> apart;
        status = binforge::elf::PlaceKeptHeaders(&output, count, kept, oldOffsets, &apart);
        if (!status.IsOK())
            return status;
        if (apart.empty())
            break;
        for (auto k = apart.rbegin(); k != apart.rend(); ++k) {
            output.m_droppedHeaders.push_back(kept[*k].phdr);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*k));
        }
    }
    output.DirtyPhdr();
    return output.Settle();
}

} // namespace

void PerformElfFileMerge(const std::vector<std::unique_ptr<KvElfFile>>& files,
                         const std::vector<std::wstring>& inputs, uint8_t fillByte,
                         KvElfFile& output, binforge::OutputFile& working,
                         const std::wstring& target) {
    if (inputs.size() == 1)
        binforge::errx(1, L"Only one input file specified, nothing to be merged.");
    const std::wstring& firstInput = inputs.front();

    KvErr err = output.CreateCopy(*files.front(), working.Fd());
    if (!err.IsOK())
        Fail(output, working, target, err.m_message);

    std::unordered_set<std::string> usedNames;
    for (const GElf_Shdr& shdr : output.m_shdrs)
        usedNames.insert(output.GetString(shdr.sh_name));

    // The collected records point into the inputs, so every input stays open until the end.
    std::set<elf_section> sections;
    for (size_t i = 0; i < inputs.size(); ++i) {
        err = binforge::elf::AddSections(*files[i], inputs[i], sections);
        if (!err.IsOK())
            Fail(output, working, inputs[i], err.m_message);
    }

    KvErr status = BuildMergedImage(output, firstInput, sections, usedNames);
    if (status.IsOK())
        status = StoreImageChecksums(output, fillByte);
    if (status.IsOK())
        status = output.Write();
    if (!status.IsOK())
        Fail(output, working, target, status.m_message);
}

void MergeElfFiles(const CommandLine& cl) {
    // Every input is read once, whole; a damaged or missing one is refused before the output
    // is touched.
    std::vector<std::unique_ptr<KvElfFile>> files;
    for (const std::wstring& name : cl.m_inputs) {
        files.push_back(std::make_unique<KvElfFile>(name));
        KvErr err = files.back()->ReadWhole();
        if (!err.IsOK())
            binforge::errx(1, L"%ls: %ls", name.c_str(), err.m_message.c_str());
        // Refused as sign refuses them, before anything is written: the message names the image.
        err = binforge::elf::CheckLoadSegmentsAgree(*files.back());
        if (err.IsOK())
            err = binforge::elf::CheckSectionsForRebuild(*files.back());
        if (!err.IsOK())
            binforge::errx(1, L"%ls", err.m_message.c_str());
    }

    // What the merged image must load: every input's bytes as read, which the image refers to
    // rather than copies; the merge lends them to the output and never changes them.
    binforge::elf::LoadImage expected;
    std::vector<binforge::elf::LoadImage::Label> stored;
    for (size_t i = 0; i < files.size(); ++i) {
        KvErr err = ExpectedLoadImage(
            *files[i], {binforge::elf::CHECKSUM_SECTION, binforge::elf::META_SECTION}, &expected,
            &stored);
        if (!err.IsOK())
            binforge::errx(1, L"%ls: %ls", cl.m_inputs[i].c_str(), err.m_message.c_str());
    }

    // The merged image and the files made of it are all finished before any is put in place;
    // they come from the image in memory.
    binforge::OutputFile working;
    KvErr err = working.Open(cl.m_outputFile);
    if (!err.IsOK())
        binforge::errx(1, L"%ls", err.m_message.c_str());
    KvElfFile output(working.Path());
    PerformElfFileMerge(files, cl.m_inputs, cl.m_fillByte, output, working, cl.m_outputFile);
    for (const GElf_Phdr& phdr : output.m_droppedHeaders)
        binforge::print_out(binforge::format_wide(
            L"Note: the program header of type 0x%X at 0x%llX is left out: its sections no longer "
            L"lie together in the file\n",
            static_cast<unsigned>(phdr.p_type), static_cast<unsigned long long>(phdr.p_vaddr)));
    err = binforge::elf::CheckWrittenLoadImage(working.Path(), std::move(expected), stored);
    if (!err.IsOK())
        Fail(output, working, cl.m_outputFile, err.m_message);
    // An output that replaces one of the inputs is synced before the rename removes it.
    working.SyncIfReplacing(cl.m_inputs);
    WarnOfBytesOutsideMemories(output, cl);
    ImageFileNames forms{cl.m_hexFile, cl.m_srecFile, cl.m_binFile, {}};
    for (const NamedFile& file : cl.FilesInUse())
        forms.inUse.emplace_back(file.role, file.name);
    CommitImageOutputs(output, working, forms, cl.m_fillByte);
}

} // namespace cmd
} // namespace fwpost
