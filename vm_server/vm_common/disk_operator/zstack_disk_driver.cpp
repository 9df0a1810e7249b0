#include "disk_operator/zstack_disk_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_ceph_single_disk_operator.h"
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

const int kOpenModeError = 3673;
const int kStorageNotSupported = 3297;
const int kEntryStorageNotSupported = 3825;
const int kBadBackingType = 3671;
const uint32_t kOneMiB = 0x100000;
const uint64_t kOneGiB = 1ull << 30;

std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }
std::string UNum(uint64_t v) { return ZvUtil::NumToStr(v); }

#define ZS_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

// Shared-block LVM volumes: activated shared under this service's own lock folder.
VmLvStatusGuard LvGuard() {
    VmLvStatusPolicy p;
    p.lock_dir = "/etc/backup_system/zs-lv-status-lock/";
    p.activate = &ZvLvmOperation::ZvActiveLVWithShareLock;
    p.log_source = LOG_SOURCE;
    p.open_name = "OpenControlLv";
    p.close_name = "CloseControlLv";
    return VmLvStatusGuard(p);
}

// The RBD back ends' failures, each in the line of its step.
void ReportRbdFailure(const VmRbdFailure& f, const VmDiskDriverOpenParams& params, uint32_t cluster_size) {
    std::string text;
    switch (f.step) {
        case VmRbdStep::kSize:
            text = ZvLog::CreateLogStr("get virtual disk size error, disk_identity: %s", VmDiskLogText(params.disk_identity));
            break;
        case VmRbdStep::kBitmapInit:
            text = "initialize bitmap object error";
            break;
        case VmRbdStep::kAllocate:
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

ZStackDiskDriver::ZStackDiskDriver() : ceph_user("admin"), ceph_connected_(false), top_volume_held_(false) {}

ZStackDiskDriver::~ZStackDiskDriver() {}

const char* ZStackDiskDriver::ChainLogSource() const { return LOG_SOURCE; }

VmDiskDriverCapabilities ZStackDiskDriver::Capabilities() const {
    VmDiskDriverCapabilities c;
    c.external_diff = true;
    c.write = true;
    return c;
}

uint64_t ZStackDiskDriver::PaddedBitCount(uint64_t size, uint32_t cluster_size) {
    if (size == 0 || cluster_size == 0) {
        return 0;
    }
    // In GiB first, so that a size near the top of the range does not overflow.
    const uint64_t gib = size / kOneGiB + (size % kOneGiB != 0 ? 1 : 0);
    if (kOneGiB % cluster_size == 0) {
        return gib * (kOneGiB / cluster_size);
    }
    const uint64_t padded = gib * kOneGiB;
    return padded / cluster_size + (padded % cluster_size != 0 ? 1 : 0);
}

bool ZStackDiskDriver::ServesQcowChain() const {
    const int32_t st = open_params.storage_type;
    return st == VM_STORAGE_DIR || st == VM_STORAGE_NETFS || st == VM_STORAGE_LOGICAL;
}

bool ZStackDiskDriver::ServesRbd() const { return open_params.storage_type == VM_STORAGE_CEPH; }

// ---- open and close ----

int ZStackDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    if (current_operator != nullptr || open_state != VM_DISK_OPEN_CLOSED) {
        return 3667;  // one open per driver
    }
    open_params = params;
    close_status_ = 0;
    native_cluster_size =
        params.storage_type == VM_STORAGE_CEPH || params.disk_type == VM_DISK_TYPE_RAW ? kOneMiB : params.cluster_size;
    int ret = InitStorageConnector();
    if (ret != 0) {
        ZS_LOG(ret, "initialize storage connector error, disk_identity: %s, storage_identity: %s",
               params.disk_identity, params.storage_identity);
        return ret;
    }
    switch (open_params.open_flag) {
        case VM_DISK_OPEN_BACKUP:
            ret = OpenForBackup();
            break;
        case VM_DISK_OPEN_RECOVERY:
            ret = OpenForRecovery();
            break;
        case VM_DISK_OPEN_READ:
            return 0;
        default:
            ret = 4;
            break;
    }
    if (ret != 0) {
        ZS_LOG(ret, "open disk error, disk_identity: %s, storage_identity: %s, type: %s",
               params.disk_identity, params.storage_identity,
               Num(params.storage_type));
        CloseVirtualDisk();
        close_status_ = 0;  // a failed open's own clean-up is no close
    }
    return ret;
}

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
        ZS_LOG(kStorageNotSupported, "not support current storage pool, storage pool type: %s",
               Num(open_params.storage_type));
        return kStorageNotSupported;
    }
    // Every disk off Ceph is a qcow2 image, whatever the request names.
    open_params.disk_type = VM_DISK_TYPE_QCOW2;
    VmSingleDiskOperatorInterface* op = NewQcowOperator();
    if (op == nullptr || op->Init(&file_connector, native_cluster_size) != 0) {
        ZS_LOG(6, "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, errno: %s, "
               "cluster_size: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type), Num(errno), UNum(native_cluster_size));
        if (op != nullptr) {
            op->Destroy();
            delete op;
        }
        return 6;
    }
    current_operator = op;
    return 0;
}

int ZStackDiskDriver::ConnectRbd() {
    const std::string& disk = open_params.disk_identity;
    const std::string& storage = open_params.storage_identity;
    const std::string type = Num(open_params.storage_type);
    std::vector<VmCephClientFiles> files(1);
    files[0].conf_path = ceph_conf_path;
    files[0].keyring_paths = ceph_keyring_paths;
    int ret = VmCephClientSearch::Connect(
        &ceph_connector, connector_params, ceph_user, files,
        [&](int code, const std::string& conf, const std::string& keyring) {
            ZV_LOG_AS("InitStorageConnector", ZV_LOG_WARN, code,
                      "connect to rados error, try next, disk_identity: %s, storage_identity: %s, type: %s, user: %s, "
                      "path1: %s, path2: %s",
                      disk, storage, ZvLogPiece(type), ZvLogPiece(ceph_user), conf, keyring);
        });
    if (ret != 0) {
        ZS_LOG(ret, "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s, user: %s, path1: %s, "
               "path2_list_size: %s",
               disk, storage, type, ZvLogPiece(ceph_user), ceph_conf_path, UNum(ceph_keyring_paths.size()));
        return ret;
    }
    ceph_connected_ = true;
    VmSingleDiskOperatorInterface* op = new (std::nothrow) VmCephSingleDiskOperator();
    if (op == nullptr || op->Init(&ceph_connector, native_cluster_size) != 0) {
        ZS_LOG(6, "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, user: %s, "
               "path1: %s, path2_list_size: %s, errno: %s, cluster_size: %s",
               disk, storage, type, ZvLogPiece(ceph_user), ceph_conf_path, UNum(ceph_keyring_paths.size()),
               Num(errno), UNum(native_cluster_size));
        if (op != nullptr) {
            op->Destroy();
            delete op;
        }
        ceph_connector.Destroy();
        ceph_connected_ = false;
        return 6;
    }
    current_operator = op;
    return 0;
}

int ZStackDiskDriver::OpenForBackup() {
    open_state = VM_DISK_OPEN_BACKUP;
    if (ServesRbd()) {
        int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, 1, open_params.snapshot_name);
        if (ret != 0) {
            ZS_LOG(ret, "open vdisk's snapshot error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                   "snapshot_name: %s",
                   open_params.disk_identity, open_params.storage_identity,
                   Num(open_params.storage_type), open_params.snapshot_name);
        }
        min_chain_cluster_size = native_cluster_size;
        return ret;
    }
    int ret = OpenExternalSnapshotDiskForQcow();
    if (ret != 0) {
        ZS_LOG(ret, "open vdisk's snapshot error, disk_identity: %s, storage_identity: %s, storage_type: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type));
    }
    return ret;
}

int ZStackDiskDriver::OpenExternalSnapshotDiskForQcow() {
    const std::string& disk = open_params.disk_identity;
    int ret = OpenTopImage(1, "active vdisk lv error, disk_identity: %s, storage_identity: %s, storage_type: %s");
    if (ret != 0) {
        return ret;  // the close gives the volume back
    }
    ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &native_cluster_size);
    if (ret != 0 || native_cluster_size == 0) {
        ret = ret != 0 ? ret : 4;
        ZS_LOG(ret, "get cluster size error, disk_identity: %s", disk);
        return ret;
    }
    min_chain_cluster_size = native_cluster_size;
    ret = OpenQcowBackupChains();
    if (ret != 0) {
        ZS_LOG(ret, "open disk chains error, disk_identity: %s, storage_identity: %s, storage_type: %s",
               disk, open_params.storage_identity, Num(open_params.storage_type));
    }
    return ret;
}

int ZStackDiskDriver::OpenQcowBackupChains() {
    // Relative backing names resolve beside the image that names them; loops are refused.
    int ret = chain_.Build(current_operator, open_params.disk_identity, this, &chain_operators, LOG_SOURCE);
    if (ret != 0) {
        return ret;
    }
    uint32_t least = chain_.MinClusterSize();
    if (least != 0 && least < min_chain_cluster_size) {
        min_chain_cluster_size = least;
    }
    return 0;
}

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

void ZStackDiskDriver::Release(const std::string& open_path) { CloseControlLv(open_path); }

int ZStackDiskDriver::UnsupportedFormatCode() const { return kBadBackingType; }

int ZStackDiskDriver::CreateOperator(int format, VmSingleDiskOperatorInterface** out) {
    VmSingleDiskOperatorInterface* op = nullptr;
    if (format == VM_BACKING_DISK_RAW) {
        op = new (std::nothrow) VmRawSingleDiskOperator();
    } else if (format == VM_BACKING_DISK_QCOW || format == VM_BACKING_DISK_QCOW2) {
        op = NewQcowOperator();
    } else {
        ZS_LOG(kBadBackingType, "detected invalid disk type: %s, disk_identity: %s", Num(format),
               open_params.disk_identity);
        return kBadBackingType;
    }
    if (op == nullptr || op->Init(&file_connector, native_cluster_size) != 0) {
        ZS_LOG(6, "initialize disk driver error, disk_identity: %s", open_params.disk_identity);
        delete op;
        return 6;
    }
    *out = op;
    return 0;
}

VmSingleDiskOperatorInterface* ZStackDiskDriver::NewQcowOperator() const {
    VmQcowSingleDiskOperator* op = new (std::nothrow) VmQcowSingleDiskOperator();
    // A backing volume on LVM is activated only when the chain reaches it: the format its
    // child names is taken as stated rather than probed at a node that is not there yet.
    if (op != nullptr && open_params.storage_type == VM_STORAGE_LOGICAL) {
        op->TrustNamedBackingFormat();
    }
    return op;
}

int ZStackDiskDriver::OpenForRecovery() {
    open_state = VM_DISK_OPEN_RECOVERY;
    const std::string& disk = open_params.disk_identity;
    if (ServesRbd()) {
        int ret = current_operator->OpenSnapshotVdisk(disk, 3, "");
        if (ret != 0) {
            ZS_LOG(ret, "open vdisk for recovery error, disk_identity: %s, storage_identity: %s, storage_type: %s",
                   disk, open_params.storage_identity, Num(open_params.storage_type));
        }
        return ret;
    }
    return OpenTopImage(3, "control the disk lv error,  disk_identity: %s, storage_identity: %s, storage_type: %s");
}

int ZStackDiskDriver::OpenTopImage(int mode, const char* activation_failure) {
    const std::string& disk = open_params.disk_identity;
    int ret = OpenControlLv(disk);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, ZvLogPiece(DiskText(activation_failure)));
        return ret;
    }
    top_volume_held_ = true;
    ret = current_operator->OpenVdisk(disk, mode);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               ZvLogPiece(DiskText("open vdisk error, disk_identity: %s, storage_identity: %s, storage_type: %s")));
    }
    return ret;
}

int ZStackDiskDriver::CloseQcowChains() { return CloseChainLayers(&chain_); }

void ZStackDiskDriver::CloseVirtualDisk() {
    rbd_ahead_.Forget();
    if (current_operator != nullptr) {
        // A flush that fails here loses recovered data: keep its code for the close answer.
        // An operator that open mode 3 set up was never opened and has nothing to flush.
        int closed = current_operator->CloseVdisk();
        if (open_state != VM_DISK_OPEN_CLOSED && close_status_ == 0) {
            close_status_ = closed;
        }
        CloseQcowChains();
        if (top_volume_held_) {
            CloseControlLv(open_params.disk_identity);
        }
        current_operator->Destroy();
        delete current_operator;
        current_operator = nullptr;
    }
    top_volume_held_ = false;
    if (ceph_connected_) {
        ceph_connector.Destroy();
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
    if (disk_type == VM_DISK_TYPE_RAW && ServesRbd()) {
        return RbdHeader(static_cast<VmQCowHeader*>(header));
    }
    if (disk_type != VM_DISK_TYPE_QCOW && disk_type != VM_DISK_TYPE_QCOW2) {
        ZS_LOG(3674, "current disk not support get header, disk_type: %s", Num(disk_type));
        return 3674;  // nothing was filled: never an empty success
    }
    ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        ZS_LOG(ret, "get qcow disk header error, disk_identity: %s, storage_identity: %s, storage_type: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type));
    }
    return ret;
}

int ZStackDiskDriver::RbdHeader(VmQCowHeader* header) {
    uint64_t size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(current_operator, &size);
    if (ret != 0) {
        ZS_LOG(ret, "get vdisk virtual size error, disk_identity: %s, storage_identity: %s, storage_type: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type));
        return ret;
    }
    // The next whole GiB, never below the image: the tail of the image is part of the disk.
    VmQCowHeader h;
    memset(&h, 0, sizeof(h));
    h.magic = kQcowMagic;
    h.version = 3;
    h.cluster_bits = 20;
    const uint64_t bytes = size <= static_cast<uint64_t>(INT64_MAX) ? size : 0;
    h.size = (bytes / kOneGiB + (bytes % kOneGiB != 0 ? 1 : 0)) * kOneGiB;
    h.refcount_order = 4;
    h.header_length = sizeof(VmQCowHeader);
    *header = h;
    return 0;
}

int ZStackDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (md5 == nullptr) {
        return 4;
    }
    int ret = 0;
    if (ServesRbd() && open_state == VM_DISK_OPEN_BACKUP) {
        char* data = nullptr;
        uint32_t length = 0;
        ret = GetClusterDataByNum(cluster_num, &data, &length);
        if (ret == 0) {
            *md5 = ZvUtil::Md5(data, static_cast<int>(length));
            ZvUtil::Free(data);
        }
    } else {
        ret = ChainClusterMd5(cluster_num, md5);
    }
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
    // RBD: from the read-ahead, else cluster by cluster through the cluster read, which reads
    // past the end as zeros.
    if (Rbd().ReadAhead(offset, len, buf)) {
        return 0;
    }
    const uint64_t native = native_cluster_size;
    for (uint64_t done = 0; done < len;) {
        const uint64_t at = offset + done;
        const uint64_t cluster = at / native;
        char* data = nullptr;
        uint32_t length = 0;
        int ret = GetClusterDataByNum(cluster, &data, &length);
        if (ret == 0 && length != native_cluster_size) {
            ret = 3835;
        }
        if (ret != 0) {
            ZvUtil::Free(data);
            ZS_LOG(ret, "get cluster data by number error, block_num: %s, disk_id: %s, storage_id: %s, "
                   "storage_type: %s, real_block_len: %s",
                   UNum(cluster), open_params.disk_identity,
                   open_params.storage_identity, Num(open_params.storage_type), UNum(length));
            return ret;
        }
        const uint64_t inside = at - cluster * native;
        const uint64_t take = std::min<uint64_t>(native - inside, len - done);
        memcpy(buf + done, data + inside, take);
        ZvUtil::Free(data);
        done += take;
    }
    return 0;
}

void ZStackDiskDriver::WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) {
    if (ServesRbd()) {
        Rbd().Follow(request_size == 0 ? native_cluster_size : request_size, clusters, count);
    }
}

int ZStackDiskDriver::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (data == nullptr && len != 0) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    rbd_ahead_.Forget();
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        ZS_LOG(ret, "write raw data error, data_len: %s, offset: %s", UNum(len), UNum(offset));
    }
    return ret;
}

// ---- query entry points ----

std::string ZStackDiskDriver::DiskText(const char* format) const {
    return ZvLog::CreateLogStr(format, VmDiskLogText(open_params.disk_identity),
                               VmDiskLogText(open_params.storage_identity), Num(open_params.storage_type));
}

VmRbdQueries ZStackDiskDriver::Rbd() {
    const VmDiskDriverOpenParams& params = open_params;
    const uint32_t size = native_cluster_size;
    return VmRbdQueries(current_operator, native_cluster_size,
                        [&params, size](const VmRbdFailure& f) { ReportRbdFailure(f, params, size); }, RbdAhead());
}

VmRbdReadAhead* ZStackDiskDriver::RbdAhead() {
    const bool at_snapshot = open_state == VM_DISK_OPEN_BACKUP && !open_params.snapshot_name.empty();
    return at_snapshot && ServesRbd() ? &rbd_ahead_ : nullptr;
}

int ZStackDiskDriver::Serve(const Entry& e, const std::function<int()>& qcow, const std::function<int()>& rbd) {
    if (e.check_open && (open_state != VM_DISK_OPEN_BACKUP || current_operator == nullptr)) {
        ZV_LOG_AS(e.function, ZV_LOG_ERROR, kOpenModeError,
                  ZvLogPiece(DiskText("disk open mode is invalid, vdi_uuid: %s, sr_uuid: %s, sr_type: %s") +
                             ZvLog::CreateLogStr(", open_mode: %s", Num(open_state)) + e.open_detail));
        return kOpenModeError;
    }
    if (!ServesQcowChain() && !ServesRbd()) {
        ZV_LOG_AS(e.function, ZV_LOG_ERROR, kEntryStorageNotSupported,
                  ZvLogPiece(DiskText("current backup system not support backup the disk in such storage, "
                                      "disk_uuid: %s, storage_uuid: %s, storage_type: %s") +
                             (e.item_entry ? std::string() : e.detail)));
        return kEntryStorageNotSupported;
    }
    int ret = ServesRbd() ? rbd() : qcow();
    if (ret != 0) {
        ZV_LOG_AS(e.function, ZV_LOG_ERROR, ret,
                  ZvLogPiece(e.item_entry ? e.item_failure
                                          : DiskText("get vdisk's bitmap error, disk_uuid: %s, storage_uuid: %s, "
                                                     "storage_type: %s") +
                                                e.detail));
    }
    return ret;
}

int ZStackDiskDriver::BitmapDiskSize(uint64_t* size) {
    if (!(ServesRbd())) {
        return VmDiskDriverInterface::BitmapDiskSize(size);
    }
    return current_operator == nullptr ? 3668 : VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(current_operator, size);
}

int ZStackDiskDriver::VirtualSize(uint64_t* size, const char* function) {
    int ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, size);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get virtual disk size error, disk_identity: %s",
                  open_params.disk_identity);
    }
    return ret;
}

int ZStackDiskDriver::WholeDiskBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                                      const char* function) {
    uint64_t size = 0;
    int ret = VirtualSize(&size, function);
    if (ret != 0) {
        return ret;
    }
    const uint64_t padded_bits = PaddedBitCount(size, native_cluster_size);
    *bit_count = padded_bits;
    ZvBitmap padded;
    ret = padded_bits == 0 ? 4 : padded.Init(padded_bits);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "initialize bitmap object error");
        return ret;
    }
    // The clusters of the disk are walked; the bits of the rounding up stay clear.
    ZvBitmap walked;
    uint64_t walked_bits = 0;
    ret = ChainDiskBitmap(size, kChainStatus, diff, &walked, &walked_bits);
    if (ret != 0) {
        padded.Destroy();
        return ret;
    }
    for (uint64_t i = 0; i < walked_bits && i < padded_bits; ++i) {
        if (walked.Test(i)) {
            padded.Set(i);
        }
    }
    walked.Destroy();
    *bitmap = padded;
    return 0;
}

int ZStackDiskDriver::ListBits(const std::string* diff, const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                               uint64_t* bit_count, const char* function) {
    *bit_count = count;
    uint64_t size = 0;
    int ret = VirtualSize(&size, function);
    if (ret != 0) {
        return ret;
    }
    // Entries past the last cluster of the disk stay clear and are not walked.
    const uint64_t bound = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    std::vector<uint64_t> inside;
    std::vector<uint64_t> positions;
    for (uint64_t p = 0; p < count; ++p) {
        if (clusters[p] < bound) {
            inside.push_back(clusters[p]);
            positions.push_back(p);
        }
    }
    ZvBitmap built;
    ret = built.Init(count);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "initialize bitmap object error");
        return ret;
    }
    if (!inside.empty()) {
        ZvBitmap walked;
        uint64_t walked_bits = 0;
        ret = ChainClusterBits(kChainStatus, diff, inside.data(), inside.size(), &walked, &walked_bits);
        if (ret != 0) {
            built.Destroy();
            return ret;
        }
        for (uint64_t k = 0; k < inside.size(); ++k) {
            if (walked.Test(k)) {
                built.Set(positions[k]);
            }
        }
        walked.Destroy();
    }
    *bitmap = built;
    return 0;
}

int ZStackDiskDriver::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    Entry e{fn, true, "", "", false, ""};
    if (open_state == VM_DISK_OPEN_BACKUP && (bitmap == nullptr || bit_count == nullptr)) {
        return 4;
    }
    return Serve(
        e, [&] { return WholeDiskBitmap(nullptr, bitmap, bit_count, fn); },
        [&] { return Rbd().DiskBitmap(nullptr, bitmap, bit_count); });
}

int ZStackDiskDriver::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;
    Entry e{fn, true, "", "", false, ""};
    if (open_state == VM_DISK_OPEN_BACKUP && (diff_identity.empty() || bitmap == nullptr || bit_count == nullptr)) {
        return 4;
    }
    return Serve(
        e, [&] { return WholeDiskBitmap(&diff_identity, bitmap, bit_count, fn); },
        [&] { return Rbd().DiskBitmap(&diff_identity, bitmap, bit_count); });
}

int ZStackDiskDriver::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                     uint64_t* bit_count) {
    const char* fn = __FUNCTION__;
    Entry e{fn, true, "", ZvLog::CreateLogStr(", array_count: %s", UNum(count)), false, ""};
    if (open_state == VM_DISK_OPEN_BACKUP &&
        (clusters == nullptr || count == 0 || bitmap == nullptr || bit_count == nullptr)) {
        return 4;
    }
    return Serve(
        e, [&] { return ListBits(nullptr, clusters, count, bitmap, bit_count, fn); },
        [&] { return Rbd().RunBitmap(nullptr, clusters, count, bitmap, bit_count); });
}

int ZStackDiskDriver::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity, const uint64_t* clusters,
                                                         uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;
    const std::string diff = VmDiskLogText(diff_identity);
    Entry e{fn, true, ZvLog::CreateLogStr(", diff: %s", diff),
            ZvLog::CreateLogStr(", array_count: %s, diff: %s", UNum(count), diff), false, ""};
    if (open_state == VM_DISK_OPEN_BACKUP &&
        (diff_identity.empty() || clusters == nullptr || count == 0 || bitmap == nullptr || bit_count == nullptr)) {
        return 4;
    }
    return Serve(
        e, [&] { return ListBits(&diff_identity, clusters, count, bitmap, bit_count, fn); },
        [&] { return Rbd().RunBitmap(&diff_identity, clusters, count, bitmap, bit_count); });
}

int ZStackDiskDriver::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    Entry e{__FUNCTION__, true, "", ZvLog::CreateLogStr(", cluster_num: %s", UNum(cluster_num)), false, ""};
    if (open_state == VM_DISK_OPEN_BACKUP && used == nullptr) {
        return 4;
    }
    return Serve(
        e, [&] { return ChainClusterUsed(kChainStatus, nullptr, cluster_num, used); },
        [&] { return Rbd().Used(nullptr, cluster_num, used); });
}

int ZStackDiskDriver::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                     int32_t* used) {
    const std::string diff = VmDiskLogText(diff_identity);
    Entry e{__FUNCTION__, true, ZvLog::CreateLogStr(", diff: %s", diff),
            ZvLog::CreateLogStr(", cluster_num: %s, diff_disk_identity: %s", UNum(cluster_num), diff), false, ""};
    if (open_state == VM_DISK_OPEN_BACKUP && (diff_identity.empty() || used == nullptr)) {
        return 4;
    }
    return Serve(
        e, [&] { return ChainClusterUsed(kChainStatus, &diff_identity, cluster_num, used); },
        [&] { return Rbd().Used(&diff_identity, cluster_num, used); });
}

int ZStackDiskDriver::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    Entry e{__FUNCTION__, true, "", ZvLog::CreateLogStr(", cluster_num: %s", UNum(cluster_num)), false, ""};
    return Serve(
        e, [&] { return ChainClusterData(cluster_num, data, length); },
        [&] { return Rbd().TypedClusterData(cluster_num, data, length); });
}

uint32_t ZStackDiskDriver::ClusterDataLength() {
    // RBD clusters are read straight into the answer, each 1 MiB.
    return ServesRbd() && open_state == VM_DISK_OPEN_BACKUP ? native_cluster_size : 0;
}

int ZStackDiskDriver::GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length) {
    if (!ServesRbd()) {
        return VmDiskDriverInterface::GetClusterDataInto(cluster_num, buf, capacity, length);
    }
    if (buf == nullptr || length == nullptr) {
        return 4;
    }
    Entry e{"GetClusterDataByNum", true, "", ZvLog::CreateLogStr(", cluster_num: %s", UNum(cluster_num)), false, ""};
    return Serve(
        e, [] { return 4; }, [&] { return Rbd().TypedClusterDataInto(cluster_num, buf, capacity, length); });
}

int ZStackDiskDriver::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    const char* fn = __FUNCTION__;
    if (item == nullptr) {
        return 4;
    }
    Entry e{fn, false, "", "", true,
            DiskText("get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s") +
                ZvLog::CreateLogStr(", cluster_num: %s", UNum(cluster_num))};
    return Serve(e, [&] {
        // The plain forms are reached without the base's open check.
        return ChainOpenOrLog(4, fn) ? ChainIndexItem(kChainStatus, nullptr, cluster_num, item) : 4;
    }, [&] {
        return ChainOpenOrLog(kOpenModeError, fn) ? Rbd().OneItem(nullptr, cluster_num, item) : kOpenModeError;
    });
}

int ZStackDiskDriver::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                          uint64_t* item_count) {
    const char* fn = __FUNCTION__;
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    Entry e{fn, false, "", "", true,
            DiskText("get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s") +
                ZvLog::CreateLogStr(", cluster_num: %s", UNum(count))};
    return Serve(e, [&] {
        return ChainOpenOrLog(4, fn) ? ChainIndexItems(kChainStatus, nullptr, clusters, count, items, item_count) : 4;
    }, [&] {
        return ChainOpenOrLog(kOpenModeError, fn) ? Rbd().RunItems(nullptr, clusters, count, items, item_count)
                                                  : kOpenModeError;
    });
}

int ZStackDiskDriver::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity, uint64_t cluster_num,
                                                             uint8_t* item) {
    const char* fn = __FUNCTION__;
    if (item == nullptr) {
        return 4;
    }
    Entry e{fn, false, "", "", true,
            DiskText("get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s") +
                ZvLog::CreateLogStr(", cluster_num: %s", UNum(cluster_num))};
    return Serve(e, [&] {
        return ChainOpenOrLog(kOpenModeError, fn) ? ChainIndexItem(kChainStatus, &diff_identity, cluster_num, item)
                                                  : kOpenModeError;
    }, [&] {
        return ChainOpenOrLog(kOpenModeError, fn) ? Rbd().OneItem(&diff_identity, cluster_num, item) : kOpenModeError;
    });
}

int ZStackDiskDriver::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                              const uint64_t* clusters, uint64_t count,
                                                              uint8_t** items, uint64_t* item_count) {
    const char* fn = __FUNCTION__;
    if (diff_identity.empty() || clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    Entry e{fn, false, "", "", true,
            DiskText("get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s") +
                ZvLog::CreateLogStr(", cluster_num_size: %s", UNum(count))};
    return Serve(e, [&] {
        return ChainOpenOrLog(kOpenModeError, fn)
                   ? ChainIndexItems(kChainStatus, &diff_identity, clusters, count, items, item_count)
                   : kOpenModeError;
    }, [&] {
        return ChainOpenOrLog(kOpenModeError, fn)
                   ? Rbd().RunItems(&diff_identity, clusters, count, items, item_count)
                   : kOpenModeError;
    });
}
