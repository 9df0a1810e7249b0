#ifndef DISK_OPERATOR_VM_VSERVER_BLOCK_DISK_DRIVER_H
#define DISK_OPERATOR_VM_VSERVER_BLOCK_DISK_DRIVER_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_common/zv_lv_activation_guard.h"

// The raw disks of VServer hosts: one LVM logical volume per disk on block storage, found by
// name and activated when its device node is missing. A backup reads the snapshot volume
// named by snapshot_name, a recovery writes the disk's own volume. A raw volume has no
// allocation map and no record of changes: every cluster is used, every changed-block form
// is refused, and the header is a qcow2 header made up from the volume's size.
class VmVServerBlockDiskDriver : public VmDiskDriverInterface {
public:
    VmVServerBlockDiskDriver();

    // len bytes at offset; what lies past the end of the volume (the partial last cluster)
    // reads as zeros. 3673 unless open for backup, 4 for len 0 or a null buffer, 89 for a
    // read that starts past the volume.
    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;
    // open_flag 1 backup, 2 recovery; cluster_size a power of two from 512 bytes to 2 MiB.
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    // Closes the volume and gives back its activation: a volume this driver activated is
    // deactivated again once nothing holds it open. A second close does nothing.
    void CloseVirtualDisk() override;
    // The made-up qcow2 version 3 header of the reported size (host byte order).
    int GetDiskHeader(void* header) override;
    // The reported size: the volume's, bounded by the request's disk_size. The bitmaps count
    // every cluster of it as used (the partial last one too), listed clusters and used flags
    // are used unread.
    int GetVirtualDiskSize(uint64_t* size) override;

    // disk_identity becomes the device path of the volume named by snapshot_name (backup) or
    // disk_identity (recovery): 0, 4 (open mode), or the lookup's code (1 when no volume or
    // more than one has the name).
    int ReplaceTheDiskPath();
    int OpenForBackup();
    int OpenForRecovery();
    // Makes the volume's device node appear (storage types 2, 3, 7, 8, 9 only) and holds an
    // activation of it until the paired CloseControlLv: 0, 4, the status query's code, or 95
    // when the node is still missing after activation.
    int OpenControlLv(const std::string& path);
    int CheckLvmOpenTimesAndStatus(const std::string& path, int* open_times, bool* active);
    // Gives the activation back: a volume this service activated is deactivated when nobody
    // holds it open.
    int CloseControlLv(const std::string& path);
    // floor(log2(value)); 0 for 0 and 1.
    static int GetClusterBit(uint32_t value);

private:
    int Open(int mode, int state, const char* empty_message);
    // The volume's measured size; 0 or the operator's code.
    int VolumeSize(uint64_t* size);
    bool ActivationApplies() const;
    // The guard's open (or close) of path: 4 for no path, 0 where activation does not apply.
    int LvStep(const std::string& path, bool open);
    ZvLvActivationPolicy LvPolicy();

    bool lv_held_ = false;  // OpenControlLv succeeded for the open volume
};

#endif
