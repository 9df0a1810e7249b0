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
    ~FusionComputeDiskDriver() override;

protected:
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

    DswareVolumeOpenParams dsware_open_params;
    DswareBitmapInfo bitmap_info;
    // The dsware_insight program and the arguments every command starts with.
    std::vector<std::string> dsware_insight_prefix;

private:
    // The running VBS agent's configuration file (found through the process list) and its text.
    int FindVbsConfigPath(std::string* config_path);
    int ReadVbsConfig(std::string* config);
    // Prefix, code and operands run without a shell; the raw standard output.
    void RunDswareInsight(DswareInsightCommand code, const std::vector<std::string>& operands, std::string* output);
};

#endif
