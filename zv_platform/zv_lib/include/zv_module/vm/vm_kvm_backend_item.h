#ifndef ZV_MODULE_VM_VM_KVM_BACKEND_ITEM_H
#define ZV_MODULE_VM_VM_KVM_BACKEND_ITEM_H

#include <string>
#include <vector>

// The OpenStack back end of a disk as the back-end connection JSON carries it. Plain values:
// members are named by their JSON keys; copies own their lists.

// One entry of a back end's key list (a key of its configuration section), also a QoS setting.
struct KvmVmKeyValueItem {
    std::string key;
    std::string value;
};

// The Nova image back end of a disk.
struct KvmVmNovaBackendItem {
    std::string images_type;  // "rbd" for Ceph RBD
    std::vector<KvmVmKeyValueItem> key_value_list;
    std::string ceph_config;   // whole text of the Ceph configuration file
    std::string ceph_keyring;  // whole keyring text: key material, never logged
    std::string ceph_fsid;
    std::string ceph_username;
    std::string backend_name;
};

// A Cinder volume back end. Its Ceph user is the key "rbd_user" of the list.
struct KvmVmCinderBackendItem {
    std::string backend_name;
    std::string volume_driver;  // driver class name, e.g. "cinder.volume.drivers.rbd.RBDDriver"
    std::string volume_backend_name;
    std::vector<KvmVmKeyValueItem> key_value_list;
    std::string ceph_config;
    std::string ceph_keyring;  // key material, never logged
    std::string ceph_fsid;
};

// One back-end connection document as read.
struct KvmBackendConnInfo {
    bool is_nova = false;  // true: a Nova image; false: a Cinder volume
    KvmVmNovaBackendItem nova_backend_info;
    KvmVmCinderBackendItem cinder_backend_info;
};

#endif
