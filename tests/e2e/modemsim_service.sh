#!/usr/bin/env bash
# korva-modemsim's command line, and korva-modemsim as a service: --help and a wrong option; with
# --service it keeps serving when standard input ends (a service manager gives it /dev/null),
# and a termination signal ends it with status 0 and its map entries removed.
#
# Usage: modemsim_service.sh BIN_DIR EXAMPLES_DIR
set -euo pipefail

bin=$1
examples=$2
# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"
sim_pid=""

# The usage: asked for, on standard output with status 0; after a mistake, on standard error
# with status 2.
#   status  usage on  arguments
usage_cases=(
  "0        out       --help"
  "2        err       --no-such-option"
  "2        err       --map"
  "2        err"
)
for case in "${usage_cases[@]}"; do
  read -r want where args <<<"$case"
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  "$bin/korva-modemsim" $args >"$work/usage.out" 2>"$work/usage.err" </dev/null || status=$?
  [ "$status" -eq "$want" ] || fail "korva-modemsim $args: status $status, not $want"
  other=err
  [ "$where" = out ] || other=out
  grep -q '^usage: korva-modemsim' "$work/usage.$where" ||
    fail "korva-modemsim $args: no usage on standard $where"
  [ ! -s "$work/usage.$other" ] || fail "korva-modemsim $args: something on standard $other"
done
rm -f "$work"/usage.*

sim_ready() { grep -q '^ready ' "$work/modemsim.out"; }
input_ended_or_gone() {
  grep -q '^input ended' "$work/modemsim.out" || ! kill -0 "$sim_pid" 2>/dev/null
}
sim_gone() { ! kill -0 "$sim_pid" 2>/dev/null; }

# The modem behind a map entry answers AT with OK over its network serial port.
modem_answers() {
  local port
  port=$(sed -n 's|^rfc2217://127.0.0.1:\([0-9]*\)$|\1|p' "$1")
  [ -n "$port" ] || return 1
  python3 - "$port" "$PATIENCE" <<'PY'
import socket, sys
link = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=float(sys.argv[2]))
link.sendall(b"AT\r")
received = b""
while b"OK\r\n" not in received:
    more = link.recv(256)
    if not more:
        sys.exit(1)
    received += more
PY
}

# The modem profiles: listed with their manuals; a bank's "profile" statement; an unknown key or a
# profile for no modem is refused with the keys it could have been.
"$bin/korva-modemsim" --profiles >"$work/profiles.out" </dev/null ||
  fail "korva-modemsim --profiles failed"
for key in generic usr-courier rockwell-v90 westermo-td34 siemens-mc35i; do
  grep -q "^$key .*" "$work/profiles.out" || fail "--profiles does not list $key"
done
grep -q 'manual: U.S. Robotics Courier' "$work/profiles.out" || fail "--profiles shows no manuals"
printf 'modem COM1 201 0\nprofile COM1 no-such-modem\n' >"$work/unknown.conf"
printf 'profile COM1 usr-courier\nmodem COM1 201 0\n' >"$work/early.conf"
for conf in unknown early; do
  status=0
  "$bin/korva-modemsim" "$work/$conf.conf" </dev/null >/dev/null 2>"$work/$conf.err" || status=$?
  [ "$status" -eq 2 ] || fail "$conf.conf: status $status, not 2"
  grep -q "$conf.conf:[12]: .*generic westermo-td34" "$work/$conf.err" &&
    grep -q "siemens-mc35i" "$work/$conf.err" || fail "$conf.conf: the known keys are not listed"
done
grep -q "unknown profile no-such-modem" "$work/unknown.err" || fail "no word of the unknown key"
rm -f "$work"/unknown.* "$work"/early.*

# A modem with a profile speaks it: the Courier's NO DIAL TONE at X4 and BLACKLISTED as NO CARRIER
# (it has no blacklist codes), where the generic modem next to it says NO DIALTONE.
cat >"$work/profiles.conf" <<'CONF'
modem COM1 201 0
profile COM1 usr-courier
modem COM2 202 0
outcome 666 nodialtone 10
outcome 667 blacklisted 10
CONF
"$bin/korva-modemsim" --service --map "$work/profiles-map" "$work/profiles.conf" \
  </dev/null >"$work/modemsim.out" 2>&1 &
sim_pid=$!
background+=("$sim_pid")
wait_until sim_ready || fail "korva-modemsim with profiles did not get ready"
# The modem behind map entry $1 answers the line $2 with a reply ending in $3.
modem_replies() {
  local port
  port=$(sed -n 's|^rfc2217://127.0.0.1:\([0-9]*\)$|\1|p' "$1")
  [ -n "$port" ] || return 1
  python3 - "$port" "$PATIENCE" "$2" "$3" <<'PY'
import socket, sys
link = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=float(sys.argv[2]))
link.sendall(sys.argv[3].encode() + b"\r")
want = b"\r\n" + sys.argv[4].encode() + b"\r\n"
received = b""
while not received.endswith(want):
    more = link.recv(256)
    if not more:
        sys.exit("got %r" % received)
    received += more
PY
}
modem_replies "$work/profiles-map/COM1" ATX4DT666 "NO DIAL TONE" ||
  fail "the Courier profile's COM1 does not say NO DIAL TONE"
modem_replies "$work/profiles-map/COM1" ATDT667 "NO CARRIER" ||
  fail "the Courier profile's COM1 does not turn BLACKLISTED into NO CARRIER"
modem_replies "$work/profiles-map/COM2" ATX4DT666 "NO DIALTONE" ||
  fail "the generic COM2 does not say NO DIALTONE"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

# Standard input at its end from the start, as under a service manager; each way of stopping a
# service in turn.
for signal in TERM INT; do
  map="$work/map-$signal"
  : >"$work/modemsim.out"
  "$bin/korva-modemsim" --service --map "$map" "$examples/modemsim.conf" \
    </dev/null >"$work/modemsim.out" 2>&1 &
  sim_pid=$!
  background+=("$sim_pid")
  wait_until sim_ready || fail "korva-modemsim --service did not get ready"
  wait_until input_ended_or_gone || fail "korva-modemsim --service never read its input's end"
  kill -0 "$sim_pid" 2>/dev/null || fail "korva-modemsim --service ended with its input"
  for device in COM1 COM2 COM3 COM4; do
    [ -f "$map/$device" ] || fail "no map entry $device while serving"
  done
  modem_answers "$map/COM3" || fail "the modem of COM3 does not answer after the input ended"

  kill -"$signal" "$sim_pid"
  wait_until sim_gone || fail "korva-modemsim did not end on SIG$signal"
  status=0
  wait "$sim_pid" || status=$?
  sim_pid=""
  [ "$status" -eq 0 ] || fail "korva-modemsim ended with $status on SIG$signal"
  [ ! -e "$map" ] || fail "korva-modemsim left its map behind on SIG$signal: $(ls -A "$map")"
done
echo "korva-modemsim: usage and service mode as documented"
