#ifndef DISK_OPERATOR_PROXMOX_DISK_DRIVER_H
#define DISK_OPERATOR_PROXMOX_DISK_DRIVER_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_disk_chain.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_rbd_queries.h"

// Disks of Proxmox VE hosts: image files (directory, network, gluster and zfs storages) and
// volumes of shared LVM storage, qcow2 images, each possibly a linked clone over its template's
// image ("../<vmid>/base-<vmid>-disk-0.qcow2"), or raw images; and Ceph RBD images ("pool/image").
// Files and volumes are opened for backup at an internal snapshot or in the current state over
// the backing chain, or for recovery (raw writes into the image); an RBD image is read at the
// backup's RBD snapshot and written at its head. On network storage a path this host does not
// see is looked up under the lan-free root the open names.
//
// RBD disks connect with the Ceph client files Proxmox VE keeps on the host: the first folder of
// /etc/pve/ceph/<storage id>, /etc/pve/ceph, /etc/ceph, /etc/pve that exists, its first "conf"
// entry and every "keyring" entry in turn. LVM volumes (and every volume of their chain) are
// activated shared on this host under a per-volume lock file before they are opened; one this
// service activated is deactivated after the close when nothing holds it open, and one that was
// active before stays active.
//
// Every query checks its arguments (4, no log line), then the backup open (3673), then
// picks the back end of the storage (kEntryRules): qcow2 chains, raw volumes whose every
// cluster counts as used, or RBD diffs.
class ProxmoxDiskDriver : public VmDiskDriverInterface, private VmDiskChainLocator {
public:
    ProxmoxDiskDriver();

    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    void CloseVirtualDisk() override;
    int GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) override;

    // The path this host opens for `path` (VmLanfreePathOf for this open).
    int GetLanfreePath(const std::string& path, std::string* out);

    // Shared activation of this host's LVM volumes under their status lock files; 0 without
    // doing anything for storage other than LVM.
    int OpenControlLvm(const std::string& lv_path);
    int CloseControlLvm(const std::string& lv_path);

protected:
    int InitStorageConnector();
    // The Ceph configuration and keyrings of the disk's storage (ceph_files).
    int GetCephInfo();
    int OpenDiskForBackupOrRecovery(bool backup);
    int HandleOpenDisk();
    int OpenQcowSnapshotDisk();
    int OpenBackupChains();
    int CloseChains();

    int32_t operator_open_mode = 0;
    VmCephClient ceph_client;
    VmCephClientFiles ceph_files;
    std::string ceph_conf_dir;
    std::string lv_lock_dir;
    VmQCowHeader top_header{};

private:
    int InitCephConnector();
    int OpenRbdImage(bool backup);
    // The driver's lines for the RBD back end's failures.
    void ReportRbd(const VmRbdFailure& failure) const;
    bool IsLvm() const;
    int Locate(const std::string& child_path, const std::string& name, std::string* open_path) override;
    int CreateOperator(int format, VmSingleDiskOperatorInterface** op) override;
    void Release(const std::string& open_path) override;

    VmDiskChain chain_;
    std::string top_lv_path_;  // the LVM volume this open activated, released at the close
};

#endif
