# shellcheck shell=bash
# Shared by the end-to-end scripts (sourced): a work directory removed at exit with every process
# the script started in the background (listed in `background`), failing with the outputs, a
# bounded wait.

PATIENCE=60 # real seconds; reached only when something is broken
work=$(mktemp -d "${TMPDIR:-/tmp}/korva-host-e2e.XXXXXX")
export KORVA_MUTEX_NAMESPACE="korva_host_e2e_$$_"
background=()

cleanup() {
  local pid
  for pid in "${background[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
  rm -f /dev/shm/"$KORVA_MUTEX_NAMESPACE"*
}
trap cleanup EXIT

# Prints every file of the work directory whose name ends in .out or .log, and fails.
fail() {
  echo "FAILED: $*"
  local file
  for file in "$work"/*.out "$work"/*.log "$work"/*.err; do
    [ -f "$file" ] && { echo "----- ${file##*/}"; cat "$file"; }
  done
  exit 1
}

# Waits until the command succeeds, at most PATIENCE seconds.
wait_until() {
  local deadline=$((SECONDS + PATIENCE))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# Log lines without their time stamps.
log_texts() { sed -E 's/^[0-9:.]+ //' "$1"; }
