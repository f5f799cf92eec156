#pragma once

// Writes small ELF files with exactly the sections, segments and symbols a test asks for,
// including shapes no linker produces (blank-containing names, odd program headers, ...).

#include <cstdint>
#include <elf.h>
#include <string>
#include <vector>

namespace elfbuilder {

struct Section {
    std::string name;
    uint32_t type = SHT_PROGBITS;
    uint64_t flags = 0;
    uint64_t addr = 0;
    std::string data;  // file content (ignored for SHT_NOBITS)
    uint64_t size = 0; // size of a SHT_NOBITS section; otherwise data.size() is used
    uint64_t align = 1;
};

struct Segment {
    uint32_t type = PT_LOAD;
    int section = -1;    // index into ElfDesc::sections: p_offset is that section's offset + offset
    uint64_t offset = 0; // absolute file offset when section is -1
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint32_t flags = PF_R;
    uint64_t align = 1;
};

struct Symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    unsigned char info = 0; // GELF_ST_INFO(bind, type)
    uint16_t shndx = SHN_ABS;
    int64_t nameOffset = -1; // explicit offset into .strtab instead of adding the name
};

struct ElfDesc {
    unsigned char elfClass = ELFCLASS32;
    unsigned char byteOrder = ELFDATA2LSB;
    uint16_t machine = EM_ARM;
    std::vector<Section> sections; // the null section is added in front, .shstrtab at the end
    std::vector<Segment> segments;
    // With symbols or a non-empty strtab, .symtab and .strtab are added before .shstrtab.
    std::vector<Symbol> symbols;
    bool withSymtab = false;
    std::string strtab; // initial .strtab content; names of symbols are appended to it
};

// File offset at which section i of desc (index into desc.sections) is placed.
uint64_t SectionOffset(const ElfDesc& desc, size_t i);

// Writes the file; returns an empty string on success, otherwise what went wrong.
std::string Build(const std::string& path, const ElfDesc& desc);

} // namespace elfbuilder
