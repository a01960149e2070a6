#!/usr/bin/env bash
# korva-modemsim.service as configured passes systemd-analyze verify without a word: no unknown
# or misspelt setting (systemd would only ignore it, and with it a piece of the sandbox), and a
# command line that names a program. The unit's program is this build's, since the configured
# one is not installed yet.
#
# Usage: verify_unit.sh UNIT PROGRAM
set -euo pipefail

unit=$1
program=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/korva-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT

sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" >"$work/korva-modemsim.service"
grep -q "^ExecStart=$program --service " "$work/korva-modemsim.service" ||
  { echo "FAILED: the unit does not run korva-modemsim --service"; exit 1; }
status=0
systemd-analyze verify --man=no "$work/korva-modemsim.service" >"$work/verify.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/verify.out" ]; then
  cat "$work/verify.out"
  echo "FAILED: systemd-analyze verify (status $status)"
  exit 1
fi
echo "korva-modemsim.service: verified"
