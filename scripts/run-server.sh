#!/usr/bin/env bash
# Installs what is missing, builds (Release) and starts the broker. Arguments go to the
# server (its one optional argument is the port, 7337 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir"
exec "$build_dir/app/server" "$@"
