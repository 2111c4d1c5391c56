#!/usr/bin/env bash
# Installs or removes tovix_proxy: the program in $PREFIX/bin, its man page in
# $PREFIX/share/man/man1 and its systemd unit in $PREFIX/lib/systemd/system,
# all below $DESTDIR when that is set (a staging root for packaging and tests).
# `make install` and `make uninstall` run this after building the program.
# Usage: install.sh install PROGRAM | install.sh uninstall
set -euo pipefail
cd "$(dirname "$0")/.."

prefix="${PREFIX:-/usr/local}"
destdir="${DESTDIR:-}"
bindir="$prefix/bin"
mandir="$prefix/share/man/man1"
unitdir="$prefix/lib/systemd/system"

case "${1:-}" in
  install)
    program="${2:?usage: install.sh install PROGRAM}"
    install -D -m 0755 "$program" "$destdir$bindir/tovix_proxy"
    install -D -m 0644 dist/tovix_proxy.1 "$destdir$mandir/tovix_proxy.1"
    # The unit starts the program where it lives once installed ($DESTDIR is
    # only a staging root, so it is not part of the path).
    mkdir -p "$destdir$unitdir"
    sed "s|@BINDIR@|$bindir|g" dist/tovix_proxy.service > "$destdir$unitdir/tovix_proxy.service"
    chmod 0644 "$destdir$unitdir/tovix_proxy.service"
    echo "installed: $destdir$bindir/tovix_proxy, $destdir$mandir/tovix_proxy.1, $destdir$unitdir/tovix_proxy.service"
    ;;
  uninstall)
    rm -f "$destdir$bindir/tovix_proxy" "$destdir$mandir/tovix_proxy.1" "$destdir$unitdir/tovix_proxy.service"
    echo "removed: $destdir$bindir/tovix_proxy, $destdir$mandir/tovix_proxy.1, $destdir$unitdir/tovix_proxy.service"
    ;;
  *)
    echo "usage: install.sh install PROGRAM | install.sh uninstall" >&2
    exit 2
    ;;
esac
