#ifndef OSTRAND_NET_OSTRAND_WORK_THREAD_H
#define OSTRAND_NET_OSTRAND_WORK_THREAD_H

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_network.h"
#include "zv_work/zv_work_thread.h"

// One backup-server connection: the handshake, then the request loop of its disk server, on
// a thread of its own; the clear thread reaps it once it is finished.
class OstrandWorkThread : public ZvWorkThread {
public:
    OstrandWorkThread();
    ~OstrandWorkThread() override;

    // 0; 4 for a null manager or an fd below 1; 1 when the socket cannot be wrapped; else the
    // server's Init code. From an fd of 1 up the socket is the thread's: closed here on failure.
    int Init(ZvWorkThreadManager* manager, int fd);
    bool Run() override;
    int Destroy() override;

private:
    ZvNetwork network;
    KvmDiskRpcServer rpc_server;
};

#endif
