#!/usr/bin/env bash
# korva-host as a person uses it: commands arrive one at a time on a pipe that stays open, with
# the driver on korva-modemsim's simulated modems. An incoming call is announced when the
# driver hands it over, while the console waits for the next command; "check" reports the
# running driver's own ports as open by it, and leaves them to it.
#
# Usage: host_live.sh BIN_DIR EXAMPLES_DIR   (KORVA_TIME_SCALE: default 0.2)
set -euo pipefail

bin=$1
examples=$2
# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"
# As in modemsim_host.sh: the driver and the modems talk across processes over TCP.
export KORVA_TIME_SCALE=${KORVA_TIME_SCALE:-0.2}

said() { grep -qF -- "$1" "$work/host.out"; }
expect() { said "$1" || fail "korva-host did not say: $1"; }

"$bin/korva-modemsim" --map "$work/map" --control "$work/control" "$examples/modemsim.conf" \
  </dev/null >"$work/modemsim.out" 2>&1 &
background+=($!)
wait_until grep -q '^ready ' "$work/modemsim.out" || fail "korva-modemsim did not get ready"

mkfifo "$work/input"
KORVA_DEVICE_DIR="$work/map" ZUNPRO_LOG="$work/driver.log" \
  "$bin/korva-host" --dir "$examples" --gates "$examples/KORVA03.gates" \
  <"$work/input" >"$work/host.out" 2>&1 &
host_pid=$!
background+=("$host_pid")
exec 3>"$work/input"
wait_until said "cold start: result 0" || fail "no cold start"

# The running driver's ports: reported as its own, not probed.
echo "check => 0" >&3
wait_until said "check: " || fail "check did not finish"
for com in 1 2 3 4; do expect "COM$com: open by this driver"; done
expect "check: all well"
! said "FAILED" || fail "check did not give 0"

# A station calls while the console waits for a command: the call is announced without any
# further input.
echo "call 5551002 204" >"$work/control"
wait_until said "incoming call for VPI 3 PLC 17" ||
  fail "the incoming call was not announced while the console waited"

# The ports still serve the driver after the check: the call is used and ended, and a dial works.
echo "send @call hello => 0" >&3
echo "hangup @call => 0" >&3
echo "dial 1 => 0" >&3
echo "hangup @dial => 0" >&3
echo "stop" >&3
exec 3>&-
status=0
wait "$host_pid" || status=$?
[ "$status" -eq 0 ] || fail "korva-host ended with $status"
expect "dial 1: status 0 (done)"
expect "stop: the driver has stopped"
echo "quit" >"$work/control"
echo "korva-host live console over korva-modemsim: all checks passed"
