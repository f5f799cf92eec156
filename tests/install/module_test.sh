#!/usr/bin/env bash
# Builds tests/install/module_project against the staged fwpost package and
# checks that each function passes its arguments to fwpost (the CMAC in the
# signed image and the second image in the merged HEX file, checked with
# openssl and srec_cat), that steps rerun exactly when their inputs change, and
# that a failing step fails the build with fwpost's own message.
# Exits 77 (skipped) only while fwpost reports that a command is not available yet.
# Usage: module_test.sh <project dir> <package stage dir> <work dir> <fixture dir> <cmake>
set -euo pipefail
PROJECT=$1
STAGE=$2
WORK=$3
FIXTURES=$4
CMAKE=$5
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$WORK"
mkdir -p "$WORK/images"
# Copies, so that the test can change them.
cp "$FIXTURES/sample.elf" "$FIXTURES/second.elf" "$WORK/images/"
cp "$(dirname "$PROJECT")/../fixtures/codeshare_symbols.txt" "$WORK/images/"
B="$WORK/build"

# A SoftHSM token of this run's own, with an RSA key that never leaves it.
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
mkdir -p "$WORK/hsm/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$WORK/hsm/tokens" >"$SOFTHSM2_CONF"
export FWPOST_MODULE_TEST_PIN="pin-$RANDOM$RANDOM"
HSM_MODULE=""
for m in /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so /usr/lib/softhsm/libsofthsm2.so; do
    [ -e "$m" ] && HSM_MODULE=$m && break
done
[ -n "$HSM_MODULE" ] || fail "SoftHSM's module is not installed"
softhsm2-util --init-token --free --label fw --so-pin "so-$FWPOST_MODULE_TEST_PIN" \
    --pin "$FWPOST_MODULE_TEST_PIN" >"$WORK/hsm.log" 2>&1 || { cat "$WORK/hsm.log"; fail "token"; }
pkcs11-tool --module "$HSM_MODULE" --token-label fw --login --pin env:FWPOST_MODULE_TEST_PIN \
    --keypairgen --key-type rsa:2048 --label release --id 01 >>"$WORK/hsm.log" 2>&1 ||
    { cat "$WORK/hsm.log"; fail "key pair in the token"; }
pkcs11-tool --module "$HSM_MODULE" --token-label fw --read-object --type pubkey --label release \
    --output-file "$WORK/hsm/pub.der" >>"$WORK/hsm.log" 2>&1 || fail "reading the public key"
openssl pkey -pubin -inform DER -in "$WORK/hsm/pub.der" -out "$WORK/hsm/pub.pem"

"$CMAKE" -S "$PROJECT" -B "$B" -Dfwpost_DIR="$STAGE/usr/share/cmake/fwpost" \
    -DHSM_URI="pkcs11:token=fw;object=release;type=private" -DHSM_MODULE="$HSM_MODULE" \
    -DIMAGES="$WORK/images" >"$WORK/configure.log" 2>&1 ||
    { cat "$WORK/configure.log"; fail "configuring the module project failed"; }
if ! "$CMAKE" --build "$B" >"$WORK/build.log" 2>&1; then
    cat "$WORK/build.log"
    if grep -q "not available yet" "$WORK/build.log"; then
        echo "SKIPPED: fwpost reports a command that is not available yet"
        exit 77
    fi
    fail "building the module project failed"
fi
for f in sample_cmac.elf sample_cmac.hex sample_cmac.srec sample_cmac-0.bin sample_cmac-1.bin \
    second_signed.elf merged.elf merged.hex sample_cmac.kvacd2 sample_ff.kvacd2 sample_shared.s; do
    [ -s "$B/$f" ] || fail "step output $f missing"
done
for f in sample_cmac_verify.verified merged_verify.verified; do
    [ -e "$B/$f" ] || fail "verify step stamp $f missing"
done

# The CMAC that fwpost stored is the CMAC of the verify range under the key given.
tmp="$WORK/tmp"
mkdir -p "$tmp"
srec_cat "$B/sample_cmac.hex" -intel -crop 0x10000000 0x10001200 -fill 0x00 0x10000000 0x10001200 \
    -offset -0x10000000 -o "$tmp/range.bin" -binary
openssl dgst -mac cmac -macopt cipher:aes-128-cbc -macopt hexkey:2B7E151628AED2A6ABF7158809CF4F3C \
    -binary -out "$tmp/cmac.bin" "$tmp/range.bin"
arm-none-eabi-objcopy -O binary -j .kv_app_signature "$B/sample_cmac.elf" "$tmp/sig.bin"
cmp -s -n 16 "$tmp/cmac.bin" "$tmp/sig.bin" || fail "stored signature is not the CMAC of the image"

# The token's signature verifies with its public key; the PIN is in no build file.
srec_cat "$B/sample_hsm.hex" -intel -crop 0x10000000 0x10001200 -fill 0x00 0x10000000 0x10001200 \
    -offset -0x10000000 -o "$tmp/hsm_range.bin" -binary
openssl dgst -sha256 -binary -out "$tmp/hsm_digest.bin" "$tmp/hsm_range.bin"
arm-none-eabi-objcopy -O binary -j .kv_app_signature "$B/sample_hsm.elf" "$tmp/hsm_section.bin"
head -c 256 "$tmp/hsm_section.bin" >"$tmp/hsm_sig.bin"
openssl pkeyutl -verify -pubin -inkey "$WORK/hsm/pub.pem" -in "$tmp/hsm_digest.bin" \
    -sigfile "$tmp/hsm_sig.bin" -pkeyopt digest:sha256 >/dev/null ||
    fail "the signature made in the token does not verify"
! grep -rqF -- "$FWPOST_MODULE_TEST_PIN" "$B" || fail "the PIN was written into the build tree"

# The merged HEX file holds the second image's flash bytes at their load address.
arm-none-eabi-objcopy -O ihex "$WORK/images/second.elf" "$tmp/second.hex"
srec_cat "$tmp/second.hex" -intel -crop 0x10008000 0x1000807C -offset -0x10008000 -o "$tmp/second.bin" -binary
srec_cat "$B/merged.hex" -intel -crop 0x10008000 0x1000807C -offset -0x10008000 -o "$tmp/merged.bin" -binary
cmp -s "$tmp/second.bin" "$tmp/merged.bin" || fail "merged.hex lacks the second image's bytes"
grep -q "^        PUBLIC main$" "$B/sample_shared.s" || fail "code-share file is not IAR syntax"
[[ "$(head -1 "$B/sample_cmac.kvacd2")" =~ ^[0-9A-F]{24}$ ]] || fail "patch file has no header"

# FILL reached fwpost: the 0xFF patch file has the same rows, and where its bytes differ from
# the default one's they are fill, 00 there and FF here.
awk 'NR == FNR { plain[FNR] = $0; next }
     {
         if (!(FNR in plain) || length(plain[FNR]) != length($0)) { bad = 1; exit }
         if (substr($0, 1, 1) != ":") { if (plain[FNR] != $0) bad = 1; next }
         for (i = 2; i <= length($0); i += 2) {
             a = substr(plain[FNR], i, 2); b = substr($0, i, 2)
             if (a != b) { if (a != "00" || b != "FF") bad = 1; n++ }
         }
     }
     END { exit (bad || n == 0 || FNR != length(plain)) }' "$B/sample_cmac.kvacd2" \
    "$B/sample_ff.kvacd2" ||
    fail "FILL 0xFF did not turn exactly the fill bytes of the patch rows into FF"

# Reruns: nothing when nothing changed; a changed input reruns its step and
# the steps that read that step's output, nothing else.
"$CMAKE" --build "$B" >"$WORK/rebuild.log" 2>&1 || { cat "$WORK/rebuild.log"; fail "rebuild failed"; }
! grep -q "fwpost:" "$WORK/rebuild.log" || fail "unchanged inputs reran: $(grep fwpost: "$WORK/rebuild.log")"
touch "$WORK/images/second.elf"
"$CMAKE" --build "$B" >"$WORK/rebuild.log" 2>&1 || { cat "$WORK/rebuild.log"; fail "rebuild failed"; }
grep -q "fwpost: signing second" "$WORK/rebuild.log" || fail "changed second.elf was not signed again"
grep -q "fwpost: merging" "$WORK/rebuild.log" || fail "changed second.elf was not merged again"
grep -q "fwpost: verifying merged" "$WORK/rebuild.log" || fail "the new merge was not verified"
grep -q "^  signature      ok .*CMAC" "$WORK/build.log" || fail "the CMAC was not verified"
grep -q "^  srec           ok" "$WORK/build.log" || fail "the S-record file was not verified"
grep -q "^  bin            ok  *2 file(s)" "$WORK/build.log" || fail "the binaries were not verified"
! grep -q "fwpost: signing sample\|fwpost: patch file\|code-share" "$WORK/rebuild.log" ||
    fail "steps that do not read second.elf reran: $(grep fwpost: "$WORK/rebuild.log")"
[ "$(grep -c "fwpost: merging" "$WORK/rebuild.log")" -eq 1 ] || fail "merge ran more than once"

# Failing steps fail the build and show fwpost's message; no output is left.
"$CMAKE" -S "$PROJECT" -B "$B" -DBROKEN=ON >"$WORK/configure.log" 2>&1 ||
    { cat "$WORK/configure.log"; fail "configuring the broken steps failed"; }
for step in broken_sign:"ERROR: Invalid key length for cipher: expected 32 hex digits, but got 8" \
    broken_patch:"section .kvmeta not found" \
    broken_verify:"Result: FAILED, 1 mismatch (signature)"; do
    target=${step%%:*}
    message=${step#*:}
    if "$CMAKE" --build "$B" --target "$target" >"$WORK/broken.log" 2>&1; then
        fail "$target succeeded"
    fi
    grep -qF "$message" "$WORK/broken.log" || { cat "$WORK/broken.log"; fail "$target: no '$message'"; }
done
[ ! -e "$B/broken.elf" ] && [ ! -e "$B/nometa.kvacd2" ] && [ ! -e "$B/broken_verify.verified" ] ||
    fail "a failed step left its output"
echo "module: every function ran fwpost, reran on change and failed with its message"
