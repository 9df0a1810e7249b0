// Steps that the SAN and the NetApp LUN mapping share: argument checks, the serial, the device
// lookup after a map, the device removal after an unmap, the lock release.
#include <unistd.h>

#include <string>
#include <vector>

#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "zv_common/zv_log.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_storage/zv_storage_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_openstack_disk_driver";

// FindLunDevice sleeps twice per pass, so a LUN that never shows up costs 6 x (5 + 5) = 60 seconds
// of waiting, plus the time of the rescans themselves.
const int kDevicePasses = 6;
const unsigned int kPassPause = 5;
const unsigned int kAfterDeletePause = 2;
const int kMapTries = 6;
const unsigned int kRetryPause = 10;

}  // namespace

void VmOpenstackDiskDriver::LunMapSleep(unsigned int seconds) { sleep(seconds); }

ZvStorageUtil* VmOpenstackDiskDriver::LunMapStorageUtil() {
    // The tooling has no state, so one instance serves every thread.
    static ZvStorageUtil util;
    return &util;
}

bool VmOpenstackDiskDriver::LunNameIsValid(const std::string& lun_name, const char* function) {
    // A name the tools could read as an option never reaches them.
    if (lun_name.empty() || lun_name[0] == '-') {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 4, "invalid lun name, lun_name: %s", lun_name);
        return false;
    }
    return true;
}

bool VmOpenstackDiskDriver::CleanLunSerial(std::string* serial, const char* function) {
    // Only trailing line ends are cut: "abc\r\n" gives end 2 and the serial "abc". Text made of
    // nothing but line breaks gives npos and so an empty serial, which is refused below.
    size_t end = serial->find_last_not_of("\r\n");
    std::string cleaned = end == std::string::npos ? std::string() : serial->substr(0, end + 1);
    // Text after a line break is a second answer, not part of one serial.
    if (cleaned.empty() || cleaned.find_first_of("\r\n") != std::string::npos) {
        // The log shows the text as it was received. *serial is overwritten only on success, so a
        // caller still holds the raw answer after a false.
        ZV_LOG_AS(function, ZV_LOG_ERROR, 1, "get serial error, serial:%s", *serial);
        return false;
    }
    *serial = cleaned;
    return true;
}

KvmVmDisk VmOpenstackDiskDriver::BackendDisk(const std::string& backend_json) {
    // What does not parse leaves the records empty, and the vendor readers then find no vendor.
    KvmBackendConnInfo backend;
    KvmUtil::ParseBackendConnParamsJsongString(backend_json, &backend);
    KvmVmDisk disk;
    disk.is_nova = backend.is_nova;
    disk.nova_backend_info = backend.nova_backend_info;
    disk.cinder_backend_info = backend.cinder_backend_info;
    return disk;
}

// Comes last in both Begin steps. A caller that gets a non-zero code does not hold the lock and
// must not call ReleaseLunLock; after 0 it has to release *fd on every path.
int VmOpenstackDiskDriver::TakeLunLock(ZvStorageUtil* util, const std::string& lun_name, const std::string& serial,
                                       int* fd, const char* function) {
    ZV_LOG_AS(function, ZV_LOG_DEBUG, 0, "lun:%s serial:%s", lun_name, serial);
    int ret = util->FileMutexLock(fd);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "lock file lock error, handle:%s", *fd);
    }
    return ret;
}

// Runs with the LUN lock held, so rescans of other processes wait until it ends. Portal, iqn and
// port matter only for iSCSI; the NetApp caller passes them empty with iscsi false. The result is
// the code of the last lookup, and *disk_path counts only when that is 0.
int VmOpenstackDiskDriver::FindLunDevice(ZvStorageUtil* util, const std::string& serial, bool iscsi,
                                         const std::string& portal, const std::string& iqn, const std::string& port,
                                         std::string* disk_path, const char* function) {
    int ret = 1;
    for (int pass = 0; pass < kDevicePasses; ++pass) {
        // The pause opens the pass, so even the first rescan starts 5 seconds after the map, and
        // later passes are spaced from the failed lookup before them.
        LunMapSleep(kPassPause);
        if (iscsi) {
            util->RescanScsiBusWithIscsiHostsSingleton(portal, iqn, port);
        } else {
            util->RescanScsiBusWithFcHostsSingleton2();
        }
        // The multipath reload follows the rescan so that it can take in paths the rescan has just
        // found; the second pause then gives the devices time to settle before the lookup by
        // serial.
        util->ReloadMpath();
        LunMapSleep(kPassPause);
        ret = util->GetDiskPathBySerial(serial, disk_path);
        if (ret == 0) {
            return 0;
        }
    }
    ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get disk path by serail id error, serail_number:%s", serial);
    return ret;
}

// The inventory has to be the listing made before the unmap, because the devices to delete are
// picked from it by serial. A failed delete returns its code at once, without the pause, the iSCSI
// refresh or the multipath reload.
int VmOpenstackDiskDriver::RemoveLunDevices(ZvStorageUtil* util, const std::string& serial,
                                            const std::vector<RawBlockStorage>& inventory, bool iscsi,
                                            const char* function) {
    int ret = util->DeleteLunFromOS(serial, inventory);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 1, "delete disk from os failed%s", serial);
        return ret;
    }
    LunMapSleep(kAfterDeletePause);
    if (iscsi) {
        util->SanRefreshIscsi();
    }
    util->ReloadMpath();
    return 0;
}

int VmOpenstackDiskDriver::ReleaseLunLock(ZvStorageUtil* util, int fd, int result, const char* function) {
    int ret = util->FileMutexUnLock(fd);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "lock file lock error, handle:%s", fd);
    }
    // The earlier failure wins: result 1 with a failed release still gives 1. A map that worked
    // but whose release failed gives the release's code, so RetryLunMap treats it as failed and
    // unmaps again.
    return result != 0 ? result : ret;
}

// Six failed maps mean five unmaps and five pauses, 50 seconds in all, because the loop leaves
// before the unmap on the last try. The unmap's own result is dropped and the last map's code is
// returned. Map and unmap each take and release the LUN lock themselves, so other processes can
// work during the pause.
int VmOpenstackDiskDriver::RetryLunMap(const std::function<int()>& map, const std::function<void()>& unmap,
                                       const char* warning, const char* function) {
    int ret = 0;
    for (int attempt = 1; attempt <= kMapTries; ++attempt) {
        ret = map();
        if (ret == 0 || attempt == kMapTries) {
            break;
        }
        ZV_LOG_AS(function, ZV_LOG_WARN, ret, warning);
        unmap();
        LunMapSleep(kRetryPause);
    }
    return ret;
}
