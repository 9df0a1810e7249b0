// Which driver serves an open: the registry's rows against the opens each platform sends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_operator/vm_ovirt_disk_driver.h"
#include "ostrand_net/kvm_disk_driver_registry.h"
#include "ostrand_net/kvm_disk_rpc_server.h"

namespace {

enum Want { kNone, kLibvirt, kOvirt };

TEST(KvmDiskDriverRegistry, EachOpenGetsItsPlatformsDriverOrNotSupported) {
    struct Case {
        const char* what;
        int32_t hypervisor;
        int32_t storage;
        int32_t disk_type;
        int32_t snapshot;
        int opcode;
        Want want;
    };
    const Case cases[] = {
        {"kvm backup", 4, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL, KVM_DISK_RPC_OPEN_FOR_BACKUP, kLibvirt},
        {"nfs-mapped recovery", 12, VM_STORAGE_NETFS, VM_DISK_TYPE_QCOW2, 0, KVM_DISK_RPC_OPEN_FOR_RECOVERY, kLibvirt},
        {"lan-free internal", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_INTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kLibvirt},
        {"lan-free external backup", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kOvirt},
        {"lan-free external recovery", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_RECOVERY, kLibvirt},
        {"vserver files", 23, VM_STORAGE_NETFS, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kLibvirt},
        {"vserver raw block volume", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kNone},
        {"vserver qcow2 on fc", 23, VM_STORAGE_FC, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kOvirt},
        {"vserver other disk on iscsi", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_VMDK, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kLibvirt},
        {"unknown hypervisor", 99, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kNone},
        {"vserver qcow2 on iscsi", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kOvirt},
        {"ovirt on lvm", 10, VM_STORAGE_FC, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL, KVM_DISK_RPC_OPEN_FOR_BACKUP,
         kOvirt},
        {"ovirt recovery", 10, VM_STORAGE_DIR, VM_DISK_TYPE_RAW, 0, KVM_DISK_RPC_OPEN_FOR_RECOVERY, kOvirt},
        {"type 24 on ceph too", 24, VM_STORAGE_CEPH, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kOvirt},
        {"type 34 on files", 34, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kOvirt},
        {"type 39 on ceph", 39, VM_STORAGE_CEPH, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VmDiskDriverOpenParams p;
        p.hypervisor_type = c.hypervisor;
        p.storage_type = c.storage;
        p.disk_type = c.disk_type;
        p.snapshot_type = c.snapshot;
        int code = -1;
        std::unique_ptr<VmDiskDriverInterface> d(KvmDiskDriverRegistry::Create(p, c.opcode, &code));
        if (c.want == kLibvirt) {
            EXPECT_EQ(0, code);
            EXPECT_NE(nullptr, dynamic_cast<VmLibvirtDiskDriver*>(d.get()));
        } else if (c.want == kOvirt) {
            EXPECT_EQ(0, code);
            EXPECT_NE(nullptr, dynamic_cast<VmOvirtDiskDriver*>(d.get()));
        } else {
            EXPECT_EQ(3146, code);
            EXPECT_EQ(nullptr, d.get());
        }
    }
}

}  // namespace
