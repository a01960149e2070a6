#!/usr/bin/env bash
# korva-host --check and the console's "check": the initialisation file's complaints and, for
# every port it defines, the map entry, the device, the lock file and whether the port opens,
# without a word to any modem and without taking a lock it does not give back.
#
# Usage: host_check.sh BIN_DIR
set -euo pipefail

bin=$1
# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

# Two pseudo-terminals play the ports, their names in ptys.txt; whatever reaches the modem end
# of the first is written to modem-bytes-0.out, which must stay empty: a check says nothing to a
# modem (the second, modem-bytes-1.out, also serves a running driver below).
python3 -u -c '
import os, select, sys, time
ptys = [os.openpty() for _ in range(2)]
with open(sys.argv[2] + ".new", "w") as names:
    names.write(" ".join(os.ttyname(slave) for _, slave in ptys) + "\n")
os.rename(sys.argv[2] + ".new", sys.argv[2])  # whole, so that it is never read half-written
# The terminal ends are closed: a check reports a port that another process holds open. A modem
# end whose terminal end nobody holds reads as an error at once, again and again, so a round
# that brought only errors pauses.
for _, slave in ptys:
    os.close(slave)
heard = {master: open("%s-%d.out" % (sys.argv[1], i), "ab", buffering=0)
         for i, (master, _) in enumerate(ptys)}
while True:
    errors = 0
    for master in select.select(list(heard), [], [])[0]:
        try:
            heard[master].write(os.read(master, 4096))
        except OSError:
            errors += 1
    if errors:
        time.sleep(0.02)
' "$work/modem-bytes" "$work/ptys.txt" &
background+=($!)
wait_until test -s "$work/ptys.txt" || fail "no pseudo-terminals"
read -r pty_a pty_b <"$work/ptys.txt"
# A process that stays alive as long as the script: the owner of a lock that is not stale.
sleep 3600 &
owner=$!
background+=("$owner")

map="$work/map"
locks="$work/locks"
mkdir "$map" "$locks"
export KORVA_LOCK_DIR="$locks"
lock_a="$locks/LCK..${pty_a##*/}"
com1='COM 1 = O 2400 , N , 8 , 1'
com2='COM 2 = IO 9600 , N , 8 , 1'

# A case: name | lines of the file (\n between) | map entries (COMn=target, COMn:url; a target
# "-" is a dangling link) | lock file for the first pty (pid or -) | exit code | beginnings of
# lines that the output must hold (; between).
cases=(
  "good|$com1\n$com2|COM1=$pty_a COM2=$pty_b|-|0|COM1: map entry $map/COM1 -> $pty_a;COM1: lock file $lock_a;COM1: opens;COM2: opens;check: all well"
  "missing map entry|$com1\n$com2|COM1=$pty_a|-|1|COM1: opens;COM2: does not open: $map/COM2: no entry for COM2 in the device map;check: 1 problem"
  "dangling link|$com1|COM1=-|-|1|COM1: map entry $map/COM1 -> $work/gone (dangling link);COM1: does not open: $map/COM1: No such file or directory"
  "locked port|$com1\n$com2|COM1=$pty_a COM2=$pty_b|$owner|1|COM1: lock file $lock_a;COM1: in use: $pty_a: locked by process $owner \"sleep\" ($lock_a);COM2: opens;check: 1 problem"
  "bad key|$com1\nBOGUS_KEY = 1|COM1=$pty_a|-|1|file: KORVA03.INT;complaint: KORVA> ReadIntFile() illegal line 2 ('BOGUS_KEY = 1\\n')in 'KORVA03.INT';COM1: opens;check: 1 problem"
  "bad value|$com1\nMODEM_RESET_MIN = 99999999|COM1=$pty_a|-|1|complaint: KORVA> ReadInitFile() MODEM_RESET_MIN above 71582788 on line 2 in 'KORVA03.INT';check: 1 problem"
  "network port|$com1|COM1:rfc2217://127.0.0.1:1|-|1|COM1: map entry $map/COM1 -> rfc2217://127.0.0.1:1;COM1: device rfc2217://127.0.0.1:1 (network port, no lock file);COM1: does not open: rfc2217://127.0.0.1:1: no connection"
  "no file|-|COM1=$pty_a|-|1|complaint: KORVA> ColdStart() Warning, no initfile found;ports: none defined"
)

# Sets the case's directory, map and lock up.
prepare() {
  local dir=$1 lines=$2 entries=$3 lock=$4 entry
  rm -rf "$dir" "${map:?}"/* "${locks:?}"/*
  mkdir "$dir"
  [ "$lines" = - ] || printf '%b\n' "$lines" >"$dir/KORVA03.INT"
  for entry in $entries; do
    case "$entry" in
      *=-) ln -s "$work/gone" "$map/${entry%%=*}" ;;
      *=*) ln -s "${entry#*=}" "$map/${entry%%=*}" ;;
      *:*) echo "${entry#*:}" >"$map/${entry%%:*}" ;;
    esac
  done
  [ "$lock" = - ] || printf '%10d\n' "$lock" >"$lock_a"
}

# The output holds a line that begins with each expected one; the lock directory holds what it
# held before: nothing, or the lock file (default: the first pty's) of the process given.
judge() {
  local what=$1 out=$2 expected=$3 lock=$4 lock_file=${5:-$lock_a} line
  local -a lines
  IFS=';' read -ra lines <<<"$expected"
  for line in "${lines[@]}"; do
    WANT=$line awk 'index($0, ENVIRON["WANT"]) == 1 { found = 1 } END { exit !found }' "$out" ||
      fail "$what: did not say: $line"
  done
  if [ "$lock" = - ]; then
    [ -z "$(ls -A "$locks")" ] || fail "$what: left a lock behind: $(ls "$locks")"
  else
    [ "$(cat "$lock_file")" = "$(printf '%10d' "$lock")" ] || fail "$what: the owner's lock changed"
  fi
}

for entry in "${cases[@]}"; do
  IFS='|' read -r name lines entries lock code expected <<<"$entry"
  dir="$work/${name// /-}"

  # korva-host --check: the file read by a cold start without service, then the ports.
  prepare "$dir" "$lines" "$entries" "$lock"
  status=0
  KORVA_DEVICE_DIR="$map" ZUNPRO_LOG="$work/check.log" timeout "$PATIENCE" \
    "$bin/korva-host" --dir "$dir" --check </dev/null >"$work/check.out" 2>&1 || status=$?
  [ "$status" -eq "$code" ] || fail "$name: --check ended with $status, expected $code"
  judge "$name (--check)" "$work/check.out" "$expected" "$lock"
  ! grep -q 'cold start: result\|InitPortsAndModems\|Task() thread' "$work/check.out" "$work/check.log" ||
    fail "$name: --check started the service"

  # "check" at the console of a driver started without service: the same lines, the same
  # verdict as its status.
  prepare "$dir" "$lines" "$entries" "$lock"
  KORVA_DEVICE_DIR="$map" ZUNPRO_LOG="$work/console.log" timeout "$PATIENCE" \
    "$bin/korva-host" --dir "$dir" --no-service >"$work/console.out" 2>&1 <<COMMANDS ||
check => $code
quit
COMMANDS
    fail "$name: the console's check did not give $code"
  judge "$name (console)" "$work/console.out" "$expected" "$lock"
  rm -f "$work/check.log" "$work/console.log"
done

# Without a map, COMn is /dev/ttyS<n-1>, locked as LCK..ttyS<n-1> when it exists (COM32: a
# port the machine most likely does not have, so that no real line is touched).
prepare "$work/no-map" 'COM 32 = O 2400 , N , 8 , 1' "" -
status=0
env -u KORVA_DEVICE_DIR "$bin/korva-host" --dir "$work/no-map" --check </dev/null \
  >"$work/no-map.out" 2>&1 || status=$?
expected="COM32: no device map (KORVA_DEVICE_DIR): /dev/ttyS31"
if [ -e /dev/ttyS31 ]; then
  expected+=";COM32: lock file $locks/LCK..ttyS31"
else
  expected+=";COM32: does not open: /dev/ttyS31: No such file or directory;check: 1 problem"
  [ "$status" -eq 1 ] || fail "no map: --check ended with $status, expected 1"
fi
judge "no map" "$work/no-map.out" "$expected" -

# A driver that runs and holds its port: another process's check reports the port in use and
# leaves it, lock and all, to the driver; the driver's own check reports it as its own.
mkdir "$work/running"
printf '%s\n' "$com1" >"$work/running/KORVA03.INT"
rm -rf "${map:?}"/* "${locks:?}"/*
ln -s "$pty_b" "$map/COM1"
lock_b="$locks/LCK..${pty_b##*/}"
mkfifo "$work/running.in"
KORVA_DEVICE_DIR="$map" KORVA_TIME_SCALE=0.02 "$bin/korva-host" --dir "$work/running" \
  <"$work/running.in" >"$work/running.out" 2>&1 &
running=$!
background+=("$running")
exec 3>"$work/running.in"
wait_until grep -q "cold start: result 0" "$work/running.out" || fail "the running driver did not start"
[ "$(cat "$lock_b")" = "$(printf '%10d' "$running")" ] || fail "the running driver holds no lock"
status=0
KORVA_DEVICE_DIR="$map" "$bin/korva-host" --dir "$work/running" --check </dev/null \
  >"$work/other.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a port held by a running driver: --check ended with $status, expected 1"
judge "held by a running driver" "$work/other.out" \
  "COM1: in use: $pty_b: held open by process $running \"korva-host\";check: 1 problem" "$running" "$lock_b"
echo "check => 0" >&3
wait_until grep -q "^check: " "$work/running.out" || fail "the running driver's check did not end"
judge "the running driver's own check" "$work/running.out" \
  "COM1: open by this driver;check: all well" "$running" "$lock_b"
echo "stop" >&3
exec 3>&-
status=0
wait "$running" || status=$?
[ "$status" -eq 0 ] || fail "the running driver ended with $status"

[ ! -s "$work/modem-bytes-0.out" ] ||
  fail "a check wrote to a modem: $(cat -v "$work/modem-bytes-0.out")"
echo "korva-host check: all checks passed"
