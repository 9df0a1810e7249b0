#ifndef TESTS_OSTRAND_NET_IN_PROCESS_SERVER_H
#define TESTS_OSTRAND_NET_IN_PROCESS_SERVER_H

#include <sys/socket.h>

#include <string>

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_network.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"

namespace ostrandtest {

// The disk server with a driver of the test's choosing (owned by the server from then on),
// for tests that talk to it over a socket pair.
class InProcessServer : public KvmDiskRpcServer {
public:
    void Hold(VmDiskDriverInterface* d) {
        driver = d;
        disk_open = true;
    }
    // Serves one request through its row of the request table.
    int Call(int opcode, const std::string& body) {
        return Serve(*Request(opcode), body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    }
};

// An in-process server on one end of a socket pair and a peer on the other.
struct ServedPair {
    ZvNetwork net;
    rpctest::Peer peer;
    InProcessServer server;

    // True when both ends are up and the server is initialised.
    bool Open() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return false;
        }
        peer.Adopt(sv[1]);
        return net.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN) == 0 && server.Init(&net) == 0;
    }
};

}  // namespace ostrandtest

#endif
