#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build}; FWPOST_SANITIZE=ON builds with ASan and UBSan.
# Arguments name the targets to build (default: all), e.g. `build.sh fwpost`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFWPOST_SANITIZE="${FWPOST_SANITIZE:-OFF}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
