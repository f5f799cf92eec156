#pragma once

// What -I/--info and -C/--verify read from an image, gathered by code of their own: the
// verifier must not share the writers' composition of ranges, rows and windows, or a fault
// there would check itself. Only the ELF model (sections, symbols, segment bytes) is shared.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "elf/elfxx.h"
#include "support/kverr.h"

namespace fwpost {
namespace inspect {

// Bytes at addresses, held as runs that neither overlap nor touch. A write replaces what was
// there before, as a later record or segment does in device memory.
class SparseBytes {
public:
    void Write(uint64_t address, const uint8_t* bytes, size_t count);
    void Write(uint64_t address, const std::vector<uint8_t>& bytes) {
        Write(address, bytes.data(), bytes.size());
    }
    bool Get(uint64_t address, uint8_t& value) const;
    uint64_t Size() const;
    const std::map<uint64_t, std::vector<uint8_t>>& Runs() const { return m_runs; }

private:
    std::map<uint64_t, std::vector<uint8_t>> m_runs; // start address -> bytes
};

// The first place where a file's bytes and the image's differ, or found == false.
struct Difference {
    bool found = false;
    uint64_t address = 0;
    bool inFirst = false;
    bool inSecond = false;
    uint8_t first = 0;
    uint8_t second = 0;
    uint64_t count = 1; // length of the run that only one side holds
};

// One segment that puts file bytes into device memory, with those bytes.
struct Segment {
    uint64_t address = 0; // load (physical) address
    uint64_t size = 0;    // file size
    std::vector<uint8_t> bytes;
    bool nested = false; // an exception index over bytes a loadable segment holds
};

// A section with bytes in the file, at its own address and, when a device segment carries its
// bytes, at the address the device holds them.
struct FileSection {
    std::string name;
    uint64_t address = 0; // section header address
    uint64_t size = 0;
    uint64_t flags = 0;
    bool loaded = false;      // allocated, and inside the file bytes of a device segment
    uint64_t loadAddress = 0; // where the first such segment puts its bytes
};

struct Memory {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t rowSize = 0;
};

// The image as the commands read it: segments in table order, memories, and lookups.
class Image {
public:
    explicit Image(const std::wstring& fileName) : m_file(fileName) {}
    // Opens the file read-only and loads every loadable segment's file bytes.
    binforge::KvErr Load();

    const binforge::elf::KvElfFile& File() const { return m_file; }
    uint64_t FileSize() const { return m_fileSize; }
    const std::vector<Segment>& Segments() const { return m_segments; }
    // Memories 0, 1, ... up to the first incomplete set of __kv_memory_N_* symbols.
    const std::vector<Memory>& Memories() const { return m_memories; }

    bool Symbol(const std::string& name, uint64_t& value) const;
    // The section's bytes (zeros where it has no file contents) and address; false when the
    // image has no such section.
    bool Section(const std::string& name, std::vector<uint8_t>& bytes, uint64_t& address) const;
    // Every section that holds file bytes (not SHT_NOBITS, not empty), in table order.
    std::vector<FileSection> FileSections() const;
    // Device memory: every segment's bytes at its load address, later segments winning.
    const SparseBytes& Loaded() const { return m_loaded; }

private:
    binforge::elf::KvElfFile m_file;
    uint64_t m_fileSize = 0;
    std::vector<Segment> m_segments;
    std::vector<Memory> m_memories;
    SparseBytes m_loaded;
};

// Segment types whose file bytes reach the device: PT_LOAD and the Arm exception index.
bool IsDeviceSegment(uint32_t type);

// Bit-at-a-time CRCs, written apart from the signing code's table-driven ones.
uint32_t Crc32c(const uint8_t* bytes, size_t count);
uint16_t Crc16CcittFalse(const uint8_t* bytes, size_t count);

std::string Hex(const uint8_t* bytes, size_t count);
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}
// Lower-case hex of a value in `digits` digits.
std::string HexValue(uint64_t value, int digits);

} // namespace inspect
} // namespace fwpost
