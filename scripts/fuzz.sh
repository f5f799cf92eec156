#!/usr/bin/env bash
# Builds the libFuzzer harnesses into ${BUILD_DIR:-build-fuzz} with clang-14 and runs each for
# FUZZ_SECONDS (default 30). New corpus entries go to $BUILD_DIR/corpus/<harness>, findings to
# $BUILD_DIR/artifacts/<harness>/. FUZZ_HARNESSES limits the run to some harnesses. The build's
# output goes to $BUILD_DIR/build.log; the last line is the verdict, "fuzz: N passed, N failed",
# one count per harness (a failed build counts as one failure).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
# A fixed seed and a bounded number of runs make the short run repeatable: a slower machine
# stops earlier in the same sequence of inputs. Set FUZZ_RUNS=-1 and FUZZ_SEED=0 for a campaign.
FUZZ_SEED=${FUZZ_SEED:-1}
FUZZ_RUNS=${FUZZ_RUNS:-20000}
HARNESSES=${FUZZ_HARNESSES:-"fuzz_elf_read fuzz_elf2hex fuzz_elf2acd fuzz_merge fuzz_codeshare fuzz_keyfile fuzz_sign fuzz_merge_command fuzz_verify fuzz_verify_files fuzz_keys fuzz_pkcs11_uri fuzz_args fuzz_patch_command fuzz_sign_hex fuzz_image_files"}
# The harnesses of the checker, the key readers, the parser and the writers with --hex get a
# quarter of the runs and half the time, so that the short stage grows little; FUZZ_RUNS=-1
# lifts the run limit for all.
is_newer() {
  case "$1" in
    fuzz_verify|fuzz_verify_files|fuzz_keys|fuzz_pkcs11_uri|fuzz_args|fuzz_patch_command|fuzz_sign_hex|fuzz_image_files) return 0 ;;
    *) return 1 ;;
  esac
}
runs_for() {
  if is_newer "$1" && [ "$FUZZ_RUNS" -gt 0 ]; then echo $((FUZZ_RUNS / 4)); else echo "$FUZZ_RUNS"; fi
}
seconds_for() {
  if is_newer "$1" && [ "$FUZZ_SECONDS" -gt 1 ]; then echo $((FUZZ_SECONDS / 2)); else echo "$FUZZ_SECONDS"; fi
}

mkdir -p "$BUILD_DIR"
echo "fuzz: building the harnesses into $BUILD_DIR (log: $BUILD_DIR/build.log)"
# shellcheck disable=SC2086
if ! { CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DFWPOST_FUZZ=ON -DFWPOST_TESTS=OFF &&
       cmake --build "$BUILD_DIR" -j"$(nproc)" --target $HARNESSES; } >"$BUILD_DIR/build.log" 2>&1; then
  tail -n 40 "$BUILD_DIR/build.log"
  echo "fuzz: the build failed; the whole output is in $BUILD_DIR/build.log"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

failed=()
passed=0
for h in $HARNESSES; do
  corpus="$BUILD_DIR/corpus/$h"
  artifacts="$BUILD_DIR/artifacts/$h"
  mkdir -p "$corpus" "$artifacts"
  echo "== $h: $(seconds_for "$h")s"
  # The first corpus directory receives new inputs; the seeds in fuzz/corpus stay as they are.
  if ! "$BUILD_DIR/fuzz/$h" "$corpus" "fuzz/corpus/$h" \
        -max_total_time="$(seconds_for "$h")" -seed="$FUZZ_SEED" -runs="$(runs_for "$h")" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 2>"$BUILD_DIR/$h.log"; then
    tail -n 60 "$BUILD_DIR/$h.log"
    failed+=("$h")
  else
    passed=$((passed + 1))
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$BUILD_DIR/$h.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $BUILD_DIR/artifacts/)"
fi
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
