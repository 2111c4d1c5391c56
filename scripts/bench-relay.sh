#!/usr/bin/env bash
# Relay, index, tunnel and memory figures of tovix_proxy side by side with
# tinyproxy (and, when asked, an earlier build of tovix_proxy), with nginx (one
# worker) as the origin, all on fixed 127.0.0.1 ports. Usage:
#   bench-relay.sh [BUILD_DIR]
# Installs nginx-light and tinyproxy if missing (scripts/install-deps.sh bench),
# builds tovix_proxy, the load generator (bench/relay_load) and the holder of
# idle and stalled connections (bench/hold_open), writes its files into a
# temporary directory, starts the servers and stops each of them by its pid at
# the end. The load generator opens a new connection for every request
# (HTTP/1.0, Connection: close) and checks the status and the body length of
# each answer.
#
# BENCH_BASELINE=/path/to/an/earlier/tovix_proxy runs that build as a third
# contender ("before") in the same interleaved rounds of every case, so each
# line shows before, after and tinyproxy.
#
# Each speed case runs BENCH_RUNS rounds (at least 5) of BENCH_SECONDS (at least
# 3) per contender, the contenders interleaved and their order alternating from
# round to round; every figure is a median over the rounds, and each ratio is
# the median of the rounds' own ratios. The busy case runs each round beside 200
# idle connections and 8 relays to an origin that never answers, all held open
# by bench/hold_open. The 1 GiB case runs on freshly started proxies, so the
# peak resident memory (VmHWM) read after it covers start-up and the 1 GiB
# downloads only; the tunnel case follows with the peaks reset. The memory
# case, on freshly started proxies again, reads each proxy's resident memory
# idle, with 256 idle connections open, during 8 downloads of 1 GiB at once
# (tinyproxy sits this one out) and 256 POSTs of 64 MiB without a length at
# once, and a minute after the last of them (it waits that real minute). The
# index-cap case, on freshly started proxies, reads the peak resident memory
# of tovix_proxy (and the baseline) during one download of a 160 MiB
# index.txt, past the 64 MiB cap of a list, and during eight of them at once
# with distinct URLs, and then during one download of a 63 MiB list, within
# the cap (tinyproxy has no index service and sits it out). A whole
# run takes about 10 minutes, about 12 with a baseline. Other work on the machine disturbs the figures: the load
# average is printed as each case starts, each ratio comes with the range of its
# rounds, and each proxy's CPU time per request (user and system, from /proc),
# which other work disturbs less than the rates, is shown beside them.
#
# BENCH_FLOOR=1 adds bench/floor_relay to the relay cases as a yardstick: a
# relay that makes only the system calls a relay of one request per connection
# cannot do without, and nothing else. Its rate, and its ratio to tinyproxy,
# show how far any such proxy could go on this machine beside the same origin
# and load generator, which share its cores; each proxy's rate is also shown
# as a ratio to the floor's. It also adds floor_relay moving the answer with
# splice(2) through a pipe of 1 MiB ("floor_splice") to the 1 GiB and tunnel
# cases: the most a relay or tunnel through a pipe reaches on this machine. The 1 GiB and tunnel cases have nginx straight
# (the same GET with no proxy) as a contender, the yardstick of a large body:
# each proxy's MB/s is shown as a ratio to it. Every contender's CPU time per
# request is reported for every case (nginx's is its worker's, the origin's own
# work).
#
# Ports: BENCH_NGINX_PORT (18181), BENCH_TINYPROXY_PORT (18182),
# BENCH_PROXY_PORT (18183), BENCH_BASELINE_PORT (18184), BENCH_SILENT_PORT
# (18185, the silent origin), BENCH_FLOOR_PORT (18186), BENCH_FLOOR_SPLICE_PORT (18187). BENCH_CASES picks case groups (default all:
# "relay busy index big tunnel index-cap memory"). BENCH_KEEP=1 keeps the temporary
# directory (logs, raw results) instead of removing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"

nginx_port="${BENCH_NGINX_PORT:-18181}"
tinyproxy_port="${BENCH_TINYPROXY_PORT:-18182}"
proxy_port="${BENCH_PROXY_PORT:-18183}"
baseline_port="${BENCH_BASELINE_PORT:-18184}"
silent_port="${BENCH_SILENT_PORT:-18185}"
floor_port="${BENCH_FLOOR_PORT:-18186}"
floor_splice_port="${BENCH_FLOOR_SPLICE_PORT:-18187}"
with_floor="${BENCH_FLOOR:-0}"
runs="${BENCH_RUNS:-5}"
seconds="${BENCH_SECONDS:-3}"
cases=" ${BENCH_CASES:-relay busy index big tunnel index-cap memory} "
baseline="${BENCH_BASELINE:-}"
warmup_seconds=0.5
big_size=$((1024 * 1024 * 1024))
tunnel_size=$((100 * 1024 * 1024))
post_size=$((64 * 1024 * 1024))
list_past_cap_size=$((160 * 1024 * 1024))
list_at_cap_size=$((63 * 1024 * 1024))
if [ "$runs" -lt 5 ] || [ "${seconds%.*}" -lt 3 ]; then
  echo "bench-relay.sh: BENCH_RUNS must be at least 5 and BENCH_SECONDS at least 3" >&2
  exit 2
fi
if [ -n "$baseline" ]; then
  if [ ! -x "$baseline" ]; then
    echo "bench-relay.sh: BENCH_BASELINE $baseline is not an executable file" >&2
    exit 2
  fi
  baseline="$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")"
fi
wants() { [[ "$cases" == *" $1 "* ]]; }

bash scripts/install-deps.sh bench
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j 2 --target tovix_proxy relay_load hold_open floor_relay
proxy="$build_dir/tovix_proxy"
load_generator="$build_dir/bench/relay_load"
holder="$build_dir/bench/hold_open"
floor_relay="$build_dir/bench/floor_relay"

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$nginx_port" "$tinyproxy_port" "$proxy_port" "$baseline_port" "$silent_port" "$floor_port" "$floor_splice_port"; do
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
baseline_pid=""
floor_pid=""
floor_splice_pid=""
holder_pid=""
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
  stop_pid "$holder_pid"
  stop_pid "$proxy_pid"
  stop_pid "$baseline_pid"
  stop_pid "$floor_pid"
  stop_pid "$floor_splice_pid"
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
make_file() { fallocate -l "$2" "$1" 2>/dev/null || head -c "$2" /dev/zero > "$1"; }
make_file "$www/100m.bin" "$tunnel_size"
if wants index-cap; then
  mkdir -p "$www/past-cap" "$www/at-cap"
  make_file "$www/past-cap/index.txt" "$list_past_cap_size"
  # A list of 63 MiB, within the cap, of ordinary channel lines.
  python3 - "$www/at-cap/index.txt" "$list_at_cap_size" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    written, i = 0, 0
    while written < size:
        line = "<>".join([f"Channel {i:07d}", f"{i:032X}", "127.0.0.1:7144", f"http://yp.invalid/ch/{i}", "game",
                          "an ordinary channel &amp; its description", str(i % 50), str(i % 7), "500", "FLV",
                          "artist", "album", "title", "", f"Channel%20{i:07d}", "1:23", "click", "", "0"]) + "\n"
        line = line[:size - written] if written + len(line) > size else line
        out.write(line)
        written += len(line)
        i += 1
PY
fi
big_ok=1
free_kb="$(df -Pk "$work" | awk 'NR == 2 { print $4 }')"
if [ "$free_kb" -lt $((big_size / 1024 + 512 * 1024)) ]; then
  echo "bench-relay.sh: only $((free_kb / 1024)) MiB free in $work; the 1 GiB cases are left out" >&2
  big_ok=0
else
  make_file "$www/1g.bin" "$big_size"
fi
chmod -R a+rX "$www"

# --- Servers -----------------------------------------------------------------
# /sink takes a POST of any size and answers "ok".
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log error;
events { worker_connections 2048; }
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
        listen 127.0.0.1:$nginx_port backlog=1024;
        root $www;
        location = /sink {
            client_max_body_size 0;
            return 200 "ok\n";
        }
    }
}
CONF
# ConnectPort lets tinyproxy open CONNECT tunnels to nginx's port.
cat > "$work/tinyproxy.conf" <<CONF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 60
LogFile "$work/tinyproxy.log"
LogLevel Critical
PidFile "$work/tinyproxy.pid"
MaxClients 512
ConnectPort $nginx_port
CONF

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
start_baseline() {
  [ -n "$baseline" ] || return 0
  "$baseline" "$baseline_port" localhost:7144 >> "$work/baseline.out" 2>&1 &
  baseline_pid=$!
  wait_for_port "$baseline_port"
}
start_floor() {
  [ "$with_floor" = 1 ] || return 0
  "$floor_relay" "$floor_port" "$nginx_port" 8 >> "$work/floor.out" 2>&1 &
  floor_pid=$!
  wait_for_port "$floor_port"
  "$floor_relay" "$floor_splice_port" "$nginx_port" 8 splice >> "$work/floor.out" 2>&1 &
  floor_splice_pid=$!
  wait_for_port "$floor_splice_port"
}
restart_proxies() {
  stop_pid "$proxy_pid"
  stop_pid "$baseline_pid"
  stop_pid "$tinyproxy_pid"
  proxy_pid=""
  baseline_pid=""
  tinyproxy_pid=""
  start_proxy
  start_baseline
  start_tinyproxy
}
start_nginx
start_tinyproxy
start_proxy
start_baseline
start_floor

# The proxies compared in every case: "before" only when a baseline is given.
proxies=(tovix_proxy)
[ -z "$baseline" ] || proxies+=(baseline)
proxies+=(tinyproxy)

# --- Runs --------------------------------------------------------------------
results="$work/results.txt"
: > "$results"
origin="http://127.0.0.1:$nginx_port"

port_of() {
  case "$1" in
    tovix_proxy) echo "$proxy_port" ;;
    baseline) echo "$baseline_port" ;;
    tinyproxy) echo "$tinyproxy_port" ;;
    floor) echo "$floor_port" ;;
    floor_splice) echo "$floor_splice_port" ;;
    nginx) echo "$nginx_port" ;;
  esac
}
pid_of() {
  case "$1" in
    tovix_proxy) echo "$proxy_pid" ;;
    baseline) echo "$baseline_pid" ;;
    tinyproxy) echo "$tinyproxy_pid" ;;
    floor) echo "$floor_pid" ;;
    floor_splice) echo "$floor_splice_pid" ;;
    nginx) echo "$nginx_pid" ;;
  esac
}

# run_load MODE CONTENDER FILE CLIENTS SECONDS MAX_REQUESTS [OPTION...]: one
# run of the load generator against a contender; prints its key=value line.
# MODE is plain (a GET of the file through the proxy, or straight from nginx),
# tunnel (the GET through a CONNECT tunnel to nginx) or post (a POST of 64 MiB
# without a length to nginx's sink; FILE is unused). Later options win.
run_load() {
  local mode="$1" contender="$2" file="$3" clients="$4" run_seconds="$5" max_requests="$6"
  shift 6
  local connect target="$origin/$file" options=(--timeout 60)
  connect="127.0.0.1:$(port_of "$contender")"
  case "$mode" in
    plain)
      [ "$contender" != nginx ] || target="/$file"
      options+=(--length "$(stat -c %s "$www/$file")") ;;
    tunnel)
      target="/$file"
      options+=(--length "$(stat -c %s "$www/$file")" --tunnel "127.0.0.1:$nginx_port") ;;
    post)
      target="$origin/sink"
      options+=(--post "$post_size") ;;
  esac
  "$load_generator" --connect "$connect" --target "$target" --clients "$clients" --seconds "$run_seconds" \
    --max-requests "$max_requests" "${options[@]}" "$@"
}

# cpu_ticks CONTENDER: the CPU time (user and system, all threads) that the
# contender's process has used so far, in clock ticks; for nginx, that of its
# worker process, which does its work.
cpu_ticks() {
  local pid
  pid="$(pid_of "$1")"
  if [ "$1" = nginx ] && [ -n "$pid" ] && [ -r "/proc/$pid/task/$pid/children" ]; then
    pid="$(cut -d' ' -f1 "/proc/$pid/task/$pid/children")"
  fi
  if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
    # The fields after the command name, which is in parentheses: utime is the
    # 12th and stime the 13th of them.
    sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
  else
    echo 0
  fi
}

# memory_kb CONTENDER FIELD: VmRSS or VmHWM of the contender's process, in kB.
memory_kb() {
  awk -v field="$2:" '$1 == field { print $2 }' "/proc/$(pid_of "$1")/status"
}
# Starts the contender's peak resident memory (VmHWM) afresh from its present
# resident memory.
reset_peak() { echo 5 > "/proc/$(pid_of "$1")/clear_refs"; }

# start_holder CONTENDER IDLE SILENT_RELAYS: holds connections open against the
# contender (bench/hold_open) and waits until they are in place, or at most its
# ready limit of 3 s for a proxy that takes fewer at once. held_counts then
# prints how many are in place as held_idle=I held_relays=R.
start_holder() {
  local options=(--connect "127.0.0.1:$(port_of "$1")" --idle "$2" --ready-seconds 3 --seconds 120)
  [ "$3" = 0 ] || options+=(--silent-relays "$3" --silent-port "$silent_port")
  : > "$work/holder.out"
  "$holder" "${options[@]}" > "$work/holder.out" 2>> "$work/holder.err" &
  holder_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$work/holder.out" && return 0
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench-relay.sh: bench/hold_open did not get ready (see $work/holder.err)" >&2
}
held_counts() {
  grep '^ready' "$work/holder.out" | sed 's/^ready //; s/idle=/held_idle=/; s/relays=/held_relays=/' ||
    echo "held_idle=0 held_relays=0"
}
stop_holder() {
  stop_pid "$holder_pid"
  holder_pid=""
}

# run_case NAME MODE CLIENTS CONTENDER:FILE...: warms each contender up, then
# runs the rounds, rotating the contenders' order from round to round. MODE is
# plain, tunnel, or busy: plain beside 200 idle connections and 8 relays to the
# silent origin, held open afresh for each run, each request given 2 s.
run_case() {
  local name="$1" mode="$2" clients="$3"
  shift 3
  local contenders=("$@") count=$# round i k entry load_mode="$mode" extra=() held
  # nginx straight has no tunnel: its GET of the same file is the yardstick.
  entry_mode() { if [ "$1" = nginx ] && [ "$load_mode" = tunnel ]; then echo plain; else echo "$load_mode"; fi; }
  if [ "$mode" = busy ]; then
    load_mode=plain
    extra=(--timeout 2)
  fi
  echo "running: $name ($runs rounds of ${seconds} s per contender; load average $(cut -d' ' -f1 /proc/loadavg))" >&2
  if [ "$name" != "relay 1g" ]; then
    for entry in "${contenders[@]}"; do
      run_load "$(entry_mode "${entry%%:*}")" "${entry%%:*}" "${entry#*:}" "$clients" "$warmup_seconds" 1000000 >/dev/null
    done
  fi
  local before line
  for round in $(seq "$runs"); do
    for k in $(seq 0 $((count - 1))); do
      i=$(((k + round - 1) % count))
      entry="${contenders[$i]}"
      held=""
      if [ "$mode" = busy ]; then
        start_holder "${entry%%:*}" 200 8
        held="$(held_counts)"
      fi
      before="$(cpu_ticks "${entry%%:*}")"
      line="$(run_load "$(entry_mode "${entry%%:*}")" "${entry%%:*}" "${entry#*:}" "$clients" "$seconds" 1000000 \
        "${extra[@]}")"
      printf 'case=%s contender=%s file=%s round=%s cpu_ticks=%s %s %s\n' "${name// /_}" "${entry%%:*}" \
        "${entry#*:}" "$round" "$(($(cpu_ticks "${entry%%:*}") - before))" "$held" "$line" >> "$results"
      [ "$mode" != busy ] || stop_holder
    done
  done
}

# each_proxy FILE: a CONTENDER:FILE word for every proxy compared.
each_proxy() {
  local contender
  for contender in "${proxies[@]}"; do printf '%s:%s ' "$contender" "$1"; done
}

# The memory case, on freshly started proxies: each step for every proxy in
# turn, each line to the results as memory_step=STEP contender=C FIGURES.
memory_note() { echo "memory_step=$1 contender=$2 ${*:3}" >> "$results"; }
memory_case() {
  local contender line
  local -A ended
  echo "running: memory (load average $(cut -d' ' -f1 /proc/loadavg))" >&2
  restart_proxies
  for contender in "${proxies[@]}"; do
    run_load plain "$contender" 1k.bin 1 "$warmup_seconds" 100 >/dev/null
  done
  sleep 1
  for contender in "${proxies[@]}"; do
    memory_note idle "$contender" "rss_kb=$(memory_kb "$contender" VmRSS)"
  done
  for contender in "${proxies[@]}"; do
    reset_peak "$contender"
    start_holder "$contender" 256 0
    sleep 1
    memory_note idle256 "$contender" "rss_kb=$(memory_kb "$contender" VmRSS)" \
      "peak_kb=$(memory_kb "$contender" VmHWM)" "$(held_counts)"
    stop_holder
  done
  if [ "$big_ok" = 1 ]; then
    # tinyproxy sits this step out: 8 GiB take it a minute or more, and the
    # 1 GiB case shows its peak.
    for contender in "${proxies[@]}"; do
      [ "$contender" != tinyproxy ] || continue
      reset_peak "$contender"
      line="$(run_load plain "$contender" 1g.bin 8 5 8)"
      memory_note download8 "$contender" "peak_kb=$(memory_kb "$contender" VmHWM)" "$line"
    done
  fi
  for contender in "${proxies[@]}"; do
    reset_peak "$contender"
    line="$(run_load post "$contender" sink 256 5 256 --timeout 10)"
    memory_note post256 "$contender" "peak_kb=$(memory_kb "$contender" VmHWM)" "$line"
    ended[$contender]="$(date +%s.%N)"
  done
  echo "running: memory, a minute after the last step" >&2
  for contender in "${proxies[@]}"; do
    sleep "$(python3 -c 'import sys, time; print(max(0.0, float(sys.argv[1]) + 60 - time.time()))' "${ended[$contender]}")"
    memory_note minute_after "$contender" "rss_kb=$(memory_kb "$contender" VmRSS)" \
      "seconds_after=$(python3 -c 'import sys, time; print(round(time.time() - float(sys.argv[1]), 1))' "${ended[$contender]}")"
  done
}

# The index-cap case: a list past the cap is an "index.txt get failure.",
# answered with the last good copy, here none (an empty body). Each URL is
# asked for once, on freshly started proxies, so every request downloads.
index_cap_load() {
  "$load_generator" --connect "127.0.0.1:$(port_of "$1")" --target "$origin/past-cap/index.txt?$2" --clients 1 \
    --seconds 60 --max-requests 1 --length 0 --timeout 60
}
index_cap_case() {
  local contender line n pids
  echo "running: index-cap (load average $(cut -d' ' -f1 /proc/loadavg))" >&2
  restart_proxies
  for contender in "${proxies[@]}"; do
    [ "$contender" != tinyproxy ] || continue
    run_load plain "$contender" 1k.bin 1 "$warmup_seconds" 100 >/dev/null
    sleep 1
    memory_note index_idle "$contender" "rss_kb=$(memory_kb "$contender" VmRSS)"
    reset_peak "$contender"
    line="$(index_cap_load "$contender" one)"
    memory_note index_past_cap "$contender" "peak_kb=$(memory_kb "$contender" VmHWM)" "$line"
    sleep 1
    memory_note index_idle8 "$contender" "rss_kb=$(memory_kb "$contender" VmRSS)"
    reset_peak "$contender"
    pids=()
    for n in 1 2 3 4 5 6 7 8; do
      index_cap_load "$contender" "eight-$n" > "$work/index-cap-$n.out" &
      pids+=($!)
    done
    wait "${pids[@]}"
    memory_note index_past_cap8 "$contender" "peak_kb=$(memory_kb "$contender" VmHWM)" \
      "good=$(grep -l '^requests=1 ' "$work"/index-cap-*.out | wc -l)"
    sleep 1
    memory_note index_idle_at_cap "$contender" "rss_kb=$(memory_kb "$contender" VmRSS)"
    reset_peak "$contender"
    line="$("$load_generator" --connect "127.0.0.1:$(port_of "$contender")" --target "$origin/at-cap/index.txt" \
      --clients 1 --seconds 60 --max-requests 1 --length "$list_at_cap_size" --timeout 60)"
    memory_note index_at_cap "$contender" "peak_kb=$(memory_kb "$contender" VmHWM)" "$line"
  done
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$baseline" ] || echo "baseline (before): $baseline"
# Word splitting of $(each_proxy ...) below is meant: one word per contender.
if wants relay; then
  floor_of() { [ "$with_floor" != 1 ] || echo "floor:$1"; }
  # shellcheck disable=SC2046
  run_case "relay 1k c1" plain 1 $(each_proxy 1k.bin) nginx:1k.bin $(floor_of 1k.bin)
  # shellcheck disable=SC2046
  run_case "relay 1k c8" plain 8 $(each_proxy 1k.bin) $(floor_of 1k.bin)
  # shellcheck disable=SC2046
  run_case "relay 100k c1" plain 1 $(each_proxy 100k.bin) $(floor_of 100k.bin)
  # shellcheck disable=SC2046
  run_case "relay 100k c8" plain 8 $(each_proxy 100k.bin) $(floor_of 100k.bin)
fi
if wants busy; then
  # shellcheck disable=SC2046
  run_case "relay 1k c1 busy" busy 1 $(each_proxy 1k.bin)
fi
if wants index; then
  # The first index request downloads the list; every later one within 600 s
  # is a cache hit. The relay of the same bytes under another name is the
  # yardstick.
  index_contenders=(tovix_proxy:index.txt tovix_proxy:list.txt)
  [ -z "$baseline" ] || index_contenders+=(baseline:index.txt baseline:list.txt)
  for entry in "${index_contenders[@]}"; do
    [ "${entry#*:}" != index.txt ] || run_load plain "${entry%%:*}" index.txt 1 1 1 >/dev/null
  done
  run_case "index hit" plain 1 "${index_contenders[@]}"
  for contender in tovix_proxy baseline; do
    [ -f "$work/$contender.out" ] || continue
    echo "index=answers contender=$contender downloads=$(grep -c '^Returned YP data\.$' "$work/$contender.out" || true)" \
      "cache_hits=$(grep -c '^Returned YP cache\.$' "$work/$contender.out" || true)" >> "$results"
  done
fi
if wants big && [ "$big_ok" = 1 ]; then
  restart_proxies
  # shellcheck disable=SC2046
  run_case "relay 1g" plain 1 $(each_proxy 1g.bin) nginx:1g.bin $([ "$with_floor" != 1 ] || echo floor_splice:1g.bin)
  for contender in "${proxies[@]}"; do
    echo "memory=$contender case=relay_1g vm_hwm_kb=$(memory_kb "$contender" VmHWM)" >> "$results"
  done
fi
if wants tunnel; then
  tunnellers=(tovix_proxy tinyproxy)
  if [ -n "$baseline" ]; then
    # One try first: a build without tunnels fails it at once and sits the case out.
    line="$(run_load tunnel baseline 100m.bin 1 1 1 --timeout 5)"
    echo "tunnel_try=baseline $line" >> "$results"
    [[ "$line" != *" errors=0 "* ]] || tunnellers+=(baseline)
  fi
  for contender in "${tunnellers[@]}"; do reset_peak "$contender"; done
  # The same GET straight from nginx is the yardstick of the tunnels.
  # shellcheck disable=SC2046
  run_case "tunnel 100m" tunnel 1 $(for c in "${tunnellers[@]}"; do printf '%s:100m.bin ' "$c"; done) nginx:100m.bin \
    $([ "$with_floor" != 1 ] || echo floor_splice:100m.bin)
  for contender in "${tunnellers[@]}"; do
    echo "memory=$contender case=tunnel_100m vm_hwm_kb=$(memory_kb "$contender" VmHWM)" >> "$results"
  done
fi
if wants index-cap; then
  index_cap_case
fi
if wants memory; then
  memory_case
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for contender in "${proxies[@]}" nginx $([ "$with_floor" != 1 ] || echo floor floor_splice); do
  kill -0 "$(pid_of "$contender")" 2>/dev/null || echo "warning: $contender is no longer running" >&2
done

# --- Report ------------------------------------------------------------------
python3 bench/relay_report.py "$results" "$(getconf CLK_TCK)"
