#ifndef KVM_VIRT_NET_VELMORA_LISTEN_CONNECTION_H
#define KVM_VIRT_NET_VELMORA_LISTEN_CONNECTION_H

#include "kvm_virt_net/velmora_work_thread.h"
#include "zv_netframwork/zv_service_listen_connection.h"

// A listening socket of the host service: each accepted connection gets a VelmoraWorkThread.
class VelmoraListenConnection : public ZvThreadListenConnection<VelmoraWorkThread> {};

#endif
