// Signed and merged images read by the tools that consume them. Layouts that ordinary images do
// not have (an overlay, thread-local data with a build-id note, an exception index, code that runs
// from RAM, a call across more than the reach of a branch) are compiled and linked by the ARM
// cross tools at test time, then signed and merged; binutils, elfutils and python3-intelhex must
// see in the output what fwpost itself says it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helpers/armimage.h"
#include "helpers/testutil.h"

namespace {

using testutil::FixtureDir;
using testutil::Lines;
using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// The device: flash with the signature block at its end, RAM, and the memory symbols the HEX
// writer reads. The checksum and metadata sections go to the device regions (not loaded).
const char MEMORY_SCRIPT[] = R"(
__kv_memory_0_start = 0x10000000; __kv_memory_0_length = 0x00100000; __kv_memory_0_row_size = 0x200;
MEMORY { FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 0x8000
         SIG (r) : ORIGIN = 0x10008000, LENGTH = 0x100
         RAM (rwx) : ORIGIN = 0x38000000, LENGTH = 0x10000 }
__kv_app_verify_start = ORIGIN(FLASH);
__kv_app_verify_length = LENGTH(FLASH);
ENTRY(Reset_Handler)
)";

const char COMMON_SOURCE[] = R"(
__attribute__((section(".kv_app_signature"), used)) const unsigned char signature[256];
int data_word = 0x12345678;
int bss_word;
void __aeabi_unwind_cpp_pr0(void) {}
void __aeabi_unwind_cpp_pr1(void) {}
)";

struct Layout {
    const char* name;
    const char* source;   // C, added to COMMON_SOURCE
    const char* sections; // linker SECTIONS body, before the common tail
    std::vector<std::string> flags;
};

const char SECTIONS_TAIL[] = R"(
  .data : { *(.data*) } > RAM AT > FLASH
  .bss : { *(.bss*) *(COMMON) } > RAM
  .kv_app_signature : { KEEP(*(.kv_app_signature)) } > SIG
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
)";

const Layout LAYOUTS[] = {
    {"overlay",
     R"(
__attribute__((section(".ov1"), used)) const unsigned ov1[4] = {0x11111111, 0x11111112, 0x11111113, 0x11111114};
__attribute__((section(".ov2"), used)) const unsigned ov2[6] = {0x22222221, 0x22222222, 0x22222223, 0x22222224, 0x22222225, 0x22222226};
void Reset_Handler(void) { bss_word = data_word; for (;;) ; }
)",
     R"(
  .text : { *(.text*) } > FLASH
  OVERLAY : NOCROSSREFS { .ov1 { KEEP(*(.ov1)) } .ov2 { KEEP(*(.ov2)) } } > RAM AT > FLASH
)",
     {}},
    {"thread-local data and a build-id note",
     R"(
__thread int tls_counter = 0x5a5a5a5a;
__thread int tls_zero;
void *__aeabi_read_tp(void) { return (void *)0x38000000; }
void Reset_Handler(void) { bss_word = tls_counter + tls_zero + data_word; for (;;) ; }
)",
     R"(
  .text : { *(.text*) } > FLASH
  .note.gnu.build-id : { *(.note.gnu.build-id) } > FLASH
  .tdata : { *(.tdata*) } > RAM AT > FLASH
  .tbss : { *(.tbss*) } > RAM
)",
     {"-Wl,--build-id"}},
    {"exception index and code in RAM",
     R"(
__attribute__((section(".ramfunc"), noinline)) int in_ram(int x) { return x * 3 + data_word; }
void Reset_Handler(void) { bss_word = in_ram(bss_word); for (;;) ; }
)",
     R"(
  .text : { *(.text*) } > FLASH
  .ARM.extab : { *(.ARM.extab*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  .ramcode : { *(.ramfunc) } > RAM AT > FLASH
)",
     {"-funwind-tables"}},
};

// Compiles and links a layout into dir/name; "" with a test failure when a tool refuses.
std::string Build(const TempDir& dir, const std::string& name, const std::string& source,
                  const std::string& script, const std::vector<std::string>& flags) {
    const std::string c = dir / (name + ".c");
    const std::string ld = dir / (name + ".ld");
    const std::string elf = dir / name;
    WriteFile(c, source);
    WriteFile(ld, script);
    std::vector<std::string> argv{"arm-none-eabi-gcc",
                                  "-mcpu=cortex-m33",
                                  "-mthumb",
                                  "-O1",
                                  "-nostdlib",
                                  "-ffreestanding",
                                  "-T",
                                  ld,
                                  "-o",
                                  elf,
                                  c};
    argv.insert(argv.end(), flags.begin(), flags.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0 ? elf : "";
}

std::string BuildLayout(const TempDir& dir, const Layout& layout) {
    return Build(dir, "app.elf", std::string(COMMON_SOURCE) + layout.source,
                 std::string(MEMORY_SCRIPT) + "SECTIONS\n{\n" + layout.sections + SECTIONS_TAIL +
                     "}\n",
                 layout.flags);
}

// A second application for merging: its own flash block and RAM.
std::string BuildSecond(const TempDir& dir) {
    return Build(dir, "second.elf",
                 "const unsigned table[8] = {1, 2, 3, 4, 5, 6, 7, 8};\n"
                 "int counter = 7;\n"
                 "int second_entry(void) { return counter + (int)table[3]; }\n",
                 "__kv_memory_0_start = 0x10000000; __kv_memory_0_length = 0x00100000;\n"
                 "__kv_memory_0_row_size = 0x200;\n"
                 "ENTRY(second_entry)\n"
                 "MEMORY { FLASH (rx) : ORIGIN = 0x10040000, LENGTH = 0x1000\n"
                 "         RAM (rwx) : ORIGIN = 0x38008000, LENGTH = 0x1000 }\n"
                 "SECTIONS {\n"
                 "  .text2 : { *(.text*) *(.rodata*) } > FLASH\n"
                 "  .data2 : { *(.data*) } > RAM AT > FLASH\n"
                 "  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.ARM.exidx*) }\n"
                 "}\n",
                 {});
}

// Load address of every section with contents, as objdump reads the image.
std::map<std::string, uint64_t> LoadAddresses(const std::string& elf) {
    std::map<std::string, uint64_t> lmas;
    for (const armimage::Section& s : armimage::Sections(elf)) {
        if (s.Has("LOAD"))
            lmas[s.name] = s.lma;
    }
    return lmas;
}

// python3-intelhex reads both HEX files (it refuses one that gives an address twice) and checks
// that every byte objcopy's HEX holds inside flash is the same in fwpost's.
const char COMPARE_HEX[] = R"(
import sys
from intelhex import IntelHex
ours = IntelHex(sys.argv[1])
theirs = IntelHex(sys.argv[2])
lo, hi = int(sys.argv[3], 16), int(sys.argv[4], 16)
count = 0
for start, end in theirs.segments():
    for a in range(max(start, lo), min(end, hi)):
        count += 1
        if ours[a] != theirs[a]:
            print("differs at 0x%08X: fwpost 0x%02X, objcopy 0x%02X" % (a, ours[a], theirs[a]))
            sys.exit(1)
print("compared", count)
)";

void ExpectHexMatchesObjcopy(const TempDir& dir, const std::string& elf, const std::string& hex) {
    const std::string script = dir / "compare_hex.py";
    WriteFile(script, COMPARE_HEX);
    const std::string theirs = dir / "objcopy.hex";
    RunResult o = RunProgram({"arm-none-eabi-objcopy", "-O", "ihex", elf, theirs});
    ASSERT_EQ(o.status, 0) << o.err;
    // The system's python3, where python3-intelhex is installed.
    RunResult r = RunProgram({"/usr/bin/python3", script, hex, theirs, "10000000", "10100000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("compared 0"), std::string::npos) << "objcopy wrote no flash bytes";
}

// Findings of eu-elflint, without the file name in front.
std::set<std::string> ElflintFindings(const std::string& elf) {
    RunResult r = RunProgram({"eu-elflint", "--gnu-ld", elf});
    std::set<std::string> findings;
    for (const std::string& line : Lines(r.out + r.err)) {
        if (!line.empty() && line.find("No errors") == std::string::npos)
            findings.insert(line);
    }
    return findings;
}

// What the rebuilt headers are known to make elflint say: the segment of a zero-initialised
// section has no file offset, and the layout puts such a section at the offset of the section
// after it, so elflint cannot match them up. Anything else is new.
bool DocumentedFinding(const std::string& line) {
    static const char* const KNOWN[] = {
        "alloc flag set but section not in any loaded segment",
        "is writable but contains no writable sections",
        "has type NOBITS but is read from the file in segment",
    };
    for (const char* known : KNOWN) {
        if (line.find(known) != std::string::npos)
            return true;
    }
    return false;
}

void ExpectNoNewElflintFindings(const std::string& input, const std::string& output) {
    const std::set<std::string> before = ElflintFindings(input);
    for (const std::string& finding : ElflintFindings(output)) {
        if (before.count(finding) == 0) {
            EXPECT_TRUE(DocumentedFinding(finding)) << "new eu-elflint finding: " << finding;
        }
    }
}

struct Scheme {
    const char* what;
    std::vector<std::string> sign;
    std::vector<std::string> verify;
};

std::vector<Scheme> Schemes(const TempDir& keys) {
    const std::string priv = keys / "rsa.pem";
    const std::string pub = keys / "rsa.pub.pem";
    if (!testutil::FileExists(priv)) {
        EXPECT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:2048", "-out", priv})
                      .status,
                  0);
        EXPECT_EQ(RunProgram({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}).status, 0);
    }
    return {
        {"CRC", {"CRC"}, {"CRC"}},
        {"SHA256", {"SHA256"}, {"SHA256"}},
        {"RSA",
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", priv},
         {"SHA256", "--encrypt", "RSASSA-PKCS", "--key", pub}},
    };
}

// Everything the readers must agree on, for one output of sign or merge.
void ExpectReadersAgree(const TempDir& dir, const std::string& input, const std::string& output,
                        const std::string& hex, const std::vector<std::string>& verifyWords) {
    // Every section keeps the load address binutils gave it before (GDB loads by these).
    const std::map<std::string, uint64_t> before = LoadAddresses(input);
    const std::map<std::string, uint64_t> after = LoadAddresses(output);
    for (const auto& [name, lma] : before) {
        auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name << " is no longer loaded";
        EXPECT_EQ(found->second, lma) << name;
    }
    ExpectHexMatchesObjcopy(dir, output, hex);
    ExpectNoNewElflintFindings(input, output);
    std::vector<std::string> args{"-C", output};
    args.insert(args.end(), verifyWords.begin(), verifyWords.end());
    args.insert(args.end(), {"--hex", hex});
    RunResult v = RunFwpost(args);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST(ToolReaders, SignedAndMergedLayoutsReadTheSameEverywhere) {
    TempDir keys;
    const std::vector<Scheme> schemes = Schemes(keys);
    for (const Layout& layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        const std::string input = BuildLayout(dir, layout);
        const std::string second = BuildSecond(dir);
        ASSERT_FALSE(input.empty());
        ASSERT_FALSE(second.empty());
        for (const Scheme& scheme : schemes) {
            SCOPED_TRACE(scheme.what);
            const std::string output = dir / "signed.elf";
            const std::string hex = dir / "signed.hex";
            std::vector<std::string> args{"-S", input};
            args.insert(args.end(), scheme.sign.begin(), scheme.sign.end());
            args.insert(args.end(), {"--output", output, "--hex", hex});
            RunResult s = RunFwpost(args);
            ASSERT_EQ(s.status, 0) << s.out << s.err;
            ExpectReadersAgree(dir, input, output, hex, scheme.verify);

            // Signing the signed image again changes nothing it loads.
            const std::string again = dir / "again.elf";
            args = {"-S", output};
            args.insert(args.end(), scheme.sign.begin(), scheme.sign.end());
            args.insert(args.end(), {"--output", again});
            ASSERT_EQ(RunFwpost(args).status, 0);
            EXPECT_EQ(LoadAddresses(again), LoadAddresses(output));

            // The signed image merged with a second application.
            const std::string merged = dir / "merged.elf";
            const std::string mergedHex = dir / "merged.hex";
            RunResult m = RunFwpost({"-M", output, second, "--output", merged, "--hex", mergedHex});
            ASSERT_EQ(m.status, 0) << m.out << m.err;
            ExpectReadersAgree(dir, output, merged, mergedHex, scheme.verify);
        }
        // The unsigned image merges too (an overlay does not collide with itself).
        const std::string merged = dir / "merged_unsigned.elf";
        const std::string mergedHex = dir / "merged_unsigned.hex";
        RunResult m = RunFwpost({"-M", input, second, "--output", merged, "--hex", mergedHex});
        ASSERT_EQ(m.status, 0) << m.out << m.err;
        ExpectReadersAgree(dir, input, merged, mergedHex, {});
    }
}

TEST(ToolReaders, BrokenHeaderRebuildIsCaughtBeforeAnythingIsWritten) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the header-shifting library cannot be preloaded ahead of the ASan runtime";
#endif
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the shim cannot be preloaded ahead of the ASan runtime";
#else
    TempDir dir;
    const std::string input = BuildLayout(dir, LAYOUTS[0]);
    const std::string second = BuildSecond(dir);
    ASSERT_FALSE(input.empty());
    const std::string original = ReadFile(input);
    const std::string shim = std::string("LD_PRELOAD=") + SHIFTPHDR_SHIM;
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"sign", {"-S", input, "--output", dir / "out.elf", "--hex", dir / "out.hex"}},
        {"sign in place", {"-S", input, "--hex", dir / "out.hex"}},
        {"merge", {"-M", input, second, "--output", dir / "out.elf", "--hex", dir / "out.hex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = testutil::ListDir(dir.path());
        std::vector<std::string> argv{"env", shim, testutil::FwpostBin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("would load other bytes than its input at 0x"), std::string::npos)
            << r.out;
        EXPECT_EQ(testutil::ListDir(dir.path()), before) << "a file was written";
        EXPECT_EQ(ReadFile(input), original);
    }
    // Without the shim the same commands succeed: the shim is what the check caught.
    EXPECT_EQ(RunFwpost(cases[0].args).status, 0);
    EXPECT_EQ(RunFwpost(cases[2].args).status, 0);
#endif
}

TEST(ToolReaders, ChecksumOrMetadataInsideFlashIsRefused) {
    struct Case {
        const char* what;
        const char* place; // where the section goes
        const char* name;
    };
    const Case cases[] = {
        {"checksum in flash", "0x10010000", ".kvchecksum"},
        {"metadata in flash", "0x10010000", ".kvmeta"},
        {"metadata in the window, outside the memory", "0x100F0000", ".kvmeta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string source = std::string(COMMON_SOURCE) + "__attribute__((section(\"" +
                                   c.name +
                                   "\"), used)) const unsigned char block[12] = {1};\n"
                                   "void Reset_Handler(void) { for (;;) ; }\n";
        // A memory that ends below the window's end, so the window alone is tested as well.
        std::string memory = MEMORY_SCRIPT;
        memory.replace(memory.find("__kv_memory_0_length = 0x00100000"),
                       sizeof "__kv_memory_0_length = 0x00100000" - 1,
                       "__kv_memory_0_length = 0x00020000");
        const std::string input =
            Build(dir, "app.elf", source,
                  memory + "SECTIONS\n{\n  .text : { *(.text*) } > FLASH\n  " + c.name + " " +
                      c.place + " : { KEEP(*(" + c.name + ")) }\n" + SECTIONS_TAIL + "}\n",
                  {});
        ASSERT_FALSE(input.empty());
        const std::string second = BuildSecond(dir);
        ASSERT_FALSE(second.empty());
        const std::vector<std::string> before = testutil::ListDir(dir.path());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-S", input, "--output", dir / "out.elf", "--hex",
                                       dir / "out.hex"},
              std::vector<std::string>{"-M", input, second, "--output", dir / "out.elf"}}) {
            RunResult r = RunFwpost(args);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(std::string("section ") + c.name + " at 0x"), std::string::npos)
                << r.out;
            EXPECT_EQ(testutil::ListDir(dir.path()), before);
        }
    }
}

// Code share across more than a branch reaches: a provider's function in RAM at 0x38000100,
// called from a consumer in flash at 0x10000000 (640 MiB away), so the linker inserts a veneer.
// Booted on an emulated Cortex-M33 (QEMU mps2-an505), the call must arrive and return; the same
// file without the function type gives an ARM-state veneer, which faults on a Thumb-only core.
TEST(ToolReaders, FarCallThroughSharedCodeBootsInQemu) {
    TempDir dir;
    const std::string provider =
        Build(dir, "provider.elf",
              "__attribute__((section(\".ramcode\"), used, noinline)) int provider_triple(int x)\n"
              "{ return 3 * x; }\n",
              "ENTRY(provider_triple)\n"
              "SECTIONS { .ramcode 0x38000100 : { KEEP(*(.ramcode)) }\n"
              "  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.ARM.exidx*) } }\n",
              {});
    ASSERT_FALSE(provider.empty());
    WriteFile(dir / "syms.txt", "provider_triple\n");
    RunResult r = RunFwpost({"-R", provider, dir / "syms.txt", "GCC", "--output", dir / "share.s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string shared = ReadFile(dir / "share.s");
    ASSERT_NE(shared.find(".type provider_triple, %function\n"), std::string::npos) << shared;
    std::string untyped;
    for (const std::string& line : Lines(shared))
        if (line.find(".type") == std::string::npos)
            untyped += line + "\n";
    WriteFile(dir / "untyped.s", untyped);

    // Semihosting ends the run: status 0 when the call returned the right value, 1 otherwise
    // and from every fault handler.
    const std::string consumer =
        "int provider_triple(int x);\n"
        "static void semihost_exit(unsigned reason) {\n"
        "    register unsigned r0 __asm__(\"r0\") = 0x18;\n"
        "    register unsigned r1 __asm__(\"r1\") = reason;\n"
        "    __asm__ volatile(\"bkpt 0xab\" : : \"r\"(r0), \"r\"(r1) : \"memory\");\n"
        "    for (;;) ;\n"
        "}\n"
        "void Fault_Handler(void) { semihost_exit(0x20023); }\n"
        "void Reset_Handler(void) { semihost_exit(provider_triple(14) == 42 ? 0x20026 : 0x20023); "
        "}\n"
        "__attribute__((section(\".vectors\"), used)) void (*const vectors[16])(void) = {\n"
        "    (void (*)(void))0x38008000, Reset_Handler, Fault_Handler, Fault_Handler,\n"
        "    Fault_Handler, Fault_Handler, Fault_Handler, 0, 0, 0, 0, Fault_Handler,\n"
        "    Fault_Handler, 0, Fault_Handler, Fault_Handler};\n";
    const std::string script =
        "ENTRY(Reset_Handler)\n"
        "SECTIONS { .vectors 0x10000000 : { KEEP(*(.vectors)) }\n"
        "  .text : { *(.text*) }\n"
        "  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.ARM.exidx*) } }\n";
    struct Case {
        const char* what;
        std::string share;
        const char* veneer; // the veneer's first instruction, as objdump shows it
        int status;
    };
    const Case cases[] = {
        {"typed as fwpost writes it", dir / "share.s", "ldr.w\tpc, [pc]", 0},
        {"without the type", dir / "untyped.s", "ldr\tpc, [pc, #-4]", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Build(dir, "consumer.elf", consumer, script, {c.share});
        ASSERT_FALSE(image.empty());
        RunResult d = RunProgram({"arm-none-eabi-objdump", "-d", image});
        EXPECT_NE(d.out.find("<__provider_triple_veneer>:"), std::string::npos) << d.out;
        EXPECT_NE(d.out.find(c.veneer), std::string::npos) << d.out;
        RunResult q = RunProgram({"timeout", "-k", "10", "60", "qemu-system-arm", "-M",
                                  "mps2-an505", "-display", "none", "-serial", "null", "-monitor",
                                  "none", "-semihosting-config", "enable=on,target=native",
                                  "-kernel", image, "-device", "loader,file=" + provider});
        EXPECT_EQ(q.status, c.status) << q.out << q.err;
    }
}

} // namespace
