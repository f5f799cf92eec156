#pragma once

// Small ARM images linked at test time, and their headers as independent readers see them.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace armimage {

// Assembles `source` and links it with `script` into dir/name. Default is a little-endian
// image laid out compactly (-n); `pageAligned` leaves the linker's page-aligned layout.
// Fails the current test (ADD_FAILURE) and returns "" when a tool refuses.
std::string Link(const std::string& dir, const std::string& name, const std::string& source,
                 const std::string& script, bool bigEndian = false, bool pageAligned = false);

// One program header, as `readelf -lW` prints it.
struct Segment {
    std::string type; // LOAD, EXIDX, ...
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    std::string flags; // e.g. "RWE", "R"
    uint64_t align = 0;
    std::vector<std::string> sections; // from the section-to-segment mapping
};
std::vector<Segment> Segments(const std::string& path);

// One section, as `objdump -h` prints it.
struct Section {
    std::string name;
    uint64_t size = 0;
    uint64_t vma = 0;
    uint64_t lma = 0;
    uint64_t offset = 0;
    std::set<std::string> flags; // CONTENTS, ALLOC, LOAD, ...
    bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
};
std::vector<Section> Sections(const std::string& path);
// The named section; fails the test and returns an empty record when it is missing.
Section FindSection(const std::string& path, const std::string& name);
bool HasSection(const std::string& path, const std::string& name);

// The contents of one section, dumped by objcopy.
std::string SectionBytes(const std::string& path, const std::string& name);

// Checks that readelf -a and objdump -h read the file without a word on stderr.
void ExpectReadersClean(const std::string& path);

} // namespace armimage
