// Storing bytes at the start of a section, and the signature step's early outcomes, on images
// built section by section.

#include <gtest/gtest.h>

#include "elf/elfxx.h"
#include "helpers/elfbuilder.h"
#include "helpers/signcheck.h"
#include "helpers/testutil.h"
#include "sign/kvsign.h"

using binforge::KvErr;
using binforge::elf::KvElfFile;
using elfbuilder::ElfDesc;
using elfbuilder::Section;
using fwpost::cmd::CipherType;
using fwpost::cmd::HashType;
using fwpost::cmd::SecureMacType;

namespace {

// Tests how bytes are stored over the start of a named section and how the signature step behaves
// when no scheme is given, using ELF images built from section descriptions. Each case builds a
// fresh image in a temporary directory, opens it through the fixture, runs the call under test and
// checks the error text, the bytes on disk or the printed output. W widens each byte of the string
// separately.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class StoreTest : public ::testing::Test {
protected:
    // Builds image.elf at the same path on every call, reads it back and replaces the held file,
    // so the returned reference stays valid only until the next Open or reset.
    KvElfFile& Open(const std::vector<Section>& sections) {
        ElfDesc desc;
        desc.sections = sections;
        path = dir / "image.elf";
        // An empty string from Build means the image was written.
        EXPECT_EQ(elfbuilder::Build(path, desc), "");
        file = std::make_unique<KvElfFile>(W(path));
        EXPECT_TRUE(file->Read(true).IsOK());
        return *file;
    }

    testutil::TempDir dir;
    std::string path;
    std::unique_ptr<KvElfFile> file;
};

TEST_F(StoreTest, BytesGoToTheStartOfTheSectionAndTheRestIsKept) {
    struct Case {
        const char* what;
        Section section;
        std::vector<uint8_t> bytes;
        std::string message; // empty: success
        std::string stored;
    } cases[] = {
        {"shorter than the section",
         {".slot", SHT_PROGBITS, SHF_ALLOC, 0x1000, "abcdefgh", 0, 4},
         {'1', '2', '3'},
         "",
         "123defgh"},
        {"exactly the section",
         {".slot", SHT_PROGBITS, SHF_ALLOC, 0x1000, "abcd", 0, 4},
         {'W', 'X', 'Y', 'Z'},
         "",
         "WXYZ"},
        {"longer than the section",
         {".slot", SHT_PROGBITS, SHF_ALLOC, 0x1000, "abcd", 0, 4},
         {1, 2, 3, 4, 5},
         ".slot contains fewer than 5 bytes",
         "abcd"},
        {"space without contents",
         {".slot", SHT_NOBITS, SHF_ALLOC, 0x1000, "", 0x40, 4},
         {1, 2, 3, 4},
         ".slot does not have a loadable section",
         ""},
        {"absent", {".other", SHT_PROGBITS, SHF_ALLOC, 0x1000, "abcd", 0, 4}, {1}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvElfFile& f = Open({c.section});
        KvErr err = fwpost::StoreDataInSection(&f, ".slot", c.bytes);
        std::string message = c.message;
        // The absent case's error names the image path, which is only known after Open, so its
        // message is built here instead of in the table.
        if (c.section.name != ".slot")
            message = "Section .slot of ELF file " + path + " does not exist";
        // A successful call carries the text "Success" instead of an empty message.
        EXPECT_EQ(binforge::wstr_to_str(err.m_message), err.IsOK() ? "Success" : message);
        EXPECT_EQ(err.IsOK(), message.empty());
        // Stored bytes are checked in the file on disk, so the image is written first. Cases with
        // nothing stored skip this step.
        if (!c.stored.empty()) {
            ASSERT_TRUE(f.Write().IsOK());
            f.Cleanup();
            EXPECT_EQ(signcheck::ToText(signcheck::SectionBytes(path, c.section.name)), c.stored);
        }
        // Drops the open file before the next case builds a new image at the same path.
        file.reset();
    }
}

TEST_F(StoreTest, NoSchemeIsSuccessWithOrWithoutASignatureSection) {
    struct Case {
        const char* section;
        std::string out;
    } cases[] = {
        {".kv_app_signature", "ELF section .kv_app_signature found, but no hash specified. "
                              "Skipping application signature\n"},
        {".text", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        KvElfFile& f =
            Open({{c.section, SHT_PROGBITS, SHF_ALLOC, 0x10001200, std::string(8, '\0'), 0, 4}});
        // Snapshot of the directory, so any file the call creates shows up as a difference.
        const std::vector<std::string> before = testutil::ListDir(dir.path());
        testing::internal::CaptureStdout();
        // All three types are UNSPECIFIED and the key source is default-built, so no scheme is
        // selected.
        KvErr err = fwpost::cmd::SignAppStoreInSignatureSection(
            f, {SecureMacType::UNSPECIFIED, HashType::UNSPECIFIED, CipherType::UNSPECIFIED},
            fwpost::crypto::KeySource(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_TRUE(err.IsOK());
        EXPECT_EQ(testutil::ListDir(dir.path()), before) << "no .raw file for no scheme";
        file.reset();
    }
}

} // namespace
