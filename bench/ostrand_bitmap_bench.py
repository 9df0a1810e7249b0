#!/usr/bin/env python3
# Whole-disk allocation bitmap of ostrand against `qemu-img map --output=json`.
#
# Builds a sparse 1 TiB qcow2 image with 1 GiB written in 1024 scattered 1 MiB runs, starts
# ostrand on it inside a private mount namespace (tests/support/zv_sandbox.sh: the host's
# /etc/backup_system and /run are not touched), opens the image through one connection and
# times request 5 (the allocation bitmap) next to qemu-img map of the same image, checks
# that both name the same clusters, and prints the times and their ratio.
#
# Run by hand, as root, after a build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j"$(nproc)"
#   python3 bench/ostrand_bitmap_bench.py [build/release/ostrand] [rounds]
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
SIZE = 1 << 40
CLUSTER = 64 << 10
# The platform the disk is opened as: 4 (libvirt files) or a volume-chain type such as 10.
HYPERVISOR = int(os.environ.get("OSTRAND_BENCH_HYPERVISOR", "4"))
RUN = 1 << 20


def main():
    work = tempfile.mkdtemp(prefix="ostrand_bench.")
    image = os.path.join(work, "disk.qcow2")
    proc = None
    try:
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", image, str(SIZE)],
                       check=True)
        rng = random.Random(13)
        cmds = []
        for slot in range(1024):  # one 1 MiB run somewhere in every GiB
            at = slot * (1 << 30) + rng.randrange(0, (1 << 30) - RUN, CLUSTER)
            cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 1, at, RUN)]
        subprocess.run(["qemu-io"] + cmds + [image], check=True, stdout=subprocess.DEVNULL)

        box = os.path.join(work, "box")
        port = free_port()
        proc = sandboxed_daemon(box, port, BIN)
        sock = connect(port)
        rec = bytearray(4136)
        rec[0:len(image)] = image.encode()
        struct.pack_into("<iiiiiIQii", rec, 4096, 1, 2, 1, 2, HYPERVISOR, CLUSTER, 0, 0, 0)
        request(sock, 1, bytes(rec))
        op, result, _ = answer(sock)
        if result != 0:
            raise RuntimeError("open failed: %d" % result)

        ostrand_times, qemu_times = [], []
        bits = maps = None
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            request(sock, 5)
            op, result, body = answer(sock)
            ostrand_times.append(time.perf_counter() - t0)
            if result != 0:
                raise RuntimeError("bitmap failed: %d" % result)
            bits = body
            t0 = time.perf_counter()
            out = subprocess.run(["qemu-img", "map", "--output=json", image], check=True,
                                 stdout=subprocess.PIPE).stdout
            qemu_times.append(time.perf_counter() - t0)
            maps = out
        sock.close()

        ours, count, byte_len = bitmap_clusters(bits)
        theirs = set()
        for e in json.loads(maps):
            if e["data"]:
                theirs.update(range(e["start"] // CLUSTER, (e["start"] + e["length"] - 1) // CLUSTER + 1))
        if ours != theirs:
            raise RuntimeError("bitmaps differ: %d vs %d clusters" % (len(ours), len(theirs)))

        o, q = min(ostrand_times), min(qemu_times)
        om, qm = sorted(ostrand_times)[len(ostrand_times) // 2], sorted(qemu_times)[len(qemu_times) // 2]
        print("load average while measuring: %.1f %.1f %.1f (the figures move with it)" % os.getloadavg())
        print("image: 1 TiB qcow2, 64 KiB clusters, %d clusters allocated (%d bits, %d bytes answered)"
              % (len(ours), count, byte_len))
        print("ostrand request 5: best %.3f s, median %.3f s" % (o, om))
        print("qemu-img map:      best %.3f s, median %.3f s" % (q, qm))
        print("ratio ostrand / qemu-img map (median): %.3f (target <= 0.03) %s"
              % (om / qm, "ok" if om / qm <= 0.03 else "MISSED"))
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
