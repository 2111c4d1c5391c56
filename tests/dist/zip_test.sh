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
source "$source_dir/tests/dist/checks.sh"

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

check_serves "$wine" "$exe"
grep -q $'tovix_proxy terminated.\r$' "$work/console" || fail "the console's lines do not end in CR LF"

finish zip_test "$(basename "$zip") is well formed and its program runs under wine"
