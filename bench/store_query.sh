#!/bin/sh
# A query by application and time range over RECORDS stored records (10,000,000 by
# default): `txtool query --db DB --app app7 --since ... --until ...` beside the same SQL
# run directly by the `sqlite3` shell, both writing to /dev/null, RUNS times each,
# alternating. The data is built once by `bench_store generate` (one SQL transaction) into
# DB (default /tmp/store-query-<RECORDS>.db) and kept for later runs; its build time is
# printed when it is built. The window is one hour: 360,000 records, 7,200 of app7.
#
#   bench/store_query.sh [BUILD_DIR] [RECORDS] [RUNS] [DB]
set -eu

BUILD=${1:-build}
RECORDS=${2:-10000000}
RUNS=${3:-5}
DB=${4:-/tmp/store-query-$RECORDS.db}
TXTOOL="$BUILD/tools/txtool"
STORE_BENCH="$BUILD/bench/bench_store"
for F in "$TXTOOL" "$STORE_BENCH"; do
  [ -x "$F" ] || { echo "missing $F: build the project first" >&2; exit 2; }
done
command -v sqlite3 > /dev/null || { echo "missing sqlite3 (Debian package sqlite3)" >&2; exit 2; }

if [ "$(sqlite3 "$DB" 'SELECT count(*) FROM log_records' 2>/dev/null || echo 0)" != "$RECORDS" ]; then
  "$STORE_BENCH" generate --db "$DB" --records "$RECORDS"
fi
echo "database: $(du -h "$DB" | cut -f1), $RECORDS records; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# 2027-01-15T12:00:00Z and an hour later: the data starts at midnight, 100 records a second.
SINCE=2027-01-15T12:00:00Z
UNTIL=2027-01-15T13:00:00Z
SINCE_MS=1800014400000
UNTIL_MS=1800018000000
# The statement txtool query runs for these options, with the values in place.
SQL="SELECT id, received_ms, routing_id, message_text, level, process_id, thread_id, app_name, time_stamp,
  data_format, data, log_class, client_id, message_data, raw_payload, decode_error FROM log_records
  WHERE TRUE AND received_ms >= $SINCE_MS AND received_ms < $UNTIL_MS AND app_name = 'app7'
  ORDER BY received_ms, id"

ROWS_TOOL=$("$TXTOOL" query --db "$DB" --app app7 --since "$SINCE" --until "$UNTIL" | wc -l)
ROWS_SQL=$(sqlite3 "$DB" "$SQL" | wc -l)
echo "rows: txtool query $ROWS_TOOL, sqlite3 $ROWS_SQL"

now_us() { date +%s%6N; }
TOOL_TIMES=""
SQL_TIMES=""
for RUN in $(seq 1 "$RUNS"); do
  T0=$(now_us)
  "$TXTOOL" query --db "$DB" --app app7 --since "$SINCE" --until "$UNTIL" > /dev/null
  T1=$(now_us)
  sqlite3 "$DB" "$SQL" > /dev/null
  T2=$(now_us)
  TOOL_TIMES="$TOOL_TIMES $((T1 - T0))"
  SQL_TIMES="$SQL_TIMES $((T2 - T1))"
done
best() { echo "$@" | tr ' ' '\n' | grep . | sort -n | head -1; }
median() { echo "$@" | tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
echo "txtool query: best $(($(best $TOOL_TIMES) / 1000)) ms, median $(($(median $TOOL_TIMES) / 1000)) ms (runs:$TOOL_TIMES us)"
echo "sqlite3:      best $(($(best $SQL_TIMES) / 1000)) ms, median $(($(median $SQL_TIMES) / 1000)) ms (runs:$SQL_TIMES us)"
echo "txtool query / sqlite3 (best): $(awk -v a="$(best $TOOL_TIMES)" -v b="$(best $SQL_TIMES)" 'BEGIN { printf "%.2f", a / b }')"
