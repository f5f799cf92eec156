// Command-line behaviour of the built binary: stdout, stderr and exit status, stream by stream.
#include "app/commandline.h"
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
const std::string PEM = "-----BEGIN PRIVATE KEY-----\nSECRETSECRET\n-----END PRIVATE KEY-----\n";

// Files every case may name; parsing reads key and IV files only.
void MakeFiles(const TempDir& d) {
    WriteFile(d / "a.elf", "A");
    WriteFile(d / "b.elf", "B");
    WriteFile(d / "c.elf", "C");
    WriteFile(d / "k32.txt", HEX32);
    WriteFile(d / "k33.txt", HEX32 + "\n");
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
    EXPECT_EQ(testutil::ListDir(d.path()).size(), 12u);
}

const ParseCase kParseCases[] = {
    {{}, 0, Out::USAGE, "", ""},
    {{"-h"}, 0, Out::USAGE, "", ""},
    {{"-H"}, 0, Out::USAGE, "", ""},
    {{"--help"}, 0, Out::USAGE, "", ""},
    {{"--help", "extra"}, 1, Out::USAGE, "", "Expected 0 argument(s) for --help but got 1\n"},
    {{"-v", "x"}, 1, Out::USAGE, "", "Expected 0 argument(s) for -v but got 1\n"},
    {{"--allocation", "a.elf"}, 1, Out::USAGE, "", "Unrecognized command: --allocation\n"},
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
    {{"-S", "a.elf", "sha256"}, 1, Out::USAGE, "", "Unrecognized hash algorithm: sha256\n"},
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
     "ERROR: Invalid key length for cipher: expected 32 hex digits, but got 33\n"},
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
    {{"-S", "a.elf", "SHA256", "--key", "k32.txt"},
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
    EXPECT_EQ(u.substr(u.size() - 3), "s\n\n");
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
