#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when missing.
set -euo pipefail
PKGS=(build-essential cmake pkg-config libelf-dev libssl-dev libgtest-dev openssl
      binutils-arm-none-eabi gcc-arm-none-eabi srecord binutils man-db clang-14 libclang-rt-14-dev
      nlohmann-json3-dev qemu-system-arm lintian time python3
      # Keys in PKCS#11 tokens: libp11 and p11-kit (URIs, proxy module); SoftHSM and
      # OpenSC's pkcs11-tool give the tests a real token.
      libp11-dev libp11-kit-dev p11-kit-modules softhsm2 opensc)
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
