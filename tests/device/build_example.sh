#!/usr/bin/env bash
# Builds the example firmware's linked image (blinky.elf, with the device check at start-up)
# from scratch for the emulated boot tests, against the fwpost build tree's CMake package.
# Usage: build_example.sh <example source dir> <fwpost package dir> <work dir> <cmake>
set -euo pipefail
SRC=$1
PKG=$2
WORK=$3
CMAKE=$4
rm -rf "$WORK"
if ! "$CMAKE" -S "$SRC" -B "$WORK" -Dfwpost_DIR="$PKG" >"$WORK.log" 2>&1 ||
    ! "$CMAKE" --build "$WORK" --target blinky >>"$WORK.log" 2>&1; then
    cat "$WORK.log"
    echo "FAIL: building the example firmware failed" >&2
    exit 1
fi
echo "built $WORK/blinky.elf"
