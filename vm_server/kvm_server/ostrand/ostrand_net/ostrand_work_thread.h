#ifndef OSTRAND_NET_OSTRAND_WORK_THREAD_H
#define OSTRAND_NET_OSTRAND_WORK_THREAD_H

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_work/zv_rpc_work_thread.h"

// One backup-server connection: the handshake, then the request loop of its disk server, on
// a thread of its own; the clear thread reaps it once it is finished.
class OstrandWorkThread : public ZvRpcWorkThread {
public:
    OstrandWorkThread();
    ~OstrandWorkThread() override;

protected:
    // TLS is offered once the key pair is in place.
    void PrepareHandshake() override;

private:
    KvmDiskRpcServer rpc_server;
};

#endif
