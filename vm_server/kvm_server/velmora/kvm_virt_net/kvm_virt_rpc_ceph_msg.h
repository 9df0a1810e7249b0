/*
 * Ties the JSON keys of the Ceph requests to the fields of plain structs. Each ZvJsonMembers table
 * pairs a key with a reader for one member, and readers for nested objects and lists lead on to
 * the table of the inner type. The finished message is what the Ceph handlers of KvmVirtRpcServer
 * receive. Inner types come before the messages that hold them, because a template specialization
 * must be declared before its first use.
 */
#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_CEPH_MSG_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_CEPH_MSG_H

#include <cstdint>
#include <string>
#include <vector>

#include "zv_module/vm/vm_ceph_conn_info.h"
#include "zv_rpc/zv_rpc_json.h"

// The JSON bodies of the Ceph RBD requests, declared once.

template <>
struct ZvJsonMembers<VmCephConnInfo> {
    typedef VmCephConnInfo M;
    static constexpr ZvJsonMember<M> kList[] = {{"ceph_username", ZvJsonText<&M::ceph_username>},
                                                {"ceph_config", ZvJsonText<&M::ceph_config>},
                                                {"ceph_keyring", ZvJsonText<&M::ceph_keyring>},
                                                {"ceph_fsid", ZvJsonText<&M::ceph_fsid>}};
};

// One image of requests 29 and 30.
struct KvmVmRpcCreateCephSnapshotItem {
    std::string pool_name;
    std::string obj_name;
    // Connection data belongs to the image, not to the request, so the images of one list may name
    // different clusters.
    VmCephConnInfo ceph_conn_info;
};
template <>
struct ZvJsonMembers<KvmVmRpcCreateCephSnapshotItem> {
    typedef KvmVmRpcCreateCephSnapshotItem M;
    // This type occurs only inside obj_list, so its table has no kParser or message texts, unlike
    // those of the whole request bodies.
    static constexpr ZvJsonMember<M> kList[] = {{"pool_name", ZvJsonText<&M::pool_name>},
                                                {"obj_name", ZvJsonText<&M::obj_name>},
                                                {"ceph_conn_info", ZvJsonObject<&M::ceph_conn_info>}};
};

// Requests 29 and 30: one snapshot name over a list of images.
struct KvmVmRpcCreateCephSnapshotReqMsg {
    std::string snapshot_name;
    // The order matters: the images are worked through in sequence and the first failure stops the
    // rest.
    std::vector<KvmVmRpcCreateCephSnapshotItem> obj_list;
};
template <>
struct ZvJsonMembers<KvmVmRpcCreateCephSnapshotReqMsg> {
    typedef KvmVmRpcCreateCephSnapshotReqMsg M;
    static constexpr ZvJsonParser kParser = ZvJsonParser::kObjectRoot;
    static constexpr const char* kNoBodyText = nullptr;
    static constexpr const char* kBadBodyText = nullptr;
    static constexpr const char* kLogSource = nullptr;
    static constexpr ZvJsonMember<M> kList[] = {{"snapshot_name", ZvJsonText<&M::snapshot_name>},
                                                {"obj_list", ZvJsonObjectList<&M::obj_list>}};
};

// Requests 34 and 38: one image as "pool/image".
struct KvmVmRpcGetCephRbdObjSnapshotListReqMsg {
    // Pool and image share one string here, as in "vms/disk1", whereas a snapshot item carries
    // them in two fields.
    std::string disk_path;
    VmCephConnInfo ceph_conn_info;
};
template <>
struct ZvJsonMembers<KvmVmRpcGetCephRbdObjSnapshotListReqMsg> {
    typedef KvmVmRpcGetCephRbdObjSnapshotListReqMsg M;
    static constexpr ZvJsonParser kParser = ZvJsonParser::kObjectRoot;
    static constexpr const char* kNoBodyText = nullptr;
    static constexpr const char* kBadBodyText = nullptr;
    static constexpr const char* kLogSource = nullptr;
    static constexpr ZvJsonMember<M> kList[] = {{"disk_path", ZvJsonText<&M::disk_path>},
                                                {"ceph_conn_info", ZvJsonObject<&M::ceph_conn_info>}};
};

// The answer of request 38.
struct KvmVmGetDiskSizeAckMsg {
    // A value such as 5368709120 is beyond the 32-bit limit of 4294967295; it is sent as a string
    // of digits.
    uint64_t disk_size = 0;
};

#endif
