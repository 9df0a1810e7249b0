#include "disk_operator/fusion_compute_disk_driver.h"

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_volume_lock.h"

#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

FusionComputeDiskDriver::FusionComputeDiskDriver() {}

FusionComputeDiskDriver::~FusionComputeDiskDriver() {}

int FusionComputeDiskDriver::LockFile(const std::string& file_name, int* lock_file_handle) {
    ZvLog* log = ZvLog::GetLogger();
    if (lock_file_handle == nullptr || file_name.empty()) {
        log->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                              "params is invalid, file_name: %s, lock_file_handle: %s", VmDiskLogText(file_name),
                              ZvUtil::ValueToAddress(lock_file_handle));
        return 4;
    }
    std::string path = std::string(DswareVolumeLock::kLockDir) + "/" + file_name;
    int ret = DswareVolumeLock::Open(DswareVolumeLock::kLockDir, file_name, lock_file_handle);
    if (ret != 0) {
        log->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__, "open file error, path: %s",
                              VmDiskLogText(path));
        return ret;
    }
    ret = DswareVolumeLock::Wait(lock_file_handle, DswareVolumeLock::kDiskServiceWait);
    if (ret != 0) {
        log->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__, "lock file error, path: %s",
                              VmDiskLogText(path));
    }
    return ret;
}

int FusionComputeDiskDriver::UnLockFile(int* lock_file_handle) {
    if (lock_file_handle == nullptr) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "params is invalid, lock_file_handle: %s",
                                             ZvUtil::ValueToAddress(lock_file_handle));
        return 4;
    }
    return DswareVolumeLock::Release(lock_file_handle);
}

void FusionComputeDiskDriver::PauseBeforeRetry(unsigned int seconds) { ZvUtil::ZvSleep(seconds); }
