#pragma once

// The steps of the sign command that change the image: the bootloader metadata CRC, the
// application signature and the table-of-contents CRCs.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commandline.h"
#include "elf/elfxx.h"
#include "support/kverr.h"

namespace fwpost {
namespace cmd {

// Stores the CRC-16/CCITT-FALSE of the leading bytes in the last two bytes of .kv_toc_part2
// and .kv_rtoc_part2, whichever the image has. Changes the image in memory only.
binforge::KvErr PatchTableOfContents(binforge::elf::KvElfFile* file);

// Stores the CRC-32C of the bootloader metadata block in its last four bytes. An image without
// .kv_boot_metadata is left alone. Changes the image in memory only.
binforge::KvErr PatchBootloaderMetadata(binforge::elf::KvElfFile& file);

// Signs the application's verify range by the chosen scheme and stores the signature at the
// start of .kv_app_signature. Rebuilds the program headers first and reads the signed bytes as
// that layout places them (a file-backed image is written for that). With `bytesToSign`
// (--digest-out), what the scheme's key operation would take is put there instead, and nothing is
// stored.
binforge::KvErr SignAppStoreInSignatureSection(binforge::elf::KvElfFile& file,
                                               const crypto::Scheme& scheme,
                                               const crypto::KeySource& keys, uint8_t fillByte,
                                               std::vector<uint8_t>* bytesToSign = nullptr);

} // namespace cmd

// Copies `bytes` to the start of the section's first data block and marks it for writing.
binforge::KvErr StoreDataInSection(binforge::elf::KvElfFile* file, const std::string& sectionName,
                                   std::vector<uint8_t> bytes);

} // namespace fwpost
