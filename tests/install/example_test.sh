#!/usr/bin/env bash
# Configures and builds the example firmware from scratch against the fwpost
# package unpacked by the package test, checks the linked image, then the
# outputs of the post-build steps (examples/firmware/verify.sh) and that they
# are rebuilt exactly when the linked image changes.
# Exits 77 (skipped) only while fwpost reports that a command it needs is not
# available yet.
# Usage: example_test.sh <example source dir> <package stage dir> <work dir> <cmake>
set -euo pipefail
SRC=$1
STAGE=$2
WORK=$3
CMAKE=$4
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
FWPOST="$STAGE/usr/bin/fwpost"
[ -x "$FWPOST" ] || fail "no staged fwpost at $FWPOST"

rm -rf "$WORK"
"$CMAKE" -S "$SRC" -B "$WORK" -Dfwpost_DIR="$STAGE/usr/share/cmake/fwpost" >"$WORK.configure.log" 2>&1 ||
    { cat "$WORK.configure.log"; fail "configuring the example failed"; }

# The firmware itself.
"$CMAKE" --build "$WORK" --target blinky >"$WORK.elf.log" 2>&1 ||
    { cat "$WORK.elf.log"; fail "building blinky.elf failed"; }
ELF="$WORK/blinky.elf"
hdr=$(arm-none-eabi-readelf -h "$ELF")
grep -q "Machine:.*ARM" <<<"$hdr" || fail "blinky.elf is not an ARM image"
sections=$(arm-none-eabi-readelf -SW "$ELF")
for s in .vectors .text .data .kv_boot_metadata .kv_app_signature .kv_toc_part2 .kv_rtoc_part2 \
    .kvchecksum .kvmeta; do
    grep -q " $s " <<<"$sections" || fail "blinky.elf lacks section $s"
done
symbols=$(arm-none-eabi-nm "$ELF")
for s in __kv_memory_0_start __kv_memory_0_length __kv_memory_0_row_size __kv_app_verify_start \
    __kv_app_verify_length __kv_boot_metadata_addr __kv_boot_metadata_length __kv_app_id \
    __kv_product_id __kv_checksum_type; do
    grep -q " $s\$" <<<"$symbols" || fail "blinky.elf lacks symbol $s"
done
start=$(awk '$3 == "kv_app_signature" { print $1 }' <<<"$symbols")
[ "$start" = 10001200 ] || fail "signature slot at 0x$start, expected 0x10001200"

# The post-build steps, run by the staged program.
log="$WORK.build.log"
if ! "$CMAKE" --build "$WORK" --verbose >"$log" 2>&1; then
    cat "$log"
    if grep -q "not available yet" "$log"; then
        echo "SKIPPED: fwpost reports a command that is not available yet"
        exit 77
    fi
    fail "building the example's post-build steps failed"
fi
grep -qF "$FWPOST -S $ELF SHA256 --encrypt RSASSA-PKCS --key" "$log" ||
    fail "the sign step did not run the staged fwpost as expected"
bash "$SRC/verify.sh" "$WORK"
grep -q "fwpost: verifying blinky_signed" "$log" || fail "the verify step did not run"
for check in checksum meta boot-metadata toc rtoc signature hex patch; do
    grep -Eq "^  $check +ok " "$log" || fail "the verify step did not report $check ok"
done

# A HEX file that no longer matches the image fails the build at the verify step.
cp "$WORK/blinky_signed.hex" "$WORK/hex.saved"
mapfile -t hexlines <"$WORK/hex.saved"
digit=${hexlines[1]:9:1}
hexlines[1]=${hexlines[1]:0:9}$([ "$digit" = 0 ] && echo 1 || echo 0)${hexlines[1]:10}
printf '%s\n' "${hexlines[@]}" >"$WORK/blinky_signed.hex"
if "$CMAKE" --build "$WORK" --target blinky_verify >"$WORK.tampered.log" 2>&1; then
    fail "the build passed with a changed HEX file"
fi
grep -Eq "^  hex +mismatch " "$WORK.tampered.log" || { cat "$WORK.tampered.log"; fail "no hex mismatch"; }
cp -p "$WORK/hex.saved" "$WORK/blinky_signed.hex"
"$CMAKE" --build "$WORK" >"$WORK.restored.log" 2>&1 || { cat "$WORK.restored.log"; fail "rebuild failed"; }

# Rebuilds: nothing runs when nothing changed; a changed image reruns every step.
outs=(blinky_signed.elf blinky_signed.hex blinky.kvacd2 blinky_shared.s blinky_verify.verified)
stamps() { (cd "$WORK" && stat -c '%n %.9Y' "${outs[@]}"); }
before=$(stamps)
"$CMAKE" --build "$WORK" >"$WORK.rebuild.log" 2>&1 || { cat "$WORK.rebuild.log"; fail "rebuild failed"; }
! grep -q "fwpost:" "$WORK.rebuild.log" || fail "an unchanged build reran: $(grep fwpost: "$WORK.rebuild.log")"
[ "$before" = "$(stamps)" ] || fail "an unchanged build rewrote outputs"
touch "$ELF"
"$CMAKE" --build "$WORK" >"$WORK.rebuild.log" 2>&1 || { cat "$WORK.rebuild.log"; fail "rebuild failed"; }
after=$(stamps)
for o in "${outs[@]}"; do
    [ "$(grep "^$o " <<<"$before")" != "$(grep "^$o " <<<"$after")" ] ||
        fail "$o was not rebuilt after blinky.elf changed"
done
echo "example: built, verified and rebuilt on change"
