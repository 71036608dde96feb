#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# After `cmake --install` into a system prefix and `ldconfig`, the tool and a
# program linked to the library run without any library path; removing the
# files of install_manifest.txt and running ldconfig again leaves nothing
# behind. It all happens in a private mount namespace whose /usr/local is an
# empty tmpfs and whose /etc is an overlay, so the machine's /usr/local and
# ld.so.cache are never touched, whatever else runs at the same time.
#   system_prefix.sh BUILD_DIR LIBDIR CMAKE CC WITH_TOOL [EXTRA_FLAGS]
set -euo pipefail
build=$1 libdir=$2 cmake=$3 cc=$4 with_tool=$5 flags=${6:-}
version=${QMDNS_VERSION:?QMDNS_VERSION must name the project version}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "system prefix test: $*" >&2; exit 1; }
skip() {
  echo "system prefix test: skipped: $*" >&2
  [ "${CI:-}" = true ] && fail "under CI it must run"
  exit 77
}

if [ "${QMDNS_IN_MOUNT_NS:-}" != 1 ]; then
  export QMDNS_IN_MOUNT_NS=1
  if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    exec unshare --mount --propagation private "$0" "$@"
  elif unshare --user --map-root-user --mount true 2>/dev/null; then
    exec unshare --user --map-root-user --mount --propagation private "$0" "$@"
  fi
  skip "no private mount namespace (needs root, or user namespaces)"
fi

work=$(mktemp -d)
mount -t tmpfs tmpfs "$work" || skip "cannot mount a tmpfs"
cleanup() {
  umount /etc 2>/dev/null || true
  umount /usr/local 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rmdir "$work"
}
trap cleanup EXIT
mkdir "$work/upper" "$work/overlay-work"
mount -t tmpfs tmpfs /usr/local || skip "cannot mount a tmpfs on /usr/local"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc ||
  skip "cannot lay an overlay over /etc"

prefix=/usr/local
lib=$prefix/$libdir
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
cp "$build/install_manifest.txt" "$work/manifest"
grep -qvE "^$prefix/" "$work/manifest" && fail "install_manifest.txt lists files outside $prefix"

# A program linked to the library the ordinary way: no rpath, no library path.
export PKG_CONFIG_PATH=$lib/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 $flags "$here/consumer.c" -o "$work/c_consumer" $(pkg-config --cflags --libs quenlith-mdns) ||
  fail "the C consumer does not build against $prefix"

ldconfig
ldconfig -p | grep -F 'libquenlith-mdns.so.1 ' | grep -qF "=> $lib/libquenlith-mdns.so.1" ||
  fail "ldconfig does not list $lib/libquenlith-mdns.so.1 (is $lib in /etc/ld.so.conf?)"
env -u LD_LIBRARY_PATH "$work/c_consumer" >/dev/null || fail "a program linked to the library does not run after ldconfig"
if [ "$with_tool" = 1 ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/quenlith" --help >/dev/null || fail "quenlith --help does not run from $prefix"
  [ "$(env -u LD_LIBRARY_PATH "$prefix/bin/quenlith" --version)" = "$version" ] || fail "quenlith --version is wrong"
  loaded=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/quenlith" | awk '/libquenlith-mdns/ {print $3}')
  [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib/libquenlith-mdns.so.1")" ] ||
    fail "quenlith loads '$loaded', not $lib/libquenlith-mdns.so.1"
  if command -v man >/dev/null && [ -f "$prefix/share/man/man1/quenlith.1" ]; then
    [ "$(env -u MANPATH man -w quenlith)" = "$prefix/share/man/man1/quenlith.1" ] || fail "man does not find quenlith(1)"
  fi
fi

# Remove exactly what was installed, as the uninstall target does; /usr/local
# was empty before, so nothing of the install may stay, and no directory of the
# project's own either.
"$cmake" -DMANIFEST="$work/manifest" -P "$here/../../cmake/uninstall.cmake" >"$work/uninstall.log" ||
  { cat "$work/uninstall.log"; fail "the uninstall script failed"; }
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "left after removing install_manifest.txt: $left"
left=$(find "$prefix" -name '*quenlith*')
[ -z "$left" ] || fail "directories of the project left after the uninstall: $left"
ldconfig
ldconfig -p | grep -qF libquenlith-mdns.so.1 && fail "ldconfig still lists the library after its removal"
env -u LD_LIBRARY_PATH "$work/c_consumer" >/dev/null 2>&1 && fail "the consumer still runs after the library was removed"
echo "system prefix test: runs from $prefix after ldconfig; the uninstall removes every file of install_manifest.txt"
