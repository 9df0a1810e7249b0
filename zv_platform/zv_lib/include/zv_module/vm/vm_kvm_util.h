#ifndef ZV_MODULE_VM_VM_KVM_UTIL_H
#define ZV_MODULE_VM_VM_KVM_UTIL_H

#include <string>
#include <vector>

#include "zv_module/vm/vm_ceph_conn_info.h"
#include "zv_module/vm/vm_kvm_backend_item.h"
#include "zv_module/vm/vm_kvm_physical_network.h"
#include "zv_module/vm/vm_kvm_san_conn_info.h"
#include "zv_module/vm/vm_kvm_vm_config.h"
#include "zv_module/vm/vm_kvm_vm_device.h"
#include "zv_module/vm/vm_kvm_vm_disk.h"

// The VM configuration model's readers and writers: static functions, no state, safe on any
// thread. Results are status codes; out records are the caller's and are filled in place.
// Each family lives in a source file of its own (vm_kvm_util_<family>.cpp).
class KvmUtil {
public:
    // ---- storage-pool type and disk format names (exact, case-sensitive) ----

    // Storage-pool type name to its code; 0 for any other text.
    static int ParseStoragePoolType(const std::string& name);
    // The name of a storage-pool type code; empty for a code without one.
    static std::string ConvStoragePoolType(int type);
    // "qcow" 1, "qcow2" 2, "raw" 3, "vhd" 4, "vmdk" 5; 0 for any other text.
    static int ParseDiskType(const std::string& name);
    // The format name of a code 1 to 5; empty otherwise.
    static std::string ConvDiskType(int type);

    // ---- back-end connection JSON ----

    // The document of the disk's back end: one line, keys in order, a final line feed, an empty
    // key list as null. Always 0.
    static int CreateBackendConnParamsJsonString(const KvmVmDisk& disk, std::string* out);
    // Reads the document strictly: every member is required. 4 (no record, empty text), 25 (no
    // JSON), 28 (a member missing), 119 (a member of the wrong kind), 0. Members read before a
    // failure stay; key lists are appended to.
    static int ParseBackendConnParamsJsongString(const std::string& json, KvmBackendConnInfo* info);
    // The value of the first entry whose key equals key: 0, or 1 (out unchanged) when none has it.
    static int GetKvmValueByKey(const std::vector<KvmVmKeyValueItem>& list, const std::string& key,
                                std::string* value);

    // ---- Ceph connection info and Ceph client files ----

    // The Ceph access of a Nova "rbd" or Cinder RBD disk: 0, or 1 (out unchanged) for another back end.
    static int GetCephConnInfoOfDisk(const KvmVmDisk& disk, VmCephConnInfo* info);
    // Writes <fsid>.conf and <fsid>.<user>.keyring (owner-only) in /etc/backup_system/lan_free_ceph,
    // each replaced whole; an empty keyring text keeps the keyring file as it is. 0, or 1 (folder),
    // 4 ("/" or NUL in fsid or user: nothing created), 86 (open), 88 (write, empty configuration).
    static int BuildCephConnInfo(const VmCephConnInfo& info, std::string* conf_path, std::string* keyring_path,
                                 std::string* user);

    // ---- SAN back-end records: 0, or 1 (out unchanged) when the Cinder driver is of another kind ----

    static int GetNetappConnInfoOfDisk(const KvmVmDisk& disk, KvmNetappConnInfo* info);
    static int GetInspurConnInfoOfDisk(const KvmVmDisk& disk, KvmInspurConnInfo* info);
    static int GetPromiseConnInfoOfDisk(const KvmVmDisk& disk, KvmPromiseConnInfo* info);
    static int GetHpeConnInfoOfDisk(const KvmVmDisk& disk, KvmHpeConnInfo* info);
    static int GetXskyCephConnInfoOfDisk(const KvmVmDisk& disk, KvmXskyCephConnInfo* info);
};

#endif
