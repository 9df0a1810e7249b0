#ifndef DISK_OPERATOR_FUSION_COMPUTE_DISK_DRIVER_H
#define DISK_OPERATOR_FUSION_COMPUTE_DISK_DRIVER_H

#include <string>
#include <vector>

#include "disk_operator/dsware_volume_types.h"
#include "disk_operator/vm_disk_driver_interface.h"

// Disks of FusionCompute hosts kept on FusionStorage ("dsware") volumes, which this host reaches
// only through the tools dsware_insight and vbs_cli. A data volume this driver attaches stays
// attached after the open and is recorded in a mount record; so is the local copy of a bitmap
// volume. Those records are cleaned by the next bitmap open of the same task, VM and volume
// (HandleDswareResidualResource) or by the host service. Every int result is a status code.
class FusionComputeDiskDriver : public VmDiskDriverInterface {
public:
    FusionComputeDiskDriver();

    // Attaches the volume (and loads its bitmap when the backup asks for one) and opens its
    // device: read-only for backup (1), write-only for recovery (2). Closed again on failure.
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    // Releases the operator and the bitmap; the volume stays attached. A second call does nothing.
    void CloseVirtualDisk() override;
    // These three answer 0 and write nothing: the device has no header or metadata.
    int GetDiskHeader(void* header) override;

    // The queries are the base's: arguments first, then the backup open (the open state alone)
    // and storage type 20. Bitmaps, used flags and index items come from the loaded bitmap (4
    // when none was loaded), the diff forms giving the same answer: the bitmap loaded at the
    // open is the changed-block one exactly when the open asked for "cal_diff_bitmap". Cluster
    // data, digests and bytes come from the device, one raw layer, the partial last cluster
    // zero-filled; writes go to the device (2 with none open) and fail at one opened read-only.

protected:
    // ---- open sequences ----

    // dsware_open_params from the extra storage JSON: 4 empty, 119 not JSON or wrong shape;
    // 4 for a volume name that could leave the service's folders.
    int ParseDswareJsonParams();
    // A raw operator over file_connector at the native cluster size: 3297, 4 (size 0), 6.
    int InitStorageConnector();
    int OpenDiskForBackup();
    int OpenDiskForRecovery();
    // Under the bitmap volume's lock: create, attach, copy, detach, delete, record, load. On
    // failure the bitmap volume and this task's records are cleaned and the lock released.
    int OpenDswareDiskForBitmap();
    // Under the data volume's lock: attach or reuse, record a new attachment; then the device
    // is opened with open_mode (1 read-only, 3 write-only).
    int OpenDswareDiskForBackupOrRecovery(int open_mode);
    // *mount_path = the local copy of the bitmap volume, which is detached and deleted after.
    int MountDswareBitmapVolume(std::string* mount_path);
    // real_bitmap_size bytes from the device into the local file.
    int CopyBitmapVolume(const std::string& src_path, const std::string& des_path);
    // bitmap_buffer from the local copy at path (the file the copy wrote).
    int GetDswareBitmap(const std::string& path);

    // ---- bitmap answers ----

    int GetDiskBitmapForDsware(ZvBitmap* bitmap, uint64_t* bit_count);
    int GetClusterBitByClusterNumArrayForDsware(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                uint64_t* bit_count);
    int GetClusterUsedByClusterNumForDsware(uint64_t cluster_num, int32_t* used);
    int GetOneDiskClusterIndexItemInternalForDsware(uint64_t cluster_num, uint8_t* item);
    int GetMutiDiskClusterIndexItemInternalForDsware(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                     uint64_t* item_count);
    // Whether cluster_num holds a marked block: 4 without a bitmap, 498 when neither the cluster
    // nor the block size divides the other, 1 for a block beyond the bitmap.
    int CheckBlockNeedToSet(uint64_t cluster_num, bool* need_set);
    // The eight bits of value as '0'/'1', most significant first, NUL-terminated: 8.
    static int CharToBits(unsigned char value, char* text);
    int VolumeDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) override;
    int VolumeClusterBits(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) override;
    int VolumeClusterUsed(uint64_t cluster_num, int32_t* used) override;
    int VolumeIndexItem(uint64_t cluster_num, uint8_t* item) override;
    int VolumeIndexItems(const uint64_t* clusters, uint64_t count, uint8_t** items, uint64_t* item_count) override;
    // The bitmaps count the disk size of the open request, not the attached device's size.
    int BitmapDiskSize(uint64_t* size) override;

    // ---- detach, delete and residual clean-up ----

    // vbs_cli detach of one volume: 0 also when it was not attached; 4; 5102.
    int UnmountDswareVolume(const std::string& volume_name);
    // vbs_cli deletevolume: 0 only on the tool's "0"; 4; 5100.
    int DeleteDswareVolume(const std::string& volume_name);
    // Detach, then delete; a volume whose detach failed is not deleted.
    int CleanResidualDswareBitmapVolume(const std::string& volume_name);
    // The data record, then the "-diff" record of this task, VM and volume. Runs while the
    // caller holds the bitmap volume's lock; the data record is cleaned under the data volume's
    // lock as well, so no other opener or the host service works on it meanwhile.
    int HandleDswareResidualResource();
    // One record: 0 when it is absent or was cleaned; 5097 for a record with fewer than two fields.
    int CleanResidualDswareResource(const std::string& file_path, bool bitmap);
    // Writes the data record or the "-diff" record: "volume name,path".
    int SaveDswareVolumeMountInfo(const std::string& mount_info, bool bitmap);

    // The per-volume lock file, waited for up to 20 seconds (1 after that).
    int LockFile(const std::string& file_name, int* lock_file_handle);
    int UnLockFile(int* lock_file_handle);

    // ---- tool commands ----

    // dsware_insight_prefix from the running VBS agent's configuration: 0 or 5096.
    int GetDswareConnectParams();
    // vbs_cli queryvolume: *exist_flag; 4; 5098.
    int QueryDswareNormalVolume(const std::string& volume_name, bool* exist_flag);
    // dsware_insight 427 and then 409: *exist_flag and, when it exists, *bitmap_info.
    int QueryDswareBitmapVolume(const std::string& volume_name, bool* exist_flag, DswareBitmapInfo* bitmap_info);
    // dsware_insight 409: *mount_info = the device of the attachment on this host (empty when it
    // is attached elsewhere only); unchanged when attached nowhere. 4, 5096, 5103.
    int QueryDswareVolumeMountInfo(const std::string& volume_name, std::string* mount_info);
    // Residual clean-up, dsware_insight 426 of bitmap_volume_name, then its query into
    // bitmap_info: 0, 5099, or what the clean-up or the query gave.
    int CreateDswareBitmapVolume();
    // Reuses the attachment of volume_name on this host or attaches it (*mount_flag true only
    // then): *mount_path = the device. 4, 5101, or the attachment query's code.
    int MountDswareVolume(std::string* mount_path, bool* mount_flag);
    // vbs_cli attach, again after each busy answer up to attempts times: *device_path; 5101.
    int AttachDswareVolume(const std::string& volume_name, int attempts, unsigned int pause_s,
                           std::string* device_path);

    // Waits between attach attempts; a seam for tests, which must not wait for minutes.
    virtual void PauseBeforeRetry(unsigned int seconds);

    unsigned char* bitmap_buffer = nullptr;  // real_bitmap_size bytes once loaded
    DswareVolumeOpenParams dsware_open_params;
    DswareBitmapInfo bitmap_info;
    // The dsware_insight program and the arguments every command starts with.
    std::vector<std::string> dsware_insight_prefix;

private:
    int OpenDiskCommon(bool backup);
    // CheckBlockNeedToSet, its failure logged for function.
    int ClusterMarked(uint64_t cluster_num, bool* set, const char* function);
    // Bit i for clusters[i], or for cluster i when clusters is null.
    int MarkedClusterBits(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap, const char* function);

    // The running VBS agent's configuration file and its text: the "*_config.cfg" argument of
    // the processes whose executable is dsware_vbs, exactly one path among them (else 5096).
    int FindVbsConfigPath(std::string* config_path);
    int ReadVbsConfig(std::string* config);
    // Prefix, code and operands run without a shell; the raw standard output.
    void RunDswareInsight(DswareInsightCommand code, const std::vector<std::string>& operands, std::string* output);
};

#endif
