#!/bin/sh
# Log records from the shell through the broker: LINES lines (1,000,000 by default) on
# standard input of `txtool log`, through the `server` program, to `txtool tail --json`.
# Prints, for each run, the broker benchmark's one-client/one-worker row measured right
# before (the reference), then the pipeline's records per second: from the start of
# `txtool log` until the tail has written the last record. The tail writes to a file in
# /dev/shm (memory, like /dev/null, but countable) so that lost records show.
#
#   [SERVER_ARGS="--max-message-size N"] bench/logtail_pipeline.sh [BUILD_DIR] [LINES] [RUNS]
set -eu

BUILD=${1:-build}
LINES=${2:-1000000}
RUNS=${3:-3}
TXTOOL="$BUILD/tools/txtool"
SERVER="$BUILD/app/server"
BENCH="$BUILD/bench/bench_broker"
for F in "$TXTOOL" "$SERVER" "$BENCH"; do
  [ -x "$F" ] || { echo "missing $F: build the project first" >&2; exit 2; }
done

WORK=$(mktemp -d /dev/shm/logtail-bench.XXXXXX)
SERVER_PID=""
TAIL_PID=""
cleanup() {
  [ -n "$TAIL_PID" ] && kill -INT "$TAIL_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill -INT "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

seq 1 "$LINES" | sed 's/^/log line number /' > "$WORK/input"
now_ms() { date +%s%3N; }
# Waits (at most 10 s) until FILE holds a line with TEXT; false if it never does.
wait_for() {
  for _ in $(seq 200); do grep -q "$2" "$1" && return 0; sleep 0.05; done
  return 1
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
for RUN in $(seq 1 "$RUNS"); do
  echo "run $RUN, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$BENCH" --messages 100000 --window 1000 --runs 1 | grep '^| server | 1/1 |' | sed 's/^/  bench_broker: /'

  # A random port; another one when it is taken.
  while :; do
    PORT=$(shuf -i 20000-40000 -n 1)
    "$SERVER" ${SERVER_ARGS:-} "$PORT" > "$WORK/server.out" &
    SERVER_PID=$!
    wait_for "$WORK/server.out" "Broker is active" && break
    kill -INT "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" || true
  done
  : > "$WORK/tail.out"
  "$TXTOOL" tail --json --endpoint "tcp://127.0.0.1:$PORT" > "$WORK/tail.out" 2> /dev/null &
  TAIL_PID=$!
  wait_for "$WORK/server.out" "Added worker to service log" || { echo "the tail did not register" >&2; exit 1; }

  START=$(now_ms)
  "$TXTOOL" log --endpoint "tcp://127.0.0.1:$PORT" --timeout 30 < "$WORK/input"
  SENT=$(now_ms)
  # The tail is done when its output stops growing (or holds every record).
  LAST=-1
  COUNT=0
  while :; do
    COUNT=$(wc -l < "$WORK/tail.out")
    [ "$COUNT" -ge "$LINES" ] && break
    [ "$COUNT" -eq "$LAST" ] && break
    LAST=$COUNT
    sleep 0.5
  done
  DONE=$(now_ms)
  # When the count stopped short, the last half second was spent seeing it not grow.
  [ "$COUNT" -lt "$LINES" ] && DONE=$((DONE - 500))
  echo "  pipeline: $COUNT of $LINES records arrived; log took $((SENT - START)) ms;" \
       "$((COUNT * 1000 / (DONE - START))) records/s end to end"

  kill -INT "$TAIL_PID"; wait "$TAIL_PID" || true; TAIL_PID=""
  kill -INT "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=""
done
