#!/usr/bin/env bash
# The demo's build target makes the tool and the sample images it runs on, and compiles none
# of the test programs: a dry run of that target in a freshly configured tree lists exactly
# what a newcomer's first build would do. A tree configured with FWPOST_TESTS=OFF, as the
# README's install section does, looks for neither GoogleTest nor the ARM assembler and linker of the test images.
# Usage: demo_scope_test.sh <source dir> <work dir> <cmake> <generator>
set -euo pipefail
SRC=$1
WORK=$2
CMAKE=$3
GENERATOR=$4
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$WORK"
mkdir -p "$WORK"
"$CMAKE" -S "$SRC" -B "$WORK/build" -G "$GENERATOR" >"$WORK/configure.log" 2>&1 ||
    { cat "$WORK/configure.log"; fail "configure failed"; }
# A dry run cannot find the libraries it did not build, so it keeps going past them; what it
# would compile and link is in its listing.
case "$GENERATOR" in
*Ninja*) dry=(-n -k 0) ;;
*) dry=(-n -k) ;;
esac
"$CMAKE" --build "$WORK/build" --target demo -- "${dry[@]}" >"$WORK/dry.log" 2>&1 || true
grep -q "app/main.cpp" "$WORK/dry.log" || fail "the demo target does not build fwpost"
for image in sample.elf second.elf; do
    grep -q "arm-none-eabi-ld.*-o [^ ]*/$image" "$WORK/dry.log" ||
        fail "the demo target does not link $image"
done
if grep -E "_test\.cpp|helpers/[a-z]*\.cpp|gtest" "$WORK/dry.log" >"$WORK/tests.log"; then
    head -5 "$WORK/tests.log"
    fail "the demo target compiles test code"
fi

"$CMAKE" -S "$SRC" -B "$WORK/notests" -G "$GENERATOR" -DFWPOST_TESTS=OFF \
    >"$WORK/notests.log" 2>&1 || { cat "$WORK/notests.log"; fail "configure without tests failed"; }
# The test images need the ARM assembler and linker; the device library only uses the ARM
# compiler when it is there.
if grep -E "^(GTest|GTEST)[A-Za-z_]*:|^ARM_(AS|LD|OBJCOPY|STRIP):" "$WORK/notests/CMakeCache.txt" \
    >"$WORK/found.log"; then
    cat "$WORK/found.log"
    fail "FWPOST_TESTS=OFF still looks for test dependencies"
fi
"$CMAKE" --build "$WORK/notests" -- "${dry[@]}" >"$WORK/notests_dry.log" 2>&1 || true
grep -q "app/main.cpp" "$WORK/notests_dry.log" || fail "FWPOST_TESTS=OFF does not build fwpost"
! grep -qE "_test\.cpp|arm-none-eabi-(as|ld) " "$WORK/notests_dry.log" ||
    fail "FWPOST_TESTS=OFF builds test programs or images"
echo "demo target: fwpost and the sample images, no test program; FWPOST_TESTS=OFF needs no test tools"
