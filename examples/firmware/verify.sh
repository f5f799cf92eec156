#!/usr/bin/env bash
# Checks what fwpost cannot check itself in the outputs of an example build:
# the code-share file assembles and gives each shared symbol its address in the
# linked image. The signed image, its HEX file and the patch file are checked by
# the build itself (fwpost_verify, `fwpost -C`).
# Usage: verify.sh <example build directory>
set -euo pipefail
B=$(cd "${1:?usage: verify.sh <build directory>}" && pwd)
fail() {
    echo "verify: $*" >&2
    exit 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for f in blinky.elf blinky_shared.s blinky_verify.verified; do
    [ -e "$B/$f" ] || fail "missing output $f"
done

# readelf shows symbol values as stored (Thumb bit included).
value_of() { # object name
    arm-none-eabi-readelf -sW "$1" | awk -v n="$2" '$8 == n && !found { print $2; found = 1 }'
}
arm-none-eabi-as -o "$tmp/shared.o" "$B/blinky_shared.s" || fail "code-share file does not assemble"
while IFS= read -r name; do
    [ -n "$name" ] || continue
    want=$(value_of "$B/blinky.elf" "$name")
    got=$(value_of "$tmp/shared.o" "$name")
    [ -n "$want" ] && [ -n "$got" ] && [ $((16#$want)) -eq $((16#$got)) ] ||
        fail "code-share symbol $name: got '${got}', image has '${want}'"
done <"$(dirname "$0")/shared_symbols.txt"
echo "verify: code-share file defines the shared symbols at their addresses"
