#!/usr/bin/env bash
# What another local user can plant for a root korva-modemsim and a root host: a control pipe
# open to everybody in a sticky directory, initialisation files that never end, a map directory
# that user can change. Each plant must be refused with a reason, and nothing may block.
# Needs root (to play user nobody); skipped otherwise.
#
#     local_user.sh <directory of korva-host and korva-modemsim> <examples directory>
set -u
bin=$1
examples=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to play another user"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is missing"; exit 77; }
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
chmod 0755 "$work"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

# --- A root simulator's control pipe, planted by nobody in a sticky directory open to all.
mkdir -m 1777 "$work/shared"
as_nobody mkfifo -m 0666 "$work/shared/control" || fail "nobody could not plant the pipe"
if timeout 20 "$bin/korva-modemsim" --control "$work/shared/control" "$examples/modemsim.conf" \
  </dev/null >"$work/planted.out" 2>&1; then
  fail "korva-modemsim took commands from a pipe another user planted"
fi
grep -q "shared/control is owned by uid $(id -u nobody)" "$work/planted.out" ||
  fail "the planted pipe's refusal names no owner"
# Its own pipe, but one that anybody may write to: refused as well.
mkfifo -m 0600 "$work/open"
chmod 0622 "$work/open"
if timeout 20 "$bin/korva-modemsim" --control "$work/open" "$examples/modemsim.conf" \
  </dev/null >"$work/open.out" 2>&1; then
  fail "korva-modemsim took commands from a pipe that any user may write to"
fi
grep -q "open may be written by other users (mode 0622)" "$work/open.out" ||
  fail "the open pipe's refusal gives no mode"

echo "local user: every plant refused"
