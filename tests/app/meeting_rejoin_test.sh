#!/usr/bin/env bash
# A participant that loses its connection, with real `konvero present` and `konvero view`
# processes on a private Xvfb:
#   - the link between ann and the presenter dropped for 10 s (a relay resets it and refuses new
#     connects): ann says "Reconnecting…", then shows the presenter's screen as it became during
#     the cut, under the same name, without being started again;
#   - ann stopped (SIGSTOP) until the presenter dropped it, then continued: the same;
#   - ann killed (SIGKILL) and started again at once under the same name: let in at once (the
#     presenter still holds the old login), while a participant without its rejoin token is refused.
# Prints the figures: join -> first picture, and the relay's return -> picture after the cut.
set -euo pipefail
konvero=$1
screen_tool=$2
relay_tool=$3
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.err "$work"/logs/Gateway_*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
# wait_for SECONDS DESCRIPTION COMMAND...
wait_for() {
  local seconds=$1 what=$2; shift 2
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
says() { grep -q -- "$2" "$work/$1.out" 2>/dev/null; }
count() { grep -c -- "$2" "$work/$1" 2>/dev/null || true; }
rejoins() { cat "$work"/logs/Gateway_*.log 2>/dev/null | grep -c 'Rejoined with the token of its login' || true; }
monotonic() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
# first_picture_after NAME T: t1 of NAME's first applied update at or after monotonic time T.
first_picture_after() {
  python3 - "$work/$1.jsonl" "$2" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    t1 = json.loads(line)["t1"]
    if t1 >= float(sys.argv[2]):
        print(f"{t1:.3f}")
        break
PY
}
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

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
pids+=($!)
wait_for 20 "the presenter" grep -q '^Port ' "$work/present.out"
port=$(sed -n 's/^Port \([0-9]*\).*/\1/p' "$work/present.out")
key=$(sed -n 's/.*#k=\([A-Z0-9]*\).*/\1/p' "$work/present.out" | head -n1)

"$relay_tool" "$port" "$work/relay.port" 10 > "$work/relay.out" 2>&1 &
relay=$!
pids+=($relay)
wait_for 10 "the relay" test -s "$work/relay.port"
link="http://127.0.0.1:$(cat "$work/relay.port")/#k=$key"

# start_ann RUN [ARGS...]: ann through the relay; its process in $ann, its files ann.RUN.*.
start_ann() {
  local run=$1; shift
  "$konvero" view ann "$link" --log-dir "$work/logs" --snapshot "$work/ann.$run.png" \
    --trace "$work/ann.$run.jsonl" "$@" > "$work/ann.$run.out" 2> "$work/ann.$run.err" &
  ann=$!
  pids+=($ann)
}

joined_at=$(monotonic)
start_ann 1
wait_for 30 "ann's picture" test -s "$work/ann.1.jsonl"
first=$(first_picture_after ann.1 0)
echo "join -> first picture: $(seconds_between "$joined_at" "$first") s"
wait_for 10 "ann in the presenter's list" grep -q '^Joined: ann' "$work/present.out"

# ---- the link dropped for 10 s while the screen changes.
kill -USR1 "$relay"
wait_for 10 "the cut" grep -q '^cut ' "$work/relay.out"
"$screen_tool" draw 2
wait_for 20 "ann to say it reconnects" says ann.1 'Reconnecting…'
wait_for 20 "the relay to carry again" grep -q '^back ' "$work/relay.out"
back=$(sed -n 's/^back //p' "$work/relay.out")
wait_for 30 "ann's picture after the cut" says ann.1 "Reconnected: showing .*'s screen again"
echo "relay back -> picture after a 10-s cut: $(seconds_between "$back" "$(first_picture_after ann.1 "$back")") s"

# ---- ann stopped until the presenter dropped it, then continued.
left=$(count present.out '^Left: ann')
kill -STOP "$ann"
"$screen_tool" draw 3
wait_for 90 "the presenter to drop the stopped ann" bash -c "[ \$(grep -c '^Left: ann' '$work/present.out') -gt $left ]"
kill -CONT "$ann"
wait_for 60 "ann's picture after the stop" bash -c "[ \$(grep -c 'Reconnected: showing' '$work/ann.1.out') -ge 2 ]"
wait_for 20 "ann back in the presenter's list" bash -c "tail -n1 '$work/present.out' | grep -q '^Joined: ann'"
kill -TERM "$ann"
status=0; wait "$ann" || status=$?
[ "$status" = 0 ] || fail "ann exited with $status"
grep -q 'terminated\|already logged in' "$work/ann.1.err" && fail "ann's session ended: $(cat "$work/ann.1.err")"
"$screen_tool" compare "$work/ann.1.png" || fail "ann's picture after the cut and the stop is not the screen"
echo "ann came back after a 10-s cut and after a stop, under the same name, and shows the screen"

# ---- ann killed and started again at once: let in, with the picture.
start_ann 2
wait_for 30 "ann's second picture" test -s "$work/ann.2.jsonl"
kill -KILL "$ann"
wait "$ann" 2>/dev/null || true
"$screen_tool" draw 4
rejoined=$(rejoins)
start_ann 3 --frames 1
status=0; wait "$ann" || status=$?
[ "$status" = 0 ] || fail "ann, killed and started again, exited with $status"
"$screen_tool" compare "$work/ann.3.png" || fail "ann's picture after starting again is not the screen"
how="its rejoin token"
[ "$(rejoins)" -gt "$rejoined" ] ||
  how="the end of the old login (the restart took longer than the presenter keeps a lost connection)"
echo "ann, killed and started again at once, was let in through $how"

# ---- while the presenter still holds the old program's login (stopped, as a laptop that dropped
# off the network), a participant of the same name without the token is refused, and ann's new
# program, with it, is let in at once.
start_ann 4
wait_for 30 "ann's fourth picture" test -s "$work/ann.4.jsonl"
old=$ann
kill -STOP "$old"
XDG_STATE_HOME="$work/other-state" "$konvero" view ann "$link" --log-dir "$work/logs" --seconds 20 \
  > "$work/intruder.out" 2> "$work/intruder.err" || true
grep -q 'A client with this username is already logged in' "$work/intruder.err" \
  || fail "another participant named ann was not refused: $(cat "$work/intruder.err")"
rejoined=$(rejoins)
"$screen_tool" draw 5
start_ann 5 --frames 1
status=0; wait "$ann" || status=$?
[ "$status" = 0 ] || fail "ann's new program exited with $status: $(cat "$work/ann.5.err")"
[ "$(rejoins)" -gt "$rejoined" ] ||
  fail "the presenter did not let ann's new program take its login's place"
"$screen_tool" compare "$work/ann.5.png" || fail "the new program's picture is not the screen"
kill -KILL "$old"
echo "a participant without ann's token was refused; ann's new program, with it, was let in at once"
echo "meeting rejoin: 1 passed, 0 failed"
