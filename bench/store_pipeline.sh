#!/bin/sh
# Log records kept in SQLite: LINES lines (100,000 by default) on standard input of
# `txtool log`, through the `server` program, into `txtool store`, beside
#   - bench/logtail_pipeline.sh's run: bench_broker's one-client/one-worker row and the
#     same lines from `txtool log` to `txtool tail --json` (the pipeline without a database);
#   - `bench_store plain`: a plain loop that inserts the same records with one prepared
#     statement, in transactions of the store's batch size, into a database with the same
#     schema (the reference the store is held to).
# The store is done when the database holds every record (or stops growing). Its CPU time
# (user + system, every thread, from /proc) is printed per record beside the loop's, which
# is the comparison a loaded machine disturbs least. Databases go to a folder on disk
# (DB_DIR, /tmp by default), as a store's would.
#
#   bench/store_pipeline.sh [BUILD_DIR] [LINES] [RUNS] [BATCH]
set -eu

BUILD=${1:-build}
LINES=${2:-100000}
RUNS=${3:-1}
BATCH=${4:-100}
HERE=$(dirname "$0")
STORE_BENCH="$BUILD/bench/bench_store"
WORK=$(mktemp -d "${DB_DIR:-/tmp}/store-bench.XXXXXX")
. "$HERE/pipeline_common.sh"
require_programs "$TXTOOL" "$SERVER" "$STORE_BENCH"
command -v sqlite3 > /dev/null || { echo "missing sqlite3 (Debian package sqlite3)" >&2; exit 2; }
write_input

count() { sqlite3 "$1" "SELECT count(*) FROM log_records" 2>/dev/null || echo 0; }
# CPU seconds (user + system) of process $1 so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }

for RUN in $(seq 1 "$RUNS"); do
  echo "run $RUN, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$HERE/logtail_pipeline.sh" "$BUILD" "$LINES" 1 | grep -E 'bench_broker|pipeline' | sed 's/^ *//; s/^/  /'

  start_server
  DB="$WORK/store.db"
  rm -f "$DB" "$DB-wal" "$DB-shm"
  "$TXTOOL" store --endpoint "tcp://127.0.0.1:$PORT" --db "$DB" --batch "$BATCH" > "$WORK/store.out" 2> "$WORK/store.err" &
  WORKER_PID=$!
  wait_for_worker store
  CPU0=$(cpu_seconds "$WORKER_PID")
  START=$(now_ms)
  "$TXTOOL" log --endpoint "tcp://127.0.0.1:$PORT" --timeout 30 < "$WORK/input"
  SENT=$(now_ms)
  # Done when every record is there, or when the count has not grown for 10 s (a batch
  # can take seconds on a loaded machine).
  LAST=-1
  STILL=0
  while :; do
    COUNT=$(count "$DB")
    [ "$COUNT" -ge "$LINES" ] && break
    if [ "$COUNT" -eq "$LAST" ]; then STILL=$((STILL + 1)); else STILL=0; fi
    [ "$STILL" -ge 20 ] && break
    LAST=$COUNT
    sleep 0.5
  done
  DONE=$(now_ms)
  [ "$COUNT" -lt "$LINES" ] && DONE=$((DONE - 10000))
  CPU=$(cpu_seconds "$WORKER_PID")
  STORE_RATE=$((COUNT * 1000 / (DONE - START)))
  echo "  store pipeline: $COUNT of $LINES records stored; log took $((SENT - START)) ms;" \
       "$STORE_RATE records/s end to end;" \
       "store CPU $(awk -v a="$CPU0" -v b="$CPU" -v n="$COUNT" 'BEGIN { printf "%.1f", (b - a) * 1e6 / n }') us/record"
  stop_process "$WORKER_PID"; WORKER_PID=""
  echo "  $(tail -1 "$WORK/store.err")"  # the store's own count of what it stored and dropped
  stop_process "$SERVER_PID"; SERVER_PID=""

  PLAIN=$("$STORE_BENCH" plain --db "$WORK/plain.db" --records "$LINES" --batch "$BATCH")
  echo "  $PLAIN"
  PLAIN_RATE=$(echo "$PLAIN" | sed 's/.* \([0-9]*\) records\/s.*/\1/')
  echo "  store / plain loop: $(awk -v a="$STORE_RATE" -v b="$PLAIN_RATE" 'BEGIN { printf "%.2f", a / b }')"
  rm -f "$WORK"/*.db "$WORK"/*.db-wal "$WORK"/*.db-shm
done
