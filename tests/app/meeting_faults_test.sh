#!/usr/bin/env bash
# Faults in a meeting, with real `konvero present` and `konvero view` processes on a private Xvfb
# whose screen keeps changing:
#   - one of three viewers stopped (SIGSTOP) for 5 s: the other two keep their rate of updates, the
#     stopped one's updates are dropped, and, continued, it gets a full picture that equals the screen
#     (the screen is left as it was during the stop, so only a full picture can show it);
#   - one viewer killed (SIGKILL): the others keep receiving, and its row leaves the presenter's
#     list within the keep-alive, with the reason in the presenter's log;
#   - the presented X server killed: the presenter ends with its message and a non-zero status,
#     and the viewer reports that the presentation ended;
#   - the presenter killed: the viewer says it reconnects, and once its time to reconnect (5 s here)
#     is up, that the presenter could not be reached again, and exits non-zero.
# Rates are compared with the same viewers' rate before the fault, never with a fixed time.
set -euo pipefail
konvero=$1
screen_tool=$2
work=$(mktemp -d)
pids=()
cleanup() {
  rm -f "$work/animate"
  local p left
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  for _ in $(seq 100); do
    left=""
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "still running 10 s after SIGTERM:"; ps -o pid,args -p "${left# }" || true
    for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
  fi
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
lines() { [ -f "$1" ] && wc -l < "$1" || echo 0; }
grew() { [ "$(lines "$1")" -gt "$2" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# at_least A B RATIO: A >= RATIO * B (integers A, B; RATIO a decimal).
at_least() { awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN { exit !(a >= r * b) }'; }
# counts NAME...: the update counts of these viewers' traces, on one line.
counts() { local n; for n in "$@"; do printf '%s ' "$(lines "$work/$n.jsonl")"; done; echo; }

# start_xvfb: a private display in $DISPLAY, its process in $xvfb.
start_xvfb() {
  rm -f "$work/display"
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset > /dev/null 2>&1 &
  xvfb=$!
  pids+=($xvfb)
  exec 3>&-
  wait_for 20 "Xvfb" test -s "$work/display"
  export DISPLAY=":$(head -n1 "$work/display")"
}
# start_presenter NAME ARGS...
start_presenter() {
  local name=$1; shift
  "$konvero" present --port 0 --address 127.0.0.1 --log-dir "$work/logs" "$@" \
    < /dev/null > "$work/$name.out" 2> "$work/$name.err" &
  presenter=$!
  pids+=($presenter)
  wait_for 20 "the presenter" grep -q '^Port ' "$work/$name.out"
  port=$(sed -n 's/^Port \([0-9]*\).*/\1/p' "$work/$name.out")
  # The meeting link carries the presenter's identity (no file of known presenters is needed).
  link="http://127.0.0.1:$port/#k=$(sed -n 's/.*#k=\([A-Z0-9]*\).*/\1/p' "$work/$name.out" | head -n1)"
}
# start_view NAME ARGS...: its process id in $viewer.
start_view() {
  local name=$1; shift
  "$konvero" view "$name" "$link" --log-dir "$work/logs" --snapshot "$work/$name.png" \
    --trace "$work/$name.jsonl" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  viewer=$!
  pids+=($viewer)
}
# A screen that changes all the time, a whole new picture each time, until $work/animate goes.
start_animation() {
  touch "$work/animate"
  (i=0; while [ -f "$work/animate" ]; do "$screen_tool" draw $((i % 7 + 10)) || true; i=$((i + 1)); done) &
  animator=$!
  pids+=($animator)
}
stop_animation() {
  rm -f "$work/animate"
  wait "$animator" 2>/dev/null || true
}
# wait_settled NAME: until NAME's trace stays still for two seconds.
wait_settled() {
  local trace=$work/$1.jsonl last=-1 now
  for _ in $(seq 60); do
    now=$(lines "$trace")
    [ "$now" = "$last" ] && return 0
    last=$now; sleep 2
  done
  fail "$1's updates never settled"
}

start_xvfb
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
"$screen_tool" draw 1
# A small queue per participant: a stopped viewer passes it, or the age its screen updates may
# reach, within a second.
start_presenter faults --queue-bytes 200000
start_view ann; ann=$viewer
start_view bob; bob=$viewer
start_view cat; cat=$viewer
wait_for 30 "three pictures" bash -c "[ -s '$work/ann.jsonl' ] && [ -s '$work/bob.jsonl' ] && [ -s '$work/cat.jsonl' ]"
start_animation
sleep 2

# ---- one viewer stopped for a while (5 s on a normal build).
# The window compared is as long as ann and bob take for 8 updates, and at least 4 s: a slow build
# (a sanitizer's) measures over a longer one instead of too few updates.
both_grew_by() {
  local n=$1 a b
  read -r a b < <(counts ann bob)
  [ $((a - ann0)) -ge "$n" ] && [ $((b - bob0)) -ge "$n" ]
}
read -r ann0 bob0 < <(counts ann bob); started=$(date +%s.%N)
sleep 4
wait_for 120 "8 updates each for ann and bob" both_grew_by 8
read -r ann1 bob1 < <(counts ann bob)
window=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
kill -STOP "$cat"
sleep 1
read -r ann2 bob2 < <(counts ann bob); sleep "$window"; read -r ann3 bob3 < <(counts ann bob)
read -r cat_stopped < <(counts cat)
# The screen stops changing while cat is still stopped: the updates that brought it here were
# dropped for cat, so cat can show it only through the full picture it gets when continued.
stop_animation
wait_settled ann
kill -CONT "$cat"
before_ann=$((ann1 - ann0)) before_bob=$((bob1 - bob0)) during_ann=$((ann3 - ann2)) during_bob=$((bob3 - bob2))
echo "updates in $window s before the stop: ann $before_ann, bob $before_bob; during it: ann $during_ann, bob $during_bob"
at_least "$during_ann" "$before_ann" 0.5 || fail "ann slowed down while cat was stopped"
at_least "$during_bob" "$before_bob" 0.5 || fail "bob slowed down while cat was stopped"
wait_settled cat
read -r cat_now < <(counts cat)
[ "$cat_now" -gt "$cat_stopped" ] || fail "cat got nothing after it was continued"
grep -q 'cat: Screen updates from <[^>]*> dropped: asking for a full picture' "$work"/logs/Gateway_*.log \
  || fail "cat's updates were not dropped for a full picture while it was stopped"
kill -TERM "$cat"
wait "$cat" || fail "cat exited with $? on SIGTERM"
"$screen_tool" compare "$work/cat.png" || fail "cat's picture after the stop is not the screen"
echo "cat, stopped, had its updates dropped and showed the screen from a full picture when continued"
wait_for 20 "cat to leave" grep -q '^Left: cat' "$work/faults.out"

# ---- one viewer killed without logging out.
start_animation
sleep 1
read -r ann0 < <(counts ann)
kill -KILL "$bob"
killed_at=$(date +%s.%N)
wait_for 40 "bob's row to leave" grep -q '^Left: bob' "$work/faults.out"
left_after=$(awk -v a="$killed_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "a killed viewer's row left after $left_after s"
sleep 2
read -r ann1 < <(counts ann)
[ $((ann1 - ann0)) -ge 4 ] || fail "ann stopped receiving when bob was killed ($ann0 -> $ann1)"
grep -q 'bob: Session expired: the client closed its connection' "$work"/logs/Gateway_*.log \
  || fail "the presenter's log does not say why bob left"
grep -q 'meeting has ended\|removed you\|terminated' "$work/ann.err" && fail "ann noticed bob's end"

# ---- the presented display goes away.
kill -KILL "$xvfb"
stop_animation
status=0; wait_for 30 "the presenter to end" gone "$presenter"
wait "$presenter" || status=$?
[ "$status" != 0 ] || fail "the presenter exited with 0 when its display was lost"
grep -q 'display .* was lost' "$work/faults.err" || fail "the presenter did not say that the display was lost"
grep -q 'X connection\|XIO' "$work/faults.err" && fail "Xlib ended the presenter"
wait_for 30 "ann to end" gone "$ann"
status=0; wait "$ann" || status=$?
[ "$status" = 2 ] || fail "ann exited with $status when the presentation ended"
grep -q 'The meeting has ended.' "$work/ann.err" || fail "ann did not report the end"

# ---- the presenter killed.
start_xvfb
start_presenter again
start_view dan --reconnect-for 5; dan=$viewer
wait_for 30 "dan's picture" test -s "$work/dan.jsonl"
kill -KILL "$presenter"
wait_for 40 "dan to notice" gone "$dan"
status=0; wait "$dan" || status=$?
[ "$status" != 0 ] || fail "dan exited with 0 when the presenter was killed"
grep -q 'Reconnecting…' "$work/dan.out" || fail "dan did not say that it reconnects"
grep -q 'Session terminated: the presenter could not be reached again within 5 s' "$work/dan.err" \
  || fail "dan gave no clear message: $(cat "$work/dan.err")"
echo "meeting faults: 1 passed, 0 failed"
