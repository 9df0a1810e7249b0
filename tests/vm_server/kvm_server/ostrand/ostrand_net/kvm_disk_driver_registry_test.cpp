// Which driver serves an open: the registry's rows against the opens each platform sends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "ostrand_net/kvm_disk_driver_registry.h"
#include "ostrand_net/kvm_disk_rpc_server.h"

namespace {

TEST(KvmDiskDriverRegistry, EachOpenGetsItsPlatformsDriverOrNotSupported) {
    struct Case {
        const char* what;
        int32_t hypervisor;
        int32_t storage;
        int32_t disk_type;
        int32_t snapshot;
        int opcode;
        bool libvirt;
    };
    const Case cases[] = {
        {"kvm backup", 4, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL, KVM_DISK_RPC_OPEN_FOR_BACKUP, true},
        {"nfs-mapped recovery", 12, VM_STORAGE_NETFS, VM_DISK_TYPE_QCOW2, 0, KVM_DISK_RPC_OPEN_FOR_RECOVERY, true},
        {"lan-free internal", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_INTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, true},
        {"lan-free external backup", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, false},
        {"lan-free external recovery", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_RECOVERY, true},
        {"vserver files", 23, VM_STORAGE_NETFS, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, true},
        {"vserver raw block volume", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, false},
        {"vserver qcow2 on fc", 23, VM_STORAGE_FC, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, false},
        {"vserver other disk on iscsi", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_VMDK, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, true},
        {"unknown hypervisor", 99, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, false},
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
        if (c.libvirt) {
            EXPECT_EQ(0, code);
            EXPECT_NE(nullptr, dynamic_cast<VmLibvirtDiskDriver*>(d.get()));
        } else {
            EXPECT_EQ(3146, code);
            EXPECT_EQ(nullptr, d.get());
        }
    }
}

TEST(KvmDiskDriverRegistry, FusionComputeHostsGetTheFusionStorageDriver) {
    for (int32_t hypervisor : {16, 43}) {
        for (int opcode : {KVM_DISK_RPC_OPEN_FOR_BACKUP, KVM_DISK_RPC_OPEN_FOR_RECOVERY}) {
            SCOPED_TRACE(hypervisor);
            VmDiskDriverOpenParams p;
            p.hypervisor_type = hypervisor;
            p.storage_type = 20;
            p.disk_type = VM_DISK_TYPE_RAW;
            int code = -1;
            std::unique_ptr<VmDiskDriverInterface> d(KvmDiskDriverRegistry::Create(p, opcode, &code));
            EXPECT_EQ(0, code);
            EXPECT_NE(nullptr, dynamic_cast<FusionComputeDiskDriver*>(d.get()));
            EXPECT_TRUE(d->Capabilities().write);
        }
    }
}

}  // namespace
