// Arbitrary bodies for the disk service's index-item requests and its zero-flagged cluster read,
// against two servers that keep a qemu-made qcow2 chain open: one for backup, one for recovery
// into a scratch file. Answers go to a socket whose far end is drained and dropped.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_network.h"

namespace {

std::string g_dir;
std::string g_top;
std::string g_target;

const int kOpcodes[] = {44, 45, 46, 47, 49};
const uint32_t kNative = 16384;

struct Served {
    ZvNetwork network;
    KvmDiskRpcServer server;
    int open_opcode = 0;
};

Served* g_served[2] = {nullptr, nullptr};

void Drain(int fd) {
    char sink[1 << 16];
    while (recv(fd, sink, sizeof(sink), 0) > 0) {
    }
}

std::string OpenBody(const std::string& path, int open_flag) {
    std::string b(4136, '\0');
    memcpy(&b[0], path.data(), path.size());
    const int32_t fields[] = {1, open_flag == 1 ? 2 : 0, open_flag, 2, 4};
    memcpy(&b[4096], fields, sizeof(fields));
    memcpy(&b[4116], &kNative, 4);
    return b;
}

void Reopen(Served* s) {
    if (!s->server.IsDiskOpen()) {
        std::string body = OpenBody(s->open_opcode == 1 ? g_top : g_target, s->open_opcode);
        s->server.HandleRpcPrivatePacket(s->open_opcode, body.data(), static_cast<int>(body.size()));
    }
}

void RemoveDir() {
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", g_dir.c_str());
        }
    }
}

uint32_t U32At(const std::vector<char>& body, size_t at) {
    uint32_t v = 0;
    if (body.size() >= at + 4) {
        memcpy(&v, body.data() + at, 4);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ostrand_index_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    g_dir = tmpl;
    atexit(RemoveDir);
    g_top = g_dir + "/top.qcow2";
    g_target = g_dir + "/target.qcow2";
    // Data, written zeros, zero clusters and a compressed cluster below; zeros and data above, in
    // clusters a quarter of the base's.
    std::string cmd = "cd '" + g_dir +
                      "' && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 3211776"
                      " && qemu-io -c 'write -P 1 0 1M' -c 'write -P 0 1M 64k' -c 'write -z 2M 64k'"
                      " -c 'write -c -P 2 2304k 64k' base.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b base.qcow2 -F qcow2 top.qcow2"
                      " && qemu-io -c 'write -z 0 16k' -c 'write -P 4 1M 20k' top.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 target.qcow2 1M";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, 1);
        close(devnull);
    }
    for (int i = 0; i < 2; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            abort();
        }
        std::thread(Drain, sv[1]).detach();
        Served* s = new Served();
        s->network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
        s->server.Init(&s->network);
        s->open_opcode = i == 0 ? 1 : 2;
        Reopen(s);
        if (!s->server.IsDiskOpen()) {
            abort();
        }
        g_served[i] = s;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int opcode = kOpcodes[(data[0] >> 1) % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
    Served* s = g_served[data[0] & 1];
    std::vector<char> body(data + 1, data + size);
    // Work grows with the list and, above the native size, with the size ratio; answers of 49
    // with the requested size. The fuzzer keeps to small ones.
    const bool diff = opcode == 46 || opcode == 47;
    const bool single = opcode == 44 || opcode == 46;
    const size_t at = diff ? 1024 : 0;
    const uint64_t count = single ? 1 : U32At(body, at);
    const uint64_t cluster_size = single ? U32At(body, at) : U32At(body, at + 4);
    const uint64_t ratio = cluster_size / kNative + 1;
    if (count * ratio > (1u << 16) || (opcode == 49 && count * (cluster_size + 16) > (64ULL << 20))) {
        return 0;
    }
    s->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    Reopen(s);
    return 0;
}
