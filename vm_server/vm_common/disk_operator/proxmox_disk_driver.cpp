/*
 * Opens a virtual disk for backup or recovery, serves digests and byte ranges from it and closes
 * it again. OpenVirtualDisk prepares a connector and an operator by storage and disk type, then
 * opens by mode: RBD images take their own path, while the others go through LAN-free path mapping
 * and LVM activation. A qcow backup also loads the snapshot's table and opens the backing chain.
 * These steps share current_operator, open_state and the cluster sizes, so their order matters.
 * The read methods need a disk opened for backup, and CloseVirtualDisk resets the state for the
 * next open.
 */
#include "disk_operator/proxmox_disk_driver.h"

#include <new>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_entry_points.h"
#include "disk_operator/vm_disk_lanfree_path.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/proxmox_disk_driver";

std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }

// Image files and volumes are read over their chain, raw volumes count every cluster used,
// RBD images answer from their snapshots.
const VmDiskStorageRow kStorage[] = {
    {VM_STORAGE_DIR, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_NETFS, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_GLUSTER, kVmAnyDiskType, kVmBackendChain},
    // A qcow2 image on a volume is still qcow2: only raw volumes count every cluster used.
    {VM_STORAGE_LOGICAL, VM_DISK_TYPE_RAW, kVmBackendAllUsed},
    {VM_STORAGE_LOGICAL, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_ZFS, VM_DISK_TYPE_RAW, kVmBackendAllUsed},
    {VM_STORAGE_ZFS, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_RBD, kVmAnyDiskType, kVmBackendRbd},
};

// Arguments are checked before the open state, by each entry point; changes are found in the
// image's own snapshots or its chain, as the open's snapshot type says.
const VmDiskEntryRules kEntryRules = [] {
    // Starts from the arguments-first defaults and changes only what differs here. The lambda lets
    // the object be const although it is filled step by step.
    VmDiskEntryRules r = VmDiskArgumentsFirstRules(LOG_SOURCE);
    r.capabilities = {true, true, true};  // internal and chain diffs, writes
    r.Serve(kStorage);
    r.diff_rule = kVmDiffBySnapshotType;
    r.raw_header_line = "raw disk not support the operation that gets header";
    r.header_names_snapshot = true;
    return r;
}();

// Logs at error level with the code first; used where no other level is needed.
#define PVE_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

}  // namespace

ProxmoxDiskDriver::ProxmoxDiskDriver() {
    // All drivers share this one constant rule set, which lives as long as the program, so the
    // pointer needs no release.
    entry_rules_ = &kEntryRules;
    // The callback captures this, so a copied driver would still report through the original
    // object. The first argument is not used.
    rbd_report_ = [this](const char*, const VmRbdFailure& f) { ReportRbd(f); };
}

// ---- open and close ----

int ProxmoxDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    int ret = BeginOpen(params);
    if (ret != 0) {
        return ret;
    }
    // Only a starting value taken from the request: for a qcow backup OpenQcowSnapshotDisk
    // replaces it with the image's own cluster size.
    native_cluster_size = params.cluster_size;
    // Clears the code kept by an earlier close, so that it cannot be taken for the result of this
    // disk's close.
    close_status_ = 0;
    ceph_conf_dir = "/etc/pve/ceph";
    lv_lock_dir = "/etc/backup_system/proxmox-lvm-status-lock/";
    ret = InitStorageConnector();
    if (ret != 0) {
        PVE_LOG(ret, "init storage connector error");
        return ret;
    }
    ret = VmOpenOfMode(
        open_params.open_flag, [this] { return OpenDiskForBackupOrRecovery(true); },
        [this] { return OpenDiskForBackupOrRecovery(false); }, 0, kVmOpenModeError, true, LOG_SOURCE,
        __FUNCTION__);
    if (ret != 0) {
        PVE_LOG(ret, "open disk error, disk: %s", params.disk_identity);
        // The open can fail halfway, with a logical volume active or some chain layers open, so
        // what was reached is closed before the error is returned.
        CloseFailedOpen();
    }
    return ret;
}

// Chooses the connection before anything is opened. RBD goes to Ceph whatever the disk type; for
// the other storages the disk type alone decides between the qcow and the raw operator.
int ProxmoxDiskDriver::InitStorageConnector() {
    const int32_t st = open_params.storage_type;
    const int32_t dt = open_params.disk_type;
    if (st == VM_STORAGE_RBD) {
        return InitCephConnector();
    }
    VmSingleDiskOperatorInterface* op = nullptr;
    if (dt == VM_DISK_TYPE_QCOW || dt == VM_DISK_TYPE_QCOW2) {
        // The nothrow form yields null when memory runs out, so that case reaches
        // VmInitTopOperator as a null operator instead of an exception.
        op = new (std::nothrow) VmQcowSingleDiskOperator();
    } else if (dt == VM_DISK_TYPE_RAW) {
        op = new (std::nothrow) VmRawSingleDiskOperator();
    } else {
        PVE_LOG(kVmStorageNotSupported, "not support current storage pool or disk type, storage pool type: %s, disk_type: %s",
                Num(st), Num(dt));
        return kVmStorageNotSupported;
    }
    return VmInitTopOperator(op, &file_connector, native_cluster_size, open_params, LOG_SOURCE, __FUNCTION__,
                             &current_operator);
}

int ProxmoxDiskDriver::OpenDiskForBackupOrRecovery(bool backup) {
    if (open_params.disk_identity.empty()) {
        return 4;
    }
    // Set before the open itself, because HandleOpenDisk chooses its steps by this state.
    open_state = backup ? VM_DISK_OPEN_BACKUP : VM_DISK_OPEN_RECOVERY;
    // Mode 1 is used for backup and mode 3 for recovery; the same value is later handed to each
    // OpenVdisk call for the top image.
    operator_open_mode = backup ? 1 : 3;
    switch (open_params.storage_type) {
        case VM_STORAGE_DIR:
        case VM_STORAGE_NETFS:
        case VM_STORAGE_GLUSTER:
        case VM_STORAGE_LOGICAL:
        case VM_STORAGE_ZFS: {
            int ret = HandleOpenDisk();
            if (ret != 0) {
                PVE_LOG(ret, "open disk error");
            }
            return ret;
        }
        case VM_STORAGE_RBD:
            return OpenRbdImage(backup);
        default:
            PVE_LOG(kVmStorageNotSupported, "not support current storage pool, storage pool type: %s",
                    Num(open_params.storage_type));
            return kVmStorageNotSupported;
    }
}

int ProxmoxDiskDriver::HandleOpenDisk() {
    // Runs first because it gets open_params by pointer and can change the disk path; activation
    // and open below must work on the resulting path.
    int ret = VmUseLanfreePath(&open_params, LOG_SOURCE);
    if (ret != 0) {
        return ret;
    }
    const std::string& path = open_params.disk_identity;
    // A logical volume has to be active before its device can be opened.
    ret = OpenControlLvm(path);
    if (ret != 0) {
        VmLogDiskStep(ret, "active the disk error", path, &open_params.snapshot_name, open_params, LOG_SOURCE,
                      __FUNCTION__);
        return ret;
    }
    if (IsLvm()) {
        // Remembered only after the activation succeeded, so CloseVirtualDisk releases just what
        // was taken here. For files the member stays empty and the release is skipped.
        top_lv_path_ = path;
    }
    const bool qcow = open_params.disk_type == VM_DISK_TYPE_QCOW || open_params.disk_type == VM_DISK_TYPE_QCOW2;
    // Only a qcow backup needs the snapshot table and the chain. A qcow recovery opens the top
    // image directly, like a raw disk.
    if (open_state == VM_DISK_OPEN_BACKUP && qcow) {
        ret = OpenQcowSnapshotDisk();
        if (ret != 0) {
            PVE_LOG(ret, "open qcow snapshot disk error");
        }
        return ret;
    }
    // A raw image is read in clusters of the request's size; it cannot be cut into none.
    if (open_state == VM_DISK_OPEN_BACKUP && native_cluster_size == 0) {
        PVE_LOG(4, "cluster size is invalid, disk_identity: %s, cluster_size: 0", path);
        return 4;
    }
    ret = current_operator->OpenVdisk(path, operator_open_mode);
    if (ret != 0) {
        VmLogDiskStep(ret, "open snapshot disk error", path, &open_params.snapshot_name, open_params, LOG_SOURCE,
                      __FUNCTION__);
        return ret;
    }
    // There is no backing chain on this path, so the smallest cluster size is the disk's own.
    min_chain_cluster_size = native_cluster_size;
    return 0;
}

// Opens the top image, then reads its header, the snapshot's L1 table, the cluster size and last
// the backing chain. Each step needs the ones before it: the header tells whether a chain exists,
// and the chain's operators are initialised with the cluster size read here.
int ProxmoxDiskDriver::OpenQcowSnapshotDisk() {
    const std::string& path = open_params.disk_identity;
    int ret = current_operator->OpenVdisk(path, operator_open_mode);
    if (ret != 0) {
        VmLogDiskStep(ret, "open vdisk's snapshot error", path, &open_params.snapshot_name, open_params, LOG_SOURCE,
                      __FUNCTION__);
        return ret;
    }
    ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, &top_header);
    if (ret != 0) {
        PVE_LOG(ret, "get virtual disk header error");
        return ret;
    }
    // The load is what matters (it checks the table and, for a snapshot, switches to it); the
    // copy it hands back is not read.
    char* l1_table = nullptr;
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        // Switches the operator's active table to the snapshot's: the backup reads the snapshot.
        VmGetInternalSnapL1TableReq req;
        req.snapshot_name = open_params.snapshot_name;
        req.snapshot_id = open_params.snapshot_id;
        ret = current_operator->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &l1_table);
        if (ret != 0) {
            PVE_LOG(ret, "get internal snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
                    open_params.snapshot_name, open_params.snapshot_id);
        }
    } else if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        ret = VmDiskMetaOf<VM_DISK_META_L1_TABLE>(current_operator, &l1_table);
        if (ret != 0) {
            PVE_LOG(ret, "get external snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
                    open_params.snapshot_name, open_params.snapshot_id);
        }
    } else {
        PVE_LOG(1, "not support current snapshot type, snapshot type: %s", Num(open_params.snapshot_type));
        return 1;
    }
    // Reached after a failed load as well as a good one, so the table is released before ret
    // decides whether to go on.
    ZvUtil::Free(l1_table);
    if (ret == 0) {
        ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &native_cluster_size);
        if (ret != 0) {
            PVE_LOG(ret, "get cluster size error");
        }
    }
    if (ret == 0) {
        min_chain_cluster_size = native_cluster_size;
        // In a qcow header an offset of 0 means that the image has no backing file, so there is no
        // chain to open.
        if (top_header.backing_file_offset != 0) {
            ret = OpenBackupChains();
            if (ret != 0) {
                PVE_LOG(ret, "open disk chains error");
            }
        }
    }
    return ret;
}

int ProxmoxDiskDriver::OpenBackupChains() {
    int ret = chain_.Build(current_operator, open_params.disk_identity, this, &chain_operators, LOG_SOURCE);
    if (ret == 0) {
        // Lowers the minimum set from the top image: with 65536 on top and a layer of 32768 it
        // becomes 32768. A 0 carries no size and is ignored, as otherwise it would become the
        // minimum.
        uint32_t least = chain_.MinClusterSize();
        if (least != 0 && least < min_chain_cluster_size) {
            min_chain_cluster_size = least;
        }
    }
    return ret;
}

// Turns the name of a parent image into a path that can be opened. The first argument is ignored,
// since the mapping works from the name alone. A parent can be a logical volume too, so it is
// activated before the path is used.
int ProxmoxDiskDriver::Locate(const std::string&, const std::string& name, std::string* open_path) {
    int ret = GetLanfreePath(name, open_path);
    if (ret != 0) {
        PVE_LOG(ret, "get lanfree path error, disk_identity: %s", name);
        return ret;
    }
    ret = OpenControlLvm(*open_path);
    if (ret != 0) {
        PVE_LOG(ret, "active parent disk error, path: %s", *open_path);
    }
    return ret;
}

int ProxmoxDiskDriver::CreateOperator(int format, VmSingleDiskOperatorInterface** out) {
    // Taken outside the lambda, where __FUNCTION__ would name the lambda's own call operator in
    // the log.
    const char* const function = __FUNCTION__;
    auto init = [&](VmSingleDiskOperatorInterface* op) {
        // Layers use the same file_connector as the top image and its cluster size, which
        // OpenQcowSnapshotDisk has read by then.
        int ret = op->Init(&file_connector, native_cluster_size);
        if (ret != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "initialize disk operator error");
        }
        return ret;
    };
    return VmTakeLayerOperator(VmNewRawOrQcowOperator(format == VM_BACKING_DISK_RAW), init, LOG_SOURCE, function,
                               out);
}

int ProxmoxDiskDriver::CloseChains() { return CloseChainLayers(&chain_); }

void ProxmoxDiskDriver::CloseVirtualDisk() {
    // Stands before the null check, so data read ahead is dropped even when no operator is left.
    rbd_ahead_.Forget();
    // Without an operator there is nothing to close. The return leaves close_status_ as it is, so
    // a repeated close does not overwrite the code of the first.
    if (current_operator == nullptr) {
        return;
    }
    // A flush that fails here loses recovered data: keep its code for the close answer. An
    // operator that open mode 3 set up was never opened and has nothing to flush.
    int closed = current_operator->CloseVdisk();
    close_status_ = open_state != VM_DISK_OPEN_CLOSED ? closed : 0;
    if (open_params.storage_type == VM_STORAGE_RBD) {
        ceph_client.connector.Destroy();  // this driver's use of the shared cluster connection
    } else {
        file_connector.Destroy();
        if (!top_lv_path_.empty()) {
            // Comes after CloseVdisk because a logical volume cannot be deactivated while its
            // device is held open.
            CloseControlLvm(top_lv_path_);
            top_lv_path_.clear();
        }
    }
    // Chain layers are opened for backup only, so a recovery has none to close.
    if (open_state == VM_DISK_OPEN_BACKUP) {
        CloseChains();
    }
    VmFreeOperator(&current_operator);
    ForgetChainReadCache();
    // Reset last, since the close code and the chain step above still depend on the mode the disk
    // was opened in.
    open_state = VM_DISK_OPEN_CLOSED;
}

int ProxmoxDiskDriver::GetLanfreePath(const std::string& path, std::string* out) {
    return VmLanfreePathOf(open_params, path, out);
}

// ---- digests, byte ranges ----

int ProxmoxDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    // The argument is checked before the open state, so a null pointer gives 4 even on a closed
    // disk.
    if (md5 == nullptr) {
        return 4;
    }
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kVmOpenModeError;
    }
    int ret = ChainClusterMd5(cluster_num, md5);
    if (ret != 0) {
        PVE_LOG(ret, "get cluster data by number error");
    }
    return ret;
}

int ProxmoxDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    if (buf == nullptr) {
        return 4;
    }
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kVmOpenModeError;
    }
    // Read-ahead is tried for RBD only. When it returns true the buffer is already filled;
    // otherwise the same range is read by ChainMappedData below.
    if (len != 0 && QueryBackend() == kVmBackendRbd && Rbd(__FUNCTION__).ReadAhead(offset, len, buf)) {
        return 0;
    }
    // A length of 0 succeeds without touching the disk or the buffer, but still requires a disk
    // opened for backup.
    return len == 0 ? 0 : ChainMappedData(offset, len, buf);
}
