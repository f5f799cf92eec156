#!/usr/bin/env bash
# Builds the example firmware in examples/firmware from scratch with fwpost's
# CMake functions, checks its outputs and prints what was produced.
# fwpost comes from FWPOST_PREFIX (an installation prefix, e.g. /usr) when set,
# otherwise from this repository's build tree, built first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
OUT=${EXAMPLE_BUILD_DIR:-$BUILD_DIR/example}

if [ -n "${FWPOST_PREFIX:-}" ]; then
    PKG="$FWPOST_PREFIX/share/cmake/fwpost"
else
    bash scripts/build.sh fwpost >/dev/null
    PKG="$PWD/$BUILD_DIR/packaging"
fi

rm -rf "$OUT"
cmake -S examples/firmware -B "$OUT" -Dfwpost_DIR="$PKG" >/dev/null
cmake --build "$OUT"
echo
bash examples/firmware/verify.sh "$OUT"

echo
echo "Produced in $OUT:"
for f in blinky.elf blinky_signed.elf blinky_signed.hex blinky.kvacd2 blinky_shared.s; do
    printf '  %-20s %8d bytes\n' "$f" "$(stat -c %s "$OUT/$f")"
done
rows=$(grep -c '^:' "$OUT/blinky.kvacd2")
# The sign step as the build ran it: the words between the image and --key.
scheme=$(grep -m1 -ho ' -S [^ ]* .* --key' "$OUT/CMakeFiles/blinky_sign.dir/build.make" |
    sed 's/^ -S [^ ]* //; s/ --key$//')
echo "  signature:  $scheme, in the $(arm-none-eabi-size -A "$OUT/blinky_signed.elf" |
    awk '$1 == ".kv_app_signature" { print $2 }')-byte section .kv_app_signature"
row=$(grep -m1 '^:' "$OUT/blinky.kvacd2")
cipher=$(grep -m1 -ho -- '--encrypt [^ ]*' "$OUT/CMakeFiles/blinky_patch.dir/build.make")
echo "  patch file: $rows rows of $(((${#row} - 9) / 2)) bytes, ${cipher#--encrypt }," \
    "header $(head -1 "$OUT/blinky.kvacd2")"
echo "  flash use:  $(arm-none-eabi-size -A "$OUT/blinky.elf" |
    awk '$1 ~ /^\.(vectors|text|rodata|data)$/ { s += $2 } END { print s }') bytes of code and data"
