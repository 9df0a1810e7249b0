#ifndef TESTS_OSTRAND_NET_IN_PROCESS_SERVER_H
#define TESTS_OSTRAND_NET_IN_PROCESS_SERVER_H

#include "ostrand_net/kvm_disk_rpc_server.h"

namespace ostrandtest {

// The disk server with a driver of the test's choosing (owned by the server from then on),
// for tests that talk to it over a socket pair.
class InProcessServer : public KvmDiskRpcServer {
public:
    void Hold(VmDiskDriverInterface* d) {
        driver = d;
        disk_open = true;
    }
};

}  // namespace ostrandtest

#endif
