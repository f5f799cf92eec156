// Malformed and unusable inputs given to the built binary: every command must end with a clear
// message and status 1, leave every input byte-identical and leave no output or temporary file.
//
// To cover another command, add a row to COMMANDS; to cover another kind of bad input, add a
// row to INPUTS (or to the output and key tables below).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/testutil.h"

namespace {

using testutil::TempDir;

// Placeholders in the argument lists, replaced by paths inside the test's directory.
const char IN[] = "@IN@";
const char OUT[] = "@OUT@";

struct Command {
    const char* name;
    std::vector<std::string> args;
    bool writesOutput; // takes @OUT@
    // The command's own message for an image it cannot open, instead of the reason; null when
    // it reports the reason.
    const char* imageMessage;
    // Its message for an input that is a directory.
    const char* directoryMessage;
};

const Command COMMANDS[] = {
    {"allocation", {"-A", IN}, false, nullptr, "is a directory"},
    {"codeshare", {"-R", IN, "@SYMS@", "GCC", "--output", OUT}, true, nullptr, "is a directory"},
    {"merge in place", {"-M", IN, "@SECOND@"}, false, nullptr, "is a directory"},
    {"merge", {"-M", IN, "@SECOND@", "--output", OUT}, true, nullptr, "is a directory"},
    {"sign in place", {"-S", IN}, false, nullptr, "is a directory"},
    {"sign", {"-S", IN, "--output", OUT}, true, nullptr, "is a directory"},
    {"patch", {"-P", IN, "--output", OUT}, true, nullptr, "is a directory"},
};

std::string Fixture(const std::string& name) {
    return testutil::ReadFile(testutil::FixtureDir() + "/" + name);
}

void Put32(std::string& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        image[offset + i] = static_cast<char>(value >> (8 * i));
}

uint32_t Get32(const std::string& image, size_t offset) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t{static_cast<uint8_t>(image[offset + i])} << (8 * i);
    return value;
}

uint16_t Get16(const std::string& image, size_t offset) {
    return static_cast<uint16_t>(static_cast<uint8_t>(image[offset]) |
                                 static_cast<uint8_t>(image[offset + 1]) << 8);
}

// Field offsets of the ELF32 little-endian header of sample.elf.
constexpr size_t E_PHOFF = 28;
constexpr size_t E_SHOFF = 32;
constexpr size_t E_SHENTSIZE = 46;
constexpr size_t E_SHNUM = 48;

// Every section name offset pointed far past the end of the section-name table.
std::string NamesOutOfRange(std::string image) {
    const uint32_t shoff = Get32(image, E_SHOFF);
    const uint16_t size = Get16(image, E_SHENTSIZE);
    for (uint16_t i = 1; i < Get16(image, E_SHNUM); ++i)
        Put32(image, shoff + i * size, 0x00FFFF00u + i);
    return image;
}

struct BadInput {
    const char* name;
    std::function<std::string(const std::string& sample)> make;
    const char* message; // expected in the error output
    // When not empty: the only commands the row applies to, each with its own message.
    std::map<std::string, std::string> only;
};

const BadInput INPUTS[] = {
    {"empty file", [](const std::string&) { return std::string(); }, "is not an ELF file", {}},
    {"cut inside the identification",
     [](const std::string& s) { return s.substr(0, 10); },
     "is not an ELF file",
     {}},
    {"cut inside the file header",
     [](const std::string& s) { return s.substr(0, 40); },
     "is not an ELF file",
     {}},
    {"cut after the file header",
     [](const std::string& s) { return s.substr(0, 60); },
     "is truncated or damaged",
     {}},
    {"cut in the middle",
     [](const std::string& s) { return s.substr(0, s.size() / 2); },
     "is truncated or damaged",
     {}},
    {"cut one byte short",
     [](const std::string& s) { return s.substr(0, s.size() - 1); },
     "is truncated or damaged",
     {}},
    {"wrong magic",
     [](const std::string& s) {
         std::string image = s;
         image[1] = 'X';
         return image;
     },
     "is not an ELF file",
     {}},
    {"section headers past the end",
     [](const std::string& s) {
         std::string image = s;
         Put32(image, E_SHOFF, static_cast<uint32_t>(s.size() + 0x1000));
         return image;
     },
     "section header table lies outside the file",
     {}},
    {"program headers past the end",
     [](const std::string& s) {
         std::string image = s;
         Put32(image, E_PHOFF, static_cast<uint32_t>(s.size() + 0x1000));
         return image;
     },
     "program header table lies outside the file",
     {}},
    {"segment bytes past the end",
     [](const std::string& s) {
         std::string image = s;
         Put32(image, Get32(s, E_PHOFF) + 16, 0x7FFFFFF0); // p_filesz of the first segment
         return image;
     },
     "segment 0 lies outside the file",
     {}},
    // Names that cannot be read leave the sections nameless; commands that need a section or
    // symbol by name fail, the others work by address as for any image without those names.
    {"section names out of range",
     NamesOutOfRange,
     "",
     {{"codeshare", ".symtab section not found"}, {"patch", "no symbols __kv_memory_N_start"}}},
};

// A directory holding the inputs of one run; remembers them to compare afterwards.
class Workspace {
public:
    Workspace() {
        Add("second.elf", Fixture("second.elf"));
        Add("syms.txt", "main\nk_table\n");
        Add("key.txt", "00112233445566778899aabbccddeeff");
        Add("iv.txt", "0102030405060708090a0b0c0d0e0f10");
    }

    void Add(const std::string& name, const std::string& bytes) {
        testutil::WriteFile(m_dir / name, bytes);
        m_files[name] = bytes;
    }

    std::string Path(const std::string& name) const { return m_dir / name; }

    std::vector<std::string> Args(const std::vector<std::string>& pattern, const std::string& in,
                                  const std::string& out) const {
        std::vector<std::string> args;
        for (const std::string& word : pattern) {
            if (word == IN)
                args.push_back(in);
            else if (word == OUT)
                args.push_back(out);
            else if (word.size() > 2 && word.front() == '@' && word.back() == '@')
                args.push_back(m_dir / KnownName(word));
            else
                args.push_back(word);
        }
        return args;
    }

    // Every input is byte-identical and nothing else appeared.
    void ExpectUntouched(const std::vector<std::string>& alsoPresent = {}) const {
        std::vector<std::string> expected = alsoPresent;
        for (const auto& file : m_files)
            expected.push_back(file.first);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(testutil::ListDir(m_dir.path()), expected);
        for (const auto& file : m_files)
            EXPECT_TRUE(testutil::ReadFile(m_dir / file.first) == file.second)
                << file.first << " changed";
    }

private:
    static std::string KnownName(const std::string& placeholder) {
        static const std::map<std::string, std::string> names = {{"@SYMS@", "syms.txt"},
                                                                 {"@SECOND@", "second.elf"},
                                                                 {"@KEY@", "key.txt"},
                                                                 {"@IV@", "iv.txt"}};
        return names.at(placeholder);
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_files;
};

// The tool reports fatal errors on standard output, a few parser errors on standard error.
void ExpectFailure(const testutil::RunResult& run, const std::string& message) {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string text = run.out + run.err;
    EXPECT_NE(text.find(message), std::string::npos) << "expected \"" << message << "\" in:\n"
                                                     << text;
}

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

TEST(BadInput, MalformedImagesAreRefused) {
    const std::string sample = Fixture("sample.elf");
    for (const BadInput& input : INPUTS) {
        for (const Command& command : COMMANDS) {
            if (!input.only.empty() && input.only.count(command.name) == 0)
                continue;
            SCOPED_TRACE(std::string(input.name) + " / " + command.name);
            Workspace ws;
            ws.Add("in.elf", input.make(sample));
            const auto run =
                testutil::RunFwpost(ws.Args(command.args, ws.Path("in.elf"), ws.Path("out.elf")));
            ExpectFailure(run, !input.only.empty()    ? input.only.at(command.name)
                               : command.imageMessage ? command.imageMessage
                                                      : input.message);
            ws.ExpectUntouched();
        }
    }
}

TEST(BadInput, DirectoryAsInputIsRefused) {
    for (const Command& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        Workspace ws;
        ASSERT_EQ(::mkdir(ws.Path("dir.elf").c_str(), 0755), 0);
        const auto run =
            testutil::RunFwpost(ws.Args(command.args, ws.Path("dir.elf"), ws.Path("out.elf")));
        ExpectFailure(run, command.directoryMessage);
        ws.ExpectUntouched({"dir.elf"});
    }
}

TEST(BadInput, UnreadableInputIsRefused) {
    if (RunningAsRoot())
        GTEST_SKIP() << "file permissions do not stop root";
    for (const Command& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        Workspace ws;
        ws.Add("in.elf", Fixture("sample.elf"));
        ASSERT_EQ(::chmod(ws.Path("in.elf").c_str(), 0), 0);
        const auto run =
            testutil::RunFwpost(ws.Args(command.args, ws.Path("in.elf"), ws.Path("out.elf")));
        ::chmod(ws.Path("in.elf").c_str(), 0644);
        ExpectFailure(run, "in.elf");
        ws.ExpectUntouched();
    }
}

TEST(BadInput, OutputInMissingDirectoryIsRefused) {
    for (const Command& command : COMMANDS) {
        if (!command.writesOutput)
            continue;
        SCOPED_TRACE(command.name);
        Workspace ws;
        ws.Add("in.elf", Fixture("sample.elf"));
        const auto run = testutil::RunFwpost(
            ws.Args(command.args, ws.Path("in.elf"), ws.Path("missing/out.elf")));
        ExpectFailure(run, "missing/out.elf");
        ws.ExpectUntouched();
    }
}

TEST(BadInput, OutputInReadOnlyDirectoryIsRefused) {
    if (RunningAsRoot())
        GTEST_SKIP() << "directory permissions do not stop root";
    for (const Command& command : COMMANDS) {
        if (!command.writesOutput)
            continue;
        SCOPED_TRACE(command.name);
        Workspace ws;
        ws.Add("in.elf", Fixture("sample.elf"));
        ASSERT_EQ(::mkdir(ws.Path("ro").c_str(), 0555), 0);
        const auto run =
            testutil::RunFwpost(ws.Args(command.args, ws.Path("in.elf"), ws.Path("ro/out.elf")));
        ExpectFailure(run, "ro/out.elf");
        EXPECT_TRUE(testutil::ListDir(ws.Path("ro")).empty());
        ws.ExpectUntouched({"ro"});
    }
}

// Commands that read a key and an initialisation vector from text files.
const Command KEYED_COMMANDS[] = {
    {"sign",
     {"-S", IN, "SHA256", "--encrypt", "AES-128-CBC", "--key", "@KEY@", "--iv", "@IV@", "--output",
      OUT},
     true,
     nullptr,
     nullptr},
    {"patch",
     {"-P", IN, "--encrypt", "AES-128-CBC", "--key", "@KEY@", "--iv", "@IV@", "--output", OUT},
     true,
     nullptr,
     nullptr},
};

struct BadKey {
    const char* name;
    const char* file; // key.txt or iv.txt
    std::string bytes;
    const char* message;
};

const BadKey KEYS[] = {
    {"empty key", "key.txt", "", "Invalid key length for cipher"},
    {"binary key", "key.txt",
     std::string("\x00\xff\x10\x80\x01\x02\x03\x04", 8) + std::string(24, '\xee'),
     "does not hold plain ASCII text"},
    {"empty IV", "iv.txt", "", "wrong length of initialization vector"},
    {"binary IV", "iv.txt", std::string("\xff\xfe\x00\x80", 4) + std::string(28, '\x01'),
     "does not hold plain ASCII text"},
};

TEST(BadInput, EmptyOrBinaryKeyFilesAreRefused) {
    for (const BadKey& key : KEYS) {
        for (const Command& command : KEYED_COMMANDS) {
            SCOPED_TRACE(std::string(key.name) + " / " + command.name);
            Workspace ws;
            ws.Add("in.elf", Fixture("sample.elf"));
            ws.Add(key.file, key.bytes);
            const auto run =
                testutil::RunFwpost(ws.Args(command.args, ws.Path("in.elf"), ws.Path("out.elf")));
            ExpectFailure(run, key.message);
            ws.ExpectUntouched();
        }
    }
}

} // namespace
