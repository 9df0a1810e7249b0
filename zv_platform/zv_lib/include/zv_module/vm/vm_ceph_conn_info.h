#ifndef ZV_MODULE_VM_VM_CEPH_CONN_INFO_H
#define ZV_MODULE_VM_VM_CEPH_CONN_INFO_H

#include <string>

// The Ceph access of one disk: a user and the whole texts of its configuration and keyring.
struct VmCephConnInfo {
    std::string ceph_username;  // e.g. "admin"
    std::string ceph_config;
    std::string ceph_keyring;  // key material: written to the keyring file and nowhere else
    std::string ceph_fsid;
};

#endif
