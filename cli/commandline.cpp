// Reading and checking the arguments of every command, and the usage text.
#include "cli/commandline.h"

#include "crypto/pkcs11key.h"
#include "support/fileutil.h"
#include "support/inputfile.h"
#include "support/outputfile.h"

#include <cassert>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using binforge::KvErr;
using binforge::KvErrStatus;
using binforge::print_err;

namespace fwpost {

using cmd::CipherType;
using cmd::HashType;
using cmd::SecureMacType;

namespace {

// DisplayHelp prints this text first; the later texts follow it in order, each after a blank line.
const wchar_t* const USAGE_TEXT =
    L"Usage:\n"
    L"\n"
    L"Display help:\n"
    L"   fwpost -h/--help\n"
    L"Display version information:\n"
    L"   fwpost -v/--version\n"
    L"Display memory allocation by type:\n"
    L"   fwpost -A/--allocation file.elf\n"
    L"Merge ELF files:\n"
    L"   fwpost -M/--merge complete_app1.elf complete_app2.elf ... [--output merged.elf] [--hex "
    L"merged.hex]\n"
    L"Sign ELF file, with option for secure (encrypted) signature:\n"
    L"   fwpost -S/--sign unsigned.elf [<SignScheme>] [--output signed.elf] [--hex signed.hex]\n"
    L"Generate Patch file:\n"
    L"   fwpost -P/--patch file.elf [--encrypt <Cipher*> --key key.txt [--iv iv.txt]] [--output "
    L"patch.kvacd2]\n"
    L"   *NOTE: RSAES-PKCS and RSASSA-PKCS not allowed for this command\n"
    L"Create Code sharing file:\n"
    L"   fwpost -R/--codeshare file.elf symbols.txt <GCC/ARMCC/IAR> [--output shared.s]\n"
    L"\n"
    L"\n"
    L"<SignScheme> is only used for signing the user application. It must be ONE of:\n"
    L"   1) HMAC <Hash*>  --key key.txt              (*CRC not supported)\n"
    L"   2) CMAC-AES-XXX* --key key.txt              (*XXX can be 128, 192, or 256)\n"
    L"   3) <Hash> [--encrypt <Cipher> --key key.txt [--iv iv.txt]]\n"
    L"\n"
    L"<Hash>: CRC, SHA1, SHA224, SHA256, SHA384, SHA512\n"
    L"\n"
    L"<Cipher> (requires key): \n"
    L"   Public-key: RSAES-PKCS, RSASSA-PKCS\n"
    L"   Symmetric:  DES-ECB, TDES-ECB, AES-{128|192|256}-{ECB|CBC|CFB}\n"
    L"\n"
    L"key.txt: ASCII text file containing key appropriate for chosen Cipher. May be symmetric hex "
    L"key or PEM format for RSA cipher variants\n"
    L"iv.txt:  ASCII text file containing initialization vector for certain encryption "
    L"algorithms";

// Commands added after the text above, which stays as it is.
const wchar_t* const INSPECT_USAGE_TEXT =
    L"Show what an image holds:\n"
    L"   fwpost -I/--info file.elf [--fill <byte>] [--json]\n"
    L"Check a signed image, its HEX file and its patch file:\n"
    L"   fwpost -C/--verify signed.elf [<SignScheme>] [--hex signed.hex] [--patch patch.kvacd2 "
    L"[--patch-encrypt <Cipher*> --patch-key key.txt [--patch-iv iv.txt]]] [--fill <byte>] "
    L"[--json]\n"
    L"   *NOTE: <SignScheme> names how the image was signed; RSASSA-PKCS may take the public key "
    L"alone\n"
    L"   Exit status 1 when a check finds a mismatch; --json prints one JSON object with fixed "
    L"keys";

// Options added after the texts above, which stay as they are.
const wchar_t* const IMAGE_FILES_USAGE_TEXT =
    L"S-record and binary files of the image, beside or instead of --hex:\n"
    L"   fwpost -S/--sign ... [--srec signed.srec] [--bin signed.bin]\n"
    L"   fwpost -M/--merge ... [--srec merged.srec] [--bin merged.bin]\n"
    L"   fwpost -C/--verify signed.elf ... [--srec signed.srec] [--bin signed.bin]\n"
    L"   fwpost -I/--info file.elf ... [--bin file.bin]\n"
    L"   --bin writes one file per memory that holds data, from the memory's start to its last "
    L"row;\n"
    L"   several such memories give signed-0.bin, signed-1.bin, ..., numbered by memory indexes";

// The memory map picture of -I, after the texts above.
const wchar_t* const MAP_USAGE_TEXT =
    L"Draw where an image's sections lie in its memories, as an SVG picture:\n"
    L"   fwpost -I/--info file.elf --svg map.svg [--fill <byte>] [--json]\n"
    L"   One bar per memory with its sections, the verify range and the checksum window as "
    L"brackets";

// Every command word, option and scheme word in one place, after the texts above.
const wchar_t* const ALL_WORDS_USAGE_TEXT =
    L"Every command, option and word, and the commands that take it:\n"
    L"   -h/-H/--help, -v/-V/--version, -A/--allocated/--allocation, -M/--merge, -S/--sign,\n"
    L"   -P/--patch, -R/--codeshare, -I/--info, -C/--verify\n"
    L"   --output file          -M -S -P -R  the file to write (default: the first input; for -P\n"
    L"                                       and -R its name with .kvacd2 or .s)\n"
    L"   --hex file             -M -S -C     Intel HEX file (-C: the file to check)\n"
    L"   --srec file            -M -S -C     S-record file (-C: the file to check)\n"
    L"   --bin file             -M -S -C -I  binary file(s) (-C: to check; -I: to list)\n"
    L"   --fill byte            -M -S -P -I -C  value of bytes no segment supplies (default "
    L"0x00)\n"
    L"   --key file|pkcs11:URI  -S -P -C     key file, or a key in a PKCS#11 token\n"
    L"   --encrypt <Cipher>     -S -P -C     the cipher of the digest or of the patch rows\n"
    L"   --iv file              -S -P -C     initialization vector of the CBC and CFB ciphers\n"
    L"   --key-pass env:NAME|file:PATH  -S -C, -P with a token key: passphrase of a protected\n"
    L"                                       PEM key, or the token's PIN\n"
    L"   --pkcs11-module module.so  -S -P -C the PKCS#11 module of a pkcs11: key\n"
    L"   --digest-out file      -S           write the bytes to be signed, for an outside "
    L"signer\n"
    L"   --signature-in file    -S           an RSASSA-PKCS signature made outside\n"
    L"   --json                 -I -C        one JSON object instead of the table\n"
    L"   --svg map.svg          -I           the memory map as an SVG picture\n"
    L"   --patch patch.kvacd2   -C           the patch file to check\n"
    L"   --patch-encrypt <Cipher*> --patch-key key.txt [--patch-iv iv.txt]\n"
    L"                          -C           the patch file's cipher, key and IV\n"
    L"<SignScheme> words: HMAC <Hash*>, CMAC-AES-128, CMAC-AES-192, CMAC-AES-256, <Hash>\n"
    L"<Hash>: CRC, SHA1, SHA224, SHA256, SHA384, SHA512, SHA512_224, SHA512_256\n"
    L"<Cipher>: RSAES-PKCS, RSASSA-PKCS, DES-ECB, TDES-ECB,\n"
    L"   AES-128-ECB, AES-192-ECB, AES-256-ECB, AES-128-CBC, AES-192-CBC, AES-256-CBC,\n"
    L"   AES-128-CFB, AES-192-CFB, AES-256-CFB\n"
    L"-R toolchain words: GCC, ARMCC, IAR";

// Links an option's bit to its spelling. OPTION_NAMES is the table that OptionBitOf, IsOptionWord,
// CommandLineWords and the not-supported check in ReadOptionalArgs all read. A new option placed
// here is therefore matched and reported everywhere, though ReadOptionalArgs still needs a branch
// that takes its value.
struct OptionName {
    uint32_t bit;
    const wchar_t* word;
};
const OptionName OPTION_NAMES[] = {
    {OPTION_OUTPUT, L"--output"},     {OPTION_HEX, L"--hex"},   {OPTION_KEY, L"--key"},
    {OPTION_ENCRYPT, L"--encrypt"},   {OPTION_IV, L"--iv"},     {OPTION_FILL, L"--fill"},
    {OPTION_KEY_PASS, L"--key-pass"}, {OPTION_SREC, L"--srec"}, {OPTION_BIN, L"--bin"}};

struct CommandWord {
    const wchar_t* word;
    binforge::ActionType action;
};
// Several spellings map to one action, and matching is exact and case-sensitive; a word not listed
// gives UNSPECIFIED, which _ReadArguments reports as an unrecognized command.
const CommandWord COMMAND_WORDS[] = {
    {L"-h", binforge::HELP},
    {L"-H", binforge::HELP},
    {L"--help", binforge::HELP},
    {L"-v", binforge::VERSION},
    {L"-V", binforge::VERSION},
    {L"--version", binforge::VERSION},
    {L"-A", binforge::ALLOCATION},
    {L"--allocated", binforge::ALLOCATION},
    {L"--allocation", binforge::ALLOCATION},
    {L"-M", binforge::MERGE},
    {L"--merge", binforge::MERGE},
    {L"-S", binforge::SIGN},
    {L"--sign", binforge::SIGN},
    {L"-P", binforge::PATCH},
    {L"--patch", binforge::PATCH},
    {L"-R", binforge::CODESHARE},
    {L"--codeshare", binforge::CODESHARE},
    {L"-I", binforge::INFO},
    {L"--info", binforge::INFO},
    {L"-C", binforge::VERIFY},
    {L"--verify", binforge::VERIFY},
};

// Linear scan in table order; for example "--allocated" yields ALLOCATION.
binforge::ActionType CommandOfWord(const std::wstring& word) {
    for (const auto& c : COMMAND_WORDS)
        if (word == c.word)
            return c.action;
    return binforge::UNSPECIFIED;
}

// The cipher field gives CMAC words the AES-CBC cipher of their key size, so the later key length
// check uses that cipher: CMAC-AES-192 sets AES_192_CBC and so expects 48 hex characters. HMAC
// leaves the cipher untouched.
struct MacWord {
    const wchar_t* word;
    SecureMacType type;
    CipherType cipher;
};
const MacWord MAC_WORDS[] = {
    {L"HMAC", SecureMacType::HMAC, CipherType::UNSPECIFIED},
    {L"CMAC-AES-128", SecureMacType::CMAC_AES_128, CipherType::AES_128_CBC},
    {L"CMAC-AES-192", SecureMacType::CMAC_AES_192, CipherType::AES_192_CBC},
    {L"CMAC-AES-256", SecureMacType::CMAC_AES_256, CipherType::AES_256_CBC},
};

struct RsaWord {
    const wchar_t* word;
    CipherType type;
};
// Kept apart from the symmetric table because these ciphers take their key by file name and are
// refused for --patch and with CMAC.
const RsaWord RSA_CIPHERS[] = {
    {L"RSAES-PKCS", CipherType::RSAES_PKCS},
    {L"RSASSA-PKCS", CipherType::RSASSA_PKCS},
};

struct HashWord {
    const wchar_t* word;
    HashType type;
};
// Matched exactly in upper case; the SHA-512 truncated variants are spelled with an underscore,
// not a dash.
const HashWord HASH_WORDS[] = {
    {L"CRC", HashType::CRC},
    {L"SHA1", HashType::SHA1},
    {L"SHA224", HashType::SHA224},
    {L"SHA256", HashType::SHA256},
    {L"SHA384", HashType::SHA384},
    {L"SHA512", HashType::SHA512},
    {L"SHA512_224", HashType::SHA512_224},
    {L"SHA512_256", HashType::SHA512_256},
};

struct CipherWord {
    const wchar_t* word;
    CipherType type;
    bool needsIv;
};
// needsIv marks the CBC and CFB modes. ReadCipherAlgorithm adds --iv to the required options for
// them, and CipherNeedsIv reads the same flag.
const CipherWord SYMMETRIC_CIPHERS[] = {
    {L"DES-ECB", CipherType::DES_ECB, false},
    {L"TDES-ECB", CipherType::TDES_ECB, false},
    {L"AES-128-ECB", CipherType::AES_128_ECB, false},
    {L"AES-192-ECB", CipherType::AES_192_ECB, false},
    {L"AES-256-ECB", CipherType::AES_256_ECB, false},
    {L"AES-128-CBC", CipherType::AES_128_CBC, true},
    {L"AES-192-CBC", CipherType::AES_192_CBC, true},
    {L"AES-256-CBC", CipherType::AES_256_CBC, true},
    {L"AES-128-CFB", CipherType::AES_128_CFB, true},
    {L"AES-192-CFB", CipherType::AES_192_CFB, true},
    {L"AES-256-CFB", CipherType::AES_256_CFB, true},
};

// Needs more than two characters, so a bare "--" is not an option; a single-dash word such as "-x"
// is not one either, and positional runs end only at a double dash.
bool StartsWithDoubleDash(const std::wstring& s) {
    return s.size() > 2 && s[0] == L'-' && s[1] == L'-';
}

// Only ASCII a to z change; every other character is kept. The argument is taken by value and
// returned changed.
std::wstring ToUpper(std::wstring s) {
    for (auto& c : s)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return s;
}

// The word of `words` that `word` spells in another case, or nothing.
template <typename Table>
const wchar_t* SameWordInOtherCase(const std::wstring& word, const Table& words) {
    // Every table word is upper case, so the upper-cased input matches one only when it differs
    // from it in case alone; for example "sha256" gives "SHA256", and "md5" gives nullptr.
    const std::wstring upper = ToUpper(word);
    for (const auto& w : words)
        if (upper == w.word)
            return w.word;
    return nullptr;
}

// A null match prints nothing, so callers can pass the lookup result straight in.
void HintWordCase(const wchar_t* kind, const wchar_t* match) {
    if (match)
        print_err(std::wstring(L"hint: ") + kind + L" words are upper case; write " + match +
                  L"\n");
}

// Hint for a key or IV text of the wrong length that carries a line end from its file.
void HintTrailingLineEnd(const std::wstring& text, const wchar_t* what) {
    // Only the last character is tested. The hint is printed after a length mismatch, where a
    // 32-character key saved with a newline arrives as 33 characters.
    if (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        print_err(std::wstring(L"hint: the ") + what +
                  L" file ends with a line end, which counts as part of its text; write it "
                  L"without one, e.g. printf %s KEY > key.txt\n");
}

// Directory part of an output name, "." for a bare name.
std::wstring DirectoryOf(const std::wstring& path) {
    // Splits at the last slash: "out/a.hex" gives "out", "/a.hex" gives "/", and "a.hex" gives
    // ".".
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return L".";
    return slash == 0 ? L"/" : path.substr(0, slash);
}

// False both when the path does not exist and when it names something other than a directory.
bool IsDirectory(const std::wstring& path) {
    struct stat st;
    return ::stat(binforge::wstr_to_str(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Two hex characters per key byte: DES uses 8 bytes, so 16; AES-128 uses 16 bytes, so 32; TDES and
// AES-192 use 24 bytes, so 48; AES-256 uses 32 bytes, so 64.
uint32_t KeyLengthForCipher(CipherType cipher) {
    switch (cipher) {
    case CipherType::DES_ECB:
        return 16;
    case CipherType::TDES_ECB:
    case CipherType::AES_192_ECB:
    case CipherType::AES_192_CBC:
    case CipherType::AES_192_CFB:
        return 48;
    case CipherType::AES_128_ECB:
    case CipherType::AES_128_CBC:
    case CipherType::AES_128_CFB:
        return 32;
    case CipherType::AES_256_ECB:
    case CipherType::AES_256_CBC:
    case CipherType::AES_256_CFB:
        return 64;
    default:
        return 0;
    }
}

// Looks only in the symmetric table, so RSA words give false; the cipher is left unchanged when
// nothing matches.
bool SymmetricCipherFromWord(const std::wstring& word, CipherType& cipher) {
    for (const auto& cw : SYMMETRIC_CIPHERS) {
        if (word == cw.word) {
            cipher = cw.type;
            return true;
        }
    }
    return false;
}

// Ciphers absent from the symmetric table, such as RSA, ECC and UNSPECIFIED, give false.
bool CipherNeedsIv(CipherType cipher) {
    for (const auto& cw : SYMMETRIC_CIPHERS)
        if (cw.type == cipher)
            return cw.needsIv;
    return false;
}

// Every usage text goes to standard output in one piece, joined by blank lines.
void CommandLine::DisplayHelp() const {
    binforge::print_out(std::wstring(USAGE_TEXT) + L"\n\n" + INSPECT_USAGE_TEXT + L"\n\n" +
                        IMAGE_FILES_USAGE_TEXT + L"\n\n" + MAP_USAGE_TEXT + L"\n\n" +
                        ALL_WORDS_USAGE_TEXT + L"\n\n");
}

// Returns the index of the first double-dash option at or after start, or args.size() when none
// follows. For "fwpost -M a.elf b.elf --hex m.hex", starting at 2 gives 4.
unsigned CommandLine::FindNextArgIdx(const std::vector<std::wstring>& args, unsigned start) {
    for (size_t i = start; i < args.size(); ++i)
        if (StartsWithDoubleDash(args[i]))
            return static_cast<unsigned>(i);
    return static_cast<unsigned>(args.size());
}

// args[0] is the program name and args[1] the command word. With no command word the action stays
// UNSPECIFIED and success is returned. The assert requires a fresh object, since every reader
// below only adds to the fields.
KvErrStatus CommandLine::_ReadArguments(const std::vector<std::wstring>& args) {
    assert(m_action == binforge::UNSPECIFIED);
    const size_t n = args.size();
    if (n < 2)
        return KvErr::SUCCESS;

    // Index of the first double-dash option after the command word, so c - 2 is the number of
    // positional words.
    const unsigned c = FindNextArgIdx(args, 2);
    const std::wstring& w = args[1];
    // Number of arguments after the command word, given to CheckArgs with the count that help,
    // version and allocation each accept.
    const int rest = static_cast<int>(n) - 2;

    // Positional errors print the message and switch the action to HELP before failing.
    auto positionalFailure = [this](const wchar_t* message) {
        print_err(std::wstring(message) + L"\n");
        m_action = binforge::HELP;
        return KvErr::FAILURE;
    };

    KvErrStatus result;
    const binforge::ActionType command = CommandOfWord(w);
    if (command == binforge::HELP) {
        m_action = binforge::HELP;
        if (CheckArgs(w, rest, 0) != KvErr::SUCCESS)
            return KvErr::FAILURE;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::VERSION) {
        m_action = binforge::VERSION;
        if (CheckArgs(w, rest, 0) != KvErr::SUCCESS)
            return KvErr::FAILURE;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::ALLOCATION) {
        m_action = binforge::ALLOCATION;
        if (CheckArgs(w, rest, 1) != KvErr::SUCCESS)
            return KvErr::FAILURE;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::MERGE) {
        // c > 3 means that indexes 2 and 3 both hold positional words; "-M a.elf --output x.elf"
        // gives c = 3 and fails.
        if (!(c > 3))
            return positionalFailure(L"Expected at least 2 elf file arguments for -M/--merge");
        // The first input is the default output, replaced when --output is given;
        // CheckOutputsAgainstInputs allows this in-place write for merge.
        m_outputFile = args[2];
        CopyToInputs(args, 2, static_cast<int>(c) - 2, m_inputs);
        m_allowedOptions = OPTION_OUTPUT | OPTION_HEX | OPTION_FILL | OPTION_SREC | OPTION_BIN;
        m_action = binforge::MERGE;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::SIGN) {
        if (!(c > 2))
            return positionalFailure(L"Expected an elf file as input for -S/--sign");
        // The allowed set must be in place before the scheme is read, because a MAC scheme removes
        // --encrypt and --iv from it.
        m_allowedOptions = OPTION_OUTPUT | OPTION_HEX | OPTION_KEY | OPTION_ENCRYPT | OPTION_IV |
                           OPTION_FILL | OPTION_KEY_PASS | OPTION_SREC | OPTION_BIN;
        m_outputFile = args[2];
        // A scheme word is looked for only when something follows the input file.
        KvErrStatus scheme = n >= 4 ? ReadOptionalHashAlgorithm(args, 3) : KvErr::SUCCESS;
        // Only args[2] is copied as an input here. ReadOptionalArgs starts at index 3, and the
        // scheme words it passes there are appended to m_inputs.
        CopyToInputs(args, 2, 1, m_inputs);
        m_action = binforge::SIGN;
        // The action is already SIGN when a scheme error is returned.
        if (scheme != KvErr::SUCCESS)
            return scheme;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::PATCH) {
        if (!(c > 2))
            return positionalFailure(L"Expected at least 1 elf file argument for -P/--patch");
        // The default patch name is the first input with its extension replaced by .kvacd2.
        m_outputFile = binforge::ReplaceExtension(args[2], L".kvacd2");
        CopyToInputs(args, 2, static_cast<int>(c) - 2, m_inputs);
        m_allowedOptions = OPTION_OUTPUT | OPTION_KEY | OPTION_ENCRYPT | OPTION_IV | OPTION_FILL;
        m_action = binforge::PATCH;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::CODESHARE) {
        // c > 4 requires three positional words: the ELF file, the symbol file and the toolchain
        // word, at indexes 2 to 4.
        if (!(c > 4))
            return positionalFailure(L"Expected at least 3 arguments (elf file, symbol file, "
                                     L"toolchain) for -R/--codeshare");
        m_outputFile = binforge::ReplaceExtension(args[2], L".s");
        CopyToInputs(args, 2, static_cast<int>(c) - 2, m_inputs);
        m_allowedOptions = OPTION_OUTPUT;
        m_action = binforge::CODESHARE;
        result = ReadOptionalArgs(args);
    } else if (command == binforge::INFO || command == binforge::VERIFY) {
        // Info and verify are parsed entirely by ReadInspectArguments, not by the shared option
        // reader used above.
        result = ReadInspectArguments(args);
    } else {
        print_err(L"Unrecognized command: " + w + L"\n");
        m_action = binforge::HELP;
        return KvErr::FAILURE;
    }

    // Both checks run only after a successful parse. The first may end the run on a clash; the
    // second only records a hint for a later failure.
    if (result == KvErr::SUCCESS) {
        CheckOutputsAgainstInputs();
        HintMissingOutputDirectories();
    }
    return result;
}

// MAC words come first: they make --key required and remove --encrypt and --iv. CMAC consumes one
// word. HMAC also needs the next argument to be a hash word.
KvErrStatus CommandLine::ReadOptionalHashAlgorithm(const std::vector<std::wstring>& args,
                                                   unsigned idx) {
    if (ReadMacAlgorithm(args[idx]) == KvErr::SUCCESS) {
        m_requiredOptions |= OPTION_KEY;
        m_allowedOptions &= ~(OPTION_ENCRYPT | OPTION_IV);
        m_schemeWords = 1;
        if (m_macType != SecureMacType::HMAC)
            return KvErr::SUCCESS;
        // FindNextArgIdx from idx passes the MAC word itself, so a result above idx + 1 means
        // args[idx + 1] exists and is not a double-dash option. "HMAC" at the end, or "HMAC --key
        // k", stops the run.
        if (!(FindNextArgIdx(args, idx) > idx + 1))
            binforge::errx(1, L"Error: must specify a hash algorithm after HMAC");
        // An unknown hash word is returned as a failure with m_schemeWords already 2.
        KvErrStatus r = ReadHashAlgorithm(args[idx + 1]);
        if (m_hash == HashType::CRC)
            binforge::errx(1, "HMAC does not support the CRC hash algorithm");
        m_schemeWords = 2;
        return r;
    }
    // A result equal to idx means args[idx] is itself a double-dash option, so no scheme was
    // given. Any other word, even one with a single dash, is read as a hash word.
    if (FindNextArgIdx(args, idx) < idx + 1)
        return KvErr::SUCCESS;
    m_schemeWords = 1;
    return ReadHashAlgorithm(args[idx]);
}

// Prints nothing on failure, because the caller then tries the same word as a hash. The assert
// allows only one scheme per run.
KvErrStatus CommandLine::ReadMacAlgorithm(const std::wstring& word) {
    assert(m_macType == SecureMacType::UNSPECIFIED);
    for (const auto& m : MAC_WORDS) {
        if (word == m.word) {
            m_macType = m.type;
            if (m.cipher != CipherType::UNSPECIFIED)
                m_cipher = m.cipher;
            return KvErr::SUCCESS;
        }
    }
    return KvErr::FAILURE;
}

// Prints the error and, when the word matches a hash name apart from case, the upper-case
// spelling.
KvErrStatus CommandLine::ReadHashAlgorithm(const std::wstring& word) {
    assert(m_hash == HashType::UNSPECIFIED);
    for (const auto& h : HASH_WORDS) {
        if (word == h.word) {
            m_hash = h.type;
            return KvErr::SUCCESS;
        }
    }
    print_err(L"Unrecognized hash algorithm: " + word + L"\n");
    HintWordCase(L"hash", SameWordInOtherCase(word, HASH_WORDS));
    return KvErr::FAILURE;
}

// RSA words set m_cipher before the command check, so the field holds the RSA value even when the
// word is refused for --patch or with CMAC.
KvErrStatus CommandLine::ReadCipherAlgorithm(const std::wstring& word) {
    const bool cmac = m_macType == SecureMacType::CMAC_AES_128 ||
                      m_macType == SecureMacType::CMAC_AES_192 ||
                      m_macType == SecureMacType::CMAC_AES_256;
    for (const auto& r : RSA_CIPHERS) {
        if (word != r.word)
            continue;
        m_cipher = r.type;
        if (m_action == binforge::PATCH || cmac) {
            print_err(word + L" cipher not supported with CMAC or for --patch command\n");
            return KvErr::FAILURE;
        }
        return KvErr::SUCCESS;
    }
    // ECC has an enum value but no table entry, so it gets its own refusal message.
    if (word == L"ECC") {
        print_err(L"ERROR: ECC cipher not supported at this time\n");
        return KvErr::FAILURE;
    }
    // Symmetric ciphers in CBC or CFB mode make --iv required, which the missing-option check
    // after the loop reports.
    for (const auto& cw : SYMMETRIC_CIPHERS) {
        if (word == cw.word) {
            m_cipher = cw.type;
            if (cw.needsIv)
                m_requiredOptions |= OPTION_IV;
            return KvErr::SUCCESS;
        }
    }
    print_err(L"Unrecognized encryption algorithm: " + word + L"\n");
    // The case hint checks the symmetric table and then the RSA words, so "aes-128-cbc" suggests
    // "AES-128-CBC" and "rsaes-pkcs" suggests "RSAES-PKCS".
    const std::wstring upper = ToUpper(word);
    const wchar_t* match = SameWordInOtherCase(word, SYMMETRIC_CIPHERS);
    for (const auto& r : RSA_CIPHERS)
        if (upper == r.word)
            match = r.word;
    HintWordCase(L"cipher", match);
    return KvErr::FAILURE;
}

// A later output option replaces an earlier one; said on standard error, as the earlier file is
// then not written.
void CommandLine::WarnIfRepeated(uint32_t seen, uint32_t bit, const std::wstring& word,
                                 const std::wstring& value) {
    // Callers test seen before setting the bit, so only the second and later uses warn, and value
    // is always the latest one.
    if (seen & bit)
        print_err(L"warning: " + word + L" is given more than once; only \"" + value +
                  L"\" is written\n");
}

// Walks the arguments after the positional words and collects each option's bit in seen. After the
// loop it checks, in order: external signing, the key's length, --key-pass, options the command
// does not allow, required options missing, the IV's length and whether --output and --hex name
// the same file.
KvErrStatus CommandLine::ReadOptionalArgs(const std::vector<std::wstring>& args) {
    const size_t n = args.size();
    uint32_t seen = 0;
    // Starts right after the positional words already copied. For merge with two inputs that is 4,
    // which equals c. For help, version and allocation it is 2, so allocation's file lands in
    // m_inputs here.
    size_t i = m_inputs.size() + 2;
    while (i < n) {
        const std::wstring& a = args[i];
        // Options are told apart by their bit, so that only the table names them.
        const uint32_t option = OptionBitOf(a);
        if (a.empty() || a[0] != L'-') {
            // A word after the sign command's input that was not taken as the scheme would
            // otherwise be ignored, and the image signed without the signature asked for.
            if ((m_action == binforge::SIGN || m_action == binforge::VERIFY) &&
                i >= 3u + m_schemeWords) {
                print_err(L"ERROR: unexpected argument \"" + a +
                          L"\": the signing scheme must follow the input file directly\n");
                return KvErr::FAILURE;
            }
            m_inputs.push_back(a);
            i += 1;
        } else if (option == OPTION_OUTPUT) {
            m_outputFile = ReadStringArg(args, static_cast<unsigned>(i));
            WarnIfRepeated(seen, OPTION_OUTPUT, a, m_outputFile);
            seen |= OPTION_OUTPUT;
            i += 2;
        } else if (option == OPTION_HEX) {
            m_hexFile = ReadStringArg(args, static_cast<unsigned>(i));
            WarnIfRepeated(seen, OPTION_HEX, a, m_hexFile);
            seen |= OPTION_HEX;
            i += 2;
        } else if (option == OPTION_SREC) {
            m_srecFile = ReadStringArg(args, static_cast<unsigned>(i));
            WarnIfRepeated(seen, OPTION_SREC, a, m_srecFile);
            seen |= OPTION_SREC;
            i += 2;
        } else if (option == OPTION_BIN) {
            m_binFile = ReadStringArg(args, static_cast<unsigned>(i));
            WarnIfRepeated(seen, OPTION_BIN, a, m_binFile);
            seen |= OPTION_BIN;
            i += 2;
        } else if (option == OPTION_KEY) {
            seen |= OPTION_KEY;
            // The key option needs exactly one value before the next double-dash option. f <= i +
            // 1 means there is no value; f > i + 2 means extra words follow, as in "--key k.txt
            // extra --hex h.hex".
            unsigned f = FindNextArgIdx(args, static_cast<unsigned>(i + 1));
            if (f <= i + 1 || f > i + 2)
                binforge::errx(1, "ERROR: %s option only accepts one argument", "--key");
            const std::wstring& v = args[i + 1];
            m_keyFile = v;
            // A token URI is kept as m_key's text, and the key length check below skips it when a
            // cipher is set.
            if (crypto::IsPkcs11Uri(v)) {
                // A key in a token is named, never read or looked for as a file.
                m_keyIsPkcs11Uri = true;
                m_key = v;
            } else if (IsRsaCipher(m_cipher)) {
                if (!binforge::file_exists(v))
                    binforge::errx(1, L"ERROR: could not find key file \"%ls\"", v.c_str());
                m_key = v;
            } else {
                // Otherwise the file's text becomes m_key, and its length is checked against the
                // cipher after the loop.
                KvErr r = ReadKeyFromFile(v, m_key);
                if (!r.IsOK())
                    return KvErr::FAILURE;
            }
            i += 2;
        } else if (option == OPTION_ENCRYPT) {
            // A cipher always needs a key, whether --key comes before or after this option.
            m_requiredOptions |= OPTION_KEY;
            seen |= OPTION_ENCRYPT;
            const std::wstring& v = ReadStringArg(args, static_cast<unsigned>(i));
            if (ReadCipherAlgorithm(v) != KvErr::SUCCESS)
                return KvErr::FAILURE;
            i += 2;
        } else if (option == OPTION_IV) {
            seen |= OPTION_IV;
            // An IV cannot be used with either MAC scheme, which ends the run before the file is
            // read.
            if (m_macType != SecureMacType::UNSPECIFIED)
                binforge::errx(1, "ERROR: HMAC/CMAC do not support initialization vectors");
            m_requiredOptions |= OPTION_KEY | OPTION_ENCRYPT;
            const std::wstring& v = ReadStringArg(args, static_cast<unsigned>(i));
            m_ivFile = v;
            // The IV is read like a key: as plain text, with the narrow copy wiped afterwards.
            KvErr r = ReadKeyFromFile(v, m_iv);
            if (!r.IsOK())
                return KvErr::FAILURE;
            i += 2;
        } else if (option == OPTION_FILL) {
            seen |= OPTION_FILL;
            // The fill byte's value is read and checked by ReadFillByte.
            if (ReadFillByte(args, static_cast<unsigned>(i)) != KvErr::SUCCESS)
                return KvErr::FAILURE;
            i += 2;
        } else if (option == OPTION_KEY_PASS) {
            seen |= OPTION_KEY_PASS;
            // The passphrase source is parsed now, and any parse error message is printed before
            // failing.
            KvErr r =
                crypto::ParsePassSource(ReadStringArg(args, static_cast<unsigned>(i)), m_keyPass);
            if (!r.IsOK()) {
                print_err(r.m_message + L"\n");
                return KvErr::FAILURE;
            }
            i += 2;
        } else if (ReadExternalSigningOption(args, i, seen)) {
            // --pkcs11-module, --digest-out, --signature-in
        } else {
            // A word such as "--hex=out.hex" gets a hint to write "--hex out.hex". Only
            // OPTION_NAMES words get it, because IsOptionWord reads that table alone.
            const size_t eq = a.find(L'=');
            if (eq != std::wstring::npos && IsOptionWord(a.substr(0, eq)))
                binforge::errx(1,
                               L"Unrecognized parameter: %ls\nhint: give the value as the next "
                               L"argument, without '=': %ls %ls",
                               a.c_str(), a.substr(0, eq).c_str(), a.substr(eq + 1).c_str());
            binforge::errx(1, L"Unrecognized parameter: %ls", a.c_str());
        }
    }

    // Runs before the missing-option checks because --digest-out removes --key and --iv from the
    // required options.
    if (CheckExternalSigning(seen) != KvErr::SUCCESS)
        return KvErr::FAILURE;

    // The RSA ciphers take the key file by name, whichever of --key and --encrypt came first;
    // only the file's name is kept, its text never reaches the console.
    if ((seen & OPTION_KEY) && IsRsaCipher(m_cipher))
        m_key = m_keyFile;

    // A token key's type and length are checked by the token; a key of either kind still needs
    // a cipher or MAC that uses it.
    const bool tokenChecksKey =
        m_keyIsPkcs11Uri && m_cipher != CipherType::UNSPECIFIED && m_cipher != CipherType::ECC;
    // HMAC accepts a key of any length, and a token key with a cipher is checked by the token. A
    // key with no cipher and no MAC stops the run in ConfirmKeyLength.
    if ((seen & OPTION_KEY) && m_macType != SecureMacType::HMAC && !tokenChecksKey) {
        if (ConfirmKeyLength(m_cipher, static_cast<uint32_t>(m_key.size())) != KvErr::SUCCESS) {
            HintTrailingLineEnd(m_key, L"key");
            return KvErr::FAILURE;
        }
    }

    // A token key's PIN: the patch command takes it for its key too.
    if (m_keyIsPkcs11Uri && m_action == binforge::PATCH)
        m_allowedOptions |= OPTION_KEY_PASS;
    // Only a PEM key can be protected by a passphrase.
    if ((seen & OPTION_KEY_PASS) && (m_allowedOptions & OPTION_KEY_PASS) &&
        !IsRsaCipher(m_cipher) && !m_keyIsPkcs11Uri && !m_patchKeyIsPkcs11Uri) {
        // Only reached when the command allows --key-pass; otherwise the not-supported loop below
        // reports it.
        print_err(L"ERROR: --key-pass is only used with the RSAES-PKCS and RSASSA-PKCS ciphers\n");
        return KvErr::FAILURE;
    }

    // Every unsupported option is reported before the parse fails, not only the first.
    bool bad = false;
    for (const auto& o : OPTION_NAMES) {
        if ((seen & o.bit) && !(m_allowedOptions & o.bit)) {
            print_err(std::wstring(L"ERROR: ") + o.word + L" is not supported for this command.\n");
            bad = true;
        }
    }
    if (bad)
        return KvErr::FAILURE;

    struct Missing {
        uint32_t bit;
        const wchar_t* word;
        const wchar_t* text;
    };
    // Each required option missing gets its own message, and all of them are printed before the
    // parse fails.
    const Missing missing[] = {
        {OPTION_KEY, L"--key", L" is required when using --encrypt or HMAC"},
        {OPTION_IV, L"--iv", L" is required when using AES encryption"},
        {OPTION_ENCRYPT, L"--encrypt",
         L" is required when using CMAC or when an initialization vector is provided"},
    };
    for (const auto& m : missing) {
        if ((m_requiredOptions & m.bit) && !(seen & m.bit)) {
            print_err(std::wstring(L"ERROR: ") + m.word + m.text + L"\n");
            bad = true;
        }
    }
    if (bad)
        return KvErr::FAILURE;

    KvErrStatus result = KvErr::SUCCESS;
    // The IV length is checked only when both --encrypt and --iv were given. The CBC and CFB
    // ciphers are told apart by their numeric range, 9 to 14. A 32-character IV is 16 bytes, the
    // AES block size.
    if ((seen & OPTION_ENCRYPT) && (seen & OPTION_IV)) {
        const auto c = static_cast<int32_t>(m_cipher);
        if (c >= static_cast<int32_t>(CipherType::AES_128_CBC) &&
            c <= static_cast<int32_t>(CipherType::AES_256_CFB)) {
            if (m_iv.size() != 32) {
                print_err(binforge::format_wide(
                    L"ERROR: wrong length of initialization vector for chosen cipher. Expected "
                    L"%d hex characters, but got %u\n",
                    32, static_cast<unsigned>(m_iv.size())));
                HintTrailingLineEnd(m_iv, L"initialization vector");
                result = KvErr::FAILURE;
            }
        } else {
            // ECB, DES and RSA ciphers reach this branch.
            print_err(L"ERROR: chosen cipher does not support initialization vectors\n");
            result = KvErr::FAILURE;
        }
    }

    // Compares the names as written; CheckOutputsAgainstInputs later compares the files the names
    // resolve to.
    if ((seen & OPTION_OUTPUT) && (seen & OPTION_HEX) && m_outputFile == m_hexFile) {
        print_err(L"ERROR: --output and --hex file names are the same\n");
        return KvErr::FAILURE;
    }
    return result;
}

// Reads OPTION_NAMES only, so the external signing options are not included.
bool CommandLine::IsOptionWord(const std::wstring& word) {
    for (const auto& o : OPTION_NAMES)
        if (word == o.word)
            return true;
    return false;
}

// Collects the directory of each output whose directory does not exist. Then it walks up to the
// first part of that path that does exist. For "out/sub/a.hex" with "out" missing, the walk checks
// "out/sub", then "out", and stops at ".". It records "out/sub".
void CommandLine::HintMissingOutputDirectories() const {
    std::vector<std::wstring> missing;
    for (const std::wstring* out :
         {&m_outputFile, &m_hexFile, &m_srecFile, &m_binFile, &m_svgFile}) {
        if (out->empty())
            continue;
        const std::wstring dir = DirectoryOf(*out);
        if (IsDirectory(dir))
            continue;
        // A part of the way that exists but is no directory: no mkdir makes the name work.
        for (std::wstring part = dir; part != L"." && part != L"/"; part = DirectoryOf(part)) {
            struct stat st;
            if (::stat(binforge::wstr_to_str(part).c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) {
                    binforge::SetFailureHint(L"hint: \"" + part + L"\" is a file, not a directory");
                    return;
                }
                // The first part that exists is a directory, so the parts below it only need
                // creating.
                break;
            }
        }
        missing.push_back(dir);
    }
    if (missing.empty())
        return;
    // Each command reports its own failure to create the output; this says why.
    std::wstring hint = L"hint: the directory \"" + missing[0] + L"\" does not exist";
    // The hint names at most two directories, and the second only when it differs from the first.
    if (missing.size() > 1 && missing[1] != missing[0])
        hint += L", nor does \"" + missing[1] + L"\"";
    binforge::SetFailureHint(hint + L"; create it first (mkdir -p)");
}

// Overwrites each piece of key and IV text before the strings are freed.
CommandLine::~CommandLine() {
    crypto::WipeText(m_key);
    crypto::WipeText(m_iv);
    crypto::WipeText(m_patchKey);
    crypto::WipeText(m_patchIv);
}

// Core dumps are turned off before any secret is read. The file is read with the key file size cap
// and converted to wide text. The narrow buffer is wiped with explicit_bzero whether or not the
// conversion succeeds. Failures return an empty message, since they have already been printed.
KvErr CommandLine::ReadKeyFromFile(const std::wstring& name, std::wstring& out) {
    // Key and IV text: no core dump may hold it from here on.
    crypto::KeepSecretsOutOfCoreDumps();
    std::string content;
    const KvErr read = binforge::ReadInputFile(name, binforge::KEY_FILE_CAP, content);
    if (!read.IsOK()) {
        print_err(L"Failed to open input file " + name + L": " + read.m_message + L"\n");
        return KvErr(KvErr::FAILURE, L"");
    }
    // Key material is never echoed, so a file that is not plain text is named, not shown.
    const bool plain = binforge::try_str_to_wstr(content, out);
    ::explicit_bzero(&content[0], content.size());
    if (!plain) {
        print_err(L"ERROR: file " + name + L" does not hold plain ASCII text\n");
        return KvErr(KvErr::FAILURE, L"");
    }
    return KvErr();
}

// Returns success for RSA ciphers and stops the run when there is no cipher or ECC. Otherwise it
// compares the length with KeyLengthForCipher: a 47-character TDES key fails against the expected
// 48.
KvErrStatus CommandLine::ConfirmKeyLength(CipherType cipher, uint32_t length) {
    if (IsRsaCipher(cipher))
        return KvErr::SUCCESS;
    if (cipher == CipherType::UNSPECIFIED || cipher == CipherType::ECC)
        binforge::errx(1, L"No encryption type specified, but a key was given");
    uint32_t expected = KeyLengthForCipher(cipher);
    if (length == expected)
        return KvErr::SUCCESS;
    print_err(binforge::format_wide(
        L"ERROR: Invalid key length for cipher: expected %u hex digits, but got %u\n", expected,
        length));
    return KvErr::FAILURE;
}

namespace {

// Same file: what the names resolve to, not how they are written ("./c.elf" and "c.elf").
bool SameFile(const std::wstring& a, const std::wstring& b) {
    // Compares the identities that IdentifyFile returns for both names, not the spellings.
    return binforge::SameFileIdentity(binforge::IdentifyFile(a), binforge::IdentifyFile(b));
}

} // namespace

// Lists the files each command reads and writes, with the role names used in clash messages. Info
// takes part only when --svg is given, and help, version, allocation and verify yield no files.
// The main output is pushed first, which CheckOutputsAgainstInputs relies on.
void CommandLine::NamedFiles(std::vector<NamedFile>& inputs,
                             std::vector<NamedFile>& outputs) const {
    switch (m_action) {
    case binforge::MERGE:
    case binforge::PATCH:
        for (const auto& f : m_inputs)
            inputs.push_back({L"input file", f});
        break;
    case binforge::SIGN:
        if (!m_inputs.empty())
            inputs.push_back({L"input file", m_inputs[0]});
        break;
    case binforge::CODESHARE:
        // The codeshare command's c > 4 check guarantees that m_inputs holds at least these two
        // names.
        inputs.push_back({L"input file", m_inputs[0]});
        inputs.push_back({L"symbols file", m_inputs[1]});
        break;
    case binforge::INFO:
        if (m_svgFile.empty())
            return;
        inputs.push_back({L"input file", m_inputs[0]});
        break;
    default:
        return;
    }
    // A token key names no file, so it is left out of the inputs.
    if (!m_keyFile.empty() && !m_keyIsPkcs11Uri)
        inputs.push_back({L"key file", m_keyFile});
    if (!m_signatureIn.empty())
        inputs.push_back({L"--signature-in file", m_signatureIn});
    if (!m_ivFile.empty())
        inputs.push_back({L"IV file", m_ivFile});
    if (m_keyPass.kind == crypto::PassSource::Kind::FILE)
        inputs.push_back({L"passphrase file", m_keyPass.name});
    // A token URI may name a PIN file, which counts as one more input.
    if (m_keyIsPkcs11Uri) {
        const std::wstring pinFile = crypto::Pkcs11PinFile(m_key);
        if (!pinFile.empty())
            inputs.push_back({L"PIN file", pinFile});
    }

    if (m_action == binforge::INFO) {
        // Info writes the picture only; its --bin names files it lists, not writes.
        outputs.push_back({L"--svg file", m_svgFile});
    } else {
        outputs.push_back({L"output file", m_outputFile});
        if (!m_hexFile.empty())
            outputs.push_back({L"--hex file", m_hexFile});
        if (!m_digestOut.empty())
            outputs.push_back({L"--digest-out file", m_digestOut});
        if (!m_srecFile.empty())
            outputs.push_back({L"--srec file", m_srecFile});
        if (!m_binFile.empty())
            outputs.push_back({L"--bin file", m_binFile});
    }
}

// Inputs first, then outputs, in one list.
std::vector<NamedFile> CommandLine::FilesInUse() const {
    std::vector<NamedFile> inputs, outputs;
    NamedFiles(inputs, outputs);
    inputs.insert(inputs.end(), outputs.begin(), outputs.end());
    return inputs;
}

// Runs in three steps: each output's descriptor is checked, then every pair of outputs, then each
// output against each input. Any clash ends the run.
void CommandLine::CheckOutputsAgainstInputs() const {
    std::vector<NamedFile> inputs, outputs;
    NamedFiles(inputs, outputs);
    if (outputs.empty())
        return;
    // A descriptor that is not open is refused before anything is made.
    for (const NamedFile& out : outputs) {
        const KvErr usable = binforge::CheckOutputDescriptor(out.name);
        if (!usable.IsOK())
            binforge::errx(1, L"%ls", usable.m_message.c_str());
    }
    // Merge and sign build their ELF output under a temporary name and rename it into place,
    // so it may replace one of their input images; no other output may touch an input.
    const bool inPlaceAllowed = m_action == binforge::MERGE || m_action == binforge::SIGN;

    // Names both roles and files, for example an --hex file that is the same file as the key file.
    auto clash = [](const NamedFile& out, const NamedFile& in) {
        binforge::errx(1, L"ERROR: the %ls \"%ls\" is the same file as the %ls \"%ls\"", out.role,
                       out.name.c_str(), in.role, in.name.c_str());
    };
    for (size_t a = 0; a < outputs.size(); ++a)
        for (size_t b = a + 1; b < outputs.size(); ++b)
            if (SameFile(outputs[a].name, outputs[b].name))
                clash(outputs[b], outputs[a]);
    for (const auto& out : outputs) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            const bool imageInput = inputs[k].role == std::wstring(L"input file");
            // Only the first output, the main output of merge or sign, may match an image input.
            // "-S a.elf" with its default output a.elf passes, but "--hex a.elf" clashes.
            if (&out == &outputs[0] && inPlaceAllowed && imageInput)
                continue;
            if (SameFile(out.name, inputs[k].name))
                clash(out, inputs[k]);
        }
    }
}

// --- Keys in PKCS#11 tokens and external signing ---

namespace {

// Kept out of OPTION_NAMES, so the general not-supported loop and the '=' hint skip them;
// CheckExternalSigning reports them instead, while OptionBitOf reads both tables.
const OptionName EXTERNAL_OPTION_NAMES[] = {{OPTION_PKCS11_MODULE, L"--pkcs11-module"},
                                            {OPTION_DIGEST_OUT, L"--digest-out"},
                                            {OPTION_SIGNATURE_IN, L"--signature-in"}};

} // namespace

// Only the three external options are handled; each takes the following argument as its value.
bool CommandLine::ReadExternalSigningOption(const std::vector<std::wstring>& args, size_t& i,
                                            uint32_t& seen) {
    const uint32_t bit = OptionBitOf(args[i]);
    std::wstring* target = nullptr;
    if (bit == OPTION_PKCS11_MODULE)
        target = &m_pkcs11Module;
    else if (bit == OPTION_DIGEST_OUT)
        target = &m_digestOut;
    else if (bit == OPTION_SIGNATURE_IN)
        target = &m_signatureIn;
    else
        return false;
    *target = ReadStringArg(args, static_cast<unsigned>(i));
    seen |= bit;
    i += 2;
    return true;
}

// Sign takes all three external options; patch and verify take only --pkcs11-module. Unsupported
// ones are all reported before the scheme rules are checked.
KvErrStatus CommandLine::CheckExternalSigning(uint32_t seen) {
    bool bad = false;
    for (const auto& o : EXTERNAL_OPTION_NAMES) {
        // A token key is used by sign, patch and verify alike.
        const bool taken = m_action == binforge::SIGN ||
                           (o.bit == OPTION_PKCS11_MODULE &&
                            (m_action == binforge::PATCH || m_action == binforge::VERIFY));
        if ((seen & o.bit) && !taken) {
            print_err(std::wstring(L"ERROR: ") + o.word + L" is not supported for this command.\n");
            bad = true;
        }
    }
    if (bad)
        return KvErr::FAILURE;

    // True for a MAC, or for a non-CRC hash with a cipher. "SHA256 --encrypt AES-128-CBC"
    // qualifies, but "CRC" alone does not.
    const bool keyOperation = m_macType != SecureMacType::UNSPECIFIED ||
                              (m_hash != HashType::UNSPECIFIED && m_hash != HashType::CRC &&
                               m_cipher != CipherType::UNSPECIFIED);
    if ((seen & OPTION_DIGEST_OUT) && (seen & OPTION_SIGNATURE_IN)) {
        print_err(L"ERROR: --digest-out and --signature-in cannot be used together\n");
        return KvErr::FAILURE;
    }
    if ((seen & OPTION_DIGEST_OUT) && !keyOperation) {
        print_err(L"ERROR: --digest-out needs a signing scheme that uses a key (RSASSA-PKCS, "
                  L"RSAES-PKCS, a symmetric cipher, HMAC or CMAC)\n");
        return KvErr::FAILURE;
    }
    if (seen & OPTION_DIGEST_OUT) {
        // The key and IV belong to whoever signs the written bytes.
        m_requiredOptions &= ~(OPTION_KEY | OPTION_IV);
    }
    // A signature made elsewhere is accepted only with RSASSA-PKCS over a SHA hash, with no MAC.
    if ((seen & OPTION_SIGNATURE_IN) &&
        (m_macType != SecureMacType::UNSPECIFIED || m_cipher != CipherType::RSASSA_PKCS ||
         m_hash == HashType::UNSPECIFIED || m_hash == HashType::CRC)) {
        print_err(L"ERROR: --signature-in takes an RSASSA-PKCS signature of a SHA digest: no "
                  L"other scheme can be checked with a public key\n");
        return KvErr::FAILURE;
    }
    // The module is accepted only when the signing key or the patch key is a pkcs11: URI.
    if ((seen & OPTION_PKCS11_MODULE) && !m_keyIsPkcs11Uri && !m_patchKeyIsPkcs11Uri) {
        print_err(L"ERROR: --pkcs11-module is given, but --key names no PKCS#11 key "
                  L"(pkcs11:...)\n");
        return KvErr::FAILURE;
    }
    return KvErr::SUCCESS;
}

// --- end of PKCS#11 and external signing ---

uint32_t CommandLine::OptionBitOf(const std::wstring& word) {
    // Looks in both option tables and returns 0 for any other word.
    for (const auto& o : OPTION_NAMES)
        if (word == o.word)
            return o.bit;
    for (const auto& o : EXTERNAL_OPTION_NAMES)
        if (word == o.word)
            return o.bit;
    return 0;
}

// Gathers commands, then options, then scheme words from the same tables the parser reads, so the
// lists cannot drift apart from what is accepted.
AcceptedWords CommandLineWords() {
    AcceptedWords words;
    for (const auto& c : COMMAND_WORDS)
        words.commands.push_back(c.word);
    for (const auto& o : OPTION_NAMES)
        words.options.push_back(o.word);
    for (const auto& o : EXTERNAL_OPTION_NAMES)
        words.options.push_back(o.word);
    for (const auto& o : InspectOptionWords())
        words.options.push_back(o);
    for (const auto& m : MAC_WORDS)
        words.schemeWords.push_back(m.word);
    for (const auto& h : HASH_WORDS)
        words.schemeWords.push_back(h.word);
    for (const auto& r : RSA_CIPHERS)
        words.schemeWords.push_back(r.word);
    for (const auto& c : SYMMETRIC_CIPHERS)
        words.schemeWords.push_back(c.word);
    return words;
}

} // namespace fwpost
