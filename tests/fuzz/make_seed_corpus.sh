#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/: qemu-made
# images with small clusters, one valid body per request, a few well-formed texts. The bounded
# fuzz runs start from these; run again after a target changes its input format.
set -euo pipefail
cd "$(dirname "$0")"
exec python3 - "$PWD/corpus" <<'PY'
import os, shutil, struct, subprocess, sys, tempfile, zlib

root = sys.argv[1]
shutil.rmtree(root, ignore_errors=True)

def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

u32 = lambda v: struct.pack("<I", v & 0xFFFFFFFF)
u64 = lambda v: struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
field = lambda text, n: text.encode()[:n].ljust(n, b"\0")
listed = lambda count, size, nums: u32(count) + u32(size) + b"".join(u64(k) for k in nums)

def qemu(tmp, *cmds):
    for c in cmds:
        subprocess.run(c, shell=True, check=True, cwd=tmp, stdout=subprocess.DEVNULL)

# ---- images: a first byte with bit 0 set takes the rest as the whole image ----
with tempfile.TemporaryDirectory() as tmp:
    qemu(tmp,
         "qemu-img create -q -f qcow2 -o cluster_size=512 small.qcow2 256k",
         "qemu-io -c 'write -P 1 0 4k' -c 'write -z 8k 1k' -c 'write -c -P 2 16k 2k' small.qcow2",
         "qemu-img create -q -f qcow2 -o cluster_size=4096 snap.qcow2 512k",
         "qemu-io -c 'write -P 3 0 8k' snap.qcow2",
         "qemu-img snapshot -c A snap.qcow2",
         "qemu-io -c 'write -P 4 4k 8k' -c 'write -z 32k 4k' snap.qcow2",
         "qemu-img snapshot -c B snap.qcow2",
         "qemu-io -c 'discard 0 4k' snap.qcow2",
         "qemu-img create -q -f qcow2 -o cluster_size=512,compat=0.10 v2.qcow2 64k",
         "qemu-io -c 'write -P 5 0 1k' v2.qcow2")
    for name in ("small", "snap", "v2"):
        data = open(os.path.join(tmp, name + ".qcow2"), "rb").read()
        for target in ("qcow_operator_fuzz", "qcow_snapshot_fuzz"):
            put(target, name, b"\x01" + data)
# Patches of a valid template: even first byte, then (offset high, offset low, byte) triples.
for target in ("qcow_operator_fuzz", "qcow_snapshot_fuzz"):
    put(target, "template", b"\x00")
    put(target, "cluster-bits", b"\x00" + bytes([0x00, 0x17, 0x0c]))
    put(target, "l1-size", b"\x00" + bytes([0x00, 0x27, 0x01, 0x00, 0x3c, 0x00]))
put("libvirt_diff_fuzz", "internal", b"\x00")
put("libvirt_diff_fuzz", "overlay", b"\x01")
put("libvirt_diff_fuzz", "internal-snapshot-count", b"\x00" + bytes([0x00, 0x3f, 0x03]))
put("libvirt_diff_fuzz", "overlay-backing-length", b"\x01" + bytes([0x00, 0x13, 0x05]))

# ---- disk service requests: first byte (request index << 1) | server (0 backup, 1 recovery) ----
data_ops = [3, 7, 8, 13, 14, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 35, 36, 43]
header = (struct.pack(">IIQI", 0x514649FB, 3, 0, 0) + struct.pack(">IQ", 16, 3211776) +
          struct.pack(">IQ", 0, 0) + struct.pack(">QI", 0x10000, 1) + struct.pack(">Q", 0) +
          struct.pack(">QQ", 0, 0) + u32(4) + u32(104)).ljust(104, b"\0")[:104]
data_bodies = {
    3: b"",
    7: u64(1),
    8: listed(2, 16384, [0, 64]),
    13: u64(0),
    14: listed(2, 0, [0, 1]),
    19: header,
    20: u32(16) + u32(0) + u64(0x30000) + u64(2) + u64(0x40000) + u64(0),
    21: u32(16) + u32(2) + u64(0x40000) + u64(0x50000) + u64(0),
    22: u32(16) + u32(0) + u64(2) + u64(0x40000) + u64(0x50000) + u64(0),
    23: u32(8) + u32(0) + u64(1) + u64(0x20000) + u64(0x30000),
    24: u32(4) + u32(0) + u64(0x30000) + b"\0\1\0\1",
    25: u32(4) + u32(0) + u64(1) + u64(0x30000) + b"\0\1\0\1",
    26: u64(0x50000) + u32(0) + u32(8) + b"abcdefgh",
    27: u32(2) + u32(0) + u64(0x50000) + u32(0) + u32(4) + b"abcd" + u64(0x60000) + u32(0) + u32(2) + b"xy",
    28: u64(0x50000) + u32(4096),
    29: listed(1, 65536, [0]),
    32: u64(1048570) + u32(20),
    35: u32(4096) + u32(0) + u64(5),
    36: listed(3, 32768, [0, 1, 2]),
    43: listed(3, 4096, [0, 250, 784]),
}
for i, op in enumerate(data_ops):
    server = 1 if 19 <= op <= 29 else 0
    put("ostrand_data_write_fuzz", "request-%d" % op, bytes([(i << 1) | server]) + data_bodies[op])

index_ops = [44, 45, 46, 47, 49]
index_bodies = {
    44: u32(65536) + u32(0) + u64(2),
    45: listed(4, 16384, [0, 1, 64, 128]),
    46: field("base.qcow2", 1024) + u32(16384) + u32(0) + u64(64),
    47: field("base.qcow2", 1024) + listed(3, 65536, [0, 16, 35]),
    49: listed(4, 16384, [0, 1, 128, 140]),
}
for i, op in enumerate(index_ops):
    put("ostrand_index_fuzz", "request-%d" % op, bytes([i << 1]) + index_bodies[op])

# ---- request streams: an odd first byte puts a plain handshake in front ----
def request(rtype, opcode, body=b""):
    return struct.pack("<HHIQ", rtype, 0, opcode, len(body)) + body
put("rpc_server_fuzz", "noop-and-timeout", b"\x01" + request(1, 4) + request(1, 5, u32(30)))
put("rpc_server_fuzz", "private", b"\x01" + request(2, 40) + request(2, 1, b"echo") + request(2, 3))
put("rpc_server_fuzz", "file-size", b"\x01" + request(1, 11, b"/etc/hostname\0"))
put("rpc_server_fuzz", "handshake-only", b"\x00" + b"\0" * 20 + u32(30))

# ---- texts ----
for name, text in (("plain", "cGFzc3dvcmQ="), ("padded", "YWI="), ("long", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=")):
    put("zv_base64_fuzz", name, text)
payload = bytes(range(64)) * 8
for name, wbits in (("raw", -12), ("zlib", 15)):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    put("zv_inflate_fuzz", name, struct.pack(">H", len(payload) - 1) + c.compress(payload) + c.flush())
put("zv_json_address_fuzz", "object", '{"a": "x", "lun_id": 7, "hosts": ["10.0.0.1:6789", "[::1]:6789"]}')
put("zv_json_address_fuzz", "nested", '{"a": {"b": [1, 2]}, "lun_id": "3", "hosts": []}')
put("zv_json_address_fuzz", "address", "192.168.1.10:3260,2001:db8::1")
put("zv_markup_fuzz", "domain",
    "<domain type='kvm'><name>vm1</name><devices><disk type='file' device='disk'>"
    "<source file='/var/lib/vm1.qcow2'/><target dev='vda'/></disk></devices></domain>")
put("zv_markup_fuzz", "settings", '<?xml version="1.0"?>\n<ostrand>\n  <listen_port>12345</listen_port>\n</ostrand>\n')
put("zv_util_text_fuzz", "path", "\x05/var//lib/ostrand/disk-1.qcow2/")
put("zv_util_text_fuzz", "url", "\x03a%20b+c&d=%2F")
put("zv_util_text_fuzz", "format", "\x09value %s and %s, 100%%")
PY
