#!/usr/bin/env bash
# Installs what is missing, builds, writes a default configuration where none exists, and
# runs one service in the foreground (listening on the loopback addresses).
#   run.sh [ostrand|velmora] [ARG...]     (ostrand when no service is named)
set -euo pipefail
cd "$(dirname "$0")/.."
service=ostrand
if [ "$#" -gt 0 ] && { [ "$1" = ostrand ] || [ "$1" = velmora ]; }; then
  service=$1
  shift
fi
bash scripts/install_deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

conf=/etc/backup_system/$service.conf.xml
if [ ! -e "$conf" ]; then
  mkdir -p /etc/backup_system /var/log/backup_system /var/run
  if [ "$service" = ostrand ]; then
    cat > "$conf" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<ostrand>
  <listen_ip>127.0.0.1</listen_ip>
  <listen_ipv6>::1</listen_ipv6>
  <listen_port>20100</listen_port>
  <log_dir>/var/log/backup_system</log_dir>
  <run_dir>/var/run</run_dir>
  <log_num>30</log_num>
  <log_level>debug</log_level>
</ostrand>
XML
  else
    mkdir -p /var/lib/velmora
    cat > "$conf" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<velmora>
  <listen_ip>127.0.0.1</listen_ip>
  <listen_ipv6>::1</listen_ipv6>
  <listen_port>20200</listen_port>
  <log_dir>/var/log/backup_system</log_dir>
  <run_dir>/var/run</run_dir>
  <log_num>30</log_num>
  <log_level>debug</log_level>
  <nova_config_dir>/etc/nova</nova_config_dir>
  <cinder_config_dir>/etc/cinder</cinder_config_dir>
  <ceph_config_dir>/etc/ceph</ceph_config_dir>
  <docker_cinder_config_dir>/etc/kolla/cinder-volume</docker_cinder_config_dir>
  <docker_nfs_config_src_dir>/etc/kolla/cinder-volume</docker_nfs_config_src_dir>
  <docker_nfs_config_des_dir>/etc/cinder</docker_nfs_config_des_dir>
  <docker_flag>0</docker_flag>
  <install_path>/var/lib/velmora</install_path>
  <root_password></root_password>
</velmora>
XML
  fi
  chmod 0644 "$conf"
  echo "run.sh: wrote the default configuration $conf"
fi
exec "build/release/$service" "$@"
