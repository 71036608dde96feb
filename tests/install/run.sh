#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks what lands there and
# builds a C consumer (pkg-config) and a C++ consumer (find_package) against it.
#   run.sh BUILD_DIR LIBDIR INCLUDEDIR CMAKE CC CXX WITH_TOOL [EXTRA_FLAGS]
set -euo pipefail
build=$1 libdir=$2 includedir=$3 cmake=$4 cc=$5 cxx=$6 with_tool=$7 flags=${8:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

lib=$prefix/$libdir
[ "$(readlink "$lib/libquenlith-mdns.so")" = libquenlith-mdns.so.1 ] || fail "libquenlith-mdns.so does not link to .so.1"
[ "$(readlink "$lib/libquenlith-mdns.so.1")" = libquenlith-mdns.so.1.4.0 ] || fail "libquenlith-mdns.so.1 does not link to .so.1.4.0"
[ -f "$lib/libquenlith-mdns.so.1.4.0" ] || fail "libquenlith-mdns.so.1.4.0 missing"
readelf -d "$lib/libquenlith-mdns.so.1.4.0" | grep -q 'SONAME.*\[libquenlith-mdns\.so\.1\]' || fail "SONAME is not libquenlith-mdns.so.1"
cmp -s "$here/../../mdns/include/mdns.h" "$prefix/$includedir/quenlith-mdns/mdns.h" || fail "mdns.h not installed under $includedir/quenlith-mdns"
[ -f "$lib/cmake/quenlith-mdns/quenlith-mdns-config.cmake" ] || fail "CMake package config missing"
[ -f "$lib/cmake/quenlith-mdns/quenlith-mdns-config-version.cmake" ] || fail "CMake package version file missing"

if [ "$with_tool" = 1 ]; then
  [ -x "$prefix/bin/quenlith" ] || fail "bin/quenlith missing"
  # Run without any library path: the installed tool must find the installed library.
  [ "$(env -u LD_LIBRARY_PATH "$prefix/bin/quenlith" --version)" = 1.4.0 ] || fail "installed quenlith does not run"
  loaded=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/quenlith" | awk '/libquenlith-mdns/ {print $3}')
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib/libquenlith-mdns.so.1")" ] ||
    fail "installed quenlith loads '$loaded', not the installed library"
fi

# C consumer through pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion quenlith-mdns)" = 1.4.0 ] || fail "pkg-config reports the wrong version"
[ "$(pkg-config --variable=prefix quenlith-mdns)" = "$prefix" ] || fail "pkg-config prefix is not the install prefix"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $flags "$here/consumer.c" -o "$work/c_consumer" \
  $(pkg-config --cflags --libs quenlith-mdns) || fail "the C consumer does not build with pkg-config"
LD_LIBRARY_PATH=$lib "$work/c_consumer" || fail "the C consumer failed"

# C++ consumer through find_package.
"$cmake" -S "$here/consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" >"$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; fail "find_package(quenlith-mdns 1.4) failed"; }
"$cmake" --build "$work/cxx" >>"$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; fail "the C++ consumer does not build"; }
"$work/cxx/cxx_consumer" || fail "the C++ consumer failed"

# The version file refuses another major version.
if "$cmake" -S "$here/consumer" -B "$work/cxx2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQMDNS_WANT_VERSION=2 >"$work/cxx2.log" 2>&1; then
  fail "find_package(quenlith-mdns 2) succeeded against 1.4.0"
fi
echo "install test: library, header, tool, pkg-config and CMake package all work from $prefix"
