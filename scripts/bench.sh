#!/usr/bin/env bash
# Runs the TVXP decoding benchmark and sums it up. Usage: bench.sh [BUILD_DIR]
# Every rate is in MB/s (10^6 bytes per second of CPU time, best of several
# runs) of carried bytes:
# the compressed, encrypted payload that a block carries. "parts alone" is the
# rate of RC4, MD5 and inflate run back to back on those bytes,
# 1 / (1/rc4 + 1/md5 + 1/inflate); the ratio is stream decode / parts alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
bench="$build_dir/bench/tovix_bench"
if [ ! -x "$bench" ]; then
  echo "bench.sh: $bench not found (build the tovix_bench target first)" >&2
  exit 1
fi

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
# Repetitions in random order, and the best of each: on a shared machine the
# fastest run is the one least disturbed by other work.
"$bench" --benchmark_min_time=0.2 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1

python3 - "$out" <<'PY'
import json, sys

with open(sys.argv[1]) as f:
    results = json.load(f)["benchmarks"]
rate = {}
for r in results:
    if r.get("run_type") == "iteration":
        name = r["run_name"]
        rate[name] = max(rate.get(name, 0.0), r["bytes_per_second"] / 1e6)

decode = rate["BM_ReadData/0"]
rc4, md5, inflate = rate["BM_Arcfour"], rate["BM_Md5"], rate["BM_Inflate"]
parts = 1 / (1 / rc4 + 1 / md5 + 1 / inflate)
print(f"MD5 alone: {md5:.1f} MB/s, inflate alone: {inflate:.1f} MB/s")
print(f"stream decode with the key at index 2: {rate['BM_ReadData/2']:.1f} MB/s")
print(f"Arcfour alone: {rc4:.1f} MB/s")
print(f"stream decode: {decode:.1f} MB/s, parts alone: {parts:.1f} MB/s, ratio: {decode / parts:.2f}")
PY
