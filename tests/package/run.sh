#!/usr/bin/env bash
# The Debian packages on this machine, as root: installed with dpkg -i, used from the installed
# paths, removed and purged without a trace.
#
# - lintian (pedantic) finds no error and no warning that the packages do not override with a
#   reason (README, copyright and changelog under /usr/share/doc, shlibs, symbols, the
#   maintainer-script helpers).
# - libkorva0, korva and korva-dev install; the programs answer --version with the package's
#   version;
#   the library is in the loader's cache (hosts load it by name); only the two tools are
#   programs; pkg-config knows the development files; the unit passes systemd-analyze verify;
#   a client driver linked to libkorva.so.0 gets its dependency from dpkg-shlibdeps.
# - korva-modemsim runs as its unit runs it (the unit's own command line, the runtime directory
#   a temporary one, an unprivileged user, standard input /dev/null) and korva-host, with the
#   installed driver and example files, dials one of its modems; SIGTERM ends the bank with
#   status 0 and its map removed.
# - dpkg -r leaves only the conffile; dpkg -P leaves nothing that was not there before, neither
#   of what dpkg -L listed nor elsewhere in /etc, /var and /run under a name with "korva".
#
# Usage: run.sh DIR   (DIR holds libkorva0_*.deb, korva_*.deb and korva-dev_*.deb from cpack -G DEB)
set -euo pipefail

debs=$1
PATIENCE=60 # real seconds; reached only when something is broken
[ "$(id -u)" -eq 0 ] || { echo "run.sh: must run as root (it installs the packages)"; exit 2; }
library=$(ls "$debs"/libkorva0_*.deb)
runtime=$(ls "$debs"/korva_*.deb)
dev=$(ls "$debs"/korva-dev_*.deb)
for package in libkorva0 korva korva-dev; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv '^unknown\|not-installed'; then
    echo "run.sh: $package is installed on this machine already; not touching it"
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/korva-package.XXXXXX")
chmod 755 "$work" # the bank runs as another user, as under systemd
export KORVA_MUTEX_NAMESPACE="korva_package_$$_"
installed=no
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ "$installed" = no ] || dpkg -P korva-dev korva libkorva0 >/dev/null 2>&1 || true
  rm -rf "$work"
  rm -f /dev/shm/"$KORVA_MUTEX_NAMESPACE"*
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for file in host.out modemsim.out; do
    [ -f "$work/$file" ] && { echo "----- $file"; cat "$work/$file"; }
  done
  exit 1
}

wait_until() {
  local deadline=$((SECONDS + PATIENCE))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# What of the packages' paths is there before they come: that may stay after the purge.
version=$(dpkg-deb -f "$runtime" Version)
upstream=${version%-*}
for deb in "$library" "$runtime" "$dev"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$'
done | sort -u >"$work/paths"
while read -r path; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"
done <"$work/paths" >"$work/there-before"

# What maintainer scripts might leave outside the packages' own paths.
# man-db's cache of formatted pages (/var/cache/man) is the system's, filled by whoever reads a
# page (systemd-analyze verify --man=yes does), and cleaned by man-db itself: not a trace.
traces() {
  find /etc /var/lib /var/log /var/cache /run -path /var/cache/man -prune -o -name '*korva*' \
    -print 2>/dev/null | sort
}
traces >"$work/traces-before"

# Debian's policy, as lintian checks it (as root it says that it would rather not be).
command -v lintian >/dev/null || fail "lintian is not installed (tools/setup installs it)"
lintian --fail-on error,warning -I -E --pedantic "$library" "$runtime" "$dev" \
  >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; fail "lintian"; }
grep -v 'running with root privileges' "$work/lintian.out" || true

installed=yes
dpkg -i "$library" "$runtime" "$dev" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
dpkg -L libkorva0 korva korva-dev | grep -vx '/\.' | sort -u >"$work/listed"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' korva | awk 'NF {print $1}')
[ -n "$conffiles" ] || fail "korva has no conffiles"

# What is installed.
[ "$(korva-host --version)" = "korva-host $upstream" ] || fail "korva-host --version"
[ "$(korva-modemsim --version)" = "korva-modemsim $upstream" ] || fail "korva-modemsim --version"
# (grep reads the whole cache: an early exit would break the pipe under pipefail)
ldconfig -p | grep '^[[:space:]]*libkorva\.so ' >/dev/null || fail "libkorva.so is not in the loader's cache"
[ -f /usr/share/doc/korva/README.md ] || fail "no README in /usr/share/doc/korva"
programs=$(grep -E '^/usr/s?bin/' "$work/listed" | tr '\n' ' ')
[ "$programs" = "/usr/bin/korva-host /usr/bin/korva-modemsim " ] ||
  fail "the programs installed are: $programs"
[ "$(pkg-config --modversion korva)" = "$upstream" ] || fail "pkg-config --modversion korva"
# A client driver, as another package would build it: linked to the driver through pkg-config,
# its dependency found by dpkg-shlibdeps (libkorva0's shlibs and symbols).
mkdir -p "$work/client/debian"
printf 'Source: client\n\nPackage: client\nArchitecture: any\n' >"$work/client/debian/control"
printf '#include "korva/korva.h"\nint32_t client_end(uint32_t line) { return KORVA_Disconnect(line); }\n' \
  >"$work/client/client.c"
# shellcheck disable=SC2046 # pkg-config's answer is words
cc -shared -fPIC -o "$work/client/libclient.so" "$work/client/client.c" $(pkg-config --cflags --libs korva) ||
  fail "a client linked to libkorva.so does not build"
(cd "$work/client" && dpkg-shlibdeps -O libclient.so) >"$work/shlibdeps.out" 2>&1 ||
  { cat "$work/shlibdeps.out"; fail "dpkg-shlibdeps on a client of libkorva.so.0"; }
grep -q "libkorva0 (>= $upstream)" "$work/shlibdeps.out" ||
  { cat "$work/shlibdeps.out"; fail "dpkg-shlibdeps gives no dependency on libkorva0"; }
unit=$(grep '/systemd/system/korva-modemsim\.service$' "$work/listed") || fail "no unit installed"
if command -v systemd-analyze >/dev/null; then
  man_check=--man=yes
  command -v man >/dev/null || man_check=--man=no
  systemd-analyze verify "$man_check" "$unit" >"$work/verify.out" 2>&1 ||
    { cat "$work/verify.out"; fail "systemd-analyze verify $unit"; }
  [ ! -s "$work/verify.out" ] || { cat "$work/verify.out"; fail "systemd-analyze verify complains"; }
  systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1 || true
fi

# The bank as its unit starts it: the unit's command line, with its runtime directory (%t) a
# temporary one owned by the unprivileged user it runs as.
examples=/usr/share/doc/korva/examples
export KORVA_TIME_SCALE=0.2
command=$(sed -n 's/^ExecStart=//p' "$unit")
mkdir -p "$work/run/korva-modemsim"
chown nobody:nogroup "$work/run/korva-modemsim"
map="$work/run/korva-modemsim/map"
# shellcheck disable=SC2086 # the unit's command line is words
(cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups ${command//%t/$work/run}) \
  </dev/null >"$work/modemsim.out" 2>&1 &
sim_pid=$!
sim_ready() { grep -q '^ready ' "$work/modemsim.out"; }
sim_gone() { ! kill -0 "$sim_pid" 2>/dev/null; }
wait_until sim_ready || fail "korva-modemsim did not get ready"

status=0
KORVA_DEVICE_DIR="$map" korva-host --dir "$examples" --gates "$examples/KORVA03.gates" \
  >"$work/host.out" 2>&1 <<EOF || status=$?
status
dial 1 => 0
timeout @dial 3000 => 0
send @dial ping\r => 0
recv @dial 5 => 0
hangup @dial => 0
stop
EOF
[ "$status" -eq 0 ] || fail "korva-host ended with $status"
for said in "cold start: result 0" "dial 1: status 0 (done)" 'recv: status 0 (done), 5 bytes: ping\x0D' \
  "stop: the driver has stopped"; do
  grep -qF -- "$said" "$work/host.out" || fail "korva-host did not say: $said"
done
sim_still_serving() { grep -q '^input ended' "$work/modemsim.out" && kill -0 "$sim_pid"; }
sim_still_serving || fail "korva-modemsim did not serve on after its input ended"
kill -TERM "$sim_pid"
wait_until sim_gone || fail "korva-modemsim did not end on SIGTERM"
status=0
wait "$sim_pid" || status=$?
sim_pid=""
[ "$status" -eq 0 ] || fail "korva-modemsim ended with $status on SIGTERM"
[ ! -e "$map" ] || fail "korva-modemsim left its map behind"

# Removed: only the conffile stays, and the library leaves the loader's cache.
dpkg -r korva-dev korva libkorva0 >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -r"; }
dpkg-query -W -f='${Status}\n' korva | grep -q 'config-files' || fail "korva is not in config-files"
left_after() {
  while read -r path; do
    grep -qxF -- "$path" "$work/there-before" && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    echo "$path"
  done <"$work/listed"
}
left=$(left_after | grep -vxF -- "$conffiles" | grep -vxF "$(dirname "$conffiles")" || true)
[ -z "$left" ] || fail "dpkg -r left: $left"
for conffile in $conffiles; do
  [ -f "$conffile" ] || fail "dpkg -r took the conffile $conffile"
done
! ldconfig -p | grep '^[[:space:]]*libkorva\.so' >/dev/null || fail "libkorva.so still in the loader's cache"

# Purged: nothing of it.
dpkg -P korva korva-dev libkorva0 >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -P"; }
installed=no
left=$(left_after)
[ -z "$left" ] || fail "dpkg -P left: $left"
left=$(traces | comm -13 "$work/traces-before" -)
[ -z "$left" ] || fail "dpkg -P left behind: $left"
dpkg-query -W -f='${Status}\n' korva 2>/dev/null | grep -qv 'not-installed' &&
  fail "dpkg still knows korva"
echo "korva $version: installed, used from its installed paths, removed and purged cleanly"
