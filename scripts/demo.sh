#!/usr/bin/env bash
# Installs what is missing, builds, and runs fwpost on the sample firmware image.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The tool and the sample images only; the test programs are the test command's business.
bash scripts/build.sh demo >/dev/null
FW=$PWD/build/fwpost
IMG=$PWD/build/tests/fixtures
OUT=$PWD/build/demo
rm -rf "$OUT" && mkdir -p "$OUT"

run() { echo "\$ fwpost $*"; "$FW" "$@"; echo; }

run -A "$IMG/sample.elf"
run -R "$IMG/sample.elf" tests/fixtures/sample_symbols.txt GCC --output "$OUT/sample_share.s"
cat "$OUT/sample_share.s"
run -S "$IMG/sample.elf" SHA256 --output "$OUT/signed_sha256.elf" --hex "$OUT/signed_sha256.hex"
run -S "$IMG/sample.elf" SHA256 --encrypt AES-128-CBC --key tests/fixtures/demo_aes128.key \
    --iv tests/fixtures/demo_aes128.iv --output "$OUT/signed_aes128.elf" --hex "$OUT/signed_aes128.hex"
run -P "$OUT/signed_sha256.elf" --output "$OUT/app.kvacd2"
run -P "$OUT/signed_sha256.elf" --encrypt AES-128-CBC --key tests/fixtures/demo_aes128.key \
    --iv tests/fixtures/demo_iv.txt --output "$OUT/app_enc.kvacd2"
head -3 "$OUT/app.kvacd2" | cut -c1-80
echo
cp "$IMG/sample.elf" "$OUT/merged.elf"
run -M "$OUT/merged.elf" "$IMG/second.elf" --hex "$OUT/merged.hex"
echo "Outputs in $OUT:"
ls -l "$OUT"
echo
echo "== The example firmware project, built with fwpost's CMake post-build functions"
bash scripts/example.sh
