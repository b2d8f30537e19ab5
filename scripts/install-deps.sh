#!/usr/bin/env bash
# Installs the Debian packages Tarvex needs to build, test and run, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev
  qt6-base-dev libqt6svg6 libgl-dev fonts-dejavu-core
  libgtest-dev libgmock-dev googletest libbenchmark-dev libvterm-dev
  lrzsz ckermit gkermit vttest socat ser2net
  xvfb xauth poppler-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
