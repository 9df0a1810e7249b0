// Which driver serves an open: the registry's rows against the opens each platform sends.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/proxmox_disk_driver.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "disk_operator/vm_vserver_block_disk_driver.h"
#include "disk_operator/vm_ovirt_disk_driver.h"
#include "disk_operator/winhong_disk_driver.h"
#include "disk_operator/zstack_disk_driver.h"
#include "ostrand_net/kvm_disk_driver_registry.h"
#include "ostrand_net/kvm_disk_rpc_server.h"

namespace {

// These checks tell drivers apart by their type at run time. A null pointer gives false, so an
// open that wrongly got no driver fails the expectation instead of crashing the test. A class
// derived from the named one would also pass.
bool IsLibvirt(VmDiskDriverInterface* d) { return dynamic_cast<VmLibvirtDiskDriver*>(d) != nullptr; }
bool IsVServerBlock(VmDiskDriverInterface* d) { return dynamic_cast<VmVServerBlockDiskDriver*>(d) != nullptr; }
bool IsOvirt(VmDiskDriverInterface* d) { return dynamic_cast<VmOvirtDiskDriver*>(d) != nullptr; }
bool IsOpenstack(VmDiskDriverInterface* d) { return dynamic_cast<VmOpenstackDiskDriver*>(d) != nullptr; }
bool IsProxmox(VmDiskDriverInterface* d) { return dynamic_cast<ProxmoxDiskDriver*>(d) != nullptr; }
bool IsWinhong(VmDiskDriverInterface* d) { return dynamic_cast<WinhongDiskDriver*>(d) != nullptr; }
bool IsZStack(VmDiskDriverInterface* d) { return dynamic_cast<ZStackDiskDriver*>(d) != nullptr; }

TEST(KvmDiskDriverRegistry, EachOpenGetsItsPlatformsDriverOrNotSupported) {
    struct Case {
        const char* what;
        int32_t hypervisor;
        int32_t storage;
        int32_t disk_type;
        int32_t snapshot;
        int opcode;
        // Whether the driver built is the expected one; null: no driver, 3146.
        bool (*is)(VmDiskDriverInterface*);
    };
    // The rows pin down where one field changes the choice. Hypervisor 11 gets the oVirt driver
    // for an external snapshot's backup, but the libvirt one for its recovery or for an internal
    // snapshot. Hypervisor 23 on iSCSI is decided by the disk type: raw goes to the block driver,
    // qcow2 to oVirt and another type, such as VMDK, to libvirt. On file storage it gets libvirt
    // even for qcow2.
    const Case cases[] = {
        {"kvm backup", 4, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL, KVM_DISK_RPC_OPEN_FOR_BACKUP, IsLibvirt},
        {"nfs-mapped recovery", 12, VM_STORAGE_NETFS, VM_DISK_TYPE_QCOW2, 0, KVM_DISK_RPC_OPEN_FOR_RECOVERY, IsLibvirt},
        {"lan-free internal", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_INTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsLibvirt},
        {"lan-free external backup", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsOvirt},
        {"lan-free external recovery", 11, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_RECOVERY, IsLibvirt},
        {"vserver files", 23, VM_STORAGE_NETFS, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsLibvirt},
        {"vserver raw block volume", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsVServerBlock},
        {"vserver qcow2 on fc", 23, VM_STORAGE_FC, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsOvirt},
        {"vserver other disk on iscsi", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_VMDK, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsLibvirt},
        {"unknown hypervisor", 99, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, nullptr},
        {"vserver qcow2 on iscsi", 23, VM_STORAGE_ISCSI, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsOvirt},
        {"ovirt on lvm", 10, VM_STORAGE_FC, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL, KVM_DISK_RPC_OPEN_FOR_BACKUP,
         IsOvirt},
        {"ovirt recovery", 10, VM_STORAGE_DIR, VM_DISK_TYPE_RAW, 0, KVM_DISK_RPC_OPEN_FOR_RECOVERY, IsOvirt},
        {"type 24 on ceph too", 24, VM_STORAGE_CEPH, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsOvirt},
        {"type 34 on files", 34, VM_STORAGE_DIR, VM_DISK_TYPE_QCOW2, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsOvirt},
        {"type 39 on ceph", 39, VM_STORAGE_CEPH, VM_DISK_TYPE_RAW, VM_SNAPSHOT_EXTERNAL,
         KVM_DISK_RPC_OPEN_FOR_BACKUP, IsOpenstack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VmDiskDriverOpenParams p;
        p.hypervisor_type = c.hypervisor;
        p.storage_type = c.storage;
        p.disk_type = c.disk_type;
        p.snapshot_type = c.snapshot;
        // Starts at a value that neither branch accepts, so a Create that forgot to set the code
        // would fail the test.
        int code = -1;
        // The pointer takes ownership, and the driver is deleted at the end of each case without
        // having opened a disk.
        std::unique_ptr<VmDiskDriverInterface> d(KvmDiskDriverRegistry::Create(p, c.opcode, &code));
        if (c.is != nullptr) {
            EXPECT_EQ(0, code);
            EXPECT_TRUE(c.is(d.get()));
        } else {
            // A refusal has to show in both ways: the code says why, and no driver comes back.
            EXPECT_EQ(3146, code);
            EXPECT_EQ(nullptr, d.get());
        }
    }
}

// Platforms whose one driver serves every storage it knows (and refuses the rest itself).
TEST(KvmDiskDriverRegistry, ProxmoxWinhongAndZStackOpensGetTheirDriverWhateverTheirStorage) {
    // Each row is tried in every combination of its hypervisors, both opcodes and its storages: 10
    // opens for proxmox, 10 for winhong and 2 * 2 * 4 = 16 for zstack. One driver type must come
    // out of the whole row.
    const struct {
        const char* platform;
        std::vector<int32_t> hypervisors;
        std::vector<int32_t> storages;
        int32_t disk_type;
        bool (*is)(VmDiskDriverInterface*);
    } rows[] = {
        {"proxmox", {42}, {VM_STORAGE_DIR, VM_STORAGE_NETFS, VM_STORAGE_ZFS, VM_STORAGE_RBD, VM_STORAGE_ISCSI},
         VM_DISK_TYPE_QCOW2, IsProxmox},
        {"winhong", {32}, {VM_STORAGE_DIR, VM_STORAGE_NETFS, VM_STORAGE_FS, VM_STORAGE_RBD, VM_STORAGE_CEPH},
         VM_DISK_TYPE_QCOW, IsWinhong},
        {"zstack", {26, 30}, {VM_STORAGE_DIR, VM_STORAGE_NETFS, VM_STORAGE_LOGICAL, VM_STORAGE_CEPH},
         VM_DISK_TYPE_RAW, IsZStack},
    };
    for (const auto& row : rows) {
        for (int32_t hypervisor : row.hypervisors) {
            for (int opcode : {KVM_DISK_RPC_OPEN_FOR_BACKUP, KVM_DISK_RPC_OPEN_FOR_RECOVERY}) {
                for (int32_t storage : row.storages) {
                    // Names the exact combination in a failure message, which the nested loops
                    // would otherwise hide.
                    SCOPED_TRACE(std::string(row.platform) + " " + std::to_string(hypervisor) + " " +
                                 std::to_string(opcode) + " " + std::to_string(storage));
                    // The snapshot type is left at its default, as the choice of driver for these
                    // platforms is tested by storage and opcode.
                    VmDiskDriverOpenParams p;
                    p.hypervisor_type = hypervisor;
                    p.storage_type = storage;
                    p.disk_type = row.disk_type;
                    int code = -1;
                    std::unique_ptr<VmDiskDriverInterface> d(KvmDiskDriverRegistry::Create(p, opcode, &code));
                    EXPECT_EQ(0, code);
                    EXPECT_TRUE(row.is(d.get()));
                }
            }
        }
    }
}

TEST(KvmDiskDriverRegistry, OpenstackCloudsOnCephGetTheRbdDriver) {
    // Ten hypervisors that count as OpenStack clouds, followed by 16, 33 and 40, which must not
    // get this driver even on Ceph.
    for (int32_t hypervisor : {14, 15, 22, 31, 34, 35, 36, 37, 38, 39, 16, 33, 40}) {
        const bool openstack = hypervisor != 16 && hypervisor != 33 && hypervisor != 40;
        // RBD and iSCSI are the counterexamples: the match is on the Ceph storage type alone, so
        // VM_STORAGE_RBD must not lead to this driver either. Of the 78 opens, 10 hypervisors * 2
        // opcodes = 20 expect it.
        for (int32_t storage : {VM_STORAGE_CEPH, VM_STORAGE_RBD, VM_STORAGE_ISCSI}) {
            for (int opcode : {KVM_DISK_RPC_OPEN_FOR_BACKUP, KVM_DISK_RPC_OPEN_FOR_RECOVERY}) {
                SCOPED_TRACE(std::to_string(hypervisor) + " " + std::to_string(storage) + " " + std::to_string(opcode));
                VmDiskDriverOpenParams p;
                p.hypervisor_type = hypervisor;
                p.storage_type = storage;
                // The code is not checked here, because the other opens may be refused or may go
                // to another driver, and both are fine for this test. A refused open gives a null
                // pointer, which the cast below turns into a plain no.
                int code = -1;
                std::unique_ptr<VmDiskDriverInterface> d(KvmDiskDriverRegistry::Create(p, opcode, &code));
                // Other storage of these clouds belongs to other drivers.
                EXPECT_EQ(openstack && storage == VM_STORAGE_CEPH,
                          dynamic_cast<VmOpenstackDiskDriver*>(d.get()) != nullptr);
            }
        }
    }
}

TEST(KvmDiskDriverRegistry, FusionComputeHostsGetTheFusionStorageDriver) {
    // Hypervisor 16 is also among those that the test above keeps away from the OpenStack driver.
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
            // Asked for both opcodes, so the driver reports that it can write even when it was
            // created for a backup.
            EXPECT_TRUE(d->Capabilities().write);
        }
    }
}

}  // namespace
