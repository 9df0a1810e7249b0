/*
 * Chooses and builds the disk driver for an open request by walking a constant table. Create
 * compares the request's hypervisor type with each row, lets the row's predicate judge the
 * storage, disk or snapshot type, and calls the factory of the first row that accepts. Where a
 * type has several rows, their predicates exclude each other, so a change to one usually needs a
 * matching change to its partners.
 */
#include "ostrand_net/kvm_disk_driver_registry.h"

#include <new>

#include "disk_operator/proxmox_disk_driver.h"
#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_operator/vm_vserver_block_disk_driver.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "disk_operator/vm_ovirt_disk_driver.h"
#include "disk_operator/winhong_disk_driver.h"
#include "disk_operator/zstack_disk_driver.h"
#include "ostrand_net/kvm_disk_rpc_server.h"

namespace {

// KvmDiskRpcServer answers with its own constant of the same value; keep the two equal.
const int kNotSupported = 3146;
// FusionCompute hosts whose disks are FusionStorage volumes.
const int32_t kHypervisorFusionCompute = 16;
const int32_t kHypervisorFusionComputeArm = 43;
const int32_t kHypervisorWinhong = 32;
// ZStack clouds (x86 and ARM hosts).
const int32_t kHypervisorZStack = 26;
const int32_t kHypervisorZStackArm = 30;

// Gives each driver class a plain function of one signature, so that a row can hold it as a
// pointer. Null comes back when memory runs out.
template <typename Driver>
VmDiskDriverInterface* Make() {
    return new (std::nothrow) Driver();
}

// Backups of external snapshots on lan-free hosts are oVirt-style chains.
bool LanFreeLibvirt(const VmDiskDriverOpenParams& p, int opcode) {
    // A recovery open is accepted whatever its snapshot type, another open only without an
    // external snapshot. A backup of an external snapshot is thus refused here and taken by
    // LanFreeOvirt.
    return opcode == KVM_DISK_RPC_OPEN_FOR_RECOVERY || p.snapshot_type != VM_SNAPSHOT_EXTERNAL;
}

// Raw block volumes and qcow2 volume chains on LVs have their own drivers.
bool VServerLibvirt(const VmDiskDriverOpenParams& p, int) {
    bool block = p.storage_type == VM_STORAGE_ISCSI || p.storage_type == VM_STORAGE_FC;
    // On iSCSI or FC, raw goes to VServerBlock and qcow2 to VServerOvirt; this accepts the rest,
    // for instance qcow2 on VM_STORAGE_NETFS. Change the three together, or an open may lose its
    // driver or match twice.
    return !(block && (p.disk_type == VM_DISK_TYPE_RAW || p.disk_type == VM_DISK_TYPE_QCOW2));
}

// Raw disks on block storage are logical volumes of their own.
bool VServerBlock(const VmDiskDriverOpenParams& p, int) {
    bool block = p.storage_type == VM_STORAGE_ISCSI || p.storage_type == VM_STORAGE_FC;
    return block && p.disk_type == VM_DISK_TYPE_RAW;
}
// OpenStack clouds keep Nova and Cinder disks in Ceph RBD; their other storage goes elsewhere.
bool OpenstackCeph(const VmDiskDriverOpenParams& p, int) { return p.storage_type == VM_STORAGE_CEPH; }
// The exact negation, so a lan-free open fits one of the two rows and never both.
bool LanFreeOvirt(const VmDiskDriverOpenParams& p, int opcode) { return !LanFreeLibvirt(p, opcode); }

// Volume chains everywhere but on Ceph, which has its own driver.
bool NotCeph(const VmDiskDriverOpenParams& p, int) { return p.storage_type != VM_STORAGE_CEPH; }

// For an open that came through OpenDisk, FindRealVServerDiskPath has already set the storage type
// to iSCSI and the identity to the volume's path.
bool VServerOvirt(const VmDiskDriverOpenParams& p, int) {
    return (p.storage_type == VM_STORAGE_ISCSI || p.storage_type == VM_STORAGE_FC) &&
           p.disk_type == VM_DISK_TYPE_QCOW2;
}

// Order matters only where two rows accept the same open. A type listed twice needs complementary
// predicates: type 14 on Ceph passes OpenstackCeph, on other storage NotCeph. A row with a null
// predicate hides later rows of its type.
const KvmDiskDriverRow kRows[] = {
    {VM_HYPERVISOR_KVM, nullptr, Make<VmLibvirtDiskDriver>},
    {VM_HYPERVISOR_NFS_MAPPED, nullptr, Make<VmLibvirtDiskDriver>},
    {VM_HYPERVISOR_LAN_FREE, LanFreeLibvirt, Make<VmLibvirtDiskDriver>},
    {VM_HYPERVISOR_VSERVER, VServerLibvirt, Make<VmLibvirtDiskDriver>},
    {VM_HYPERVISOR_VSERVER, VServerBlock, Make<VmVServerBlockDiskDriver>},
    {VM_HYPERVISOR_PROXMOX, nullptr, Make<ProxmoxDiskDriver>},
    {14, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {15, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {22, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {31, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {34, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {35, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {36, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {37, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {38, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {39, OpenstackCeph, Make<VmOpenstackDiskDriver>},
    {VM_HYPERVISOR_VSERVER, VServerOvirt, Make<VmOvirtDiskDriver>},
    {VM_HYPERVISOR_LAN_FREE, LanFreeOvirt, Make<VmOvirtDiskDriver>},
    {10, nullptr, Make<VmOvirtDiskDriver>},
    {13, nullptr, Make<VmOvirtDiskDriver>},
    {19, nullptr, Make<VmOvirtDiskDriver>},
    {24, nullptr, Make<VmOvirtDiskDriver>},
    {27, nullptr, Make<VmOvirtDiskDriver>},
    {29, nullptr, Make<VmOvirtDiskDriver>},
    {41, nullptr, Make<VmOvirtDiskDriver>},
    {45, nullptr, Make<VmOvirtDiskDriver>},
    {14, NotCeph, Make<VmOvirtDiskDriver>},
    {15, NotCeph, Make<VmOvirtDiskDriver>},
    {22, NotCeph, Make<VmOvirtDiskDriver>},
    {31, NotCeph, Make<VmOvirtDiskDriver>},
    {34, NotCeph, Make<VmOvirtDiskDriver>},
    {35, NotCeph, Make<VmOvirtDiskDriver>},
    {36, NotCeph, Make<VmOvirtDiskDriver>},
    {37, NotCeph, Make<VmOvirtDiskDriver>},
    {38, NotCeph, Make<VmOvirtDiskDriver>},
    {39, NotCeph, Make<VmOvirtDiskDriver>},
    {kHypervisorFusionCompute, nullptr, Make<FusionComputeDiskDriver>},
    {kHypervisorFusionComputeArm, nullptr, Make<FusionComputeDiskDriver>},
    {kHypervisorWinhong, nullptr, Make<WinhongDiskDriver>},
    {kHypervisorZStack, nullptr, Make<ZStackDiskDriver>},
    {kHypervisorZStackArm, nullptr, Make<ZStackDiskDriver>},
};

}  // namespace

const KvmDiskDriverRow* KvmDiskDriverRegistry::Rows(size_t* count) {
    *count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

// The caller owns the driver, which is not opened yet; KvmDiskRpcServer opens it in OpenDisk and
// deletes it in CloseDriver.
VmDiskDriverInterface* KvmDiskDriverRegistry::Create(const VmDiskDriverOpenParams& params, int opcode, int* code) {
    size_t count = 0;
    const KvmDiskDriverRow* rows = Rows(&count);
    for (size_t i = 0; i < count; ++i) {
        const KvmDiskDriverRow& row = rows[i];
        if (row.hypervisor_type != params.hypervisor_type ||
            (row.serves != nullptr && !row.serves(params, opcode))) {
            continue;
        }
        // A failed allocation ends the search too: later rows are not tried, and the caller gets
        // null with code 6.
        VmDiskDriverInterface* driver = row.create();
        *code = driver != nullptr ? 0 : 6;
        return driver;
    }
    *code = kNotSupported;
    return nullptr;
}
