#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that scripts/deb built into a throwaway root
# and uses them there: the machine's own root, read-only, under an overlay
# whose writes go to a tmpfs, in private mount and network namespaces, so
# dpkg's database, /usr and /etc of the machine are never touched. There
# dpkg installs the four packages (their maintainer scripts run), the tool
# reports its version, a C program builds against the library through
# pkg-config (shared, and static through Libs.private), the Python package
# loads it, and purging the packages leaves none of their files. Everything
# goes when the namespaces end.
#   tests/deb/install_check.sh DIR     DIR holds the .deb files
set -euo pipefail
fail() { echo "deb install check: $*" >&2; exit 1; }

if [ "${QMDNS_IN_THROWAWAY_ROOT:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (dpkg, mounts and chroot)"
  export QMDNS_IN_THROWAWAY_ROOT=1
  exec unshare --mount --net --propagation private "$0" "$@"
fi

debs=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n '1s/^[^ ]* (\([^)-]*\).*/\1/p' "$here/../../debian/changelog")
packages=(libquenlith-mdns1 libquenlith-mdns-dev quenlith-tools python3-quenlith-mdns)

base=$(mktemp -d)
trap 'cd / && umount -R "$base" 2>/dev/null; rmdir "$base"' EXIT
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# No /run/systemd/system: the maintainer scripts see no running systemd.
for dir in tmp run; do mount -t tmpfs tmpfs "$root/$dir"; done
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

mkdir "$root/tmp/debs"
for p in "${packages[@]}"; do
  cp "$debs/${p}_${version}_"*.deb "$root/tmp/debs/" || fail "no package $p $version in $debs"
done
for p in "${packages[@]}"; do
  in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed && fail "$p is already installed here"
done
in_root sh -c 'dpkg -i /tmp/debs/*.deb' >"$base/dpkg-install.log" 2>&1 || { cat "$base/dpkg-install.log"; fail "dpkg -i failed"; }
for p in "${packages[@]}"; do
  [ "$(in_root dpkg-query -W -f='${Status} ${Version}' "$p")" = "install ok installed $version" ] ||
    fail "$p $version is not installed"
done

[ "$(in_root quenlith --version)" = "$version" ] || fail "quenlith --version does not say $version"
[ "$(in_root man -w quenlith)" = /usr/share/man/man1/quenlith.1.gz ] || fail "man does not find quenlith(1)"
[ "$(in_root man -w 3 libquenlith-mdns)" = /usr/share/man/man3/libquenlith-mdns.3.gz ] ||
  fail "man does not find libquenlith-mdns(3)"
unit=$root/lib/systemd/system/quenlith-publish.service
grep -qx 'ExecStart=/usr/bin/quenlith publish --hostname %l --file /etc/quenlith/services.json' "$unit" ||
  fail "the unit does not run the packaged tool: $(grep ExecStart "$unit")"

cp "$here/../install/consumer.c" "$root/tmp/consumer.c"
in_root sh -c 'cc -std=c11 -Wall -Werror /tmp/consumer.c -o /tmp/consumer $(pkg-config --cflags --libs quenlith-mdns)' ||
  fail "a C program does not build with pkg-config --cflags --libs quenlith-mdns"
in_root /tmp/consumer >/dev/null || fail "the C program built against the packages does not run"
# The static library, with what Libs.private and Requires.private add.
in_root sh -c 'cc -std=c11 /tmp/consumer.c -o /tmp/consumer-static $(pkg-config --cflags quenlith-mdns) \
    $(pkg-config --static --libs quenlith-mdns | sed "s/-lquenlith-mdns/-l:libquenlith-mdns.a/")' ||
  fail "a C program does not link the static library with pkg-config --static"
in_root readelf -d /tmp/consumer-static | grep -q 'NEEDED.*libquenlith-mdns' && fail "the static link still needs the shared library"
in_root /tmp/consumer-static >/dev/null || fail "the statically linked C program does not run"
[ "$(in_root python3 -c 'import quenlith_mdns as q; print(q.__version__, q.version())')" = "$version $version" ] ||
  fail "the Python package does not load the packaged library"

files=$(in_root dpkg -L "${packages[@]}" | while IFS= read -r f; do [ -d "$root$f" ] || echo "$f"; done)
in_root dpkg --purge "${packages[@]}" >"$base/dpkg-purge.log" 2>&1 || { cat "$base/dpkg-purge.log"; fail "dpkg --purge failed"; }
left=$(for f in $files; do [ -e "$root$f" ] || [ -L "$root$f" ] && echo "$f"; done || true)
[ -z "$left" ] || fail "left after purging the packages: $left"
echo "deb install check: the four packages of $version install, work (tool, pkg-config shared and static, Python) and purge cleanly"
