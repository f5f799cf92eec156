#!/usr/bin/env bash
# Installs what is missing, builds, and runs fwpost on the sample firmware image; ends with a
# summary of the files it produced.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n== %s\n' "$*"; }

step "Checking the Debian packages the demo needs (apt's output, if any, goes to build/setup-apt.log)"
bash scripts/setup.sh
# The tool and the sample images only; the test programs are the test command's business.
step "Building fwpost and the sample images (a minute or more the first time; log: build/demo-build.log)"
mkdir -p build
if ! bash scripts/build.sh demo >build/demo-build.log 2>&1; then
    tail -n 30 build/demo-build.log >&2
    echo "demo: the build failed; the whole output is in build/demo-build.log" >&2
    exit 1
fi
FW=$PWD/build/fwpost
# Paths relative to the repository, so that the commands shown read as they would be typed.
IMG=build/tests/fixtures
OUT=build/demo
rm -rf "$OUT" && mkdir -p "$OUT"

run() { echo "\$ fwpost $*"; "$FW" "$@"; }
# What a command wrote, for the commands that print nothing when they succeed.
wrote() { echo "  -> wrote $1 ($(stat -c %s "$1") bytes)${2:+, $2}"; }

step "Running fwpost on the sample image"
echo "\$ fwpost -A $IMG/sample.elf"
"$FW" -A "$IMG/sample.elf" | tee "$OUT/allocation.txt"
read -r code sram < <(sed 's/code:\([0-9]*\)[[:space:]]*sram:\([0-9]*\)/\1 \2/' "$OUT/allocation.txt")
echo "  -> the image takes $code bytes of code (flash) and $sram bytes of SRAM"
echo
run -R "$IMG/sample.elf" tests/fixtures/sample_symbols.txt GCC --output "$OUT/sample_share.s"
wrote "$OUT/sample_share.s" "the symbols of sample_symbols.txt for GCC:"
cat "$OUT/sample_share.s"
echo
run -S "$IMG/sample.elf" SHA256 --output "$OUT/signed_sha256.elf" --hex "$OUT/signed_sha256.hex"
echo
run -S "$IMG/sample.elf" SHA256 --encrypt AES-128-CBC --key tests/fixtures/demo_aes128.key \
    --iv tests/fixtures/demo_aes128.iv --output "$OUT/signed_aes128.elf" --hex "$OUT/signed_aes128.hex"
echo
# The signed image's memory map, as a table and as a picture to open in a browser.
run -I "$OUT/signed_sha256.elf" --svg "$OUT/memory_map.svg"
echo
run -P "$OUT/signed_sha256.elf" --output "$OUT/app.kvacd2"
wrote "$OUT/app.kvacd2" "$(grep -c '^:' "$OUT/app.kvacd2") rows; its first lines:"
head -3 "$OUT/app.kvacd2" | cut -c1-80
echo
run -P "$OUT/signed_sha256.elf" --encrypt AES-128-CBC --key tests/fixtures/demo_aes128.key \
    --iv tests/fixtures/demo_iv.txt --output "$OUT/app_enc.kvacd2"
wrote "$OUT/app_enc.kvacd2" "$(grep -c '^:' "$OUT/app_enc.kvacd2") rows, encrypted with AES-128-CBC"
echo
cp "$IMG/sample.elf" "$OUT/merged.elf"
run -M "$OUT/merged.elf" "$IMG/second.elf" --hex "$OUT/merged.hex"

step "Building the example firmware project with fwpost's CMake post-build functions"
bash scripts/example.sh

# ---- Device side: the example firmware checks itself at start-up with device/ (kvcheck.h) and
# reports over semihosting; booted on an emulated MPS2 AN505 board, it must pass every check.
step "Booting the signed example in QEMU (mps2-an505): the device checks what fwpost stored"
BOOT=build/demo-boot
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
echo "  -> the signed image passes every check (exit status 0)"

# The same image with one byte of its version text changed after signing must fail.
step "Booting a tampered copy (one byte of its version text changed): the device must refuse it"
cp "$BOOT/blinky_hmac.elf" "$BOOT/tampered.elf"
read -r vma off < <(arm-none-eabi-objdump -h "$BOOT/tampered.elf" | awk '$2 == ".rodata" { print $4, $6 }')
addr=$(arm-none-eabi-nm "$BOOT/tampered.elf" | awk '$3 == "fw_version" { print $1 }')
printf 'X' | dd of="$BOOT/tampered.elf" bs=1 seek=$((16#$off + 16#$addr - 16#$vma + 2)) conv=notrunc status=none
status=0
boot "$BOOT/tampered.elf" scheme=hmac-sha256 "key=$BOOT/keys/hmac.key" || status=$?
if [ "$status" -eq 0 ]; then
    echo "the tampered image passed: the device check is broken" >&2
    exit 1
fi
echo "  -> the tampered image is refused as expected (exit status $status)"

step "Summary: the demo ran to the end; what it produced"
describe() { # file, what it is
    printf '  %-34s %s\n' "$1" "$2"
}
describe "$OUT/allocation.txt" "-A: code and SRAM use of the sample image, in bytes"
describe "$OUT/sample_share.s" "-R: the sample's symbols as a GCC assembler file"
describe "$OUT/signed_sha256.elf" "-S: signed with a SHA-256 digest (and .hex beside it)"
describe "$OUT/signed_aes128.elf" "-S: signed with an AES-128-CBC encrypted digest (and .hex)"
describe "$OUT/memory_map.svg" "-I --svg: the signed image's memory map, a picture"
describe "$OUT/app.kvacd2" "-P: patch file of the signed image"
describe "$OUT/app_enc.kvacd2" "-P: the same patch file, encrypted with AES-128-CBC"
describe "$OUT/merged.elf" "-M: sample.elf and second.elf merged (and merged.hex)"
describe build/example "the example firmware project built with the CMake functions"
describe "$BOOT" "the HMAC-signed example and its tampered copy booted in QEMU"
echo
echo "Open the memory map in a browser: $OUT/memory_map.svg"
echo "  (file://$PWD/$OUT/memory_map.svg)"
