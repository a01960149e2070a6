#!/usr/bin/env bash
# The manual pages as built: each formats without a single warning, nothing was left unfilled,
# and each documents what its program or reader has: every option of a tool's usage, every
# command of its help, every key the initialisation file reader knows.
#
# Usage: check.sh BIN_DIR MAN_DIR SOURCE_DIR
set -euo pipefail

bin=$1
man=$2
source=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/korva-man.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

pages=("$man"/*.[1-9])
[ -e "${pages[0]}" ] || { echo "FAILED: no pages in $man"; exit 1; }
for page in "${pages[@]}"; do
  name=$(basename "$page")
  groff -man -Tutf8 -ww -z "$page" 2>"$work/groff.err" || fail "$name: groff failed"
  [ ! -s "$work/groff.err" ] || fail "$name: groff warns: $(cat "$work/groff.err")"
  ! grep -n '@[A-Za-z_]*@' "$page" || fail "$name: a placeholder was not filled in"
  cmp -s "$page" <(gzip -dc "$page.gz") || fail "$name.gz is not the page"
done

# Is WORD in PAGE's source as a word of its own? Options are written \-\-name there.
documents() {
  local page=$1 word=$2
  grep -qE "(^|[^A-Za-z0-9_-])${word//-/\\\\-}([^A-Za-z0-9_-]|$)" "$man/$page" ||
    grep -qE "(^|[^A-Za-z0-9_-])${word}([^A-Za-z0-9_-]|$)" "$man/$page"
}
# The words of a usage text that are options (--name).
options_of() { grep -oE -- '--[a-z][a-z-]*' "$1" | sort -u; }
# The first word of every indented line of a help text: the commands.
commands_of() { sed -n 's/^  \([a-z][a-z]*\).*/\1/p' "$1" | sort -u; }

# korva-host: the usage (--help) and the console's help.
"$bin/korva-host" --help >"$work/host.usage" || fail "korva-host --help"
mkdir "$work/run"
echo help | KORVA_MUTEX_NAMESPACE="korva_man_$$_" \
  "$bin/korva-host" --no-service --dir "$work/run" >"$work/host.help" 2>/dev/null ||
  fail "korva-host did not answer help"
rm -f /dev/shm/"korva_man_$$_"*
grep -q '^commands:' "$work/host.help" || fail "korva-host's help has no commands"
for option in $(options_of "$work/host.usage"); do
  documents korva-host.1 "$option" || fail "korva-host.1 does not document $option"
done
for command in $(commands_of "$work/host.help"); do
  documents korva-host.1 "$command" || fail "korva-host.1 does not document the command $command"
done

# korva-modemsim: its usage and its commands' help, both ways for the options.
if [ -e "$man/korva-modemsim.1" ]; then
  "$bin/korva-modemsim" --help >"$work/modemsim.usage" || fail "korva-modemsim --help"
  echo help | "$bin/korva-modemsim" "$source/examples/modemsim.conf" >"$work/modemsim.help" ||
    fail "korva-modemsim did not answer help"
  grep -q '^commands:' "$work/modemsim.help" || fail "korva-modemsim's help has no commands"
  for option in $(options_of "$work/modemsim.usage"); do
    documents korva-modemsim.1 "$option" || fail "korva-modemsim.1 does not document $option"
  done
  sed -n '/^\.SH SYNOPSIS/,/^\.SH COMMANDS/s/\\-/-/gp' "$man/korva-modemsim.1" >"$work/modemsim.options"
  for option in $(options_of "$work/modemsim.options"); do
    grep -q -- "$option" "$work/modemsim.usage" ||
      fail "korva-modemsim.1 documents $option, which korva-modemsim does not have"
  done
  for command in $(commands_of "$work/modemsim.help"); do
    documents korva-modemsim.1 "$command" ||
      fail "korva-modemsim.1 does not document the command $command"
  done
fi

# The initialisation file: every key of the reader's statement table.
keys=$(sed -n 's/^ *{"\([A-Z_]*\)[ =%].*/\1/p; s/^ *{"\([A-Z_]*\)",.*/\1/p' \
  "$source/src/initfile/initfile.cpp" | sort -u)
# Both kinds of pattern must have been read, or the loop below would check too little.
for key in COM MODEM_COMMAND_TIMEOUT; do
  grep -qx "$key" <<<"$keys" || fail "the reader's keys were not found: $keys"
done
for key in $keys; do
  documents korva.int.5 "$key" || fail "korva.int.5 does not document $key"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual pages: ${#pages[@]} format cleanly and document their programs"
