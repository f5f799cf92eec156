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
# The signed image's memory map, as a table and as a picture to open in a browser.
run -I "$OUT/signed_sha256.elf" --svg "$OUT/memory_map.svg"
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

# ---- Device side: the example firmware checks itself at start-up with device/ (kvcheck.h) and
# reports over semihosting; booted on an emulated MPS2 AN505 board, it must pass every check.
echo
echo "== The signed example booted in QEMU (mps2-an505): the device checks what fwpost stored"
BOOT=$PWD/build/demo-boot
rm -rf "$BOOT" && mkdir -p "$BOOT/keys"
cmake -S examples/firmware -B "$BOOT/fw" -Dfwpost_DIR="$PWD/build/packaging" >/dev/null
cmake --build "$BOOT/fw" --target blinky >/dev/null
# A demonstration HMAC key (hex text, no line end); a device keeps its key in protected storage.
printf '%s' 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f >"$BOOT/keys/hmac.key"
"$FW" -S "$BOOT/fw/blinky.elf" HMAC SHA256 --key "$BOOT/keys/hmac.key" \
    --output "$BOOT/blinky_hmac.elf" --hex "$BOOT/blinky_hmac.hex" >/dev/null
boot() { # image, device words...
    local img=$1 cfg=enable=on,target=native,arg=blinky
    shift
    for w in "$@"; do cfg+=",arg=$w"; done
    echo "\$ qemu-system-arm -M mps2-an505 -kernel $(basename "$img") (${*})"
    timeout -k 10 60 qemu-system-arm -M mps2-an505 -display none -serial null -monitor none \
        -semihosting-config "$cfg" -kernel "$img" 2>&1
}
boot "$BOOT/blinky_hmac.elf" scheme=hmac-sha256 "key=$BOOT/keys/hmac.key"
echo "(exit status $?)"
echo
# The same image with one byte of its version text changed after signing must fail.
cp "$BOOT/blinky_hmac.elf" "$BOOT/tampered.elf"
read -r vma off < <(arm-none-eabi-objdump -h "$BOOT/tampered.elf" | awk '$2 == ".rodata" { print $4, $6 }')
addr=$(arm-none-eabi-nm "$BOOT/tampered.elf" | awk '$3 == "fw_version" { print $1 }')
printf 'X' | dd of="$BOOT/tampered.elf" bs=1 seek=$((16#$off + 16#$addr - 16#$vma + 2)) conv=notrunc status=none
if boot "$BOOT/tampered.elf" scheme=hmac-sha256 "key=$BOOT/keys/hmac.key"; then
    echo "the tampered image passed: the device check is broken" >&2
    exit 1
fi
echo "(exit status 1: the tampered image is refused)"
