// -I/--info: what an image holds for the device, as a table for a person or as one JSON object.
#include "cmd/commands.h"

#include "elf/elfxx.h"
#include "elf/kvnames.h"
#include "map/svgmap.h"
#include "support/outputfile.h"
#include "verify/kvinspect.h"
#include "verify/kvreport.h"
#include "verify/kvverify.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace fwpost {
namespace cmd {

using inspect::Hex;
using inspect::HexValue;
using inspect::Image;
using Json = nlohmann::ordered_json;

namespace {

// HexValue at width 8, matching the table's 0x%08llx columns.
std::string Addr(uint64_t v) {
    return "0x" + HexValue(v, 8);
}

// Bytes of the memory that the image's segments fill.
uint64_t UsedBytes(const Image& image, const inspect::Memory& m) {
    // Each loaded run is clipped to [m.start, m.start + m.length). Example: memory 0x1000 of
    // length 0x1000 and a run at 0xF00 of 0x200 bytes give from 0x1000, to 0x1100, so 0x100 bytes
    // are used.
    uint64_t used = 0;
    const uint64_t end = m.start + m.length;
    for (const auto& run : image.Loaded().Runs()) {
        const uint64_t from = std::max(run.first, m.start);
        const uint64_t to = std::min<uint64_t>(run.first + run.second.size(), end);
        // A run wholly outside the memory gives to <= from and adds nothing.
        if (to > from)
            used += to - from;
    }
    return used;
}

struct SectionFacts {
    bool present = false;
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
};

SectionFacts ReadSection(const Image& image, const std::string& name) {
    SectionFacts s;
    s.present = image.Section(name, s.bytes, s.address);
    return s;
}

// The image's facts as JSON; the table is printed from the same object.
Json Collect(const Image& image, const std::string& file, uint8_t fill) {
    Json doc;
    doc["file"] = file;

    Json memories = Json::array();
    int index = 0;
    for (const inspect::Memory& m : image.Memories()) {
        const uint64_t used = UsedBytes(image, m);
        // A zero-length memory reports 0% instead of dividing by zero.
        const double percent =
            m.length == 0 ? 0.0 : static_cast<double>(used) * 100.0 / static_cast<double>(m.length);
        // The percent is rounded to two decimals: 12.345 becomes 1234.5 + 0.5, truncated to 1235,
        // then 12.35.
        memories.push_back(Json{
            {"index", index++},
            {"start", m.start},
            {"length", m.length},
            {"row_size", m.rowSize},
            {"used", used},
            {"percent", static_cast<double>(static_cast<int64_t>(percent * 100.0 + 0.5)) / 100.0}});
    }
    doc["memories"] = memories;

    uint64_t v = 0;
    uint64_t w = 0;
    // A missing symbol becomes JSON null, which the table prints as "-".
    doc["app_id"] = image.Symbol(SYM_NAME_APP_ID, v) ? Json(v) : Json(nullptr);
    doc["product_id"] = image.Symbol(SYM_NAME_PRODUCT_ID, v) ? Json(v) : Json(nullptr);
    // Both the start and the length symbol are needed; either one alone gives null.
    doc["verify_range"] =
        image.Symbol(SYM_NAME_APP_VERIFY_START, v) && image.Symbol(SYM_NAME_APP_VERIFY_LEN, w)
            ? Json{{"start", v}, {"length", w}}
            : Json(nullptr);

    SectionFacts s = ReadSection(image, SEC_NAME_APP_SIGNATURE);
    // first_bytes holds at most the first 16 bytes, fewer for a shorter section.
    doc["signature"] =
        s.present ? Json{{"address", s.address},
                         {"size", s.bytes.size()},
                         {"first_bytes", Hex(s.bytes.data(), std::min<size_t>(16, s.bytes.size()))}}
                  : Json(nullptr);

    // Computed once with the given fill byte and shared by the checksum entry and the meta entry.
    const uint32_t checksum = verify::WindowChecksum(image, fill);
    s = ReadSection(image, binforge::elf::CHECKSUM_SECTION);
    // The entry needs at least 2 stored bytes. It compares the first two bytes with the low 16
    // bits of the computed checksum, written as 4 hex digits.
    doc["checksum"] = s.present && s.bytes.size() >= 2
                          ? Json{{"address", s.address},
                                 {"size", s.bytes.size()},
                                 {"stored", Hex(s.bytes.data(), 2)},
                                 {"computed", HexValue(checksum & 0xFFFF, 4)}}
                          : Json(nullptr);
    s = ReadSection(image, binforge::elf::META_SECTION);
    // Needs 12 bytes. Bytes 2..5 are read big-endian as a base, bytes 8..11 are the stored value,
    // and the computed value is checksum + base with 32-bit wraparound. Example: bytes 2..5 = 00
    // 00 10 00 and checksum 0x1234 give 0x00002234.
    if (s.present && s.bytes.size() >= 12) {
        const uint32_t base = uint32_t{s.bytes[2]} << 24 | uint32_t{s.bytes[3]} << 16 |
                              uint32_t{s.bytes[4]} << 8 | s.bytes[5];
        doc["meta"] = Json{{"address", s.address},
                           {"size", s.bytes.size()},
                           {"stored", Hex(s.bytes.data() + 8, 4)},
                           {"computed", HexValue(checksum + base, 8)}};
    } else {
        doc["meta"] = nullptr;
    }

    s = ReadSection(image, SEC_NAME_BTLDR_META);
    // The section and both symbols must be present. The address and length shown come from the
    // symbols, not the section header.
    if (s.present && image.Symbol(SYM_NAME_BTLDR_META_START, v) &&
        image.Symbol(SYM_NAME_BTLDR_META_LEN, w)) {
        // The length is cut to 32 bits before it is compared with the section's size.
        const uint32_t length = static_cast<uint32_t>(w);
        Json b{{"address", v}, {"length", w}};
        // The stored CRC is the 4 bytes just before `length`, counted from the section's start.
        // Example: length 64 takes bytes 60..63. A length under 4 or beyond the section's bytes
        // gives null.
        b["stored_crc"] = length >= 4 && length <= s.bytes.size()
                              ? Json(Hex(s.bytes.data() + length - 4, 4))
                              : Json(nullptr);
        doc["boot_metadata"] = b;
    } else {
        doc["boot_metadata"] = nullptr;
    }

    // TOC and RTOC share one shape, with the stored CRC taken from the section's last 2 bytes.
    for (const auto& t :
         {std::make_pair("toc", SEC_NAME_TOC_PART2), std::make_pair("rtoc", SEC_NAME_RTOC_PART2)}) {
        s = ReadSection(image, t.second);
        doc[t.first] =
            s.present ? Json{{"address", s.address},
                             {"size", s.bytes.size()},
                             {"stored_crc", s.bytes.size() >= 2
                                                ? Json(Hex(s.bytes.data() + s.bytes.size() - 2, 2))
                                                : Json(nullptr)}}
                      : Json(nullptr);
    }
    return doc;
}

// A stored CRC: its value, with the byte order of its file bytes named.
std::string CrcText(const Json& j) {
    // A null CRC (section too short or length out of range) prints as "-".
    return j.is_string() ? fwpost::report::LittleEndianCrcText(j.get<std::string>()) : "-";
}

void PrintTable(const Json& doc) {
    // Every line is read back from doc, so the table and the JSON cannot disagree.
    std::string out = "File: " + doc["file"].get<std::string>() + "\n";
    char line[160];
    // An image without memory symbols gets a single line instead of an empty table.
    if (doc["memories"].empty()) {
        out += "Memories: none (no __kv_memory_N_* symbols)\n";
    } else {
        out += "Memories:\n";
        std::snprintf(line, sizeof line, "  %-6s %-10s %-10s %-8s %-10s %7s\n", "Memory", "Start",
                      "Length", "Row size", "Used", "Used %");
        out += line;
        for (const Json& m : doc["memories"]) {
            // The fixed 160-byte buffer truncates, rather than overruns, an unusually long row.
            std::snprintf(line, sizeof line, "  %-6d 0x%08llx 0x%08llx %-8llu %-10llu %6.2f%%\n",
                          m["index"].get<int>(), m["start"].get<unsigned long long>(),
                          m["length"].get<unsigned long long>(),
                          m["row_size"].get<unsigned long long>(),
                          m["used"].get<unsigned long long>(), m["percent"].get<double>());
            out += line;
        }
    }
    // Used for the app and product ids, either of which may be null.
    auto value = [](const Json& j) {
        return j.is_null() ? std::string("-") : "0x" + HexValue(j.get<uint64_t>(), 8);
    };
    out += "App id:         " + value(doc["app_id"]) + "\n";
    out += "Product id:     " + value(doc["product_id"]) + "\n";
    const Json& r = doc["verify_range"];
    out += "Verify range:   " +
           (r.is_null() ? std::string("-")
                        : Addr(r["start"].get<uint64_t>()) + ", " +
                              std::to_string(r["length"].get<uint64_t>()) + " bytes") +
           "\n";
    const Json& s = doc["signature"];
    out += "Signature:      " +
           (s.is_null() ? std::string("-")
                        : std::string(SEC_NAME_APP_SIGNATURE) + " at " +
                              Addr(s["address"].get<uint64_t>()) + ", " +
                              std::to_string(s["size"].get<uint64_t>()) + " bytes, first bytes " +
                              s["first_bytes"].get<std::string>()) +
           "\n";
    const Json& c = doc["checksum"];
    out += "Checksum:       " +
           (c.is_null() ? std::string("-")
                        : std::string(binforge::elf::CHECKSUM_SECTION) + " stored " +
                              c["stored"].get<std::string>() + ", image gives " +
                              c["computed"].get<std::string>()) +
           "\n";
    const Json& m = doc["meta"];
    out += "Meta:           " +
           (m.is_null() ? std::string("-")
                        : std::string(binforge::elf::META_SECTION) + " stored " +
                              m["stored"].get<std::string>() + ", image gives " +
                              m["computed"].get<std::string>()) +
           "\n";
    const Json& b = doc["boot_metadata"];
    out += "Boot metadata:  " +
           (b.is_null() ? std::string("-")
                        : Addr(b["address"].get<uint64_t>()) + ", " +
                              std::to_string(b["length"].get<uint64_t>()) + " bytes, stored CRC " +
                              CrcText(b["stored_crc"])) +
           "\n";
    for (const char* t : {"toc", "rtoc"}) {
        const Json& x = doc[t];
        // The key picks the label; both labels are padded to the same column as the other rows.
        std::string label = std::string(t) == "toc" ? "TOC:            " : "RTOC:           ";
        out += label +
               (x.is_null() ? std::string("-")
                            : Addr(x["address"].get<uint64_t>()) + ", " +
                                  std::to_string(x["size"].get<uint64_t>()) +
                                  " bytes, stored CRC " + CrcText(x["stored_crc"])) +
               "\n";
    }
    // bin_files exists only when ShowImageInfo added it for --bin; an empty list still prints a
    // line.
    if (doc.contains("bin_files")) {
        out += "Binary files:   ";
        if (doc["bin_files"].empty())
            out += "- (no memory holds data)\n";
        for (size_t i = 0; i < doc["bin_files"].size(); ++i) {
            const Json& f = doc["bin_files"][i];
            // Lines after the first are indented to sit under the first file name.
            out += std::string(i == 0 ? "" : "                ") + f["name"].get<std::string>() +
                   ": memory " + std::to_string(f["memory"].get<uint64_t>()) + ", start " +
                   Addr(f["start"].get<uint64_t>()) + ", " +
                   std::to_string(f["length"].get<uint64_t>()) + " bytes\n";
        }
    }
    // The whole table is converted and printed in one call.
    binforge::print_out(binforge::str_to_wstr(out));
}

// The facts of the memory map: the memories and ranges as the JSON reports them, and every
// section whose bytes reach the device, where the device holds them.
map::MapFacts MapOf(const Image& image, const Json& doc) {
    // Memories are copied from doc, so the picture shows the same rounded percent as the table and
    // the JSON.
    map::MapFacts facts;
    facts.file = doc["file"].get<std::string>();
    for (const Json& m : doc["memories"]) {
        map::MemoryFact f;
        f.index = m["index"].get<int>();
        f.start = m["start"].get<uint64_t>();
        f.length = m["length"].get<uint64_t>();
        f.rowSize = m["row_size"].get<uint64_t>();
        f.used = m["used"].get<uint64_t>();
        f.percent = m["percent"].get<double>();
        facts.memories.push_back(f);
    }
    const Json& r = doc["verify_range"];
    if (!r.is_null())
        facts.ranges.push_back(
            {"verify range", r["start"].get<uint64_t>(), r["length"].get<uint64_t>()});
    // The window means something only to an image that stores the checksum.
    if (!doc["checksum"].is_null() || !doc["meta"].is_null())
        facts.ranges.push_back(
            {"checksum window", verify::CHECKSUM_WINDOW_START, verify::CHECKSUM_WINDOW_LENGTH});

    const std::string stored[] = {SEC_NAME_APP_SIGNATURE,      binforge::elf::CHECKSUM_SECTION,
                                  binforge::elf::META_SECTION, SEC_NAME_TOC_PART2,
                                  SEC_NAME_RTOC_PART2,         SEC_NAME_BTLDR_META};
    // Device settings that the HEX file carries by name, allocated or not.
    const std::string settings[] = {binforge::elf::FLASHPROT_SECTION,
                                    binforge::elf::CHIPPROT_SECTION};
    // A section is drawn when it is loaded, holds stored values, or is a device setting; anything
    // else is skipped.
    for (const inspect::FileSection& s : image.FileSections()) {
        const bool isStored =
            std::find(std::begin(stored), std::end(stored), s.name) != std::end(stored);
        const bool isSetting =
            std::find(std::begin(settings), std::end(settings), s.name) != std::end(settings);
        if (!s.loaded && !isStored && !isSetting)
            continue;
        map::SectionFact f;
        f.name = s.name;
        // A loaded section is placed at its load address, where the device holds its bytes; the
        // others at their own address.
        f.address = s.loaded ? s.loadAddress : s.address;
        f.size = s.size;
        // STORED takes precedence over the flags; among the flags, executable is tested before
        // writable.
        if (isStored)
            f.kind = map::SectionKind::STORED;
        else if (s.flags & SHF_EXECINSTR)
            f.kind = map::SectionKind::CODE;
        else if (s.flags & SHF_WRITE)
            f.kind = map::SectionKind::DATA_COPY;
        else
            f.kind = map::SectionKind::READ_ONLY;
        facts.sections.push_back(f);
    }
    return facts;
}

// Writes the picture through a working file, so that a failure leaves nothing under the name.
void WriteMap(const CommandLine& cl, const map::MapFacts& facts) {
    const std::string svg = map::DrawMemoryMap(facts);
    binforge::OutputFile output;
    binforge::KvErr err = output.Open(cl.m_svgFile);
    if (err.IsOK())
        err = output.Write(svg.data(), svg.size());
    if (err.IsOK())
        err = output.Commit();
    // report::Fail formats the error as JSON or text according to cl.m_json; Explain adds detail
    // to the OutputFile error.
    if (!err.IsOK())
        report::Fail(cl.m_json, L"ERROR: cannot write the memory map %ls: %ls",
                     cl.m_svgFile.c_str(), output.Explain(err.m_message).c_str());
}

} // namespace

void ShowImageInfo(const CommandLine& cl) {
    const std::wstring& fileName = cl.m_inputs[0];
    Image image(fileName);
    // A load failure is reported in the chosen format before any facts are collected.
    binforge::KvErr err = image.Load();
    if (!err.IsOK())
        report::Fail(cl.m_json, L"ERROR: cannot read %ls: %ls", fileName.c_str(),
                     err.m_message.c_str());
    // The fill byte reaches WindowChecksum, so the computed checksum and meta values depend on it.
    Json doc = Collect(image, binforge::wstr_to_str(fileName), cl.m_fillByte);
    if (!cl.m_binFile.empty()) {
        // What --bin would write: shown only when asked for.
        std::vector<verify::ExpectedBinary> bins;
        // Only ExpectedBinaries' figures are shown; nothing is written for --bin here.
        err = verify::ExpectedBinaries(image, cl.m_binFile, bins);
        if (!err.IsOK())
            report::Fail(cl.m_json, L"ERROR: %ls", err.m_message.c_str());
        Json files = Json::array();
        for (const verify::ExpectedBinary& b : bins)
            files.push_back(Json{{"name", binforge::wstr_to_str(b.name)},
                                 {"memory", b.memory},
                                 {"start", b.start},
                                 {"length", b.length}});
        doc["bin_files"] = files;
    }
    // The picture first: when it cannot be written, nothing else is reported.
    if (!cl.m_svgFile.empty())
        WriteMap(cl, MapOf(image, doc));
    // error_handler_t::replace substitutes invalid UTF-8 in strings, such as a file name, instead
    // of throwing. ensure_ascii false keeps other characters as they are.
    if (cl.m_json)
        report::PrintJson(doc.dump(2, ' ', false, Json::error_handler_t::replace));
    else
        PrintTable(doc);
}

} // namespace cmd
} // namespace fwpost
