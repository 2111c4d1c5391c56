#!/usr/bin/env bash
# `make install` and `make uninstall` into a temporary DESTDIR: what lands
# where for the default and for another PREFIX, that the man page renders
# without a warning, that systemd accepts the unit and rates its sandbox 2.0
# or lower (where systemd-analyze exists), and that uninstalling leaves no file behind.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
program="$build_dir/tovix_proxy"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The commands that make would run, without running them. The test may itself
# run under make (make test): the outer make's flags must not reach this one.
make_steps() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -s -n -C "$source_dir" "$@"
}

# make install builds the program alone, then hands PREFIX and DESTDIR on.
check_make_steps() {
  local steps
  steps="$(make_steps install BUILD_DIR="$build_dir" PREFIX=/opt/p DESTDIR="$work/d")"
  [ "$(grep -c -- 'cmake --build' <<<"$steps")" -eq 1 ] || fail "make install runs more than one build: $steps"
  grep -q -- "cmake --build .* --target tovix_proxy\$" <<<"$steps" || fail "make install does not build tovix_proxy alone: $steps"
  grep -q -- 'PREFIX="/opt/p" DESTDIR="'"$work/d"'" bash scripts/install.sh install' <<<"$steps" \
    || fail "make install does not pass PREFIX and DESTDIR on: $steps"
  steps="$(make_steps uninstall PREFIX=/opt/p DESTDIR="$work/d")"
  [ "$steps" = 'PREFIX="/opt/p" DESTDIR="'"$work/d"'" bash scripts/install.sh uninstall' ] \
    || fail "make uninstall builds or does more than removing: $steps"
}

check_mode() {
  local file="$1" mode="$2"
  [ -f "$file" ] || { fail "$file is missing"; return; }
  [ "$(stat -c %a "$file")" = "$mode" ] || fail "$file has mode $(stat -c %a "$file"), not $mode"
}

check_man_page() {
  local page="$1" rendered warnings
  if ! command -v man >/dev/null 2>&1; then
    fail "man is missing (scripts/install-deps.sh installs man-db)"
    return
  fi
  rendered="$(MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err")" || fail "man -l $page failed"
  warnings="$(cat "$work/man.err")"
  [ -z "$warnings" ] || fail "man --warnings reports: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION "CONSOLE LINES" ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$rendered" || fail "the man page has no $section section"
  done
}

# systemd-analyze checks the unit's syntax, its ExecStart program and its
# Documentation= page; the copy it sees points both into DESTDIR.
check_unit() {
  local root="$1" prefix="$2" unit="$1$2/lib/systemd/system/tovix_proxy.service"
  local exec_start="ExecStart=$prefix/bin/tovix_proxy \${PORT} \${PEERCAST}"
  grep -qxF "$exec_start" "$unit" || fail "$unit does not start $prefix/bin/tovix_proxy: $(grep ExecStart "$unit")"
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found: unit check skipped"
    return
  fi
  mkdir -p "$work/verify"
  sed "s|^ExecStart=$prefix/bin/|ExecStart=$root$prefix/bin/|" "$unit" > "$work/verify/tovix_proxy.service"
  local report
  report="$(MANPATH="$root$prefix/share/man" systemd-analyze verify "$work/verify/tovix_proxy.service" 2>&1)" \
    || fail "systemd-analyze verify failed: $report"
  [ -z "$report" ] || fail "systemd-analyze verify reports: $report"
  check_exposure "$work/verify/tovix_proxy.service"
}

# The unit's sandbox, as systemd rates it: 2.0 or lower ("OK").
check_exposure() {
  local report level
  report="$(systemd-analyze security --offline=true "$1" 2>&1)" || true
  level="$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")"
  if [ -z "$level" ]; then
    fail "systemd-analyze security gave no exposure level: $report"
  elif ! awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }'; then
    fail "the unit's exposure level is $level, above 2.0: $(grep '✗' <<<"$report")"
  fi
}

# PREFIX as given to make ("" for its default) and the prefix that results.
check_prefix() {
  local given="$1" prefix="$2" root="$work/root${1//\//_}"
  PREFIX="$given" DESTDIR="$root" bash "$source_dir/scripts/install.sh" install "$program" >/dev/null
  local expected
  expected="$(printf '%s\n' "$root$prefix/bin/tovix_proxy" "$root$prefix/lib/systemd/system/tovix_proxy.service" \
    "$root$prefix/share/man/man1/tovix_proxy.1")"
  [ "$(find "$root" -type f | sort)" = "$expected" ] || fail "installed files: $(find "$root" -type f | sort)"
  check_mode "$root$prefix/bin/tovix_proxy" 755
  check_mode "$root$prefix/share/man/man1/tovix_proxy.1" 644
  check_mode "$root$prefix/lib/systemd/system/tovix_proxy.service" 644
  cmp -s "$program" "$root$prefix/bin/tovix_proxy" || fail "the installed program differs from $program"
  check_man_page "$root$prefix/share/man/man1/tovix_proxy.1"
  check_unit "$root" "$prefix"

  PREFIX="$given" DESTDIR="$root" bash "$source_dir/scripts/install.sh" uninstall >/dev/null
  [ -z "$(find "$root" -type f)" ] || fail "left after uninstall: $(find "$root" -type f)"
}

check_make_steps
check_prefix "" /usr/local
check_prefix /usr /usr

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install layout: all checks passed"
