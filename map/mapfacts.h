#pragma once

// What a memory map shows, as plain facts: the command that inspected the image fills this,
// and the drawing knows nothing else about images.

#include <cstdint>
#include <string>
#include <vector>

namespace fwpost {
namespace map {

enum class SectionKind {
    CODE,      // executable
    READ_ONLY, // read-only data
    DATA_COPY, // initialised data: the copy in non-volatile memory that start-up code reads
    STORED,    // values fwpost stores: signature, checksums, metadata, tables of contents
};

struct SectionFact {
    std::string name;     // as in the image: any bytes
    uint64_t address = 0; // where the device holds the bytes (load address)
    uint64_t size = 0;
    SectionKind kind = SectionKind::READ_ONLY;
};

struct MemoryFact {
    int index = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t rowSize = 0;
    uint64_t used = 0;    // bytes the image fills
    double percent = 0.0; // used share as reported elsewhere, already rounded
};

// An address range drawn as a bracket over the memories it touches.
struct RangeFact {
    std::string name;
    uint64_t start = 0;
    uint64_t length = 0;
};

struct MapFacts {
    std::string file; // shown in the heading
    std::vector<MemoryFact> memories;
    std::vector<SectionFact> sections;
    std::vector<RangeFact> ranges;
};

} // namespace map
} // namespace fwpost
