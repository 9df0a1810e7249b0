// Volume control of the oVirt driver: LV activation under per-LV lock files.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_lv_status_guard.h"
#include "disk_operator/vm_ovirt_disk_driver.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_ovirt_disk_driver";
const int kFileNotExist = 95;

const char* const kVersionCommand = "rpm -qa|grep ovirt-host-dependencies|awk -F'-' '{print $4}'";
const char* const kMapperCommand = "lsblk -lpbo NAME,TYPE|grep mpath|awk '{print $1}'|sed \":a;N;s/\\n/,/g;ta\"";

void LogPath(int level, int code, const char* format, const std::string& path, int line, const char* function) {
    ZvLog::GetLogger()->WriteLocalLogNew(level, code, LOG_SOURCE, line, function, format, VmDiskLogText(path));
}

std::string FirstLine(const std::string& text) {
    size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

}  // namespace

const char* const VmOvirtDiskDriver::kLvmConfig45 =
    "'devices {  preferred_names=[\"^/dev/mapper/\"]  ignore_suspended_devices=1  write_cache_state=0  "
    "disable_after_error_count=3    hints=\"none\"  obtain_device_list_from_udev=0 filter=[\"a|.*|\"] } "
    "global {  prioritise_write_locks=1  wait_for_locks=1  use_lvmpolld=1 } backup { retain_min=50  "
    "retain_days=0 }'";
const char* const VmOvirtDiskDriver::kLvmConfigOld =
    "'devices { preferred_names=[\"^/dev/mapper/\"] ignore_suspended_devices=1 write_cache_state=0 "
    "disable_after_error_count=3 hints=\"none\" obtain_device_list_from_udev=0 filter=[\"a|.*|\"] } "
    "global { locking_type=4 prioritise_write_locks=1 wait_for_locks=1 use_lvmetad=0 } backup { "
    "retain_min=50 retain_days=0 }'";

bool VmOvirtDiskDriver::IsLvHypervisor() const {
    switch (open_params.hypervisor_type) {
        case 10: case 13: case 19: case 27: case 29: case 41: case 45:
            return true;
        default:
            return false;
    }
}

bool VmOvirtDiskDriver::IsLvStorage() const {
    switch (open_params.storage_type) {
        case VM_STORAGE_ISCSI: case VM_STORAGE_FC: case VM_STORAGE_LOGICAL: case VM_STORAGE_SCSI:
        case VM_STORAGE_MPATH:
            return true;
        default:
            return false;
    }
}

bool VmOvirtDiskDriver::NodeExists(const std::string& path) const { return ZvFile::FileExist(path) == 0; }

void VmOvirtDiskDriver::BuildLvmOptions(std::string* status_options, std::string* change_options) {
    if (!is_ovirt_45) {
        *status_options = kLvmConfigOld;
        *change_options = kLvmConfigOld;
        return;
    }
    *status_options = kLvmConfig45;
    std::string devices;
    if (GetMapperList(&devices) == 0 && !devices.empty()) {
        // Host data: one shell word.
        *status_options += " --devices " + ZvUtil::ShellQuote(devices);
    }
    *change_options = *status_options + " --autobackup n";
}

int VmOvirtDiskDriver::LockLv(const std::string& path, std::string* status_options, std::string* change_options,
                              int* fd) {
    BuildLvmOptions(status_options, change_options);
    int ret = LockRefcount(path, fd, lock_timeout_s_);
    if (ret != 0) {
        LogPath(ZV_LOG_ERROR, ret, "lock lv lockfile error, lv-path: %s", path, __LINE__, __FUNCTION__);
    }
    return ret;
}

int VmOvirtDiskDriver::OpenControlLv(const std::string& path) {
    if (path.empty()) {
        return 4;
    }
    if (!IsLvHypervisor()) {
        return NodeExists(path) ? 0 : kFileNotExist;
    }
    if (!IsLvStorage()) {
        return 0;
    }
    std::string status_options;
    std::string change_options;
    int fd = -1;
    int ret = LockLv(path, &status_options, &change_options, &fd);
    if (ret != 0) {
        return ret;
    }
    int result = 0;
    if (!NodeExists(path)) {
        if (open_params.hypervisor_type == 10) {
            ZvLvmOperation::ZvUpdateLvmetadCacheWithConfig(kLvmConfigOld);
        }
        int open_count = 0;
        bool active = false;
        result = ZvLvmOperation::CheckLvmOpenTimesAndStatusWithConfig(path, status_options, &open_count, &active);
        if (result != 0) {
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "check lvm open times and active status", result,
                                              LOG_SOURCE, __LINE__, __FUNCTION__);
        } else if (active && open_count == 0) {
            result = kFileNotExist;
            for (int i = 0; i < node_wait_s_; ++i) {
                if (NodeExists(path)) {
                    result = 0;
                    break;
                }
                LogPath(ZV_LOG_WARN, kFileNotExist,
                        "lv is active, but file not exist, path: %s, wait one second, and try again", path, __LINE__,
                        __FUNCTION__);
                sleep(1);
            }
            if (result != 0) {
                ZvLvmOperation::ZvDeActiveLVWithConfig(path, change_options);
                ZvLvmOperation::ZvActiveLVWithConfig(path, change_options);
                if (NodeExists(path)) {
                    result = 0;
                } else {
                    LogPath(ZV_LOG_ERROR, kFileNotExist,
                            "already do deactive and active, but file stil not exist, path: %s", path, __LINE__,
                            __FUNCTION__);
                }
            }
        } else if (!active || open_count > 0) {
            result = 0;
            if (!NodeExists(path)) {
                result = ZvLvmOperation::ZvActiveLVWithConfig(path, change_options);
                if (!NodeExists(path)) {
                    LogPath(ZV_LOG_ERROR, result, "already do active, but file not exist, path: %s", path, __LINE__,
                            __FUNCTION__);
                    result = kFileNotExist;
                }
            }
        }
        // Active with a negative open count: result stays 0.
    }
    UnlockRefcount(fd);
    return result;
}

int VmOvirtDiskDriver::CloseControlLv(const std::string& path) {
    if (path.empty()) {
        return 4;
    }
    if (!IsLvHypervisor() || !IsLvStorage()) {
        return 0;
    }
    std::string status_options;
    std::string change_options;
    int fd = -1;
    int ret = LockLv(path, &status_options, &change_options, &fd);
    if (ret != 0) {
        return ret;
    }
    const bool refresh = open_params.hypervisor_type == 10;
    if (refresh) {
        ZvLvmOperation::ZvUpdateVgCache();
    }
    int open_count = 0;
    bool active = false;
    int result = ZvLvmOperation::CheckLvmOpenTimesAndStatusWithConfig(path, status_options, &open_count, &active);
    if (result != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "check lvm open times and active status", result, LOG_SOURCE,
                                          __LINE__, __FUNCTION__);
    } else if (active && open_count == 0) {
        ZvLvmOperation::ZvDeActiveLVWithConfig(path, change_options);
        if (refresh) {
            ZvLvmOperation::ZvUpdateVgCache();
        }
    }
    UnlockRefcount(fd);
    return result;
}

int VmOvirtDiskDriver::LockRefcount(const std::string& path, int* fd, int timeout_s) {
    if (path.empty() || fd == nullptr) {
        return 4;
    }
    VmLvStatusPolicy policy;
    policy.lock_dir = lock_dir_;
    policy.log_source = LOG_SOURCE;
    return VmLvStatusGuard(policy).Lock(path, fd, timeout_s);
}

int VmOvirtDiskDriver::UnlockRefcount(int fd) { return VmLvStatusGuard::Unlock(fd); }

bool VmOvirtDiskDriver::IsVersion45OrLater(const std::string& version) {
    // Number by number: 4.10.0 is later than 4.5.0.
    const long want[3] = {4, 5, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        long part = 0;
        if (pos < version.size()) {
            const char* start = version.c_str() + pos;
            char* end = nullptr;
            part = strtol(start, &end, 10);
            pos = (end == start) ? version.size() : static_cast<size_t>(end - version.c_str());
            if (pos < version.size() && version[pos] == '.') {
                ++pos;
            } else {
                pos = version.size();
            }
        }
        if (part != want[i]) {
            return part > want[i];
        }
    }
    return true;
}

int VmOvirtDiskDriver::CheckIsOvirtAndVersion45() {
    std::string output;
    int ret = ZvUtil::ZvDoSystemCommandWithDetail(kVersionCommand, &output);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "failed to get the ovirt version, cmd: %s", kVersionCommand);
        return ret;
    }
    if (output.empty()) {
        is_ovirt_45 = false;
        ovirt_version.clear();
        return 0;
    }
    ovirt_version = FirstLine(output);
    if (IsVersion45OrLater(ovirt_version)) {
        is_ovirt_45 = true;
    }
    return 0;
}

int VmOvirtDiskDriver::GetMapperList(std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    std::string output;
    int ret = ZvUtil::ZvDoSystemCommandWithDetail(kMapperCommand, &output);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "failed to get the mpath mapper path, cmd: %s", kMapperCommand);
        return ret;
    }
    if (!output.empty()) {
        *out = FirstLine(output);
    }
    return 0;
}

int VmOvirtDiskDriver::GetRefcounter(const std::string&, bool, int*) { return 0; }
int VmOvirtDiskDriver::PutRefcounter(const std::string&, bool, int*) { return 0; }
int VmOvirtDiskDriver::AdjustRefcounter(const std::string&, int, int, int*) { return 0; }
int VmOvirtDiskDriver::GetRefcountContent(const std::string&, OvirtRefcounterContent*) { return 0; }
int VmOvirtDiskDriver::SetRefcountContent(const std::string&, const OvirtRefcounterContent&) { return 0; }
