#!/bin/bash
# konvero processes as users start them, each on its own Xvfb display: the presenter's main window
# ("Present" clicked through XTest) on a 1280 x 800 screen, and two participants' `konvero join`
# windows, bob's on a 1920 x 1080 screen and carol's on a 1280 x 800 one. Each participant's window
# grows for the presenter's screen: a magenta block painted on the presenter's display is found 1:1
# in bob's window, and scaled to at least 2/3 in carol's; full screen shows it unscaled. Bob,
# removed with his row's "Disconnect", reads that the presenter removed him. Then the presenter's
# program gets SIGTERM (as at a logout): carol's window and a `konvero view` participant read that
# the meeting has ended. Screenshots go to the build folder (OUT, default: the current folder).
set -u
KONVERO=$1
SCREEN=$2
OUT=${3:-$PWD}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.log "$WORK"/*/state/konvero/logs/Session_*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# start_xvfb NAME VAR SIZE: starts a display and sets VAR to its number. It runs in this shell (not
# in a command substitution) so that the server's pid reaches PIDS and the cleanup stops it.
start_xvfb() {
  local fifo=$WORK/displayfd.$1
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "$3"x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  PIDS+=($!)
  local n
  read -r n <"$fifo"
  printf -v "$2" '%s' "$n"
}
start_xvfb a A 1280x800
start_xvfb b B 1920x1080
start_xvfb c C 1280x800
[ -n "$A" ] && [ -n "$B" ] && [ -n "$C" ] || fail "Xvfb did not start"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

env_for() {  # NAME: separate settings and logs per user
  echo "XDG_CONFIG_HOME=$WORK/$1/config XDG_STATE_HOME=$WORK/$1/state XDG_RUNTIME_DIR=$WORK/$1/run"
}
for who in presenter bob carol dan; do
  mkdir -p "$WORK/$who/run" "$WORK/$who/config/konvero"
  chmod 700 "$WORK/$who/run"
done
# The name the presenter typed in its window last time.
printf '[presenter]\nname=Pat Presenter\n' >"$WORK/presenter/config/konvero/Konvero.conf"
session_log() { cat "$WORK/$1"/state/konvero/logs/Session_*.log 2>/dev/null; }
# wait_grab DISPLAY FILE SECONDS COMMAND...: grabs the display into FILE until COMMAND passes.
wait_grab() {
  local display=$1 file=$2 seconds=$3
  shift 3
  for _ in $(seq "$seconds"); do
    DISPLAY=:$display "$SCREEN" grab "$file"
    "$@" && return 0
    sleep 1
  done
  return 1
}

DISPLAY=:$A "$SCREEN" marker || fail "cannot paint the presenter's screen"
env $(env_for presenter) DISPLAY=:$A "$KONVERO" --port "$PORT" >"$WORK/presenter.log" 2>&1 &
PRESENTER=$!
PIDS+=($PRESENTER)
DISPLAY=:$A "$SCREEN" wait "Zentavo Konvero Pro" 20 || fail "the main window did not open"
sleep 1
DISPLAY=:$A "$SCREEN" grab "$OUT/windows_main.png"
DISPLAY=:$A "$SCREEN" click "Zentavo Konvero Pro" 30 20  # Present
DISPLAY=:$A "$SCREEN" wait "Zentavo Konvero" 20 || fail "the presenter window did not open"
for _ in $(seq 100); do grep -q '#k=' "$WORK/presenter.log" && break; sleep 0.1; done
LINK="http://127.0.0.1:$PORT/#k=$(sed -n 's/.*#k=\([A-Z2-7]*\).*/\1/p' "$WORK/presenter.log" | head -n1)"
grep -q 'A firewall on this computer must let in TCP port' "$WORK/presenter.log" \
  || fail "the window mode printed no meeting link"

# Bob first, so that his row is the presenter's first.
env $(env_for bob) DISPLAY=:$B "$KONVERO" join bob "$LINK" >"$WORK/bob.log" 2>&1 &
PIDS+=($!)
DISPLAY=:$B "$SCREEN" wait "Zentavo Konvero Pro" 20 || fail "bob's window did not open"
# On a 1920 x 1080 screen the window grows to show the 1280 x 800 picture 1:1; on a 1280 x 800
# screen as large as fits, which is more than 2/3.
wait_grab "$B" "$OUT/windows_joined_1920x1080.png" 60 "$SCREEN" find "$OUT/windows_joined_1920x1080.png" 300 200 \
  || fail "bob's window does not show the presenter's screen 1:1"
env $(env_for carol) DISPLAY=:$C "$KONVERO" join carol "$LINK" >"$WORK/carol.log" 2>&1 &
PIDS+=($!)
DISPLAY=:$C "$SCREEN" wait "Zentavo Konvero Pro" 20 || fail "carol's window did not open"
wait_grab "$C" "$OUT/windows_joined_1280x800.png" 60 "$SCREEN" scaled "$OUT/windows_joined_1280x800.png" 200 \
  || fail "carol's window does not show the presenter's screen at 2/3 or more"
sleep 1
DISPLAY=:$A "$SCREEN" grab "$OUT/windows_presenter.png"

DISPLAY=:$B "$SCREEN" click "Zentavo Konvero Pro" 235 20  # Full screen
wait_grab "$B" "$OUT/windows_full_screen.png" 20 "$SCREEN" find "$OUT/windows_full_screen.png" 300 200 \
  || fail "full screen does not show the presenter's screen unscaled"
DISPLAY=:$B "$SCREEN" key "Konvero" Escape || fail "no full-screen window to leave"
sleep 1

# A participant without a window joins as well.
env $(env_for dan) "$KONVERO" view dan "$LINK" >"$WORK/dan.log" 2>&1 &
DAN=$!
PIDS+=($DAN)
for _ in $(seq 200); do grep -q '^Showing' "$WORK/dan.log" && break; sleep 0.1; done
grep -q "^Showing Pat Presenter's screen" "$WORK/dan.log" || fail "dan was not told whose screen he sees"

# The presenter removes bob with his row's button (the first row: bob joined first).
DISPLAY=:$A "$SCREEN" click "Zentavo Konvero" 425 164
for _ in $(seq 200); do session_log bob | grep -q 'The presenter removed you from the meeting.' && break; sleep 0.1; done
session_log bob | grep -q 'The presenter removed you from the meeting.' || fail "bob was not told that he was removed"
wait_grab "$B" "$OUT/windows_removed.png" 10 "$SCREEN" red "$OUT/windows_removed.png" 200 \
  || fail "bob's tab does not show the red removed text"

# SIGTERM to the presenter's program ends the meeting as its Close does.
ENDED_AT=$(now)
kill -TERM "$PRESENTER"
carol_at="" dan_at=""
for _ in $(seq 100); do
  [ -z "$carol_at" ] && session_log carol | grep -q 'The meeting has ended.' && carol_at=$(since "$ENDED_AT")
  [ -z "$dan_at" ] && grep -q 'The meeting has ended.' "$WORK/dan.log" && dan_at=$(since "$ENDED_AT")
  [ -n "$carol_at" ] && [ -n "$dan_at" ] && break
  sleep 0.1
done
[ -n "$carol_at" ] || fail "carol's window did not say that the meeting ended"
[ -n "$dan_at" ] || fail "dan did not say that the meeting ended"
echo "after SIGTERM to the presenter: carol's window read the end in $carol_at s, konvero view in $dan_at s"
status=0; wait "$DAN" || status=$?
[ "$status" = 2 ] || fail "dan exited with $status when the meeting ended"
status=0; wait "$PRESENTER" || status=$?
[ "$status" = 0 ] || fail "the presenter's program exited with $status on SIGTERM"
wait_grab "$C" "$OUT/windows_ended.png" 10 "$SCREEN" red "$OUT/windows_ended.png" 200 \
  || fail "carol's tab does not show the red ended text"
echo "PASS: screenshots in $OUT (windows_main, windows_presenter, windows_joined_1920x1080, windows_joined_1280x800, windows_full_screen, windows_removed, windows_ended)"
