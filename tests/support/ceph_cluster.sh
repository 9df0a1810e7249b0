#!/usr/bin/env bash
# A throw-away single-node Ceph cluster for the tests: one ceph-mon and one memstore ceph-osd,
# bound to 127.0.0.1 only, no systemd, everything below DIR.
#
#   ceph_cluster.sh start DIR [PORT [OWNER_PID]]
#                                      prints CEPH_CONF=... CEPH_KEYRING=... CEPH_ADMIN_KEYRING=...
#   ceph_cluster.sh stop DIR           stops the daemons by their pid files and removes DIR
#   ceph_cluster.sh check              exit 0 when the Ceph packages are installed
#
# The cluster has an "rbd" pool of size 1 and a client "test" restricted to that pool
# (DIR/ceph.client.test.keyring). PORT is the monitor's msgr2 port; msgr1 takes PORT+1.
# The OSD keeps up to ZV_CEPH_MEMSTORE_BYTES (default 512 MiB) in memory.
# With OWNER_PID, a watcher stops the cluster once that process is gone (a crashed test program).
set -uo pipefail

TOOLS=(ceph-mon ceph-osd ceph ceph-authtool monmaptool rbd rados)

have_tools() {
  local t
  for t in "${TOOLS[@]}"; do
    command -v "$t" >/dev/null 2>&1 || { echo "missing $t" >&2; return 1; }
  done
}

# Pids from DIR/run/*.pid whose command line names this cluster's conf file.
cluster_pids() {
  local dir=$1 pattern=$2 f pid
  for f in "$dir"/run/$pattern.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null) || continue
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir/ceph.conf"; then
      echo "$pid"
    fi
  done
}

# A killed daemon lingers as a zombie until init reaps it: wait for it to be gone or a zombie.
wait_gone() {
  local pid=$1 i state
  for i in $(seq 1 200); do
    state=$(awk '/^State:/{print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ] && return 0
    sleep 0.05
  done
  return 1
}

stop_cluster() {
  local dir=$1 pid
  [ -d "$dir" ] || return 0
  for pattern in 'osd.*' 'mon.*'; do
    for pid in $(cluster_pids "$dir" "$pattern"); do
      kill -KILL "$pid" 2>/dev/null
      wait_gone "$pid"
    done
  done
  rm -rf -- "$dir"
}

fail() {
  local dir=$1
  shift
  echo "ceph_cluster: $*" >&2
  for f in "$dir"/log/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  stop_cluster "$dir"
  exit 1
}

# Runs a command until it succeeds or the tries (0.1 s apart) are used up.
retry() {
  local tries=$1
  shift
  local i
  for i in $(seq 1 "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start_cluster() {
  local dir=$1 port=$2 owner=${3:-}
  local port1=$((port + 1))
  have_tools || exit 2
  rm -rf -- "$dir"
  mkdir -p "$dir"/{run,log,crash,mon.a,osd.0} || exit 1
  dir=$(cd "$dir" && pwd)
  local fsid osd_uuid
  fsid=$(cat /proc/sys/kernel/random/uuid)
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  local addr="[v2:127.0.0.1:$port,v1:127.0.0.1:$port1]"

  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_host = $addr
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
public_network = 127.0.0.0/8
ms_bind_ipv6 = false
ms_bind_retry_count = 2
ms_bind_retry_delay = 1
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
keyring = $dir/ceph.client.admin.keyring
run_dir = $dir/run
pid_file = $dir/run/\$name.pid
admin_socket = $dir/run/\$name.asok
log_file = $dir/log/\$name.log
crash_dir = $dir/crash
log_to_stderr = false
err_to_stderr = true
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_allow_pool_delete = true
mon_warn_on_pool_no_redundancy = false
mon_warn_on_insecure_global_id_reclaim_allowed = false
mon_max_pg_per_osd = 1000
osd_objectstore = memstore
memstore_device_bytes = ${ZV_CEPH_MEMSTORE_BYTES:-536870912}
osd_op_num_shards = 2
osd_op_num_threads_per_shard = 1
mon_osd_reporter_subtree_level = osd
osd_heartbeat_grace = 60
mon_data_avail_warn = 1
mon_data_avail_crit = 0
paxos_propose_interval = 0.01
paxos_min_wait = 0.001
mon_osd_beacon_grace = 60
[client]
admin_socket =
[mon.a]
mon_data = $dir/mon.a
[osd]
err_to_stderr = false
[osd.0]
osd_data = $dir/osd.0
keyring = $dir/osd.0/keyring
EOF

  local conf="$dir/ceph.conf"
  local C=(ceph -c "$conf" --connect-timeout 20)
  ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null ||
    fail "$dir" "mon key"
  ceph-authtool --create-keyring "$dir/ceph.client.admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' --cap mds 'allow *' >/dev/null ||
    fail "$dir" "admin key"
  ceph-authtool "$dir/mon.keyring" --import-keyring "$dir/ceph.client.admin.keyring" >/dev/null ||
    fail "$dir" "import key"
  monmaptool --create --fsid "$fsid" --addv a "$addr" "$dir/monmap" >/dev/null || fail "$dir" "monmap"
  ceph-mon -c "$conf" -i a --mkfs --monmap "$dir/monmap" --keyring "$dir/mon.keyring" ||
    fail "$dir" "mon mkfs"
  ceph-mon -c "$conf" -i a || fail "$dir" "mon start"
  retry 200 "${C[@]}" mon stat || fail "$dir" "mon does not answer"

  local osd_key
  osd_key=$(ceph-authtool --gen-print-key) || fail "$dir" "osd key"
  printf '[osd.0]\n\tkey = %s\n' "$osd_key" >"$dir/osd.0/keyring"
  echo "{\"cephx_secret\": \"$osd_key\"}" | "${C[@]}" osd new "$osd_uuid" -i - >/dev/null ||
    fail "$dir" "osd new"
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >/dev/null 2>&1 || fail "$dir" "osd mkfs"
  ceph-osd -c "$conf" -i 0 || fail "$dir" "osd start"
  local i up=0
  for i in $(seq 1 300); do
    if "${C[@]}" osd dump 2>/dev/null | grep -q '^osd.0 up'; then up=1; break; fi
    sleep 0.1
  done
  [ $up = 1 ] || fail "$dir" "osd does not come up"
  "${C[@]}" osd metadata 0 2>/dev/null | grep -q '"osd_objectstore": "memstore"' ||
    fail "$dir" "osd is not on memstore"

  "${C[@]}" osd pool create rbd 8 8 replicated >/dev/null 2>&1 || fail "$dir" "pool create"
  "${C[@]}" osd pool application enable rbd rbd >/dev/null 2>&1 || fail "$dir" "pool application"
  retry 300 timeout 5 rados -c "$conf" -p rbd put .probe "$conf" || fail "$dir" "pool not writable"
  rados -c "$conf" -p rbd rm .probe >/dev/null 2>&1
  timeout 20 rbd -c "$conf" pool init rbd >/dev/null 2>&1 || fail "$dir" "rbd pool init"
  (umask 077 && "${C[@]}" auth get-or-create client.test mon 'profile rbd' osd 'profile rbd pool=rbd' \
    -o "$dir/ceph.client.test.keyring" >/dev/null 2>&1) || fail "$dir" "client key"
  chmod 600 "$dir"/*.keyring

  if [[ "$owner" =~ ^[0-9]+$ ]]; then
    (
      exec </dev/null >/dev/null 2>&1
      while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 1; done
      stop_cluster "$dir"
    ) &
    disown
  fi

  echo "CEPH_CONF=$conf CEPH_KEYRING=$dir/ceph.client.test.keyring CEPH_ADMIN_KEYRING=$dir/ceph.client.admin.keyring"
}

case "${1:-}" in
  check) have_tools ;;
  start)
    [ $# -ge 2 ] || { echo "usage: $0 start DIR [PORT]" >&2; exit 64; }
    start_cluster "$2" "${3:-3300}" "${4:-}"
    ;;
  stop)
    [ $# -ge 2 ] || { echo "usage: $0 stop DIR" >&2; exit 64; }
    stop_cluster "$2"
    ;;
  *)
    echo "usage: $0 start DIR [PORT] | stop DIR | check" >&2
    exit 64
    ;;
esac
