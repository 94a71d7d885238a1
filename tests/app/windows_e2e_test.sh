#!/bin/bash
# Two konvero processes as a user starts them: the presenter's main window on one Xvfb display
# ("Start New Session" clicked through XTest), the participant's `konvero join` on another. The
# participant's tab must show the presenter's screen: a magenta block painted on the presenter's
# display is found, scaled, in a grab of the participant's display, then unscaled in full screen.
# Screenshots go to the build folder (OUT, default: the current folder).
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
  for f in "$WORK"/*.log; do echo "--- $f"; tail -20 "$f"; done
  exit 1
}

# start_xvfb NAME VAR: starts a display and sets VAR to its number. It runs in this shell (not in a
# command substitution) so that the server's pid reaches PIDS and the cleanup stops it.
start_xvfb() {
  local fifo=$WORK/displayfd.$1
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  PIDS+=($!)
  local n
  read -r n <"$fifo"
  printf -v "$2" '%s' "$n"
}
start_xvfb a A
start_xvfb b B
[ -n "$A" ] && [ -n "$B" ] || fail "Xvfb did not start"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

env_for() {  # NAME: separate settings and logs per user
  echo "XDG_CONFIG_HOME=$WORK/$1/config XDG_STATE_HOME=$WORK/$1/state XDG_RUNTIME_DIR=$WORK/$1/run"
}
mkdir -p "$WORK"/presenter/run "$WORK"/participant/run
chmod 700 "$WORK"/presenter/run "$WORK"/participant/run

DISPLAY=:$A "$SCREEN" marker || fail "cannot paint the presenter's screen"
env $(env_for presenter) DISPLAY=:$A "$KONVERO" --port "$PORT" >"$WORK/presenter.log" 2>&1 &
PIDS+=($!)
DISPLAY=:$A "$SCREEN" wait "Zentavo Konvero Pro" 20 || fail "the main window did not open"
sleep 1
DISPLAY=:$A "$SCREEN" grab "$OUT/windows_main.png"
DISPLAY=:$A "$SCREEN" click "Zentavo Konvero Pro" 17 18  # Start New Session
DISPLAY=:$A "$SCREEN" wait "Zentavo Konvero" 20 || fail "the presenter window did not open"

env $(env_for participant) DISPLAY=:$B "$KONVERO" join bob 127.0.0.1 --port "$PORT" >"$WORK/participant.log" 2>&1 &
PIDS+=($!)
DISPLAY=:$B "$SCREEN" wait "Zentavo Konvero Pro" 20 || fail "the participant's window did not open"

# The main window is 498 wide; the presenter's 1280 x 800 screen is scaled to its width.
W=$(( (300 * 498 + 640) / 1280 )) H=$(( (200 * 498 + 640) / 1280 ))
found=0
for _ in $(seq 1 60); do
  sleep 1
  DISPLAY=:$B "$SCREEN" grab "$OUT/windows_session_tab.png"
  if "$SCREEN" find "$OUT/windows_session_tab.png" "$W" "$H"; then found=1; break; fi
done
[ $found = 1 ] || fail "the participant's tab does not show the presenter's screen"
sleep 1
DISPLAY=:$A "$SCREEN" grab "$OUT/windows_presenter.png"

DISPLAY=:$B "$SCREEN" click "Zentavo Konvero Pro" 122 18  # Full Screen
found=0
for _ in $(seq 1 20); do
  sleep 1
  DISPLAY=:$B "$SCREEN" grab "$OUT/windows_full_screen.png"
  if "$SCREEN" find "$OUT/windows_full_screen.png" 300 200; then found=1; break; fi
done
[ $found = 1 ] || fail "full screen does not show the presenter's screen unscaled"

# Back from full screen; the presenter disconnects the participant with the row's button.
DISPLAY=:$B "$SCREEN" key "Konvero" Escape || fail "no full-screen window to leave"
sleep 1
DISPLAY=:$A "$SCREEN" click "Zentavo Konvero" 355 136  # "Disconnect" of the first row
found=0
for _ in $(seq 1 30); do
  sleep 1
  DISPLAY=:$B "$SCREEN" grab "$OUT/windows_session_closed.png"
  if "$SCREEN" red "$OUT/windows_session_closed.png" 200; then found=1; break; fi
done
[ $found = 1 ] || fail "the participant's tab does not show the red closed-by-the-host status"
echo "PASS: screenshots in $OUT (windows_main, windows_presenter, windows_session_tab, windows_full_screen, windows_session_closed)"
