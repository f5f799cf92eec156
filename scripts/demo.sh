#!/usr/bin/env bash
# Installs what is missing, builds, and runs fwpost on the sample firmware image.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
FW=build/fwpost
echo "\$ fwpost --help"
$FW --help
