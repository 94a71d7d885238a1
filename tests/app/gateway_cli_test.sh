#!/usr/bin/env bash
# `konvero gateway` as a user runs it: it answers the status page, stops on
# SIGINT and on SIGTERM, and saves its user info file on the way out.
set -euo pipefail
konvero=$1
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

for signal in INT TERM; do
  "$konvero" gateway --address 127.0.0.1 --port 0 --info-file "$work/users.info" --log-dir "$work/logs" \
    > "$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$work/out" && break; sleep 0.1; done
  port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/out")
  [ -n "$port" ] || { echo "gateway did not start:"; cat "$work/out"; exit 1; }
  page=$(curl -s "http://127.0.0.1:$port/")
  [[ "$page" == *"Portal Gateway is now ready to be used."* ]] || { echo "status page: $page"; exit 1; }
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/elsewhere")
  [ "$code" = 404 ] || { echo "other path answered $code"; exit 1; }
  kill -$signal $pid
  wait $pid || { echo "exit status $? after SIG$signal"; cat "$work/out"; exit 1; }
  grep -q 'User info saved' "$work/out" || { echo "no save after SIG$signal"; cat "$work/out"; exit 1; }
  tail -c 5 "$work/users.info" | grep -q '@KVR@' || { echo "user info file not enciphered"; exit 1; }
done

# A port that is taken is a clear error, not a crash.
"$konvero" gateway --address 127.0.0.1 --port 0 --log-dir "$work/logs" > "$work/first" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/first" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/first")
if "$konvero" gateway --address 127.0.0.1 --port "$port" --log-dir "$work/logs" > "$work/second" 2>&1; then
  echo "second gateway on a taken port did not fail"; exit 1
fi
grep -q 'cannot listen' "$work/second" || { cat "$work/second"; exit 1; }
echo "gateway command: 1 passed, 0 failed"
