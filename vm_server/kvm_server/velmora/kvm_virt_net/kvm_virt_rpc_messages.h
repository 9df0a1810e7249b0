#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_MESSAGES_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_MESSAGES_H

#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_backend_item.h"

// The JSON body of the requests that name a VM on a compute node: {"host_ip", "vm_uuid"}. An
// empty host_ip means this host.
struct KvmRpcControllerProxyVmBaseReqMsg {
    std::string host_ip;
    std::string vm_uuid;
};

// The answer of request 37: every Cinder back end, in the order of enabled_backends.
struct KvmVmRpcGetCinderBackendListAckMsg {
    std::vector<KvmVmCinderBackendItem> backend_list;
};

#endif
