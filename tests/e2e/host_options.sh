#!/usr/bin/env bash
# korva-host's command line and the console commands that need no modems: options refused with
# usage on standard error and exit code 2, --help on standard output; "stop" after --no-service;
# "status" adds no lines of its own to the driver's log.
#
# Usage: host_options.sh BIN_DIR
set -euo pipefail

bin=$1
# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

host() { "$bin/korva-host" "$@"; }

# ---------------------------------------------------------------------------------------------
# Options. A case: arguments | exit code | where the usage goes | text the other stream or the
# usage's stream must hold besides. Refused options never get as far as loading the driver, so
# nothing but the usage and the reason is written.
mkdir "$work/empty"
cases=(
  "--help|0|stdout|"
  "-h|0|stdout|"
  "--vpi abc|2|stderr|--vpi: 'abc' is not a VPI number"
  "--vpi 3x|2|stderr|--vpi: '3x' is not a VPI number"
  "--vpi -3|2|stderr|--vpi: '-3' is not a VPI number"
  "--vpi 0|2|stderr|--vpi: '0' is not a VPI number"
  "--vpi 256|2|stderr|--vpi: '256' is not a VPI number"
  "--vpi 4294967299|2|stderr|--vpi: '4294967299' is not a VPI number"
  "--vpi|2|stderr|--vpi needs a value"
  "--gates|2|stderr|--gates needs a value"
  "--bogus|2|stderr|unknown option '--bogus'"
  "--no-service extra|2|stderr|unknown option 'extra'"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r arguments code stream text <<<"$entry"
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  host $arguments </dev/null >"$work/case.stdout" 2>"$work/case.stderr" || status=$?
  [ "$status" -eq "$code" ] || fail "korva-host $arguments: exit $status, expected $code"
  other=stderr
  [ "$stream" = stderr ] && other=stdout
  grep -q '^usage: korva-host' "$work/case.$stream" ||
    fail "korva-host $arguments: no usage on $stream: $(cat "$work/case.$stream")"
  [ ! -s "$work/case.$other" ] ||
    fail "korva-host $arguments: wrote to $other: $(cat "$work/case.$other")"
  [ -z "$text" ] || grep -qF -- "$text" "$work/case.$stream" ||
    fail "korva-host $arguments: did not say: $text"
done
# Accepted VPI numbers still reach the driver: VPI 7 reads KORVA07.INT.
printf 'COM 9 = O 2400 , N , 8 , 1\n' >"$work/empty/KORVA07.INT"
printf 'status\nquit\n' | host --dir "$work/empty" --vpi 7 --no-service >"$work/vpi.out" 2>&1 ||
  fail "korva-host --vpi 7 ended with $?"
grep -q '^COM9 ' "$work/vpi.out" || fail "--vpi 7 did not read KORVA07.INT"

# ---------------------------------------------------------------------------------------------
# "stop" after --no-service: no supervision thread runs that could ever report the stop, so the
# console must not wait for one.
printf 'COM 1 = O 2400 , N , 8 , 1\nDIAL 1 = ATDT5551001 30\n' >"$work/KORVA03.INT"
status=0
printf 'stop\n' | timeout "$PATIENCE" "$bin/korva-host" --dir "$work" --no-service \
  >"$work/stop.out" 2>&1 || status=$?
[ "$status" -ne 124 ] || fail "stop after --no-service waited for a supervision that never ran"
[ "$status" -eq 0 ] || fail "stop after --no-service: exit $status"
grep -q '^stop: ' "$work/stop.out" || fail "stop said nothing"
! grep -q 'did not stop' "$work/stop.out" || fail "stop after --no-service reported a failure"

# ---------------------------------------------------------------------------------------------
# "status" reads the driver's gates without adding lines of its own to the log: one session that
# only starts, one that also shows the status (defined ports not open, undefined ports), and the
# two logs must be the same.
printf 'quit\n' | ZUNPRO_LOG="$work/quiet.log" host --dir "$work" --no-service >/dev/null 2>&1 ||
  fail "korva-host (quit) ended with $?"
printf 'status\nstatus all\nquit\n' |
  ZUNPRO_LOG="$work/status.log" host --dir "$work" --no-service >"$work/status.out" 2>&1 ||
  fail "korva-host (status) ended with $?"
grep -q '^COM1 .*(not open)' "$work/status.out" || fail "status did not show COM1 as not open"
diff <(log_texts "$work/quiet.log") <(log_texts "$work/status.log") >"$work/status-diff.out" ||
  fail "status added lines to the log"

echo "korva-host options and console: all checks passed"
