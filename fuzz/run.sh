#!/usr/bin/env bash
# Runs each fuzz driver for a fixed time, starting from its committed seeds in
# fuzz/corpus/<driver>/. New inputs go to <build>/fuzz-corpus/<driver>/ (the
# committed seeds are only read); crashes, with the input that caused them, to
# <build>/fuzz-artifacts/. Prints one line per driver and a closing count.
# Usage: fuzz/run.sh <build dir> <seconds per driver> <driver>...
set -uo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 <build dir> <seconds per driver> <driver>..." >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

passed=0
failed=0
for driver in "$@"; do
  binary="$build/fuzz/fuzz_$driver"
  work="$build/fuzz-corpus/$driver"
  log="$build/fuzz-logs/$driver.log"
  mkdir -p "$work"
  if [ ! -x "$binary" ]; then
    echo "fuzz $driver: no driver at $binary"
    failed=$((failed + 1))
    continue
  fi
  "$binary" "$work" "$root/fuzz/corpus/$driver" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-artifacts/$driver-" -print_final_stats=1 >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $driver: ok, ${runs:-?} runs, ${coverage:-cov: ?}"
    passed=$((passed + 1))
  else
    echo "fuzz $driver: FAILED (exit $status); log $log"
    grep -E 'contract broken|ERROR: |SUMMARY: |Test unit written' "$log" | head -n 8 | sed 's/^/    /'
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
