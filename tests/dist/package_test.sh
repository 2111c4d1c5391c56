#!/usr/bin/env bash
# The Debian package, made from the program just built as `make dist` makes it:
# its fields, its files and their modes, that it depends on the package of
# every shared library the program loads and on nothing else, that lintian
# (where installed) reports no error, and that the program unpacked from it
# into a scratch root (what `dpkg -i` would install) runs: the usage text with
# status 0, then serving its status page until /?quit.
# Usage: package_test.sh SOURCE_DIR PROGRAM
set -euo pipefail
source_dir="$1"
program="$2"
source "$source_dir/tests/dist/checks.sh"

deb="$(bash "$source_dir/scripts/dist.sh" deb "$program" "$work/out")"
version="$(sed -n 's/^project(tovix_proxy VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")"
[ "$(basename "$deb")" = "tovix_proxy_${version}_amd64.deb" ] || fail "package file named $(basename "$deb")"

check_fields() {
  local field expected
  for pair in "Package=tovix-proxy" "Version=$version" "Architecture=amd64" "Section=net"; do
    field="${pair%%=*}" expected="${pair#*=}"
    [ "$(dpkg-deb -f "$deb" "$field")" = "$expected" ] || fail "$field is '$(dpkg-deb -f "$deb" "$field")', not '$expected'"
  done
  # No maintainer script: installing enables and starts nothing.
  local control
  control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')"
  [ "$control" = "control md5sums " ] || fail "control members: $control"
}

check_files() {
  local listing expected
  listing="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)"
  expected="$(printf '%s\n' \
    "-rw-r--r-- root/root ./lib/systemd/system/tovix_proxy.service" \
    "-rw-r--r-- root/root ./usr/share/doc/tovix-proxy/changelog.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/tovix-proxy/copyright" \
    "-rw-r--r-- root/root ./usr/share/man/man1/tovix_proxy.1.gz" \
    "-rwxr-xr-x root/root ./usr/bin/tovix_proxy" | sort)"
  [ "$listing" = "$expected" ] || fail "package files:"$'\n'"$listing"
  dpkg-deb -x "$deb" "$work/root"
  grep -qxF 'ExecStart=/usr/bin/tovix_proxy ${PORT} ${PEERCAST}' "$work/root/lib/systemd/system/tovix_proxy.service" \
    || fail "the unit does not start /usr/bin/tovix_proxy"
}

# Every library the program loads comes from a package named in Depends, and
# Depends names nothing else.
check_depends() {
  local depends needed owner
  depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)"
  needed="$(ldd "$work/root/usr/bin/tovix_proxy" | awk '$3 ~ /^\// { print $3 }' | while read -r library; do
    owner="$(dpkg -S "$(readlink -f "$library")" 2>/dev/null || dpkg -S "$library" 2>/dev/null)" || owner=""
    echo "${owner%%:*}"
  done | sort -u)"
  [ "$depends" = "$needed" ] || fail "Depends: $(echo $depends); the program loads libraries of: $(echo $needed)"
}

check_lintian() {
  if ! command -v lintian >/dev/null 2>&1; then
    echo "lintian not found: check skipped (make dist runs it)"
    return
  fi
  local report status
  report="$(lintian --fail-on error,warning "$deb" 2>&1)" && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "lintian ($status): $(grep -v 'running with root privileges' <<<"$report")"
}

check_fields
check_files
check_depends
check_lintian
check_serves "$work/root/usr/bin/tovix_proxy"

finish package_test "$(basename "$deb") is well formed and runs"
