#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when missing.
#   setup.sh            install what building and testing need
#   setup.sh --list     print the packages that building and installing the tool alone need
#   setup.sh --list-all print every package (tool, tests, demo)
# The README's install lines use --list, so the list lives here only.
set -euo pipefail
# The tool alone: compiler, CMake, the libraries it links, and `file` for cpack's package step.
TOOL_PKGS=(build-essential cmake pkg-config libelf-dev libssl-dev libp11-kit-dev
           nlohmann-json3-dev file)
# Tests, demo and example: GoogleTest, the ARM cross tools that build the test images, the
# independent checkers (openssl, srecord, binutils), QEMU for the device check, sanitizer and
# fuzzer runtimes, packaging checks.
TEST_PKGS=(libgtest-dev openssl binutils-arm-none-eabi gcc-arm-none-eabi srecord binutils man-db
           clang-14 libclang-rt-14-dev qemu-system-arm lintian time python3
           # Readers of signed images that no one here wrote: ELF checks and a HEX reader.
           elfutils python3-intelhex
           # The memory map picture: a real SVG renderer and the fonts it draws the text with.
           librsvg2-bin fonts-dejavu-core
           # Keys in PKCS#11 tokens: p11-kit's proxy module; SoftHSM and OpenSC's pkcs11-tool
           # give the tests a real token; p11-kit's server and client module reach it remotely.
           p11-kit-modules softhsm2 opensc p11-kit
           # Tracing the syncs of a run.
           strace
           # Reads 64-bit images of other machines, which binutils' objcopy does not.
           llvm-14)
case "${1:-}" in
  --list) echo "${TOOL_PKGS[*]}"; exit 0 ;;
  --list-all) echo "${TOOL_PKGS[*]} ${TEST_PKGS[*]}"; exit 0 ;;
  "") ;;
  *) echo "usage: setup.sh [--list | --list-all]" >&2; exit 2 ;;
esac
PKGS=("${TOOL_PKGS[@]}" "${TEST_PKGS[@]}")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
