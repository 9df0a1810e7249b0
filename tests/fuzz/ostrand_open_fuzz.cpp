// Arbitrary open bodies (backup and recovery) through the driver factory to the drivers of file
// storage, on a private host (fuzz_host.h) whose storage tools are stand-ins. The disk a body
// names is one of a few qemu-made images in the scratch folder (the body's first byte picks
// it): a fuzzer must open only what it made. Hypervisor and storage types are mapped onto the
// platforms that keep disks in files, and onto ZStack's Ceph storage, whose driver reads the
// monitors from the extra text and fetches the cluster's files from them over SSH before any
// connection to the cluster: no peer of the private host answers, so the open ends there.
// Every other field is the input's. An open that works is
// followed by a header and a bitmap read and a close. Targets of recovery are made afresh
// before each recovery open.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_disk_servers.h"
#include "fuzz_host.h"

namespace {

// Platforms whose drivers read image files: libvirt hosts, oVirt-style chains, the VServer
// file store, Proxmox, ZStack and Winhong.
const int32_t kHypervisors[] = {4, 11, 12, 23, 10, 13, 19, 24, 27, 29, 41, 45, 14, 42, 26, 30, 32};
// Folder, network file system, file system, other, Ceph (ZStack's only).
const int32_t kStorages[] = {1, 4, 6, 0, 14};
const int32_t kCeph = 14;

const char* const kImages[] = {"top.qcow2", "snap.qcow2", "disk.raw", "empty.img", "bad.qcow2", "base.qcow2"};

std::string g_dir;
fuzzsrv::Served* g_served = nullptr;
std::string g_pristine;  // the recovery target as made

std::string ReadAll(const std::string& path) {
    std::string data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        abort();
    }
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        data.append(buf, n);
    }
    fclose(f);
    return data;
}

template <typename T>
T At(const std::string& body, size_t offset) {
    T v;
    memcpy(&v, body.data() + offset, sizeof(T));
    return v;
}

template <typename T>
void Put(std::string* body, size_t offset, T v) {
    memcpy(&(*body)[offset], &v, sizeof(T));
}

void PutText(std::string* body, size_t offset, const std::string& text) {
    memset(&(*body)[offset], 0, 1024);
    memcpy(&(*body)[offset], text.data(), std::min<size_t>(text.size(), 1023));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({"/usr/sbin/lvm", "/usr/bin/rbd", "/usr/bin/ceph", "/usr/bin/ssh", "/usr/bin/scp",
                     "/usr/bin/sshpass", "/usr/sbin/iscsiadm", "/usr/sbin/multipath", "/usr/bin/virsh"});
    g_dir = fuzzhost::Scratch();
    std::string cmd = "cd '" + g_dir +
                      "' && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 1M"
                      " && qemu-io -c 'write -P 1 0 128k' -c 'write -z 512k 64k' base.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b base.qcow2 -F qcow2 top.qcow2"
                      " && qemu-io -c 'write -P 4 64k 20k' top.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 -o cluster_size=4096 snap.qcow2 512k"
                      " && qemu-io -c 'write -P 3 0 8k' snap.qcow2 >/dev/null && qemu-img snapshot -c A snap.qcow2"
                      " && qemu-io -c 'write -P 5 4k 8k' snap.qcow2 >/dev/null && qemu-img snapshot -c B snap.qcow2"
                      " && truncate -s 256k disk.raw && printf data | dd of=disk.raw bs=1 seek=70000 conv=notrunc 2>/dev/null"
                      " && : > empty.img && head -c 4096 /dev/urandom > bad.qcow2 && printf 'QFI\\373' | "
                      "dd of=bad.qcow2 conv=notrunc 2>/dev/null"
                      " && qemu-img create -q -f qcow2 target.qcow2 1M && cp target.qcow2 pristine.qcow2";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    g_pristine = ReadAll(g_dir + "/pristine.qcow2");
    g_served = fuzzsrv::NewServed();
    return 0;
}

// First byte: bit 0 the opcode (backup or recovery), the rest the image; then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) {
        return 0;
    }
    const int opcode = (data[0] & 1) != 0 ? 2 : 1;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (body.size() < 4136) {
        body.resize(4136, '\0');
    }
    std::string image = g_dir + "/" + kImages[(data[0] >> 1) % (sizeof(kImages) / sizeof(kImages[0]))];
    if (opcode == 2) {
        image = g_dir + "/target.qcow2";
        fuzzhost::WriteOrFail(image, g_pristine);
    }
    PutText(&body, 0, image);
    // A storage identity that is a path names the scratch folder.
    if (body[3072] == '/' || body[3072] == '\0') {
        PutText(&body, 3072, g_dir);
    }
    const uint32_t hv = At<uint32_t>(body, 4112);
    const int32_t hypervisor = kHypervisors[hv % (sizeof(kHypervisors) / sizeof(kHypervisors[0]))];
    Put<int32_t>(&body, 4112, hypervisor);
    const uint32_t st = At<uint32_t>(body, 4096);
    int32_t storage = kStorages[st % (sizeof(kStorages) / sizeof(kStorages[0]))];
    // Any other platform's Ceph driver would wait on a cluster that never answers.
    if (storage == kCeph && hypervisor != 26 && hypervisor != 30) {
        storage = kStorages[0];
    }
    Put<int32_t>(&body, 4096, storage);
    // The bitmap read grows with the disk's size over the cluster size.
    const uint32_t cluster = At<uint32_t>(body, 4116);
    if (cluster != 0 && cluster < 512) {
        Put<uint32_t>(&body, 4116, 512);
    }
    fuzzsrv::OpenProbeAndClose(&g_served->server, opcode, body);
    return 0;
}
