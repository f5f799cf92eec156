// Command-line behaviour of the built binary: stdout, stderr and exit status, stream by stream.
#include "cli/commandline.h"
#include "helpers/testutil.h"
#include "support/fileutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

std::string Usage() {
    return ReadFile(std::string(FIXTURE_SRC_DIR) + "/../data/usage.txt");
}

const std::string HEX32 = "00112233445566778899aabbccddeeff";
const std::string HEX16 = "0011223344556677";
const std::string HEX48 = HEX32 + HEX16;
#define KEY_LINE_END_HINT                                                                          \
    "hint: the key file ends with a line end, which counts as part of its text; write it "         \
    "without one, e.g. printf %s KEY > key.txt\n"
const std::string PEM = "-----BEGIN PRIVATE KEY-----\nSECRETSECRET\n-----END PRIVATE KEY-----\n";

// Files every case may name; parsing reads key and IV files only.
void MakeFiles(const TempDir& d) {
    WriteFile(d / "a.elf", "A");
    WriteFile(d / "b.elf", "B");
    WriteFile(d / "c.elf", "C");
    WriteFile(d / "k32.txt", HEX32);
    WriteFile(d / "k33.txt", HEX32 + "\n");
    WriteFile(d / "k31crlf.txt", HEX32.substr(1) + "\r\n");
    WriteFile(d / "iv33.txt", HEX32 + "\n");
    WriteFile(d / "k16.txt", HEX16);
    WriteFile(d / "k48.txt", HEX48);
    WriteFile(d / "iv32.txt", HEX32);
    WriteFile(d / "iv31.txt", HEX32.substr(1));
    WriteFile(d / "any.txt", "whatever length\n");
    WriteFile(d / "k.pem", PEM);
    WriteFile(d / "syms.txt", "main\n");
}

enum class Out { USAGE, NONE, EXACT };

struct ParseCase {
    std::vector<std::string> args;
    int status;
    Out outKind;
    std::string out; // exact stdout when outKind is EXACT
    std::string err; // exact stderr
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "fwpost";
    for (const auto& a : c.args)
        *os << ' ' << a;
}

class ParseErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseErrors, StreamsAndStatus) {
    const ParseCase& c = GetParam();
    TempDir d;
    MakeFiles(d);
    auto r = RunFwpost(c.args, d.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    switch (c.outKind) {
    case Out::USAGE:
        EXPECT_EQ(r.out, Usage());
        break;
    case Out::NONE:
        EXPECT_EQ(r.out, "");
        break;
    case Out::EXACT:
        EXPECT_EQ(r.out, c.out);
        break;
    }
    // A parse error never creates or removes a file.
    EXPECT_EQ(testutil::ListDir(d.path()).size(), 14u);
}

const ParseCase kParseCases[] = {
    {{}, 0, Out::USAGE, "", ""},
    {{"-h"}, 0, Out::USAGE, "", ""},
    {{"-H"}, 0, Out::USAGE, "", ""},
    {{"--help"}, 0, Out::USAGE, "", ""},
    {{"--help", "extra"}, 1, Out::USAGE, "", "Expected 0 argument(s) for --help but got 1\n"},
    {{"-v", "x"}, 1, Out::USAGE, "", "Expected 0 argument(s) for -v but got 1\n"},
    {{"-X"}, 1, Out::USAGE, "", "Unrecognized command: -X\n"},
    {{"-A"}, 1, Out::USAGE, "", "Expected 1 argument(s) for -A but got 0\n"},
    {{"-A", "x.elf", "--hex", "h.hex"},
     1,
     Out::USAGE,
     "",
     "Expected 1 argument(s) for -A but got 3\n"},
    {{"-M", "a.elf"}, 1, Out::USAGE, "", "Expected at least 2 elf file arguments for -M/--merge\n"},
    {{"-M", "a.elf", "--output", "o.elf", "b.elf"},
     1,
     Out::USAGE,
     "",
     "Expected at least 2 elf file arguments for -M/--merge\n"},
    {{"-S"}, 1, Out::USAGE, "", "Expected an elf file as input for -S/--sign\n"},
    {{"-S", "--output", "x"}, 1, Out::USAGE, "", "Expected an elf file as input for -S/--sign\n"},
    {{"-P"}, 1, Out::USAGE, "", "Expected at least 1 elf file argument for -P/--patch\n"},
    {{"-R", "a.elf", "syms.txt"},
     1,
     Out::USAGE,
     "",
     "Expected at least 3 arguments (elf file, symbol file, toolchain) for -R/--codeshare\n"},
    // Signing schemes.
    {{"-S", "a.elf", "FOO"}, 1, Out::USAGE, "", "Unrecognized hash algorithm: FOO\n"},
    {{"-S", "a.elf", "sha256"},
     1,
     Out::USAGE,
     "",
     "Unrecognized hash algorithm: sha256\nhint: hash words are upper case; write SHA256\n"},
    {{"-S", "a.elf", "Sha512_256"},
     1,
     Out::USAGE,
     "",
     "Unrecognized hash algorithm: Sha512_256\nhint: hash words are upper case; write "
     "SHA512_256\n"},
    {{"-S", "a.elf", "HMAC", "--key", "any.txt"},
     1,
     Out::EXACT,
     "Error: must specify a hash algorithm after HMAC\n",
     ""},
    {{"-S", "a.elf", "HMAC"},
     1,
     Out::EXACT,
     "Error: must specify a hash algorithm after HMAC\n",
     ""},
    {{"-S", "a.elf", "HMAC", "CRC", "--key", "any.txt"},
     1,
     Out::EXACT,
     "HMAC does not support the CRC hash algorithm\n",
     ""},
    {{"-S", "a.elf", "HMAC", "SHA256"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key is required when using --encrypt or HMAC\n"},
    {{"-S", "a.elf", "CMAC-AES-128", "--key", "k33.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: Invalid key length for cipher: expected 32 hex digits, but got "
     "33\n" KEY_LINE_END_HINT},
    {{"-P", "a.elf", "--encrypt", "AES-128-ECB", "--key", "k31crlf.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: Invalid key length for cipher: expected 32 hex digits, but got "
     "33\n" KEY_LINE_END_HINT},
    {{"-S", "a.elf", "CMAC-AES-256", "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: Invalid key length for cipher: expected 64 hex digits, but got 32\n"},
    {{"-S", "a.elf", "CMAC-AES-128", "--key", "k32.txt", "--encrypt", "AES-128-ECB"},
     1,
     Out::USAGE,
     "",
     "ERROR: --encrypt is not supported for this command.\n"},
    {{"-S", "a.elf", "CMAC-AES-128", "--key", "k32.txt", "--iv", "iv32.txt"},
     1,
     Out::EXACT,
     "ERROR: HMAC/CMAC do not support initialization vectors\n",
     ""},
    {{"-S", "a.elf", "SHA256", "--encrypt", "ECC", "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: ECC cipher not supported at this time\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "AES-128-XTS"},
     1,
     Out::USAGE,
     "",
     "Unrecognized encryption algorithm: AES-128-XTS\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "aes-128-cbc", "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "Unrecognized encryption algorithm: aes-128-cbc\nhint: cipher words are upper case; write "
     "AES-128-CBC\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "Rsassa-Pkcs", "--key", "k.pem"},
     1,
     Out::USAGE,
     "",
     "Unrecognized encryption algorithm: Rsassa-Pkcs\nhint: cipher words are upper case; write "
     "RSASSA-PKCS\n"},
    {{"-P", "a.elf", "--encrypt", "aes-128-xts", "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "Unrecognized encryption algorithm: aes-128-xts\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "DES-ECB", "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: Invalid key length for cipher: expected 16 hex digits, but got 32\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "TDES-ECB"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key is required when using --encrypt or HMAC\n"},
    {{"-S", "a.elf", "SHA256", "--iv", "iv32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key is required when using --encrypt or HMAC\n"
     "ERROR: --encrypt is required when using CMAC or when an initialization vector is "
     "provided\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "AES-128-CBC", "--key", "k32.txt", "--iv", "iv31.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: wrong length of initialization vector for chosen cipher. Expected 32 hex characters, "
     "but got 31\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "AES-128-CBC", "--key", "k32.txt", "--iv", "iv33.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: wrong length of initialization vector for chosen cipher. Expected 32 hex characters, "
     "but got 33\nhint: the initialization vector file ends with a line end, which counts as part "
     "of its text; write it without one, e.g. printf %s KEY > key.txt\n"},
    {{"-S", "a.elf", "SHA256", "--key", "k32.txt"},
     1,
     Out::EXACT,
     "No encryption type specified, but a key was given\n",
     ""},
    {{"-S", "a.elf", "SHA256", "--key", "pkcs11:token=fw;object=k"},
     1,
     Out::EXACT,
     "No encryption type specified, but a key was given\n",
     ""},
    {{"-S", "a.elf", "SHA256", "--key", "missing.txt", "--encrypt", "AES-128-ECB"},
     1,
     Out::USAGE,
     "",
     "Failed to open input file missing.txt: No such file or directory\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "RSASSA-PKCS", "--key", "missing.pem"},
     1,
     Out::EXACT,
     "ERROR: could not find key file \"missing.pem\"\n",
     ""},
    {{"-S", "a.elf", "SHA256", "--key"},
     1,
     Out::EXACT,
     "ERROR: --key option only accepts one argument\n",
     ""},
    {{"-S", "a.elf", "SHA256", "--key", "k32.txt", "k16.txt"},
     1,
     Out::EXACT,
     "ERROR: --key option only accepts one argument\n",
     ""},
    {{"-S", "a.elf", "CMAC-AES-128", "--encrypt"},
     1,
     Out::EXACT,
     "--encrypt requires an argument\n",
     ""},
    {{"-S", "a.elf", "--iv"}, 1, Out::EXACT, "--iv requires an argument\n", ""},
    {{"-M", "a.elf", "b.elf", "--hex"}, 1, Out::EXACT, "--hex requires an argument\n", ""},
    {{"-M", "a.elf", "b.elf", "--bogus"}, 1, Out::EXACT, "Unrecognized parameter: --bogus\n", ""},
    {{"-M", "a.elf", "b.elf", "--output=o.elf"},
     1,
     Out::EXACT,
     "Unrecognized parameter: --output=o.elf\nhint: give the value as the next argument, without "
     "'=': --output o.elf\n",
     ""},
    {{"-S", "a.elf", "--fill=0xFF"},
     1,
     Out::EXACT,
     "Unrecognized parameter: --fill=0xFF\nhint: give the value as the next argument, without "
     "'=': --fill 0xFF\n",
     ""},
    {{"-M", "a.elf", "b.elf", "--bogus=1"},
     1,
     Out::EXACT,
     "Unrecognized parameter: --bogus=1\n",
     ""},
    // Fill byte.
    {{"-M", "a.elf", "b.elf", "--fill"}, 1, Out::EXACT, "--fill requires an argument\n", ""},
    {{"-R", "a.elf", "syms.txt", "GCC", "--fill", "0xFF"},
     1,
     Out::USAGE,
     "",
     "ERROR: --fill is not supported for this command.\n"},
    {{"-A", "a.elf", "--fill", "0xFF"},
     1,
     Out::USAGE,
     "",
     "Expected 1 argument(s) for -A but got 3\n"},
    {{"-M", "a.elf", "b.elf", "--output", "o.elf", "-x"},
     1,
     Out::EXACT,
     "Unrecognized parameter: -x\n",
     ""},
    {{"-M", "a.elf", "a.elf"}, 1, Out::EXACT, "Detected duplicate input file: a.elf\n", ""},
    {{"-M", "a.elf", "b.elf", "a.elf", "a.elf"},
     1,
     Out::EXACT,
     "Detected duplicate input file: a.elf\n",
     ""},
    {{"-M", "a.elf", "b.elf", "--key", "k32.txt"},
     1,
     Out::EXACT,
     "No encryption type specified, but a key was given\n",
     ""},
    {{"-M", "a.elf", "b.elf", "--output", "x.elf", "--hex", "x.elf"},
     1,
     Out::USAGE,
     "",
     "ERROR: --output and --hex file names are the same\n"},
    {{"-M", "a.elf", "b.elf", "--output", "x.elf", "--hex", "h.hex", "--encrypt", "AES-128-ECB",
      "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key is not supported for this command.\nERROR: --encrypt is not supported for this "
     "command.\n"},
    // Patch options.
    {{"-P", "a.elf", "--fill", "0xFF", "--hex", "a.hex"},
     1,
     Out::USAGE,
     "",
     "ERROR: --hex is not supported for this command.\n"},
    {{"-P", "a.elf", "--encrypt", "AES-128-CBC", "--key", "k32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: --iv is required when using AES encryption\n"},
    {{"-P", "a.elf", "--encrypt", "AES-128-ECB", "--key", "k32.txt", "--iv", "iv32.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: chosen cipher does not support initialization vectors\n"},
    {{"-P", "a.elf", "--encrypt", "RSAES-PKCS", "--key", "k.pem"},
     1,
     Out::USAGE,
     "",
     "RSAES-PKCS cipher not supported with CMAC or for --patch command\n"},
    {{"-P", "a.elf", "--encrypt", "RSASSA-PKCS", "--key", "k.pem"},
     1,
     Out::USAGE,
     "",
     "RSASSA-PKCS cipher not supported with CMAC or for --patch command\n"},
    {{"-P", "a.elf", "--hex", "a.hex"},
     1,
     Out::USAGE,
     "",
     "ERROR: --hex is not supported for this command.\n"},
    // The passphrase's source only: a passphrase never goes on the command line.
    {{"-S", "a.elf", "SHA256", "--encrypt", "RSASSA-PKCS", "--key", "k.pem", "--key-pass",
      "pass:secret"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key-pass takes env:NAME or file:PATH\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "RSAES-PKCS", "--key", "k.pem", "--key-pass", "env:"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key-pass takes env:NAME or file:PATH\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "RSAES-PKCS", "--key", "k.pem", "--key-pass"},
     1,
     Out::EXACT,
     "--key-pass requires an argument\n",
     ""},
    {{"-S", "a.elf", "HMAC", "SHA256", "--key", "k32.txt", "--key-pass", "env:P"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key-pass is only used with the RSAES-PKCS and RSASSA-PKCS ciphers\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "AES-128-ECB", "--key", "k32.txt", "--key-pass",
      "file:any.txt"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key-pass is only used with the RSAES-PKCS and RSASSA-PKCS ciphers\n"},
    {{"-P", "a.elf", "--encrypt", "AES-128-ECB", "--key", "k32.txt", "--key-pass", "env:P"},
     1,
     Out::USAGE,
     "",
     "ERROR: --key-pass is not supported for this command.\n"},
    {{"-S", "a.elf", "SHA256", "--encrypt", "RSAES-PKCS", "--key", "k.pem", "--key-pass",
      "file:any.txt", "--output", "any.txt"},
     1,
     Out::EXACT,
     "ERROR: the output file \"any.txt\" is the same file as the passphrase file \"any.txt\"\n",
     ""},
    {{"-R", "a.elf", "syms.txt", "GCC", "--hex", "x.hex"},
     1,
     Out::USAGE,
     "",
     "ERROR: --hex is not supported for this command.\n"},
    // A scheme word after an option would otherwise be taken as an extra input and ignored.
    {{"-S", "a.elf", "--output", "o.elf", "SHA256"},
     1,
     Out::USAGE,
     "",
     "ERROR: unexpected argument \"SHA256\": the signing scheme must follow the input file "
     "directly\n"},
    {{"-S", "a.elf", "SHA256", "extra"},
     1,
     Out::USAGE,
     "",
     "ERROR: unexpected argument \"extra\": the signing scheme must follow the input file "
     "directly\n"},
    // Outputs must never replace an input.
    {{"-S", "a.elf", "--hex", "a.elf"},
     1,
     Out::EXACT,
     "ERROR: the --hex file \"a.elf\" is the same file as the output file \"a.elf\"\n",
     ""},
    {{"-S", "a.elf", "--hex", "./a.elf", "--output", "o.elf"},
     1,
     Out::EXACT,
     "ERROR: the --hex file \"./a.elf\" is the same file as the input file \"a.elf\"\n",
     ""},
    {{"-P", "a.elf", "--output", "a.elf"},
     1,
     Out::EXACT,
     "ERROR: the output file \"a.elf\" is the same file as the input file \"a.elf\"\n",
     ""},
    {{"-R", "a.elf", "syms.txt", "GCC", "--output", "./a.elf"},
     1,
     Out::EXACT,
     "ERROR: the output file \"./a.elf\" is the same file as the input file \"a.elf\"\n",
     ""},
    {{"-R", "a.elf", "syms.txt", "GCC", "--output", "syms.txt"},
     1,
     Out::EXACT,
     "ERROR: the output file \"syms.txt\" is the same file as the symbols file \"syms.txt\"\n",
     ""},
    {{"-M", "a.elf", "b.elf", "--hex", "b.elf"},
     1,
     Out::EXACT,
     "ERROR: the --hex file \"b.elf\" is the same file as the input file \"b.elf\"\n",
     ""},
    {{"-M", "a.elf", "b.elf", "--hex", "a.elf"},
     1,
     Out::EXACT,
     "ERROR: the --hex file \"a.elf\" is the same file as the output file \"a.elf\"\n",
     ""},
    {{"-P", "a.elf", "--encrypt", "AES-128-ECB", "--key", "k32.txt", "--output", "k32.txt"},
     1,
     Out::EXACT,
     "ERROR: the output file \"k32.txt\" is the same file as the key file \"k32.txt\"\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseErrors, ::testing::ValuesIn(kParseCases));

// Malformed or out-of-range fill values, for each command that takes one.
std::vector<ParseCase> BadFillCases() {
    std::vector<ParseCase> cases;
    const std::vector<std::vector<std::string>> commands = {
        {"-M", "a.elf", "b.elf"}, {"-S", "a.elf", "SHA256"}, {"-P", "a.elf"}};
    for (const char* value :
         {"256", "0x100", "0400", "-1", "+1", "", "0x", "0xFG", "08", "1e2", " 1", "1 ", "0b1",
          "99999999999999999999", "0x0000000000000100", "ff"}) {
        for (const auto& command : commands) {
            ParseCase c;
            c.args = command;
            c.args.insert(c.args.end(), {"--fill", value});
            c.status = 1;
            c.outKind = Out::USAGE;
            c.err = std::string("ERROR: invalid --fill value \"") + value +
                    "\": expected a byte value from 0 to 255\nhint: write it in decimal (255), "
                    "hexadecimal (0xFF) or octal (0377)\n";
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BadFill, ParseErrors, ::testing::ValuesIn(BadFillCases()));

TEST(ParseByteValue, NotationsAndLimits) {
    struct {
        const wchar_t* text;
        bool ok;
        int value;
    } cases[] = {
        {L"0", true, 0},           {L"00", true, 0},           {L"0x0", true, 0},
        {L"7", true, 7},           {L"255", true, 255},        {L"0xFF", true, 255},
        {L"0Xff", true, 255},      {L"0377", true, 255},       {L"0x5a", true, 0x5A},
        {L"0x00FF", true, 255},    {L"000377", true, 255},     {L"128", true, 128},
        {L"256", false, 0},        {L"0x100", false, 0},       {L"0400", false, 0},
        {L"", false, 0},           {L"0x", false, 0},          {L"-0", false, 0},
        {L"08", false, 0},         {L"12a", false, 0},         {L"\x0661", false, 0},
        {L"4294967551", false, 0}, {L"0x1000000FF", false, 0},
    };
    for (const auto& c : cases) {
        uint8_t v = 0x33;
        EXPECT_EQ(binforge::ParseByteValue(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 0x33) << c.text; // untouched on failure
    }
}

TEST(Version, PrintsNameVersionAndNotice) {
    for (const char* w : {"-v", "-V", "--version"}) {
        auto r = RunFwpost({w});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_GT(r.out.size(), 20u);
        EXPECT_EQ(r.out.substr(0, 16), "fwpost 1.0.0.62\n");
        EXPECT_NE(r.out.find("Copyright"), std::string::npos);
        EXPECT_EQ(r.out.back(), '\n');
    }
}

TEST(Usage, LineTwentySevenKeepsItsTrailingSpace) {
    std::string u = Usage();
    EXPECT_NE(u.find("\n<Cipher> (requires key): \n"), std::string::npos);
    // The text ends with its last line and one empty line.
    ASSERT_GT(u.size(), 3u);
    EXPECT_EQ(u.substr(u.size() - 2), "\n\n");
    EXPECT_NE(u[u.size() - 3], '\n');
}

// In-process parsing, for what the parser stores.
struct Parsed {
    fwpost::CommandLine cl;
    binforge::KvErrStatus status;
};

std::unique_ptr<Parsed> Parse(const TempDir& d, std::vector<std::string> args) {
    auto p = std::make_unique<Parsed>();
    std::vector<std::string> full{"fwpost"};
    for (auto& a : args)
        full.push_back(
            a.find(".txt") != std::string::npos || a.find(".pem") != std::string::npos ? d / a : a);
    std::vector<const char*> argv;
    for (auto& a : full)
        argv.push_back(a.c_str());
    p->status = p->cl.ReadArguments(static_cast<int>(argv.size()), argv.data());
    return p;
}

std::vector<std::wstring> W(std::initializer_list<const wchar_t*> l) {
    return {l.begin(), l.end()};
}

TEST(ParseValues, SignSchemes) {
    using namespace fwpost::cmd;
    TempDir d;
    MakeFiles(d);
    auto p = Parse(d, {"-S", "app.elf", "SHA256"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_action, binforge::SIGN);
    EXPECT_EQ(p->cl.m_hash, HashType::SHA256);
    EXPECT_EQ(p->cl.m_inputs, W({L"app.elf", L"SHA256"}));
    EXPECT_EQ(p->cl.m_outputFile, L"app.elf");

    p = Parse(d, {"-S", "app.elf", "HMAC", "SHA512_256", "--key", "any.txt"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_macType, SecureMacType::HMAC);
    EXPECT_EQ(p->cl.m_hash, HashType::SHA512_256);
    EXPECT_EQ(p->cl.m_key, L"whatever length\n"); // HMAC keys are not length-checked

    p = Parse(d, {"-S", "app.elf", "CMAC-AES-192", "--key", "k48.txt", "--hex", "o.hex"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_macType, SecureMacType::CMAC_AES_192);
    EXPECT_EQ(p->cl.m_cipher, CipherType::AES_192_CBC);
    EXPECT_EQ(p->cl.m_hexFile, L"o.hex");

    p = Parse(d, {"-S", "app.elf", "CRC", "--encrypt", "AES-128-CFB", "--key", "k32.txt", "--iv",
                  "iv32.txt", "--output", "s.elf"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_hash, HashType::CRC);
    EXPECT_EQ(p->cl.m_cipher, CipherType::AES_128_CFB);
    EXPECT_EQ(p->cl.m_key, std::wstring(HEX32.begin(), HEX32.end()));
    EXPECT_EQ(p->cl.m_iv, std::wstring(HEX32.begin(), HEX32.end()));
    EXPECT_EQ(p->cl.m_outputFile, L"s.elf");

    p = Parse(d, {"-S", "app.elf", "--output", "x.elf"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_hash, HashType::UNSPECIFIED);
    EXPECT_EQ(p->cl.m_inputs, W({L"app.elf"}));
}

TEST(ParseValues, RsaKeyIsTheFileNameInEitherOrder) {
    TempDir d;
    MakeFiles(d);
    const std::wstring pem = binforge::str_to_wstr(d / "k.pem");
    auto p = Parse(d, {"-S", "app.elf", "SHA256", "--encrypt", "RSASSA-PKCS", "--key", "k.pem"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_key, pem);
    p = Parse(d, {"-S", "app.elf", "SHA256", "--key", "k.pem", "--encrypt", "RSAES-PKCS"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_key, pem);
    EXPECT_EQ(p->cl.m_keyPass.kind, fwpost::crypto::PassSource::Kind::NONE);
}

TEST(ParseValues, KeyPassNamesWhereThePassphraseIs) {
    TempDir d;
    MakeFiles(d);
    auto p = Parse(d, {"-S", "app.elf", "SHA256", "--encrypt", "RSASSA-PKCS", "--key", "k.pem",
                       "--key-pass", "env:SIGN_PASS"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_keyPass.kind, fwpost::crypto::PassSource::Kind::ENV);
    EXPECT_EQ(p->cl.m_keyPass.name, L"SIGN_PASS");
    // The option may come before the cipher that needs it.
    p = Parse(d, {"-S", "app.elf", "SHA256", "--key-pass", "file:pass dir/p.secret", "--key",
                  "k.pem", "--encrypt", "RSAES-PKCS"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_keyPass.kind, fwpost::crypto::PassSource::Kind::FILE);
    EXPECT_EQ(p->cl.m_keyPass.name, L"pass dir/p.secret");
    EXPECT_EQ(p->cl.KeySources().pass.name, L"pass dir/p.secret");
}

// A "pkcs11:" key is named, not read: every keyed scheme takes it, no length is checked, and
// the PIN and module options come with it, for patch and verify too. A key file keeps its rules.
TEST(ParseValues, TokenKeysForEveryKeyedScheme) {
    TempDir d;
    MakeFiles(d);
    const std::string uri = "pkcs11:token=fw;object=k";
    const std::vector<std::vector<std::string>> accepted = {
        {"-S", "app.elf", "HMAC", "SHA256", "--key", uri, "--key-pass", "env:PIN"},
        {"-S", "app.elf", "CMAC-AES-256", "--key", uri, "--pkcs11-module", "/m.so"},
        {"-S", "app.elf", "SHA256", "--encrypt", "AES-128-CBC", "--key", uri, "--iv", "iv32.txt",
         "--key-pass", "env:PIN"},
        {"-P", "app.elf", "--encrypt", "TDES-ECB", "--key", uri, "--key-pass", "env:PIN",
         "--pkcs11-module", "/m.so"},
        {"-C", "app.elf", "CMAC-AES-128", "--key", uri, "--key-pass", "env:PIN", "--pkcs11-module",
         "/m.so"},
    };
    for (const auto& args : accepted) {
        auto p = Parse(d, args);
        EXPECT_EQ(p->status, binforge::KvErr::SUCCESS) << args[0] << " " << args[2];
        EXPECT_TRUE(p->cl.m_keyIsPkcs11Uri);
        EXPECT_EQ(p->cl.m_key, L"pkcs11:token=fw;object=k");
    }
    // Without a token key the options keep their old refusals.
    auto p = Parse(d, {"-P", "app.elf", "--encrypt", "AES-128-ECB", "--key", "k32.txt",
                       "--pkcs11-module", "/m.so"});
    EXPECT_EQ(p->status, binforge::KvErr::FAILURE);
    p = Parse(d, {"-S", "app.elf", "CMAC-AES-128", "--key", "k48.txt"});
    EXPECT_EQ(p->status, binforge::KvErr::FAILURE);
}

TEST(ParseValues, DefaultOutputsAndInputs) {
    TempDir d;
    MakeFiles(d);
    struct Case {
        std::vector<std::string> args;
        std::wstring output;
        std::vector<std::wstring> inputs;
    } cases[] = {
        {{"-P", "fw.elf"}, L"fw.kvacd2", {L"fw.elf"}},
        {{"-P", "dir.d/fw"}, L"dir.d/fw.kvacd2", {L"dir.d/fw"}},
        {{"-R", "fw.elf", "syms", "GCC"}, L"fw.s", {L"fw.elf", L"syms", L"GCC"}},
        {{"-M", "a.elf", "b.elf", "--output", "o.elf", "c.elf"},
         L"o.elf",
         {L"a.elf", L"b.elf", L"c.elf"}},
        {{"-M", "x.elf", "y.elf"}, L"x.elf", {L"x.elf", L"y.elf"}},
        {{"-M", "a.elf", "./a.elf"}, L"a.elf", {L"a.elf", L"./a.elf"}},
        {{"-A", "fw.elf"}, L"", {L"fw.elf"}},
    };
    for (const auto& c : cases) {
        auto p = Parse(d, c.args);
        EXPECT_EQ(p->status, binforge::KvErr::SUCCESS) << c.args[0];
        EXPECT_EQ(p->cl.m_outputFile, c.output);
        EXPECT_EQ(p->cl.m_inputs, c.inputs);
    }
}

TEST(ParseValues, FillByteForMergeSignAndPatch) {
    TempDir d;
    MakeFiles(d);
    struct Case {
        std::vector<std::string> args;
        int fill;
    } cases[] = {
        {{"-S", "app.elf", "SHA256"}, 0},
        {{"-M", "a.elf", "b.elf"}, 0},
        {{"-P", "a.elf"}, 0},
        {{"-S", "app.elf", "SHA256", "--fill", "0xFF"}, 0xFF},
        {{"-S", "app.elf", "--fill", "255", "--output", "o.elf"}, 0xFF},
        {{"-S", "app.elf", "CMAC-AES-128", "--key", "k32.txt", "--fill", "0377"}, 0xFF},
        {{"-S", "app.elf", "HMAC", "SHA256", "--fill", "0x5A", "--key", "any.txt"}, 0x5A},
        {{"-M", "a.elf", "b.elf", "--fill", "0", "--hex", "m.hex"}, 0},
        {{"-M", "a.elf", "b.elf", "--fill", "0xa5"}, 0xA5},
        {{"-P", "a.elf", "--encrypt", "AES-128-ECB", "--key", "k32.txt", "--fill", "1"}, 1},
        // The last one given counts, as for --output.
        {{"-P", "a.elf", "--fill", "1", "--fill", "0x80"}, 0x80},
    };
    for (const auto& c : cases) {
        auto p = Parse(d, c.args);
        std::string words;
        for (const auto& a : c.args)
            words += a + " ";
        EXPECT_EQ(p->status, binforge::KvErr::SUCCESS) << words;
        EXPECT_EQ(p->cl.m_fillByte, c.fill) << words;
        // The value is no input file.
        for (const auto& in : p->cl.m_inputs)
            EXPECT_EQ(in.find(L"0x"), std::wstring::npos) << words;
    }
}

TEST(Allocation, BothSpellingsRunTheReport) {
    TempDir d;
    MakeFiles(d);
    auto p = Parse(d, {"--allocation", "fw.elf"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    EXPECT_EQ(p->cl.m_action, binforge::ALLOCATION);
    EXPECT_EQ(p->cl.m_inputs, W({L"fw.elf"}));

    auto a = RunFwpost({"--allocation", testutil::Fixture("sample.elf")});
    auto b = RunFwpost({"--allocated", testutil::Fixture("sample.elf")});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_NE(a.out, "");
    EXPECT_EQ(a.out, b.out);
    auto e = RunFwpost({"--allocation"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "Expected 1 argument(s) for --allocation but got 0\n");
}

// Hints that follow a command's own failure line on standard output.
TEST(Hints, MissingOutputDirectoryAndToolchain) {
    TempDir d;
    const std::string image = d / "app.elf";
    WriteFile(image, ReadFile(testutil::Fixture("sample.elf")));
    WriteFile(d / "syms.txt", "main\n");
    const std::string missing = d / "no/such";
    const std::string dirHint =
        "hint: the directory \"" + missing + "\" does not exist; create it first (mkdir -p)";
    struct Case {
        std::vector<std::string> args;
        std::string hint; // last line of standard output
    } cases[] = {
        {{"-S", image, "SHA256", "--output", missing + "/o.elf"}, dirHint},
        {{"-S", image, "--hex", missing + "/o.hex", "--output", d / "o.elf"}, dirHint},
        {{"-M", image, testutil::Fixture("second.elf"), "--output", missing + "/m.elf"}, dirHint},
        {{"-P", image, "--output", missing + "/p.kvacd2"}, dirHint},
        {{"-R", image, d / "syms.txt", "GCC", "--output", missing + "/s.s"}, dirHint},
        {{"-R", image, d / "syms.txt", "gcc", "--output", d / "s.s"},
         "hint: the toolchain is one of GCC, ARMCC, IAR (upper case)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        auto r = RunFwpost(c.args, d.path());
        EXPECT_EQ(r.status, 1);
        const auto lines = testutil::Lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines.back(), c.hint);
        // The command's own message comes first, unchanged, and is no hint.
        EXPECT_EQ(lines[lines.size() - 2].rfind("hint:", 0), std::string::npos);
        EXPECT_FALSE(lines[lines.size() - 2].empty());
    }
    // With the directory there, the same failures give no directory hint.
    auto r = RunFwpost({"-R", image, d / "syms.txt", "IAR2", "--output", d / "s.s"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid toolchain: IAR2\nhint: the toolchain is one of GCC, ARMCC, IAR "
                     "(upper case)\n");
    r = RunFwpost({"-P", d / "syms.txt", "--output", d / "p.kvacd2"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("hint:"), std::string::npos) << r.out;
}

TEST(ReplaceExtension, Table) {
    struct {
        const wchar_t* path;
        const wchar_t* want;
    } cases[] = {
        {L"archive.tar.gz", L"archive.tar.s"},
        {L".hidden", L".s"},
        {L"fw", L"fw.s"},
        {L"", L".s"},
        {L"dir.d/fw", L"dir.d/fw.s"},
        {L"a/b.elf", L"a/b.s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(binforge::ReplaceExtension(c.path, L".s"), c.want) << c.path;
}

TEST(MergeSignInPlace, OutputMayNameAnInputImage) {
    TempDir d;
    MakeFiles(d);
    auto p = Parse(d, {"-M", "a.elf", "b.elf", "--output", "b.elf"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
    p = Parse(d, {"-S", "a.elf", "--output", "a.elf", "--hex", "a.hex"});
    EXPECT_EQ(p->status, binforge::KvErr::SUCCESS);
}

} // namespace
