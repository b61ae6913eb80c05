#!/bin/sh
# `txtool json FILE` as a whole command on each json-bench file, beside what the library
# takes to parse and write the same file in a warm process (bench_bson), the command's own
# start-up (an empty document), and two common command-line peers: `jq .` and
# `python3 -m json.tool`. Every command writes to /dev/null; hyperfine times them. Then the
# verdict against the bound (1.5 x the library's figure plus the start-up), from commands run
# interleaved (scripts/txtool_bound.py): timed one after another, the start-up figure moved
# too much with the machine's load to judge by.
#
#   bench/txtool_json.sh [BUILD_DIR] [JSON_BENCH_DIR] [RUNS]
#   BASE=/path/to/other/build bench/txtool_json.sh ...   # adds that build's txtool as "before"
set -eu

BUILD=${1:-build}
DATA=${2:-../shared/testdata/json-bench}  # where bench_bson also looks (next to the checkout)
RUNS=${3:-30}
TXTOOL="$BUILD/tools/txtool"
for P in "$TXTOOL" "$BUILD/bench/bench_bson" hyperfine jq python3; do
  command -v "$P" > /dev/null || { echo "missing: $P (apt-get install -y hyperfine jq)" >&2; exit 2; }
done
EMPTY=$(mktemp)
trap 'rm -f "$EMPTY"' EXIT
echo '{}' > "$EMPTY"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "library, warm process (median CPU time of parse + write):"
"$BUILD/bench/bench_bson" --benchmark_filter='BM_(Parse|WriteFile)_Tidal/' --benchmark_min_time=0.2 \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2> /dev/null | grep -E '_median'
hyperfine -N --warmup 3 --runs "$RUNS" --style basic "/bin/true" "$TXTOOL json $EMPTY" 2> /dev/null |
  grep -E 'Benchmark|Time'
for F in canada citm_catalog twitter; do
  FILE="$DATA/$F.json"
  set -- "$TXTOOL json $FILE"
  [ -n "${BASE:-}" ] && set -- "$@" "$BASE/tools/txtool json $FILE"
  hyperfine -N --warmup 3 --runs "$RUNS" --style basic "$@" "jq . $FILE" 2> /dev/null | grep -E 'Benchmark|Time'
  # Python takes seconds a run: five runs tell its figure well enough.
  hyperfine -N --warmup 1 --runs 5 --style basic "python3 -m json.tool $FILE" 2> /dev/null | grep -E 'Benchmark|Time'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
"$(dirname "$0")/scripts/txtool_bound.py" "$BUILD" "$DATA" "$RUNS" ${BASE:+"$BASE"}
