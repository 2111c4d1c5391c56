#!/usr/bin/env bash
# The Windows zip, made from the program just built as `make dist` makes it:
# its name and members, a README.txt whose every line ends in CR LF and that
# says how to start, point a list reader at and stop the program, and that the
# program unpacked from it runs under wine: the usage text with status 0, then
# serving its status page until /?quit.
# Usage: zip_test.sh SOURCE_DIR PROGRAM.exe WINEPREFIX
set -euo pipefail
source_dir="$1"
program="$2"
export WINEPREFIX="$3" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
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

zip="$(bash "$source_dir/scripts/dist.sh" zip "$program" "$work/out")"
version="$(sed -n 's/^project(tovix_proxy VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")"
folder="tovix_proxy-$version"
[ "$(basename "$zip")" = "tovix_proxy-$version-windows-x86_64.zip" ] || fail "zip named $(basename "$zip")"

members="$(unzip -Z1 "$zip" | sort | tr '\n' ' ')"
[ "$members" = "$folder/ $folder/README.txt $folder/tovix_proxy.exe " ] || fail "zip members: $members"
unzip -q "$zip" -d "$work/unpacked"
readme="$work/unpacked/$folder/README.txt"
exe="$work/unpacked/$folder/tovix_proxy.exe"

lines="$(wc -l < "$readme")"
crlf="$(grep -c $'\r$' "$readme" || true)"
[ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "README.txt: $crlf of $lines lines end in CR LF"
grep -q "^tovix_proxy $version for Windows" "$readme" || fail "README.txt does not name version $version"
for text in "tovix_proxy.exe 8080 localhost:7144" "host 127.0.0.1, port 8080" "Ctrl+C" "/?quit"; do
  grep -qF "$text" "$readme" || fail "README.txt does not say '$text'"
done

usage="$("$wine" "$exe" 2>&1)" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "usage ends with status $status"
grep -q 'tovix_proxy <Server port> <PeerCast address>' <<<"$usage" || fail "usage text: $usage"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$wine" "$exe" "$port" localhost:7144 > "$work/console" 2>&1 &
proxy_pid=$!
tries=0
until grep -q 'tovix_proxy startup.' "$work/console" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 "$proxy_pid" 2>/dev/null; then
    fail "the unpacked program did not start: $(cat "$work/console")"
    break
  fi
  sleep 0.1
done
if [ "$failures" -eq 0 ]; then
  curl -sf "http://127.0.0.1:$port/?status" | grep -q "^tovix_proxy $version" || fail "no status page from the unpacked program"
  curl -sf -o /dev/null "http://127.0.0.1:$port/?quit" || fail "/?quit was not answered"
  wait "$proxy_pid" && status=0 || status=$?
  proxy_pid=""
  [ "$status" -eq 0 ] || fail "the unpacked program ended with status $status after /?quit"
  grep -q $'tovix_proxy terminated.\r$' "$work/console" || fail "no 'tovix_proxy terminated.' line ending in CR LF: $(cat -A "$work/console")"
fi

if [ "$failures" -ne 0 ]; then
  echo "zip_test: $failures failure(s)" >&2
  exit 1
fi
echo "zip_test: $(basename "$zip") is well formed and its program runs under wine"
