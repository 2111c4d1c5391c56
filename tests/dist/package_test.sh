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
work="$(mktemp -d)"
proxy_pid=""
cleanup() {
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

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

check_runs() {
  local unpacked="$work/root/usr/bin/tovix_proxy" usage status
  usage="$("$unpacked" 2>&1)" && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "usage ends with status $status"
  grep -q 'tovix_proxy <Server port> <PeerCast address>' <<<"$usage" || fail "usage text: $usage"

  # A port of its own: bind 0, then hand the number over.
  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$unpacked" "$port" localhost:7144 > "$work/console" 2>&1 &
  proxy_pid=$!
  local tries=0
  until grep -q 'tovix_proxy startup.' "$work/console" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$proxy_pid" 2>/dev/null; then
      fail "the unpacked program did not start: $(cat "$work/console")"
      return
    fi
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$port/?status" | grep -q "^tovix_proxy $version" || fail "no status page from the unpacked program"
  curl -sf -o /dev/null "http://127.0.0.1:$port/?quit" || fail "/?quit was not answered"
  wait "$proxy_pid" && status=0 || status=$?
  proxy_pid=""
  [ "$status" -eq 0 ] || fail "the unpacked program ended with status $status after /?quit"
  grep -q 'tovix_proxy terminated.' "$work/console" || fail "no 'tovix_proxy terminated.': $(cat "$work/console")"
}

check_fields
check_files
check_depends
check_lintian
check_runs

if [ "$failures" -ne 0 ]; then
  echo "package_test: $failures failure(s)" >&2
  exit 1
fi
echo "package_test: $(basename "$deb") is well formed and runs"
