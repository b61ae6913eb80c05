#!/bin/bash
# The speed targets against their references, for two Release builds of this project in
# one sitting: BEFORE and AFTER alternate (round 1 BEFORE first, round 2 AFTER first) so
# that a change of the machine's load falls on both. Each program carries its own
# references: bench_bson (RapidJSON, nlohmann::json; simdjson in builds that have it),
# bench_zmq (raw libzmq calls), bench_protocol (the socket layer), bench_broker (zmq_proxy,
# with both servers in the same runs), bench/txtool_json.sh (jq, python3 -m json.tool).
# Output goes to OUT, one file per program, side and round.
#
#   bench/scripts/references.sh /path/to/before/build /path/to/after/build /tmp/refs
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD OUT_DIR" >&2; exit 2; }
declare -A build=([before]=$1 [after]=$2)
out=$3
mkdir -p "$out"
here=$(dirname "$0")

gbench() { # round side program args...
  local round=$1 side=$2 name=$3; shift 3
  echo "$(date +%T) $name $side $round, load $(cut -d' ' -f1 /proc/loadavg)"
  "${build[$side]}/bench/$name" "$@" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true >"$out/$name.$side.$round.txt" 2>&1
}

for round in r1 r2; do
  if [ $round = r1 ]; then sides="before after"; else sides="after before"; fi
  for side in $sides; do
    gbench $round $side bench_bson --benchmark_filter='BM_(Parse|WriteFile|WriteCompact)_' --benchmark_min_time=0.3
    gbench $round $side bench_zmq --benchmark_filter='^(Inproc|Tcp)/' --benchmark_min_time=0.1
    gbench $round $side bench_protocol --benchmark_min_time=0.1
  done
done
echo "$(date +%T) bench_broker throughput"
"${build[after]}/bench/bench_broker" --runs 5 --server "${build[before]}/app/server" \
  --server "${build[after]}/app/server" >"$out/broker.txt" 2>&1
echo "$(date +%T) bench_broker lone message"
"${build[after]}/bench/bench_broker" --messages 20000 --window 1 --runs 3 --server "${build[before]}/app/server" \
  --server "${build[after]}/app/server" >"$out/broker-lone.txt" 2>&1
echo "$(date +%T) txtool json"
BASE="${build[before]}" "$here/../txtool_json.sh" "${build[after]}" "${TX_JSON_BENCH:-$here/../../../shared/testdata/json-bench}" 20 \
  >"$out/txtool.txt" 2>&1
echo "$(date +%T) done"
