#!/usr/bin/env bash
# The README's recipes, run as they are written: each is the fenced block after a
# "<!-- recipe: NAME -->" line in README.md, so that the two cannot drift apart.
#
# - install: the library built, installed into /usr/local and found in the loader's cache;
#   then removed as the README says.
# - package: the packages built with Debian's flags and installed.
# - service-*: the simulator's service started, korva-host on its modems in the examples
#   directory (a dial, and an incoming call sent through the control pipe from a second
#   "terminal"), then stopped; as root, and with korva-host and the call as a member of dialout.
# - pty: korva-host on a pseudo-terminal from socat, as root and as a member of dialout; the
#   driver's commands reach the modem's end, and socat and cat are gone afterwards.
# Nothing the recipes started may be left running. Where systemd is not running (a container,
# CI), `systemctl start|stop korva-modemsim` is played by a stand-in that runs the unit's
# ExecStartPre and ExecStart lines as the unit would: another user, the group dialout, the
# runtime directory /run/korva-modemsim, standard input /dev/null.
#
# Usage: recipes.sh   (as root, on Debian; exit 77 when not root)
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD
[ "$(id -u)" -eq 0 ] || { echo "recipes.sh: needs root (the recipes install); skipped"; exit 77; }
PATIENCE=120 # real seconds; reached only when something is broken
export KORVA_TIME_SCALE=0.1
# Each user's driver its own mutex names (a root driver's objects are closed to others).
export KORVA_MUTEX_NAMESPACE="korva_recipes_$$_"

work=$(mktemp -d "${TMPDIR:-/tmp}/korva-recipes.XXXXXX")
chmod 755 "$work"
operator=korvarecipeop
host_pid=""
cleanup() {
  set +e
  [ -z "$host_pid" ] || { kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; }
  [ ! -x "$work/bin/systemctl" ] || "$work/bin/systemctl" stop korva-modemsim >/dev/null 2>&1
  dpkg -P korva-dev korva libkorva0 >/dev/null 2>&1
  [ ! -f "$source/build/release/install_manifest.txt" ] ||
    { xargs rm -f <"$source/build/release/install_manifest.txt"; ldconfig; }
  id "$operator" >/dev/null 2>&1 && userdel "$operator"
  rm -rf "$work"
  rm -f /dev/shm/"$KORVA_MUTEX_NAMESPACE"*
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for file in "$work"/*.out; do
    [ -f "$file" ] && { echo "----- $file"; tail -40 "$file"; }
  done
  exit 1
}

wait_until() {
  local deadline=$((SECONDS + PATIENCE))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

recipe() {
  local text
  text=$(awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```sh$/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' README.md)
  [ -n "$text" ] || fail "README.md has no recipe $1"
  printf '%s\n' "$text"
}

# A user in dialout, as the README's operators are.
id "$operator" >/dev/null 2>&1 || useradd --no-create-home --shell /bin/bash "$operator"
usermod -aG dialout "$operator"
as_operator() { runuser -u "$operator" -- "$@"; }

# install: as root from the source tree; the loader's cache then has the library.
(cd "$source" && bash -e -c "$(recipe install)") >"$work/install.out" 2>&1 || fail "recipe install"
ldconfig -p | grep -q '^[[:space:]]*libkorva\.so .*/usr/local/' ||
  fail "after the install recipe, libkorva.so is not in the loader's cache from /usr/local"
(cd "$source" && xargs rm -f <build/release/install_manifest.txt && ldconfig)
! ldconfig -p | grep -q '/usr/local/.*libkorva' || fail "the install's removal left the library"

# package: built with Debian's flags and installed.
(cd "$source" && bash -e -c "$(recipe package)") >"$work/package.out" 2>&1 || fail "recipe package"
for package in libkorva0 korva korva-dev; do
  dpkg-query -W -f='${Status}' "$package" | grep -q 'install ok installed' ||
    fail "after the package recipe, $package is not installed"
done

# The service manager, or its stand-in.
mkdir -p "$work/bin"
if [ -d /run/systemd/system ]; then
  ln -s "$(command -v systemctl)" "$work/bin/systemctl"
else
  cat >"$work/bin/systemctl" <<'STANDIN'
#!/usr/bin/env bash
# systemctl start|stop korva-modemsim, played as the unit would run it.
set -euo pipefail
unit=/usr/lib/systemd/system/korva-modemsim.service
pidfile=/run/korva-recipes-modemsim.pid
case "$1 ${2%.service}" in
  "start korva-modemsim")
    install -d -o nobody -g dialout -m 0755 /run/korva-modemsim
    as_unit() { (cd / && exec setpriv --reuid=nobody --regid=dialout --clear-groups "$@"); }
    while read -r command; do
      # shellcheck disable=SC2086 # the unit's command lines are words
      as_unit ${command//%t//run}
    done < <(sed -n 's/^ExecStartPre=//p' "$unit")
    command=$(sed -n 's/^ExecStart=//p' "$unit")
    # shellcheck disable=SC2086
    as_unit ${command//%t//run} </dev/null >/run/korva-recipes-modemsim.out 2>&1 &
    echo $! >"$pidfile"
    until grep -q '^ready ' /run/korva-recipes-modemsim.out; do
      kill -0 "$(cat "$pidfile")" 2>/dev/null || { cat /run/korva-recipes-modemsim.out; exit 1; }
      sleep 0.05
    done ;;
  "stop korva-modemsim")
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -rf /run/korva-modemsim "$pidfile" /run/korva-recipes-modemsim.out ;;
  *) echo "systemctl stand-in: $* is not played" >&2; exit 1 ;;
esac
STANDIN
  chmod 755 "$work/bin/systemctl"
fi
export PATH="$work/bin:$PATH"

# The service: korva-host by whoever runs it (root, then the operator), the call by the same.
bash -e -c "$(recipe service-start)" >"$work/service-start.out" 2>&1 || fail "recipe service-start"
for who in root "$operator"; do
  run=(env)
  [ "$who" = root ] || run=(runuser -u "$who" -- env "PATH=$PATH")
  rm -f "$work/host.in"
  mkfifo -m 0666 "$work/host.in"
  out="$work/service-host-$who.out"
  : >"$out"
  chmod 666 "$out"
  "${run[@]}" KORVA_TIME_SCALE="$KORVA_TIME_SCALE" KORVA_MUTEX_NAMESPACE="${KORVA_MUTEX_NAMESPACE}${who}_" \
    bash -e -c "$(recipe service-host)" <"$work/host.in" >"$out" 2>&1 &
  host_pid=$!
  exec 3>"$work/host.in"
  echo "status" >&3
  cold_started() { grep -q 'cold start: result 0' "$out"; }
  wait_until cold_started || fail "$who: korva-host did not cold-start on the service's modems"
  "${run[@]}" bash -e -c "$(recipe service-call)" >"$work/service-call-$who.out" 2>&1 ||
    fail "$who: recipe service-call"
  called() { grep -q 'incoming call for VPI 3 PLC 17' "$out"; }
  wait_until called || fail "$who: korva-host did not announce the call from PLC 17"
  printf 'dial 1\nhangup @dial\nstop\n' >&3
  exec 3>&-
  status=0
  wait "$host_pid" || status=$?
  host_pid=""
  [ "$status" -eq 0 ] || fail "$who: korva-host ended with $status"
  for said in "dial 1: status 0 (done)" "stop: the driver has stopped"; do
    grep -qF -- "$said" "$out" || fail "$who: korva-host did not say: $said"
  done
done
bash -e -c "$(recipe service-stop)" >"$work/service-stop.out" 2>&1 || fail "recipe service-stop"
[ ! -e /run/korva-modemsim ] || fail "the service's runtime directory is still there"

# The pseudo-terminal: each user's recipe in a temporary directory of its own; nothing of it
# may be running afterwards, and the directory is left empty.
for who in root "$operator"; do
  mine="$work/pty-$who"
  install -d -o "$who" -m 0700 "$mine"
  run=(env)
  [ "$who" = root ] || run=(runuser -u "$who" --)
  out="$work/pty-$who.out"
  printf 'dial 1\nstop\n' >"$work/pty.in"
  "${run[@]}" env TMPDIR="$mine" KORVA_TIME_SCALE="$KORVA_TIME_SCALE" \
    KORVA_MUTEX_NAMESPACE="${KORVA_MUTEX_NAMESPACE}${who}_" bash -e -c "$(recipe pty)" \
    <"$work/pty.in" >"$out" 2>&1 || fail "$who: recipe pty"
  grep -qF 'ATH0^M' "$out" || fail "$who: the modem's end did not see the driver's commands"
  grep -q 'cold start: result 0' "$out" || fail "$who: korva-host did not cold-start on the pty"
  ! pgrep -f "$mine" >"$work/left-$who.txt" || fail "$who: the pty recipe left running: $(cat "$work/left-$who.txt")"
  [ -z "$(ls -A "$mine")" ] || fail "$who: the pty recipe left files: $(ls -A "$mine")"
done

dpkg -P korva-dev korva libkorva0 >/dev/null
echo "README recipes: install, package, service (root and dialout), pty (root and dialout) ran as written"
