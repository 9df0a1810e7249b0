#!/usr/bin/env python3
# OpenStack volumes on Ceph RBD through ostrand against the rbd tool itself, in one run.
#
# A 1 GiB volume on the single-node test cluster (tests/support/ceph_cluster.sh, the OSD given
# room for it): 3 MiB of every 4 MiB object written, snapshot s1; then every tenth object
# rewritten (10% of the volume), snapshot s2. Opened at s2 as a Cinder volume through one
# loopback connection, at 1 MiB and at 64 KiB clusters:
#  - the full read (allocation bitmap, request 5, then every marked cluster with the batched
#    request 43 at the volume's cluster size) against `rbd export IMG@s2 -` into /dev/null;
#  - the changed-block read (the bitmap against s1, request 6, then its clusters with request 43)
#    against `rbd export-diff --from-snap s1 IMG@s2 -` into /dev/null.
# Both sides read as the same restricted client. Every figure is the median of several rounds
# (the first only warms up); a ratio is rbd's time over ostrand's (target >= 0.8 at 1 MiB).
# The daemon runs inside a private mount namespace (tests/support/zv_sandbox.sh), so the client
# files it writes under /etc/backup_system stay in the run's own folder.
#
# With --proxmox the same image is read as a Proxmox VE disk on RBD storage instead (the client
# files in the namespace's /etc/pve/ceph/<storage>, client.admin on both sides); --both runs the
# two one after the other.
#
# Run by hand, as root, after a release build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j"$(nproc)" --target ostrand
#   python3 bench/ostrand_rbd_bench.py [build/release/ostrand] [rounds] [--proxmox|--both]
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CHOICE = "openstack"
for flag in ("--proxmox", "--both"):
    if flag in sys.argv:
        sys.argv.remove(flag)  # before the data bench module reads the arguments
        CHOICE = flag[2:]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/ostrand"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PVE_STORAGE = "bench-rbd"
SIZE = 1 << 30
OBJECT = 4 << 20
REQUEST_BYTES = 8 << 20  # cluster data asked per batched request
IMAGE = "volume-6f1c2e0a-8d3b-4c55-9a71-2b0e4d9c1f37"
TARGET = 0.8

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrand_data_bench import Conn, free_port, marked_clusters, ratio_line, sandboxed_daemon  # noqa: E402


def free_port_pair():
    for _ in range(50):
        port = free_port()
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free port pair")


class Cluster:
    def __init__(self, work):
        self.dir = os.path.join(work, "ceph")
        env = dict(os.environ, ZV_CEPH_MEMSTORE_BYTES=str(3 << 30))
        out = subprocess.run(["bash", os.path.join(ROOT, "tests/support/ceph_cluster.sh"), "start", self.dir,
                              str(free_port_pair()), str(os.getpid())], check=True, env=env,
                             stdout=subprocess.PIPE, text=True).stdout
        fields = dict(item.split("=", 1) for item in out.split())
        self.conf, self.keyring, self.admin = fields["CEPH_CONF"], fields["CEPH_KEYRING"], fields["CEPH_ADMIN_KEYRING"]

    def stop(self):
        subprocess.run(["bash", os.path.join(ROOT, "tests/support/ceph_cluster.sh"), "stop", self.dir])

    def rbd(self, *args, client="admin", stdout=subprocess.DEVNULL):
        keyring = self.admin if client == "admin" else self.keyring
        return subprocess.run(["rbd", "-c", self.conf, "--id", client, "--keyring", keyring, "--no-progress"] + list(args),
                              check=True, stdout=stdout)

    def qemu_io(self, image, commands):
        argv = ["qemu-io", "-f", "raw"]
        for c in commands:
            argv += ["-c", c]
        argv.append("rbd:rbd/%s:conf=%s:id=admin:keyring=%s" % (image, self.conf, self.admin))
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)

    def cinder_json(self):
        conf = open(self.conf).read()
        fsid = next(line.split("=", 1)[1].strip() for line in conf.splitlines() if line.startswith("fsid"))
        nova = {"images_type": "", "key_value_list": [], "ceph_config": "", "ceph_keyring": "", "ceph_fsid": "",
                "ceph_username": "", "backend_name": ""}
        cinder = {"backend_name": "", "volume_driver": "cinder.volume.drivers.rbd.RBDDriver",
                  "volume_backend_name": "", "key_value_list": [{"key": "rbd_user", "value": "test"}],
                  "ceph_config": conf, "ceph_keyring": open(self.keyring).read(), "ceph_fsid": fsid}
        return json.dumps({"is_nova": 0, "nova_backend_info": nova, "cinder_backend_info": cinder})


def make_volume(cluster):
    cluster.rbd("create", "--size", "1G", "rbd/" + IMAGE)
    slots = SIZE // OBJECT
    cluster.qemu_io(IMAGE, ["write -P %d %d %d" % (s % 250 + 1, s * OBJECT, 3 << 20) for s in range(slots)])
    cluster.rbd("snap", "create", "rbd/%s@s1" % IMAGE)
    cluster.qemu_io(IMAGE, ["write -P %d %d %d" % ((s + 7) % 250 + 1, s * OBJECT, OBJECT)
                            for s in range(0, slots, 10)])
    cluster.rbd("snap", "create", "rbd/%s@s2" % IMAGE)


def open_volume(conn, json_text, cluster_size):
    """Opens the image at s2: json_text is a Cinder back end's JSON, or None for Proxmox VE."""
    rec = bytearray(4136)
    identity = ("rbd/" + IMAGE).encode()
    rec[0:len(identity)] = identity
    rec[1024:1026] = b"s2"  # snapshot name
    if json_text is None:
        rec[3072:3072 + len(PVE_STORAGE)] = PVE_STORAGE.encode()  # storage identity
        # RBD storage, snapshot type 1, backup open, raw disk, Proxmox VE
        struct.pack_into("<iiiiiIQii", rec, 4096, 10, 1, 1, 3, 42, cluster_size, 0, 0, 0)
        conn.request(1, bytes(rec[:4136]))
    else:
        rec[2048:2050] = b"s2"  # snapshot id
        struct.pack_into("<iiiiiIQii", rec, 4096, 14, 1, 1, 3, 14, cluster_size, 0, 0, 1)
        conn.request(1, bytes(rec) + json_text.encode())
    if conn.answer()[1] != 0:
        raise RuntimeError("open failed")


def pve_client_files(box, cluster):
    """What Proxmox VE keeps for the storage, in the namespace's /etc (an overlay upper layer)."""
    folder = os.path.join(box, ".etc_upper", "pve", "ceph", PVE_STORAGE)
    os.makedirs(folder, exist_ok=True)
    shutil.copy(cluster.conf, os.path.join(folder, "ceph.conf"))
    shutil.copy(cluster.admin, os.path.join(folder, "admin.keyring"))


def ostrand_read(conn, json_text, cluster_size, diff):
    """One backup read at s2 (diff: the changed clusters since that snapshot); (seconds, bytes)."""
    batch = max(1, REQUEST_BYTES // cluster_size)
    t0 = time.perf_counter()
    open_volume(conn, json_text, cluster_size)
    if diff:
        conn.request(6, diff.encode())
    else:
        conn.request(5)
    _, result, length = conn.answer()
    if result != 0:
        raise RuntimeError("bitmap failed: %d" % result)
    marked = marked_clusters(bytes(conn.buf[:length]))
    for first in range(0, len(marked), batch):
        part = marked[first:first + batch]
        conn.request(43, struct.pack("<II%dQ" % len(part), len(part), cluster_size, *part))
        _, result, _ = conn.answer()
        if result != 0:
            raise RuntimeError("read failed: %d" % result)
    conn.close_disk()
    return time.perf_counter() - t0, len(marked) * cluster_size


def rbd_time(cluster, client, *args):
    t0 = time.perf_counter()
    cluster.rbd(*args, client=client)
    return time.perf_counter() - t0


def compare(cluster, conn, json_text, client):
    """The full and changed reads of one kind of open against rbd as the same client."""
    spec = "rbd/%s@s2" % IMAGE
    for cluster_size in (1 << 20, 64 << 10):
        full_t, full_rbd, diff_t, diff_rbd = [], [], [], []
        full_bytes = diff_bytes = 0
        for _ in range(ROUNDS + 1):
            seconds, full_bytes = ostrand_read(conn, json_text, cluster_size, None)
            full_t.append(seconds)
            full_rbd.append(rbd_time(cluster, client, "export", spec, "-"))
            seconds, diff_bytes = ostrand_read(conn, json_text, cluster_size, "s1")
            diff_t.append(seconds)
            diff_rbd.append(rbd_time(cluster, client, "export-diff", "--from-snap", "s1", spec, "-"))
        ours_full, rbd_full = statistics.median(full_t[1:]), statistics.median(full_rbd[1:])
        ours_diff, rbd_diff = statistics.median(diff_t[1:]), statistics.median(diff_rbd[1:])
        print("clusters of %d KiB:" % (cluster_size >> 10))
        print("  full read     ostrand %7.3f s (%4d MiB, %6.0f MiB/s)   rbd export      %7.3f s"
              % (ours_full, full_bytes >> 20, full_bytes / ours_full / (1 << 20), rbd_full))
        print("  changed read  ostrand %7.3f s (%4d MiB, %6.0f MiB/s)   rbd export-diff %7.3f s"
              % (ours_diff, diff_bytes >> 20, diff_bytes / ours_diff / (1 << 20), rbd_diff))
        for name, value in (("full read, rbd export time / ostrand time", rbd_full / ours_full),
                            ("changed read, rbd export-diff time / ostrand time", rbd_diff / ours_diff)):
            if cluster_size == 1 << 20:
                ratio_line(name, value, TARGET)
            else:
                print("  %-58s %6.2f  (no target)" % (name, value))


def main():
    work = tempfile.mkdtemp(prefix="ostrand_rbd_bench.")
    cluster = None
    daemon = None
    try:
        cluster = Cluster(work)
        make_volume(cluster)
        port = free_port()
        box = os.path.join(work, "box")
        pve_client_files(box, cluster)
        daemon = sandboxed_daemon(box, port, BIN)
        conn = Conn(port)
        print("1 GiB RBD volume, 75%% written, 10%% rewritten between s1 and s2; %d rounds, %d MiB per request"
              % (ROUNDS, REQUEST_BYTES >> 20))
        print("load: %s" % open("/proc/loadavg").read().strip())
        if CHOICE in ("openstack", "both"):
            print("OpenStack Cinder volume (client.test):")
            compare(cluster, conn, cluster.cinder_json(), "test")
        if CHOICE in ("proxmox", "both"):
            print("Proxmox VE disk on RBD storage (client.admin):")
            compare(cluster, conn, None, "admin")
        conn.close()
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait(timeout=20)
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
