#!/usr/bin/env bash
# A throw-away PostgreSQL server for the store's tests, run by ctest as a fixture:
#
#   postgres-server.sh start DIR   initdb into a new folder under /tmp, start the server on a
#                                  free port, and write the connection string to
#                                  DIR/connection (or why there is none to DIR/skip)
#   postgres-server.sh stop DIR    stop it and remove both folders
#
# PostgreSQL refuses to run as root: as root the server runs as the unprivileged user
# "nobody" (through runuser), which owns the data folder under /tmp (a folder it can reach
# wherever the build tree lies). Authentication is "trust", on 127.0.0.1 only; the data is
# thrown away, so fsync is off.
set -uo pipefail
action=${1:?start or stop}
dir=$(realpath -m "${2:?directory}")

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

bindir=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && bindir=$d
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

case "$action" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ -z "$bindir" ]; then
      echo "PostgreSQL server not installed (Debian package postgresql): PostgreSQL cases skipped" >"$dir/skip"
      exit 0
    fi
    data=$(mktemp -d /tmp/tidal-pg.XXXXXX)
    echo "$data" >"$dir/data"
    [ "$(id -u)" -eq 0 ] && chown nobody "$data"
    if ! as_server_user "$bindir/initdb" -D "$data/db" -U tidal --auth=trust -E UTF8 --locale=C.UTF-8 \
         >"$dir/initdb.log" 2>&1; then
      echo "initdb failed: $(tail -3 "$dir/initdb.log")" >&2
      exit 1
    fi
    # Another program may take the free port first: a few tries.
    for attempt in 1 2 3 4 5; do
      port=$(free_port)
      if as_server_user "$bindir/pg_ctl" -D "$data/db" -l "$data/server.log" -w -t 120 \
           -o "-p $port -c listen_addresses=127.0.0.1 -k $data -c fsync=off" start >/dev/null; then
        echo "postgresql://tidal@127.0.0.1:$port/postgres" >"$dir/connection"
        exit 0
      fi
    done
    echo "the PostgreSQL server did not start: $(tail -5 "$data/server.log")" >&2
    exit 1
    ;;
  stop)
    data=$(cat "$dir/data" 2>/dev/null)
    if [ -n "$bindir" ] && [ -n "$data" ] && [ -f "$data/db/postmaster.pid" ]; then
      as_server_user "$bindir/pg_ctl" -D "$data/db" -m immediate -w stop >/dev/null
    fi
    [ -n "$data" ] && rm -rf "$data"
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
