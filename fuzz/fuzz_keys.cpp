// Key material read from files: PEM private and public keys (plain and protected by a
// passphrase read from a file), passphrase files themselves and --signature-in files. The
// first byte chooses the reader; the rest is the file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/kvcrypto.h"
#include "fuzzinput.h"

using fwpost::crypto::PassSource;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    fuzzutil::ClearScratch();
    const uint8_t control = data[0];
    const std::wstring file =
        binforge::str_to_wstr(fuzzutil::WriteInput("input.pem", data + 1, size - 1));
    // The passphrase of the protected seed key: a throwaway word.
    const uint8_t word[] = {'f', 'u', 'z', 'z', '\n'};
    PassSource pass;
    pass.kind = PassSource::Kind::FILE;
    pass.name = binforge::str_to_wstr(fuzzutil::WriteInput("pass.txt", word, sizeof word));

    fwpost::crypto::Key key;
    switch (control % 5) {
    case 0:
        (void)fwpost::crypto::LoadPrivateKey(file, PassSource(), key);
        break;
    case 1:
        (void)fwpost::crypto::LoadPrivateKey(file, pass, key);
        break;
    case 2:
        (void)fwpost::crypto::LoadPublicKey(file, pass, key);
        break;
    case 3: {
        PassSource fromInput;
        fromInput.kind = PassSource::Kind::FILE;
        fromInput.name = file;
        std::string text;
        (void)fwpost::crypto::ReadPassphrase(fromInput, text);
        break;
    }
    default: {
        fwpost::crypto::Bytes signature;
        (void)fwpost::crypto::ReadSignatureFile(file, signature);
        break;
    }
    }
    return 0;
}
