#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: when
# all packages are present it does nothing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make pkg-config
  libhdf5-dev hdf5-tools netcdf-bin
  liblapack-dev libblas-dev
  libgsl-dev
  libgtest-dev googletest
  libbenchmark-dev
  ninja-build
  universal-ctags
  time
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
