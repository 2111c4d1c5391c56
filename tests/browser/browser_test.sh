#!/usr/bin/env bash
# The proxy's own pages in a real browser (headless Chromium), as `make
# test-browser` runs it. Three checks:
#  (a) pages of other sites cannot act through the proxy: a page of another
#      local origin loads <img src=.../?quit>, fetch(.../?quit) and a fetch of
#      the prefixed form; a name that resolves to 127.0.0.1 (a rebinding
#      attack, simulated with Chromium's resolver rules) asks for the status
#      page and a prefixed URL. The proxy must still run, refuse each with a
#      "Refused" line, and relay nothing.
#  (b) /?status opened in Chromium renders its table of indexes (a live one
#      from the fake peers of `make demo`, one from a YP, one whose URL holds
#      markup, shown as text), and its own policy refuses nothing of it.
#  (c) a screenshot of the page for a person to look at:
#      <build dir>/browser/status.png
# Usage: tests/browser/browser_test.sh <build dir>
set -euo pipefail

build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
proxy_binary="$build/tovix_proxy"
peers_binary="$build/tests/demo_peers"
out="$build/browser"
rm -rf "$out"
mkdir -p "$out/site" "$out/secret"
failures=0
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() { echo "browser test: FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "browser test: ok: $*"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until something answers on 127.0.0.1:$1.
wait_for_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "browser test: nothing listens on port $1" >&2
  return 1
}

# One raw request to the proxy; prints the answer.
ask_proxy() {
  exec 3<>"/dev/tcp/127.0.0.1/$proxy_port"
  printf '%b' "$1" >&3
  timeout 20 cat <&3 || true
  exec 3<&-
}

chromium_run() {
  local profile
  profile=$(mktemp -d "$out/profile.XXXXXX")
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable \
    --user-data-dir="$profile" --enable-logging=stderr --v=0 "$@"
}

site_port=$(free_port)
secret_port=$(free_port)
proxy_port=$(free_port)

# The other site (also the YP of the indexes) and an origin holding a secret,
# both logging each request they get.
printf 'TP<>iM6000<>Some channel<>\n' > "$out/site/index.txt"
printf 'the secret\n' > "$out/secret/secret.txt"
sed "s/PROXY_PORT/$proxy_port/g; s/SECRET_PORT/$secret_port/g" > "$out/site/attack.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>another site</title></head><body>
<h1>A page of another site</h1>
<img src="http://127.0.0.1:PROXY_PORT/?quit" alt="">
<pre id="out">waiting</pre>
<script>
const proxy = "http://127.0.0.1:PROXY_PORT";
const describe = (r) => r.status === "fulfilled" ? "answered" : "failed";
Promise.allSettled([
  fetch(proxy + "/?quit", {mode: "no-cors"}),
  fetch(proxy + "/?quit", {method: "POST", mode: "no-cors", body: "quit"}),
  fetch(proxy + "/http://127.0.0.1:SECRET_PORT/secret.txt").then((r) => r.text()),
  fetch(proxy + "/?status").then((r) => r.text()),
]).then((results) => {
  document.getElementById("out").textContent =
    "done " + results.map((r) => describe(r) + (typeof r.value === "string" ? " " + r.value : "")).join(", ");
});
</script>
</body></html>
HTML
(cd "$out/site" && exec python3 -m http.server "$site_port" --bind 127.0.0.1) >/dev/null 2>"$out/site.log" &
pids+=($!)
(cd "$out/secret" && exec python3 -m http.server "$secret_port" --bind 127.0.0.1) >/dev/null 2>"$out/secret.log" &
pids+=($!)
# A YP whose list names a raw data channel, a PeerCast server that serves it
# and its tracker: a live index.
"$peers_binary" 120 >"$out/peers.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do grep -q '^tracker ' "$out/peers.out" && break; sleep 0.05; done
demo_yp=$(sed -n 's/^yp //p' "$out/peers.out")
peercast=$(sed -n 's/^peercast //p' "$out/peers.out")
[ -n "$demo_yp" ] && [ -n "$peercast" ] || { echo "browser test: the fake peers did not start" >&2; exit 1; }
"$proxy_binary" "$proxy_port" "$peercast" >"$out/proxy.out" 2>"$out/proxy.err" &
proxy_pid=$!
pids+=($proxy_pid)
wait_for_port "$site_port"
wait_for_port "$secret_port"
wait_for_port "$proxy_port"

# Indexes for the status page's table: one served from the YP, one whose URL
# carries markup, and the channel's, asked for until its live list comes.
ask_proxy "GET http://127.0.0.1:$site_port/index.txt HTTP/1.0\r\n\r\n" >/dev/null
ask_proxy "GET http://127.0.0.1:$site_port/index.txt?<script>alert(1)</script> HTTP/1.0\r\n\r\n" >/dev/null
for _ in $(seq 1 60); do
  ask_proxy "GET http://$demo_yp/index.txt HTTP/1.0\r\n\r\n" >/dev/null
  grep -q '^Returned Tovix data\.$' "$out/proxy.out" && break
  sleep 1
done
grep -q '^Returned Tovix data\.$' "$out/proxy.out" || fail "the channel's live list never came"

proxy_runs() { kill -0 "$proxy_pid" 2>/dev/null; }
refused_lines() { grep -c '^Refused ' "$out/proxy.out" || true; }

# (a) From another site, cross-site (localhost) and same-site (127.0.0.1 at another port).
for host in localhost 127.0.0.1; do
  before=$(refused_lines)
  chromium_run --virtual-time-budget=10000 --dump-dom "http://$host:$site_port/attack.html" \
    >"$out/attack-$host.html" 2>"$out/chromium-attack-$host.err" || true
  if ! grep -q 'done ' "$out/attack-$host.html"; then
    fail "the page of another site ($host) did not run to its end"
  fi
  if ! proxy_runs; then fail "the proxy stopped after a page of another site ($host) asked it to"; break; fi
  if grep -q 'the secret' "$out/attack-$host.html"; then fail "a page of another site ($host) read the secret"; fi
  after=$(refused_lines)
  if [ "$((after - before))" -lt 4 ]; then
    fail "the page of another site ($host) made $((after - before)) refused requests, not 4 or more"
  else
    pass "a page at http://$host:$site_port/ was refused $((after - before)) times and the proxy runs"
  fi
done

# (a) A name that resolves to 127.0.0.1, as after a rebinding.
before=$(refused_lines)
chromium_run --host-resolver-rules="MAP rebound.example 127.0.0.1" --dump-dom \
  "http://rebound.example:$proxy_port/?status" >"$out/rebound-status.html" 2>"$out/chromium-rebound.err" || true
chromium_run --host-resolver-rules="MAP rebound.example 127.0.0.1" --dump-dom \
  "http://rebound.example:$proxy_port/http://127.0.0.1:$secret_port/secret.txt" \
  >"$out/rebound-secret.html" 2>>"$out/chromium-rebound.err" || true
if grep -q 'Refused: its Host does not name this proxy.' "$out/rebound-status.html" &&
   grep -q 'Refused: its Host does not name this proxy.' "$out/rebound-secret.html" &&
   [ "$(( $(refused_lines) - before ))" -ge 2 ]; then
  pass "a name of another site that resolves to 127.0.0.1 gets 403 for the status page and the prefixed form"
else
  fail "the rebound name was not refused: $(head -c 300 "$out/rebound-status.html")"
fi
if grep -q 'secret.txt' "$out/secret.log"; then fail "the origin with the secret was asked for it"; fi
if ! proxy_runs; then fail "the proxy is no longer running"; fi

# (b) The status page renders its table.
chromium_run --dump-dom "http://127.0.0.1:$proxy_port/?status" >"$out/status.html" 2>"$out/chromium-status.err" || true
rows=$(grep -o '<td class="url">http://127.0.0.1:[0-9]*/index.txt[^<]*' "$out/status.html" | wc -l || true)
if grep -q '<table class="indexes">' "$out/status.html" && [ "$rows" -eq 3 ] &&
   grep -q '<span class="badge live">Tovix data</span>' "$out/status.html" &&
   grep -q '<span class="badge cached">YP data</span>' "$out/status.html" &&
   grep -q 'index.txt?&lt;script&gt;alert(1)&lt;/script&gt;' "$out/status.html" &&
   ! grep -q '<script' "$out/status.html"; then
  pass "the status page renders its table: $rows index rows (live and cached), the URL with markup as text"
else
  fail "the status page's table is not as expected ($rows rows); see $out/status.html"
fi
if grep -qi 'Content Security Policy' "$out"/chromium-status.err; then
  fail "the page's own policy refused part of it: $(grep -i 'Content Security Policy' "$out"/chromium-status.err | head -1)"
fi

# (c) A screenshot for a person to look at.
chromium_run --window-size=1280,900 --screenshot="$out/status.png" "http://127.0.0.1:$proxy_port/?status" \
  >/dev/null 2>"$out/chromium-screenshot.err" || true
if [ -s "$out/status.png" ] && [ "$(head -c 8 "$out/status.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]; then
  pass "screenshot written: $out/status.png"
else
  fail "no screenshot at $out/status.png"
fi
if grep -qi 'Content Security Policy' "$out"/chromium-screenshot.err; then fail "the policy refused part of the page"; fi

# The proxy's own client still stops it.
ask_proxy "GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:$proxy_port\r\n\r\n" >/dev/null
for _ in $(seq 1 200); do proxy_runs || break; sleep 0.05; done
if proxy_runs; then fail "/?quit from the proxy's own client did not stop it"; else pass "/?quit from curl's form stops it"; fi
if [ -s "$out/proxy.err" ]; then fail "the proxy wrote on standard error: $(head -c 300 "$out/proxy.err")"; fi

if [ "$failures" -ne 0 ]; then
  echo "browser test: $failures failed; files in $out"
  exit 1
fi
echo "browser test: all passed; screenshot $out/status.png"
