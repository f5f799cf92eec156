#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when missing.
#   setup.sh            install what building and testing need
#   setup.sh --list     print the packages that building and installing the tool alone need, with
#                       the two the installed man page and completion are read with
#   setup.sh --list-all print every package (tool, tests, demo)
# The README's install lines use --list, so the list lives here only.
set -euo pipefail
# The tool alone: compiler, CMake, the libraries it links, and `file` for cpack's package step.
TOOL_PKGS=(build-essential cmake pkg-config libelf-dev libssl-dev libp11-kit-dev
           nlohmann-json3-dev file)
# Recommended beside an install of the tool: `man fwpost` and the bash completion need them, and a
# minimal Debian has neither.
RECOMMENDED_PKGS=(man-db bash-completion)
# Tests, demo and example: GoogleTest, the ARM cross tools that build the test images, the
# independent checkers (openssl, srecord, binutils), QEMU for the device check, sanitizer and
# fuzzer runtimes, packaging checks.
TEST_PKGS=(libgtest-dev openssl binutils-arm-none-eabi gcc-arm-none-eabi srecord binutils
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
           # Setting and reading ACLs and extended attributes of replaced outputs.
           acl attr
           # Reads 64-bit images of other machines, which binutils' objcopy does not.
           llvm-14
           # A C library with its own linker script and start-up code: layouts nobody here wrote.
           picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc)
case "${1:-}" in
  --list) echo "${TOOL_PKGS[*]} ${RECOMMENDED_PKGS[*]}"; exit 0 ;;
  --list-all) echo "${TOOL_PKGS[*]} ${RECOMMENDED_PKGS[*]} ${TEST_PKGS[*]}"; exit 0 ;;
  "") ;;
  *) echo "usage: setup.sh [--list | --list-all]" >&2; exit 2 ;;
esac
PKGS=("${TOOL_PKGS[@]}" "${RECOMMENDED_PKGS[@]}" "${TEST_PKGS[@]}")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # apt's and dpkg's progress goes to a log (SETUP_LOG); the console gets one line, and the
  # log's end only when the install fails.
  LOG=${SETUP_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/setup-apt.log}
  mkdir -p "$(dirname "$LOG")"
  what="${#missing[@]} Debian packages"
  [ ${#missing[@]} -eq 1 ] && what="1 Debian package"
  echo "setup: installing $what (${missing[*]}); apt output in $LOG"
  if ! { $SUDO apt-get update -q && \
         $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$LOG" 2>&1; then
    tail -n 30 "$LOG" >&2
    echo "setup: installing the packages failed; the whole output is in $LOG" >&2
    exit 1
  fi
fi
