#pragma once

// File and byte helpers: whole reads and writes, names, renames, number formatting.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace binforge {

class OutputFile;

// Writes the two upper-case hex digits of `value` at buf[pos] and buf[pos + 1].
void WriteHex8(char* buf, uint32_t pos, uint8_t value);
uint32_t SwapEndian32(uint32_t value);

// Whole-buffer I/O: short only at end of file; -1 on failure (EINTR is retried).
ssize_t readfd(int fd, void* buf, size_t count);
ssize_t writefd(int fd, const void* buf, size_t count);

// Asks the kernel to back [data, data + size) with huge pages where it can. Page faults dominate
// the cost of first touching a buffer of tens of MiB; untouched memory only. Harmless to skip.
void PreferHugePages(void* data, size_t size);
// `bytes` becomes `count` copies of `value`, in memory that prefers huge pages.
void AssignLarge(std::vector<uint8_t>& bytes, size_t count, uint8_t value);

uint32_t RoundToMultiple(uint32_t value, uint32_t multiple, bool upwards);

bool file_exists(const std::wstring& name);
bool file_rename(const std::wstring& from, const std::wstring& to);
bool file_delete(const std::wstring& name);
bool file_copy(const std::wstring& from, const std::wstring& to, bool replaceTarget);

// True when both names exist and are the same file (device and inode), links followed.
bool SameExistingFile(const std::wstring& a, const std::wstring& b);

// Removes an output of a failed run, so that it cannot pass for a result: the regular file the
// name leads to, links followed under the rule of OutputFile. A device, FIFO, directory,
// descriptor or another user's link stays.
void RemoveStaleOutput(const std::wstring& name);

// Produces `target` through an OutputFile: `produce` writes the working file (by its name or
// descriptor) and reports its own failures through errx; the output is then put in place.
// Any failure ends the program with status 1; the working file never remains.
void GenerateInTempFile(const std::wstring& target,
                        const std::function<void(OutputFile&)>& produce);

// Replaces the extension after the last dot of the last path component, or appends one.
std::wstring ReplaceExtension(std::wstring path, const std::wstring& extension);

// The file that the binary of memory `memory` goes to, for the writer and the checker alike:
// `file` itself when the image gives one binary, otherwise `file` without its extension, "-",
// the memory index and ".bin".
std::wstring BinaryFileName(const std::wstring& file, size_t memory, bool several);

} // namespace binforge
