# What the ostrand benchmarks share: free loopback ports, the daemon started inside a private
# mount namespace (tests/support/zv_sandbox.sh: the host's /etc/backup_system and /run are not
# touched), and the wire format (24-byte answer headers, 16-byte request headers).
import os
import socket
import struct
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sandboxed_daemon(box, port, binary):
    """ostrand listening on 127.0.0.1:port inside a private mount namespace whose
    /etc/backup_system and /run are folders of box."""
    etc = os.path.join(box, "backup_system")
    os.makedirs(etc, exist_ok=True)
    os.makedirs(os.path.join(box, "run"), exist_ok=True)
    with open(os.path.join(etc, "ostrand.conf.xml"), "w") as f:
        f.write("<ostrand><listen_ip>127.0.0.1</listen_ip><listen_ipv6>::1</listen_ipv6>"
                "<listen_port>%d</listen_port><log_dir>%s/log</log_dir><run_dir>/run</run_dir>"
                "<log_num>1</log_num><log_level>error</log_level></ostrand>" % (port, box))
    return subprocess.Popen(["sh", os.path.join(ROOT, "tests/support/zv_sandbox.sh"), box, "--", binary],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def connect(port):
    """A connection to the daemon once it listens (20 s at most), handshake done."""
    deadline = time.time() + 20
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    sock.sendall(b"\0" * 24)
    answer(sock)
    return sock


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    return bytes(buf)


def answer(sock):
    head = recv_exact(sock, 24)
    typ, op, _, result, length = struct.unpack("<iiiiQ", head)
    return op, result, recv_exact(sock, length) if length else b""


def request(sock, op, body=b""):
    sock.sendall(struct.pack("<HHIQ", 2, 0, op, len(body)) + body)


def bitmap_clusters(body):
    """The clusters a bitmap answer marks, the bit count and the bitmap's byte length."""
    count, byte_len = struct.unpack_from("<QI", body, 0)
    data = body[16:16 + byte_len]
    return {i for i in range(count) if data[i // 8] & (0x80 >> (i % 8))}, count, byte_len


def wait_port(port):
    """Until something listens on 127.0.0.1:port (20 s at most)."""
    deadline = time.time() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def stop(procs):
    """Ends the processes a benchmark started, the stubborn ones by force."""
    for p in procs:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


def ratio_line(name, value, target, at_least=True):
    """A ratio beside its target, and whether it meets it."""
    ok = value >= target if at_least else value <= target
    print("  %-58s %6.2f  (target %s %.2f) %s" % (name, value, ">=" if at_least else "<=", target,
                                                  "ok" if ok else "MISSED"))
