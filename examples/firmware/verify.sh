#!/usr/bin/env bash
# Checks the outputs of an example build with tools other than fwpost:
#   - the HEX file reads back with srec_cat and holds the signed ELF's bytes
#     (as arm-none-eabi-objcopy extracts them) over the verify range;
#   - openssl verifies the RSA signature in .kv_app_signature over that range
#     with the public half of the signing key, and rejects a changed byte;
#   - the patch file's header, APPINFO and EIV lines match the image, and its
#     rows, decrypted by openssl, are the image's flash rows (bootloader
#     metadata row left out);
#   - the code-share file assembles and gives each symbol its address.
# Usage: verify.sh <example build directory>
set -euo pipefail
B=$(cd "${1:?usage: verify.sh <build directory>}" && pwd)
fail() {
    echo "verify: $*" >&2
    exit 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for f in blinky.elf blinky_signed.elf blinky_signed.hex blinky.kvacd2 blinky_shared.s; do
    [ -s "$B/$f" ] || fail "missing output $f"
done

# Key files: the cache entries, or the demonstration keys of the build tree.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$B/CMakeCache.txt"; }
SIGN_KEY=$(cache FW_SIGNING_KEY)
PATCH_KEY=$(cache FW_PATCH_KEY)
PATCH_IV=$(cache FW_PATCH_IV)
SIGN_KEY=${SIGN_KEY:-$B/keys/demo_rsa_private.pem}
PATCH_KEY=${PATCH_KEY:-$B/keys/demo_aes128_key.txt}
PATCH_IV=${PATCH_IV:-$B/keys/demo_aes128_iv.txt}

sym() {
    local v
    v=$(arm-none-eabi-nm "$B/blinky.elf" | awk -v n="$1" '$3 == n { print $1 }')
    [ -n "$v" ] || fail "symbol $1 missing from blinky.elf"
    printf '0x%x' "$((16#$v))"
}
S=$(sym __kv_app_verify_start)
L=$(sym __kv_app_verify_length)
E=$(printf '0x%x' $((S + L)))

# Bytes of [from, to) of a HEX file, 0x00 where it has none.
hex_range() { # file from to out
    srec_cat "$1" -intel -crop "$2" "$3" -fill 0x00 "$2" "$3" -offset -"$2" -o "$4" -binary
}

# 1. HEX against the signed ELF.
hex_range "$B/blinky_signed.hex" "$S" "$E" "$tmp/range.bin"
arm-none-eabi-objcopy -O ihex "$B/blinky_signed.elf" "$tmp/elf.hex"
hex_range "$tmp/elf.hex" "$S" "$E" "$tmp/range_elf.bin"
cmp -s "$tmp/range.bin" "$tmp/range_elf.bin" ||
    fail "HEX file and signed ELF differ in the verify range $S..$E"
echo "verify: HEX file matches the signed image over $S..$E"

# 2. Signature.
arm-none-eabi-objcopy -O binary -j .kv_app_signature "$B/blinky_signed.elf" "$tmp/sigsec.bin"
openssl pkey -in "$SIGN_KEY" -pubout -out "$tmp/public.pem" 2>/dev/null
bits=$(openssl pkey -in "$tmp/public.pem" -pubin -text -noout | sed -n 's/.*(\([0-9]*\) bit).*/\1/p')
head -c $((bits / 8)) "$tmp/sigsec.bin" >"$tmp/sig.bin"
openssl dgst -sha256 -verify "$tmp/public.pem" -signature "$tmp/sig.bin" "$tmp/range.bin" >/dev/null ||
    fail "RSA signature does not verify over the verify range"
cp "$tmp/range.bin" "$tmp/tampered.bin"
printf '\x5a' | dd of="$tmp/tampered.bin" bs=1 seek=$((0x40 + 3)) conv=notrunc status=none
if openssl dgst -sha256 -verify "$tmp/public.pem" -signature "$tmp/sig.bin" "$tmp/tampered.bin" \
    >/dev/null 2>&1; then
    fail "signature also verifies a changed image"
fi
echo "verify: RSA-$bits SHA-256 signature verified by openssl"

# 3. Patch file.
P="$B/blinky.kvacd2"
header=$(sed -n 1p "$P")
[[ "$header" =~ ^[0-9A-F]{24}$ ]] || fail "patch header is not 24 hex digits: $header"
app_id=$(printf '%02X' $(($(sym __kv_app_id) & 0xff)))
product=$(printf '%08X' $(($(sym __kv_product_id))))
product_le=${product:6:2}${product:4:2}${product:2:2}${product:0:2}
# Device id and revision: .kvmeta bytes 5,4,3,2 and 6, as linked (signing only
# fills in its checksum).
arm-none-eabi-objcopy -O binary -j .kvmeta "$B/blinky.elf" "$tmp/meta.bin"
meta=$(od -An -tx1 -v "$tmp/meta.bin" | tr -d ' \n' | tr a-f A-F)
device=${meta:10:2}${meta:8:2}${meta:6:2}${meta:4:2}${meta:12:2}
checksum_type=$(printf '%02X' $(($(sym __kv_checksum_type) & 0xff)))
expected="01${device}${checksum_type}${app_id}${product_le}"
[ "$header" = "$expected" ] || fail "patch header $header, expected $expected"
[ "$(sed -n 2p "$P")" = "@APPINFO:$S,$L" ] || fail "patch APPINFO line: $(sed -n 2p "$P")"
[ "$(sed -n 3p "$P")" = "@EIV:$(cat "$PATCH_IV")" ] || fail "patch EIV line: $(sed -n 3p "$P")"

boot_meta=$(sym __kv_boot_metadata_addr)
row_size=$(sym __kv_memory_0_row_size)
: >"$tmp/rows.enc"
: >"$tmp/rows.expected"
rows=0
while IFS= read -r line; do
    [[ "$line" == :* ]] || continue
    a=${line:1:8}
    addr=$((16#${a:6:2}${a:4:2}${a:2:2}${a:0:2}))
    data=${line:9}
    [ $((${#data} / 2)) -eq $((row_size)) ] || fail "patch row at $addr is not one row long"
    [ "$addr" -ne $((boot_meta)) ] || fail "patch file holds the bootloader metadata row"
    perl -e 'print pack("H*", $ARGV[0])' "$data" >>"$tmp/rows.enc"
    hex_range "$B/blinky_signed.hex" "$addr" $((addr + row_size)) "$tmp/row.bin"
    cat "$tmp/row.bin" >>"$tmp/rows.expected"
    rows=$((rows + 1))
done <"$P"
[ "$rows" -gt 0 ] || fail "patch file has no rows"
openssl enc -d -aes-128-cbc -nopad -K "$(cat "$PATCH_KEY")" -iv "$(cat "$PATCH_IV")" \
    -in "$tmp/rows.enc" -out "$tmp/rows.dec"
cmp -s "$tmp/rows.dec" "$tmp/rows.expected" ||
    fail "decrypted patch rows differ from the image's flash rows"
echo "verify: $rows encrypted patch rows decrypt to the image's flash rows"

# 4. Code-share file. readelf shows symbol values as stored (Thumb bit included).
# awk reads to the end: leaving early could kill readelf with SIGPIPE, which pipefail turns
# into a failed assignment and a silent end of the script.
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
