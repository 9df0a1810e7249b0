/*
 * Opens a raw or QCOW volume for backup or recovery, and for a QCOW backup its chain of backing
 * volumes as well. OpenVirtualDisk chooses the operator by disk type; OpenTopVolume then
 * initialises it, opens the control LV and opens the image, undoing these steps when a later one
 * fails. The chain builder gets this object as its locator, which turns stored backing names into
 * paths, opens their control LVs and makes their operators. open_state is set last, and
 * CloseVirtualDisk relies on it to know whether there is anything to close and whether a chain
 * belongs to it.
 */
#include "disk_operator/vm_ovirt_disk_driver.h"

#include <cstring>
#include <new>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_ovirt_disk_driver";

// Hypervisor types whose backing names are themselves usable paths.
bool BackingNameIsPath(int32_t hypervisor) {
    switch (hypervisor) {
        case 11: case 14: case 15: case 16: case 22: case 24: case 31:
        case 34: case 35: case 36: case 37: case 38: case 39: case 43:
            return true;
        default:
            // Any other type has its backing names worked out from the storage type in ParentPath.
            return false;
    }
}

// Backing volumes are found by the chain's rules (a volume beside the top on block storage),
// not beside the image that names them.
VmSingleDiskOperatorInterface* NewQcowOperator() {
    VmQcowSingleDiskOperator* op = new (std::nothrow) VmQcowSingleDiskOperator();
    if (op != nullptr) {
        // Set before the operator is handed out, so it holds for the top volume and for QCOW
        // layers alike. When memory runs out, the null is passed on for the caller to handle.
        op->TrustNamedBackingFormat();
    }
    return op;
}

// Its queries test the open with their own codes and read the chain forms; a diff is a layer
// of the chain, and changed items against the disk itself say nothing changed.
const VmDiskChainQueryRules kChainQueries = {
    {{kVmOpenModeError, false, false}, {4, false, false}, {kVmOpenModeError, false, false}, {4, false, false},
     {4, false, false}},
    {{kVmOpenModeError, false, false}, {4, false, false}, {kVmOpenModeError, false, false},
     {kVmOpenModeError, false, false}, {4, false, false}},
    {},
    nullptr,
    false,
    true,
    false,
};

// Built once and shared by all drivers through entry_rules_: the common chain rules with external
// diff, write and extra metadata switched on.
const VmDiskEntryRules kEntryRules = [] {
    VmDiskEntryRules r = VmDiskChainQueryDriverRules(LOG_SOURCE, &kChainQueries);
    r.capabilities.external_diff = true;
    r.capabilities.write = true;
    r.capabilities.extra_meta = true;
    return r;
}();

}  // namespace

VmOvirtDiskDriver::VmOvirtDiskDriver() { entry_rules_ = &kEntryRules; }


// ---- open and close ----

int VmOvirtDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    int ret = BeginOpen(params);
    if (ret != 0) {
        return ret;
    }
    if (open_params.disk_type == VM_DISK_TYPE_RAW) {
        current_operator = new (std::nothrow) VmRawSingleDiskOperator();
        const int32_t h = open_params.hypervisor_type;
        // Clusters of 256 KiB for these three types and 64 KiB for the others. This must be set
        // before the open, because InitVolumeOperator hands the value to the operator's Init.
        native_cluster_size = (h == 16 || h == 43 || h == 11) ? 0x40000 : 0x10000;
    } else {
        current_operator = NewQcowOperator();
    }
    if (current_operator == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 6, "open disk error");
        return 6;
    }
    if (IsLvHypervisor()) {
        CheckIsOvirtAndVersion45();
    }
    // Read opens are not this entry's: they answer 4 like an unknown mode.
    ret = VmOpenOfMode(
        open_params.open_flag, [this] { return OpenForBackup(); }, [this] { return OpenForRecovery(); }, 4, 4, false,
        LOG_SOURCE, __FUNCTION__);
    if (ret != 0) {
        // OpenForBackup and OpenForRecovery set open_state only on success, and CloseVirtualDisk
        // does nothing in the closed state, so a failed open has to drop its operator here.
        DropTopOperator();
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
    }
    close_status_ = 0;
    return ret;
}

// Types 1 to 8, 11 and 13 pass for top and backing volumes alike; outside those, multipath passes
// for the top volume only. A Ceph type that gets past the first test is refused with the same 4 as
// an unknown one, but without the "invalid storage type" line.
int VmOvirtDiskDriver::InitVolumeOperator(VmSingleDiskOperatorInterface* op, bool backing) {
    bool admitted = false;
    bool quiet = false;
    const int32_t s = open_params.storage_type;
    if ((s >= 1 && s <= 8) || s == 11 || s == 13) {
        admitted = true;
    } else if (s == VM_STORAGE_MPATH) {
        admitted = !backing;
    } else if (s == VM_STORAGE_CEPH) {
        quiet = true;
    }
    int ret = 4;
    if (!admitted && !quiet) {
        ZV_LOG(ZV_LOG_ERROR, 4, "detected invalid storage type");
    }
    if (admitted) {
        ret = op->Init(&file_connector, native_cluster_size);
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "initialize storage connector error");
    }
    return ret;
}

// On failure neither the image nor the control LV stays open, but current_operator is not freed;
// that is left to the caller. Mode 1 serves backup and read, mode 3 recovery. Both text arguments
// are log formats that take the path as their one %s.
int VmOvirtDiskDriver::OpenTopVolume(int open_mode, const char* id_text, const char* control_text,
                                      const char* function) {
    const std::string& path = open_params.disk_identity;
    if (path.empty() || current_operator == nullptr) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 4, id_text, path);
        return 4;
    }
    int ret = InitVolumeOperator(current_operator, false);
    if (ret != 0) {
        return ret;
    }
    // The LV has to be active before OpenVdisk can reach its data, and it is closed again if that
    // open fails.
    ret = OpenControlLv(path);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, control_text, path);
        current_operator->Destroy();
        return ret;
    }
    ret = current_operator->OpenVdisk(path, open_mode);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "open virtual disk error, id: %s", path);
        CloseControlLv(path);
        current_operator->Destroy();
        return ret;
    }
    // A volume opened for reading sets the chain's cluster size.
    if (open_mode == 1) {
        // Has to happen before the chain is built: CreateOperator passes native_cluster_size to
        // each backing volume, and the minimum starts from the top volume's size.
        VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &native_cluster_size);
        min_chain_cluster_size = native_cluster_size;
    }
    return 0;
}

// Undoes OpenTopVolume in reverse: the image is closed before the LV under it. Pass false when the
// image itself was never opened. The operator object survives and is freed elsewhere.
void VmOvirtDiskDriver::ReleaseTopVolume(bool opened) {
    if (opened) {
        current_operator->CloseVdisk();
    }
    CloseControlLv(open_params.disk_identity);
    current_operator->Destroy();
}

int VmOvirtDiskDriver::OpenForBackup() {
    int ret = 4;
    // Internal and external snapshots take the same path; any other snapshot type answers 4 before
    // anything is opened.
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL || open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        ret = OpenExternalSnapshotDisk();
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
        return ret;
    }
    open_state = VM_DISK_OPEN_BACKUP;
    return 0;
}

int VmOvirtDiskDriver::OpenExternalSnapshotDisk() {
    int ret = OpenTopVolume(1, "parameter is invalid, disk id: %s", "active the disk lv error, path: %s", __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    // A raw image names no backing file, so the top volume alone is the whole disk. If the chain
    // of a QCOW image fails, the top volume opened above is released as well.
    if (open_params.disk_type == VM_DISK_TYPE_QCOW || open_params.disk_type == VM_DISK_TYPE_QCOW2) {
        ret = OpenBackupChains();
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "open disk chains error");
            ReleaseTopVolume(true);
        }
    }
    return ret;
}

int VmOvirtDiskDriver::OpenForRecovery() {
    // No chain is built here, as recovery works on the top volume alone; CloseVirtualDisk
    // therefore skips CloseChains in the recovery state.
    int ret = OpenTopVolume(3, "open disk for recovery error, disk_id: %s", "active recovery disk error, path: %s",
                            __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    open_state = VM_DISK_OPEN_RECOVERY;
    return 0;
}

int VmOvirtDiskDriver::OpenForRead() {
    return OpenTopVolume(1, "open disk for read error, disk_id: %s", "active read disk error, path: %s", __FUNCTION__);
}

int VmOvirtDiskDriver::OpenBackupChains() {
    return BuildChainLayers(&chain_, open_params.disk_identity, this);
}

int VmOvirtDiskDriver::CloseChains() { return CloseChainLayers(&chain_); }

void VmOvirtDiskDriver::CloseVirtualDisk() {
    // A repeated close changes nothing, so the code of the first one stays in close_status_.
    if (open_state == VM_DISK_OPEN_CLOSED) {
        return;
    }
    close_status_ = 0;
    if (current_operator != nullptr) {
        std::string path;
        // The path is asked for while the image is still open, since the operator is freed below.
        // If it comes back empty, the identity given at open is used to close the LV.
        VmDiskMetaOf<VM_DISK_META_IDENTITY>(current_operator, &path);
        // A flush that fails here loses recovered data: keep its code for the close answer.
        close_status_ = current_operator->CloseVdisk();
        CloseControlLv(path.empty() ? open_params.disk_identity : path);
        VmFreeOperator(&current_operator);
    }
    if (open_state == VM_DISK_OPEN_BACKUP) {
        // Also runs for raw backups, for which OpenBackupChains was never called.
        CloseChains();
    }
    ForgetChainReadCache();
    open_state = VM_DISK_OPEN_CLOSED;
}

// ---- the chain's locator ----

int VmOvirtDiskDriver::ParentPath(const std::string& child_path, const std::string& name, std::string* out) {
    // Turns a stored backing name into the path to open. For the listed hypervisor types the name
    // decides; for the rest the storage type does, always starting from the directory of the child
    // that names it. A name of exactly 4095 characters still passes, a longer one answers 4.
    if (name.empty() || out == nullptr) {
        return 4;
    }
    if (name.size() > 4095 || child_path.size() > 4095) {
        return 4;
    }
    if (BackingNameIsPath(open_params.hypervisor_type)) {
        *out = VmDiskChain::ResolveName(child_path, name);
        return 0;
    }
    std::string dir = ZvUtil::DirName(child_path);
    if (dir.empty()) {
        dir = ".";
    }
    switch (open_params.storage_type) {
        // On file storage a relative name is joined to the child's directory: "base" stored in
        // /data/img/top gives /data/img/base. An absolute name is kept as it stands.
        case VM_STORAGE_DIR:
        case VM_STORAGE_NETFS:
        case VM_STORAGE_FS:
        case VM_STORAGE_GLUSTER:
            *out = VmDiskChain::IsRelativeName(name) ? dir + "/" + name : name;
            return 0;
        // On block storage only the last part of the name counts, because the backing volume lies
        // beside its child: "/dev/vg2/base" stored in /dev/vg1/top gives /dev/vg1/base.
        case VM_STORAGE_ISCSI:
        case VM_STORAGE_FC:
        case VM_STORAGE_DISK:
        case VM_STORAGE_SCSI:
        case VM_STORAGE_MPATH: {
            size_t slash = name.find_last_of('/');
            *out = dir + "/" + (slash == std::string::npos ? name : name.substr(slash + 1));
            return 0;
        }
        default:
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown storage type, type: %s", open_params.storage_type);
            return 4;
    }
}

// Resolves against the top volume, so it fits the name stored in the top image; deeper layers go
// through Locate with their own child path.
int VmOvirtDiskDriver::CreateParentDiskPath(const std::string& name, std::string* out) {
    return ParentPath(open_params.disk_identity, name, out);
}

int VmOvirtDiskDriver::Locate(const std::string& child_path, const std::string& name, std::string* open_path) {
    // The builder hands names resolved beside the child; the platform's rules want the
    // stored name, which the resolved one still ends in.
    std::string stored = name;
    const std::string dir = ZvUtil::DirName(child_path);
    // With the child /dev/vg/top, "/dev/vg/sub/base" becomes "sub/base". The slash is part of the
    // comparison so that /dev/vg2/base does not count as lying under /dev/vg. A name from
    // elsewhere goes on unchanged.
    if (!dir.empty() && name.compare(0, dir.size() + 1, dir + "/") == 0) {
        stored = name.substr(dir.size() + 1);
    }
    int ret = ParentPath(child_path, stored, open_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               "get parent disk type error, current disk id: %s, "
               "parent_disk_identity: %s",
               child_path, stored);
        return ret;
    }
    // The LV is opened here because the builder opens the returned path next; Release is the
    // matching close.
    ret = OpenControlLv(*open_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "active parent disk error, path: %s", *open_path);
    }
    return ret;
}

// Makes and initialises the operator of one backing layer. A format that is not supported gives
// the same code as UnsupportedFormatCode. The init step passes backing as true, so the storage
// type is judged by the rule for backing volumes.
int VmOvirtDiskDriver::CreateOperator(int format, VmSingleDiskOperatorInterface** out) {
    VmSingleDiskOperatorInterface* op = nullptr;
    if (!VmNewStatedLayerOperator(format, NewQcowOperator, &op)) {
        ZV_LOG(ZV_LOG_ERROR, kVmBackingFormatUnread, "detected invalid disk type: %s", format);
        return kVmBackingFormatUnread;
    }
    // A raw backing volume is typed in the top volume's clusters.
    auto init = [this](VmSingleDiskOperatorInterface* made) { return InitVolumeOperator(made, true); };
    return VmTakeLayerOperator(op, init, LOG_SOURCE, __FUNCTION__, out);
}

void VmOvirtDiskDriver::Release(const std::string& open_path) { CloseControlLv(open_path); }

int VmOvirtDiskDriver::UnsupportedFormatCode() const { return kVmBackingFormatUnread; }

// ---- header, writes, trivial answers ----

int VmOvirtDiskDriver::GetDiskHeader(void* header) {
    // The header comes from the top volume, not from its backing layers; a null buffer answers 4
    // before the operator is used.
    return header == nullptr ? 4 : VmHeaderOfQcowImage(current_operator, header, LOG_SOURCE, __FUNCTION__);
}
