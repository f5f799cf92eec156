/*
 * Writes the assembly and linker script into the temporary directory, runs the cross assembler and
 * linker on them and returns the image path. The other two functions build assembler text and
 * distinctive byte runs for such sources.
 */
#include "helpers/armlink.h"

#include <cstdio>

namespace testutil {

std::string LinkArmImage(const TempDir& dir, const std::string& name, const std::string& assembly,
                         const std::string& script, std::string* error) {
    const std::string source = dir / (name + ".s");
    const std::string object = dir / (name + ".o");
    const std::string ldScript = dir / (name + ".ld");
    const std::string image = dir / name;
    WriteFile(source, assembly);
    WriteFile(ldScript, script);
    // --fatal-warnings turns any assembler warning into a failure. error must be non-null, because
    // both failure paths write to it.
    RunResult as = RunProgram({"arm-none-eabi-as", "-mcpu=cortex-m4", "-mthumb", "--fatal-warnings",
                               "-o", object, source});
    if (as.status != 0) {
        *error = "as: " + as.out + as.err;
        return "";
    }
    // Overlapping load addresses are wanted by some tests, so the linker must not refuse them.
    RunResult ld = RunProgram(
        {"arm-none-eabi-ld", "-n", "--no-check-sections", "-T", ldScript, "-o", image, object});
    if (ld.status != 0) {
        *error = "ld: " + ld.out + ld.err;
        return "";
    }
    return image;
}

// Sixteen bytes go on each directive line, so {0x01, 0x02} gives "    .byte 0x01, 0x02" plus a
// newline. An empty vector gives just the newline.
std::string AsmBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0)
            text += i == 0 ? "    .byte " : "\n    .byte ";
        else
            text += ", ";
        char number[8];
        std::snprintf(number, sizeof number, "0x%02X", bytes[i]);
        text += number;
    }
    return text + "\n";
}

std::vector<uint8_t> PatternBytes(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8) * 13);
    return bytes;
}

} // namespace testutil
