#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and checks it as a user of the libraries
# and programs would: the files are there under their names, every installed header
# compiles with the installed tree alone, and a project outside the tree
# (examples/downstream) builds and runs against it through find_package(tidal) and
# through pkg-config.
#
#   install.test.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION [COMPILER_FLAGS...]
#
# COMPILER_FLAGS are the ones the libraries were built with that a user must match
# (the sanitizer build's). Exits 0 when every check passed; each failure says what.
set -euo pipefail
build=$1 source=$2 work=$3 version=$4
shift 4
flags="$*"
prefix="$work/prefix"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cd "$prefix"

libraries=(platform foundation bson protobuf zmq protocol broker)
expected=(bin/tidal-server bin/txtool share/man/man1/tidal-server.1.gz share/man/man1/txtool.1.gz
  lib/cmake/tidal/tidalConfig.cmake lib/cmake/tidal/tidalConfigVersion.cmake lib/cmake/tidal/tidalTargets.cmake)
for l in "${libraries[@]}"; do expected+=("lib/libtidal-$l.a" "lib/pkgconfig/tidal-$l.pc"); done
for f in "${expected[@]}"; do [ -e "$f" ] || fail "not installed: $f"; done

# Nothing under a name that belongs to others, nothing meant for the package alone.
for f in bin/server etc lib/systemd; do [ ! -e "$f" ] && continue; fail "installed: $f"; done
others=$(find lib -name '*.a' ! -name 'libtidal-*.a')
[ -z "$others" ] || fail "libraries without the tidal- prefix: $others"
outside=$(find include -mindepth 1 -maxdepth 1 ! -name tidal)
[ -z "$outside" ] || fail "headers outside include/tidal: $outside"

# internal/ headers only where a public header needs them: each installed one is included
# by another installed header.
while IFS= read -r h; do
  rel=${h#include/tidal/}
  grep -rqF "#include \"$rel\"" include/tidal --include='*.h' || fail "internal header installed but needed by none: $rel"
done < <(find include/tidal -path '*/internal/*' -name '*.h')

# Every installed header compiles with nothing but the installed tree on the include path.
(
  cd include/tidal
  find . -name '*.h' ! -path '*/internal/*' | sort | sed 's|^\./\(.*\)$|#include "\1"|'
) >"$work/all_headers.cpp"
[ -s "$work/all_headers.cpp" ] || fail "no public headers installed"
# shellcheck disable=SC2086
c++ -std=c++20 $flags -fsyntax-only -I"$prefix/include/tidal" "$work/all_headers.cpp" \
  || fail "the installed headers do not compile on their own"

# The programs run from the prefix and say their version; their manual pages render
# without a warning and list every entry --help lists (on lines long enough not to wrap).
for p in tidal-server txtool; do
  out=$(bin/$p --version) || fail "$p --version exits non-zero"
  [ "$out" = "$p (tidal) $version" ] || fail "$p --version printed \"$out\""
  if command -v groff >/dev/null; then
    warnings=$(zcat "share/man/man1/$p.1.gz" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$p.1: $warnings"
    page=$(zcat "share/man/man1/$p.1.gz" | groff -man -rLL=1000n -Tascii -P-cbu 2>/dev/null)
    while read -r entry; do
      grep -qF -- "$entry" <<<"$page" || fail "$p.1 lacks \"$entry\", which --help lists"
    done < <(bin/$p --help | sed -n 's/^  \([^ ]\+\( [^ ]\+\)*\)  .*$/\1/p; s/^  \([^ ]\+\( [^ ]\+\)*\)$/\1/p')
  else
    echo "groff not found: manual pages not rendered (Debian package groff-base)"
  fi
done

# A project outside the tree, with find_package(tidal).
if cmake -S "$source/examples/downstream" -B "$work/downstream-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/downstream-cmake.log" 2>&1 \
  && cmake --build "$work/downstream-cmake" >>"$work/downstream-cmake.log" 2>&1; then
  "$work/downstream-cmake/downstream" || fail "the downstream example built with CMake does not run right"
else
  cat "$work/downstream-cmake.log" >&2
  fail "the downstream example does not build with find_package(tidal)"
fi

# The installed broker serves the example's worker and client.
server_pid=""
stop_server() { [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid"; }
trap 'stop_server || true' EXIT
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  bin/tidal-server "$port" >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -qE "Broker is active|Unable to start" "$work/server.out" && break
    sleep 0.1
  done
  grep -q "Broker is active at tcp://\*:$port" "$work/server.out" && break
  stop_server || true
  server_pid=""
done
if [ -z "$server_pid" ]; then
  fail "the installed tidal-server did not start: $(cat "$work/server.out")"
elif [ -x "$work/downstream-cmake/downstream_echo" ]; then
  "$work/downstream-cmake/downstream_echo" "tcp://127.0.0.1:$port" \
    || fail "the example's worker and client got no answer through the installed broker"
  stop_server || fail "the installed tidal-server did not end with exit code 0 on SIGTERM"
  server_pid=""
fi

# The same with pkg-config, the libraries' dependencies coming from the .pc files.
if pc=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tidal-bson tidal-protobuf); then
  # shellcheck disable=SC2086
  if c++ -std=c++20 $flags -o "$work/downstream-pkgconfig" "$source/examples/downstream/downstream.cpp" $pc; then
    "$work/downstream-pkgconfig" || fail "the downstream example built with pkg-config does not run right"
  else
    fail "the downstream example does not build with pkg-config ($pc)"
  fi
else
  fail "pkg-config does not find tidal-bson and tidal-protobuf"
fi

[ "$failures" -eq 0 ] && echo "install tree in $prefix: all checks passed"
exit $((failures > 0))
