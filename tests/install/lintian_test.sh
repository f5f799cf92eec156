#!/usr/bin/env bash
# Runs lintian on the Debian package that package_test.sh built and fails on any error or
# warning. Informational tags are shown in the log but do not fail.
# Usage: lintian_test.sh <package work dir>
set -euo pipefail
WORK=$1
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
debs=("$WORK"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $WORK/out"
status=0
lintian --fail-on error,warning --display-info --tag-display-limit 0 "${debs[0]}" \
    >"$WORK/lintian.log" 2>"$WORK/lintian.err" || status=$?
cat "$WORK/lintian.log"
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit status $status)"
echo "lintian: $(basename "${debs[0]}") has no errors or warnings"
