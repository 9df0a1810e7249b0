#!/usr/bin/env python3
# Raw images through ostrand against the peers that read them at the cost of their data, in one
# run:
#
#  - the whole-disk allocation bitmap (request 5) of a sparse 32 GiB raw file with 256 MiB
#    written (255 runs of 1 MiB of data and one of written zeros, one run in every 128 MiB),
#    opened as an oVirt raw volume on file storage (hypervisor type 10, disk type 3), against
#    `qemu-img map -f raw --output=json` of the same file, which reads no data at all; both must
#    name the same clusters, except the written zeros, which ostrand answers as zero clusters;
#  - a full read of a 1 GiB raw file with 768 MiB written (3 MiB of every 4 MiB) through one
#    connection as a backup server does it (open, allocation bitmap, then every marked cluster
#    with request 43), against `qemu-nbd -f raw --read-only` read by `nbdcopy --connections=1`.
#
# Both sides alternate round by round with the page cache hot; the medians, their ratios against
# the targets and the load average while measuring are printed. The daemon runs inside a
# private mount namespace (tests/support/zv_sandbox.sh): the host's /etc/backup_system and /run
# are not touched.
#
# Memory: a connection reading a raw file for a backup holds at most READ_AHEAD_BOUND bytes of
# read-ahead windows (answers are sent from them), plus the answer buffer of one request; a
# typing call reads with up to TYPING_THREADS batches of 4 MiB at once. The daemons' peak
# resident sizes over the full reads are printed.
#
# --baseline OTHER_OSTRAND runs a second daemon from another build beside the first; every round
# reads through both daemons and the peer in turns, and its figures and the speed-up are printed
# (for before/after comparisons on a loaded machine).
#
# Run by hand, as root, after a release build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j8
#   python3 bench/ostrand_raw_bench.py [build/release/ostrand] [rounds] [--baseline OTHER_OSTRAND]
import json
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrand_bench_common import (ROOT, answer, bitmap_clusters, connect, free_port, ratio_line,  # noqa: E402
                                  request, sandboxed_daemon, stop, wait_port)

BASELINE = None
_args = []
_i = 1
while _i < len(sys.argv):
    if sys.argv[_i] == "--baseline" and _i + 1 < len(sys.argv):
        BASELINE = os.path.abspath(sys.argv[_i + 1])
        _i += 2
        continue
    _args.append(sys.argv[_i])
    _i += 1
BIN = os.path.abspath(_args[0] if _args else os.path.join(ROOT, "build/release/ostrand"))
ROUNDS = int(_args[1]) if len(_args) > 1 else 5
CLIENT = os.path.join(os.path.dirname(BIN), "bench", "ostrand_read_bench")
CLUSTER = 64 << 10
HYPERVISOR = 10  # oVirt
RAW = 3
MIB = 1 << 20
BITMAP_SIZE = 32 << 30
READ_SIZE = 1 << 30
BATCH = 128
READ_AHEAD_BOUND = 24 << 20  # the raw read-ahead's windows per connection, at most
TYPING_THREADS = 4


def memory(pid, field):
    """A size from the process's /proc status in MiB, or None."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def reset_peak(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def open_body(image):
    rec = bytearray(4136)
    rec[0:len(image)] = image.encode()
    # storage 1 (files), external snapshot, backup, raw, oVirt, the cluster size
    struct.pack_into("<iiiiiIQii", rec, 4096, 1, 2, 1, RAW, HYPERVISOR, CLUSTER, 0, 0, 0)
    return bytes(rec)


def call(sock, op, body=b""):
    request(sock, op, body)
    _, result, data = answer(sock)
    if result != 0:
        raise RuntimeError("request %d failed: %d" % (op, result))
    return data


def make_sparse(path):
    """32 GiB, one 1 MiB run somewhere in every 128 MiB; the run of slot 7 is written zeros."""
    subprocess.run(["truncate", "-s", str(BITMAP_SIZE), path], check=True)
    rng = random.Random(29)
    cmds, zero_run = [], None
    for slot in range(BITMAP_SIZE // (128 * MIB)):
        at = slot * 128 * MIB + rng.randrange(0, 127 * MIB, CLUSTER)
        pattern = 0 if slot == 7 else slot % 250 + 1
        if pattern == 0:
            zero_run = at
        cmds += ["-c", "write -P %d %d %d" % (pattern, at, MIB)]
    subprocess.run(["qemu-io", "-f", "raw"] + cmds + [path], check=True, stdout=subprocess.DEVNULL)
    return zero_run


def make_read_image(path):
    subprocess.run(["truncate", "-s", str(READ_SIZE), path], check=True)
    cmds = []
    for slot in range(READ_SIZE // (4 * MIB)):  # 3 MiB of every 4 MiB
        cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 1, slot * 4 * MIB, 3 * MIB)]
    subprocess.run(["qemu-io", "-f", "raw"] + cmds + [path], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cat", path], check=True, stdout=subprocess.DEVNULL)  # into the page cache


def qemu_map(path):
    t0 = time.perf_counter()
    out = subprocess.run(["qemu-img", "map", "-f", "raw", "--output=json", path], check=True,
                         stdout=subprocess.PIPE).stdout
    return time.perf_counter() - t0, json.loads(out)


def script_read(port, image):
    """One full read by this script: (seconds, bytes of cluster data)."""
    sock = connect(port)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t0 = time.perf_counter()
    call(sock, 1, open_body(image))
    marked, _, _ = bitmap_clusters(call(sock, 5))
    marked = sorted(marked)
    for first in range(0, len(marked), BATCH):
        part = marked[first:first + BATCH]
        call(sock, 43, struct.pack("<II%dQ" % len(part), len(part), CLUSTER, *part))
    call(sock, 3)
    seconds = time.perf_counter() - t0
    sock.close()
    return seconds, len(marked) * CLUSTER


def compiled_read(port, image):
    env = dict(os.environ, OSTRAND_BENCH_HYPERVISOR=str(HYPERVISOR), OSTRAND_BENCH_DISK_TYPE=str(RAW))
    out = subprocess.run([CLIENT, str(port), image, str(BATCH), "1"], check=True, stdout=subprocess.PIPE,
                         text=True, env=env).stdout.split()
    return float(out[0]), int(out[1])


def nbdcopy_read(port):
    t0 = time.perf_counter()
    subprocess.run(["nbdcopy", "--connections=1", "nbd://127.0.0.1:%d" % port, "null:"], check=True)
    return time.perf_counter() - t0


def main():
    work = tempfile.mkdtemp(prefix="ostrand_raw_bench.")
    sparse = os.path.join(work, "sparse.raw")
    image = os.path.join(work, "read.raw")
    procs = []
    try:
        zero_run = make_sparse(sparse)
        make_read_image(image)
        port = free_port()
        procs.append(sandboxed_daemon(os.path.join(work, "box"), port, BIN))
        base_port = None
        if BASELINE is not None:
            base_port = free_port()
            procs.append(sandboxed_daemon(os.path.join(work, "base_box"), base_port, BASELINE))
        nbd_port = free_port()
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "raw",
                                       "-b", "127.0.0.1", "-p", str(nbd_port), image],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(nbd_port)

        # Whole-disk bitmap of the sparse file, each round on the same connection and open.
        sock = connect(port)
        call(sock, 1, open_body(sparse))
        base_sock = None
        if base_port is not None:
            base_sock = connect(base_port)
            call(base_sock, 1, open_body(sparse))
        ours_t, base_bits_t, map_t, loads = [], [], [], []
        bits = entries = None
        for _ in range(ROUNDS + 1):  # the first round only warms up
            t0 = time.perf_counter()
            bits = call(sock, 5)
            ours_t.append(time.perf_counter() - t0)
            if base_sock is not None:
                t0 = time.perf_counter()
                base_bits = call(base_sock, 5)
                base_bits_t.append(time.perf_counter() - t0)
                if base_bits != bits:
                    raise RuntimeError("the baseline's bitmap differs")
            seconds, entries = qemu_map(sparse)
            map_t.append(seconds)
            loads.append(os.getloadavg()[0])
        for s_ in (sock, base_sock):
            if s_ is not None:
                call(s_, 3)
                s_.close()
        ours, count, _ = bitmap_clusters(bits)
        theirs = set()
        for e in entries:
            if e["data"]:
                theirs.update(range(e["start"] // CLUSTER, (e["start"] + e["length"] - 1) // CLUSTER + 1))
        zeros = set(range(zero_run // CLUSTER, (zero_run + MIB) // CLUSTER))
        if count != BITMAP_SIZE // CLUSTER or ours != theirs - zeros:
            raise RuntimeError("bitmaps differ: %d clusters marked, qemu-img map has %d data clusters, %d of them "
                               "written zeros" % (len(ours), len(theirs), len(zeros)))

        # Full reads, both sides alternating.
        compiled = os.access(CLIENT, os.X_OK)
        read_t, base_read_t, nbd_t = [], [], []
        daemons = [procs[0]] + ([procs[1]] if base_port is not None else [])
        start_rss = [memory(p.pid, "VmRSS") for p in daemons]
        for p in daemons:
            reset_peak(p.pid)

        def full_read(at):
            seconds, data = compiled_read(at, image) if compiled else script_read(at, image)
            if data != READ_SIZE * 3 // 4:
                raise RuntimeError("read %d bytes of cluster data, expected %d" % (data, READ_SIZE * 3 // 4))
            return seconds

        for r in range(ROUNDS + 1):
            # The two builds take turns going first, so neither always reads right after the peer.
            if base_port is not None and r % 2 == 1:
                base_read_t.append(full_read(base_port))
            read_t.append(full_read(port))
            if base_port is not None and r % 2 == 0:
                base_read_t.append(full_read(base_port))
            nbd_t.append(nbdcopy_read(nbd_port))
            loads.append(os.getloadavg()[0])
        data = READ_SIZE * 3 // 4

        ours_s, map_s = statistics.median(ours_t[1:]), statistics.median(map_t[1:])
        read_s, nbd_s = statistics.median(read_t[1:]), statistics.median(nbd_t[1:])
        print("load average while measuring: %.1f .. %.1f (1 min; %d cores; the figures move with it)"
              % (min(loads), max(loads), os.cpu_count()))
        print("whole-disk bitmap of a sparse 32 GiB raw file, 256 MiB written (1 MiB of it zeros), 64 KiB "
              "clusters, oVirt raw volume (type 10), median of %d rounds" % ROUNDS)
        print("  ostrand request 5:               %8.3f s  (%d clusters marked of %d)" % (ours_s, len(ours), count))
        if base_bits_t:
            print("  baseline request 5:              %8.3f s" % statistics.median(base_bits_t[1:]))
        print("  qemu-img map -f raw:             %8.3f s" % map_s)
        print("full read of a 1 GiB raw file, 768 MiB written, %d clusters per request, one connection, read by %s"
              % (BATCH, "the compiled client" if compiled else "this script"))
        print("  ostrand (open, bitmap, 43):      %8.3f s  %6.0f MiB/s" % (read_s, data / read_s / MIB))
        if base_read_t:
            base_s = statistics.median(base_read_t[1:])
            print("  baseline (open, bitmap, 43):     %8.3f s  %6.0f MiB/s" % (base_s, data / base_s / MIB))
        print("  qemu-nbd -f raw + nbdcopy:       %8.3f s  %6.0f MiB/s" % (nbd_s, data / nbd_s / MIB))
        peaks = ["%.0f MiB (from %.0f)" % (memory(p.pid, "VmHWM") or 0, r or 0) for p, r in zip(daemons, start_rss)]
        print("  memory per connection: read-ahead windows <= %d MiB + one %d MiB answer; typing batches <= %d MiB;"
              % (READ_AHEAD_BOUND >> 20, BATCH * CLUSTER >> 20, TYPING_THREADS * 4))
        print("    daemon peak RSS %s" % ", baseline ".join(peaks))
        print("  rounds (s): ostrand %s" % " ".join("%.3f" % t for t in read_t[1:]))
        if base_read_t:
            print("              baseline %s" % " ".join("%.3f" % t for t in base_read_t[1:]))
        print("              qemu-nbd %s" % " ".join("%.3f" % t for t in nbd_t[1:]))
        print("ratios")
        ratio_line("bitmap: ostrand / qemu-img map", ours_s / map_s, 20.0, at_least=False)
        ratio_line("full read: qemu-nbd + nbdcopy / ostrand", nbd_s / read_s, 1.0, at_least=True)
        if base_read_t:
            print("  %-58s %6.2f" % ("baseline full read: qemu-nbd + nbdcopy / baseline", nbd_s / base_s))
            print("  %-58s %6.2f" % ("full read: baseline time / ostrand time", base_s / read_s))
            print("baseline: %s (rounds in turns with %s)" % (BASELINE, BIN))
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
