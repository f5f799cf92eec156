// -C/--verify: runs every check and reports it as an aligned table with a summary line, or as
// one JSON object. Nothing is written to any file.
#include "cmd/commands.h"
#include "crypto/pkcs11key.h"

#include "verify/kvinspect.h"
#include "verify/kvreport.h"
#include "verify/kvverify.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace fwpost {
namespace cmd {

using verify::Check;
using verify::Status;

namespace {

// Long values (signatures, rows) are cut in the table; --json carries them whole.
std::string Shown(const std::string& hex) {
    // Texts of up to 32 hex digits pass unchanged. A longer one keeps its first 32 digits and adds
    // its byte count (two digits per byte), so 512 digits show as 32 digits followed by "...(256
    // bytes)".
    return hex.size() <= 32
               ? hex
               : hex.substr(0, 32) + "...(" + std::to_string(hex.size() / 2) + " bytes)";
}

void PrintTable(const std::string& file, const std::vector<Check>& checks) {
    std::string out = "Verifying " + file + "\n";
    // Each slot is indexed by the integer value of Status. The summary reads slot 1 together with
    // the MISMATCH names and slot 4 together with the MISSING names, so it depends on that enum
    // order.
    int counts[6] = {0, 0, 0, 0, 0, 0};
    std::string mismatched;
    std::string missing;
    for (const Check& c : checks) {
        ++counts[static_cast<int>(c.status)];
        if (c.status == Status::MISSING)
            missing += (missing.empty() ? "" : ", ") + c.name;
        // Checks flagged littleEndianCrc are shown through the report's CRC formatter; every other
        // value is shortened by Shown.
        const auto value = [&c](const std::string& hex) {
            return c.littleEndianCrc ? fwpost::report::LittleEndianCrcText(hex) : Shown(hex);
        };
        std::string text;
        // A mismatch row shows the detail, then the stored and computed values in parentheses when
        // either exists. Its name is also collected for the summary line.
        if (c.status == Status::MISMATCH) {
            if (!mismatched.empty())
                mismatched += ", ";
            mismatched += c.name;
            text = c.detail;
            if (!c.stored.empty() || !c.computed.empty())
                text += " (stored " + value(c.stored) + ", computed " + value(c.computed) + ")";
        } else {
            // Other rows show the stored value, followed by the detail after two blanks; with no
            // stored value, the detail stands alone.
            text = c.stored.empty() ? c.detail : value(c.stored);
            if (!c.stored.empty() && !c.detail.empty())
                text += "  " + c.detail;
        }
        // The name is padded to 14 columns and the status word to 9, so the text column lines up.
        // Anything past 63 characters of this prefix is cut by snprintf.
        char line[64];
        std::snprintf(line, sizeof line, "  %-14s %-9s ", c.name.c_str(),
                      verify::StatusWord(c.status));
        std::string row = line + text;
        // A row with empty text would otherwise end in the padding blanks.
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        out += row + "\n";
    }
    // Ok, absent and skipped are always counted; "not signed" appears only when nonzero.
    std::string tally = std::to_string(counts[0]) + " ok, " + std::to_string(counts[2]) +
                        " absent, " + std::to_string(counts[3]) + " skipped";
    if (counts[5] != 0)
        tally += ", " + std::to_string(counts[5]) + " not signed";
    std::string failed;
    if (counts[1] != 0)
        failed = std::to_string(counts[1]) + " mismatch (" + mismatched + ")";
    // For example: "Result: FAILED, 1 mismatch (toc), 1 not checked (hex); 5 ok, 0 absent, 1
    // skipped".
    if (counts[4] != 0)
        failed += (failed.empty() ? "" : ", ") + std::to_string(counts[4]) + " not checked (" +
                  missing + ")";
    if (failed.empty())
        out += "Result: ok (" + tally + ")\n";
    else
        out += "Result: FAILED, " + failed + "; " + tally + "\n";
    binforge::print_out(binforge::str_to_wstr(out));
}

// ordered_json keeps the keys in insertion order, and empty stored, computed or detail fields are
// left out. The caller decides ok.
void PrintJson(const std::string& file, const std::vector<Check>& checks, bool ok) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Check& c : checks) {
        nlohmann::ordered_json j;
        j["name"] = c.name;
        j["status"] = verify::StatusWord(c.status);
        if (!c.stored.empty())
            j["stored"] = c.stored;
        if (!c.computed.empty())
            j["computed"] = c.computed;
        if (!c.detail.empty())
            j["detail"] = c.detail;
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json doc;
    doc["file"] = file;
    doc["checks"] = std::move(list);
    doc["ok"] = ok;
    // The output is indented by two blanks and keeps non-ASCII as is; invalid UTF-8 in any value
    // is replaced with U+FFFD instead of throwing.
    report::PrintJson(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The two empty hex fields leave the table to show only the reason.
Check Skipped(const std::string& name, const std::string& why) {
    return Check{name, Status::SKIPPED, "", "", why};
}

// What the checker takes of the command line; it sees nothing else of it.
verify::Options CheckerOptions(const CommandLine& cl) {
    verify::Options opt;
    opt.fill = cl.m_fillByte;
    opt.hash = cl.m_hash;
    opt.cipher = cl.m_cipher;
    opt.macType = cl.m_macType;
    opt.key = cl.m_key;
    opt.keyFile = cl.m_keyFile;
    opt.iv = cl.m_iv;
    opt.ivFile = cl.m_ivFile;
    opt.keyPass = cl.m_keyPass;
    opt.keyIsPkcs11Uri = cl.m_keyIsPkcs11Uri;
    opt.pkcs11Module = cl.m_pkcs11Module;
    opt.hexFile = cl.m_hexFile;
    opt.srecFile = cl.m_srecFile;
    opt.binFile = cl.m_binFile;
    opt.patchFile = cl.m_patchFile;
    opt.patchCipher = cl.m_patchCipher;
    opt.patchKey = cl.m_patchKey;
    opt.patchIv = cl.m_patchIv;
    opt.patchKeyIsPkcs11Uri = cl.m_patchKeyIsPkcs11Uri;
    return opt;
}

} // namespace

// Returns 0 when no check ended as MISMATCH or MISSING, otherwise 1. Load and table-damage errors
// go to report::Fail before any check runs.
int VerifyImage(const CommandLine& cl) {
    const verify::Options opt = CheckerOptions(cl);
    // The signature's key and the patch file's key may be in one token: one session, one login.
    const crypto::TokenSessionsKept sessions;
    // Expects at least one input name.
    const std::wstring& fileName = cl.m_inputs[0];
    inspect::Image image(fileName);
    binforge::KvErr err = image.Load();
    if (!err.IsOK())
        report::Fail(cl.m_json, L"ERROR: cannot read %ls: %ls", fileName.c_str(),
                     err.m_message.c_str());

    // Tables that cannot be trusted would make parts look absent: nothing could be checked.
    const std::string damage = verify::DamageOf(image);
    if (!damage.empty())
        report::Fail(cl.m_json, L"ERROR: cannot check %ls: %s", fileName.c_str(), damage.c_str());

    std::vector<Check> checks;
    // Computed once with the fill byte and shared by the checksum-section and meta-section checks.
    const uint32_t checksum = verify::WindowChecksum(image, opt.fill);
    checks.push_back(verify::CheckChecksumSection(image, checksum));
    checks.push_back(verify::CheckMetaSection(image, checksum));
    checks.push_back(verify::CheckBootMetadata(image));
    checks.push_back(verify::CheckTableOfContents(image, "toc", ".kv_toc_part2"));
    checks.push_back(verify::CheckTableOfContents(image, "rtoc", ".kv_rtoc_part2"));

    // The CRCs of an image no sign step has run on still hold the zeros they were linked with:
    // not a damaged value, and said so. Without a scheme nothing was asked of them.
    if (verify::NeverSigned(image)) {
        // Only mismatches whose stored text has no digit other than '0' are relabelled. "00000000"
        // qualifies and "0000A000" stays a mismatch; an empty stored text also qualifies.
        for (Check& k : checks) {
            if (k.status != Status::MISMATCH ||
                k.stored.find_first_not_of('0') != std::string::npos)
                continue;
            k.status = Status::UNSIGNED;
            k.computed.clear();
            k.detail = "not signed";
        }
    }

    // After each move, c is reused as the output of the next check.
    Check c;
    err = verify::CheckSignature(image, opt, c);
    if (!err.IsOK())
        report::Fail(cl.m_json, L"%ls", err.m_message.c_str());
    checks.push_back(std::move(c));

    // Hex and patch show as SKIPPED when not given, whereas srec and bin rows are left out
    // entirely.
    if (opt.hexFile.empty()) {
        checks.push_back(Skipped("hex", "no --hex file given"));
    } else {
        err = verify::CheckHexFile(image, opt.hexFile, opt.fill, c);
        if (!err.IsOK())
            report::Fail(cl.m_json, L"%ls", err.m_message.c_str());
        checks.push_back(std::move(c));
    }
    // Checked only when asked for, so the report of a run without them stays as it was.
    if (!opt.srecFile.empty()) {
        err = verify::CheckSrecFile(image, opt.srecFile, opt.fill, c);
        if (!err.IsOK())
            report::Fail(cl.m_json, L"%ls", err.m_message.c_str());
        checks.push_back(std::move(c));
    }
    if (!opt.binFile.empty()) {
        err = verify::CheckBinFiles(image, opt.binFile, opt.fill, c);
        if (!err.IsOK())
            report::Fail(cl.m_json, L"%ls", err.m_message.c_str());
        checks.push_back(std::move(c));
    }
    if (opt.patchFile.empty()) {
        checks.push_back(Skipped("patch", "no --patch file given"));
    } else {
        err = verify::CheckPatchFile(image, opt, c);
        if (!err.IsOK())
            report::Fail(cl.m_json, L"%ls", err.m_message.c_str());
        checks.push_back(std::move(c));
    }

    // SKIPPED, absent and UNSIGNED rows do not fail the run.
    bool ok = true;
    for (const Check& k : checks)
        if (k.status == Status::MISMATCH || k.status == Status::MISSING)
            ok = false;
    const std::string file = binforge::wstr_to_str(fileName);
    if (cl.m_json)
        PrintJson(file, checks, ok);
    else
        PrintTable(file, checks);
    return ok ? 0 : 1;
}

} // namespace cmd
} // namespace fwpost
