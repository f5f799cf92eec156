// The command words of the two commands that only read an image, -I/--info and -C/--verify, and
// the options only they take. Everything they share with the sign command (scheme words, --key,
// --encrypt, --iv, --hex) goes through the same readers as there, with the same messages.
#include "cli/commandline.h"
#include "crypto/pkcs11key.h"

#include <algorithm>

using binforge::KvErr;
using binforge::KvErrStatus;
using binforge::print_err;

namespace fwpost {

using cmd::CipherType;

namespace {

enum class InspectOption { NONE, JSON, SVG, PATCH, PATCH_ENCRYPT, PATCH_KEY, PATCH_IV };

struct InspectOptionWord {
    InspectOption option;
    const wchar_t* word;
    bool info;   // taken by -I/--info
    bool verify; // taken by -C/--verify
};
const InspectOptionWord INSPECT_OPTIONS[] = {
    {InspectOption::JSON, L"--json", true, true},
    {InspectOption::SVG, L"--svg", true, false},
    {InspectOption::PATCH, L"--patch", false, true},
    {InspectOption::PATCH_ENCRYPT, L"--patch-encrypt", false, true},
    {InspectOption::PATCH_KEY, L"--patch-key", false, true},
    {InspectOption::PATCH_IV, L"--patch-iv", false, true},
};

// The option of the table that `word` names for the command; NONE for any other word, which is
// then read as for sign.
InspectOption InspectOptionOf(const std::wstring& word, bool info) {
    for (const auto& o : INSPECT_OPTIONS)
        if (word == o.word && (info ? o.info : o.verify))
            return o.option;
    return InspectOption::NONE;
}

} // namespace

std::vector<std::wstring> InspectOptionWords() {
    std::vector<std::wstring> words;
    for (const auto& o : INSPECT_OPTIONS)
        words.push_back(o.word);
    return words;
}

KvErrStatus CommandLine::ReadInspectArguments(const std::vector<std::wstring>& args) {
    const std::wstring& w = args[1];
    const bool info = w == L"-I" || w == L"--info";

    // Take out the options that only these commands know; the rest is read as for sign.
    std::vector<std::wstring> rest{args[0], args[1]};
    std::wstring patchCipher;
    std::wstring patchKey;
    std::wstring patchIv;
    bool patchOptions = false;
    // These commands check or show every file they are given; a second file of a kind would
    // otherwise go unread while the result reads ok, so it is refused.
    static const wchar_t* const FILE_OPTIONS[] = {L"--hex", L"--srec",      L"--bin",
                                                  L"--svg", L"--patch",     L"--key",
                                                  L"--iv",  L"--patch-key", L"--patch-iv"};
    std::vector<std::wstring> fileOptionsSeen;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        for (const wchar_t* word : FILE_OPTIONS) {
            if (a != word)
                continue;
            if (std::find(fileOptionsSeen.begin(), fileOptionsSeen.end(), a) !=
                fileOptionsSeen.end()) {
                print_err(L"ERROR: " + a + L" is given more than once; " + args[1] +
                          L" takes one file of each kind\n");
                return KvErr::FAILURE;
            }
            fileOptionsSeen.push_back(a);
        }
        const InspectOption option = InspectOptionOf(a, info);
        if (option == InspectOption::JSON) {
            m_json = true;
        } else if (option == InspectOption::SVG) {
            m_svgFile = ReadStringArg(args, static_cast<unsigned>(i));
            ++i;
        } else if (option != InspectOption::NONE) {
            const std::wstring& v = ReadStringArg(args, static_cast<unsigned>(i));
            if (option == InspectOption::PATCH)
                m_patchFile = v;
            else
                patchOptions = true;
            if (option == InspectOption::PATCH_ENCRYPT)
                patchCipher = v;
            else if (option == InspectOption::PATCH_KEY)
                patchKey = v;
            else if (option == InspectOption::PATCH_IV)
                patchIv = v;
            ++i;
        } else {
            rest.push_back(a);
        }
    }

    auto positionalFailure = [this](const wchar_t* message) {
        print_err(std::wstring(message) + L"\n");
        m_action = binforge::HELP;
        return KvErr::FAILURE;
    };
    const unsigned c = FindNextArgIdx(rest, 2);

    if (info) {
        if (!(c > 2))
            return positionalFailure(L"Expected an elf file as input for -I/--info");
        CopyToInputs(rest, 2, 1, m_inputs);
        // --fill gives the fill of the checksum that the image gives, as for sign.
        // --bin names the binary files whose names and sizes are shown; nothing is written.
        m_allowedOptions = OPTION_FILL | OPTION_BIN;
        m_action = binforge::INFO;
        KvErrStatus result = ReadOptionalArgs(rest);
        if (result == KvErr::SUCCESS && m_inputs.size() > 1) {
            print_err(L"ERROR: unexpected argument \"" + m_inputs[1] +
                      L"\": -I/--info takes one elf file\n");
            return KvErr::FAILURE;
        }
        return result;
    }

    if (!(c > 2))
        return positionalFailure(L"Expected an elf file as input for -C/--verify");
    // --hex, --srec and --bin name the files to check; nothing is written, so there is no
    // --output.
    m_allowedOptions = OPTION_HEX | OPTION_KEY | OPTION_ENCRYPT | OPTION_IV | OPTION_KEY_PASS |
                       OPTION_FILL | OPTION_SREC | OPTION_BIN;
    KvErrStatus scheme = rest.size() >= 4 ? ReadOptionalHashAlgorithm(rest, 3) : KvErr::SUCCESS;
    CopyToInputs(rest, 2, 1, m_inputs);
    m_action = binforge::VERIFY;
    if (scheme != KvErr::SUCCESS)
        return scheme;
    // Known before --pkcs11-module and --key-pass are checked: they serve this key too.
    m_patchKeyIsPkcs11Uri = crypto::IsPkcs11Uri(patchKey);
    KvErrStatus result = ReadOptionalArgs(rest);
    if (result != KvErr::SUCCESS)
        return result;
    if (patchOptions && m_patchFile.empty()) {
        print_err(L"ERROR: --patch-encrypt, --patch-key and --patch-iv are only used with "
                  L"--patch\n");
        return KvErr::FAILURE;
    }
    if (!patchOptions)
        return KvErr::SUCCESS;
    return ReadPatchCipherOptions(patchCipher, patchKey, patchIv);
}

// The patch file's cipher follows the rules of -P's --encrypt, --key and --iv.
KvErrStatus CommandLine::ReadPatchCipherOptions(const std::wstring& cipherWord,
                                                const std::wstring& keyFile,
                                                const std::wstring& ivFile) {
    if (cipherWord.empty()) {
        print_err(L"ERROR: --patch-encrypt is required when --patch-key or --patch-iv is "
                  L"given\n");
        return KvErr::FAILURE;
    }
    if (!SymmetricCipherFromWord(cipherWord, m_patchCipher)) {
        if (cipherWord == L"RSAES-PKCS" || cipherWord == L"RSASSA-PKCS")
            print_err(cipherWord + L" cipher not supported with CMAC or for --patch command\n");
        else if (cipherWord == L"ECC")
            print_err(L"ERROR: ECC cipher not supported at this time\n");
        else
            print_err(L"Unrecognized encryption algorithm: " + cipherWord + L"\n");
        return KvErr::FAILURE;
    }
    if (keyFile.empty()) {
        print_err(L"ERROR: --patch-key is required when using --patch-encrypt\n");
        return KvErr::FAILURE;
    }
    if (crypto::IsPkcs11Uri(keyFile)) {
        // A key in a token is named, never read or looked for as a file; the token checks it.
        m_patchKeyIsPkcs11Uri = true;
        m_patchKey = keyFile;
    } else {
        if (!ReadKeyFromFile(keyFile, m_patchKey).IsOK())
            return KvErr::FAILURE;
        if (ConfirmKeyLength(m_patchCipher, static_cast<uint32_t>(m_patchKey.size())) !=
            KvErr::SUCCESS)
            return KvErr::FAILURE;
    }
    if (CipherNeedsIv(m_patchCipher)) {
        if (ivFile.empty()) {
            print_err(L"ERROR: --patch-iv is required when using AES encryption\n");
            return KvErr::FAILURE;
        }
        if (!ReadKeyFromFile(ivFile, m_patchIv).IsOK())
            return KvErr::FAILURE;
        if (m_patchIv.size() != 32) {
            print_err(binforge::format_wide(
                L"ERROR: wrong length of initialization vector for chosen cipher. Expected "
                L"%d hex characters, but got %u\n",
                32, static_cast<unsigned>(m_patchIv.size())));
            return KvErr::FAILURE;
        }
    } else if (!ivFile.empty()) {
        print_err(L"ERROR: chosen cipher does not support initialization vectors\n");
        return KvErr::FAILURE;
    }
    return KvErr::SUCCESS;
}

} // namespace fwpost
