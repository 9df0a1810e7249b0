#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_MESSAGES_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_MESSAGES_H

// The host service's fixed request records and JSON request messages, each declared once.

#include <cstddef>
#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_backend_item.h"
#include "zv_rpc/zv_rpc_json.h"
#include "zv_rpc/zv_rpc_record.h"

// ---- fixed records ----

// 33: the volume type, then the volume's host ("host@backend#pool") to the body's end.
struct KvmDeleteCinderPoolReq {
    using VolumeType = ZvTextField<0, 1024>;
    static const size_t kFixed = 1024;
};

// 39: four unused bytes, the count, then count (origin, snapshot) name pairs.
struct KvmCreateLvSnapshotReq {
    using Count = ZvField<uint32_t, 4>;
    static const size_t kFixed = 8;
    static const size_t kEntrySize = 256;
    struct Entry {
        using LvName = ZvTextField<0, 128>;
        using SnapshotName = ZvTextField<128, 128>;
    };
};

// 40: four unused bytes, the count, then count snapshot names.
struct KvmDeleteLvSnapshotReq {
    using Count = ZvField<uint32_t, 4>;
    static const size_t kFixed = 8;
    static const size_t kEntrySize = 128;
    struct Entry {
        using SnapshotName = ZvTextField<0, 128>;
    };
};

// ---- JSON messages ----

// 36, 41: {"host_ip", "vm_uuid"}, a VM on a compute node; an empty host_ip means this host.
struct KvmRpcControllerProxyVmBaseReqMsg {
    std::string host_ip;
    std::string vm_uuid;
};
template <>
struct ZvJsonMembers<KvmRpcControllerProxyVmBaseReqMsg> {
    typedef KvmRpcControllerProxyVmBaseReqMsg M;
    static constexpr ZvJsonParser kParser = ZvJsonParser::kClassic;
    static constexpr const char* kNoBodyText = "no request body error";
    static constexpr const char* kBadBodyText = "get controller proxy vm base msg error";
    static constexpr const char* kLogSource = "kvm_virt_net/kvm_virt_rpc_server";
    static constexpr ZvJsonMember<M> kList[] = {{"host_ip", ZvJsonText<&M::host_ip>},
                                                {"vm_uuid", ZvJsonText<&M::vm_uuid>}};
};

// 31: an NFS export and the OpenStack credentials, each from the JSON key of its name.
struct KvmCreateNfsBackendInfo {
    std::string storage_pool_name;
    std::string host_ip;
    std::string source_path;
    std::string mount_point;  // required, not used
    std::string os_domain_name;
    std::string os_project_name;
    std::string os_username;
    std::string os_user_domain_name;
    std::string os_project_domain_name;
    std::string os_password;  // secret: written to the owner-only openrc file, never logged
    std::string os_identity_api_version;
    std::string os_auth_url;
    std::string os_region_name;
};
template <>
struct ZvJsonMembers<KvmCreateNfsBackendInfo> {
    typedef KvmCreateNfsBackendInfo M;
    static constexpr ZvJsonParser kParser = ZvJsonParser::kClassic;
    static constexpr const char* kNoBodyText = nullptr;
    static constexpr const char* kBadBodyText = "get create nfs backend req msg error";
    static constexpr const char* kLogSource = "kvm_virt_net/kvm_virt_rpc_server_nfs";
    static constexpr ZvJsonMember<M> kList[] = {
        {"storage_pool_name", ZvJsonText<&M::storage_pool_name>},
        {"host_ip", ZvJsonText<&M::host_ip>},
        {"source_path", ZvJsonText<&M::source_path>},
        {"mount_point", ZvJsonText<&M::mount_point>},
        {"os_domain_name", ZvJsonText<&M::os_domain_name>},
        {"os_project_name", ZvJsonText<&M::os_project_name>},
        {"os_username", ZvJsonText<&M::os_username>},
        {"os_user_domain_name", ZvJsonText<&M::os_user_domain_name>},
        {"os_project_domain_name", ZvJsonText<&M::os_project_domain_name>},
        {"os_password", ZvJsonText<&M::os_password>},
        {"os_identity_api_version", ZvJsonText<&M::os_identity_api_version>},
        {"os_auth_url", ZvJsonText<&M::os_auth_url>},
        {"os_region_name", ZvJsonText<&M::os_region_name>},
    };
};

// 43: a backup task's VMs and the volumes the disk service may have left for each.
struct KvmDswareResidualEntry {
    std::string volume_ids;  // comma-separated
    std::string vm_id;
};
template <>
struct ZvJsonMembers<KvmDswareResidualEntry> {
    typedef KvmDswareResidualEntry M;
    static constexpr ZvJsonMember<M> kList[] = {{"volume_ids", ZvJsonOptionalText<&M::volume_ids>},
                                                {"vm_id", ZvJsonOptionalText<&M::vm_id>}};
};
struct KvmDswareResidualReqMsg {
    std::string task_id;
    std::vector<KvmDswareResidualEntry> resources;
};
template <>
struct ZvJsonMembers<KvmDswareResidualReqMsg> {
    typedef KvmDswareResidualReqMsg M;
    static constexpr ZvJsonParser kParser = ZvJsonParser::kAnyRoot;
    static constexpr ZvJsonMember<M> kList[] = {{"task_id", ZvJsonOptionalText<&M::task_id>},
                                                {"resources", ZvJsonOptionalList<&M::resources>}};
};

// The answer of request 37: every Cinder back end, in the order of enabled_backends.
struct KvmVmRpcGetCinderBackendListAckMsg {
    std::vector<KvmVmCinderBackendItem> backend_list;
};

#endif
