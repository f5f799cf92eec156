#pragma once

// Output of the commands that report on an image (-I/--info, -C/--verify).

#include <string>

namespace fwpost {
namespace report {

// Ends the program with status 1 and the message. With --json the message goes to standard
// error, so that standard output never holds anything but the JSON object.
[[noreturn]] void Fail(bool json, const wchar_t* format, ...);

// Writes the JSON text and a line end on standard output.
void PrintJson(const std::string& text);

// A CRC stored least significant byte first, given as its file bytes in hex ("fd4b"), shown as
// its value with the byte order named: "0x4bfd (little-endian bytes fd4b)". Other text is
// returned as it is.
std::string LittleEndianCrcText(const std::string& fileBytes);

} // namespace report
} // namespace fwpost
