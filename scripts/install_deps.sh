#!/usr/bin/env bash
# Installs every Debian package the daemons, their tests and benchmarks need.
# Skips the network when all of them are already installed.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  libssl-dev zlib1g-dev libssh2-1-dev libjsoncpp-dev uuid-dev
  librados-dev libradospp-dev librbd-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang
  qemu-utils qemu-block-extra
  openssh-server openssh-client sshpass
  ceph-mon ceph-osd ceph-common
  lvm2 libvirt-clients libxml2-utils libnbd-bin libgovirt-dev
  openssl python3 util-linux procps psmisc iproute2 xxd wget iperf3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install_deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install_deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
