#!/usr/bin/env python3
# The backup data path of ostrand against the peers a user would pick instead, all in one run:
#
#  - plain: a full read of a 1 GiB qcow2 image (64 KiB clusters, 75% allocated) through one
#    loopback connection as a backup server does it (open, allocation bitmap, then every marked
#    cluster with the batched request 43), against one `iperf3` TCP stream on loopback and
#    against `qemu-nbd --read-only` read by `nbdcopy --connections=1 nbd://... null:`;
#  - TLS (TLS 1.3, the daemon's own key pair): the same full read against `qemu-nbd
#    --tls-creds` read by `nbdcopy --connections=1 nbds://...`, and against ostrand's own
#    plain full read; the round trip of a one-cluster request (7), TLS against plain;
#  - eight connections at once, each reading its own image, against one connection;
#  - the MD5 batch request (36) over every allocated cluster against `openssl speed -evp md5`
#    on one core at the same block size;
#  - a 1 GiB Proxmox linked clone (a template in images/100/ holding 2 MiB of every 4 MiB, the
#    clone in images/101/ naming ../100/base-100-disk-0.qcow2 and adding the next 1 MiB: 75%
#    allocated, 64 KiB clusters) opened with hypervisor type 42 and read in full over one
#    connection, against `qemu-nbd --read-only` of the clone read by `nbdcopy --connections=1`;
#  - a 1 GiB Winhong qcow2 image (75% allocated, 64 KiB clusters) read in full at its internal
#    snapshot s1 (the live image moved on since) through ostrand with hypervisor type 32, against
#    `qemu-nbd --read-only -l snapshot.name=s1` read by `nbdcopy --connections=1`; run alone with
#    `python3 bench/ostrand_data_bench.py winhong [build/release/ostrand] [rounds] [clusters]`;
#  - with --zstack, only this: a 1 GiB ZStack root volume over a volume snapshot over a template
#    in the image cache (1 MiB of every 4 MiB in each layer: 75% allocated, 64 KiB clusters)
#    opened with hypervisor type 26 and read in full over one connection, against
#    `qemu-nbd --read-only` of the volume read by `nbdcopy --connections=1`.
# Every figure is the median of several rounds with the page cache hot, and every ratio is
# printed next to its target. The daemon runs inside a private mount namespace
# (tests/support/zv_sandbox.sh): the host's /etc/backup_system and /run are not touched.
#
# Run by hand, as root, after a release build:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
#   cmake --build build/release -j"$(nproc)"
#   python3 bench/ostrand_data_bench.py [winhong | --zstack] [build/release/ostrand] [rounds] [clusters per request]
import json
import os
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrand_bench_common import free_port, ratio_line, sandboxed_daemon, stop, wait_port  # noqa: E402

# "winhong" as the first argument runs only the Winhong snapshot read below.
CHOICE = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] == "winhong" else "all"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZSTACK_ONLY = "--zstack" in sys.argv[1:]
ARGS = [sys.argv[0]] + [a for a in sys.argv[1:] if a != "--zstack"]
BIN = os.path.abspath(ARGS[1] if len(ARGS) > 1 else os.path.join(ROOT, "build/release/ostrand"))
ROUNDS = int(ARGS[2]) if len(ARGS) > 2 else 5
BATCH = int(ARGS[3]) if len(ARGS) > 3 else 128
SIZE = 1 << 30
SMALL = 256 << 20  # each of the eight images of the parallel read
CLUSTER = 64 << 10
# The platform the disk is opened as: 4 (libvirt files) or a volume-chain type such as 10.
HYPERVISOR = int(os.environ.get("OSTRAND_BENCH_HYPERVISOR", "4"))
PARALLEL = 8
# The compiled client of the same build: the full reads are timed through it when it is there,
# so that a script's own TLS and thread costs do not count against the daemon.
CLIENT = os.path.join(os.path.dirname(BIN), "bench", "ostrand_read_bench")


def median(values):
    return statistics.median(values)


class Conn:
    """One ostrand connection, plain or TLS (tls: an ssl.SSLContext)."""

    def __init__(self, port, tls=None):
        wait_port(port)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray(BATCH * (CLUSTER + 16) + 64)
        handshake = bytearray(24)
        if tls is not None:
            handshake[16] = 1
            struct.pack_into("<i", handshake, 20, 300)
        self.sock.sendall(bytes(handshake))
        self.answer()
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")

    def close(self):
        self.sock.close()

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

    def open(self, image, hypervisor=HYPERVISOR):
        rec = bytearray(4136)
        rec[0:len(image)] = image.encode()
        struct.pack_into("<iiiiiIQii", rec, 4096, 1, 2, 1, 2, hypervisor, CLUSTER, 0, 0, 0)
        self.request(1, bytes(rec))
        if self.answer()[1] != 0:
            raise RuntimeError("open failed")

    def close_disk(self):
        self.request(3)
        self.answer()


def marked_clusters(bitmap_body):
    count, = struct.unpack_from("<Q", bitmap_body, 0)
    bits = bitmap_body[16:]
    return [i for i in range(count) if bits[i >> 3] & (0x80 >> (i & 7))]


def ostrand_read(conn, image, hypervisor=HYPERVISOR):
    """One full backup read; returns (seconds, bytes of cluster data received, marked clusters)."""
    t0 = time.perf_counter()
    conn.open(image, hypervisor)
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
    conn.close_disk()
    return time.perf_counter() - t0, data, marked


def one_cluster_round_trip(conn, image, marked, count=400):
    conn.open(image)
    times = []
    for i in range(count):
        body = struct.pack("<Q", marked[i % len(marked)])
        t0 = time.perf_counter()
        conn.request(7, body)
        op, result, length = conn.answer()
        times.append(time.perf_counter() - t0)
        if result != 0:
            raise RuntimeError("one-cluster read failed: %d" % result)
    conn.close_disk()
    return median(times[count // 10:])


def ostrand_md5(conn, image, marked):
    conn.open(image)
    batch = 1024
    t0 = time.perf_counter()
    for first in range(0, len(marked), batch):
        part = marked[first:first + batch]
        conn.request(36, struct.pack("<II%dQ" % len(part), len(part), CLUSTER, *part))
        op, result, length = conn.answer()
        if result != 0:
            raise RuntimeError("md5 failed: %d" % result)
    seconds = time.perf_counter() - t0
    conn.close_disk()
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


def iperf3_rate():
    """Bytes per second of one iperf3 TCP stream on loopback."""
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-p", str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        while True:
            run = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", "3", "-J"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                return json.loads(run.stdout)["end"]["sum_received"]["bits_per_second"] / 8.0
            except (ValueError, KeyError):
                if time.time() > deadline:
                    raise RuntimeError("iperf3 did not run: " + run.stdout[-300:])
                time.sleep(0.2)
    finally:
        server.terminate()
        server.wait(timeout=10)


def nbdcopy_read(uri):
    t0 = time.perf_counter()
    subprocess.run(["nbdcopy", "--connections=1", uri, "null:"], check=True)
    return time.perf_counter() - t0


def make_image(path, size):
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", path, str(size)],
                   check=True)
    cmds = []
    for slot in range(size // (4 << 20)):  # 3 MiB of every 4 MiB
        cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 1, slot * (4 << 20), 3 << 20)]
    subprocess.run(["qemu-io"] + cmds + [path], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cat", path], check=True, stdout=subprocess.DEVNULL)  # read from the page cache


def make_linked_clone(work, size):
    """A template image and a linked clone over it, laid out as Proxmox VE keeps them."""
    base_dir, clone_dir = os.path.join(work, "images", "100"), os.path.join(work, "images", "101")
    os.makedirs(base_dir)
    os.makedirs(clone_dir)
    base = os.path.join(base_dir, "base-100-disk-0.qcow2")
    clone = os.path.join(clone_dir, "vm-101-disk-0.qcow2")
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", base, str(size)],
                   check=True)
    cmds = []
    for slot in range(size // (4 << 20)):  # 2 MiB of every 4 MiB in the template
        cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 1, slot * (4 << 20), 2 << 20)]
    subprocess.run(["qemu-io"] + cmds + [base], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", "-b",
                    "../100/base-100-disk-0.qcow2", "-F", "qcow2", clone], check=True)
    cmds = []
    for slot in range(size // (4 << 20)):  # the next 1 MiB in the clone
        cmds += ["-c", "write -P %d %d %d" % (slot % 250 + 2, slot * (4 << 20) + (2 << 20), 1 << 20)]
    subprocess.run(["qemu-io"] + cmds + [clone], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cat", base, clone], check=True, stdout=subprocess.DEVNULL)
    return clone


def make_zstack_chain(work, size):
    """A root volume over a volume snapshot over a template, laid out as ZStack's local storage keeps them."""
    tmpl_dir = os.path.join(work, "imagecache", "template", "5b2c5e1a9f0d4c3e8a7b6d5c4e3f2a10")
    vol_dir = os.path.join(work, "rootVolumes", "acct-36c27e8ff05c4780bf6d2fa65700f22e",
                           "vol-9d2e0c6a1b7f4e58a3c1d2e3f4a5b6c7")
    os.makedirs(tmpl_dir)
    os.makedirs(os.path.join(vol_dir, "snapshots"))
    tmpl = os.path.join(tmpl_dir, "5b2c5e1a9f0d4c3e8a7b6d5c4e3f2a10.qcow2")
    snap = os.path.join(vol_dir, "snapshots", "0e8f7d6c5b4a49382716f5e4d3c2b1a0.qcow2")
    vol = os.path.join(vol_dir, "9d2e0c6a1b7f4e58a3c1d2e3f4a5b6c7.qcow2")
    layers = [(tmpl, None), (snap, tmpl), (vol, "snapshots/0e8f7d6c5b4a49382716f5e4d3c2b1a0.qcow2")]
    for n, (path, backing) in enumerate(layers):
        create = ["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536"]
        if backing is not None:
            create += ["-b", backing, "-F", "qcow2"]
        subprocess.run(create + [path, str(size)], check=True, cwd=vol_dir)
        cmds = []
        for slot in range(size // (4 << 20)):  # the n-th MiB of every 4 MiB in layer n
            cmds += ["-c", "write -P %d %d %d" % ((slot + n) % 250 + 1, slot * (4 << 20) + n * (1 << 20), 1 << 20)]
        subprocess.run(["qemu-io"] + cmds + [path], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cat", tmpl, snap, vol], check=True, stdout=subprocess.DEVNULL)
    return vol


def zstack_bench():
    """The ZStack three-layer chain read in full, type 26, one connection, against qemu-nbd + nbdcopy."""
    work = tempfile.mkdtemp(prefix="ostrand_zstack_bench.")
    procs = []
    try:
        vol = make_zstack_chain(work, SIZE)
        box = os.path.join(work, "box")
        port = free_port()
        procs.append(sandboxed_daemon(box, port, BIN))
        nbd_port = free_port()
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                       "-b", "127.0.0.1", "-p", str(nbd_port), vol],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(port)
        wait_port(nbd_port)
        conn = Conn(port)
        zs_t, nbd_t, data = [], [], 0
        for r in range(ROUNDS + 1):  # the first round only warms up
            seconds, data, _ = ostrand_read(conn, vol, 26)
            zs_t.append(seconds)
            nbd_t.append(nbdcopy_read("nbd://127.0.0.1:%d" % nbd_port))
        conn.close()
        if data * 4 != SIZE * 3:
            raise RuntimeError("read %d bytes of the volume, expected %d" % (data, SIZE * 3 // 4))
        zs_s, nbd_s = median(zs_t[1:]), median(nbd_t[1:])
        mib = float(1 << 20)
        print("ZStack volume over snapshot over template (type 26, 1 GiB, 75%% allocated, 64 KiB clusters, "
              "read by this script, median of %d rounds)" % ROUNDS)
        print("  ostrand (open, bitmap, request 43):         %.3f s  %6.0f MiB/s" % (zs_s, data / zs_s / mib))
        print("  qemu-nbd + nbdcopy --connections=1:         %.3f s  %6.0f MiB/s" % (nbd_s, data / nbd_s / mib))
        print("ratios")
        ratio_line("ZStack chain full read / qemu-nbd + nbdcopy", nbd_s / zs_s, 1.0)
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


def compiled_read(port, image, ca=None):
    """One full read by the compiled client: (seconds, bytes of cluster data)."""
    argv = [CLIENT, str(port), image] + (["tls", ca] if ca else []) + [str(BATCH), "1"]
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[0]), int(out[1])


def compiled_round_trip(port, image, ca=None):
    argv = [CLIENT, str(port), image] + (["tls", ca] if ca else []) + ["rtt", "1"]
    return float(subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.split()[0])


def compiled_parallel_read(port, images):
    t0 = time.perf_counter()
    procs = [subprocess.Popen([CLIENT, str(port), image, str(BATCH), "1"], stdout=subprocess.PIPE, text=True)
             for image in images]
    total = 0
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            raise RuntimeError("compiled client failed")
        total += int(out.split()[1])
    return time.perf_counter() - t0, total


def parallel_read(port, images):
    results = [None] * len(images)

    def one(i):
        conn = Conn(port)
        results[i] = ostrand_read(conn, images[i])
        conn.close()

    t0 = time.perf_counter()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - t0
    return seconds, sum(r[1] for r in results)


def main():
    work = tempfile.mkdtemp(prefix="ostrand_data_bench.")
    image = os.path.join(work, "disk.qcow2")
    smalls = [os.path.join(work, "small%d.qcow2" % i) for i in range(PARALLEL)]
    procs = []
    try:
        make_image(image, SIZE)
        clone = make_linked_clone(work, SIZE)
        for s in smalls:
            make_image(s, SMALL)

        box = os.path.join(work, "box")
        etc = os.path.join(box, "backup_system")
        os.makedirs(etc)
        os.makedirs(os.path.join(box, "run"))
        # The daemon's own key pair, made for this run.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", os.path.join(etc, "private_key.pem"), "-out",
                        os.path.join(etc, "certificate.pem")], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.minimum_version = ssl.TLSVersion.TLSv1_3
        tls.check_hostname = False
        tls.load_verify_locations(os.path.join(etc, "certificate.pem"))
        port = free_port()
        procs.append(sandboxed_daemon(box, port, BIN))
        # qemu-nbd in plain and with TLS (a pre-shared key: the same TLS 1.3 record layer).
        psk_dir = os.path.join(work, "psk")
        os.makedirs(psk_dir)
        with open(os.path.join(psk_dir, "keys.psk"), "w") as f:
            f.write("bench:" + os.urandom(32).hex() + "\n")
        nbd_port, nbds_port = free_port(), free_port()
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                       "-b", "127.0.0.1", "-p", str(nbd_port), image],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                       "--object", "tls-creds-psk,id=tls0,endpoint=server,dir=" + psk_dir,
                                       "--tls-creds", "tls0", "-b", "127.0.0.1", "-p", str(nbds_port), image],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        clone_nbd_port = free_port()
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                       "-b", "127.0.0.1", "-p", str(clone_nbd_port), clone],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(nbd_port)
        wait_port(nbds_port)
        wait_port(clone_nbd_port)
        nbd_uri = "nbd://127.0.0.1:%d" % nbd_port
        nbds_uri = "nbds://bench@127.0.0.1:%d/?tls-psk-file=%s" % (nbds_port, os.path.join(psk_dir, "keys.psk"))

        plain = Conn(port)
        secure = Conn(port, tls)
        plain_t, tls_t, nbd_t, nbds_t = [], [], [], []
        data, marked = 0, []
        compiled = os.access(CLIENT, os.X_OK)
        cert = os.path.join(etc, "certificate.pem")
        _, data, marked = ostrand_read(plain, image)
        for r in range(ROUNDS + 1):  # the first round of each only warms up
            if compiled:
                seconds, data = compiled_read(port, image)
                plain_t.append(seconds)
                seconds, tls_data = compiled_read(port, image, cert)
            else:
                seconds, data, marked = ostrand_read(plain, image)
                plain_t.append(seconds)
                seconds, tls_data, _ = ostrand_read(secure, image)
            tls_t.append(seconds)
            nbd_t.append(nbdcopy_read(nbd_uri))
            nbds_t.append(nbdcopy_read(nbds_uri))
        if data * 4 != SIZE * 3 or tls_data != data:
            raise RuntimeError("read %d bytes of cluster data, expected %d" % (data, SIZE * 3 // 4))
        plain_s, tls_s = median(plain_t[1:]), median(tls_t[1:])
        nbd_s, nbds_s = median(nbd_t[1:]), median(nbds_t[1:])
        wire = median([iperf3_rate() for _ in range(3)])
        if compiled:
            rtt_plain = median([compiled_round_trip(port, image) for _ in range(3)])
            rtt_tls = median([compiled_round_trip(port, image, cert) for _ in range(3)])
        else:
            rtt_plain = median([one_cluster_round_trip(plain, image, marked) for _ in range(3)])
            rtt_tls = median([one_cluster_round_trip(secure, image, marked) for _ in range(3)])

        one_t, many_t, one_bytes, many_bytes = [], [], 0, 0
        for r in range(ROUNDS + 1):
            if compiled:
                t0 = time.perf_counter()
                _, one_bytes = compiled_read(port, smalls[0])
                one_t.append(time.perf_counter() - t0)  # process start included, as below
                seconds, many_bytes = compiled_parallel_read(port, smalls)
            else:
                conn = Conn(port)
                seconds, one_bytes, _ = ostrand_read(conn, smalls[0])
                conn.close()
                one_t.append(seconds)
                seconds, many_bytes = parallel_read(port, smalls)
            many_t.append(seconds)
        one_rate = one_bytes / median(one_t[1:])
        many_rate = many_bytes / median(many_t[1:])

        rates = []
        for _ in range(ROUNDS):
            seconds, hashed = ostrand_md5(plain, image, marked)
            rates.append(hashed / seconds)
        md5_rate = median(rates)
        openssl = openssl_md5_rate()

        clone_t, clone_nbd_t, clone_data = [], [], 0
        for r in range(ROUNDS + 1):
            seconds, clone_data, _ = ostrand_read(plain, clone, 42)
            clone_t.append(seconds)
            clone_nbd_t.append(nbdcopy_read("nbd://127.0.0.1:%d" % clone_nbd_port))
        if clone_data * 4 != SIZE * 3:
            raise RuntimeError("read %d bytes of the clone, expected %d" % (clone_data, SIZE * 3 // 4))
        clone_s, clone_nbd_s = median(clone_t[1:]), median(clone_nbd_t[1:])

        mib = float(1 << 20)
        print("full read of a 1 GiB qcow2 image, 75%% allocated, 64 KiB clusters, %d clusters per request, "
              "median of %d rounds, read by %s" % (BATCH, ROUNDS, "the compiled client" if compiled else "this script"))
        print("  ostrand plain (open, bitmap, request 43):   %.3f s  %6.0f MiB/s of data" % (plain_s, data / plain_s / mib))
        print("  ostrand TLS 1.3:                            %.3f s  %6.0f MiB/s" % (tls_s, data / tls_s / mib))
        print("  qemu-nbd + nbdcopy --connections=1:         %.3f s  %6.0f MiB/s" % (nbd_s, data / nbd_s / mib))
        print("  qemu-nbd --tls-creds + nbdcopy nbds://:     %.3f s  %6.0f MiB/s" % (nbds_s, data / nbds_s / mib))
        print("  iperf3, one TCP stream on loopback:                  %6.0f MiB/s" % (wire / mib))
        print("  one-cluster request (7) round trip: plain %.3f ms, TLS %.3f ms" % (rtt_plain * 1e3, rtt_tls * 1e3))
        print("  one connection, 256 MiB image: %.0f MiB/s; %d connections, %d images: %.0f MiB/s in all" %
              (one_rate / mib, PARALLEL, PARALLEL, many_rate / mib))
        print("  MD5 batch (request 36, 1024 clusters per request): %.0f MB/s; openssl speed -evp md5, one core, "
              "64 KiB blocks: %.0f MB/s" % (md5_rate / 1e6, openssl / 1e6))
        print("  Proxmox linked clone (type 42, read by this script): %.3f s  %6.0f MiB/s; qemu-nbd + nbdcopy: "
              "%.3f s  %6.0f MiB/s" % (clone_s, clone_data / clone_s / mib, clone_nbd_s, clone_data / clone_nbd_s / mib))
        print("load average while measuring: %.1f %.1f %.1f (the figures move with it)" % os.getloadavg())
        print("ratios")
        ratio_line("plain full read / iperf3 single stream", (data / plain_s) / wire, 0.85)
        ratio_line("plain full read / qemu-nbd + nbdcopy", nbd_s / plain_s, 0.90)
        ratio_line("TLS full read / qemu-nbd --tls-creds + nbdcopy nbds://", nbds_s / tls_s, 1.2)
        ratio_line("TLS full read / ostrand plain full read", plain_s / tls_s, 0.7)
        ratio_line("one-cluster round trip TLS / plain", rtt_tls / rtt_plain, 2.0, at_least=False)
        ratio_line("%d connections aggregate / one connection" % PARALLEL, many_rate / one_rate, 6.0)
        ratio_line("MD5 batch / openssl speed -evp md5 (one core)", md5_rate / openssl, 0.95)
        ratio_line("Proxmox linked clone full read / qemu-nbd + nbdcopy", clone_nbd_s / clone_s, 1.0)
        plain.close()
        secure.close()
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


class SnapshotConn(Conn):
    """Opens its disks at a named internal snapshot."""

    def __init__(self, port, snapshot):
        Conn.__init__(self, port)
        self.snapshot = snapshot

    def open(self, image, hypervisor=HYPERVISOR):
        rec = bytearray(4136)
        rec[0:len(image)] = image.encode()
        rec[1024:1024 + len(self.snapshot)] = self.snapshot.encode()
        struct.pack_into("<iiiiiIQii", rec, 4096, 1, 1, 1, 2, hypervisor, CLUSTER, 0, 0, 0)
        self.request(1, bytes(rec))
        if self.answer()[1] != 0:
            raise RuntimeError("open failed")


def winhong_bench():
    """The Winhong snapshot read alone: its own image, daemon and qemu-nbd."""
    work = tempfile.mkdtemp(prefix="ostrand_winhong_bench.")
    image = os.path.join(work, "winhong.qcow2")
    procs = []
    try:
        make_image(image, SIZE)
        subprocess.run(["qemu-img", "snapshot", "-c", "s1", image], check=True)
        # The live image moves on: a read of it instead of s1 would not meet the check below.
        subprocess.run(["qemu-io", "-c", "write -P 251 0 64M", image], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
        box = os.path.join(work, "box")
        port = free_port()
        procs.append(sandboxed_daemon(box, port, BIN))
        nbd_port = free_port()
        procs.append(subprocess.Popen(["qemu-nbd", "--read-only", "--persistent", "--shared=4", "-f", "qcow2",
                                       "-l", "snapshot.name=s1", "-b", "127.0.0.1", "-p", str(nbd_port), image],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(port)
        wait_port(nbd_port)
        conn = SnapshotConn(port, "s1")
        ours, theirs, data = [], [], 0
        for r in range(ROUNDS + 1):  # the first round of each only warms up
            seconds, data, marked = ostrand_read(conn, image, 32)
            ours.append(seconds)
            theirs.append(nbdcopy_read("nbd://127.0.0.1:%d" % nbd_port))
        conn.close()
        if data * 4 != SIZE * 3:
            raise RuntimeError("read %d bytes of the snapshot, expected %d" % (data, SIZE * 3 // 4))
        ours_s, theirs_s = median(ours[1:]), median(theirs[1:])
        mib = float(1 << 20)
        print("Winhong image at internal snapshot s1 (type 32, 1 GiB, 75%% allocated, read by this script, median "
              "of %d rounds): ostrand %.3f s  %6.0f MiB/s; qemu-nbd -l snapshot.name=s1 + nbdcopy: %.3f s  %6.0f MiB/s"
              % (ROUNDS, ours_s, data / ours_s / mib, theirs_s, data / theirs_s / mib))
        ratio_line("Winhong snapshot full read / qemu-nbd -l + nbdcopy", theirs_s / ours_s, 1.0)
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if ZSTACK_ONLY:
        zstack_bench()
    elif CHOICE == "winhong":
        winhong_bench()
    else:
        main()
        winhong_bench()
