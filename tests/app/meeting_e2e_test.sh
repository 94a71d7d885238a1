#!/usr/bin/env bash
# A meeting end to end, as users run it: `konvero present` on a private Xvfb with a known picture,
# `konvero view` processes that join it and save what they see. Snapshots must equal the screen
# (exactly with the presenter's defaults, which send exact colour; reduced with the 8-bit palette), follow a
# change of the screen; a viewer the presenter disconnects must say that it was removed, and one
# watching when the presenter is told to end (SIGTERM, as at a logout) that the meeting has ended.
set -euo pipefail
konvero=$1
screen_tool=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
# wait_for DESCRIPTION COMMAND...: polls for up to 20 seconds.
wait_for() {
  local what=$1; shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
lines() { [ -f "$1" ] && wc -l < "$1" || echo 0; }
grew() { [ "$(lines "$1")" -gt "$2" ]; }
# Waits until the trace has grown past COUNT and then stays still for a second.
wait_settled() {
  local trace=$1 count=$2
  wait_for "an update in $trace" grew "$trace" "$count"
  local last=-1 now
  for _ in $(seq 100); do
    now=$(lines "$trace")
    [ "$now" = "$last" ] && return 0
    last=$now; sleep 1
  done
  fail "$trace never settled"
}

# A private display; Xvfb tells its number through -displayfd.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset > /dev/null 2>&1 &
pids+=($!)
exec 3>&-
wait_for "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
# The presenter's identity key and the participants' known presenters stay in this test's folder.
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
"$screen_tool" draw 1

# start_presenter NAME ARGS...: runs `konvero present` with its commands coming from a fifo.
start_presenter() {
  local name=$1; shift
  mkfifo "$work/$name.in"
  "$konvero" present --port 0 --address 127.0.0.1 --log-dir "$work/logs" "$@" \
    < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  presenter=$!
  pids+=($presenter)
  exec 4> "$work/$name.in"
  wait_for "the presenter" grep -q '^Port ' "$work/$name.out"
  grep -q 'share it with meeting participants' "$work/$name.out" || fail "no addresses to share"
  port=$(sed -n 's/^Port \([0-9]*\).*/\1/p' "$work/$name.out")
}
stop_presenter() {
  echo quit >&4
  exec 4>&-
  wait "$presenter" || fail "presenter exited with $?"
}
view() {  # view NAME ARGS...
  local name=$1; shift
  "$konvero" view "$name" 127.0.0.1 --port "$port" --log-dir "$work/logs" --snapshot "$work/$name.png" "$@" \
    > "$work/$name.out" 2> "$work/$name.err"
}
# start_view NAME ARGS...: the same in the background; its process id in $viewer.
start_view() {
  local name=$1; shift
  "$konvero" view "$name" 127.0.0.1 --port "$port" --log-dir "$work/logs" --snapshot "$work/$name.png" "$@" \
    > "$work/$name.out" 2> "$work/$name.err" &
  viewer=$!
  pids+=($viewer)
}

# (Background jobs of a script ignore SIGINT, so SIGTERM stands for Ctrl+C below.)

# ---- the presenter's defaults (exact colour): exact pictures, a change followed, one viewer
# disconnected.
start_presenter full
view first --frames 1 || fail "first viewer exited with $?"
"$screen_tool" compare "$work/first.png" || fail "first picture differs from the screen"

start_view ann --trace "$work/ann.jsonl"; ann=$viewer
start_view bob --trace "$work/bob.jsonl" --stats; bob=$viewer
wait_for "both viewers to join" bash -c "grep -q '^Joined: ann' '$work/full.out' && grep -q '^Joined: bob' '$work/full.out'"
wait_for "both pictures" bash -c "[ -s '$work/ann.jsonl' ] && [ -s '$work/bob.jsonl' ]"
echo list >&4
wait_for "the list" grep -q 'Participants: 2' "$work/full.out"

ann_lines=$(lines "$work/ann.jsonl"); bob_lines=$(lines "$work/bob.jsonl")
"$screen_tool" draw 2
wait_settled "$work/ann.jsonl" "$ann_lines"
wait_settled "$work/bob.jsonl" "$bob_lines"
grep -qE '^\{"t0":[0-9.]+,"t1":[0-9.]+,"bytes":[0-9]+,"rects":\[\[[0-9]+,[0-9]+,[0-9]+,[0-9]+\]' "$work/ann.jsonl" \
  || fail "trace lines are not in the expected form: $(head -n1 "$work/ann.jsonl")"

echo "disconnect bob" >&4
status=0; wait "$bob" || status=$?
[ "$status" = 2 ] || fail "bob exited with $status after the presenter disconnected him"
grep -q 'The presenter removed you from the meeting.' "$work/bob.err" || fail "bob did not say that he was removed"
grep -q '^stats: frames' "$work/bob.out" || fail "bob printed no statistics"
wait_for "bob to leave the list" grep -q '^Left: bob' "$work/full.out"
"$screen_tool" compare "$work/bob.png" || fail "bob's picture did not follow the screen"

kill -TERM "$ann"
wait "$ann" || fail "ann exited with $? on SIGTERM"
"$screen_tool" compare "$work/ann.png" || fail "ann's picture did not follow the screen"
stop_presenter

# ---- fewer colours for slow networks: the 8-bit palette reduction of the screen.
start_presenter reduced --color-limit 8bit --name "Pat Presenter"
"$screen_tool" draw 3
view carol --frames 1 || fail "carol exited with $?"
"$screen_tool" compare "$work/carol.png" --reduce8 || fail "carol's picture is not the screen's 8-bit reduction"

# ---- hostile text: a name that breaks the name rule is refused with the rule before anything is
# sent; what the presenter prints of outside text has its control characters escaped.
status=0; view $'a\nJoined  the-boss (10.9.9.9)' || status=$?
[ "$status" != 0 ] || fail "a name with a line break was accepted"
grep -q 'Not a valid name. Use 1 to 40 letters' "$work/"$'a\nJoined  the-boss (10.9.9.9)'.err \
  || fail "the refused name's message does not state the rule"
printf 'disconnect T\033[2J\033[H\033[31mPWNED\rJoined: eve\n' >&4
wait_for "the presenter's answer" grep -q '^No participant named' "$work/reduced.out"
grep -qF 'T\x1B[2J\x1B[H\x1B[31mPWNED\x0DJoined: eve' "$work/reduced.out" \
  || fail "the hostile text is not shown escaped: $(grep -a 'No participant' "$work/reduced.out")"
! grep -q $'[\033\r]' "$work/reduced.out" || fail "the presenter printed a raw escape or carriage return"
grep -qE '^Joined: carol( \(|$)' "$work/reduced.out" || fail "an ordinary name is not shown as it is"
start_view erin --trace "$work/erin.jsonl"; erin=$viewer
wait_for "erin's picture" test -s "$work/erin.jsonl"
grep -q "^Showing Pat Presenter's screen" "$work/erin.out" || fail "erin was not told whose screen she sees"
ended_at=$(date +%s.%N)
kill -TERM "$presenter"
wait_for "erin to read the end" grep -q 'The meeting has ended.' "$work/erin.err"
echo "erin read the end $(awk -v a="$ended_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s after SIGTERM"
status=0; wait "$erin" || status=$?
[ "$status" = 2 ] || fail "erin exited with $status when the presenter was told to end"
wait "$presenter" || fail "presenter exited with $? on SIGTERM"
echo "the presenter exited $(awk -v a="$ended_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s after SIGTERM"
grep -q 'Presentation ended' "$work/reduced.out" || fail "presenter did not end cleanly"

# ---- nobody presenting there: a clear failure.
status=0; "$konvero" view dave 127.0.0.1 --port "$port" --connect-timeout 3 --log-dir "$work/logs" \
  > "$work/dave.out" 2> "$work/dave.err" || status=$?
[ "$status" = 1 ] || fail "viewer without a presenter exited with $status"
grep -qi 'presenter\|connect' "$work/dave.err" || fail "no clear message: $(cat "$work/dave.err")"
echo "meeting end to end: 1 passed, 0 failed"
