#ifndef KVM_VIRT_NET_VELMORA_WORK_THREAD_H
#define KVM_VIRT_NET_VELMORA_WORK_THREAD_H

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_work/zv_rpc_work_thread.h"

// One backup-server connection of the host service: the handshake (no TLS key pair is named,
// so a peer asking for TLS is acknowledged and then dropped), then the request loop of its
// server, on a thread of its own.
class VelmoraWorkThread : public ZvRpcWorkThread {
public:
    VelmoraWorkThread();
    ~VelmoraWorkThread() override;

private:
    KvmVirtRpcServer rpc_server_;
};

#endif
