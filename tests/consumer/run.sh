#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as an integrator would: what lies
# where, the CMake package (this folder's program), pkg-config (a client driver built with its
# flags), and the installed korva-host, which must find the installed driver without --lib.
#
# Usage: run.sh BUILD_DIR LIBDIR C_COMPILER   (LIBDIR: CMAKE_INSTALL_LIBDIR of the build;
#        CMAKE: the cmake to use, default the one on the path)
set -euo pipefail

build=$1
libdir=$2
cc=$3
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE:-cmake}
export KORVA_MUTEX_NAMESPACE="korva_consumer_$$_"

work=$(mktemp -d "${TMPDIR:-/tmp}/korva-consumer.XXXXXX")
cleanup() {
  rm -rf "$work"
  rm -f /dev/shm/"$KORVA_MUTEX_NAMESPACE"*
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.out" ||
  { cat "$work/install.out"; fail "cmake --install"; }

# What lies where.
for file in include/korva/vpi.h include/korva/korva.h include/korva/zunpro.h \
  include/korva/version.h include/korva/zunpro_host.h bin/korva-host \
  "$libdir/cmake/korva/korvaConfig.cmake" "$libdir/pkgconfig/korva.pc" \
  share/doc/korva/examples/KORVA03.INT share/man/man1/korva-host.1.gz \
  share/man/man1/korva-modemsim.1.gz share/man/man5/korva.int.5.gz \
  lib/systemd/system/korva-modemsim.service etc/korva/modemsim.conf; do
  [ -e "$prefix/$file" ] || fail "$file not installed"
done
version=$(sed -n 's/^#define KORVA_VERSION "\(.*\)"$/\1/p' "$prefix/include/korva/version.h")
major=${version%%.*}
[ -n "$version" ] || fail "no KORVA_VERSION in the installed korva/version.h"
[ -f "$prefix/$libdir/libkorva.so.$version" ] || fail "no $libdir/libkorva.so.$version"
[ "$(readlink "$prefix/$libdir/libkorva.so")" = "libkorva.so.$major" ] ||
  fail "libkorva.so is not a link to libkorva.so.$major"
readelf -d "$prefix/$libdir/libkorva.so.$version" | grep -q "Library soname: \[libkorva.so.$major\]" ||
  fail "libkorva.so.$version has no SONAME libkorva.so.$major"

# The CMake package.
"$cmake" -S "$here" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer.out" 2>&1 ||
  { cat "$work/consumer.out"; fail "configuring the consumer"; }
"$cmake" --build "$work/consumer" >"$work/consumer.out" 2>&1 ||
  { cat "$work/consumer.out"; fail "building the consumer"; }
[ "$("$work/consumer/korva_consumer")" = "korva $version" ] || fail "korva_consumer"

# pkg-config, and a client driver linked with what it gives.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs korva | sed "s/ *$//")
[ "$flags" = "-I$prefix/include -L$prefix/$libdir -lkorva" ] || fail "pkg-config gives '$flags'"
[ "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --modversion korva)" = "$version" ] ||
  fail "pkg-config --modversion"
cat >"$work/client.c" <<'CLIENT'
#include "korva/korva.h"
#include "korva/version.h"
const char* ClientBuiltFor(void) { return KORVA_VERSION; }
int32_t ClientFlush(uint32_t line) { return KORVA_Flush(line); }
CLIENT
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c11 -Wall -Werror -shared -fPIC -o "$work/client.so" "$work/client.c" $flags ||
  fail "a client driver built with pkg-config's flags"
readelf -d "$work/client.so" | grep -q "Shared library: \[libkorva.so.$major\]" ||
  fail "the client driver does not depend on libkorva.so.$major"

# The installed korva-host: its version, and the installed driver found without --lib.
[ "$("$prefix/bin/korva-host" --version)" = "korva-host $version" ] || fail "korva-host --version"
mkdir "$work/run"
echo quit | "$prefix/bin/korva-host" --no-service --dir "$work/run" >"$work/host.out" 2>&1 ||
  { cat "$work/host.out"; fail "the installed korva-host"; }
grep -q "cold start: result 0" "$work/host.out" ||
  { cat "$work/host.out"; fail "the installed korva-host did not cold-start the driver"; }
echo "installed, found and used: korva $version"
