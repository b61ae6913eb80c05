#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run, and nothing
# from anywhere else. As root it installs what is missing with apt-get; otherwise it
# names what is missing and exits non-zero.
#
#   scripts/install-deps.sh            # build, test and run
#   scripts/install-deps.sh --fuzz     # and clang's run-time libraries for the fuzz targets
set -euo pipefail

packages=(
  g++ cmake ninja-build         # toolchain
  clang                         # clang++ -Wthread-safety: CI checks the lock annotations (scripts/check-thread-safety.sh)
  libfast-float-dev             # fast_float (header-only): decimal text to double in the JSON readers
  libgtest-dev libgmock-dev     # tests
  python3-bson                  # Python's bson module: the peer of the BSON interop test (/usr/bin/python3)
  libbenchmark-dev              # benchmarks
  libprotobuf-dev protobuf-compiler  # Google's protocol buffers: the reference of the interop tests and benchmarks
  rapidjson-dev nlohmann-json3-dev  # JSON references for the document-model benchmarks
  libfmt-dev                    # fmt 9.1, inline in the JSON writer: shortest round-trip digits of doubles
  libdouble-conversion-dev      # double-conversion: a reference of the double-to-text benchmark
  libsimdjson-dev               # simdjson: the fastest JSON parser, a further reference of the parse benchmarks
  libbson-dev                   # libbson: the reference of the BSON benchmarks
  libzmq5                       # the ZeroMQ library, loaded at run time
  libsqlite3-dev libpq-dev      # the record store's databases: SQLite, PostgreSQL's client library
  postgresql                    # a throw-away PostgreSQL server for the store's tests
  sqlite3                       # the SQLite shell: the reference of the store's query benchmark
  pkgconf                       # the install test builds a project against the pkg-config files
  dpkg-dev file                 # cpack -G DEB: dpkg-shlibdeps finds the programs' library dependencies
  systemd                       # systemd-analyze verify checks the broker's unit
  groff-base                    # the install test renders the manual pages
)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(libclang-rt-dev) ;;  # with clang, above
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
