#!/usr/bin/env bash
# An install into a prefix keeps the list of its files where a package build does not overwrite
# it, and removing exactly those files leaves the prefix empty. Also checks that the package
# description no longer claims a program runs for the cryptography.
# Usage: uninstall_test.sh <fwpost build dir> <work dir> <cmake> <cpack>
set -euo pipefail
BUILD=$1
WORK=$2
CMAKE=$3
CPACK=$4
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$WORK"
mkdir -p "$WORK/prefix"
manifest="$BUILD/fwpost-install-manifest.txt"
"$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; fail "cmake --install failed"; }
[ -f "$manifest" ] || fail "no $manifest after cmake --install"
cp "$manifest" "$WORK/manifest.before"
grep -qx "$WORK/prefix/bin/fwpost" "$manifest" || fail "manifest lacks the program: $(cat "$manifest")"
grep -qx "$WORK/prefix/share/fwpost/device/kvcheck.h" "$manifest" || fail "manifest lacks device files"
# Every line names a file under the prefix, and every installed file is named.
while IFS= read -r f; do
    case "$f" in "$WORK/prefix/"*) [ -f "$f" ] || fail "listed but not installed: $f" ;;
                 *) fail "manifest names a file outside the prefix: $f" ;; esac
done <"$manifest"
installed=$(find "$WORK/prefix" -type f | sort)
[ "$installed" = "$(sort "$manifest")" ] || fail "installed files and manifest differ"

# A package build stages its own install; the manifest must stay as it was.
"$CPACK" --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log"; fail "cpack -G DEB failed"; }
cmp -s "$manifest" "$WORK/manifest.before" || fail "cpack changed $manifest"
desc=$(dpkg-deb --field "$WORK"/out/*.deb Description)
! grep -qi "openssl program" <<<"$desc" || fail "description still names the openssl program"

# The README's uninstall line.
xargs -d '\n' rm -f -- <"$manifest"
left=$(find "$WORK/prefix" -type f)
[ -z "$left" ] || fail "files left after uninstall: $left"
echo "ok"
