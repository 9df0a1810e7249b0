#!/usr/bin/env bash
# Installs what is missing, builds, writes a default configuration where none exists, and
# runs the disk service in the foreground (listening on the loopback addresses).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

conf=/etc/backup_system/ostrand.conf.xml
if [ ! -e "$conf" ]; then
  mkdir -p /etc/backup_system /var/log/backup_system /var/run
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
  chmod 0644 "$conf"
  echo "run.sh: wrote the default configuration $conf"
fi
exec build/release/ostrand "$@"
