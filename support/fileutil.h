#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace binforge {

// Writes the two upper-case hex digits of `value` at buf[pos] and buf[pos + 1].
void WriteHex8(char* buf, uint32_t pos, uint8_t value);
uint32_t SwapEndian32(uint32_t value);

// Whole-buffer I/O: short only at end of file; -1 on failure (EINTR is retried).
ssize_t readfd(int fd, void* buf, size_t count);
ssize_t writefd(int fd, const void* buf, size_t count);

uint32_t RoundToMultiple(uint32_t value, uint32_t multiple, bool upwards);

bool file_exists(const std::wstring& name);
bool file_rename(const std::wstring& from, const std::wstring& to);
bool file_delete(const std::wstring& name);
bool file_copy(const std::wstring& from, const std::wstring& to, bool replaceTarget);

// Produces `target` under the name target + ".tmp" and moves it into place only when complete.
void GenerateInTempFile(const std::wstring& target,
                        const std::function<void(const std::wstring&)>& produce);

// Replaces the extension after the last dot of the last path component, or appends one.
std::wstring ReplaceExtension(std::wstring path, const std::wstring& extension);

} // namespace binforge
