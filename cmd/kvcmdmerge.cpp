#include "cmd/kvcmdmerge.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unordered_set>

#include "cmd/commands.h"
#include "cmd/kvelf2hex.h"
#include "cmd/kvmetachecksum.h"
#include "elf/elfmerge.h"
#include "elf/elfxx.h"
#include "support/fileutil.h"
#include "support/kverr.h"

using binforge::KvErr;
using binforge::elf::elf_section;
using binforge::elf::KvElfFile;

namespace fwpost {
namespace cmd {

namespace {

// The unfinished output of the running merge. Some fatal errors end the process from deep
// inside the ELF code; the exit handler removes the file then too, so no partial output stays.
std::wstring& PendingOutput() {
    static std::wstring name;
    return name;
}

void RemovePendingOutput() {
    if (!PendingOutput().empty())
        binforge::file_delete(PendingOutput());
}

void GuardOutput(const std::wstring& name) {
    static bool registered = false;
    PendingOutput() = name; // constructed before the handler is registered, so it outlives it
    if (!registered) {
        std::atexit(RemovePendingOutput);
        registered = true;
    }
}

[[noreturn]] void DeleteAndFail(KvElfFile& output, const std::wstring& name,
                                const std::wstring& message) {
    output.Cleanup();
    binforge::file_delete(output.m_fileName);
    binforge::errx(1, L"%ls: %ls", name.c_str(), message.c_str());
}

bool SameExistingFile(const std::wstring& a, const std::wstring& b) {
    struct stat sa, sb;
    return ::stat(binforge::wstr_to_str(a).c_str(), &sa) == 0 &&
           ::stat(binforge::wstr_to_str(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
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
    status = output.NewPhdrTable(count);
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
    output.DirtyPhdr();
    return output.Write();
}

} // namespace

void PerformElfFileMerge(const std::wstring& firstInput, const std::vector<std::wstring>& inputs,
                         uint8_t fillByte, const std::wstring& target) {
    if (inputs.size() == 1)
        binforge::errx(1, L"Only one input file specified, nothing to be merged.");

    GuardOutput(target);
    binforge::file_delete(target);
    if (!binforge::file_copy(firstInput, target, true)) {
        // A failed copy may leave a partial file behind.
        binforge::file_delete(target);
        binforge::errx(1, L"Failed to copy %ls to %ls", firstInput.c_str(), target.c_str());
    }

    KvElfFile output(target);
    KvErr err = output.Read(true);
    if (!err.IsOK())
        DeleteAndFail(output, target, err.m_message);

    std::unordered_set<std::string> usedNames;
    for (const GElf_Shdr& shdr : output.m_shdrs)
        usedNames.insert(output.GetString(shdr.sh_name));

    // The collected records point into the inputs, so every input stays open until the end.
    std::vector<std::unique_ptr<KvElfFile>> files;
    std::set<elf_section> sections;
    for (const std::wstring& name : inputs) {
        files.push_back(std::make_unique<KvElfFile>(name));
        KvElfFile& input = *files.back();
        err = input.Read(false);
        if (err.IsOK())
            err = binforge::elf::AddSections(input, name, sections);
        if (!err.IsOK())
            DeleteAndFail(output, name, err.m_message);
    }

    KvErr status = BuildMergedImage(output, firstInput, sections, usedNames);
    output.Cleanup();
    if (status.IsOK())
        status = PopulateSectionsKvmetaKvchecksum(target, fillByte);
    if (!status.IsOK())
        DeleteAndFail(output, target, status.m_message);

    files.clear();
    PendingOutput().clear();
}

void MergeElfFiles(const CommandLine& cl) {
    const std::wstring output = cl.m_outputFile;
    const std::wstring temporary = output + L".tmp";
    // The temporary file is deleted first; it must not be one of the images being merged.
    for (const std::wstring& input : cl.m_inputs) {
        if (SameExistingFile(temporary, input))
            binforge::errx(1,
                           L"ERROR: the temporary file \"%ls\" is the same file as the input "
                           L"file \"%ls\"",
                           temporary.c_str(), input.c_str());
    }

    binforge::GenerateInTempFile(output, [&cl](const std::wstring& target) {
        PerformElfFileMerge(cl.m_inputs.front(), cl.m_inputs, cl.m_fillByte, target);
    });

    if (!cl.m_hexFile.empty())
        GenerateHexFile(output, cl.m_hexFile, cl.m_fillByte);
}

} // namespace cmd
} // namespace fwpost
