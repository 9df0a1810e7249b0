/*
 * Opens a ZStack virtual disk for backup or recovery and answers header, digest and byte-range
 * reads on it, through a qcow2 chain or a Ceph RBD image as the storage type decides. An open
 * first sets the cluster size, then InitStorageConnector creates current_operator, then
 * OpenForBackup or OpenForRecovery opens the disk through it. Reads depend on the state these
 * leave, above all current_operator, open_state and native_cluster_size. CloseVirtualDisk takes it
 * all down again, guided by top_volume_held_ and ceph_connected_, so it also serves an open that
 * stopped halfway.
 */
#include "disk_operator/zstack_disk_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_cluster_bytes.h"
#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_lv_status_guard.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_operator/vm_rbd_queries.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/zstack_disk_driver";

// Cluster size of RBD images. RbdHeader states it again as cluster_bits 20 (1 << 20 = 0x100000),
// so the two must change together.
const uint32_t kOneMiB = 0x100000;
const uint64_t kOneGiB = 1ull << 30;

// Num is for signed codes and types, UNum for sizes and cluster numbers: a value above INT64_MAX
// sent through Num would print as negative.
std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }
std::string UNum(uint64_t v) { return ZvUtil::NumToStr(v); }

#define ZS_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

// Qcow2 chains on file storage and shared-block LVM, RBD images on Ceph.
const VmDiskStorageRow kStorage[] = {
    {VM_STORAGE_DIR, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_NETFS, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_LOGICAL, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_CEPH, kVmAnyDiskType, kVmBackendRbd},
};

// The cloud's own order and lines: bitmap and used queries test the backup open before their
// arguments, cluster reads their arguments first, index items only their arguments (their
// back ends test the open with the chain forms' line); every line names the query's values;
// changes are answered against a layer of the chain.
const VmDiskEntryRules kEntryRules = [] {
    // Starts from the shared open-first rules; the lines below set what this cloud states for
    // itself, and a rule not set here keeps its shared value.
    VmDiskEntryRules r = VmDiskOpenFirstRules(LOG_SOURCE);
    r.bitmap_unsupported_code = kVmItemStorageNotSupported;
    r.capabilities = {false, true, true};  // chain diffs, writes
    // ServesQcowChain and ServesRbd answer from these rows, so a storage type added to the table
    // also needs a way to connect in InitStorageConnector.
    r.Serve(kStorage);
    r.backend_open_test = kVmBackendOpenChainLine;  // index items are read only from a backup open
    r.data_arguments_first = true;
    r.detailed_lines = true;
    r.bitmaps_padded_to_gib = true;
    r.rbd = {true, true};  // used flags from the image's diffs, typed cluster reads
    r.null_write = kVmNullWriteFirst;
    return r;
}();

// Shared-block LVM volumes: activated shared under this service's own lock folder.
VmLvStatusGuard LvGuard() {
    // A new guard is built for each call, so the Open and the later Close of a volume share no
    // guard object; they must agree on the policy set here, the lock folder included.
    VmLvStatusPolicy p;
    p.lock_dir = "/etc/backup_system/zs-lv-status-lock/";
    p.activate = &ZvLvmOperation::ZvActiveLVWithShareLock;
    p.log_source = LOG_SOURCE;
    return VmLvStatusGuard(p);
}

// The RBD back ends' failures, each in the line of its step.
void ReportRbdFailure(const VmRbdFailure& f, const VmDiskDriverOpenParams& params, uint32_t cluster_size) {
    // The step picks the wording and, for an operator failure, the query does. The numbers in
    // first and count change meaning with the case: cluster and upper limit for bitmaps, start and
    // number of items for a run.
    std::string text;
    switch (f.step) {
        case VmRbdStep::kSize:
            text = ZvLog::CreateLogStr("get virtual disk size error, disk_identity: %s", VmDiskLogText(params.disk_identity));
            break;
        case VmRbdStep::kBitmapInit:
            text = "initialize bitmap object error";
            break;
        case VmRbdStep::kAllocate:
            // Uses the errno stored with the failure, because errno itself may have been changed
            // by calls made since.
            text = f.query == VmRbdQuery::kRunItems
                       ? "errno: " + std::to_string(f.saved_errno) + "," +
                             ZvLog::CreateLogStr("allocated the feature_array buffer error, size: %s", UNum(f.count))
                       : std::string("allocate the cluster data buffer error");
            break;
        case VmRbdStep::kClusterType:
            text = "get cluster type, offset and data length by cluster_num error";
            break;
        case VmRbdStep::kOperator:
            switch (f.query) {
                case VmRbdQuery::kDiskBitmap:
                case VmRbdQuery::kRunBitmap:
                    text = ZvLog::CreateLogStr("get vdisk mapped cluster type by number error, i: %s, max_num: %s",
                                               UNum(f.first), UNum(f.count));
                    break;
                case VmRbdQuery::kUsed:
                    text = ZvLog::CreateLogStr("get cluster type error, disk_identity: %s, storage_identity: %s, "
                                               "storage_type: %s, cluster_num: %s, cluster_size: %s",
                                               VmDiskLogText(params.disk_identity),
                                               VmDiskLogText(params.storage_identity), Num(params.storage_type),
                                               UNum(f.first), UNum(cluster_size));
                    // The name of the compared snapshot is optional: a null diff leaves it out of
                    // the line.
                    if (f.diff != nullptr) {
                        text += ZvLog::CreateLogStr(", diff_disk_identity: %s", VmDiskLogText(*f.diff));
                    }
                    break;
                case VmRbdQuery::kOneItem:
                    text = ZvLog::CreateLogStr("get ceph rbd cluster feature by number, number: %s, len: %s",
                                               UNum(f.first), UNum(cluster_size));
                    break;
                case VmRbdQuery::kRunItems:
                    text = "errno: " + std::to_string(f.saved_errno) + "," +
                           ZvLog::CreateLogStr("get ceph rbd cluster feature list by start cluster number, "
                                               "start_num: %s, array_num: %s",
                                               UNum(f.first), UNum(f.count));
                    break;
                default:
                    text = "read normal cluster error";
                    break;
            }
            break;
    }
    ZV_LOG_AS("ZStackRbdQuery", ZV_LOG_ERROR, f.code, ZvLogPiece(text));
}

}  // namespace

ZStackDiskDriver::ZStackDiskDriver() {
    entry_rules_ = &kEntryRules;
    // Captures this, so the callback must not outlive the driver. The parameters and cluster size
    // are read when a failure is reported, not here, and so belong to the open of that moment.
    rbd_report_ = [this](const char*, const VmRbdFailure& f) { ReportRbdFailure(f, open_params, native_cluster_size); };
}

// The storage rows accept any disk type, so the answer stays the same when InitStorageConnector
// overwrites open_params.disk_type.
bool ZStackDiskDriver::ServesQcowChain() const { return QueryBackend() == kVmBackendChain; }

bool ZStackDiskDriver::ServesRbd() const { return QueryBackend() == kVmBackendRbd; }

// ---- open and close ----

int ZStackDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    int ret = BeginOpen(params);
    if (ret != 0) {
        return ret;
    }
    // Clears the code of an earlier close; CloseVirtualDisk keeps the first non-zero code and
    // would otherwise carry the old one into this open.
    close_status_ = 0;
    // Must be set before InitStorageConnector, which hands it to the operator's Init. For qcow2 it
    // is only a starting value: a backup replaces it with the image's own cluster size, while a
    // recovery keeps it. A request naming a raw disk gets 1 MiB here even on file storage, where
    // the disk is then opened as qcow2.
    native_cluster_size =
        params.storage_type == VM_STORAGE_CEPH || params.disk_type == VM_DISK_TYPE_RAW ? kOneMiB : params.cluster_size;
    ret = InitStorageConnector();
    if (ret != 0) {
        ZS_LOG(ret, "initialize storage connector error, disk_identity: %s, storage_identity: %s",
               params.disk_identity, params.storage_identity);
        return ret;
    }
    // The two lambdas are the backup and the recovery way to open; the operator they use already
    // exists at this point.
    ret = VmOpenOfMode(
        open_params.open_flag, [this] { return OpenForBackup(); }, [this] { return OpenForRecovery(); }, 0, 4,
        false, LOG_SOURCE, __FUNCTION__);
    if (ret != 0) {
        ZS_LOG(ret, "open disk error, disk_identity: %s, storage_identity: %s, type: %s",
               params.disk_identity, params.storage_identity,
               Num(params.storage_type));
        // The open may have stopped after a volume was activated or the cluster connected, so what
        // it holds has to be given back here.
        CloseFailedOpen();
    }
    return ret;
}

// Ends with current_operator set, or with an error and no operator. On Ceph the client files must
// be in place before ConnectRbd, which reads their paths from ceph_files.
int ZStackDiskDriver::InitStorageConnector() {
    if (open_params.storage_type == VM_STORAGE_CEPH) {
        int ret = CheckAndDownloadCephConf();
        if (ret != 0) {
            ZS_LOG(ret, "check and download ceph connection info error, disk_identity: %s, storage_identity: %s, "
                   "storage_type: %s",
                   open_params.disk_identity, open_params.storage_identity,
                   Num(open_params.storage_type));
            return ret;
        }
        return ConnectRbd();
    }
    if (!ServesQcowChain()) {
        ZS_LOG(kVmStorageNotSupported, "not support current storage pool, storage pool type: %s",
               Num(open_params.storage_type));
        return kVmStorageNotSupported;
    }
    // Every disk off Ceph is a qcow2 image, whatever the request names.
    open_params.disk_type = VM_DISK_TYPE_QCOW2;
    VmSingleDiskOperatorInterface* op = NewQcowOperator();
    if (op == nullptr || op->Init(&file_connector, native_cluster_size) != 0) {
        ZS_LOG(6, "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, errno: %s, "
               "cluster_size: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type), Num(errno), UNum(native_cluster_size));
        VmFreeOperator(&op);
        return 6;
    }
    // Assigned only after Init succeeded, so a non-null current_operator is always an initialized
    // one. The driver owns it until CloseVirtualDisk frees it.
    current_operator = op;
    return 0;
}

int ZStackDiskDriver::ConnectRbd() {
    const std::string& disk = open_params.disk_identity;
    const std::string& storage = open_params.storage_identity;
    const std::string type = Num(open_params.storage_type);
    // The callback logs a single failed attempt as a warning with the files it used; only when
    // Connect as a whole fails is an error logged and returned.
    int ret = ceph_client.Connect(
        connector_params, {ceph_files}, [&](int code, const std::string& conf, const std::string& keyring) {
            ZV_LOG_AS("InitStorageConnector", ZV_LOG_WARN, code,
                      "connect to rados error, try next, disk_identity: %s, storage_identity: %s, type: %s, user: %s, "
                      "path1: %s, path2: %s",
                      disk, storage, ZvLogPiece(type), ZvLogPiece(ceph_client.user), conf, keyring);
        });
    if (ret != 0) {
        ZS_LOG(ret, "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s, user: %s, path1: %s, "
               "path2_list_size: %s",
               disk, storage, type, ZvLogPiece(ceph_client.user), ceph_files.conf_path,
               UNum(ceph_files.keyring_paths.size()));
        return ret;
    }
    // From here on the connection has to be destroyed, either by the failure path below or by
    // CloseVirtualDisk, which looks at this flag.
    ceph_connected_ = true;
    VmSingleDiskOperatorInterface* op = new (std::nothrow) VmCephSingleDiskOperator();
    if (op == nullptr || op->Init(&ceph_client.connector, native_cluster_size) != 0) {
        ZS_LOG(6, "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, user: %s, "
               "path1: %s, path2_list_size: %s, errno: %s, cluster_size: %s",
               disk, storage, type, ZvLogPiece(ceph_client.user), ceph_files.conf_path,
               UNum(ceph_files.keyring_paths.size()),
               Num(errno), UNum(native_cluster_size));
        VmFreeOperator(&op);
        // The operator was given a pointer to this connector, so it is freed first. Clearing the
        // flag keeps a later close from destroying the connector a second time.
        ceph_client.connector.Destroy();
        ceph_connected_ = false;
        return 6;
    }
    current_operator = op;
    return 0;
}

int ZStackDiskDriver::OpenForBackup() {
    // Set before the open is tried, so that a close after a failed attempt still records the
    // operator's close code.
    open_state = VM_DISK_OPEN_BACKUP;
    if (ServesRbd()) {
        int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, 1, open_params.snapshot_name);
        if (ret != 0) {
            VmLogDiskStep(ret, "open vdisk's snapshot error", open_params.disk_identity, &open_params.snapshot_name,
                          open_params, LOG_SOURCE, __FUNCTION__);
        }
        // An RBD image is read as a single layer, so the smallest cluster size of its chain is its
        // own.
        min_chain_cluster_size = native_cluster_size;
        return ret;
    }
    int ret = OpenExternalSnapshotDiskForQcow();
    if (ret != 0) {
        VmLogDiskStep(ret, "open vdisk's snapshot error", open_params.disk_identity, nullptr, open_params, LOG_SOURCE,
                      __FUNCTION__);
    }
    return ret;
}

// Opens the top image, learns its cluster size, then builds the chain below it. The order matters:
// the operators of the backing layers are initialized with the size read here.
int ZStackDiskDriver::OpenExternalSnapshotDiskForQcow() {
    const std::string& disk = open_params.disk_identity;
    int ret = OpenTopImage(1, "active vdisk lv error, disk_identity: %s, storage_identity: %s, storage_type: %s");
    if (ret != 0) {
        return ret;  // the close gives the volume back
    }
    ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &native_cluster_size);
    // A size of 0 is refused with code 4 even though the query succeeded, since cluster numbers
    // could not be turned into offsets with it.
    if (ret != 0 || native_cluster_size == 0) {
        ret = ret != 0 ? ret : 4;
        ZS_LOG(ret, "get cluster size error, disk_identity: %s", disk);
        return ret;
    }
    min_chain_cluster_size = native_cluster_size;
    ret = OpenQcowBackupChains();
    if (ret != 0) {
        VmLogDiskStep(ret, "open disk chains error", disk, nullptr, open_params, LOG_SOURCE, __FUNCTION__);
    }
    return ret;
}

// The chain is handed this driver as its locator: Locate makes a backing volume usable,
// CreateOperator supplies the operator to read it, and Release gives the volume back.
int ZStackDiskDriver::OpenQcowBackupChains() {
    // Relative backing names resolve beside the image that names them; loops are refused.
    int ret = chain_.Build(current_operator, open_params.disk_identity, this, &chain_operators, LOG_SOURCE);
    if (ret != 0) {
        return ret;
    }
    uint32_t least = chain_.MinClusterSize();
    // Lowers the minimum, never raises it: a 65536-byte top image over a 32768-byte layer gives
    // 32768, over a 2 MiB layer it stays 65536. A result of 0 is passed over, as it would
    // otherwise win as the smallest.
    if (least != 0 && least < min_chain_cluster_size) {
        min_chain_cluster_size = least;
    }
    return 0;
}

// The name is used as the path unchanged and the child's path is ignored. On LVM the volume is
// activated first, and open_path is filled only once that worked.
int ZStackDiskDriver::Locate(const std::string&, const std::string& name, std::string* open_path) {
    int ret = OpenControlLv(name);
    if (ret != 0) {
        ZS_LOG(ret, "active parent disk error, path: %s, disk_identity: %s, storage_identity: %s, disk_type: %s, "
               "storage_type: %s",
               name, open_params.disk_identity,
               open_params.storage_identity, Num(open_params.disk_type), Num(open_params.storage_type));
        return ret;
    }
    *open_path = name;
    return 0;
}

// Counterpart of Locate: takes the path Locate returned. The result of the close is dropped
// because this interface returns nothing.
void ZStackDiskDriver::Release(const std::string& open_path) { CloseControlLv(open_path); }

int ZStackDiskDriver::UnsupportedFormatCode() const { return kVmBackingFormatUnread; }

int ZStackDiskDriver::CreateOperator(int format, VmSingleDiskOperatorInterface** out) {
    VmSingleDiskOperatorInterface* op = nullptr;
    // The lambda sends qcow layers through NewQcowOperator, so that backing layers get the same
    // LVM setting as the top image. A false return means the format has no operator; a null op
    // with true means it could not be allocated.
    if (!VmNewStatedLayerOperator(format, [this] { return NewQcowOperator(); }, &op)) {
        ZS_LOG(kVmBackingFormatUnread, "detected invalid disk type: %s, disk_identity: %s", Num(format),
               open_params.disk_identity);
        return kVmBackingFormatUnread;
    }
    if (op == nullptr || op->Init(&file_connector, native_cluster_size) != 0) {
        ZS_LOG(6, "initialize disk driver error, disk_identity: %s", open_params.disk_identity);
        delete op;
        return 6;
    }
    *out = op;
    return 0;
}

// Returns null when memory runs out, and otherwise an operator that the caller must Init and free.
VmSingleDiskOperatorInterface* ZStackDiskDriver::NewQcowOperator() const {
    VmQcowSingleDiskOperator* op = new (std::nothrow) VmQcowSingleDiskOperator();
    // A backing volume on LVM is activated only when the chain reaches it: the format its
    // child names is taken as stated rather than probed at a node that is not there yet.
    if (op != nullptr && open_params.storage_type == VM_STORAGE_LOGICAL) {
        op->TrustNamedBackingFormat();
    }
    return op;
}

// No chain is built and no cluster size is read, since a recovery writes into the top image only.
int ZStackDiskDriver::OpenForRecovery() {
    open_state = VM_DISK_OPEN_RECOVERY;
    const std::string& disk = open_params.disk_identity;
    if (ServesRbd()) {
        int ret = current_operator->OpenSnapshotVdisk(disk, 3, "");
        if (ret != 0) {
            VmLogDiskStep(ret, "open vdisk for recovery error", disk, nullptr, open_params, LOG_SOURCE, __FUNCTION__);
        }
        return ret;
    }
    return OpenTopImage(3, "control the disk lv error,  disk_identity: %s, storage_identity: %s, storage_type: %s");
}

// Used by backup (mode 1) and recovery (mode 3). The text in activation_failure must hold three
// %s, filled by DiskText with disk, storage and storage type.
int ZStackDiskDriver::OpenTopImage(int mode, const char* activation_failure) {
    const std::string& disk = open_params.disk_identity;
    int ret = OpenControlLv(disk);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, ZvLogPiece(DiskText(activation_failure)));
        return ret;
    }
    // Set before the image is opened: if OpenVdisk fails, the close still knows that the volume
    // was activated and gives it back.
    top_volume_held_ = true;
    ret = current_operator->OpenVdisk(disk, mode);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               ZvLogPiece(DiskText("open vdisk error, disk_identity: %s, storage_identity: %s, storage_type: %s")));
    }
    return ret;
}

int ZStackDiskDriver::CloseQcowChains() { return CloseChainLayers(&chain_); }

// May be called again: the second call finds no operator and cleared flags. Images are closed
// before their volumes are given back, and the connectors go after the operators that point to
// them.
void ZStackDiskDriver::CloseVirtualDisk() {
    rbd_ahead_.Forget();
    if (current_operator != nullptr) {
        // A flush that fails here loses recovered data: keep its code for the close answer.
        // An operator that open mode 3 set up was never opened and has nothing to flush.
        int closed = current_operator->CloseVdisk();
        // Keeps the first failure, so a later close cannot replace it. The test needs open_state
        // as the open left it, which is why the state is reset only at the end.
        if (open_state != VM_DISK_OPEN_CLOSED && close_status_ == 0) {
            close_status_ = closed;
        }
        CloseQcowChains();
        // The top volume is given back only if this open activated it, and only after the image on
        // it and the chain below are closed.
        if (top_volume_held_) {
            CloseControlLv(open_params.disk_identity);
        }
        VmFreeOperator(&current_operator);
    }
    top_volume_held_ = false;
    if (ceph_connected_) {
        ceph_client.connector.Destroy();
        ceph_connected_ = false;
    }
    file_connector.Destroy();
    ForgetChainReadCache();
    open_state = VM_DISK_OPEN_CLOSED;
}

int ZStackDiskDriver::OpenControlLv(const std::string& path) {
    if (path.empty()) {
        return 4;
    }
    // Off LVM there is nothing to activate and the answer is 0, so callers need not test the
    // storage type themselves.
    return open_params.storage_type == VM_STORAGE_LOGICAL ? LvGuard().Open(path) : 0;
}

int ZStackDiskDriver::CloseControlLv(const std::string& path) {
    if (path.empty()) {
        return 4;
    }
    return open_params.storage_type == VM_STORAGE_LOGICAL ? LvGuard().Close(path) : 0;
}

// ---- header, digests, byte ranges, writes ----

int ZStackDiskDriver::GetDiskHeader(void* header) {
    // Needs only an operator, not a backup open. The caller's buffer must have room for a whole
    // VmQCowHeader.
    if (header == nullptr) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    int disk_type = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_DISK_TYPE>(current_operator, &disk_type);
    if (ret != 0) {
        ZS_LOG(ret, "get current disk type error, disk_identity: %s, storage_identity: %s",
               open_params.disk_identity, open_params.storage_identity);
        return ret;
    }
    // A raw RBD image carries no qcow header, so one is built from its size.
    if (disk_type == VM_DISK_TYPE_RAW && ServesRbd()) {
        return RbdHeader(static_cast<VmQCowHeader*>(header));
    }
    if (disk_type != VM_DISK_TYPE_QCOW && disk_type != VM_DISK_TYPE_QCOW2) {
        ZS_LOG(3674, "current disk not support get header, disk_type: %s", Num(disk_type));
        return 3674;  // nothing was filled: never an empty success
    }
    ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        VmLogDiskStep(ret, "get qcow disk header error", open_params.disk_identity, nullptr, open_params, LOG_SOURCE,
                      __FUNCTION__);
    }
    return ret;
}

// Builds the header in a local copy and hands it over at the end, so the caller's buffer stays
// untouched when the size query fails.
int ZStackDiskDriver::RbdHeader(VmQCowHeader* header) {
    uint64_t size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(current_operator, &size);
    if (ret != 0) {
        VmLogDiskStep(ret, "get vdisk virtual size error", open_params.disk_identity, nullptr, open_params, LOG_SOURCE,
                      __FUNCTION__);
        return ret;
    }
    // The next whole GiB, never below the image: the tail of the image is part of the disk.
    VmQCowHeader h;
    // Fields not set below stay 0, among them the backing file and table offsets of the qcow2
    // layout: the header describes size and clusters, not where data lies.
    memset(&h, 0, sizeof(h));
    h.magic = kQcowMagic;
    h.version = 3;
    h.cluster_bits = 20;
    const uint64_t bytes = size <= static_cast<uint64_t>(INT64_MAX) ? size : 0;
    // Rounds up to a whole GiB: an image of 10.5 GiB gives 10 + 1 = 11 GiB, one of exactly 5 GiB
    // has no remainder and stays 5.
    h.size = (bytes / kOneGiB + (bytes % kOneGiB != 0 ? 1 : 0)) * kOneGiB;
    // In qcow2 this is a power of two: 1 << 4 = 16-bit reference counts.
    h.refcount_order = 4;
    h.header_length = sizeof(VmQCowHeader);
    *header = h;
    return 0;
}

int ZStackDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (md5 == nullptr) {
        return 4;
    }
    auto read = [this](uint64_t n, char** data, uint32_t* length) { return GetClusterDataByNum(n, data, length); };
    // An RBD image open for backup is digested from the clusters GetClusterDataByNum returns.
    // Everything else, an RBD image in another state included, goes to the chain form, which also
    // answers the error cases.
    int ret = ServesRbd() && open_state == VM_DISK_OPEN_BACKUP ? VmDigestOfCluster(cluster_num, read, md5)
                                                               : ChainClusterMd5(cluster_num, md5);
    if (ret != 0) {
        ZS_LOG(ret, "get cluster data by number error, cluster_num: %s", UNum(cluster_num));
    }
    return ret;
}

int ZStackDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    // Length 0 or no buffer: 4; not open for backup: 3673 (no line).
    if (!ServesRbd() || len == 0 || buf == nullptr || open_state != VM_DISK_OPEN_BACKUP) {
        return ChainMappedData(offset, len, buf);
    }
    // RBD: cluster by cluster through the cluster read, which reads past the end as zeros.
    const char* const function = __FUNCTION__;
    // The function name is captured from outside because __FUNCTION__ inside the lambda would name
    // its call operator.
    auto read = [&](uint64_t cluster, char** data) {
        return WholeClusterData(cluster, data, "get cluster data by number error", function);
    };
    // The range need not be aligned: with 1 MiB clusters, 0x100000 bytes from offset 0x180000 take
    // the second half of cluster 1 and the first half of cluster 2.
    return VmBytesOfClusters(offset, len, native_cluster_size, buf, read);
}

// ---- query entry points ----

std::string ZStackDiskDriver::DiskText(const char* format) const {
    // The format must take exactly three %s, in the order disk, storage, storage type. Callers
    // pass the finished text on as a ZvLogPiece rather than as a format.
    return ZvLog::CreateLogStr(format, VmDiskLogText(open_params.disk_identity),
                               VmDiskLogText(open_params.storage_identity), Num(open_params.storage_type));
}
