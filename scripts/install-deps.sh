#!/usr/bin/env bash
# Installs the Debian packages that building and testing tovix_proxy needs,
# skipping the ones that are already there. Run as root (or through sudo).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  zlib1g-dev libssl-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl
  man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
