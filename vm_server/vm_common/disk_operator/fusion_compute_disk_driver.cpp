/*
 * Opens and closes virtual disks held on storage type 20 and states, through a shared rule set,
 * how its entry points treat their arguments and the open state. An open prepares the storage
 * connector, then branches to backup or recovery; a later failure goes through CloseVirtualDisk.
 * The file also offers volume locks, taken and released through a handle the caller keeps.
 */
#include "disk_operator/fusion_compute_disk_driver.h"

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_volume_lock.h"

#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const int kNotInitialized = 2;
const int32_t kDswareStorage = 20;

// A single row covers every disk type of this storage and assigns it the bitmap volume backend.
const VmDiskStorageRow kStorage[] = {
    {kDswareStorage, kVmAnyDiskType, kVmBackendBitmapVolume},
};

// Arguments before the open; the open state alone counts (a failed open leaves it set); the
// device's bytes are one raw layer of the chain forms, read after their arguments.
const VmDiskEntryRules kEntryRules = [] {
    // Starts from the common arguments-first rules and changes only what differs for this driver,
    // so an edit to that common set reaches this driver too.
    VmDiskEntryRules r = VmDiskArgumentsFirstRules(LOG_SOURCE);
    r.capabilities.write = true;
    r.capabilities.extra_meta = true;
    r.capabilities.sector_read = true;
    r.Serve(kStorage);
    r.data_from_chain = true;
    r.open_state_alone = true;
    r.one_diff_item_line_as_one = true;
    r.chain_data_arguments_first = true;
    // A write before any open is answered with 2.
    r.write_unopened_code = kNotInitialized;
    return r;
}();

}  // namespace

// All driver objects point at the same constant rules, which none of them owns.
FusionComputeDiskDriver::FusionComputeDiskDriver() { entry_rules_ = &kEntryRules; }

int FusionComputeDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    open_params = params;
    native_cluster_size = params.cluster_size;
    open_state = params.open_flag;
    // Cleared on each open so that a failed flush of an earlier disk is not reported for this one.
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
        // An unknown mode only sets the code, so it shares the logging and cleanup below with a
        // failed open.
        ret = kVmOpenModeError;
        ZV_LOG(ZV_LOG_ERROR, ret, "not support current open mode, open_flag: %s", params.open_flag);
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
        // The close may set close_status_, but the caller still receives the error that made the
        // open fail.
        CloseVirtualDisk();
    }
    return ret;
}

void FusionComputeDiskDriver::CloseVirtualDisk() {
    if (current_operator != nullptr) {
        // A flush that fails loses recovered data: the close answer carries it.
        close_status_ = current_operator->CloseVdisk();
        VmFreeOperator(&current_operator);
    }
    ForgetChainReadCache();
    // delete[] accepts null, and the pointer is cleared afterwards, so closing twice does not free
    // the buffer twice.
    delete[] bitmap_buffer;
    bitmap_buffer = nullptr;
}

// Reports success without touching the argument, so a caller finds its buffer unchanged.
int FusionComputeDiskDriver::GetDiskHeader(void*) { return 0; }

int FusionComputeDiskDriver::LockFile(const std::string& file_name, int* lock_file_handle) {
    if (lock_file_handle == nullptr || file_name.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, file_name: %s, lock_file_handle: %s", file_name,
               ZvLogPiece(ZvUtil::ValueToAddress(lock_file_handle)));
        return 4;
    }
    // Built only for the log messages; Open receives folder and name separately.
    std::string path = std::string(DswareVolumeLock::kLockDir) + "/" + file_name;
    int ret = DswareVolumeLock::Open(DswareVolumeLock::kLockDir, file_name, lock_file_handle);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open file error, path: %s", path);
        return ret;
    }
    // Opening the file does not yet hold the lock; that takes this second step, with
    // kDiskServiceWait as its wait setting. Its code is returned unchanged, so only 0 means the
    // lock is held.
    ret = DswareVolumeLock::Wait(lock_file_handle, DswareVolumeLock::kDiskServiceWait);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "lock file error, path: %s", path);
    }
    return ret;
}

// Takes the handle that LockFile filled in and returns the release's own code; a null pointer is
// answered 4, as in LockFile.
int FusionComputeDiskDriver::UnLockFile(int* lock_file_handle) {
    if (lock_file_handle == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, lock_file_handle: %s",
               ZvLogPiece(ZvUtil::ValueToAddress(lock_file_handle)));
        return 4;
    }
    return DswareVolumeLock::Release(lock_file_handle);
}

// The pause is in seconds and holds up the calling thread.
void FusionComputeDiskDriver::PauseBeforeRetry(unsigned int seconds) { ZvUtil::ZvSleep(seconds); }
