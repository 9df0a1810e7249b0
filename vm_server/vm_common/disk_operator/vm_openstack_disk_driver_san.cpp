// LUN map and unmap through a SAN array's storage controller.
#include <string>
#include <vector>

#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "zv_common/zv_log.h"
#include "zv_storage/zv_storage_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_openstack_disk_driver";

const char* const kIscsiType = "iscsi_type";
// These tries follow each other directly, with no pause between them, and all of them run under
// the LUN lock.
const int kUnmapTries = 11;

// What a map or unmap holds from taking the LUN's lock to releasing it.
struct LunWork {
    ZvStorageUtil* util;
    std::string serial;
    // Stays -1 until TakeLunLock has filled it, and is handed to ReleaseLunLock only after the
    // Begin step has returned 0.
    int fd;
};

}  // namespace

// On 0 the controller is initialised and the lock is held, and the caller must give back both. The
// serial is read before the lock is taken, so a LUN the array does not know fails without waiting
// for other processes.
int VmOpenstackDiskDriver::BeginControllerWork(ZvStorageUtil* util, ZvStorageController* controller,
                                               ZvConnParam& param, const std::string& lun_name, bool is_snapshot,
                                               std::string* serial, int* fd, const char* function) {
    if (controller == nullptr || !LunNameIsValid(lun_name, function)) {
        return 4;
    }
    int ret = controller->Init(param);
    // A failed Init returns without Destroy; each failure after this point calls Destroy first.
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "initialize storage controller error");
        return ret;
    }
    ret = controller->GetLunSerial(lun_name, is_snapshot, serial);
    // CleanLunSerial logs its own refusal, so only a failed GetLunSerial is logged here. Both end
    // in code 1, whatever the controller answered.
    if (ret != 0 || !CleanLunSerial(serial, function)) {
        if (ret != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, 1, "get serial error, serial:%s", *serial);
        }
        controller->Destroy();
        return 1;
    }
    ret = TakeLunLock(util, lun_name, *serial, fd, function);
    if (ret != 0) {
        controller->Destroy();
    }
    return ret;
}

int VmOpenstackDiskDriver::StorageMapDisk(const std::string& lun_name, bool is_snapshot, ZvConnParam& param,
                                          ZvStorageController* controller, std::string* disk_path) {
    if (disk_path == nullptr) {
        return 4;
    }
    LunWork w{LunMapStorageUtil(), "", -1};
    int ret = BeginControllerWork(w.util, controller, param, lun_name, is_snapshot, &w.serial, &w.fd, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    bool iscsi = param.conn_type == kIscsiType;
    std::string portal;
    std::string iqn;
    // The iSCSI target is asked for only after the map has worked. A failure in that question or
    // in the device lookup leaves the LUN mapped on the array; RetryStorageDisk runs an unmap
    // between its tries for this reason.
    ret = controller->MapLun(param, lun_name, is_snapshot);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, 1, "map disk error");
    } else if (iscsi && controller->GetIscsiTargetInfo(lun_name, &portal, &iqn) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 1, "get iscsi target info error, iscsi_server_ip:%s iscsi_target_iqn:%s", portal, iqn);
        ret = 1;
    } else {
        ret = FindLunDevice(w.util, w.serial, iscsi, portal, iqn, param.iscsi_port, disk_path, __FUNCTION__);
    }
    // Reached by success and failure alike once BeginControllerWork has returned 0. The controller
    // is shut down while the lock is still held, so the next process starts after this one has
    // finished with the array.
    controller->Destroy();
    return ReleaseLunLock(w.util, w.fd, ret, __FUNCTION__);
}

int VmOpenstackDiskDriver::StorageUnMapDisk(const std::string& lun_name, bool is_snapshot, ZvConnParam& param,
                                            ZvStorageController* controller) {
    LunWork w{LunMapStorageUtil(), "", -1};
    int ret = BeginControllerWork(w.util, controller, param, lun_name, is_snapshot, &w.serial, &w.fd, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    // Taken while the LUN is still there: afterwards its devices are gone from the listing.
    std::vector<RawBlockStorage> inventory;
    w.util->ScanAllRawStorage(&inventory, false);
    // Ends at the first 0; after eleven failures ret holds the code of the last one.
    for (int attempt = 1; attempt <= kUnmapTries; ++attempt) {
        bool unmapped = false;
        ret = controller->UnmapLun(param, lun_name, is_snapshot, &unmapped);
        if (ret == 0) {
            break;
        }
    }
    // Host devices are removed only once the array has dropped the mapping. If every try failed
    // they stay in place, and the unmap's code is returned.
    if (ret == 0) {
        ret = RemoveLunDevices(w.util, w.serial, inventory, param.conn_type == kIscsiType, __FUNCTION__);
    } else {
        ZV_LOG(ZV_LOG_ERROR, 1, "unmap error, need  Manually resolve in System background, lun_name:%s", lun_name);
    }
    controller->Destroy();
    return ReleaseLunLock(w.util, w.fd, ret, __FUNCTION__);
}

int VmOpenstackDiskDriver::RetryStorageDisk(const std::string& lun_name, bool is_snapshot, ZvConnParam& param,
                                            ZvStorageController* controller, std::string* disk_path) {
    // Checked here although StorageMapDisk checks the same things: inside the loop a bad argument
    // would fail six times and cost 50 seconds of pauses.
    if (controller == nullptr || disk_path == nullptr || !LunNameIsValid(lun_name, __FUNCTION__)) {
        return 4;
    }
    // Every map and unmap runs Init and Destroy on the same controller, so it must stand being
    // initialised again after a Destroy. The param object is shared by all tries too.
    return RetryLunMap([&] { return StorageMapDisk(lun_name, is_snapshot, param, controller, disk_path); },
                       [&] { StorageUnMapDisk(lun_name, is_snapshot, param, controller); },
                       "map disk error, umap and retry to map again", __FUNCTION__);
}
