# Shared by the pipeline benchmarks (sourced, not run): checks, the server on a free port,
# the worker beside it, the input lines and the clean-up. The sourcing script sets BUILD,
# LINES and WORK (a fresh folder) first, and keeps the worker's process id in WORKER_PID.
TXTOOL="$BUILD/tools/txtool"
SERVER="$BUILD/app/server"
SERVER_PID=""
WORKER_PID=""

# Exits with 2 unless every program named is built.
require_programs() {
  for F in "$@"; do
    [ -x "$F" ] || { echo "missing $F: build the project first" >&2; exit 2; }
  done
}

stop_all() {
  [ -n "$WORKER_PID" ] && kill -INT "$WORKER_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill -INT "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap stop_all EXIT INT TERM

now_ms() { date +%s%3N; }

# Waits (at most 10 s) until FILE holds a line with TEXT; false if it never does.
wait_for() {
  for _ in $(seq 200); do grep -q "$2" "$1" && return 0; sleep 0.05; done
  return 1
}

# LINES numbered lines in $WORK/input, what `txtool log` reads.
write_input() { seq 1 "$LINES" | sed 's/^/log line number /' > "$WORK/input"; }

# Starts the server (with $SERVER_ARGS, if set) on a random port, another one when it is
# taken; sets PORT and SERVER_PID, its lines go to $WORK/server.out.
start_server() {
  while :; do
    PORT=$(shuf -i 20000-40000 -n 1)
    "$SERVER" ${SERVER_ARGS:-} "$PORT" > "$WORK/server.out" &
    SERVER_PID=$!
    wait_for "$WORK/server.out" "Broker is active" && return 0
    kill -INT "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" || true
  done
}

# Waits until the worker has registered with the server; exits with 1 when it does not.
wait_for_worker() {
  wait_for "$WORK/server.out" "Added worker to service log" || { echo "the $1 did not register" >&2; exit 1; }
}

# Stops process $1 with Ctrl-C and waits for it.
stop_process() { kill -INT "$1"; wait "$1" || true; }
