#!/usr/bin/env bash
# The packages that users download: the Debian package of the Linux program and
# the zip of the Windows program, each from a program already built.
#
#   dist.sh deb PROGRAM OUT_DIR   OUT_DIR/tovix_proxy_VERSION_amd64.deb
#   dist.sh zip PROGRAM.exe OUT_DIR
#                                 OUT_DIR/tovix_proxy-VERSION-windows-x86_64.zip
#   dist.sh sums OUT_DIR          OUT_DIR/SHA256SUMS over the packages there
#
# The package holds the program (stripped), its man page and its systemd unit,
# depends on the shared libraries the program really loads (dpkg-shlibdeps) and
# has no maintainer scripts, so installing it starts and enables nothing. Its
# name is tovix-proxy (a Debian package name cannot hold "_"); the program keeps
# its name. The zip holds the program and README.txt with CR LF line ends.
# Files get the time of the last commit, so that the same tree packs alike.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

version="$(sed -n 's/^project(tovix_proxy VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "dist.sh: no version in CMakeLists.txt" >&2; exit 1; }
package=tovix-proxy
# The maintainer named in the package: DIST_MAINTAINER, else the committer
# configured for this tree.
maintainer="${DIST_MAINTAINER:-$(git -C "$root" config user.name 2>/dev/null) <$(git -C "$root" config user.email 2>/dev/null)>}"
stamp="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
export SOURCE_DATE_EPOCH="$stamp"

usage() {
  sed -n '4,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The shared-library dependencies of `binary`, as a Depends value.
library_depends() {
  local binary="$1" scratch
  scratch="$(mktemp -d)"
  mkdir -p "$scratch/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$package" "$package" > "$scratch/debian/control"
  cp "$binary" "$scratch/tovix_proxy"
  (cd "$scratch" && dpkg-shlibdeps -O -e tovix_proxy 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
  rm -rf "$scratch"
}

build_deb() {
  local program="$1" out="$2" stage
  stage="$(mktemp -d)"
  trap 'rm -rf "$stage"' RETURN
  chmod 0755 "$stage"
  local docdir="$stage/usr/share/doc/$package"
  install -D -m 0755 "$program" "$stage/usr/bin/tovix_proxy"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/tovix_proxy"
  install -d "$stage/usr/share/man/man1" "$stage/lib/systemd/system" "$docdir"
  gzip -9n < "$root/dist/tovix_proxy.1" > "$stage/usr/share/man/man1/tovix_proxy.1.gz"
  sed "s|@BINDIR@|/usr/bin|g" "$root/dist/tovix_proxy.service" > "$stage/lib/systemd/system/tovix_proxy.service"
  install -m 0644 "$root/dist/debian/copyright" "$docdir/copyright"
  sed "s/@VERSION@/$version/; s/@MAINTAINER@/$maintainer/; s/@DATE@/$(date -u -R -d "@$stamp")/" \
    "$root/dist/debian/changelog" | gzip -9n > "$docdir/changelog.gz"
  chmod 0644 "$stage/usr/share/man/man1/tovix_proxy.1.gz" "$stage/lib/systemd/system/tovix_proxy.service" \
    "$docdir/changelog.gz"

  local depends size
  depends="$(library_depends "$stage/usr/bin/tovix_proxy")"
  [ -n "$depends" ] || { echo "dist.sh: dpkg-shlibdeps found no dependencies" >&2; return 1; }
  size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
  mkdir -p "$stage/DEBIAN"
  sed "s/@PACKAGE@/$package/; s/@VERSION@/$version/; s/@MAINTAINER@/$maintainer/; s/@DEPENDS@/$depends/; s/@SIZE@/$size/" \
    "$root/dist/debian/control" > "$stage/DEBIAN/control"
  (cd "$stage" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  find "$stage" -exec touch -h -d "@$stamp" {} +

  mkdir -p "$out"
  local deb="$out/tovix_proxy_${version}_amd64.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb"
}

build_zip() {
  local program="$1" out="$2" stage
  stage="$(mktemp -d)"
  trap 'rm -rf "$stage"' RETURN
  chmod 0755 "$stage"
  local folder="$stage/tovix_proxy-$version"
  mkdir -p "$folder"
  install -m 0755 "$program" "$folder/tovix_proxy.exe"
  x86_64-w64-mingw32-strip --strip-unneeded "$folder/tovix_proxy.exe"
  sed "s/@VERSION@/$version/; s/\$/\r/" "$root/dist/windows/README.txt" > "$folder/README.txt"
  find "$stage" -exec touch -h -d "@$stamp" {} +

  mkdir -p "$out"
  local zip
  zip="$(cd "$out" && pwd)/tovix_proxy-$version-windows-x86_64.zip"
  rm -f "$zip"
  (cd "$stage" && zip -q -X -r "$zip" "tovix_proxy-$version")
  echo "$zip"
}

write_sums() {
  local out="$1"
  (cd "$out" && sha256sum -- *.deb *.zip > SHA256SUMS)
  echo "$out/SHA256SUMS"
}

case "${1:-}" in
  deb) [ $# -eq 3 ] || usage; build_deb "$2" "$3" ;;
  zip) [ $# -eq 3 ] || usage; build_zip "$2" "$3" ;;
  sums) [ $# -eq 2 ] || usage; write_sums "$2" ;;
  *) usage ;;
esac
