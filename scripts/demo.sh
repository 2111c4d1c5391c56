#!/usr/bin/env bash
# A short scene to watch: tovix_proxy between a client and fake peers on
# 127.0.0.1 (a YP, a local PeerCast server with a raw data channel that sends a
# new encrypted frame every second, and the channel's tracker). The client asks
# for the YP's index.txt through the proxy a few times: first the YP's own list
# comes back, then the list received over the raw data channel. Then it reads
# the proxy's status page, and the proxy is told to quit.
# Usage: demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
proxy="$build_dir/tovix_proxy"
peers="$build_dir/tests/demo_peers"
for program in "$proxy" "$peers"; do
  if [ ! -x "$program" ]; then
    echo "demo.sh: $program not found (build the tovix_proxy and demo_peers targets first)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
peers_pid=""
proxy_pid=""
cleanup() {
  for pid in $proxy_pid $peers_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Lines of the three speakers, told apart by their prefix.
say() { printf '[demo]   %s\n' "$*"; }
prefix() { sed -u "s/^/$1/"; }

# Waits up to $2 tenths of a second until file $1 has a line matching $3.
wait_for_line() {
  local tries=0
  until grep -q -- "$3" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le "$2" ] || return 1
    sleep 0.1
  done
}

# An HTTP GET, through the proxy when $2 is given; prints the body.
if command -v curl >/dev/null 2>&1; then
  http_get() {
    if [ -n "${2:-}" ]; then
      curl -s --max-time 10 --noproxy '' --proxy "http://$2" "$1"
    else
      curl -s --max-time 10 --noproxy '' "$1"
    fi
  }
else
  # A tiny client over bash's /dev/tcp: the request line in absolute form
  # when it goes through the proxy, the body after the empty line.
  http_get() {
    local url="$1" target="${2:-}" hostport path
    hostport="${url#http://}"
    path="/${hostport#*/}"
    hostport="${hostport%%/*}"
    if [ -n "$target" ]; then path="$url"; else target="$hostport"; fi
    exec 3<>"/dev/tcp/${target%:*}/${target#*:}"
    printf 'GET %s HTTP/1.0\r\nHost: %s\r\n\r\n' "$path" "$hostport" >&3
    timeout 10 cat <&3 | tr -d '\r' | sed '1,/^$/d'
    exec 3<&-
  }
fi

say "starting the fake peers (YP, local PeerCast server, tracker)"
"$peers" 40 > >(tee "$work/peers.out" | prefix '[peers]  ') 2>&1 &
peers_pid=$!
wait_for_line "$work/peers.out" 100 '^tracker ' || { say "the fake peers did not start"; exit 1; }
yp="$(sed -n 's/^yp //p' "$work/peers.out")"
peercast="$(sed -n 's/^peercast //p' "$work/peers.out")"

# A free port: try a few until the proxy starts on one.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  : > "$work/proxy.out"
  say "starting: $proxy $port $peercast"
  "$proxy" "$port" "$peercast" > >(tee "$work/proxy.out" | prefix '[proxy]  ') 2>&1 &
  proxy_pid=$!
  if wait_for_line "$work/proxy.out" 50 '^tovix_proxy startup\.$'; then break; fi
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=""
done
[ -n "$proxy_pid" ] || { say "the proxy did not start"; exit 1; }

index="http://$yp/index.txt"
for request in 1 2 3 4 5 6 7; do
  lines_before="$(grep -c '^Returned' "$work/proxy.out" || true)"
  say "client: GET $index through the proxy"
  body="$(http_get "$index" "127.0.0.1:$port" || true)"
  # Let the proxy's line for this request show before the answer.
  for _ in $(seq 30); do
    [ "$(grep -c '^Returned' "$work/proxy.out" || true)" -gt "$lines_before" ] && break
    sleep 0.1
  done
  printf '%s\n' "$body" | head -n 1 | prefix '[client] '
  say "client got $(printf '%s\n' "$body" | grep -c . || true) lines, the first shown above"
  if [ "$request" -lt 7 ]; then sleep 2; fi
done

say "client: GET http://127.0.0.1:$port/?status"
status_page="$(http_get "http://127.0.0.1:$port/?status" || true)"
sleep 0.2  # the proxy's "Incoming from" line first
printf '%s\n' "$status_page" | prefix '[client] '

say "client: GET http://127.0.0.1:$port/?quit"
http_get "http://127.0.0.1:$port/?quit" >/dev/null || true
for _ in $(seq 100); do
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$proxy_pid" 2>/dev/null && status=0 || status=$?
proxy_pid=""
say "the proxy has ended with status $status"
kill "$peers_pid" 2>/dev/null || true
wait "$peers_pid" 2>/dev/null || true
peers_pid=""
sleep 0.2
grep -q '^Returned YP data\.$' "$work/proxy.out" && grep -q '^Returned Tovix data\.$' "$work/proxy.out" \
  && grep -q '^tovix_proxy terminated\.$' "$work/proxy.out"
