// Set-up shared by the disk service fuzz targets: two servers that keep a chain open, one for
// backup and one for recovery, each answering into a socket whose far end is drained.
#ifndef TESTS_FUZZ_FUZZ_DISK_SERVERS_H
#define TESTS_FUZZ_FUZZ_DISK_SERVERS_H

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

#include "fuzz_host.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_network.h"

namespace fuzzsrv {

struct Served {
    ZvNetwork network;
    KvmDiskRpcServer server;
    int open_opcode = 0;
};

inline std::string OpenBody(const std::string& path, int open_flag, uint32_t cluster) {
    std::string b(4136, '\0');
    memcpy(&b[0], path.data(), path.size());
    const int32_t fields[] = {1, open_flag == 1 ? 2 : 0, open_flag, 2, 4};
    memcpy(&b[4096], fields, sizeof(fields));
    memcpy(&b[4116], &cluster, 4);
    return b;
}

// Opens the server's disk again when a request closed it: backup_path for the backup server,
// recovery_path for the recovery one.
inline void Reopen(Served* s, const std::string& backup_path, const std::string& recovery_path, uint32_t cluster) {
    if (!s->server.IsDiskOpen()) {
        std::string body = OpenBody(s->open_opcode == 1 ? backup_path : recovery_path, s->open_opcode, cluster);
        s->server.HandleRpcPrivatePacket(s->open_opcode, body.data(), static_cast<int>(body.size()));
    }
}

inline void RemoveDir(const std::string& dir) {
    if (!dir.empty()) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
}

// Tools and the daemon's debug lines print to stdout: it goes to /dev/null.
inline void QuietStdout() {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, 1);
        close(devnull);
    }
}

// A server with no disk open yet, answering into a socket whose far end is drained. Kept for
// the process's life.
inline Served* NewServed(int open_opcode = 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    std::thread(fuzzhost::Drain, sv[1]).detach();
    Served* s = new Served();
    s->network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
    s->server.Init(&s->network);
    s->open_opcode = open_opcode;
    return s;
}

// Sends stdout to /dev/null and starts served[0] for backup and served[1] for recovery; aborts
// when either disk does not open.
inline void StartServers(Served* served[2], const std::string& backup_path, const std::string& recovery_path,
                         uint32_t cluster) {
    QuietStdout();
    for (int i = 0; i < 2; ++i) {
        Served* s = NewServed(i == 0 ? 1 : 2);
        Reopen(s, backup_path, recovery_path, cluster);
        if (!s->server.IsDiskOpen()) {
            abort();
        }
        served[i] = s;
    }
}

// The top's cluster size in the chain StartOnChain builds.
const uint32_t kChainCluster = 16384;

// Builds a qemu-made chain in dir and starts the servers on it: *backup_path, the top over its
// base, for backup; *recovery_path, an empty image, for recovery. Aborts when a step fails.
inline void StartOnChain(Served* served[2], const std::string& dir, std::string* backup_path,
                         std::string* recovery_path) {
    // Data, written zeros, zero clusters and a compressed cluster below; zeros and data above, in
    // clusters a quarter of the base's.
    std::string cmd = "cd '" + dir +
                      "' && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 3211776"
                      " && qemu-io -c 'write -P 1 0 1M' -c 'write -P 0 1M 64k' -c 'write -z 2M 64k'"
                      " -c 'write -c -P 2 2304k 64k' base.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b base.qcow2 -F qcow2 top.qcow2"
                      " && qemu-io -c 'write -z 0 16k' -c 'write -P 4 1M 20k' top.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 target.qcow2 1M";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    *backup_path = dir + "/top.qcow2";
    *recovery_path = dir + "/target.qcow2";
    StartServers(served, *backup_path, *recovery_path, kChainCluster);
}

inline uint32_t U32At(const std::vector<char>& body, size_t at) {
    uint32_t v = 0;
    if (body.size() >= at + 4) {
        memcpy(&v, body.data() + at, 4);
    }
    return v;
}

// The work a read request's body asks for, in bytes visited, on a disk of disk_bytes at native
// clusters: the fuzzers keep to small requests (the bounds themselves are tested end to end).
inline uint64_t ReadWork(int opcode, const std::vector<char>& body, uint32_t native, uint64_t disk_bytes) {
    uint64_t count = 1;
    uint64_t size = native;
    switch (opcode) {
        case 8: case 14: case 16: case 36: case 39: case 41: case 43: case 45: case 49:
            count = U32At(body, 0);
            size = U32At(body, 4);
            break;
        case 18: case 42: case 47: count = U32At(body, 1024); size = U32At(body, 1028); break;
        case 35: case 44: size = U32At(body, 0); break;
        case 37: case 38:
            size = U32At(body, 0);
            count = size == 0 ? 1 : disk_bytes / size + 1;
            break;
        case 40: case 46: size = U32At(body, 1024); break;
        case 32: size = U32At(body, 8); break;
        default: break;
    }
    if (opcode == 14 || opcode == 16 || opcode == 18) {
        size = native;
    }
    // Every cluster costs its entry, however small.
    return count * (size + 16);
}

// One open from a fuzzed body: an open that works is followed by a header and a bitmap read,
// and every open by a close, so nothing stays open between inputs.
inline void OpenProbeAndClose(KvmDiskRpcServer* server, int opcode, const std::string& body) {
    server->HandleRpcPrivatePacket(opcode, body.data(), static_cast<int>(body.size()));
    if (server->IsDiskOpen()) {
        server->HandleRpcPrivatePacket(4, nullptr, 0);
        server->HandleRpcPrivatePacket(5, nullptr, 0);
    }
    server->HandleRpcPrivatePacket(3, nullptr, 0);
}

}  // namespace fuzzsrv

#endif
