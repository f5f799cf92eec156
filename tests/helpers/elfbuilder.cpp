/*
 * Turns an ElfDesc into a file through libelf, using a layout fixed in advance. Plan lists every
 * section in file order: user sections, then the optional .symtab and .strtab, then .shstrtab, and
 * gives each one its name offset and file offset. Build replays that plan into libelf one section
 * at a time, points segments at the planned offsets and writes with ELF_F_LAYOUT, so libelf keeps
 * those offsets. SectionOffset runs Plan again, so for the same description it agrees with Build.
 */
#include "helpers/elfbuilder.h"

#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <unistd.h>

namespace elfbuilder {

namespace {

// One section as it goes into the file, user sections and the generated tables alike.
struct Planned {
    std::string name;
    uint32_t type = SHT_NULL;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t align = 1;
    uint64_t size = 0;
    Elf_Type dataType = ELF_T_BYTE;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entsize = 0;
    std::vector<unsigned char> bytes; // memory image handed to the library
    uint64_t offset = 0;
    uint32_t nameOffset = 0;
};

// Leaves link, info and entsize at zero and bytes empty; callers that need them set them
// afterwards.
Planned MakePlanned(const std::string& name, uint32_t type, uint64_t flags, uint64_t addr,
                    uint64_t align, uint64_t size, Elf_Type dataType) {
    Planned p;
    p.name = name;
    p.type = type;
    p.flags = flags;
    p.addr = addr;
    p.align = align;
    p.size = size;
    p.dataType = dataType;
    return p;
}

bool HasSymtab(const ElfDesc& desc) {
    return desc.withSymtab || !desc.symbols.empty() || !desc.strtab.empty();
}

uint64_t AlignUp(uint64_t value, uint64_t align) {
    // An alignment of 0 or 1 leaves the value unchanged; AlignUp(53, 4) is 56.
    return align > 1 ? (value + align - 1) / align * align : value;
}

std::vector<Planned> Plan(const ElfDesc& desc) {
    const bool is64 = desc.elfClass == ELFCLASS64;
    std::vector<Planned> plan;
    for (const Section& s : desc.sections) {
        Planned p = MakePlanned(s.name, s.type, s.flags, s.addr, s.align,
                                s.type == SHT_NOBITS ? s.size : s.data.size(), ELF_T_BYTE);
        if (s.type != SHT_NOBITS)
            p.bytes.assign(s.data.begin(), s.data.end());
        plan.push_back(p);
    }

    if (HasSymtab(desc)) {
        // Offset 0 of .strtab must be the empty name, so an empty strtab starts as a single NUL. A
        // given strtab is used as it is, and symbol names are appended after it.
        std::string strtab = desc.strtab.empty() ? std::string(1, '\0') : desc.strtab;
        // One extra entry: syms[0] stays the zeroed null symbol that a symbol table begins with.
        std::vector<GElf_Sym> syms(1 + desc.symbols.size());
        for (size_t i = 0; i < desc.symbols.size(); ++i) {
            const Symbol& in = desc.symbols[i];
            GElf_Sym& out = syms[i + 1];
            // An explicit nameOffset points into the strtab as given and adds nothing to it.
            if (in.nameOffset >= 0) {
                out.st_name = static_cast<uint32_t>(in.nameOffset);
            } else {
                out.st_name = static_cast<uint32_t>(strtab.size());
                strtab += in.name;
                strtab += '\0';
            }
            out.st_value = in.value;
            out.st_size = in.size;
            out.st_info = in.info;
            out.st_shndx = in.shndx;
        }
        const size_t entSize = is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
        Planned symtab = MakePlanned(".symtab", SHT_SYMTAB, 0, 0, is64 ? 8u : 4u,
                                     syms.size() * entSize, ELF_T_SYM);
        symtab.entsize = entSize;
        // libelf puts the null section at index 0, so desc section i gets index i + 1, .symtab
        // gets N + 1 and .strtab N + 2.
        symtab.link = static_cast<uint32_t>(desc.sections.size() + 2); // .strtab follows
        // The sh_info of a symbol table is the index of its first non-local symbol; 1 marks only
        // the null entry as local.
        symtab.info = 1;
        // Memory image in the file's class; the library converts the byte order on write.
        symtab.bytes.resize(symtab.size);
        for (size_t i = 0; i < syms.size(); ++i) {
            const GElf_Sym& g = syms[i];
            // The two structs order their fields differently: Elf64_Sym keeps info, other and
            // shndx before value and size. Each initialiser therefore follows its own struct's
            // order.
            if (is64) {
                Elf64_Sym s{g.st_name, g.st_info, g.st_other, g.st_shndx, g.st_value, g.st_size};
                std::memcpy(&symtab.bytes[i * entSize], &s, entSize);
            } else {
                Elf32_Sym s{g.st_name,
                            static_cast<Elf32_Addr>(g.st_value),
                            static_cast<Elf32_Word>(g.st_size),
                            g.st_info,
                            g.st_other,
                            g.st_shndx};
                std::memcpy(&symtab.bytes[i * entSize], &s, entSize);
            }
        }
        plan.push_back(symtab);
        Planned str = MakePlanned(".strtab", SHT_STRTAB, 0, 0, 1, strtab.size(), ELF_T_BYTE);
        str.bytes.assign(strtab.begin(), strtab.end());
        plan.push_back(str);
    }

    // Starts with a NUL so that offset 0 is the empty name. The name ".shstrtab" itself is
    // appended last, after every planned name.
    std::string shstrtab(1, '\0');
    for (Planned& p : plan) {
        p.nameOffset = static_cast<uint32_t>(shstrtab.size());
        shstrtab += p.name;
        shstrtab += '\0';
    }
    Planned names = MakePlanned(".shstrtab", SHT_STRTAB, 0, 0, 1, 0, ELF_T_BYTE);
    names.nameOffset = static_cast<uint32_t>(shstrtab.size());
    shstrtab += ".shstrtab";
    shstrtab += '\0';
    names.size = shstrtab.size();
    names.bytes.assign(shstrtab.begin(), shstrtab.end());
    plan.push_back(names);

    // Sections start after the ELF header and the program header table. A 32-bit file with two
    // segments starts at 52 + 2 * 32 = 116, and a section aligned to 8 then moves to 120.
    uint64_t offset = (is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)) +
                      desc.segments.size() * (is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr));
    for (Planned& p : plan) {
        offset = AlignUp(offset, p.align);
        p.offset = offset;
        // SHT_NOBITS sections get an offset but do not advance it, so the next section may share
        // that offset.
        if (p.type != SHT_NOBITS)
            offset += p.size;
    }
    return plan;
}

uint64_t ShdrTableOffset(const ElfDesc& desc, const std::vector<Planned>& plan) {
    // The last entry is always .shstrtab, so the section header table follows it. For example,
    // offset 200 and size 37 give 240 in a 32-bit file.
    const Planned& last = plan.back();
    return AlignUp(last.offset + last.size, desc.elfClass == ELFCLASS64 ? 8 : 4);
}

} // namespace

uint64_t SectionOffset(const ElfDesc& desc, size_t i) {
    // Builds the whole plan again. User sections come first in it, so index i of desc.sections is
    // also plan index i, and at() throws for an index beyond the plan.
    return Plan(desc).at(i).offset;
}

std::string Build(const std::string& path, const ElfDesc& desc) {
    if (elf_version(EV_CURRENT) == EV_NONE)
        return "elf_version failed";
    std::vector<Planned> plan = Plan(desc);

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return "cannot create " + path;
    // Declared before endElf, so it is destroyed after it: elf_end runs before the descriptor is
    // closed.
    std::unique_ptr<int, void (*)(int*)> closeFd(&fd, [](int* f) { ::close(*f); });
    Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
    if (elf == nullptr)
        return std::string("elf_begin: ") + elf_errmsg(-1);
    std::unique_ptr<Elf, int (*)(Elf*)> endElf(elf, elf_end);

    if (gelf_newehdr(elf, desc.elfClass) == nullptr)
        return std::string("gelf_newehdr: ") + elf_errmsg(-1);
    GElf_Ehdr ehdr;
    gelf_getehdr(elf, &ehdr);
    // EI_DATA sets the byte order libelf converts the memory images into when it writes.
    ehdr.e_ident[EI_DATA] = desc.byteOrder;
    ehdr.e_type = ET_EXEC;
    ehdr.e_machine = desc.machine;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_shstrndx = static_cast<uint16_t>(plan.size()); // the last section
    ehdr.e_shoff = ShdrTableOffset(desc, plan);
    // The program header table directly follows the ELF header.
    ehdr.e_phoff = desc.segments.empty()
                       ? 0
                       : (desc.elfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
    if (!gelf_update_ehdr(elf, &ehdr))
        return std::string("gelf_update_ehdr: ") + elf_errmsg(-1);

    for (const Planned& p : plan) {
        Elf_Scn* scn = elf_newscn(elf);
        if (scn == nullptr)
            return std::string("elf_newscn: ") + elf_errmsg(-1);
        // Sections with no bytes get no data block. Their size comes only from sh_size, which
        // ELF_F_LAYOUT leaves as set.
        if (p.type != SHT_NOBITS && !p.bytes.empty()) {
            Elf_Data* data = elf_newdata(scn);
            // d_buf points into plan, which must stay unchanged until elf_update has written the
            // file.
            data->d_buf = const_cast<unsigned char*>(p.bytes.data());
            data->d_size = p.bytes.size();
            data->d_type = p.dataType;
            data->d_align = p.align;
            data->d_off = 0;
            data->d_version = EV_CURRENT;
        }
        GElf_Shdr shdr;
        gelf_getshdr(scn, &shdr);
        shdr.sh_name = p.nameOffset;
        shdr.sh_type = p.type;
        shdr.sh_flags = p.flags;
        shdr.sh_addr = p.addr;
        shdr.sh_offset = p.offset;
        shdr.sh_size = p.size;
        shdr.sh_link = p.link;
        shdr.sh_info = p.info;
        shdr.sh_addralign = p.align;
        shdr.sh_entsize = p.entsize;
        if (!gelf_update_shdr(scn, &shdr))
            return std::string("gelf_update_shdr: ") + elf_errmsg(-1);
    }

    if (!desc.segments.empty()) {
        if (gelf_newphdr(elf, desc.segments.size()) == nullptr)
            return std::string("gelf_newphdr: ") + elf_errmsg(-1);
        for (size_t i = 0; i < desc.segments.size(); ++i) {
            const Segment& s = desc.segments[i];
            GElf_Phdr phdr{};
            phdr.p_type = s.type;
            // A segment tied to a section follows wherever Plan put that section: a section at 116
            // with offset 4 gives p_offset 120. at() throws for an index past the plan.
            phdr.p_offset = s.section >= 0
                                ? plan.at(static_cast<size_t>(s.section)).offset + s.offset
                                : s.offset;
            phdr.p_vaddr = s.vaddr;
            phdr.p_paddr = s.paddr;
            phdr.p_filesz = s.filesz;
            phdr.p_memsz = s.memsz;
            phdr.p_flags = s.flags;
            phdr.p_align = s.align;
            if (!gelf_update_phdr(elf, static_cast<int>(i), &phdr))
                return std::string("gelf_update_phdr: ") + elf_errmsg(-1);
        }
    }

    // Offsets are ours, so tests know exactly where every byte lands.
    elf_flagelf(elf, ELF_C_SET, ELF_F_LAYOUT);
    if (elf_update(elf, ELF_C_WRITE) < 0)
        return std::string("elf_update: ") + elf_errmsg(-1);
    // An empty string means success; every failure returns a message instead of throwing.
    return std::string();
}

} // namespace elfbuilder
