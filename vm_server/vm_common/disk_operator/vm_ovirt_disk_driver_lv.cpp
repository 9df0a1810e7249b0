// Volume control of the oVirt driver: LV activation under per-LV lock files, by the guard.
#include <cstdlib>

#include "disk_operator/vm_ovirt_disk_driver.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lv_activation_guard.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_ovirt_disk_driver";
const int kFileNotExist = 95;

// A package named ovirt-host-dependencies-4.5.0-3.el8, split at its dashes, has 4.5.0 as the
// fourth field. The pipeline ends with awk's status, so a host without the package gives success
// and empty output.
const char* const kVersionCommand = "rpm -qa|grep ovirt-host-dependencies|awk -F'-' '{print $4}'";
// sed joins the lines, so /dev/mapper/a and /dev/mapper/b come out as /dev/mapper/a,/dev/mapper/b,
// the list form that --devices takes.
const char* const kMapperCommand = "lsblk -lpbo NAME,TYPE|grep mpath|awk '{print $1}'|sed \":a;N;s/\\n/,/g;ta\"";

std::string FirstLine(const std::string& text) {
    size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

}  // namespace

// The single quotes belong to the text: they make the shell pass the whole configuration, with its
// spaces and double quotes, as one argument.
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

// Asked together with IsLvHypervisor, since a host of an LV type can also keep volumes as files,
// which need no activation.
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

// Chooses by is_ovirt_45, so until CheckIsOvirtAndVersion45 has found a 4.5 host the old
// configuration is used. On 4.5 only the change options get --autobackup n, which keeps LVM from
// backing up its metadata after a change; a status query changes none.
void VmOvirtDiskDriver::BuildLvmOptions(std::string* status_options, std::string* change_options) {
    if (!is_ovirt_45) {
        *status_options = kLvmConfigOld;
        *change_options = kLvmConfigOld;
        return;
    }
    *status_options = kLvmConfig45;
    // A failed or empty device query does not stop the open or close; the options just go without
    // --devices.
    std::string devices;
    if (GetMapperList(&devices) == 0 && !devices.empty()) {
        // Host data: one shell word.
        *status_options += " --devices " + ZvUtil::ShellQuote(devices);
    }
    *change_options = *status_options + " --autobackup n";
}

// Built anew for each guarded open and close, so on a 4.5 host each of them runs the multipath
// query again.
ZvLvActivationPolicy VmOvirtDiskDriver::LvPolicy() {
    std::string status_options;
    std::string change_options;
    BuildLvmOptions(&status_options, &change_options);
    ZvLvActivationPolicy p = ZvLvActivationPolicy::Unrefreshed();
    p.lock_dir = lock_dir_;
    p.lock_timeout_s = lock_timeout_s_;
    // The callbacks hold copies of the option strings because the policy outlives this function's
    // locals; references would dangle.
    p.activate = [change_options](const std::string& lv) {
        return ZvLvmOperation::ZvActiveLVWithConfig(lv, change_options);
    };
    p.deactivate = [change_options](const std::string& lv) {
        return ZvLvmOperation::ZvDeActiveLVWithConfig(lv, change_options);
    };
    p.status = [status_options](const std::string& lv, int* open_count, bool* active) {
        return ZvLvmOperation::CheckLvmOpenTimesAndStatusWithConfig(lv, status_options, open_count, active);
    };
    if (open_params.hypervisor_type == 10) {
        // The older hosts' cache: refreshed with their literal options at the open, plainly at the close.
        p.before_open_status = [] { ZvLvmOperation::ZvUpdateLvmetadCacheWithConfig(kLvmConfigOld); };
        p.before_close_status = [] { ZvLvmOperation::ZvUpdateVgCache(); };
        p.after_deactivate = [] { ZvLvmOperation::ZvUpdateVgCache(); };
    }
    p.present_node_is_enough = true;
    p.node_attempts = node_wait_s_;
    p.log_source = LOG_SOURCE;
    return p;
}

// Off the LV types the node only has to exist. On an LV type with file storage the answer is 0
// without a look at the path, and only block storage goes to the guard.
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
    return ZvLvActivationGuard(LvPolicy()).Open(path);
}

int VmOvirtDiskDriver::CloseControlLv(const std::string& path) {
    if (path.empty()) {
        return 4;
    }
    // In these cases OpenControlLv took no activation, so there is nothing to give back.
    if (!IsLvHypervisor() || !IsLvStorage()) {
        return 0;
    }
    return ZvLvActivationGuard(LvPolicy()).Close(path);
}

int VmOvirtDiskDriver::LockRefcount(const std::string& path, int* fd, int timeout_s) {
    if (path.empty() || fd == nullptr) {
        return 4;
    }
    // Locking gets just the folder and the log source; LvPolicy would also run the multipath query
    // on a 4.5 host.
    ZvLvActivationPolicy policy;
    policy.lock_dir = lock_dir_;
    policy.log_source = LOG_SOURCE;
    return ZvLvActivationGuard(policy).Lock(path, fd, timeout_s);
}

int VmOvirtDiskDriver::UnlockRefcount(int fd) { return ZvLvActivationGuard::Unlock(fd); }

// The first part that differs decides: 4.4.9 fails on 4 against 5, and 5.0 passes on 5 against 4.
// A missing part counts as 0, so 4.5 passes and empty text fails.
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
            // When no number is found, or no dot follows it, pos goes to the end and the remaining
            // parts read as 0. In 4.x the second part is 0, so the version fails.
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
        ZV_LOG(ZV_LOG_ERROR, ret, "failed to get the ovirt version, cmd: %s", ZvLogPiece(kVersionCommand));
        return ret;
    }
    // A missing package is reported as success with an empty version, so callers can tell it from
    // a failed command.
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
        ZV_LOG(ZV_LOG_ERROR, ret, "failed to get the mpath mapper path, cmd: %s", ZvLogPiece(kMapperCommand));
        return ret;
    }
    // Without a multipath device *out keeps its old content, so BuildLvmOptions passes in an empty
    // string.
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
