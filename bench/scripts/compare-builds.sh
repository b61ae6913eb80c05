#!/bin/bash
# Times the benchmarks of two Release build trees of this project, alternating the two so
# that a change in the machine's load falls on both sides: round 1 runs BEFORE then AFTER,
# round 2 AFTER then BEFORE. Writes Google Benchmark JSON and the broker's tables to OUT,
# then prints one Markdown table per benchmark program (compare-builds-table.py).
#
#   bench/scripts/compare-builds.sh /path/to/before/build /path/to/after/build /tmp/perf
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD OUT_DIR" >&2; exit 2; }
declare -A build=([before]=$1 [after]=$2)
out=$3
mkdir -p "$out"

run() { # round sides program args...
  local round=$1 sides=$2 name=$3; shift 3
  for side in $sides; do
    "${build[$side]}/bench/$name" "$@" --benchmark_out="$out/$name.$side.$round.json" \
      --benchmark_out_format=json >"$out/$name.$side.$round.txt" 2>&1
  done
}

for round in r1 r2; do
  if [ $round = r1 ]; then sides="before after"; else sides="after before"; fi
  run $round "$sides" bench_foundation --benchmark_filter='Murmur|Set' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
  run $round "$sides" bench_zmq --benchmark_filter='Inproc|Tcp' --benchmark_min_time=0.1 \
    --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
  run $round "$sides" bench_protocol --benchmark_min_time=0.1 --benchmark_repetitions=10 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
  run $round "$sides" bench_protobuf --benchmark_min_time=0.3 --benchmark_repetitions=10 \
    --benchmark_report_aggregates_only=true
  run $round "$sides" bench_bson --benchmark_min_time=0.3 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
  run $round "$sides" bench_broker_idle --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  for side in $sides; do
    "${build[$side]}/bench/bench_broker" --messages 100000 --window 1000 --runs 1 >"$out/broker.$side.$round.txt" 2>&1
    "${build[$side]}/bench/bench_broker" --messages 20000 --window 1 --runs 1 >"$out/brokerlat.$side.$round.txt" 2>&1
  done
done
python3 "$(dirname "$0")/compare-builds-table.py" "$out"
