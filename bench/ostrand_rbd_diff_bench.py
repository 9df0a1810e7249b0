#!/usr/bin/env python3
# Whole-disk changed-cluster bitmap of a Proxmox RBD disk through ostrand against
# `rbd diff --from-snap`.
#
# Starts a throw-away single-node Ceph cluster (tests/support/ceph_cluster.sh), makes a 10 GiB
# RBD image with scattered writes, snapshot s1, more scattered writes and some discards,
# snapshot s2; starts ostrand inside a private mount namespace (tests/support/zv_sandbox.sh)
# whose /etc/pve/ceph/<storage id>/ holds the cluster's client files, opens the image at s2 as a
# Proxmox disk (type 42, storage 10) over one connection, and times request 6 (changed bitmap
# since s1) next to `rbd diff --from-snap s1` of the same snapshot, in one run, round by round.
# Both must name the same clusters. Prints the times and their ratio (target: no slower).
#
# Run by hand, as root, after a build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j"$(nproc)" --target ostrand
#   python3 bench/ostrand_rbd_diff_bench.py [build/release/ostrand] [rounds]
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrand_bench_common import ROOT, answer, bitmap_clusters, connect, free_port, request, sandboxed_daemon  # noqa: E402
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/ostrand"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SIZE = 10 << 30
CLUSTER = 64 << 10
IMAGE = "vm-100-disk-0"
STORAGE = "bench-rbd"


def field(text, size=1024):
    raw = text.encode()
    return raw + b"\0" * (size - len(raw))


def qemu_io(conf, keyring, commands):
    # In slices: one qemu-io run per few hundred commands keeps the command line short.
    uri = "rbd:rbd/%s:conf=%s:id=admin:keyring=%s" % (IMAGE, conf, keyring)
    for i in range(0, len(commands), 400):
        args = ["qemu-io", "-f", "raw"]
        for c in commands[i:i + 400]:
            args += ["-c", c]
        subprocess.run(args + [uri], check=True, stdout=subprocess.DEVNULL)


def main():
    work = tempfile.mkdtemp(prefix="ostrand_rbd_bench.")
    cluster_dir = os.path.join(work, "cluster")
    proc = None
    script = os.path.join(ROOT, "tests/support/ceph_cluster.sh")
    try:
        out = subprocess.run(["bash", script, "start", cluster_dir, str(free_port()), str(os.getpid())],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        env = dict(line.split("=", 1) for line in out.split() if "=" in line)
        conf, keyring = env["CEPH_CONF"], env["CEPH_ADMIN_KEYRING"]
        rbd = ["rbd", "-c", conf, "--keyring", keyring, "--id", "admin"]
        subprocess.run(rbd + ["create", "--size", str(SIZE) + "B", "rbd/" + IMAGE], check=True)
        # Scattered writes: 256 of 64 KiB, snapshot s1; then 1024 of 4 KiB and 64 discards since s1,
        # snapshot s2. Each lands near the start of a random 4 MiB object: the OSD keeps objects in
        # memory at their written length, and a write into an object that s1 holds copies it.
        rng = random.Random(17)
        objects = SIZE // (4 << 20)

        def near_object_start():
            return rng.randrange(objects) * (4 << 20) + rng.randrange(0, 16) * 4096

        qemu_io(conf, keyring, ["write -P %d %d 64k" % (i % 250 + 1, near_object_start()) for i in range(256)])
        subprocess.run(rbd + ["snap", "create", "rbd/%s@s1" % IMAGE], check=True)
        qemu_io(conf, keyring, ["write -P 9 %d 4k" % near_object_start() for _ in range(1024)] +
                ["discard %d 64k" % (near_object_start() // CLUSTER * CLUSTER) for _ in range(64)])
        subprocess.run(rbd + ["snap", "create", "rbd/%s@s2" % IMAGE], check=True)

        box = os.path.join(work, "box")
        pve = os.path.join(box, ".etc_upper", "pve", "ceph", STORAGE)
        os.makedirs(pve)
        shutil.copy(conf, os.path.join(pve, "ceph.conf"))
        shutil.copy(keyring, os.path.join(pve, "ceph.client.admin.keyring"))
        port = free_port()
        proc = sandboxed_daemon(box, port, BIN)
        sock = connect(port)
        rec = field("rbd/" + IMAGE) + field("s2") + field("") + field(STORAGE)
        rec += struct.pack("<iiiiiIQii", 10, 1, 1, 3, 42, CLUSTER, 0, 0, 0)
        request(sock, 1, rec)
        op, result, _ = answer(sock)
        if result != 0:
            raise RuntimeError("open failed: %d" % result)

        ostrand_times, rbd_times = [], []
        bits = extents = None
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            request(sock, 6, b"s1")
            op, result, body = answer(sock)
            ostrand_times.append(time.perf_counter() - t0)
            if result != 0:
                raise RuntimeError("changed bitmap failed: %d" % result)
            bits = body
            t0 = time.perf_counter()
            out = subprocess.run(rbd + ["diff", "--from-snap", "s1", "--format", "json", "rbd/%s@s2" % IMAGE],
                                 check=True, stdout=subprocess.PIPE).stdout
            rbd_times.append(time.perf_counter() - t0)
            extents = out
        request(sock, 3)
        answer(sock)
        sock.close()

        ours, count, byte_len = bitmap_clusters(bits)
        theirs = set()
        for e in json.loads(extents):
            theirs.update(range(e["offset"] // CLUSTER, (e["offset"] + e["length"] - 1) // CLUSTER + 1))
        if ours != theirs:
            raise RuntimeError("changed clusters differ: %d vs %d" % (len(ours), len(theirs)))

        om = sorted(ostrand_times)[len(ostrand_times) // 2]
        rm = sorted(rbd_times)[len(rbd_times) // 2]
        print("image: 10 GiB RBD, 64 KiB clusters, %d clusters changed since s1 (%d bits, %d bytes answered)"
              % (len(ours), count, byte_len))
        print("ostrand request 6:       best %.3f s, median %.3f s" % (min(ostrand_times), om))
        print("rbd diff --from-snap s1: best %.3f s, median %.3f s" % (min(rbd_times), rm))
        print("ratio ostrand / rbd diff (median): %.3f (target <= 1.00) %s"
              % (om / rm, "ok" if om / rm <= 1.0 else "MISSED"))
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        subprocess.run(["bash", script, "stop", cluster_dir], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
