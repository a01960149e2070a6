#!/usr/bin/env bash
# The integrator's first week with local ports, as root and as a user in dialout: Ctrl-C (and
# SIGTERM, SIGHUP) stops the driver and leaves no lock; the port opens again afterwards; --check
# on a port that another program holds says who, and leaves the line's settings as it found
# them; the messages that lead to the fix (stale lock of another user, permission, missing lock
# directory, the system console, a network port that refuses).
#
# Usage: host_ports.sh BIN_DIR. Needs root (it creates the dialout user); exit 77 otherwise.
set -euo pipefail

bin=$1
# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to play a dialout user"; exit 77; }
command -v setpriv >/dev/null && command -v useradd >/dev/null ||
  { echo "skipped: needs setpriv and useradd"; exit 77; }
getent group dialout >/dev/null || { echo "skipped: no dialout group"; exit 77; }
# The system's Python, which the user may run too (not one under root's home).
python=/usr/bin/python3
[ -x "$python" ] || { echo "skipped: needs $python"; exit 77; }

user="korva$$"
useradd --no-create-home --shell /usr/sbin/nologin --groups dialout "$user"
trap 'cleanup; userdel "$user" 2>/dev/null || true' EXIT
chmod 755 "$work"
# Becomes the program as WHO (root, or the user with the user's groups): called in a subshell,
# `( run_as user prog ) &`, so that $! is the program itself.
run_as() {
  local who=$1
  shift
  if [ "$who" = user ]; then
    # The driver's named mutexes are per user: a namespace of the user's own.
    KORVA_MUTEX_NAMESPACE="${KORVA_MUTEX_NAMESPACE}user_" exec setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
  fi
  exec "$@"
}

# One pseudo-terminal plays the serial port: root:dialout, mode 660, like /dev/ttyS0. Its modem
# end is held (and what comes out of it dropped) by a helper; the terminal end is left closed.
python3 -u -c '
import os, select, sys, time
master, slave = os.openpty()
name = os.ttyname(slave)
os.close(slave)
with open(sys.argv[1] + ".new", "w") as out:
    out.write(name + "\n")
os.rename(sys.argv[1] + ".new", sys.argv[1])
while True:
    select.select([master], [], [])
    try:
        os.read(master, 4096)
    except OSError:
        time.sleep(0.02)
' "$work/pty.txt" &
background+=($!)
wait_until test -s "$work/pty.txt" || fail "no pseudo-terminal"
pty=$(cat "$work/pty.txt")
chown root:dialout "$pty"
chmod 660 "$pty"

map="$work/map"
locks="$work/locks"
mkdir "$map" "$locks"
chmod 1777 "$locks" # as /var/lock is: sticky, writable by all
mkdir -m 1777 "$work/shared"
ln -s "$pty" "$map/COM1"
lock="$locks/LCK..${pty##*/}"
export KORVA_DEVICE_DIR="$map" KORVA_LOCK_DIR="$locks" KORVA_TIME_SCALE=0.02
dir="$work/ini"
mkdir "$dir"
printf 'COM 1 = IO 9600 , N , 8 , 1\n' >"$dir/KORVA03.INT"
chmod -R a+rX "$dir" "$map"

# The check as WHO (root, user); its output in check.out; its exit status in $status.
check() {
  status=0
  (run_as "$1" "$bin/korva-host" --dir "$dir" --check) </dev/null >"$work/check.out" 2>&1 ||
    status=$?
}
# The check's output holds a line that begins with $1.
said() {
  WANT=$1 awk 'index($0, ENVIRON["WANT"]) == 1 { found = 1 } END { exit !found }' "$work/check.out"
}

# --- Ctrl-C, SIGTERM, SIGHUP: the driver stops, the lock goes, the port opens again -----------
for round in "user INT" "root TERM" "user HUP" "root INT"; do
  read -r who signal <<<"$round"
  rm -f "$work/host.in"
  mkfifo "$work/host.in"
  chmod 666 "$work/host.in"
  (run_as "$who" "$bin/korva-host" --dir "$dir") <"$work/host.in" >"$work/host.out" 2>&1 &
  host=$!
  background+=("$host")
  exec 3>"$work/host.in" # korva-host waits for commands
  wait_until grep -q "cold start: result 0" "$work/host.out" || fail "$round: no cold start"
  wait_until test -s "$lock" || fail "$round: the port was not taken"
  [ "$(cat "$lock")" = "$(printf '%10d' "$host")" ] || fail "$round: the lock is not the host's"
  kill -s "$signal" "$host"
  status=0
  wait "$host" || status=$?
  exec 3>&-
  [ "$status" -eq $((128 + $(kill -l "$signal"))) ] || fail "$round: ended with $status"
  grep -q "korva-host: SIG$signal: stopping the driver" "$work/host.out" ||
    fail "$round: did not say it stops"
  grep -q "Task() thread exiting" "$work/host.out" || fail "$round: the driver was not stopped"
  [ ! -e "$lock" ] || fail "$round: the lock file stayed"
  # The reopen: TIOCEXCL was cleared at the close, so the user's open is not refused as busy.
  check user
  said "COM1: opens" && [ "$status" -eq 0 ] || fail "$round: the port did not open again"
  check root
  said "COM1: opens" || fail "$round: the port did not open again for root"
done

# --- --check on a port another program holds: who holds it, and the line left as it was ------
# A holder: opens the port, puts it in cooked mode with some settings of its own, optionally
# takes it exclusively, and waits.
hold() {
  local who=$1 exclusive=$2 ready="$work/shared/holder.ready"
  rm -f "$ready"
  (run_as "$who" "$python" -c '
import fcntl, os, sys, termios, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
attrs = termios.tcgetattr(fd)
attrs[1] |= termios.OPOST
attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG
termios.tcsetattr(fd, termios.TCSANOW, attrs)
if sys.argv[2] == "1":
    fcntl.ioctl(fd, termios.TIOCEXCL)
open(sys.argv[3], "w").close()
time.sleep(3600)
' "$pty" "$exclusive" "$ready") &
  holder=$!
  background+=("$holder")
  wait_until test -e "$ready" || fail "the holder did not start"
}
# Each case: who holds | exclusively | who checks | what the check must say.
held_cases=(
  "root|0|root|COM1: in use: $pty: held open by process PID \"python3\""
  "user|0|user|COM1: in use: $pty: held open by process PID \"python3\""
  "root|1|user|COM1: in use: $pty: in use by another program (it holds the port exclusively)"
  "root|1|root|COM1: in use: $pty: held open by process PID \"python3\""
)
for entry in "${held_cases[@]}"; do
  IFS='|' read -r holder_who exclusive checker expected <<<"$entry"
  hold "$holder_who" "$exclusive"
  before=$(stty -g -F "$pty")
  check "$checker"
  after=$(stty -g -F "$pty")
  expected=${expected//PID/$holder}
  said "$expected" || fail "$entry: did not say: $expected"
  said "check: 1 problem" && [ "$status" -eq 1 ] || fail "$entry: said all well ($status)"
  [ "$before" = "$after" ] || fail "$entry: the line changed: $before -> $after"
  [ ! -e "$lock" ] || fail "$entry: a lock stayed"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  # A pseudo-terminal keeps TIOCEXCL after the holder's end (the fault the driver avoids).
  [ "$exclusive" = 0 ] || "$python" -c '
import fcntl, os, sys, termios
fcntl.ioctl(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY), termios.TIOCNXCL)' "$pty"
done
# A holder the user cannot see (root's, not exclusive): the check opens the port, and gives it
# back with the holder's settings.
hold root 0
before=$(stty -g -F "$pty")
check user
after=$(stty -g -F "$pty")
said "COM1: opens" || fail "the port held by root, not seen by the user, did not open"
[ "$before" = "$after" ] || fail "the check changed the line: $before -> $after"
kill "$holder"
wait "$holder" 2>/dev/null || true

# --- The messages ------------------------------------------------------------------------------
# A stale lock of root's in the sticky lock directory: the user may not remove it.
sh -c 'exit 0' &
dead=$!
wait "$dead"
printf '%10d\n' "$dead" >"$lock"
check user
said "COM1: does not open: $pty: stale lock $lock: process $dead has ended, but the file (owner root) cannot be removed by this user (Operation not permitted); remove it: sudo rm $lock" ||
  fail "the stale lock was not named"
check root # root takes it over
said "COM1: opens" || fail "root did not take the stale lock over"
[ ! -e "$lock" ] || fail "root's check left the lock"

# A live lock: the program's name.
sleep 3600 &
sleeper=$!
background+=("$sleeper")
printf '%10d\n' "$sleeper" >"$lock"
check user
said "COM1: in use: $pty: locked by process $sleeper \"sleep\" ($lock)" || fail "no program name"
rm -f "$lock"

# The device's permissions: who may open it, and that users of serial ports join dialout.
chown root:root "$pty"
chmod 600 "$pty"
check user
said "COM1: does not open: $pty: Permission denied (owner root, group root, mode crw-------); its group may not open it; users of serial ports join dialout" ||
  fail "permission denied without the remedy"
chown root:dialout "$pty"
chmod 660 "$pty"

# A misspelt lock directory is an error, not an open without a lock.
KORVA_LOCK_DIR="$work/lcoks" check user
said "COM1: does not open: $pty: the lock directory $work/lcoks does not exist" ||
  fail "a missing lock directory was not refused"

# The system console is never opened, by root either.
ln -sfn /dev/console "$map/COM1"
check root
said "COM1: does not open: /dev/console: the system console, never opened as a port" ||
  fail "the console was not refused"
ln -sfn "$pty" "$map/COM1"

# A network port where nothing listens: refused, at once, not a time-out.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rm "$map/COM1"
echo "rfc2217://127.0.0.1:$port" >"$map/COM1"
chmod a+r "$map/COM1"
check user
said "COM1: does not open: rfc2217://127.0.0.1:$port: no connection: refused" ||
  fail "a refused connection was not told apart"

echo "korva-host ports: all checks passed"
