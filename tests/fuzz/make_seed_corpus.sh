#!/usr/bin/env bash
# Writes the seed corpus of fuzz targets into tests/fuzz/corpus/<target>/: qemu-made images with
# small clusters, one valid body per request, the unit tests' fixtures, what virsh's test driver
# prints, and what the system's own writers make (fuzz_seed_writer of the fuzz build). The
# bounded fuzz runs start from these; run again after a target changes its input format.
#   make_seed_corpus.sh [TARGET...]   only the named targets (default: all)
# FUZZ_BUILD names the fuzz build folder (default: build/fuzz of the checkout).
set -euo pipefail
cd "$(dirname "$0")"
writer="${FUZZ_BUILD:-$PWD/../../build/fuzz}/tests/fuzz_seed_writer"
[ -x "$writer" ] || { echo "build the fuzz targets first: no $writer" >&2; exit 1; }
exec python3 - "$PWD/corpus" "$writer" "$@" <<'PY'
import json, os, shutil, struct, subprocess, sys, tempfile, zlib

root, writer, only = sys.argv[1], sys.argv[2], set(sys.argv[3:])
here = os.path.dirname(root)
tests = os.path.dirname(here)

def wanted(target):
    return not only or target in only

for target in (os.listdir(root) if os.path.isdir(root) else []):
    if wanted(target):
        shutil.rmtree(os.path.join(root, target))

def put(target, name, data):
    if not wanted(target):
        return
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

# ---- request streams: a first byte that is odd (a public request's type) puts a plain
# handshake in front and is the stream's first byte; an even one starts the handshake itself ----
def request(rtype, opcode, body=b""):
    return struct.pack("<HHIQ", rtype, 0, opcode, len(body)) + body
handshake = b"\0" * 20 + u32(30)
put("rpc_server_fuzz", "noop-and-timeout", request(1, 4) + request(1, 5, u32(30)))
put("rpc_server_fuzz", "private", handshake + request(2, 40) + request(2, 1, b"echo") + request(2, 3))
put("rpc_server_fuzz", "file-size", request(1, 11, b"/etc/hostname\0"))
put("rpc_server_fuzz", "handshake-only", handshake)
# A file opened (created) by one uuid, then written, read, digested, sized and closed: the file
# requests past the open are reached only through an open file, and an open body is longer than
# the fuzzer grows inputs by itself.
def file_at(uuid, offset, length, data=b""):
    return field(uuid, 40) + u64(offset) + u64(length) + data
put("rpc_server_fuzz", "file-ops", request(1, 7, field("a", 1024) + field("u1", 44) + u32(6)) +
    request(1, 8, file_at("u1", 0, 16, b"0123456789abcdef")) + request(1, 9, file_at("u1", 4, 8)) +
    request(1, 6, b"a\0") + request(1, 11, b"a\0") + request(1, 10, b"u1\0") + request(1, 9, file_at("u1", 0, 8)))
put("rpc_server_fuzz", "file-open-twice", request(1, 7, field("b", 1024) + field("u2", 44) + u32(1)) +
    request(1, 7, field("a", 1024) + field("u2", 44) + u32(0)) + request(1, 7, field("a", 1024) + field("u2", 44) + u32(0)))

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
# Ceph configuration files as hosts keep them: sections for the cluster, every client and one
# client (the target reads as client.admin and client.test), monitors in sections of their own,
# local paths the reader drops, quotes, comments, continued lines and CRLF.
put("zv_ceph_client_conf_fuzz", "host",
    "[global]\n\t auth_client_required = cephx\n\t auth_cluster_required = cephx\n"
    "\t fsid = 0f0c7a4e-1b0e-4bd8-9f47-2a7e3f1c6d11\n\t mon_host = 10.10.10.1 10.10.10.2\n"
    "\t ms_bind_ipv6 = false\n\t public_network = 10.10.10.0/24\n\n"
    "[client]\n\t keyring = /etc/pve/priv/$cluster.$name.keyring\n\n[mon.pve1]\n\t public_addr = 10.10.10.1\n")
put("zv_ceph_client_conf_fuzz", "monitor-sections",
    "[global]\nfsid = f1\nmon initial members = a, b\nauth supported = cephx\n"
    "[mon.a]\nhost = a\nmon addr = 10.0.0.1:6789\n[mon.b]\nmon-addr = [v2:10.0.0.2:3300,v1:10.0.0.2:6789]\n")
put("zv_ceph_client_conf_fuzz", "clients",
    "; a comment\r\n[global] # trailing\r\nfsid = \"f 3\" ; quoted\r\nmon_host = 10.0.0.1,\\\r\n10.0.0.2 # two\r\n"
    "admin_socket = /tmp/a.asok\r\nlog_file = /tmp/log\r\nplugin_dir = /tmp/p\r\n"
    "[client]\r\nkeyring = /etc/ceph/keyring\r\n[client.admin]\r\nmon_host = 4.4.4.4\r\n"
    "[client.test]\r\nauth_client_required = cephx\\#x\r\nms_bind_ipv4 = true\r\n")

# ---- libvirt and oVirt XML: the unit tests' fixtures and virsh's test driver ----
fixtures = os.path.join(tests, "zv_platform/zv_lib/src/zv_module/vm/fixtures")
domain_rich = os.path.join(fixtures, "domain_rich.xml")
put("vm_kvm_domain_xml_fuzz", "domain-rich", open(domain_rich, "rb").read())
for name in sorted(os.listdir(os.path.join(fixtures, "ovirt"))):
    put("vm_kvm_ovirt_xml_fuzz", name[:-4], open(os.path.join(fixtures, "ovirt", name), "rb").read())
virsh_script = ("echo ====domain; dumpxml test; echo ====pool; pool-dumpxml default-pool; "
                "vol-create-as default-pool disk1.qcow2 1G --format qcow2; echo ====volume; "
                "vol-dumpxml --pool default-pool disk1.qcow2; echo ====network; net-dumpxml default")
printed = subprocess.run(["virsh", "-c", "test:///default", virsh_script], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
virsh = {}
for part in printed.split("====")[1:]:
    name, _, text = part.partition("\n")
    virsh[name.strip()] = text.strip() + "\n"
put("vm_kvm_domain_xml_fuzz", "virsh-test", virsh["domain"])

# ---- host and tool output: first byte the parser, second the tools' exit code ----
def host(name, parser, text, rc=1):
    put("host_output_fuzz", name, bytes([parser, rc]) + (text.encode() if isinstance(text, str) else text))
host("ini", 0, "[DEFAULT]\nenabled_backends = ceph, nfs1\n# note\n[ceph]\nrbd_pool=volumes\nrbd_user = cinder\n")
host("pool", 1, virsh["pool"])
host("volume", 2, virsh["volume"])
host("network", 3, virsh["network"])
host("lvdisplay", 4, "  --- Logical volume ---\n  LV Path                /dev/vg0/lv1\n  LV Name                lv1\n"
     "  VG Name                vg0\n  LV Status              available\n  # open                 2\n"
     "  LV Size                <19.53 GiB\n  Current LE             5000\n\n")
host("lvs", 4, "  lv1 vg0 -wi-ao---- 19.53g\n  snap1 vg0 swi-a-s--- 1.00g lv1\n")
lsblk = ('NAME="/dev/sda" TYPE="disk" SIZE="10737418240" PKNAME="" STATE="running" FSTYPE="" MOUNTPOINT="" '
         'MODEL="QEMU HARDDISK" TRAN="sata" WWN="0x5000c500a1b2c3d4" UUID="" VENDOR="ATA"\n'
         'NAME="/dev/sda1" TYPE="part" SIZE="1073741824" PKNAME="/dev/sda" STATE="" FSTYPE="ext4" '
         'MOUNTPOINT="/boot" MODEL="" TRAN="" WWN="0x5000c500a1b2c3d4" UUID="1b2c" VENDOR=""\n'
         'NAME="/dev/mapper/mpatha" TYPE="mpath" SIZE="10737418240" PKNAME="/dev/sdb" STATE="running" '
         'FSTYPE="LVM2_member" MOUNTPOINT="" MODEL="" TRAN="" WWN="" UUID="" VENDOR=""\n')
host("lsblk", 5, lsblk, 1)
host("qemu-img-info", 7, "image: disk.raw\nfile format: raw\nvirtual size: 1 MiB (1048576 bytes)\n"
     "disk size: 4 KiB\n")
host("udevadm", 6, "DEVNAME=/dev/sda\nID_SERIAL=QEMU_HARDDISK_6000c29\nID_SERIAL_SHORT=6000c29\n"
     "ID_PATH=pci-0000:00:05.0-scsi-0:0:0:0\nDEVLINKS=/dev/disk/by-id/scsi-6000c29\n")

# ---- host service requests: opcode (4 bytes), then the body ----
def velmora(name, opcode, body):
    put("velmora_dispatch_fuzz", name, u32(opcode) + (body.encode() if isinstance(body, str) else body))
nfs_create = json.dumps({"storage_pool_name": "nfs1", "host_ip": "10.0.0.5", "source_path": "/export/vm/",
                         "mount_point": "/mnt/unused", "os_domain_name": "", "os_project_name": "admin",
                         "os_username": "admin", "os_user_domain_name": "Default",
                         "os_project_domain_name": "Default", "os_password": "pw",
                         "os_identity_api_version": "3", "os_auth_url": "http://ctl:5000/v3",
                         "os_region_name": ""}) + "\0"
lv_create = u32(0x5a5a5a5a) + u32(2) + field("lv1", 128) + field("s1", 128) + field("lv2", 128) + field("s2", 128)
lv_delete = u32(0x5a5a5a5a) + u32(1) + field("s1", 128)
ceph_access = {"ceph_config": "[global]\n", "ceph_keyring": "[client.admin]\n", "ceph_username": "admin",
               "ceph_fsid": "f"}
snap = json.dumps({"snapshot_name": "bk1", "obj_list": [{"ceph_conn_info": ceph_access,
                   "pool_name": "rbd", "obj_name": "img1"}]}) + "\0"
image = json.dumps({"disk_path": "rbd/img1", "ceph_conn_info": ceph_access}) + "\0"
bodies = {
    29: snap, 30: snap, 31: nfs_create, 32: "node1@nfs1#nfs1\0",
    33: field("nfs1", 1024) + b"node1@nfs1#nfs1\0", 34: image, 35: "", 36: '{"host_ip":"","vm_uuid":"u"}',
    37: "", 38: image, 39: lv_create, 40: lv_delete,
    41: '{"host_ip":"127.0.0.1","vm_uuid":"6695eb01-f6a4-8304-79aa-97f2502e193f"}',
    42: "/etc/ceph\0", 43: '{"task_id":"t1","resources":[{"vm_id":"vm1","volume_ids":"v1"}]}',
}
for opcode, body in sorted(bodies.items()):
    velmora("request-%d" % opcode, opcode, body)
velmora("answer-only", 8, b"")

# ---- host service handlers: handler index, where the host text goes, body, FF FE, host text ----
handler_opcodes = [31, 32, 33, 35, 36, 37, 39, 40, 41, 42, 43]
nova = "[DEFAULT]\n[libvirt]\nimages_type = rbd\nimages_rbd_pool = vms\nrbd_user = nova\n"
cinder = ("[DEFAULT]\nenabled_backends = ceph,nfs1\n[ceph]\nvolume_driver = cinder.volume.drivers.rbd.RBDDriver\n"
          "volume_backend_name = ceph\nrbd_pool = volumes\n[nfs1]\nvolume_driver = cinder.volume.drivers.nfs.NfsDriver\n"
          "nfs_shares_config = /etc/cinder/nfs1\n")
mounts = "10.0.0.5:/export/vm /var/lib/cinder/mnt/abc nfs4 rw,relatime 0 0\n"
for i, opcode in enumerate(handler_opcodes):
    body = bodies[opcode]
    body = body.encode() if isinstance(body, str) else body
    text = {36: nova, 37: cinder, 35: cinder, 32: mounts, 33: mounts}.get(opcode, "")
    where = 1 if opcode == 36 else 2 if opcode in (35, 37, 31, 33) else 0
    put("velmora_handlers_fuzz", "request-%d" % opcode, bytes([i, where]) + body + b"\xff\xfe" + text.encode())
def handler(name, opcode, where, body, *texts):
    put("velmora_handlers_fuzz", name, bytes([handler_opcodes.index(opcode), where]) + body.encode() +
        b"".join(b"\xff\xfe" + t.encode() for t in texts))
# A Nova RBD back end whose Ceph configuration is a file the host has; a folder with a
# configuration file; controller addresses; an NFS back end listed; the removal of an NFS back
# end this service made, with its shares file.
handler("request-36-rbd", 36, 1, bodies[36], "[DEFAULT]\nfsid = f1\n[libvirt]\nimages_type = rbd\n"
        "images_rbd_pool = vms\nimages_rbd_ceph_conf = /etc/nova/nova.conf\nrbd_user = nova\n")
handler("request-42-cinder", 42, 2, "/etc/cinder\0", cinder)
handler("request-35-rabbit", 35, 1, "", "[DEFAULT]\n#rabbit_hosts = old:5672\nrabbit_hosts = 10.0.0.1:5672, ctl2:5672\n")
handler("request-37-nfs", 37, 2, "", "[DEFAULT]\nenabled_backends = nfs1\n[nfs1]\n"
        "volume_driver = cinder.volume.drivers.nfs.NfsDriver\nvolume_backend_name = nfs1\n")
handler("request-33-own", 33, 2, bodies[33].decode(),
        "[DEFAULT]\nenabled_backends = ceph,nfs1\n[nfs1]\nvolume_driver = cinder.volume.drivers.nfs.NfsDriver\n"
        "nfs_shares_config = /etc/backup_system/nfs_shares_nfs1\nnfs_mount_point_base = /var/lib/cinder/mnt\n",
        "10.0.0.5:/export/vm\n")

# ---- task messages: 0 puts the rest where a normal body starts ----
time_strategy = {"strategy_type": 1, "mode": 2, "days": "1,3", "start_time": "02:00", "roll_flag": 1,
                 "roll_interval": 30, "roll_end_time": "05:00", "global_id": 9, "strategy_group_uuid": "tg"}
speed = {"strategy_uuid": "sp-1", "strategy_name": "night", "strategy_group_uuid": "g", "strategy_type": 3,
         "start_time": "22:00", "end_time": "06:00", "days": "1-5", "speed_limited_value": 6000000000,
         "remark": "r", "extra_info": "e"}
transport = {"encrypt_flag": 1, "compress_flag": 2, "speed_limit_flag": 1, "max_speed": 100, "block_size": 4096,
             "network_uuid": "net"}
common = {"task_uuid": "t1", "task_name": "daily", "module_type": 4, "task_type": 1,
          "time_strategy_list": [time_strategy], "speed_limit_strategy_list": [speed],
          "reserved_strategy": {"strategy_type": 2, "number": 7, "auto_archive_flag": 1},
          "transport_strategy": transport,
          "storage_strategy": {"deduplication_flag": 1, "block_size": 65536, "compress_flag": 1, "encrypt_flag": 2},
          "auto_find_sr_flag": 2, "storage_uuid": "st-1", "thread_num": "4", "backup_server_ip": "10.1.1.1",
          "transport_ip_segment": "10.1.1.0/24", "backup_mode": "2", "auto_start_flag": 1, "time_strategy_id": 3,
          "recovery_position": "p", "recovery_mode": 1, "node_uuid": "n", "target_repository_uuid": "repo",
          "target_storage_type": 2, "task_uuid_list": ["a", "b"], "id_list": [3, "4"],
          "real_storage_info": {"real_storage_uuid": "rs", "real_storage_name": "big", "real_storage_type": 3,
                                "real_storage_total_size": 8796093022208, "real_storage_free_size": "4398046511104"},
          "gfs_strategy_item_list": [{"level1_type": 1, "level2_type": 2, "retention_num": 3}]}
put("zv_packet_handler_fuzz", "task-all-keys", b"\x00" + json.dumps(common).encode())
for key in ("task_uuid", "task_uuid_list", "id_list"):
    put("zv_packet_handler_fuzz", "task-" + key, b"\x00" + json.dumps({key: common[key]}).encode())
put("zv_packet_handler_fuzz", "task-create-export", b"\x00" + json.dumps(
    {k: common[k] for k in ("task_name", "module_type", "task_type", "storage_uuid", "node_uuid")}).encode())
put("zv_packet_handler_fuzz", "task-encrypted-storage", b"\x00" + json.dumps(dict(common, storage_strategy={
    "encrypt_flag": 1, "password_auto_flag": 0, "password": "c2VjcmV0", "compress_flag": 1, "deduplication_flag": 1,
    "block_size": 65536})).encode())
put("zv_packet_handler_fuzz", "timepoint-gfs", b"\x00" + json.dumps(
    {"timepoint_uuid": "tp1", "item_list": [{"level1_type": 1, "flag": 1}, {"level1_type": "2", "flag": 0}]}).encode())
put("zv_packet_handler_fuzz", "timepoint-comment", b"\x00" + json.dumps(
    {"timepoint_uuid": "tp1", "remarks": "kept", "timepoint_uuids": ["tp1", "tp2"]}).encode())

# ---- disk service: open bodies, header/bitmap/service requests, client-side streams ----
def open_body(hypervisor, storage, flag, disk_type=1, snapshot_type=2, cluster=65536, extra=b"", storage_id=""):
    b = field("disk", 1024) + field("", 1024) + field("", 1024) + field(storage_id, 1024)
    b += struct.pack("<iiiiiIQii", storage, snapshot_type, flag, disk_type, hypervisor, cluster, 0, 0,
                     1 if extra else 0)
    return b + extra
for image in range(6):
    put("ostrand_open_fuzz", "backup-image-%d" % image, bytes([image << 1]) + open_body(4, 1, 1))
put("ostrand_open_fuzz", "recovery", b"\x01" + open_body(4, 1, 2))
put("ostrand_open_fuzz", "internal-snapshot", b"\x02" + field("disk", 1024) + field("A", 1024) +
    field("1", 1024) + field("", 1024) + struct.pack("<iiiiiIQii", 1, 1, 1, 1, 4, 4096, 0, 0, 0))
# The target maps the hypervisor field onto its list of file platforms: one seed for each.
for hv in range(17):
    put("ostrand_open_fuzz", "platform-%d" % hv, b"\x00" + open_body(hv, hv % 4, 1))
# The raw image as a raw disk on every file platform: the raw operator's open, extent map and
# bitmap lie behind a disk type the fuzzer does not find by itself.
for hv in range(17):
    put("ostrand_open_fuzz", "raw-platform-%d" % hv, bytes([2 << 1]) + open_body(hv, hv % 4, 1, disk_type=3))
put("ostrand_open_fuzz", "raw-recovery", b"\x01" + open_body(0, 1, 2, disk_type=3))
# ZStack's Ceph storage (hypervisor 14 or 15 and storage 4 of the target's lists) of a storage
# named as one file name: monitors in the extra text, none of which answers on the private host.
monitors = {"ext_info": {"mon_list": [{"host_name": "127.0.0.1", "ssh_port": 22, "ssh_username": "root",
                                       "ssh_password": "pw"}, None, {"host_name": "::1"}]}}
put("ostrand_open_fuzz", "zstack-ceph", b"\x00" + open_body(14, 4, 1, extra=json.dumps(monitors).encode(),
                                                              storage_id="zs1"))
put("ostrand_open_fuzz", "zstack-ceph-recovery", b"\x01" + open_body(15, 4, 2, extra=json.dumps(monitors).encode(),
                                                                       storage_id="zs1"))

# Block and volume stores: a compact head (platform and opcode, store, disk type, snapshot type
# and open flag, cluster and disk size), then texts cut at FF FE; the last is what the tools say.
# Bit 5 of byte 3 points the volume group's LVs at a qcow2 image (else at a raw volume).
block_opens = {}
def block_open(name, platform, storage, disk_type, texts, recovery=False, snapshot_type=2, flag=1, qcow2=False,
               only_requests=False):
    head = bytes([platform << 1 | (1 if recovery else 0), storage, disk_type,
                  snapshot_type | flag << 2 | (32 if qcow2 else 0)])
    head += u32(65536) + u64(1 << 30)
    block_opens[name] = (head + b"\xff\xfe".join(t.encode() for t in texts), recovery)
    if not only_requests:
        put("ostrand_block_open_fuzz", name, block_opens[name][0])
lvscan = "  ACTIVE            '/dev/vg0/lv1' [1.00 GiB] inherit\n  ACTIVE   Snapshot '/dev/vg0/snap1' [1.00 GiB] inherit\n"
lvs = "  lv1 vg0 -wi-ao---- 19.53g\n  snap1 vg0 swi-a-s--- 1.00g lv1\n"
dsware = json.dumps({"volume_name": "vol1", "operation_type": "backup", "bitmap_volume_name": "vol1_bitmap",
                     "snap_id": "snap1", "depend_snap_id": "", "task_id": "t1", "vm_id": "a:b"})
block_open("vserver-raw-lv", 0, 0, 0, ["/dev/vg0/lv1", "snap1", "", "vg0", lvs])
block_open("vserver-qcow2-lv", 0, 1, 1, ["/dev/vg0/lv1", "snap1", "", "vg0", lvscan])
block_open("vserver-recovery", 0, 0, 0, ["/dev/vg0/lv1", "", "", "vg0", lvs], recovery=True, flag=2)
block_open("ovirt-lv", 1, 3, 1, ["/dev/vg0/lv1", "", "", "vg0", "", lvs])
block_open("openstack-lv", 17, 3, 0, ["/dev/vg0/lv1", "", "", "vg0", "", lvs])
for platform in (11, 12):
    block_open("dsware-attach-%d" % platform, platform, 6, 0, ["vol1", "", "", "", dsware,
               "ret_code=0\nret_desc=success\ndev_addr=/dev/sdz\n"])
    block_open("dsware-query-%d" % platform, platform, 6, 0, ["vol1", "", "", "", dsware,
               "volume vol1\nvbs attach num = 1\nvbs 10.30.0.9 attach on: ip:10.30.0.9, dev_name:/dev/sdz\n"])
block_open("dsware-bitmap", 11, 6, 0, ["vol1", "", "", "", dsware.replace("backup", "cal_diff_bitmap"),
           "query bitmap volume return code = 0, success\n"
           "show_vbs_query_bitmap_vol_result: vol1_bitmap 1 0 snap1 8 1 1024 0 0 0\n"])
# Volumes attached as files of the scratch folder: vbs_cli's and dsware_insight's own answers.
attached = "ret_code=0\nret_desc=success\ndev_addr=/mnt/zvfuzz/%s\n"
insight = ("volume vol1\nvbs attach num = 0\nquery bitmap volume return code = 0, success\n"
           "show_vbs_query_bitmap_vol_result: vol1_bitmap 1 0 snap1 8 1 1024 0 0 0\n")
for platform in (11, 12):
    block_open("dsware-volume-%d" % platform, platform, 6, 0, ["vol1", "", "", "", dsware, "", attached % "volume",
               insight])
    block_open("dsware-volume-recovery-%d" % platform, platform, 6, 0, ["vol1", "", "", "", dsware, "",
               attached % "volume", insight], recovery=True, flag=2)
for op in ("cal_full_bitmap", "cal_diff_bitmap"):
    block_open("dsware-bitmap-volume-" + op, 11, 6, 0, ["vol1", "", "", "", dsware.replace("backup", op), "",
               attached % "bitmap", insight, "\xff\x0f\x00\x80\x01\x00\xf0\x3c"])
block_open("proxmox-lv", 13, 3, 0, ["/dev/vg0/lv1", "", "", "vg0", "", lvs])
block_open("winhong", 14, 0, 1, ["/dev/vg0/lv1", "", "", "", "", lvs])
block_open("zstack-lv", 15, 3, 1, ["/dev/vg0/lv1", "", "", "vg0", "", lvscan])
block_open("ovirt-lv-qcow2", 1, 3, 1, ["/dev/vg0/lv1", "", "", "vg0", "", lvs], qcow2=True)
block_open("zstack-lv-qcow2", 15, 3, 1, ["/dev/vg0/lv1", "", "", "vg0", "", lvscan], qcow2=True)
block_open("vserver-recovery-lvscan", 0, 2, 0, ["/dev/vg0/lv1", "snap1", "", "vg0", lvscan], recovery=True, flag=2)
block_open("winhong-lvscan", 17, 0, 0, ["/dev/vg0/lv1", "", "", "", "", lvscan])
block_open("winhong-recovery", 17, 0, 0, ["/dev/vg0/lv1", "", "", "", "", lvscan], recovery=True, flag=2)

request_ops = [4, 5, 6, 15, 16, 17, 18, 30, 31, 33, 34, 37, 38, 39, 40, 41, 42, 50]
lun = '{"lun_name":"lun1","conn_info":"{}","storage_type":"1"}'
request_bodies = {
    4: b"", 5: b"", 6: b"base.qcow2\0", 15: u64(3), 16: listed(3, 16384, [0, 1, 64]),
    17: field("base.qcow2", 1024) + u64(64), 18: field("base.qcow2", 1024) + listed(2, 16384, [0, 64]),
    30: field("/dev/vg0/lv1", 1024) + u64(1 << 30), 31: b"/etc/hostname\0", 33: lun.encode() + b"\0",
    34: lun.encode() + b"\0", 37: u32(65536), 38: u32(65536) + u32(0) + b"base.qcow2\0",
    39: listed(2, 65536, [0, 16]), 40: field("base.qcow2", 1024) + u32(65536) + u32(0) + u64(16),
    41: listed(2, 32768, [0, 1]), 42: field("base.qcow2", 1024) + listed(2, 65536, [0, 35]), 50: b"\0",
}
# A sparse raw disk at 64 KiB (even first byte) and 4 KiB clusters (odd): the read requests.
raw_ops = [4, 5, 6, 7, 8, 13, 14, 15, 16, 17, 18, 32, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 49]
raw_bodies = {**request_bodies, **data_bodies, **index_bodies}
raw_bodies.update({6: b"", 8: listed(4, 65536, [0, 2, 15, 48]), 43: listed(4, 16384, [0, 11, 62, 196])})
for i, op in enumerate(raw_ops):
    for server in (0, 1):
        put("ostrand_raw_requests_fuzz", "request-%d-%d" % (op, server), bytes([(i << 1) | server]) + raw_bodies[op])

# An open that works on a block or volume store, then requests: two bytes of open length, the
# open, then (opcode index, two bytes of body length, body) for each request.
block_ops = [3, 4, 5, 6, 7, 8, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
             26, 27, 28, 30, 32, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 49, 50]
block_bodies = {**raw_bodies, 6: b"snap0\0", 30: field("/dev/vg0/lv1", 1024) + u64(2 << 20), 50: b"\0"}
block_reads = [[4, 5, 7, 8, 13, 14, 15, 16], [17, 18, 32, 35, 36, 37, 38, 39], [40, 41, 42, 43, 44, 45, 46, 47],
               [49, 6, 30, 50, 3]]
block_writes = [[4, 5, 19, 20, 21, 22, 23, 24], [25, 26, 27, 28, 15, 16, 7, 32]]
def block_requests(name, ops):
    opened = block_opens[name][0]
    data = struct.pack("<H", len(opened)) + opened
    for op in ops:
        body = block_bodies[op]
        data += bytes([block_ops.index(op)]) + struct.pack("<H", len(body)) + body
    return data
for name in ("dsware-volume-11", "dsware-volume-recovery-12", "openstack-lv", "proxmox-lv", "ovirt-lv-qcow2",
             "zstack-lv-qcow2", "vserver-recovery-lvscan", "winhong-lvscan", "winhong-recovery"):
    for i, ops in enumerate(block_writes if block_opens[name][1] else block_reads):
        put("ostrand_block_requests_fuzz", "%s-%d" % (name, i), block_requests(name, ops))

for i, op in enumerate(request_ops):
    put("ostrand_requests_fuzz", "request-%d" % op, bytes([i << 1]) + request_bodies[op])
    if op in (16, 18, 37, 38, 39, 41, 42):
        put("ostrand_requests_fuzz", "recovery-%d" % op, bytes([(i << 1) | 1]) + request_bodies[op])

# ---- host service steps on a compute node: flags, JSON body, FF FE, what ssh prints, the copies ----
node_nova = ("[DEFAULT]\n[libvirt]\nimages_type = rbd\nimages_rbd_pool = vms\n"
             "images_rbd_ceph_conf = /etc/ceph/ceph.conf\nrbd_user = nova\n")
node_ceph = "[global]\nfsid = 6a0e4c5e-1f7b-4a55-9b3e-2c9f0d1e2a3b\nmon_host = 10.0.0.7\n"
node_keyring = "[client.nova]\n\tkey = AQBzZXJ2ZXJrZXlyaW5nZm9yZnV6emluZz09\n"
node_xml = "<domain type='kvm'><name>vm1</name><uuid>6695eb01-f6a4-8304-79aa-97f2502e193f</uuid></domain>\n"
done = "zv-step-done\n"
in_containers = "NAMES\nnova_compute\nnova_libvirt\n" + done
def node(name, flags, body, ssh, copies):
    put("velmora_node_steps_fuzz", name, bytes([flags]) + b"\xff\xfe".join(
        t.encode() for t in [json.dumps(body), ssh] + copies))
for host in ("10.0.0.5", "::1", "compute-1.example"):
    for flags in (0, 2, 4, 6):
        node("nova-%s-%d" % (host, flags), flags, {"host_ip": host, "vm_uuid": ""}, in_containers if flags & 2 else done,
             [node_nova, node_ceph, node_keyring])
        node("xml-%s-%d" % (host, flags), flags | 1, {"host_ip": host, "vm_uuid": "6695eb01-f6a4-8304-79aa-97f2502e193f"},
             in_containers if flags & 2 else done, [node_xml])
node("nova-not-rbd", 0, {"host_ip": "10.0.0.5", "vm_uuid": ""}, done, ["[libvirt]\nimages_type = qcow2\n"])
node("nova-ssh-fails", 8, {"host_ip": "10.0.0.5", "vm_uuid": ""}, "", [node_nova])
node("nova-scp-fails", 16, {"host_ip": "10.0.0.5", "vm_uuid": ""}, done, [node_nova])
node("xml-here", 1, {"host_ip": "", "vm_uuid": "vm1"}, done, [node_xml])
# A listing line holding the key and a NUL byte: no container name.
node("nova-container-with-nul", 2, {"host_ip": "::1", "vm_uuid": ""}, "NAMES\nnova_compute\0va\n" + done,
     [node_nova, node_ceph, node_keyring])

def reverse(opcode, body):
    return u32(opcode) + u32(len(body)) + body
opened = field("", 1024) + field("file-1", 44) + u32(2)
put("zv_client_fuzz", "files", b"\x01" + reverse(11, b"\x03") + reverse(2, b"\x00") + reverse(5, b"\x00" + opened[1:]) +
    reverse(8, field("file-1", 40) + u64(4) + b"abcd") + reverse(10, field("file-1", 40) + u64(0)) +
    reverse(7, field("file-1", 40) + u64(4)) + reverse(9, field("file-1", 40)) + reverse(6, field("file-1", 40)) +
    reverse(4, b"\x00") + reverse(13, b"\x00" + bytes(1023) + u64(1700000000)) + reverse(14, b"\x01") +
    reverse(3, b"\x00") + reverse(12, b"\x03"))

# ---- what only the system's writers make: VM JSON, back-end JSON, framed packets ----
if wanted("vm_kvm_vm_json_fuzz") or wanted("vm_kvm_backend_json_fuzz") or wanted("zv_packet_handler_fuzz") \
        or wanted("zv_client_fuzz"):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "test.xml"), "w") as f:
            f.write(virsh["domain"])
        subprocess.run([writer, tmp, domain_rich, os.path.join(tmp, "test.xml")], check=True)
        for target in os.listdir(tmp):
            if not os.path.isdir(os.path.join(tmp, target)):
                continue
            for name in sorted(os.listdir(os.path.join(tmp, target))):
                data = open(os.path.join(tmp, target, name), "rb").read()
                put(target, name, data)
                # The raw frames also make a stream for the framed-packet connection.
                if target == "zv_packet_handler_fuzz" and data[:1] == b"\x02":
                    put("zv_client_fuzz", "stream-" + name, b"\x00\x07" + data[1:] * 2)
PY
