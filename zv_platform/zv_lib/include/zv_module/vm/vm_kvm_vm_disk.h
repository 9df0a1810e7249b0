#ifndef ZV_MODULE_VM_VM_KVM_VM_DISK_H
#define ZV_MODULE_VM_VM_KVM_VM_DISK_H

#include <cstdint>
#include <string>
#include <vector>

#include "zv_common/zv_mutex.h"
#include "zv_module/vm/vm_kvm_backend_item.h"

// The records of one virtual disk. Member names are the VM JSON form's keys; numbers parsed from
// XML are the text's leading number, attribute texts are kept unchanged.

// Attributes of a libvirt `address` element; an empty member means the attribute is absent.
struct KvmVmDeviceAddressInfo {
    std::string attr_type;
    std::string attr_domain;
    std::string attr_bus;
    std::string attr_slot;
    std::string attr_function;
    std::string attr_controller;
    std::string attr_target;
    std::string attr_unit;
};

// A libvirt storage pool or an oVirt storage domain.
struct KvmVmStoragePool {
    std::string pool_name;
    std::string pool_uuid;
    int32_t pool_type = 0;  // storage-pool type code (10 rbd); 0 for an unlisted type
    int64_t capacity = 0;   // bytes
    int64_t allocation = 0;
    int64_t available = 0;
    std::string path;
    int32_t pool_state = 0;  // oVirt: 0 none read, 1 active, 3 any other status
    std::string other_info;  // oVirt storage server address
    std::string domain_type;
};

// NBD connection data that travels with a disk; nothing fills or reads it.
struct VmCommonNbdConnectionInfo {
    std::string nbd_host;
    std::string nbd_export_name;
    int32_t nbd_port = 0;
    std::string nbd_socket_path;
    std::string nbd_tls_creds;
    std::string nbd_user;
    std::string nbd_uri;
};

// A ZvMutex that belongs to one record: a copied or moved record gets a new, unlocked one and
// assignment keeps the target's, so the records themselves can copy member by member.
class KvmRecordMutex : public ZvMutex {
public:
    KvmRecordMutex() = default;
    KvmRecordMutex(const KvmRecordMutex&) : ZvMutex() {}
    KvmRecordMutex& operator=(const KvmRecordMutex&) { return *this; }
};

struct KvmVmDisk {
    std::string disk_name;
    std::string xml_disk_type;  // `type` of the domain XML `disk` element
    int32_t disk_type = 0;      // image format code; 0 for an unlisted format
    std::string disk_path;
    std::string inc_disk_path;
    int64_t virtual_size = 0;  // bytes
    int64_t current_size = 0;
    int32_t cluster_size = 0;
    uint64_t data_cluster_count = 0;
    KvmVmStoragePool storage_pool;
    std::string driver_attr_name;
    std::string driver_attr_cache;
    std::string target_attr_dev;
    std::string new_target_attr_dev;
    std::string target_attr_bus;
    KvmVmDeviceAddressInfo device_address;
    bool is_readonly = false;
    std::string disk_key;
    std::string permissions_owner_value;
    std::string permissions_group_value;
    std::string permissions_mode_value;
    std::string permissions_label_value;
    std::string encryption_attr_type;  // empty: not encrypted
    std::string encryption_value;
    std::string encryption_secret_attr_type;
    std::string encryption_secret_attr_uuid;
    std::string compat_value;
    bool is_nocow = false;
    std::vector<std::string> feature_list;
    int32_t snapshot_type = 0;
    std::string snapshot_name;
    std::string snapshot_disk_path;
    std::string snapshot_child_disk_path;
    bool bootable = true;
    bool shareable = false;
    bool is_thin = false;
    std::string storage_type;
    std::string qcow_version;
    bool is_backup_or_recovery = true;  // the domain XML writer writes back only these disks
    int32_t xml_disk_index = 0;         // place among all `disk` elements of the domain XML, from 0
    std::string snapshot_id;
    std::string model;
    std::string volume_id;
    bool is_nova = false;
    KvmVmNovaBackendItem nova_backend_info;
    KvmVmCinderBackendItem cinder_backend_info;
    std::string serial;
    std::string image_id;
    std::string volume_image_metadata;
    std::string availability_zone;
    std::vector<KvmVmKeyValueItem> qos_key_value_list;
    KvmRecordMutex mutex;  // for a caller that guards one record; nothing in the system takes it
    std::string disk_position;
    int32_t enableNativeIO = 0;
    bool is_real_parse_dda_flag = false;
    std::string disk_offering_uuid;
    uint32_t config_cluster_size = 0;
    int32_t real_disk_format = 0;
    std::string cbt_change_id;
    std::string cbt_change_time;
    std::string cbt_snap_uuid;
    VmCommonNbdConnectionInfo nbd_connection_info;
    std::string disk_vfs_meta_info_path;
    std::string io_mode;
    std::string base_disk_path;
    std::string preallocation;
    bool is_encrypt = false;
    int32_t cache_type = 0;
};

#endif
