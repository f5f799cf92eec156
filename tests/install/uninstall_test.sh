#!/usr/bin/env bash
# An install into a prefix keeps the list of its files, and of the directories it created, where
# a package build does not overwrite them; removing exactly those files and the emptied
# directories leaves the prefix as it was. Also checks that the package
# description no longer claims a program runs for the cryptography.
# Usage: uninstall_test.sh <fwpost build dir> <work dir> <cmake> <cpack> <README.md>
set -euo pipefail
BUILD=$1
WORK=$2
CMAKE=$3
CPACK=$4
README=$5
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$WORK"
# Directories that were there before the install, one of them empty: they stay.
mkdir -p "$WORK/prefix/bin" "$WORK/prefix/share/man/man1"
manifest="$BUILD/fwpost-install-manifest.txt"
dirs="$BUILD/fwpost-install-dirs.txt"
# Installed twice, as an update would: the second install finds the directories of the first and
# still counts them as its own.
for round in 1 2; do
    "$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 ||
        { cat "$WORK/install.log"; fail "cmake --install ($round) failed"; }
done
[ -f "$dirs" ] || fail "no $dirs after cmake --install"
grep -qx "$WORK/prefix/share/fwpost/device" "$dirs" || fail "$dirs lacks share/fwpost/device: $(cat "$dirs")"
grep -qx "$WORK/prefix/share/fwpost" "$dirs" || fail "$dirs lacks share/fwpost"
! grep -qxE "$WORK/prefix(/bin|/share|/share/man|/share/man/man1)?" "$dirs" ||
    fail "$dirs names a directory that was there before: $(cat "$dirs")"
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

# A user's file in one of the directories: that directory and its parents stay after the
# uninstall, the other empty ones go.
touch "$WORK/prefix/share/cmake/fwpost/mine.cmake"
# The Install section's lines work for root and sudo users alike: `$SUDO`, never a bare sudo.
section=$(sed -n '/^## Install/,/^## /p' "$README")
! grep -E '^    (.*[^$])?sudo ' <<<"$section" || fail "the README's Install section runs sudo itself"
grep -qxF 'SUDO=$([ "$(id -u)" -eq 0 ] || echo sudo)' <(sed 's/^    //' <<<"$section") ||
    fail "the README's Install section does not set SUDO"
# Its uninstall lines, as root runs them (SUDO empty), on this build's lists.
grep -E '^    xargs .*build-release/fwpost-install-' <<<"$section" >"$WORK/uninstall_lines.sh"
[ "$(wc -l <"$WORK/uninstall_lines.sh")" -eq 2 ] ||
    fail "expected the two uninstall lines in the README: $(cat "$WORK/uninstall_lines.sh")"
mkdir -p "$WORK/lists/build-release"
cp "$manifest" "$dirs" "$WORK/lists/build-release/"
(cd "$WORK/lists" && SUDO="" && source "$WORK/uninstall_lines.sh") ||
    fail "the README's uninstall lines failed"
left=$(find "$WORK/prefix" -type f)
[ "$left" = "$WORK/prefix/share/cmake/fwpost/mine.cmake" ] || fail "files left after uninstall: $left"
rm "$WORK/prefix/share/cmake/fwpost/mine.cmake"
left=$(cd "$WORK/prefix" && find . -mindepth 1 -type d | sort | tr '\n' ' ')
[ "$left" = "./bin ./share ./share/cmake ./share/cmake/fwpost ./share/man ./share/man/man1 " ] ||
    fail "directories left after uninstall: $left"
echo "ok"
