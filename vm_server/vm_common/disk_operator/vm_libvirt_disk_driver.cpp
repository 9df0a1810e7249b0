/*
 * Opens qcow2 disks through the file connector, for backup or for recovery, and prepares what the
 * chain queries read later. OpenVirtualDisk creates the operator and picks the path by mode. A
 * backup open maps the disk's path, opens the image, loads its header and L1 table and then builds
 * the backing chain, for which this driver locates the layers and creates their operators. The
 * native cluster size must be known before the chain is built, because raw layers are typed in it.
 * open_state becomes backup or recovery only once the steps have succeeded, and CloseVirtualDisk
 * goes by it.
 */
#include "disk_operator/vm_libvirt_disk_driver.h"


#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver";

// Values of hypervisor_type that change behaviour here: the first two select a path mapping in
// CreateLanfreePath, the last two can admit further storage types in InitImageOperator.
const int32_t kHypervisorLanfree = 11;
const int32_t kHypervisorNfsMapped = 12;
const int32_t kHypervisorVServer = 23;

// Its queries test the open with their own codes and read the chain forms; a diff is an
// internal snapshot or a layer of the chain, as the open's snapshot type says. Against a
// snapshot, the bitmaps and the item list log the mode line, and changed flags read 2 until
// answered; changed items test their arguments first.
const VmDiskChainQueryRules kChainQueries = {
    {{kVmOpenModeError, false, false}, {4, false, false}, {4, false, false}, {4, false, false}, {4, false, false}},
    {{4, false, false}, {4, false, false}, {kVmOpenModeError, false, false}, {kVmOpenModeError, false, false},
     {4, false, false}},
    {{kVmOpenModeError, true, true}, {kVmOpenModeError, true, true}, {kVmOpenModeError, false, true},
     {kVmOpenModeError, false, false}, {kVmOpenModeError, true, true}},
    "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver_diff",
    true,
    false,
    true,
};

// The constructor stores the address of these rules, so they must outlive the drivers; hence the
// static object, filled by a lambda so that it can be const.
const VmDiskEntryRules kEntryRules = [] {
    VmDiskEntryRules r = VmDiskChainQueryDriverRules(LOG_SOURCE, &kChainQueries);
    r.capabilities.internal_diff = true;
    r.capabilities.external_diff = true;
    r.capabilities.write = true;
    r.diff_rule = kVmDiffBySnapshotType;
    return r;
}();

}  // namespace

VmLibvirtDiskDriver::VmLibvirtDiskDriver() { entry_rules_ = &kEntryRules; }


// ---- open and close ----

int VmLibvirtDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    int ret = BeginOpen(params);
    if (ret != 0) {
        return ret;
    }
    // The nothrow form turns an allocation failure into code 6 instead of an exception.
    current_operator = new (std::nothrow) VmQcowSingleDiskOperator();
    if (current_operator == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 6, "open disk error");
        return 6;
    }
    // Read opens are not this entry's: they answer 4 like an unknown mode.
    ret = VmOpenOfMode(
        open_params.open_flag, [this] { return OpenForBackup(); }, [this] { return OpenForRecovery(); }, 4, 4, false,
        LOG_SOURCE, __FUNCTION__);
    // The open steps close the image on their own failures but leave current_operator set; it is
    // dropped here, and the header is zeroed so that no values of a failed open remain.
    if (ret != 0) {
        DropTopOperator();
        memset(&top_header, 0, sizeof(top_header));
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
    }
    close_status_ = 0;  // a failed open's own clean-up is no close
    return ret;
}

int VmLibvirtDiskDriver::InitImageOperator(VmSingleDiskOperatorInterface* op, int32_t extra1, int32_t extra2,
                                           uint32_t cluster_size) {
    bool admitted = false;
    bool quiet_refusal = false;
    // The file-like types pass for any hypervisor, the block and network ones only for the
    // hypervisors the caller names, and the rest are refused. With extra1 = 12, iSCSI storage
    // passes for hypervisor type 12 and answers 4 for 11. CEPH is refused too, with one log line
    // instead of two.
    switch (open_params.storage_type) {
        case VM_STORAGE_DIR:
        case VM_STORAGE_NETFS:
        case VM_STORAGE_FS:
        case VM_STORAGE_GLUSTER:
        case VM_STORAGE_ZFS:
            admitted = true;
            break;
        case VM_STORAGE_CEPH:
            quiet_refusal = true;
            break;
        case VM_STORAGE_ISCSI:
        case VM_STORAGE_FC:
        case VM_STORAGE_DISK:
        case VM_STORAGE_LOGICAL:
        case VM_STORAGE_SCSI:
        case VM_STORAGE_MPATH:
        case VM_STORAGE_RBD:
        case VM_STORAGE_SHEEPDOG:
            // An extra2 of 0 means no second hypervisor; without that test a hypervisor_type left
            // at its default 0 would be admitted.
            admitted = open_params.hypervisor_type == extra1 || (extra2 != 0 && open_params.hypervisor_type == extra2);
            break;
        default:
            break;
    }
    if (!admitted) {
        if (!quiet_refusal) {
            ZV_LOG(ZV_LOG_ERROR, 4, "detected invalid storage type");
        }
        ZV_LOG(ZV_LOG_ERROR, 4, "initialize storage connector error");
        return 4;
    }
    // The top image and the layers all use the driver's one file_connector, so it must outlive
    // their operators.
    int ret = op->Init(&file_connector, cluster_size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "initialize storage connector error");
    }
    return ret;
}

void VmLibvirtDiskDriver::DestroyTopOperator() {
    // Closes the image before destroying the operator's state. The pointer stays set, as
    // OpenVirtualDisk still has to drop the object.
    if (current_operator != nullptr) {
        current_operator->CloseVdisk();
        current_operator->Destroy();
    }
}

int VmLibvirtDiskDriver::OpenTopImage(int32_t extra_hypervisor2, int open_mode, const char* function) {
    int ret = InitImageOperator(current_operator, kHypervisorNfsMapped, extra_hypervisor2, 0);
    if (ret != 0) {
        return ret;
    }
    // The code can go unread: with a non-null out only an empty path fails, and the methods that
    // call OpenTopImage have refused an empty identity before.
    CreateLanfreePath(open_params.disk_identity, &top_path_);
    ret = current_operator->OpenVdisk(top_path_, open_mode);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "open virtual disk error, id: %s", open_params.disk_identity);
        // The image did not open, so there is nothing to close and Destroy alone undoes the Init.
        current_operator->Destroy();
    }
    return ret;
}

int VmLibvirtDiskDriver::LoadTopHeader(const char* function) {
    int ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, &top_header);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get virtual disk header error");
        // The image is open by now, so it is closed here and the callers just return the code.
        DestroyTopOperator();
    }
    return ret;
}

int VmLibvirtDiskDriver::OpenForBackup() {
    // Stays 4 for a snapshot type that is neither internal nor external.
    int ret = 4;
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        ret = OpenInternalSnapshotDisk();
    } else if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        ret = OpenExternalSnapshotDisk();
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open snapshot disk error");
        return ret;
    }
    // The size comes from the header as a power of two: cluster_bits = 16 gives 1 << 16 = 65536
    // bytes.
    native_cluster_size = 1u << top_header.cluster_bits;
    open_state = VM_DISK_OPEN_BACKUP;
    return 0;
}

int VmLibvirtDiskDriver::OpenInternalSnapshotDisk() { return OpenSnapshotDisk(true, __FUNCTION__); }

int VmLibvirtDiskDriver::OpenExternalSnapshotDisk() { return OpenSnapshotDisk(false, __FUNCTION__); }

// An internal snapshot's L1 table becomes the operator's active one; an external snapshot is
// the image's own table, kept for the close.
int VmLibvirtDiskDriver::OpenSnapshotDisk(bool internal, const char* function) {
    if (open_params.disk_identity.empty() ||
        open_params.snapshot_type != (internal ? VM_SNAPSHOT_INTERNAL : VM_SNAPSHOT_EXTERNAL)) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 4,
                  internal ? "disk_id: %s, snapshot_type: %s" : "parameter is invalid disk_id: %s, snapshot_type: %s",
                  open_params.disk_identity, open_params.snapshot_type);
        return 4;
    }
    // For an external snapshot, hypervisor type 23 is admitted on block storage besides 12; for an
    // internal one only 12 is.
    int ret = OpenTopImage(internal ? 0 : kHypervisorVServer, 1, function);
    if (ret != 0) {
        return ret;
    }
    ret = LoadTopHeader(function);
    if (ret != 0) {
        return ret;
    }
    char* table = nullptr;
    if (internal) {
        VmGetInternalSnapL1TableReq req;
        req.snapshot_name = open_params.snapshot_name;
        req.snapshot_id = open_params.snapshot_id;
        ret = current_operator->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &table);
    } else {
        ret = VmDiskMetaOf<VM_DISK_META_L1_TABLE>(current_operator, &table);
    }
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret,
                  std::string("get ") + (internal ? "internal" : "external") +
                      " snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
                  open_params.snapshot_name, open_params.snapshot_id);
        DestroyTopOperator();
        return ret;
    }
    // For an internal snapshot l1_table is left alone, so the frees on failure and at close do not
    // reach the table the operator works from.
    if (!internal) {
        l1_table = reinterpret_cast<uint64_t*>(table);
    }
    // Must precede OpenBackupChains, because CreateOperator hands this size to raw layers.
    VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &native_cluster_size);
    min_chain_cluster_size = native_cluster_size;
    ret = OpenBackupChains();
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "open disk chains error");
        // Freed and cleared together, so the stale table cannot be used or freed again.
        ZvUtil::Free(l1_table);
        l1_table = nullptr;
        DestroyTopOperator();
    }
    return ret;
}

int VmLibvirtDiskDriver::Locate(const std::string&, const std::string& name, std::string* open_path) {
    // CreateLanfreePath refuses an empty name; it is then passed back as it is, so Locate itself
    // never fails.
    if (CreateLanfreePath(name, open_path) != 0) {
        *open_path = name;
    }
    return 0;
}

int VmLibvirtDiskDriver::CreateOperator(int format, VmSingleDiskOperatorInterface** out) {
    const bool raw = format == VM_BACKING_DISK_RAW;
    // A raw layer has no clusters of its own: it is typed in the disk's.
    auto init = [&](VmSingleDiskOperatorInterface* op) {
        // On a disk with clusters of 65536 bytes a raw layer gets 65536 and a qcow2 layer gets 0.
        return InitImageOperator(op, kHypervisorNfsMapped, 0, raw ? native_cluster_size : 0);
    };
    return VmTakeLayerOperator(VmNewRawOrQcowOperator(raw), init, LOG_SOURCE, __FUNCTION__, out);
}

int VmLibvirtDiskDriver::OpenBackupChains() {
    // The chain starts from the mapped path that was really opened, not from disk_identity. The
    // driver passes itself so that the layers go through its Locate and CreateOperator.
    return BuildChainLayers(&chain_, top_path_, this);
}

int VmLibvirtDiskDriver::CloseChains() { return CloseChainLayers(&chain_); }

int VmLibvirtDiskDriver::OpenForRecovery() {
    if (open_params.disk_identity.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "open disk for recovery error, disk_id: %s", open_params.disk_identity);
        return 4;
    }
    // Recovery loads no header, L1 table or chain, so native_cluster_size is not set by this open
    // and the close has no layers to release.
    int ret = OpenTopImage(kHypervisorVServer, 3, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    open_state = VM_DISK_OPEN_RECOVERY;
    return 0;
}

int VmLibvirtDiskDriver::OpenForRead() {
    if (open_params.disk_identity.empty() || open_params.snapshot_type != VM_SNAPSHOT_INTERNAL) {
        ZV_LOG(ZV_LOG_ERROR, 4, "disk_id: %s, snapshot_type: %s", open_params.disk_identity, open_params.snapshot_type);
        return 4;
    }
    // The caller must have created the operator already; this method does not make one, nor does
    // it change open_state.
    if (current_operator == nullptr) {
        return 4;
    }
    int ret = OpenTopImage(0, 1, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    ret = LoadTopHeader(__FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    native_cluster_size = 1u << top_header.cluster_bits;
    min_chain_cluster_size = native_cluster_size;
    return 0;
}

int VmLibvirtDiskDriver::CloseDisk() {
    return 0;
}

void VmLibvirtDiskDriver::CloseVirtualDisk() {
    // A repeated close returns here and keeps close_status_, so the code of the first close is not
    // lost.
    if (open_state == VM_DISK_OPEN_CLOSED) {
        return;
    }
    close_status_ = 0;
    if (current_operator != nullptr) {
        // A flush that fails here loses recovered data: keep its code for the close answer.
        close_status_ = current_operator->CloseVdisk();
        // Comes after CloseVdisk, since the flush result can no longer be had once the operator is
        // freed.
        VmFreeOperator(&current_operator);
    }
    // Only a backup open builds layers. open_state is reset last because this test still needs the
    // old value.
    if (open_state == VM_DISK_OPEN_BACKUP) {
        CloseChains();
    }
    ZvUtil::Free(l1_table);
    l1_table = nullptr;
    ForgetChainReadCache();
    open_state = VM_DISK_OPEN_CLOSED;
}

int VmLibvirtDiskDriver::CreateLanfreePath(const std::string& path, std::string* out) {
    if (path.empty() || out == nullptr) {
        return 4;
    }
    if (open_params.hypervisor_type == kHypervisorLanfree) {
        const std::string& root = open_params.extra_storage_json;
        if (!root.empty()) {
            size_t slash = path.rfind('/');
            // Root and name are joined without a separator, so the root must end in a slash:
            // "/mnt/a/" and "/vms/x/disk.qcow2" give "/mnt/a/disk.qcow2". If no such file exists,
            // the path is kept as it came.
            std::string candidate = root + (slash == std::string::npos ? path : path.substr(slash + 1));
            *out = ZvFile::FileExist(candidate) == 0 ? candidate : path;
        } else if (ZvFile::FileExist(path) == 0) {
            *out = path;
        } else {
            *out = VmDiskChain::ResolveName(open_params.disk_identity, path);
        }
        return 0;
    }
    if (open_params.hypervisor_type == kHypervisorNfsMapped && path.compare(0, 5, "nfs:/") == 0) {
        *out = ZvUtil::ReplaceStringAllDistinct(path, "nfs://" + open_params.storage_identity, "/sf/data");
        return 0;
    }
    *out = path;
    return 0;
}

// ---- header, writes, trivial answers ----

int VmLibvirtDiskDriver::GetDiskHeader(void* header) {
    if (header == nullptr) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    // The void pointer hides the type from the compiler: header must point to a whole
    // VmQCowHeader, or the write runs past the caller's buffer.
    int ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get header info error");
    }
    return ret;
}
