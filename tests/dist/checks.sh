# What the package checks share, sourced by package_test.sh and zip_test.sh:
# a scratch folder removed at the end with any program still running, `fail`,
# which counts a failure and goes on, and `check_serves`, which runs a program
# unpacked from a package as a user would.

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

# Runs the program that the command "$@" starts: without arguments it prints
# its usage and ends with status 0; on a port of its own it prints its start
# line, answers its status page for version $version, and ends with status 0
# and its last line after /?quit. Console lines may end in CR LF.
check_serves() {
  local usage status port tries=0
  usage="$("$@" 2>&1)" && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "usage ends with status $status"
  grep -q 'tovix_proxy <Server port> <PeerCast address>' <<<"$usage" || fail "usage text: $usage"

  # A port of its own: bind 0, then hand the number over.
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$@" "$port" localhost:7144 > "$work/console" 2>&1 &
  proxy_pid=$!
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
  grep -q $'^tovix_proxy terminated.\r\\?$' "$work/console" || fail "no 'tovix_proxy terminated.': $(cat -A "$work/console")"
}

# Ends the check with its verdict.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures failure(s)" >&2
    exit 1
  fi
  echo "$1: $2"
}
