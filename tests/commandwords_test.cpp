// The words the parser takes, against what a user reads and completes: `fwpost --help`, the man
// page's SYNOPSIS and the bash completion. The words come from the parser's own tables, so an
// option added to the parser and forgotten in any of them fails here.
#include "cli/commandline.h"
#include "helpers/testutil.h"
#include "support/fileutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using testutil::ReadFile;
using testutil::RunFwpost;
using testutil::RunProgram;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

const std::string SOURCES = std::string(FIXTURE_SRC_DIR) + "/../..";

std::vector<std::string> Narrow(const std::vector<std::wstring>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(binforge::wstr_to_str(w));
    return out;
}

// The words of a text: runs of letters, digits, '-' and '_'; everything else separates them.
std::set<std::string> Tokens(const std::string& text) {
    std::set<std::string> tokens;
    std::string cur;
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            cur += c;
        } else if (!cur.empty()) {
            tokens.insert(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        tokens.insert(cur);
    return tokens;
}

// The SYNOPSIS section of the man page with roff's escaped minus signs as plain ones.
std::string ManSynopsis() {
    const std::string page = ReadFile(SOURCES + "/packaging/fwpost.1");
    const size_t start = page.find(".SH SYNOPSIS");
    const size_t end = page.find("\n.SH ", start + 1);
    EXPECT_NE(start, std::string::npos);
    std::string text = page.substr(start, end - start);
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\-") == 0 || text.compare(i, 2, "\\&") == 0) {
            if (text[i + 1] == '-')
                plain += '-';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// What the bash completion offers: the command words, the options of every command (with a
// token key too), the scheme words after the image and the cipher words after the cipher options.
std::set<std::string> CompletionOffers() {
    const std::string script = R"(
source "$1"
offer() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _fwpost
    printf '%s\n' "${COMPREPLY[@]}"
}
offer fwpost ''
for c in -M -S -P -R -I -C; do
    offer fwpost "$c" a.elf --
    offer fwpost "$c" a.elf HMAC SHA256 --key pkcs11:token=t --
    offer fwpost "$c" a.elf --key pkcs11:token=t --
done
offer fwpost -S a.elf ''
offer fwpost -S a.elf SHA256 --encrypt ''
offer fwpost -C a.elf --patch p.kvacd2 --patch-encrypt ''
)";
    auto r = RunProgram(
        {"bash", "-c", script, "completion", SOURCES + "/packaging/fwpost-completion.bash"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> offers;
    for (const auto& line : testutil::Lines(r.out))
        if (!line.empty())
            offers.insert(line);
    return offers;
}

std::vector<std::string> AllWords() {
    const fwpost::AcceptedWords words = fwpost::CommandLineWords();
    std::vector<std::string> all = Narrow(words.commands);
    for (const auto& list : {words.options, words.schemeWords})
        for (const auto& w : Narrow(list))
            all.push_back(w);
    return all;
}

TEST(CommandWords, TablesHoldEveryKindOfWord) {
    // A few words of each kind, so that an empty or truncated table cannot pass the tests below.
    const fwpost::AcceptedWords words = fwpost::CommandLineWords();
    const auto has = [](const std::vector<std::wstring>& list, const wchar_t* w) {
        return std::find(list.begin(), list.end(), w) != list.end();
    };
    for (const wchar_t* w : {L"--help", L"-S", L"--verify", L"--allocation"})
        EXPECT_TRUE(has(words.commands, w)) << binforge::wstr_to_str(w);
    for (const wchar_t* w : {L"--output", L"--fill", L"--key-pass", L"--pkcs11-module",
                             L"--signature-in", L"--json", L"--svg", L"--patch-iv"})
        EXPECT_TRUE(has(words.options, w)) << binforge::wstr_to_str(w);
    for (const wchar_t* w :
         {L"HMAC", L"CMAC-AES-256", L"SHA512_224", L"SHA512_256", L"RSASSA-PKCS", L"AES-256-CFB"})
        EXPECT_TRUE(has(words.schemeWords, w)) << binforge::wstr_to_str(w);
}

TEST(CommandWords, HelpListsEveryWordTheParserTakes) {
    auto r = RunFwpost({"--help"});
    ASSERT_EQ(r.status, 0);
    const auto help = Tokens(r.out);
    for (const auto& w : AllWords())
        EXPECT_TRUE(help.count(w)) << w << " is missing from --help";
}

TEST(CommandWords, ManSynopsisListsEveryWordTheParserTakes) {
    const auto synopsis = Tokens(ManSynopsis());
    for (const auto& w : AllWords())
        EXPECT_TRUE(synopsis.count(w)) << w << " is missing from the man page's SYNOPSIS";
}

TEST(CommandWords, CompletionOffersEveryWordTheParserTakes) {
    const auto offers = CompletionOffers();
    for (const auto& w : AllWords())
        EXPECT_TRUE(offers.count(w)) << w << " is not offered by the bash completion";
}

// The other way round: an option that help, man page or completion names and the parser does not
// take would send a user to an error.
TEST(CommandWords, NoOptionIsNamedThatTheParserDoesNotTake) {
    std::set<std::string> taken;
    for (const auto& w : AllWords())
        taken.insert(w);
    auto help = RunFwpost({"--help"});
    const std::pair<const char*, std::set<std::string>> sources[] = {
        {"--help", Tokens(help.out)},
        {"the man page's SYNOPSIS", Tokens(ManSynopsis())},
        {"the bash completion", CompletionOffers()},
    };
    for (const auto& [where, tokens] : sources) {
        for (const auto& t : tokens) {
            if (t.size() > 1 && t[0] == '-' && t != "--") {
                EXPECT_TRUE(taken.count(t))
                    << t << " in " << where << " is not a word of the parser";
            }
        }
    }
}

// Each table word reaches the parser's reader for it: none is answered as unknown.
TEST(CommandWords, ParserRecognisesEveryTableWord) {
    TempDir d;
    WriteFile(d / "a.elf", "A");
    const fwpost::AcceptedWords words = fwpost::CommandLineWords();
    const auto refused = [&d](const std::vector<std::string>& args, const char* message) {
        auto r = RunFwpost(args, d.path());
        return (r.out + r.err).find(message) != std::string::npos;
    };
    for (const auto& w : Narrow(words.commands))
        EXPECT_FALSE(refused({w}, "Unrecognized command")) << w;
    for (const auto& w : Narrow(words.options)) {
        bool known = false;
        for (const char* command : {"-S", "-C", "-I"})
            known = known || !refused({command, "a.elf", w, "x"}, "Unrecognized parameter");
        EXPECT_TRUE(known) << w << " is refused by every command";
    }
    for (const auto& w : Narrow(words.schemeWords)) {
        const bool known = !refused({"-S", "a.elf", w}, "Unrecognized hash algorithm") ||
                           !refused({"-S", "a.elf", "SHA256", "--encrypt", w},
                                    "Unrecognized encryption algorithm");
        EXPECT_TRUE(known) << w;
    }
    // The check itself: words no table holds are refused.
    EXPECT_TRUE(refused({"-Q"}, "Unrecognized command"));
    EXPECT_TRUE(refused({"-S", "a.elf", "--no-such-option", "x"}, "Unrecognized parameter"));
    EXPECT_TRUE(refused({"-S", "a.elf", "SHA3"}, "Unrecognized hash algorithm"));
    EXPECT_TRUE(refused({"-S", "a.elf", "SHA256", "--encrypt", "AES-512-CBC"},
                        "Unrecognized encryption algorithm"));
}

} // namespace
