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

// Sends stdout to /dev/null and starts served[0] for backup and served[1] for recovery; aborts
// when either disk does not open.
inline void StartServers(Served* served[2], const std::string& backup_path, const std::string& recovery_path,
                         uint32_t cluster) {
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
        std::thread(fuzzhost::Drain, sv[1]).detach();
        Served* s = new Served();
        s->network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
        s->server.Init(&s->network);
        s->open_opcode = i == 0 ? 1 : 2;
        Reopen(s, backup_path, recovery_path, cluster);
        if (!s->server.IsDiskOpen()) {
            abort();
        }
        served[i] = s;
    }
}

}  // namespace fuzzsrv

#endif
