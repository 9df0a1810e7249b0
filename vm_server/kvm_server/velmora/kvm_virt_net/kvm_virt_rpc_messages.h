#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_MESSAGES_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_MESSAGES_H

#include <string>

// The JSON body of the requests that name a VM on a compute node: {"host_ip", "vm_uuid"}. An
// empty host_ip means this host.
struct KvmRpcControllerProxyVmBaseReqMsg {
    std::string host_ip;
    std::string vm_uuid;
};

#endif
