#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Arguments go to ctest (e.g. -R Regex).
# The build's output goes to $BUILD_DIR/build.log; the last line is the verdict,
# "tests: N passed, N failed" (TEST_LABEL names it), as ctest counts them; a failed set-up or
# build counts as one failure.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
LABEL=${TEST_LABEL:-tests}
verdict() { # passed, failed
    echo "$LABEL: $1 passed, $2 failed"
    [ "$2" -eq 0 ]
    exit
}
bash scripts/setup.sh || { echo "$LABEL: installing the packages failed"; verdict 0 1; }
mkdir -p "$BUILD_DIR"
echo "$LABEL: building into $BUILD_DIR (log: $BUILD_DIR/build.log)"
if ! BUILD_DIR=$BUILD_DIR bash scripts/build.sh >"$BUILD_DIR/build.log" 2>&1; then
    tail -n 40 "$BUILD_DIR/build.log"
    echo "$LABEL: the build failed; the whole output is in $BUILD_DIR/build.log"
    verdict 0 1
fi
echo "$LABEL: running the tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@" | tee "$BUILD_DIR/ctest.log"
status=${PIPESTATUS[0]}
# ctest's summary: "100% tests passed, 0 tests failed out of 516"; skipped tests count as passed.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$BUILD_DIR/ctest.log" | tail -n 1)
if [ -z "$summary" ]; then
    echo "$LABEL: ctest ended with status $status and no summary"
    verdict 0 1
fi
read -r failed total < <(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)$/\1 \2/' <<<"$summary")
skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$BUILD_DIR/ctest.log" || true)
[ "$skipped" -eq 0 ] || echo "$LABEL: $skipped of the passed tests were skipped (listed above)"
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    echo "$LABEL: ctest ended with status $status though no test failed"
    verdict "$total" 1
fi
verdict $((total - failed)) "$failed"
