/*
 * Builds small ARM test images from assembly text and a linker script with the GNU ARM toolchain,
 * and reads finished images back through the text that readelf, objdump and objcopy print. `Link`
 * writes the source and script into a directory, then runs the assembler and the linker in that
 * order. `Segments`, `Sections` and the lookups built on `Sections` parse the tools' columns, and
 * `SectionBytes` extracts one section's raw bytes with `objcopy --dump-section`. Tool failures
 * become non-fatal gtest failures, and the helpers then return empty or default values so the
 * calling test can go on. 64-bit images are sent to the host tools, chosen by the class byte of
 * the ELF header.
 */
#include "helpers/armimage.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "helpers/testutil.h"

namespace armimage {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Accepts an optional 0x prefix but requires at least one hex digit after it. For example, "00"
// and "0x10" pass, while "0x" and "LOAD" fail.
bool IsHex(const std::string& s) {
    if (s.empty())
        return false;
    size_t start = s.rfind("0x", 0) == 0 ? 2 : 0;
    return start < s.size() &&
           s.find_first_not_of("0123456789abcdefABCDEF", start) == std::string::npos;
}

uint64_t Hex(const std::string& s) {
    return std::stoull(s, nullptr, 16);
}

// On a nonzero status, both stdout and stderr go into the failure message.
bool Run(const std::vector<std::string>& argv) {
    testutil::RunResult r = testutil::RunProgram(argv);
    if (r.status != 0) {
        ADD_FAILURE() << argv[0] << " failed: " << r.out << r.err;
        return false;
    }
    return true;
}

} // namespace

// Every file is named after `name` inside `dir`. Returns the image path, or an empty string if
// either tool failed.
std::string Link(const std::string& dir, const std::string& name, const std::string& source,
                 const std::string& script, bool bigEndian, bool pageAligned) {
    std::string src = dir + "/" + name + ".s";
    std::string obj = dir + "/" + name + ".o";
    std::string lds = dir + "/" + name + ".ld";
    std::string out = dir + "/" + name;
    testutil::WriteFile(src, source);
    testutil::WriteFile(lds, script);
    std::vector<std::string> as = {"arm-none-eabi-as", "-mcpu=cortex-m4", "-mthumb",
                                   "--fatal-warnings"};
    // When `pageAligned` is false, `-n` turns off ld's page alignment of the output sections.
    // `-EB` has to go to both tools so the object and the link agree on byte order.
    std::vector<std::string> ld = {"arm-none-eabi-ld", "--no-check-sections"};
    if (bigEndian) {
        as.push_back("-EB");
        ld.push_back("-EB");
    }
    if (!pageAligned)
        ld.push_back("-n");
    as.insert(as.end(), {"-o", obj, src});
    ld.insert(ld.end(), {"-T", lds, "-o", out, obj});
    // The assembler must succeed first, because ld reads its object file.
    if (!Run(as) || !Run(ld))
        return "";
    return out;
}

// The parse has two parts. Program-header rows such as "LOAD 0x010000 0x10000000 0x10000000
// 0x000cc 0x000cc R E 0x10000" come first. After the mapping heading come lines that attach
// section names to each segment by index.
std::vector<Segment> Segments(const std::string& path) {
    testutil::RunResult r = testutil::RunProgram({"readelf", "-lW", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Segment> segments;
    bool mapping = false;
    for (const std::string& line : Lines(r.out)) {
        std::vector<std::string> w = Words(line);
        if (line.find("Section to Segment mapping") != std::string::npos) {
            mapping = true;
            continue;
        }
        if (mapping) {
            // "   00     .vectors .text"
            if (w.empty() || !IsHex(w[0]) || w[0] == "Segment")
                continue;
            // The mapping index is decimal. An index without a matching program-header row is
            // ignored.
            size_t index = std::stoul(w[0], nullptr, 10);
            if (index < segments.size())
                segments[index].sections.assign(w.begin() + 1, w.end());
            continue;
        }
        // Requiring a 0x-prefixed second word drops the column-heading row. Eight words is the
        // minimum, with a one-letter flag.
        if (w.size() < 8 || !IsHex(w[1]) || w[1].rfind("0x", 0) != 0)
            continue;
        Segment s;
        s.type = w[0];
        s.offset = Hex(w[1]);
        s.vaddr = Hex(w[2]);
        s.paddr = Hex(w[3]);
        s.filesz = Hex(w[4]);
        s.memsz = Hex(w[5]);
        // The flag letters between memsz and the alignment are joined, so "R E" becomes "RE".
        for (size_t i = 6; i + 1 < w.size(); ++i)
            s.flags += w[i];
        s.align = Hex(w.back());
        segments.push_back(s);
    }
    return segments;
}

std::vector<Section> Sections(const std::string& path) {
    testutil::RunResult r = testutil::RunProgram({"objdump", "-h", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Section> sections;
    for (const std::string& line : Lines(r.out)) {
        std::vector<std::string> w = Words(line);
        // objdump prints each section as a 7-word row, for example "0 .text 0000008c 10000040
        // 10000040 00010040 2**2". The alignment in w[6] is not read.
        if (w.size() == 7 && std::isdigit(static_cast<unsigned char>(w[0][0])) && IsHex(w[2])) {
            Section s;
            s.name = w[1];
            s.size = Hex(w[2]);
            s.vma = Hex(w[3]);
            s.lma = Hex(w[4]);
            s.offset = Hex(w[5]);
            sections.push_back(s);
        } else if (!sections.empty() && !w.empty() && sections.back().flags.empty() &&
                   line.find_first_not_of(' ') > 8) {
            for (std::string f : w) {
                if (!f.empty() && f.back() == ',')
                    f.pop_back();
                sections.back().flags.insert(f);
            }
        }
    }
    return sections;
}

bool HasSection(const std::string& path, const std::string& name) {
    for (const Section& s : Sections(path))
        if (s.name == name)
            return true;
    return false;
}

Section FindSection(const std::string& path, const std::string& name) {
    for (const Section& s : Sections(path))
        if (s.name == name)
            return s;
    ADD_FAILURE() << "no section " << name << " in " << path;
    return Section();
}

std::string SectionBytes(const std::string& path, const std::string& name) {
    std::string dump = path + "." + name + ".bin";
    std::string copy = path + ".dumpcopy";
    // objcopy writes an output file even when only dumping; keep it away from the image.
    // The ARM tools know only 32-bit ELF; the host's objcopy reads a 64-bit one when told its
    // format.
    std::string head = testutil::ReadFile(path).substr(0, 6);
    std::vector<std::string> argv = {"arm-none-eabi-objcopy"};
    // Byte 4 of the ELF identification is the class (2 means 64-bit) and byte 5 is the data
    // encoding (2 means big-endian). A file shorter than six bytes stays with the ARM tool.
    if (head.size() == 6 && head[4] == 2)
        argv = {"objcopy", "-I", head[5] == 2 ? "elf64-big" : "elf64-little"};
    argv.insert(argv.end(), {"--dump-section", name + "=" + dump, path, copy});
    if (!Run(argv))
        return "";
    std::string bytes = testutil::ReadFile(dump);
    // Both the dumped bytes and objcopy's throwaway output copy are deleted once read.
    std::remove(dump.c_str());
    std::remove(copy.c_str());
    return bytes;
}

void ExpectReadersClean(const std::string& path) {
    testutil::RunResult readelf = testutil::RunProgram({"readelf", "-a", path});
    EXPECT_EQ(readelf.status, 0) << path;
    EXPECT_EQ(readelf.err, "") << "readelf -a " << path;
    // The ARM tools know only 32-bit ELF; a 64-bit image goes to the host's objdump.
    std::string head = testutil::ReadFile(path).substr(0, 5);
    // Only the class byte matters here, because objdump reads either byte order without being
    // told.
    std::string objdumpTool =
        head.size() == 5 && head[4] == 2 ? "objdump" : "arm-none-eabi-objdump";
    testutil::RunResult objdump = testutil::RunProgram({objdumpTool, "-h", path});
    EXPECT_EQ(objdump.status, 0) << path;
    EXPECT_EQ(objdump.err, "") << objdumpTool << " -h " << path;
}

} // namespace armimage
