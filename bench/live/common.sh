# Shared set-up of the live benchmarks (bench_faults, bench_links, bench_hostile): a private Xvfb
# with a changing screen, `konvero present` on it and `konvero view` processes that write traces.
# Sourced by the scripts; each sets KV_NAME first. The scripts live in build/bench/ (bench/CMakeLists.txt
# copies them there with this folder beside them); KONVERO=... overrides ../app/konvero.
# KEEP_WORK=1 keeps the work folder (outputs, traces, logs) and prints where it is.

kv_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
konvero=${KONVERO:-$kv_here/../../app/konvero}
marker=${MEETING_MARKER:-$kv_here/../meeting_marker}
kv_pids=()
kv_exit_hooks=()
declare -A kv_viewer_pid=()

kv_say() { echo "$KV_NAME: $*"; }

# kv_setup TOOL...: checks the tools, makes the work folder and the clean-up. Every program's
# configuration and logs stay in the work folder.
kv_setup() {
  local tool
  for tool in "$konvero" "$marker"; do
    [ -x "$tool" ] || { kv_say "$tool not found (build the konvero and meeting_marker targets)"; exit 1; }
  done
  for tool in Xvfb xterm xdotool python3 "$@"; do
    command -v "$tool" > /dev/null || { kv_say "$tool is not installed"; exit 1; }
  done
  work=$(mktemp -d)
  export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
  trap kv_cleanup EXIT
  trap 'exit 130' INT TERM
}

# kv_stop_presenter: asks the presenter to stop (SIGTERM) while its display still runs and waits up
# to 20 s; one that does not stop is killed, and said so.
kv_stop_presenter() {
  local i
  [ -n "${presenter:-}" ] && kill -0 "$presenter" 2> /dev/null || return 0
  kill -TERM "$presenter" 2> /dev/null || true
  for ((i = 0; i < 200; i++)); do kill -0 "$presenter" 2> /dev/null || return 0; sleep 0.1; done
  kv_say "the presenter did not stop within 20 s of SIGTERM; killed"
  kill -KILL "$presenter" 2> /dev/null || true
}

kv_cleanup() {
  local i name
  for name in "${!kv_viewer_pid[@]}"; do kv_stop_viewer "$name"; done
  kv_stop_presenter
  for ((i = ${#kv_pids[@]} - 1; i >= 0; i--)); do kill "${kv_pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ((i = ${#kv_exit_hooks[@]} - 1; i >= 0; i--)); do eval "${kv_exit_hooks[i]}" || true; done
  if [ -n "${KEEP_WORK:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

kv_fail() {
  local f
  kv_say "$*"
  for f in "$work"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}

# kv_wait_for SECONDS DESCRIPTION COMMAND...: polls every 0.1 s.
kv_wait_for() {
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do "$@" && return 0; sleep 0.1; done
  kv_fail "timed out waiting for $what"
}

kv_now() { python3 2> /dev/null -c 'import time; print(f"{time.monotonic():.6f}")'; }

# kv_mark PHASE start|end: the phase's edge on CLOCK_MONOTONIC, in phases.txt.
kv_mark() { echo "$1 $2 $(kv_now)" >> "$work/phases.txt"; }

# kv_sample_rss PID: the process's resident memory every 0.25 s into rss.txt ("seconds kB"), by
# one small sampler until the process ends.
kv_sample_rss() {
  python3 - "$1" >> "$work/rss.txt" 2> /dev/null <<'PY' &
import sys, time
path = f"/proc/{sys.argv[1]}/status"
while True:
    try:
        kb = next(line.split()[1] for line in open(path) if line.startswith("VmRSS:"))
    except (OSError, StopIteration):
        break
    print(f"{time.monotonic():.6f} {kb}", flush=True)
    time.sleep(0.25)
PY
  kv_pids+=($!)
}

# kv_start_display: a private 1920x1080 display (Xvfb tells its number through -displayfd).
kv_start_display() {
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset > "$work/xvfb.out" 2> "$work/xvfb.err" &
  kv_pids+=($!)
  exec 3>&-
  kv_wait_for 20 "Xvfb" test -s "$work/display"
  export DISPLAY=":$(head -n1 "$work/display")"
}

# kv_start_workload [FLIP_MS]: the meeting benchmark's screen: a terminal printing 100 lines a
# second, a second terminal moved across the screen 25 times a second, and the marker (a 40x40
# window at (1860, 10) that flips colour every FLIP_MS..1.5*FLIP_MS, default 150, and writes the flip
# times to marker.txt).
kv_start_workload() {
  local moved
  xterm -name kvbench_scroll -geometry 110x40+40+140 -e python3 -u -c '
import time, itertools
start = time.monotonic()
for i in itertools.count():
    print(f"{i:8d}  the quick brown fox jumps over the lazy dog  {time.monotonic() - start:10.3f}  " + "=" * (i % 40))
    time.sleep(max(0.0, start + (i + 1) / 100 - time.monotonic()))
' > /dev/null 2>&1 &
  kv_pids+=($!)
  xterm -name kvbench_moved -geometry 70x18+0+620 -e top -d 1 > /dev/null 2>&1 &
  kv_pids+=($!)
  kv_wait_for 20 "the terminals" bash -c \
    'xdotool search --classname kvbench_scroll > /dev/null && xdotool search --classname kvbench_moved > /dev/null'
  moved=$(xdotool search --classname kvbench_moved | head -n1)
  (
    x=0
    step=16
    while :; do
      xdotool windowmove "$moved" "$x" 620 2> /dev/null || true
      x=$((x + step))
      if [ "$x" -ge 1400 ] || [ "$x" -le 0 ]; then step=$((-step)); fi
      sleep 0.04
    done
  ) &
  kv_pids+=($!)
  "$marker" 1860 10 40 "${1:-150}" 100000 > "$work/marker.txt" 2> "$work/marker.err" &
  kv_pids+=($!)
}

# kv_start_presenter ADDRESS [OPTION...]: `konvero present` with its defaults (or the options) on
# ADDRESS and a free port; sets presenter (its pid) and port. Commands go to it through file
# descriptor 4.
kv_start_presenter() {
  rm -f "$work/present.in"
  mkfifo "$work/present.in"
  "$konvero" present --port 0 --address "$1" --log-dir "$work/logs" "${@:2}" \
    < "$work/present.in" > "$work/present.out" 2> "$work/present.err" &
  presenter=$!
  kv_pids+=($presenter)
  exec 4> "$work/present.in"
  kv_wait_for 20 "the presenter" grep -q '^Port ' "$work/present.out"
  port=$(sed -n 's/^Port \([0-9]*\).*/\1/p' "$work/present.out")
}

# kv_start_viewer NAME ADDRESS [WRAPPER...]: a headless viewer (its trace in NAME.jsonl, its
# output in NAME.out), run through WRAPPER when given (`ip netns exec NS`, for one).
kv_start_viewer() {
  local name=$1 address=$2
  shift 2
  "$@" env -u DISPLAY "$konvero" view "$name" "$address" --port "$port" --log-dir "$work/logs" --stats \
    --trace "$work/$name.jsonl" > "$work/$name.out" 2> "$work/$name.err" &
  kv_pids+=($!)
  kv_viewer_pid[$name]=$!
}

kv_wait_showing() { kv_wait_for "${2:-30}" "viewer $1's first picture" grep -qs '^Showing' "$work/$1.out"; }

# kv_stop_viewer NAME: ends a viewer as Ctrl+C does (its trace is complete afterwards).
kv_stop_viewer() {
  local pid=${kv_viewer_pid[$1]} i
  kill -CONT "$pid" 2>/dev/null || true
  kill -INT "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

kv_host_line() { echo "host: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"; }
