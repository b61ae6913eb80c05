#!/usr/bin/env bash
# A throw-away PostgreSQL server for the store's tests, run by ctest as a fixture:
#
#   postgres-server.sh start DIR   initdb into DIR/data, start on a free port, and write the
#                                  connection string to DIR/connection (or the reason there
#                                  is none to DIR/skip)
#   postgres-server.sh stop DIR    stop it and remove DIR
#
# PostgreSQL refuses to run as root: as root the server runs as the unprivileged user
# "nobody" (through runuser), owning DIR. Authentication is "trust" on 127.0.0.1 only.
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

case "$action" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ -z "$bindir" ]; then
      echo "PostgreSQL server not installed (Debian package postgresql): PostgreSQL tests skipped" >"$dir/skip"
      exit 0
    fi
    [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
           echo $((20000 + RANDOM % 20000)))
    if ! as_server_user "$bindir/initdb" -D "$dir/data" -U tidal --auth=trust -E UTF8 --locale=C.UTF-8 \
         >"$dir/initdb.log" 2>&1; then
      echo "initdb failed: $(tail -3 "$dir/initdb.log")" >&2
      exit 1
    fi
    if ! as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-p $port -c listen_addresses=127.0.0.1 -k $dir -c fsync=off" start >/dev/null; then
      echo "the PostgreSQL server did not start: $(tail -5 "$dir/server.log")" >&2
      exit 1
    fi
    echo "postgresql://tidal@127.0.0.1:$port/postgres" >"$dir/connection"
    ;;
  stop)
    if [ -n "$bindir" ] && [ -f "$dir/data/postmaster.pid" ]; then
      as_server_user "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
