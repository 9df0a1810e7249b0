#include "disk_operator/fusion_compute_disk_driver.h"

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_volume_lock.h"

#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const int kNotInitialized = 2;

}  // namespace

FusionComputeDiskDriver::FusionComputeDiskDriver() {}

FusionComputeDiskDriver::~FusionComputeDiskDriver() {}

VmDiskDriverCapabilities FusionComputeDiskDriver::Capabilities() const {
    VmDiskDriverCapabilities c;
    c.write = true;
    c.extra_meta = true;
    c.sector_read = true;
    return c;
}

int FusionComputeDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    open_params = params;
    native_cluster_size = params.cluster_size;
    open_state = params.open_flag;
    close_status_ = 0;
    int ret = InitStorageConnector();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "init storage connector error");
        return ret;
    }
    if (params.open_flag == VM_DISK_OPEN_BACKUP) {
        ret = OpenDiskForBackup();
    } else if (params.open_flag == VM_DISK_OPEN_RECOVERY) {
        ret = OpenDiskForRecovery();
    } else {
        ret = 3673;
        ZV_LOG(ZV_LOG_ERROR, ret, "not support current open mode, open_flag: %s", params.open_flag);
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
        CloseVirtualDisk();
    }
    return ret;
}

void FusionComputeDiskDriver::CloseVirtualDisk() {
    if (current_operator != nullptr) {
        // A flush that fails loses recovered data: the close answer carries it.
        close_status_ = current_operator->CloseVdisk();
        current_operator->Destroy();
        delete current_operator;
        current_operator = nullptr;
    }
    ForgetChainReadCache();
    delete[] bitmap_buffer;
    bitmap_buffer = nullptr;
}

int FusionComputeDiskDriver::GetDiskHeader(void*) { return 0; }

int FusionComputeDiskDriver::GetExMetaInfo(int, void*, void*) { return 0; }

int FusionComputeDiskDriver::GetSectorDataByNum(uint64_t, char**, uint32_t*) { return 0; }

int FusionComputeDiskDriver::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    return ChainClusterData(cluster_num, data, length);
}

int FusionComputeDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (md5 == nullptr) {
        return 4;
    }
    return ChainClusterMd5(cluster_num, md5);
}

int FusionComputeDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    return ChainMappedData(offset, len, buf);
}

int FusionComputeDiskDriver::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (current_operator == nullptr) {
        return kNotInitialized;
    }
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "write raw data error, data_len: %s, offset: %s", len, offset);
    }
    return ret;
}

const char* FusionComputeDiskDriver::ChainLogSource() const { return LOG_SOURCE; }

int FusionComputeDiskDriver::LockFile(const std::string& file_name, int* lock_file_handle) {
    if (lock_file_handle == nullptr || file_name.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, file_name: %s, lock_file_handle: %s", file_name,
               ZvLogPiece(ZvUtil::ValueToAddress(lock_file_handle)));
        return 4;
    }
    std::string path = std::string(DswareVolumeLock::kLockDir) + "/" + file_name;
    int ret = DswareVolumeLock::Open(DswareVolumeLock::kLockDir, file_name, lock_file_handle);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open file error, path: %s", path);
        return ret;
    }
    ret = DswareVolumeLock::Wait(lock_file_handle, DswareVolumeLock::kDiskServiceWait);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "lock file error, path: %s", path);
    }
    return ret;
}

int FusionComputeDiskDriver::UnLockFile(int* lock_file_handle) {
    if (lock_file_handle == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, lock_file_handle: %s",
               ZvLogPiece(ZvUtil::ValueToAddress(lock_file_handle)));
        return 4;
    }
    return DswareVolumeLock::Release(lock_file_handle);
}

void FusionComputeDiskDriver::PauseBeforeRetry(unsigned int seconds) { ZvUtil::ZvSleep(seconds); }
