#!/usr/bin/env bash
# Installs the Debian packages that building and testing tovix_proxy needs,
# skipping the ones that are already there. Run as root (or through sudo).
# Usage: install-deps.sh [bench|browser|windows|dist]
#   bench: also the side-by-side origin and relay that `make bench-relay`
#   runs against (nginx-light, and tinyproxy's program without its system
#   service). Plain `make test` does not need them.
#   browser: also the headless browser of `make test-browser` (Debian's
#   chromium package). Plain `make test` does not need it.
#   windows: also the cross-compilers, zlib and wine that `make windows` and
#   `make test-windows` use (about 1.1 GB).
#   dist: what `make windows` needs, and lintian for `make dist`.
set -euo pipefail

# libpcre2-dev: no part of the program; the oracle of the pattern_matchers fuzz
# driver and of the pattern benchmark.
packages=(
  g++ cmake ninja-build make pkg-config
  zlib1g-dev libssl-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl openssl dpkg-dev
  man-db groff-base
)
bench_packages=(nginx-light tinyproxy-bin)
browser_packages=(chromium)
windows_packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine zip unzip)

case "${1:-}" in
  "") ;;
  bench) packages+=("${bench_packages[@]}") ;;
  browser) packages+=("${browser_packages[@]}") ;;
  windows) packages+=("${windows_packages[@]}") ;;
  dist) packages+=("${windows_packages[@]}" lintian) ;;
  *) echo "usage: $0 [bench|browser|windows|dist]" >&2; exit 2 ;;
esac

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
