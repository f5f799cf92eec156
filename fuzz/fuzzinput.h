#pragma once

// Fuzz inputs reach the tool the way real ones do: as files on disk, because the ELF model
// and the text readers open their inputs by name.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzutil {

// A private scratch directory for this process, removed at exit; holds the input files and
// whatever outputs a harness makes.
const std::string& ScratchDir();

// Writes the bytes to ScratchDir()/name and returns the path. Aborts when it cannot.
std::string WriteInput(const std::string& name, const uint8_t* data, size_t size);

// A throwaway AES-128 key and IV, as hex text in ScratchDir()/key.txt and iv.txt; the
// encrypted seeds of the corpus were made with them.
struct AesKeyFiles {
    std::string key;
    std::string iv;
};
AesKeyFiles WriteAesKeyFiles();

// Removes every entry of the scratch directory, so a run cannot see files of an earlier one.
void ClearScratch();

} // namespace fuzzutil
