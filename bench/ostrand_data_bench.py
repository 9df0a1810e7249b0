#!/usr/bin/env python3
# The backup data path of ostrand against qemu-nbd, and its MD5 batch against openssl.
#
# Builds a 1 GiB qcow2 image with 64 KiB clusters, 75% of it allocated, and in the same run:
#  - reads it in full through ostrand over one loopback connection as a backup server does:
#    open, allocation bitmap, then the data of every marked cluster with the batched request
#    at a requested size (43), and times that next to `qemu-nbd --read-only` of the same image
#    read by `nbdcopy --connections=1 nbd://... null:`;
#  - digests every allocated cluster with the MD5 batch request (36) and compares the rate
#    with `openssl speed -evp md5` on one core at the same block size.
#  - does the same full read for a Proxmox linked clone of that size (a template image in
#    images/100/ holding 2 MiB of every 4 MiB, the clone in images/101/ naming
#    ../100/base-100-disk-0.qcow2 and adding the next 1 MiB), opened with hypervisor type 42,
#    next to qemu-nbd + nbdcopy of the clone.
# The daemon runs inside a private mount namespace (tests/support/zv_sandbox.sh): the host's
# /etc/backup_system and /run are not touched. Prints both ratios.
#
# Run by hand, as root, after a release build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j"$(nproc)"
#   python3 bench/ostrand_data_bench.py [build/release/ostrand] [rounds] [clusters per request]
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/ostrand"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
BATCH = int(sys.argv[3]) if len(sys.argv) > 3 else 128
SIZE = 1 << 30
CLUSTER = 64 << 10


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Conn:
    def __init__(self, port):
        deadline = time.time() + 20
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray(BATCH * (CLUSTER + 16) + 64)
        self.sock.sendall(b"\0" * 24)
        self.answer()

    def recv_into(self, view, n):
        got = 0
        while got < n:
            r = self.sock.recv_into(view[got:n], n - got)
            if r == 0:
                raise RuntimeError("connection closed")
            got += r

    # The answer's opcode, result and body length; the body lands in self.buf.
    def answer(self):
        head = bytearray(24)
        self.recv_into(memoryview(head), 24)
        _, op, _, result, length = struct.unpack("<iiiiQ", head)
        if length > len(self.buf):
            self.buf = bytearray(length)
        self.recv_into(memoryview(self.buf), length)
        return op, result, length

    def request(self, op, body=b""):
        self.sock.sendall(struct.pack("<HHIQ", 2, 0, op, len(body)) + body)


def marked_clusters(bitmap_body):
    count, = struct.unpack_from("<Q", bitmap_body, 0)
    bits = bitmap_body[16:]
    return [i for i in range(count) if bits[i >> 3] & (0x80 >> (i & 7))]


def ostrand_read(conn, image, hypervisor=4):
    """One full backup read; returns (seconds, bytes of cluster data received)."""
    t0 = time.perf_counter()
    rec = bytearray(4136)
    rec[0:len(image)] = image.encode()
    struct.pack_into("<iiiiiIQii", rec, 4096, 1, 2, 1, 2, hypervisor, CLUSTER, 0, 0, 0)
    conn.request(1, bytes(rec))
    if conn.answer()[1] != 0:
        raise RuntimeError("open failed")
    conn.request(5)
    op, result, length = conn.answer()
    if result != 0:
        raise RuntimeError("bitmap failed: %d" % result)
    marked = marked_clusters(bytes(conn.buf[:length]))
    data = 0
    for first in range(0, len(marked), BATCH):
        part = marked[first:first + BATCH]
        conn.request(43, struct.pack("<II%dQ" % len(part), len(part), CLUSTER, *part))
        op, result, length = conn.answer()
        if result != 0:
            raise RuntimeError("read failed: %d" % result)
        data += len(part) * CLUSTER
    conn.request(3)
    conn.answer()
    return time.perf_counter() - t0, data, marked


def ostrand_md5(conn, image, marked):
    rec = bytearray(4136)
    rec[0:len(image)] = image.encode()
    struct.pack_into("<iiiiiIQii", rec, 4096, 1, 2, 1, 2, 4, CLUSTER, 0, 0, 0)
    conn.request(1, bytes(rec))
    if conn.answer()[1] != 0:
        raise RuntimeError("open failed")
    batch = 1024
    t0 = time.perf_counter()
    for first in range(0, len(marked), batch):
        part = marked[first:first + batch]
        conn.request(36, struct.pack("<II%dQ" % len(part), len(part), CLUSTER, *part))
        op, result, length = conn.answer()
        if result != 0:
            raise RuntimeError("md5 failed: %d" % result)
    seconds = time.perf_counter() - t0
    conn.request(3)
    conn.answer()
    return seconds, len(marked) * CLUSTER


def openssl_md5_rate():
    out = subprocess.run(["taskset", "-c", "0", "openssl", "speed", "-seconds", "3", "-bytes", str(CLUSTER),
                          "-evp", "md5"], check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    for line in out.splitlines():
        if line.startswith("md5"):
            value = line.split()[-1]
            return float(value.rstrip("k")) * 1000.0
    raise RuntimeError("no md5 line in: " + out)


def nbdcopy_read(image, port):
    t0 = time.perf_counter()
    subprocess.run(["nbdcopy", "--connections=1", "nbd://127.0.0.1:%d" % port, "null:"], check=True)
    return time.perf_counter() - t0


def start_nbd(image, procs):
    port = free_port()
    procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                   "-b", "127.0.0.1", "-p", str(port), image],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.time() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return port
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def make_linked_clone(work):
    base_dir = os.path.join(work, "images", "100")
    clone_dir = os.path.join(work, "images", "101")
    os.makedirs(base_dir)
    os.makedirs(clone_dir)
    base = os.path.join(base_dir, "base-100-disk-0.qcow2")
    clone = os.path.join(clone_dir, "vm-101-disk-0.qcow2")
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", base, str(SIZE)],
                   check=True)
    cmds = []
    for slot in range(SIZE // (4 << 20)):
        cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 1, slot * (4 << 20), 2 << 20)]
    subprocess.run(["qemu-io"] + cmds + [base], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", "-b",
                    "../100/base-100-disk-0.qcow2", "-F", "qcow2", clone], check=True)
    cmds = []
    for slot in range(SIZE // (4 << 20)):
        cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 2, slot * (4 << 20) + (2 << 20), 1 << 20)]
    subprocess.run(["qemu-io"] + cmds + [clone], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cat", base, clone], check=True, stdout=subprocess.DEVNULL)
    return clone


def clone_read(conn, work, procs):
    clone = make_linked_clone(work)
    nbd_port = start_nbd(clone, procs)
    ours, theirs = [], []
    data = 0
    for _ in range(ROUNDS + 1):
        seconds, data, _ = ostrand_read(conn, clone, 42)
        ours.append(seconds)
        theirs.append(nbdcopy_read(clone, nbd_port))
    if data * 4 != SIZE * 3:
        raise RuntimeError("read %d bytes of the clone, expected %d" % (data, SIZE * 3 // 4))
    best_ours, best_theirs = min(ours[1:]), min(theirs[1:])
    print("full read of a 1 GiB Proxmox linked clone (type 42), 75%% allocated over two layers, 64 KiB clusters")
    print("  ostrand (open, bitmap, request 43): %.3f s  %.0f MiB/s of data" %
          (best_ours, data / best_ours / (1 << 20)))
    print("  qemu-nbd + nbdcopy --connections=1: %.3f s  %.0f MiB/s of data" %
          (best_theirs, data / best_theirs / (1 << 20)))
    print("  throughput ratio ostrand / nbdcopy: %.2f (target 1.00)" % (best_theirs / best_ours))


def main():
    work = tempfile.mkdtemp(prefix="ostrand_data_bench.")
    image = os.path.join(work, "disk.qcow2")
    procs = []
    try:
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", image, str(SIZE)],
                       check=True)
        cmds = []
        for slot in range(SIZE // (4 << 20)):  # 3 MiB of every 4 MiB
            cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 1, slot * (4 << 20), 3 << 20)]
        subprocess.run(["qemu-io"] + cmds + [image], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)  # both read from the page cache

        box = os.path.join(work, "box")
        os.makedirs(os.path.join(box, "backup_system"))
        os.makedirs(os.path.join(box, "run"))
        port = free_port()
        with open(os.path.join(box, "backup_system", "ostrand.conf.xml"), "w") as f:
            f.write("<ostrand><listen_ip>127.0.0.1</listen_ip><listen_ipv6>::1</listen_ipv6>"
                    "<listen_port>%d</listen_port><log_dir>%s/log</log_dir><run_dir>/run</run_dir>"
                    "<log_num>1</log_num><log_level>error</log_level></ostrand>" % (port, box))
        procs.append(subprocess.Popen(["sh", os.path.join(ROOT, "tests/support/zv_sandbox.sh"), box, "--", BIN],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        nbd_port = free_port()
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                       "-b", "127.0.0.1", "-p", str(nbd_port), image],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        conn = Conn(port)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", nbd_port)).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

        ours, theirs = [], []
        marked = []
        for _ in range(ROUNDS + 1):  # the first round of each only warms up
            seconds, data, marked = ostrand_read(conn, image)
            ours.append(seconds)
            theirs.append(nbdcopy_read(image, nbd_port))
        if data * 4 != SIZE * 3:
            raise RuntimeError("read %d bytes of cluster data, expected %d" % (data, SIZE * 3 // 4))
        best_ours, best_theirs = min(ours[1:]), min(theirs[1:])
        print("full read of a 1 GiB qcow2 image, 75%% allocated, 64 KiB clusters, %d clusters per request" % BATCH)
        print("  ostrand (open, bitmap, request 43): %.3f s  %.0f MiB/s of data" %
              (best_ours, data / best_ours / (1 << 20)))
        print("  qemu-nbd + nbdcopy --connections=1: %.3f s  %.0f MiB/s of data" %
              (best_theirs, data / best_theirs / (1 << 20)))
        print("  throughput ratio ostrand / nbdcopy: %.2f (target 0.90)" % (best_theirs / best_ours))

        rates = []
        for _ in range(ROUNDS):
            seconds, hashed = ostrand_md5(conn, image, marked)
            rates.append(hashed / seconds)
        openssl = openssl_md5_rate()
        print("MD5 of every allocated cluster (request 36, 1024 clusters per request)")
        print("  ostrand: %.0f MB/s   openssl speed -evp md5 (one core, 64 KiB blocks): %.0f MB/s" %
              (max(rates) / 1e6, openssl / 1e6))
        print("  MD5 ratio ostrand / openssl: %.2f (target 0.80)" % (max(rates) / openssl))
        clone_read(conn, work, procs)
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
