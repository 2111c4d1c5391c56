#!/usr/bin/env bash
# Relay and index speed of tovix_proxy side by side with tinyproxy, with nginx
# (one worker) as the origin, all on fixed 127.0.0.1 ports. Usage:
#   bench-relay.sh [BUILD_DIR]
# Installs nginx-light and tinyproxy if missing (scripts/install-deps.sh bench),
# builds tovix_proxy and the load generator (bench/relay_load), writes its
# files into a temporary directory, starts the three servers and stops each of
# them by its pid at the end. The load generator opens a new connection for
# every request (HTTP/1.0, Connection: close) and checks the status and the body
# length of each answer.
#
# Each case runs BENCH_RUNS rounds (at least 5) of BENCH_SECONDS (at least 3)
# per contender, the contenders interleaved and their order alternating from
# round to round; every figure is a median over the rounds, and each ratio is
# the median of the rounds' own ratios. The 1 GiB case runs on freshly started
# proxies, so the peak resident memory (VmHWM) read after it covers start-up
# and the 1 GiB downloads only. A whole run takes 4 to 5 minutes. Other work on
# the machine disturbs the figures: the load average is printed as each case
# starts, each ratio comes with the range of its rounds, and each proxy's CPU
# time per request (user and system, from /proc), which other work disturbs
# less than the rates, is shown beside them.
#
# Ports: BENCH_NGINX_PORT (18181), BENCH_TINYPROXY_PORT (18182),
# BENCH_PROXY_PORT (18183). BENCH_KEEP=1 keeps the temporary directory (logs,
# raw results) instead of removing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"

nginx_port="${BENCH_NGINX_PORT:-18181}"
tinyproxy_port="${BENCH_TINYPROXY_PORT:-18182}"
proxy_port="${BENCH_PROXY_PORT:-18183}"
runs="${BENCH_RUNS:-5}"
seconds="${BENCH_SECONDS:-3}"
warmup_seconds=0.5
big_size=$((1024 * 1024 * 1024))
if [ "$runs" -lt 5 ] || [ "${seconds%.*}" -lt 3 ]; then
  echo "bench-relay.sh: BENCH_RUNS must be at least 5 and BENCH_SECONDS at least 3" >&2
  exit 2
fi

bash scripts/install-deps.sh bench
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j 2 --target tovix_proxy relay_load
proxy="$build_dir/tovix_proxy"
load_generator="$build_dir/bench/relay_load"

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$nginx_port" "$tinyproxy_port" "$proxy_port"; do
  if port_in_use "$port"; then
    echo "bench-relay.sh: port $port on 127.0.0.1 is already taken (set BENCH_*_PORT)" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-relay.XXXXXX")"
chmod 755 "$work"  # nginx's worker may run as another user
nginx_pid=""
tinyproxy_pid=""
proxy_pid=""
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$proxy_pid"
  stop_pid "$tinyproxy_pid"
  stop_pid "$nginx_pid"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "bench-relay.sh: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s until something accepts connections on port $1.
wait_for_port() {
  for _ in $(seq 100); do
    port_in_use "$1" && return 0
    sleep 0.1
  done
  echo "bench-relay.sh: nothing listens on port $1 after 10 s" >&2
  return 1
}

# --- Files -------------------------------------------------------------------
www="$work/www"
mkdir -p "$www" "$work/nginx-temp"
head -c 1024 /dev/urandom > "$www/1k.bin"
head -c 102400 /dev/urandom > "$www/100k.bin"
# A YP channel list of exactly 100 KB: ordinary channel lines of 19 fields, none
# of them the raw data channel (type never "RAW", genre never empty, names
# never index*.txt), so the proxy serves it from its cache and opens no stream.
python3 - "$www/index.txt" 102400 <<'PY'
import hashlib, sys
path, size = sys.argv[1], int(sys.argv[2])
def line(i, comment):
    name = f"Channel {i:04d}"
    fields = [name, hashlib.md5(name.encode()).hexdigest().upper(), "127.0.0.1:7144",
              f"http://yp.invalid/ch/{i}", "game", "an ordinary channel &amp; its description",
              str(i % 50), str(i % 7), "500", "FLV" if i % 3 else "MP3", "artist", "album", "title",
              "", f"Channel%20{i:04d}", f"{i % 24}:{i % 60:02d}", "click", comment, "0"]
    return "<>".join(fields) + "\n"
lines = []
total = 0
i = 0
while True:
    text = line(i, "")
    if total + len(line(i + 1, "")) + len(text) > size:
        break
    lines.append(text)
    total += len(text)
    i += 1
last = line(i, "")
lines.append(line(i, "x" * (size - total - len(last))))
data = "".join(lines).encode()
assert len(data) == size and data.count(b"<>RAW<>") == 0
open(path, "wb").write(data)
PY
cp "$www/index.txt" "$www/list.txt"
big_ok=1
free_kb="$(df -Pk "$work" | awk 'NR == 2 { print $4 }')"
if [ "$free_kb" -lt $((big_size / 1024 + 512 * 1024)) ]; then
  echo "bench-relay.sh: only $((free_kb / 1024)) MiB free in $work; the 1 GiB case is left out" >&2
  big_ok=0
else
  fallocate -l "$big_size" "$www/1g.bin" 2>/dev/null || head -c "$big_size" /dev/zero > "$www/1g.bin"
fi
chmod -R a+rX "$www"

# --- Servers -----------------------------------------------------------------
cat > "$work/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log error;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    keepalive_timeout 0;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $www;
    }
}
EOF
cat > "$work/tinyproxy.conf" <<EOF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 60
LogFile "$work/tinyproxy.log"
LogLevel Critical
PidFile "$work/tinyproxy.pid"
MaxClients 256
EOF

start_nginx() {
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" > "$work/nginx.out" 2>&1 &
  nginx_pid=$!
  wait_for_port "$nginx_port"
}
start_tinyproxy() {
  tinyproxy -d -c "$work/tinyproxy.conf" >> "$work/tinyproxy.out" 2>&1 &
  tinyproxy_pid=$!
  wait_for_port "$tinyproxy_port"
}
start_proxy() {
  "$proxy" "$proxy_port" localhost:7144 >> "$work/tovix_proxy.out" 2>&1 &
  proxy_pid=$!
  wait_for_port "$proxy_port"
}
restart_proxies() {
  stop_pid "$proxy_pid"
  stop_pid "$tinyproxy_pid"
  proxy_pid=""
  tinyproxy_pid=""
  start_proxy
  start_tinyproxy
}
start_nginx
start_tinyproxy
start_proxy

# --- Runs --------------------------------------------------------------------
results="$work/results.txt"
: > "$results"
origin="http://127.0.0.1:$nginx_port"

# run_load CONTENDER FILE CLIENTS SECONDS MAX_REQUESTS: one run of the load
# generator against a contender; prints its key=value line.
run_load() {
  local contender="$1" file="$2" clients="$3" run_seconds="$4" max_requests="$5"
  local size connect target
  size="$(stat -c %s "$www/$file")"
  case "$contender" in
    tovix_proxy) connect="127.0.0.1:$proxy_port"; target="$origin/$file" ;;
    tinyproxy) connect="127.0.0.1:$tinyproxy_port"; target="$origin/$file" ;;
    nginx) connect="127.0.0.1:$nginx_port"; target="/$file" ;;
  esac
  "$load_generator" --connect "$connect" --target "$target" --clients "$clients" --seconds "$run_seconds" \
    --max-requests "$max_requests" --length "$size" --timeout 60
}

# cpu_ticks CONTENDER: the CPU time (user and system, all threads) that the
# contender's process has used so far, in clock ticks; 0 for nginx, whose work
# is done by its worker process.
cpu_ticks() {
  local pid=""
  case "$1" in
    tovix_proxy) pid="$proxy_pid" ;;
    tinyproxy) pid="$tinyproxy_pid" ;;
  esac
  if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
    # The fields after the command name, which is in parentheses: utime is the
    # 12th and stime the 13th of them.
    sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
  else
    echo 0
  fi
}

# run_case NAME CLIENTS CONTENDER:FILE...: warms each contender up, then runs
# the rounds, rotating the contenders' order from round to round.
run_case() {
  local name="$1" clients="$2"
  shift 2
  local contenders=("$@") count=$# round i k entry
  echo "running: $name ($runs rounds of ${seconds} s per contender; load average $(cut -d' ' -f1 /proc/loadavg))" >&2
  if [ "$name" != "relay 1g" ]; then
    for entry in "${contenders[@]}"; do
      run_load "${entry%%:*}" "${entry#*:}" "$clients" "$warmup_seconds" 1000000 >/dev/null
    done
  fi
  local before line
  for round in $(seq "$runs"); do
    for k in $(seq 0 $((count - 1))); do
      i=$(((k + round - 1) % count))
      entry="${contenders[$i]}"
      before="$(cpu_ticks "${entry%%:*}")"
      line="$(run_load "${entry%%:*}" "${entry#*:}" "$clients" "$seconds" 1000000)"
      printf 'case=%s contender=%s file=%s round=%s cpu_ticks=%s %s\n' "${name// /_}" "${entry%%:*}" \
        "${entry#*:}" "$round" "$(($(cpu_ticks "${entry%%:*}") - before))" "$line" >> "$results"
    done
  done
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
run_case "relay 1k c1" 1 tovix_proxy:1k.bin tinyproxy:1k.bin nginx:1k.bin
run_case "relay 1k c8" 8 tovix_proxy:1k.bin tinyproxy:1k.bin
run_case "relay 100k c1" 1 tovix_proxy:100k.bin tinyproxy:100k.bin
run_case "relay 100k c8" 8 tovix_proxy:100k.bin tinyproxy:100k.bin
# The first index request downloads the list; every later one within 600 s is
# a cache hit. The relay of the same bytes under another name is the yardstick.
run_load tovix_proxy index.txt 1 1 1 >/dev/null
run_case "index hit" 1 tovix_proxy:index.txt tovix_proxy:list.txt
index_downloads="$(grep -c '^Returned YP data\.$' "$work/tovix_proxy.out" || true)"
index_hits="$(grep -c '^Returned YP cache\.$' "$work/tovix_proxy.out" || true)"
echo "index=answers downloads=$index_downloads cache_hits=$index_hits" >> "$results"
if [ "$big_ok" = 1 ]; then
  restart_proxies
  run_case "relay 1g" 1 tovix_proxy:1g.bin tinyproxy:1g.bin
  for entry in "tovix_proxy:$proxy_pid" "tinyproxy:$tinyproxy_pid"; do
    echo "memory=${entry%%:*} vm_hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/${entry#*:}/status")" >> "$results"
  done
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for entry in "tovix_proxy:$proxy_pid" "tinyproxy:$tinyproxy_pid" "nginx:$nginx_pid"; do
  kill -0 "${entry#*:}" 2>/dev/null || echo "warning: ${entry%%:*} is no longer running" >&2
done

# --- Report ------------------------------------------------------------------
python3 - "$results" "$(getconf CLK_TCK)" <<'PY'
import statistics, sys

ticks_per_second = int(sys.argv[2])

runs = {}      # (case, contender, file) -> list of runs
rounds = {}    # (case, round) -> {(contender, file): run}
memory = {}
index_answers = None
for line in open(sys.argv[1]):
    fields = dict(item.split("=", 1) for item in line.split())
    if "memory" in fields:
        memory[fields["memory"]] = int(fields["vm_hwm_kb"])
        continue
    if "index" in fields:
        index_answers = fields
        continue
    for key in ("requests", "errors", "req_per_s", "p50_ms", "p99_ms", "ttfb_p50_ms", "mb_per_s", "cpu_ticks"):
        fields[key] = float(fields[key])
    answered = fields["requests"] + fields["errors"]
    fields["cpu_us"] = fields["cpu_ticks"] / ticks_per_second * 1e6 / answered if answered else 0.0
    key = (fields["case"].replace("_", " "), fields["contender"], fields["file"])
    runs.setdefault(key, []).append(fields)
    rounds.setdefault((key[0], fields["round"]), {})[(key[1], key[2])] = fields

def median(key, field):
    return statistics.median(run[field] for run in runs[key])

def paired_ratio(case, a, b, field):
    ratios = []
    for (name, _), contenders in rounds.items():
        if name == case and contenders[b][field] > 0:
            ratios.append(contenders[a][field] / contenders[b][field])
    if not ratios:  # the yardstick answered nothing good in any round
        return float("nan"), float("nan"), float("nan")
    return statistics.median(ratios), min(ratios), max(ratios)

def errors(key):
    total = sum(int(run["errors"]) for run in runs[key])
    if not total:
        return ""
    first = next(run["first_error"] for run in runs[key] if run["errors"])
    return f" [{total} errors, first {first}]"

def describe(label, key):
    cpu = f" CPU {median(key, 'cpu_us'):.0f} us/req" if key[1] != "nginx" else ""
    return (f"{label} {median(key, 'req_per_s'):.0f} req/s p50 {median(key, 'p50_ms'):.3f} ms "
            f"p99 {median(key, 'p99_ms'):.3f} ms{cpu}{errors(key)}")

summary = []
targets = []
for case, size in (("relay 1k c1", "1k"), ("relay 1k c8", "1k"), ("relay 100k c1", "100k"), ("relay 100k c8", "100k")):
    ours, theirs = (case, "tovix_proxy", f"{size}.bin"), (case, "tinyproxy", f"{size}.bin")
    ratio, low, high = paired_ratio(case, ours[1:], theirs[1:], "req_per_s")
    print(f"{case}: {describe('tovix_proxy', ours)}, {describe('tinyproxy', theirs)}, "
          f"ratio {ratio:.2f} (rounds {low:.2f} to {high:.2f})")
    summary.append((case, ratio))
    if case == "relay 1k c1":
        direct = (case, "nginx", "1k.bin")
        added = median(ours, "p50_ms") - median(direct, "p50_ms")
        print(f"nginx direct 1k c1: {describe('nginx', direct)}; added latency through tovix_proxy: "
              f"p50 +{added:.3f} ms")
        latency_added = added
    goal = {"relay 1k c1": 2.0, "relay 1k c8": 2.0, "relay 100k c1": 4.0}.get(case)
    if goal:
        targets.append((f"{case}: at least {goal:.1f}x tinyproxy", ratio >= goal, f"{ratio:.2f}x"))

hit, relay = ("index hit", "tovix_proxy", "index.txt"), ("index hit", "tovix_proxy", "list.txt")
ratio, low, high = paired_ratio("index hit", hit[1:], relay[1:], "req_per_s")
answers = ""
if index_answers:
    answers = f"; the proxy logged {index_answers['downloads']} download(s) and {index_answers['cache_hits']} cache hits"
print(f"index hit: {describe('tovix_proxy cache hit', hit)}, {describe('relay of the same file', relay)}, "
      f"ratio {ratio:.2f} (rounds {low:.2f} to {high:.2f}){answers}")
summary.append(("index hit", ratio))
targets.append(("index cache hit: at least 2x relaying the same file", ratio >= 2.0, f"{ratio:.2f}x"))

big_ours, big_theirs = ("relay 1g", "tovix_proxy", "1g.bin"), ("relay 1g", "tinyproxy", "1g.bin")
if big_ours in runs:
    def big(label, key):
        return (f"{label} {median(key, 'mb_per_s'):.0f} MB/s first byte {median(key, 'ttfb_p50_ms'):.2f} ms "
                f"peak RSS {memory.get(key[1], 0) / 1024:.1f} MiB CPU {median(key, 'cpu_us') / 1e6:.2f} s/GiB"
                f"{errors(key)}")
    ratio, low, high = paired_ratio("relay 1g", big_ours[1:], big_theirs[1:], "mb_per_s")
    print(f"relay 1g: {big('tovix_proxy', big_ours)}, {big('tinyproxy', big_theirs)}, ratio {ratio:.2f} "
          f"(rounds {low:.2f} to {high:.2f}; MB = 10^6 bytes; peak RSS is VmHWM of proxies started just before this case)")
    summary.append(("relay 1g", ratio))
    first_byte = median(big_ours, "ttfb_p50_ms")
    peak = memory.get("tovix_proxy", 0) / 1024
    targets.append(("1 GiB: at least 2x tinyproxy's MB/s", ratio >= 2.0, f"{ratio:.2f}x"))
    targets.append(("1 GiB: first byte within 10 ms", first_byte <= 10.0, f"{first_byte:.2f} ms"))
    targets.append(("1 GiB: peak resident memory at most 16 MiB", peak <= 16.0, f"{peak:.1f} MiB"))
targets.insert(3, ("added latency 1k c1: p50 at most 0.15 ms above nginx direct", latency_added <= 0.15,
                   f"+{latency_added:.3f} ms"))

print("targets:")
for text, met, figure in targets:
    print(f"  {'met    ' if met else 'MISSED '} {text} ({figure})")
print(f"targets met: {sum(met for _, met, _ in targets)} of {len(targets)}")
for case, ratio in summary[1:] + summary[:1]:
    print(f"{case} ratio: {ratio:.2f}")
PY
