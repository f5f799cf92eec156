#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it into a staging directory
# (no root needed) and checks what it installs: the program runs, the man page
# renders without warnings and covers the command line, the bash completion
# completes commands, options, scheme and cipher words, and the CMake package
# points at the staged program.
# Usage: package_test.sh <fwpost build dir> <work dir> <cpack>
set -euo pipefail
BUILD=$1
WORK=$2
CPACK=$3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"
if ! "$CPACK" --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
    cat "$WORK/cpack.log"
    fail "cpack -G DEB failed"
fi
debs=("$WORK"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $WORK/out"
deb=${debs[0]}
info=$(dpkg-deb --field "$deb" Package Version Depends)
grep -qx "Package: fwpost" <<<"$info" || fail "package name: $info"
grep -qx "Version: 1.0.0.62" <<<"$info" || fail "package version: $info"
grep -q "^Depends:.*libelf1" <<<"$info" || fail "package does not depend on libelf1: $info"
grep -q "^Depends:.*libssl3" <<<"$info" || fail "package does not depend on libssl3: $info"
# The program computes its cryptography itself; the openssl program is not needed.
! grep -q "^Depends:.*openssl" <<<"$info" || fail "package still depends on openssl: $info"
# Library dependencies with versions come only from dpkg-shlibdeps.
grep -q "^Depends:.*libssl3" <<<"$info" || fail "package does not depend on libssl3: $info"
grep -q "^Depends:.*libc6 (>= [0-9.]*)" <<<"$info" ||
    fail "library dependencies not computed by shlibdeps: $info"
# Token keys are reached through p11-kit's URI library; no other PKCS#11 library is linked.
grep -q "^Depends:.*libp11-kit0" <<<"$info" || fail "package does not depend on libp11-kit0: $info"
! grep -q "^Depends:.*libp11-3" <<<"$info" || fail "package still depends on libp11-3: $info"
recommends=$(dpkg-deb --field "$deb" Recommends)
[ "$recommends" = "bash-completion, p11-kit-modules" ] || fail "Recommends: $recommends"

dpkg -x "$deb" "$WORK/stage"
U=$WORK/stage/usr
for f in bin/fwpost share/man/man1/fwpost.1.gz share/bash-completion/completions/fwpost \
    share/doc/fwpost/copyright share/doc/fwpost/changelog.gz \
    share/cmake/fwpost/fwpostConfig.cmake share/cmake/fwpost/fwpostConfigVersion.cmake \
    share/cmake/fwpost/FwpostPostBuild.cmake; do
    [ -s "$U/$f" ] || fail "package lacks usr/$f"
done
[ -x "$U/bin/fwpost" ] || fail "usr/bin/fwpost is not executable"

# The staged program.
out=$("$U/bin/fwpost" --version) || fail "staged fwpost --version exited with $?"
[ "$(head -1 <<<"$out")" = "fwpost 1.0.0.62" ] || fail "staged fwpost --version printed: $out"

# Man page: renders without warnings and names every command, option, scheme,
# cipher and toolchain word.
MAN="$U/share/man/man1/fwpost.1.gz"
MANWIDTH=80 man --warnings -l "$MAN" >"$WORK/man.txt" 2>"$WORK/man.err" || fail "man exited with $?"
[ ! -s "$WORK/man.err" ] || fail "man page warnings: $(cat "$WORK/man.err")"
grep -q "fwpost - post-build tool" "$WORK/man.txt" || fail "man page NAME line not rendered"
for s in SYNOPSIS DESCRIPTION COMMANDS OPTIONS "SIGNING SCHEMES" CIPHERS "FILE FORMATS" \
    "EXIT STATUS" TROUBLESHOOTING EXAMPLES "KEYS IN A TOKEN AND EXTERNAL SIGNING"; do
    grep -q "^$s" "$WORK/man.txt" || fail "man page lacks section $s"
done
src=$(zcat "$MAN" | sed 's/\\-/-/g')
for w in -h --help -v --version -A --allocated --allocation -M --merge -S --sign -P --patch -R \
    --codeshare --output --hex --key --encrypt --iv --fill --key-pass CRC SHA1 SHA224 SHA256 \
    SHA384 SHA512 SHA512_224 SHA512_256 HMAC \
    CMAC-AES-128 CMAC-AES-192 CMAC-AES-256 DES-ECB TDES-ECB AES-128-ECB AES-192-CBC \
    AES-256-CFB RSAES-PKCS RSASSA-PKCS GCC ARMCC IAR "Intel HEX" ACD2 .kvacd2 \
    --pkcs11-module --digest-out --signature-in FWPOST_PKCS11_MODULE softhsm2-util pin-source; do
    grep -qF -- "$w" <<<"$src" || fail "man page does not mention $w"
done
# The inspecting commands, their options, JSON keys and the CMake function.
for w in -I --info -C --verify --json --patch-encrypt --patch-key --patch-iv '"checks"' \
    '"stored"' '"computed"' '"detail"' row_size verify_range boot_metadata first_bytes \
    mismatch absent skipped fwpost_verify; do
    grep -qF -- "$w" <<<"$src" || fail "man page does not mention $w"
done
grep -q "^JSON OUTPUT" "$WORK/man.txt" || fail "man page lacks section JSON OUTPUT"
# S-record and binary files: the options, the naming of several binaries and the JSON names.
for w in --srec --bin S-record app-0.bin '.B srec' '.B bin' bin_files; do
    grep -qF -- "$w" <<<"$src" || fail "man page does not mention $w"
done

# The troubleshooting section names each failure that prints a hint.
sed -n '/^TROUBLESHOOTING/,/^EXAMPLES/p' "$WORK/man.txt" | tr -s ' \n' ' ' >"$WORK/trouble.txt"
for m in "Invalid key length for cipher" "Unrecognized encryption algorithm" \
    "Invalid toolchain" "Unrecognized parameter: --output=" "invalid --fill value" \
    "Failed to copy" "Unable to open"; do
    grep -qF -- "$m" "$WORK/trouble.txt" || fail "man page TROUBLESHOOTING lacks \"$m\""
done

# Bash completion: complete(word...) prints the candidates for the last word.
COMPLETION="$U/share/bash-completion/completions/fwpost"
complete_words() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _fwpost
             printf "%s\n" "${COMPREPLY[@]}"' _ "$COMPLETION" "$@"
}
bash -c 'source "$1"; complete -p fwpost' _ "$COMPLETION" | grep -q -- "-F _fwpost fwpost" ||
    fail "completion does not register _fwpost for fwpost"
expect() { # expect <+|-> <word> <words to complete...>
    local want=$1 word=$2
    shift 2
    local got
    got=$(complete_words "$@")
    if [ "$want" = + ]; then
        grep -qx -- "$word" <<<"$got" || fail "completing '$*' does not offer $word: $got"
    else
        ! grep -qx -- "$word" <<<"$got" || fail "completing '$*' offers $word"
    fi
}
for w in -h --help -v --version -A --allocated --allocation -M --merge -S --sign -P --patch -R \
    --codeshare; do
    expect + "$w" fwpost -
done
expect + --sign fwpost --s
expect - --merge fwpost --s
for w in CRC SHA1 SHA512 SHA512_224 SHA512_256 HMAC CMAC-AES-128 CMAC-AES-256; do
    expect + "$w" fwpost -S app.elf ""
done
expect + SHA384 fwpost --sign app.elf HMAC ""
expect - CRC fwpost --sign app.elf HMAC ""
for w in --output --hex --key --encrypt --iv --fill; do
    expect + "$w" fwpost -S app.elf SHA256 --
done
expect + --key-pass fwpost -S app.elf SHA256 --encrypt RSASSA-PKCS --key k.pem --
expect + env: fwpost -S app.elf SHA256 --key-pass ""
expect + file: fwpost -S app.elf SHA256 --key-pass ""
expect - --key-pass fwpost -P app.elf --
expect + --fill fwpost -S app.elf CMAC-AES-128 --
expect + --fill fwpost -M a.elf b.elf --
expect + --fill fwpost -P app.elf --
expect - --fill fwpost -R app.elf symbols.txt GCC --
expect - --fill fwpost -A app.elf --
expect + 0xFF fwpost -S app.elf SHA256 --fill ""
expect + 0x00 fwpost -P app.elf --fill 0x
expect - --encrypt fwpost -S app.elf CMAC-AES-128 --
for w in --pkcs11-module --digest-out --signature-in; do
    expect + "$w" fwpost -S app.elf SHA256 --encrypt RSASSA-PKCS --
    expect - "$w" fwpost -P app.elf --
done
expect + --digest-out fwpost -S app.elf HMAC SHA256 --
# With a key in a token, the PIN and module options, for every scheme and for patch.
for w in --key-pass --pkcs11-module; do
    expect + "$w" fwpost -S app.elf HMAC SHA256 --key "pkcs11:token=fw;object=mac" --
    expect + "$w" fwpost -P app.elf --encrypt AES-128-ECB --key "pkcs11:token=fw;object=k" --
    expect + "$w" fwpost -C app.elf CMAC-AES-128 --key "pkcs11:token=fw;object=k" --
    expect - "$w" fwpost -S app.elf HMAC SHA256 --key k.txt --
done
expect + --svg fwpost -I app.elf --
expect - --svg fwpost -C app.elf --
expect - --json fwpost -I app.elf --svg ""
expect - --signature-in fwpost -S app.elf HMAC SHA256 --
[ -z "$(complete_words fwpost -S app.elf SHA256 --signature-in "")" ] ||
    fail "completion offers words where the signature file belongs"
expect + --key fwpost -S app.elf CMAC-AES-128 --
expect + RSASSA-PKCS fwpost -S app.elf SHA256 --encrypt ""
expect + AES-256-CFB fwpost -S app.elf SHA256 --encrypt ""
expect + AES-128-CBC fwpost -P app.elf --encrypt AES-128
expect - RSAES-PKCS fwpost -P app.elf --encrypt ""
expect - --hex fwpost -P app.elf --
expect + --hex fwpost -M a.elf b.elf --
expect - --key fwpost -M a.elf b.elf --
for w in GCC ARMCC IAR; do
    expect + "$w" fwpost -R app.elf symbols.txt ""
done
for w in -I --info -C --verify; do
    expect + "$w" fwpost -
done
expect + --json fwpost -I app.elf --
expect - --output fwpost -I app.elf --
for w in --hex --key --encrypt --iv --patch --patch-encrypt --patch-key --patch-iv --json; do
    expect + "$w" fwpost -C app.elf SHA256 --
done
expect - --output fwpost -C app.elf --
for w in --srec --bin; do
    expect + "$w" fwpost -S app.elf SHA256 --
    expect + "$w" fwpost -S app.elf HMAC SHA256 --
    expect + "$w" fwpost -M a.elf b.elf --
    expect + "$w" fwpost -C app.elf --
    expect - "$w" fwpost -P app.elf --
    [ -z "$(complete_words fwpost -S app.elf "$w" "")" ] ||
        fail "completion offers words where the $w file name belongs"
done
expect + --bin fwpost -I app.elf --
expect - --srec fwpost -I app.elf --
expect + SHA256 fwpost -C app.elf ""
expect + RSASSA-PKCS fwpost -C app.elf SHA256 --encrypt ""
expect + AES-128-CBC fwpost -C app.elf --patch p.kvacd2 --patch-encrypt AES-128
expect - RSAES-PKCS fwpost -C app.elf --patch p.kvacd2 --patch-encrypt ""
[ -z "$(complete_words fwpost -C app.elf --patch "")" ] ||
    fail "completion offers words where the patch file name belongs"
[ -z "$(complete_words fwpost -S app.elf --output "")" ] ||
    fail "completion offers words where a file name belongs"

# CMake package: the installed config finds the staged program.
cat >"$WORK/find.cmake" <<CMAKE
find_package(fwpost 1.0 REQUIRED CONFIG PATHS "$U/share/cmake/fwpost" NO_DEFAULT_PATH)
message("FWPOST_EXECUTABLE=\${FWPOST_EXECUTABLE}")
foreach(f fwpost_sign fwpost_merge fwpost_patch fwpost_codeshare fwpost_verify)
  if(NOT COMMAND \${f})
    message(FATAL_ERROR "missing \${f}")
  endif()
endforeach()
CMAKE
mkdir -p "$WORK/findproj"
printf 'cmake_minimum_required(VERSION 3.18)\nproject(f NONE)\ninclude("%s")\n' \
    "$WORK/find.cmake" >"$WORK/findproj/CMakeLists.txt"
"$(dirname "$CPACK")/cmake" -S "$WORK/findproj" -B "$WORK/findproj/build" >"$WORK/find.log" 2>&1 ||
    { cat "$WORK/find.log"; fail "find_package(fwpost) with the staged package failed"; }
grep -q "FWPOST_EXECUTABLE=$(cd "$U/bin" && pwd -P)/fwpost\$\|FWPOST_EXECUTABLE=$U/bin/fwpost\$" \
    "$WORK/find.log" || fail "staged package points elsewhere: $(grep FWPOST_EXECUTABLE "$WORK/find.log")"
echo "package: $(basename "$deb") installs fwpost, man page, completion and CMake package"
