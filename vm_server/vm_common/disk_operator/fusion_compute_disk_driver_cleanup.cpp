// Detach, delete and residual clean-up of FusionStorage volumes and their mount records.
#include <cerrno>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "zv_common/zv_file.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_storage/dsware_mount_info_record.h"
#include "zv_storage/dsware_vbs_cli.h"

// Takes volumes off the host and keeps the mount records that tell a later run what was left
// behind. Detach and delete go to DswareVbsCli, and reading or writing a record goes to
// DswareMountInfoRecord. Saving and cleaning build the record path from the same task, VM and
// volume names in dsware_open_params, so ParseDswareJsonParams has to run before either.
#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const DswareMountInfoRecord::CleanRules kResidualRules = {5097, "open mount info file error, path: %s"};

}  // namespace

int FusionComputeDiskDriver::UnmountDswareVolume(const std::string& volume_name) {
    return DswareVbsCli::Detach(volume_name);
}

int FusionComputeDiskDriver::DeleteDswareVolume(const std::string& volume_name) {
    return DswareVbsCli::DeleteVolume(volume_name);
}

// Serves both the normal path, once the bitmap has been copied, and the failure path of the bitmap
// open. Because detaching an unattached volume also gives 0, a volume that was created but never
// attached still goes on to be deleted.
int FusionComputeDiskDriver::CleanResidualDswareBitmapVolume(const std::string& volume_name) {
    if (volume_name.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s", volume_name);
        return 4;
    }
    int ret = UnmountDswareVolume(volume_name);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "unmount dsware volume error");
        return ret;
    }
    ret = DeleteDswareVolume(volume_name);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "delete dsware volume error");
    }
    return ret;
}

int FusionComputeDiskDriver::HandleDswareResidualResource() {
    const DswareVolumeOpenParams& p = dsware_open_params;
    // All three names become parts of the record's path, so they are checked before RecordPath is
    // called.
    if (!DswareMountInfoRecord::IdIsSafe(p.task_id) || !DswareMountInfoRecord::IdIsSafe(p.vm_id) ||
        !DswareMountInfoRecord::IdIsSafe(p.volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, task_id: %s, vm_id: %s, volume_id: %s", p.task_id, p.vm_id,
               p.volume_name);
        return 4;
    }
    // The data volume's lock, always after the bitmap volume's that the caller holds; a bitmap
    // volume of the same name is that lock already. Without a record there is nothing to guard
    // (the clean-up looks again under the lock).
    std::string data_record = DswareMountInfoRecord::RecordPath(p.task_id, p.vm_id, p.volume_name, false);
    int lock = -1;
    // FileExist gives 0 for a file that is there. The lock is therefore taken only when the two
    // volume names differ and a data record exists.
    bool own_lock = p.volume_name != p.bitmap_volume_name && ZvFile::FileExist(data_record) == 0;
    if (own_lock) {
        int ret = LockFile(p.volume_name, &lock);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "lock file error");
            return ret;
        }
    }
    int ret = CleanResidualDswareResource(data_record, false);
    // Released before ret is examined, so a failed clean-up does not keep other openers of the
    // data volume waiting.
    if (own_lock) {
        UnLockFile(&lock);
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "clean residual dsware resource error");
        return ret;
    }
    // Reached only when the data record was absent or cleaned. The last argument of RecordPath
    // selects the "-diff" record, and the flag given to the clean-up has to agree with it. The
    // bitmap volume's lock, still held by the caller, covers this step.
    ret = CleanResidualDswareResource(DswareMountInfoRecord::RecordPath(p.task_id, p.vm_id, p.volume_name, true),
                                      true);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "clean residual dsware resource error");
    }
    return ret;
}

int FusionComputeDiskDriver::CleanResidualDswareResource(const std::string& file_path, bool bitmap) {
    if (file_path.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, file_path: %s", file_path);
        return 4;
    }
    bool cleaned = false;
    return DswareMountInfoRecord::Clean(file_path, bitmap, kResidualRules, &cleaned);
}

int FusionComputeDiskDriver::SaveDswareVolumeMountInfo(const std::string& mount_info, bool bitmap) {
    const DswareVolumeOpenParams& p = dsware_open_params;
    // These are the same checks HandleDswareResidualResource makes, so a record that could be
    // written here is not refused there because of its names.
    if (mount_info.empty() || !DswareMountInfoRecord::IdIsSafe(p.task_id) ||
        !DswareMountInfoRecord::IdIsSafe(p.vm_id) || !DswareMountInfoRecord::IdIsSafe(p.volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, mount_info: %s", mount_info);
        return 4;
    }
    std::string path = DswareMountInfoRecord::RecordPath(p.task_id, p.vm_id, p.volume_name, bitmap);
    int ret = DswareMountInfoRecord::Save(path, mount_info);
    // 86 is treated as a failure to open the record file. Other codes are logged as write errors
    // together with errno, which is why nothing else is called between Save and the log.
    if (ret == 86) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open mount info file error, path: %s, mount_info: %s", path, mount_info);
    } else if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "write data error, errno: %s, path: %s, mount_info: %s", static_cast<int>(errno),
               path, mount_info);
    }
    return ret;
}
