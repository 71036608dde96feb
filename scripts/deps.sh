# SPDX-License-Identifier: MIT
# Packages the build and the tests need; sourced by the scripts.
QMDNS_PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  iproute2 util-linux procps binutils python3 python3-dnspython
  avahi-daemon avahi-utils dbus-daemon python3-zeroconf bind9-dnsutils tshark libc6-dev
  scdoc groff-base man-db
  nettle-dev knot knot-dnsutils bind9 faketime
  python3-pytest python3-setuptools python3-pip python3-venv mypy
  dpkg-dev debhelper dh-python pybuild-plugin-pyproject python3-all lintian
)

qmdns_install_deps() {
  local missing=() p
  for p in "${QMDNS_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${missing[@]}" >/dev/null
}
