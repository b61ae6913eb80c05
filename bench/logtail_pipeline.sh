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
BENCH="$BUILD/bench/bench_broker"
WORK=$(mktemp -d /dev/shm/logtail-bench.XXXXXX)
. "$(dirname "$0")/pipeline_common.sh"
require_programs "$TXTOOL" "$SERVER" "$BENCH"
write_input

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
for RUN in $(seq 1 "$RUNS"); do
  echo "run $RUN, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$BENCH" --messages 100000 --window 1000 --runs 1 | grep '^| server | 1/1 |' | sed 's/^/  bench_broker: /'

  start_server
  : > "$WORK/tail.out"
  "$TXTOOL" tail --json --endpoint "tcp://127.0.0.1:$PORT" > "$WORK/tail.out" 2> /dev/null &
  WORKER_PID=$!
  wait_for_worker tail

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

  stop_process "$WORKER_PID"; WORKER_PID=""
  stop_process "$SERVER_PID"; SERVER_PID=""
done
