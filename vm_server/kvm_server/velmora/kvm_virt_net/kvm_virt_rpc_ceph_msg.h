#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_CEPH_MSG_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_CEPH_MSG_H

#include <cstdint>
#include <string>
#include <vector>

#include "zv_module/vm/vm_ceph_conn_info.h"

// The JSON bodies of the Ceph RBD requests, as the body readers fill them.

// One image of requests 29 and 30.
struct KvmVmRpcCreateCephSnapshotItem {
    std::string pool_name;
    std::string obj_name;
    VmCephConnInfo ceph_conn_info;
};

// Requests 29 and 30: one snapshot name over a list of images.
struct KvmVmRpcCreateCephSnapshotReqMsg {
    std::string snapshot_name;
    std::vector<KvmVmRpcCreateCephSnapshotItem> obj_list;
};

// Requests 34 and 38: one image as "pool/image".
struct KvmVmRpcGetCephRbdObjSnapshotListReqMsg {
    std::string disk_path;
    VmCephConnInfo ceph_conn_info;
};

// The answer of request 38.
struct KvmVmGetDiskSizeAckMsg {
    uint64_t disk_size = 0;
};

#endif
