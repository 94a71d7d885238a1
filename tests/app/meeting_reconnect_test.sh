#!/usr/bin/env bash
# The presenter's host loses its connections to its own gateway (killed with `ss -K`, as a
# network fault or a gateway that drops them would): it reconnects in the same login, the
# participant keeps watching without noticing, and ends with the screen's picture. A short loss is
# only logged, never printed. Needs root for `ss -K`; skipped (status 77) without it.
set -euo pipefail
konvero=$1
screen_tool=$2
work=$(mktemp -d)
pids=()
cleanup() {
  rm -f "$work/animate"
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.err "$work"/logs/Gateway_*.log "$work"/logs/PortalClient_*.log; do
    [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}
wait_for() {
  local seconds=$1 what=$2; shift 2
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
lines() { [ -f "$1" ] && wc -l < "$1" || echo 0; }
grew() { [ "$(lines "$1")" -ge "$2" ]; }

# cut_host_connections: kills every connection of the presenter to its gateway; prints how many.
cut_host_connections() {
  local lport n=0
  for lport in $(ss -tnpH state established "( dport = :$port )" | grep "pid=$presenter," |
                 awk '{ n = split($3, a, ":"); print a[n] }'); do
    ss -K state established "( sport = :$lport and dport = :$port )" > /dev/null 2>&1 && n=$((n + 1))
  done
  echo "$n"
}

if [ "$(id -u)" != 0 ]; then echo "SKIP: ss -K needs root"; exit 77; fi

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset > /dev/null 2>&1 &
pids+=($!)
exec 3>&-
wait_for 20 "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
"$screen_tool" draw 1

"$konvero" present --port 0 --address 127.0.0.1 --log-dir "$work/logs" \
  < /dev/null > "$work/present.out" 2> "$work/present.err" &
presenter=$!
pids+=($presenter)
wait_for 20 "the presenter" grep -q '^Port ' "$work/present.out"
port=$(sed -n 's/^Port \([0-9]*\).*/\1/p' "$work/present.out")
link="http://127.0.0.1:$port/#k=$(sed -n 's/.*#k=\([A-Z0-9]*\).*/\1/p' "$work/present.out" | head -n1)"
"$konvero" view ann "$link" --log-dir "$work/logs" --snapshot "$work/ann.png" --trace "$work/ann.jsonl" \
  > "$work/ann.out" 2> "$work/ann.err" &
ann=$!
pids+=($ann)
wait_for 30 "ann's picture" test -s "$work/ann.jsonl"

touch "$work/animate"
(i=0; while [ -f "$work/animate" ]; do "$screen_tool" draw $((i % 7 + 10)) || true; i=$((i + 1)); done) &
animator=$!
pids+=($animator)

# Three cuts, each while the screen changes: ann keeps receiving after each.
wait_for 30 "ann's first changes" grew "$work/ann.jsonl" $(($(lines "$work/ann.jsonl") + 3))
for cut in 1 2 3; do
  before=$(lines "$work/ann.jsonl")
  n=$(cut_host_connections)
  [ "$n" -ge 1 ] || { [ "$cut" = 1 ] && { echo "SKIP: ss -K cut nothing here"; exit 77; }; fail "no connection of the host to cut"; }
  wait_for 30 "ann's updates after cut $cut ($n connections)" grew "$work/ann.jsonl" $((before + 5))
  wait_for 10 "the log of reconnection $cut" \
    bash -c "[ \$(cat '$work'/logs/PortalClient_*.log | grep -c 'Connection to the gateway back after') -ge $cut ]"
done
rm -f "$work/animate"
wait "$animator" 2>/dev/null || true

# The screen settles on a picture drawn after the last cut; ann shows it.
"$screen_tool" draw 3
last=-1
for _ in $(seq 30); do
  now=$(lines "$work/ann.jsonl"); [ "$now" = "$last" ] && break; last=$now; sleep 2
done
grep -q '^Left: ann' "$work/present.out" && fail "ann left the presenter's list during the cuts"
kill -TERM "$ann"
status=0; wait "$ann" || status=$?
[ "$status" = 0 ] || fail "ann exited with $status"
"$screen_tool" compare "$work/ann.png" || fail "ann's picture after the cuts is not the screen"
grep -q 'meeting has ended\|terminated\|no longer reachable' "$work/ann.err" && fail "ann noticed the cuts"
grep -q 'Unable to connect\|Connection to the gateway lost' "$work/present.out" "$work/present.err" &&
  fail "the presenter showed a loss that lasted less than a second"
grep 'Connection to the gateway' "$work"/logs/PortalClient_*.log | sed 's/^/  /'
echo "meeting reconnect: 1 passed, 0 failed"
