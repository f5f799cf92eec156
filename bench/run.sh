#!/usr/bin/env bash
# Benchmarks fwpost against standard tools doing comparable work; see "Benchmark" in README.md.
# Usage: bench/run.sh [path/to/fwpost] [options of bench/bench.py, e.g. --sizes 1,8 --only S,P]
# Builds its images in a scratch directory (removed afterwards) and takes a few minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fwpost=${1:-$here/../build/fwpost}
[ $# -gt 0 ] && shift
for tool in arm-none-eabi-as arm-none-eabi-ld arm-none-eabi-objcopy arm-none-eabi-size \
            arm-none-eabi-nm openssl basenc /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
exec python3 "$here/bench.py" --fwpost "$fwpost" "$@"
