#!/usr/bin/env bash
# Builds the Debian packages from the built tree (cpack installs what is built; nothing is
# compiled again) and checks them: names, dependencies, contents, maintainer scripts, and
# that systemd accepts the broker's unit.
#
#   package.test.sh BUILD_DIR WORK_DIR VERSION
#
# Exits 0 when every check passed; each failure says what.
set -euo pipefail
build=$1 work=$2 version=$3
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >cpack.log 2>&1; then
  cat cpack.log >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
server_deb="$work/tidal_${version}_${arch}.deb"
dev_deb="$work/tidal-dev_${version}_${arch}.deb"
for d in "$server_deb" "$dev_deb"; do
  [ -f "$d" ] || { echo "FAIL: no $d; made: $(ls "$work"/*.deb 2>/dev/null)" >&2; exit 1; }
done

# Control data: names, version, and every run-time dependency: libzmq5 (loaded by name, so
# declared by hand), the service user's tool, and what dpkg-shlibdeps found.
info=$(dpkg-deb -I "$server_deb")
echo "$info"
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$server_deb" Package)" = tidal ] || fail "package name"
[ "$(field "$server_deb" Version)" = "$version" ] || fail "version $(field "$server_deb" Version)"
depends=$(field "$server_deb" Depends)
for dep in libzmq5 adduser libc6 'libstdc\+\+6'; do
  grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(field "$server_deb" Recommends)" = libpq5 ] || fail "Recommends: $(field "$server_deb" Recommends)"
for member in postinst prerm postrm conffiles; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$member( |$)" <<<"$info" || fail "no control member $member"
done
mkdir control
dpkg-deb -e "$server_deb" control
[ "$(cat control/conffiles)" = /etc/default/tidal-server ] || fail "conffiles: $(cat control/conffiles)"
[ "$(stat -c %a control/postinst)" = 755 ] || fail "postinst is not executable"
sh -n control/postinst && sh -n control/prerm && sh -n control/postrm || fail "a maintainer script does not parse"
[ "$(field "$dev_deb" Package)" = tidal-dev ] || fail "dev package name"

# Contents: programs under their installed names, manual pages, the unit and its settings;
# the development files in tidal-dev only.
contents=$(dpkg-deb -c "$server_deb")
echo "$contents"
for f in ./usr/bin/tidal-server ./usr/bin/txtool ./usr/share/man/man1/tidal-server.1.gz \
  ./usr/share/man/man1/txtool.1.gz ./lib/systemd/system/tidal-server.service ./etc/default/tidal-server; do
  grep -qE " $f\$" <<<"$contents" || fail "tidal lacks $f"
done
grep -qE '^-rwxr-xr-x .* ./usr/bin/tidal-server$' <<<"$contents" || fail "tidal-server is not mode 0755"
grep -qE '/include/|\.a$|\.pc$' <<<"$contents" && fail "development files in tidal"
dev_contents=$(dpkg-deb -c "$dev_deb")
for f in ./usr/include/tidal/bson/Tarnix.Bson.h ./usr/lib/libtidal-bson.a ./usr/lib/pkgconfig/tidal-bson.pc \
  ./usr/lib/cmake/tidal/tidalConfig.cmake; do
  grep -qE " $f\$" <<<"$dev_contents" || fail "tidal-dev lacks $f"
done
grep -qE '/bin/|/systemd/|/etc/' <<<"$dev_contents" && fail "programs or service files in tidal-dev"

# The unit as systemd reads it on a system where the package is installed: a root holding
# systemd's own units (the targets the unit depends on) and the package's files; the
# manual page its Documentation= names is looked up there too. Any warning fails.
mkdir -p root/lib/systemd
[ -d /lib/systemd/system ] && cp -a /lib/systemd/system root/lib/systemd/
dpkg-deb -x "$server_deb" root
if command -v systemd-analyze >/dev/null; then
  if ! out=$(MANPATH="$work/root/usr/share/man" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify \
    --root="$work/root" "$work/root/lib/systemd/system/tidal-server.service" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "SKIPPED: systemd-analyze not found (Debian package systemd): the unit was not verified"
fi
grep -q '^ExecStart=/usr/bin/tidal-server ' root/lib/systemd/system/tidal-server.service \
  || fail "the unit does not start /usr/bin/tidal-server"
grep -q '^TIDAL_PORT=7337$' root/etc/default/tidal-server || fail "no TIDAL_PORT in /etc/default/tidal-server"

[ "$failures" -eq 0 ] && echo "packages $server_deb and $dev_deb: all checks passed"
exit $((failures > 0))
