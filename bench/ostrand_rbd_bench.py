#!/usr/bin/env python3
# RBD volumes through ostrand against the rbd tool itself, in one run, for every RBD back end.
#
# A 1 GiB volume on the single-node test cluster (tests/support/ceph_cluster.sh, the OSD given
# room for it): 3 MiB of every 4 MiB object written, snapshot s1; then every tenth object
# rewritten (10% of the volume), snapshot s2. Opened at s2 through one loopback connection, at
# 1 MiB and at 64 KiB clusters:
#  - the full read (allocation bitmap, then every marked cluster with the batched request 43
#    at that cluster size) against `rbd export IMG@s2 -` into /dev/null;
#  - the changed-block read (the bitmap against s1, then its clusters with request 43) against
#    `rbd export-diff --from-snap s1 IMG@s2 -` into /dev/null.
# The bitmaps are requests 5 and 6 where the open's cluster size is the disk's own, 37 and 38
# (at the read's size) for ZStack, whose RBD volumes have 1 MiB clusters. Both sides read as the
# same client. Every figure is the median of several rounds (the first only warms up), taken
# in turns; a ratio is rbd's time over ostrand's (targets: full read >= 1.0 at both cluster
# sizes, changed read >= 1.0). The daemon runs inside a private mount namespace
# (tests/support/zv_sandbox.sh), so the client files it reads and writes under
# /etc/backup_system stay in the run's own folder.
#
# Back ends (one or more flags; default --openstack; --both is OpenStack and Proxmox, --all
# every one):
#   --openstack  Cinder volume, client files from the open's JSON (client.test)
#   --proxmox    Proxmox VE disk on RBD storage, client files in /etc/pve/ceph/<storage>
#   --zstack     ZStack volume on Ceph, client files as the daemon keeps them per storage
#   --winhong    Winhong disk on RBD storage, client files in the daemon's winhong_kvm folder
# The last three read as client.admin.
#
# --baseline OTHER_OSTRAND runs a second daemon from another build beside the first, its
# rounds taken in turns with the first's on the same volume, and prints its figures and the
# speed-up (for before/after comparisons on a loaded machine).
#
# Memory: each connection's read-ahead holds at most READ_AHEAD_BOUND bytes of windows (answers
# are sent from them), in librbd's own buffers (a read-only snapshot open), plus the answer
# buffer of one request; the daemon's peak resident size over each block is printed. That peak
# is mostly freed receive buffers the C library keeps for reuse: with its mmap threshold pinned
# at 1 MiB (MALLOC_MMAP_THRESHOLD_=1048576) it falls to about 100 MiB, and full reads to about
# 0.6-0.75 of their speed, every buffer then being fresh pages.
# OSTRAND_BENCH_STAGES=1 makes the compiled client print its stages' times on stderr.
#
# Run by hand, as root, after a release build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j"$(nproc)" --target ostrand
#   python3 bench/ostrand_rbd_bench.py [build/release/ostrand] [rounds] [--all] [--baseline BIN]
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

KINDS = ["openstack", "proxmox", "zstack", "winhong"]
CHOICE = []
BASELINE = None
_args = []
_i = 1
while _i < len(sys.argv):
    a = sys.argv[_i]
    if a == "--baseline":
        BASELINE = os.path.abspath(sys.argv[_i + 1])
        _i += 2
        continue
    if a == "--both":
        CHOICE += ["openstack", "proxmox"]
    elif a == "--all":
        CHOICE += KINDS
    elif a.startswith("--") and a[2:] in KINDS:
        CHOICE.append(a[2:])
    else:
        _args.append(a)
    _i += 1
CHOICE = [k for k in KINDS if k in CHOICE] or ["openstack"]
sys.argv = [sys.argv[0]] + _args  # before the data bench module reads the arguments
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/ostrand"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PVE_STORAGE = "bench-rbd"
ZS_STORAGE = "benchzstackstorage"
WH_CLUSTER = "bench"
SIZE = 1 << 30
OBJECT = 4 << 20
REQUEST_BYTES = 8 << 20  # cluster data asked per batched request
READ_AHEAD_BOUND = 64 << 20  # the daemon's read-ahead windows per connection, at most
IMAGE = "volume-6f1c2e0a-8d3b-4c55-9a71-2b0e4d9c1f37"
TARGET = 1.0

# The compiled client of the same build times the full reads when it is there, so that the
# script's own costs do not count against the daemon; the script's figure is printed too.
CLIENT = os.path.join(os.path.dirname(BIN), "bench", "ostrand_read_bench")
COMPILED = os.path.exists(CLIENT)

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


def open_record(kind, cluster, cluster_size):
    """The open request of the image at s2 as a backup opens it on the back end `kind`."""
    rec = bytearray(4136)
    identity = ("rbd/" + IMAGE).encode()
    rec[0:len(identity)] = identity
    rec[1024:1026] = b"s2"  # snapshot name
    extra = b""
    if kind == "openstack":
        rec[2048:2050] = b"s2"  # snapshot id
        struct.pack_into("<iiiiiIQii", rec, 4096, 14, 1, 1, 3, 14, cluster_size, 0, 0, 1)
        extra = cluster.cinder_json().encode()
    elif kind == "proxmox":
        rec[3072:3072 + len(PVE_STORAGE)] = PVE_STORAGE.encode()  # storage identity
        # RBD storage, snapshot type 1, backup open, raw disk, Proxmox VE
        struct.pack_into("<iiiiiIQii", rec, 4096, 10, 1, 1, 3, 42, cluster_size, 0, 0, 0)
    elif kind == "zstack":
        rec[3072:3072 + len(ZS_STORAGE)] = ZS_STORAGE.encode()
        # Ceph storage, ZStack; the monitor list is not used while the storage's files are there
        struct.pack_into("<iiiiiIQii", rec, 4096, 14, 2, 1, 2, 26, cluster_size, 0, 0, 1)
        extra = json.dumps({"ext_info": {"mon_list": [{"host_name": "127.0.0.1", "ssh_port": 1,
                                                       "ssh_username": "root", "ssh_password": "x"}]}}).encode()
    else:
        # RBD storage, snapshot type 1, backup open, raw disk, Winhong
        struct.pack_into("<iiiiiIQii", rec, 4096, 10, 1, 1, 3, 32, cluster_size, 0, 0, 0)
    return bytes(rec) + extra


def open_volume(conn, kind, cluster, cluster_size):
    conn.request(1, open_record(kind, cluster, cluster_size))
    result = conn.answer()[1]
    if result != 0:
        raise RuntimeError("%s open failed: %d" % (kind, result))


def client_files(box, cluster):
    """What each platform keeps of the cluster's client files, in the namespace's /etc."""
    folder = os.path.join(box, ".etc_upper", "pve", "ceph", PVE_STORAGE)  # an overlay upper layer
    os.makedirs(folder, exist_ok=True)
    shutil.copy(cluster.conf, os.path.join(folder, "ceph.conf"))
    shutil.copy(cluster.admin, os.path.join(folder, "admin.keyring"))
    zstack = os.path.join(box, "backup_system", "ceph", "zstack")
    os.makedirs(zstack, mode=0o700, exist_ok=True)
    for src, name in ((cluster.conf, "_ceph.conf"), (cluster.admin, "_keyring0")):
        shutil.copy(src, os.path.join(zstack, ZS_STORAGE + name))
        os.chmod(os.path.join(zstack, ZS_STORAGE + name), 0o600)
    winhong = os.path.join(box, "backup_system", "ceph", "winhong_kvm")
    os.makedirs(winhong, mode=0o700, exist_ok=True)
    shutil.copy(cluster.conf, os.path.join(winhong, "ceph_%s.conf" % WH_CLUSTER))
    shutil.copy(cluster.admin, os.path.join(winhong, "ceph_%s.client.admin.keyring" % WH_CLUSTER))


def ostrand_read(conn, kind, cluster, cluster_size, diff):
    """One backup read at s2 (diff: the changed clusters since that snapshot); (seconds, bytes)."""
    batch = max(1, REQUEST_BYTES // cluster_size)
    t0 = time.perf_counter()
    open_volume(conn, kind, cluster, cluster_size)
    at_size = kind == "zstack"
    if diff:
        if at_size:
            conn.request(38, struct.pack("<II", cluster_size, 0) + diff.encode() + b"\0")
        else:
            conn.request(6, diff.encode())
    else:
        conn.request(37, struct.pack("<I", cluster_size)) if at_size else conn.request(5)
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


def compiled_read(port, record_file, kind, cluster_size):
    """One full read by the compiled client: (seconds, bytes of cluster data)."""
    argv = [CLIENT, str(port), "@" + record_file, str(max(1, REQUEST_BYTES // cluster_size)), "1",
            "cluster=%d" % cluster_size] + (["bitmap=37"] if kind == "zstack" else [])
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[0]), int(out[1])


def rbd_time(cluster, client, *args):
    t0 = time.perf_counter()
    cluster.rbd(*args, client=client)
    return time.perf_counter() - t0


class Daemon:
    def __init__(self, work, name, binary, cluster):
        self.port = free_port()
        box = os.path.join(work, name)
        client_files(box, cluster)
        self.proc = sandboxed_daemon(box, self.port, binary)
        self.conn = Conn(self.port)
        self.pid = self.find(binary)

    def find(self, binary):
        """The daemon's own process among those the sandbox started."""
        deadline = time.time() + 10
        while time.time() < deadline:
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    if os.readlink("/proc/%s/exe" % pid) == binary and self.descends(int(pid)):
                        return int(pid)
                except OSError:
                    continue
            time.sleep(0.1)
        return None

    def descends(self, pid):
        while pid > 1:
            if pid == self.proc.pid:
                return True
            try:
                pid = int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                return False
        return False

    def memory(self, field):
        """A size of the daemon's /proc status in MiB, or None."""
        try:
            for line in open("/proc/%d/status" % self.pid):
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
        except (OSError, TypeError):
            pass
        return None

    def reset_peak(self):
        try:
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
        except (OSError, TypeError):
            pass

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(timeout=20)


def compare(cluster, daemons, kind, client, work):
    """The full and changed reads of one back end against rbd as the same client."""
    spec = "rbd/%s@s2" % IMAGE
    for cluster_size in (1 << 20, 64 << 10):
        record_file = os.path.join(work, "open-%s-%d" % (kind, cluster_size))
        with open(record_file, "wb") as f:
            f.write(open_record(kind, cluster, cluster_size))
        times = {}
        full_bytes = diff_bytes = 0
        for d in daemons:
            d.reset_peak()
        start_rss = [d.memory("VmRSS") for d in daemons]
        for _ in range(ROUNDS + 1):
            for n, d in enumerate(daemons):
                seconds, full_bytes = ostrand_read(d.conn, kind, cluster, cluster_size, None)
                times.setdefault(("script", n), []).append(seconds)
                if COMPILED:
                    seconds, data = compiled_read(d.port, record_file, kind, cluster_size)
                    if data != full_bytes:
                        raise RuntimeError("the compiled client read %d bytes, the script %d" % (data, full_bytes))
                times.setdefault(("full", n), []).append(seconds)
            times.setdefault("rbd full", []).append(rbd_time(cluster, client, "export", spec, "-"))
            for n, d in enumerate(daemons):
                seconds, diff_bytes = ostrand_read(d.conn, kind, cluster, cluster_size, "s1")
                times.setdefault(("diff", n), []).append(seconds)
            times.setdefault("rbd diff", []).append(
                rbd_time(cluster, client, "export-diff", "--from-snap", "s1", spec, "-"))
        med = {k: statistics.median(v[1:]) for k, v in times.items()}
        print("clusters of %d KiB:" % (cluster_size >> 10))
        for what, data, peer in (("full read   ", full_bytes, "rbd export     "),
                                 ("changed read", diff_bytes, "rbd export-diff")):
            key = "full" if what.startswith("full") else "diff"
            ours = med[(key, 0)]
            if key == "full" and COMPILED:
                print("  %s (this script as the client: %.3f s, rbd export time / that %.2f)"
                      % (what, med[("script", 0)], med["rbd full"] / med[("script", 0)]))
            print("  %s ostrand %7.3f s (%4d MiB, %6.0f MiB/s)   %s %7.3f s"
                  % (what, ours, data >> 20, data / ours / (1 << 20), peer, med["rbd " + key]))
            if len(daemons) > 1:
                base = med[(key, 1)]
                print("  %s baseline %6.3f s (%6.0f MiB/s)   ostrand / baseline speed %5.2f"
                      % (what, base, data / base / (1 << 20), base / ours))
        ratio_line("full read, rbd export time / ostrand time", med["rbd full"] / med[("full", 0)], TARGET)
        ratio_line("changed read, rbd export-diff time / ostrand time", med["rbd diff"] / med[("diff", 0)], TARGET)
        if len(daemons) > 1:
            print("  %-58s %6.2f" % ("baseline full read, rbd export time / baseline time",
                                     med["rbd full"] / med[("full", 1)]))
        peaks = ["%.0f MiB (from %.0f)" % (d.memory("VmHWM") or 0, s or 0) for d, s in zip(daemons, start_rss)]
        print("  memory: read-ahead at most %d MiB per connection (in librbd's buffers, reads in flight included)"
              " + one %d MiB answer; daemon peak RSS %s"
              % (READ_AHEAD_BOUND >> 20, REQUEST_BYTES >> 20, ", baseline ".join(peaks)))
        print("  load: %s" % open("/proc/loadavg").read().strip())


TITLES = {
    "openstack": ("OpenStack Cinder volume (client.test)", "test"),
    "proxmox": ("Proxmox VE disk on RBD storage (client.admin)", "admin"),
    "zstack": ("ZStack volume on Ceph (client.admin)", "admin"),
    "winhong": ("Winhong disk on RBD storage (client.admin)", "admin"),
}


def main():
    work = tempfile.mkdtemp(prefix="ostrand_rbd_bench.")
    cluster = None
    daemons = []
    try:
        cluster = Cluster(work)
        make_volume(cluster)
        daemons.append(Daemon(work, "box", BIN, cluster))
        if BASELINE is not None:
            daemons.append(Daemon(work, "baseline", BASELINE, cluster))
        print("1 GiB RBD volume, 75%% written, 10%% rewritten between s1 and s2; %d rounds, %d MiB per request"
              % (ROUNDS, REQUEST_BYTES >> 20))
        if BASELINE is not None:
            print("baseline: %s (rounds in turns with %s)" % (BASELINE, BIN))
        print("full reads timed by %s" % (CLIENT if COMPILED else "this script"))
        print("load: %s" % open("/proc/loadavg").read().strip())
        for kind in CHOICE:
            title, client = TITLES[kind]
            print(title + ":")
            compare(cluster, daemons, kind, client, work)
    finally:
        for d in daemons:
            d.stop()
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
