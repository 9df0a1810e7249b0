#ifndef DISK_OPERATOR_VM_DISK_OPEN_PARAMS_H
#define DISK_OPERATOR_VM_DISK_OPEN_PARAMS_H

#include <cstdint>
#include <string>

// What an open names: the disk, its storage and how to open it. Everything below the driver
// base (the chain, its reader, the back ends) sees a disk only through these.

enum VmDiskOpenMode {
    VM_DISK_OPEN_CLOSED = 0,
    VM_DISK_OPEN_BACKUP = 1,
    VM_DISK_OPEN_RECOVERY = 2,
    VM_DISK_OPEN_READ = 3,
};

enum VmSnapshotType {
    VM_SNAPSHOT_INTERNAL = 1,
    VM_SNAPSHOT_EXTERNAL = 2,
};

enum VmDiskType {
    VM_DISK_TYPE_OTHER = 0,
    VM_DISK_TYPE_QCOW = 1,
    VM_DISK_TYPE_QCOW2 = 2,
    VM_DISK_TYPE_RAW = 3,
    VM_DISK_TYPE_VHD = 4,
    VM_DISK_TYPE_VMDK = 5,
};

enum VmStorageType {
    VM_STORAGE_OTHER = 0,
    VM_STORAGE_DIR = 1,
    VM_STORAGE_ISCSI = 2,
    VM_STORAGE_FC = 3,
    VM_STORAGE_NETFS = 4,
    VM_STORAGE_DISK = 5,
    VM_STORAGE_FS = 6,
    VM_STORAGE_LOGICAL = 7,
    VM_STORAGE_SCSI = 8,
    VM_STORAGE_MPATH = 9,
    VM_STORAGE_RBD = 10,
    VM_STORAGE_GLUSTER = 11,
    VM_STORAGE_SHEEPDOG = 12,
    VM_STORAGE_ZFS = 13,
    VM_STORAGE_CEPH = 14,
    VM_STORAGE_ZBS = 21,
};

// The open parameters as the driver keeps them; copied whole by assignment.
struct VmDiskDriverOpenParams {
    std::string disk_identity;
    std::string storage_identity;
    int32_t storage_type = 0;
    int32_t open_flag = 0;       // requested VmDiskOpenMode
    int32_t disk_type = 0;
    int32_t snapshot_type = 0;
    std::string snapshot_name;
    std::string snapshot_id;
    int32_t hypervisor_type = 0;
    std::string extra_storage_json;  // JSON for most drivers, a directory for libvirt
    uint32_t cluster_size = 0;
    uint64_t disk_size = 0;
    int32_t reserved = 0;
};

#endif
