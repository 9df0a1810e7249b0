#include "disk_operator/winhong_disk_driver.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_lanfree_path.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_internal_snapshot_status.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/winhong_disk_driver";

const int kOpenModeError = 3673;
const int kStorageNotSupported = 3297;
const int kHeaderNotSupported = 3674;
const int kSizesDoNotDivide = 4368;
const int kClusterLengthInvalid = 3835;
const int kCephConfEmpty = 4931;
const int kBackingNotServed = 3201;  // what a query that reaches a missing backing layer answers
const char* const kWinhongCephDir = "/etc/backup_system/ceph/winhong_kvm";
const char* const kHostCephDir = "/etc/ceph";

const VmDiskEntryRules kEntryRules = {
    LOG_SOURCE,
    "disk open mode is invalid, vdi_uuid: %s, sr_uuid: %s, sr_type: %s, open_mode: %s",
    true,
    false,
    kStorageNotSupported,
    3825};

std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }

#define WH_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

}  // namespace

WinhongDiskDriver::WinhongDiskDriver()
    : snapshot_l1_table(nullptr), ceph_user("admin"), image_cluster_size_(0), image_size_(0) {}

WinhongDiskDriver::~WinhongDiskDriver() {}

const char* WinhongDiskDriver::ChainLogSource() const { return LOG_SOURCE; }

VmDiskDriverCapabilities WinhongDiskDriver::Capabilities() const {
    VmDiskDriverCapabilities c;
    c.internal_diff = true;
    c.write = true;
    return c;
}

bool WinhongDiskDriver::FileStorage() const {
    const int32_t st = open_params.storage_type;
    return st == VM_STORAGE_DIR || st == VM_STORAGE_NETFS || st == VM_STORAGE_FS;
}

bool WinhongDiskDriver::CephStorage() const { return open_params.storage_type == VM_STORAGE_RBD; }

// ---- open and close ----

int WinhongDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    if (current_operator != nullptr || open_state != VM_DISK_OPEN_CLOSED) {
        return 3667;  // one open per driver
    }
    open_params = params;
    native_cluster_size = params.cluster_size;
    close_status_ = 0;
    int ret = InitStorageConnector();
    if (ret != 0) {
        WH_LOG(ret, "intialize storage connector error.");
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
            ret = kOpenModeError;
            WH_LOG(ret, "open_flag not support, _open_flag: %s", Num(open_params.open_flag));
            break;
    }
    if (ret != 0) {
        WH_LOG(ret, "open disk error, disk: %s", params.disk_identity);
        CloseVirtualDisk();
        close_status_ = 0;  // a failed open's own clean-up is no close
    }
    return ret;
}

int WinhongDiskDriver::InitStorageConnector() {
    const int32_t st = open_params.storage_type;
    if (st == VM_STORAGE_RBD) {
        return InitCephOperator();
    }
    // Whatever the disk type says, the image is qcow2.
    VmSingleDiskOperatorInterface* op = new (std::nothrow) VmQcowSingleDiskOperator();
    if (op == nullptr) {
        WH_LOG(6, "create disk object error, disk_identity: %s, storage_identity: %s, type: %s",
               open_params.disk_identity, open_params.storage_identity, Num(st));
        return 6;
    }
    if (op->Init(&file_connector, native_cluster_size) != 0) {
        WH_LOG(6, "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, cluster_size: %s",
               open_params.disk_identity, open_params.storage_identity, Num(st),
               Num(native_cluster_size));
        op->Destroy();
        delete op;
        return 6;
    }
    current_operator = op;
    return 0;
}

int WinhongDiskDriver::GetCephConnInfo() {
    VmCephSearchRules rules;
    rules.folders = {kWinhongCephDir, kHostCephDir};
    rules.every_conf = true;
    // The storage the request names is the cluster: its image, never a namesake elsewhere.
    rules.choose_cluster = true;
    rules.cluster = open_params.storage_identity;
    rules.unknown_cluster_code = kCephConfEmpty;
    rules.missing_level = 0;
    // Neither folder: an unreadable one counts as empty.
    rules.no_folder_code = kCephConfEmpty;
    rules.no_conf_code = kCephConfEmpty;
    rules.no_conf_text = "the ceph conf is empty";
    rules.log_source = LOG_SOURCE;
    int ret = VmCephClientSearch::Find(rules, &ceph_conf_keyrings, &ceph_conf_dir, __FUNCTION__);
    if (ret == kCephConfEmpty && ceph_conf_dir.empty()) {
        WH_LOG(ret, "the ceph conf is empty");
    }
    return ret;
}

int WinhongDiskDriver::InitCephOperator() {
    const std::string& disk = open_params.disk_identity;
    const std::string& storage = open_params.storage_identity;
    const std::string type = Num(open_params.storage_type);
    int ret = GetCephConnInfo();
    if (ret != 0) {
        WH_LOG(ret, "get ceph conn info error, disk_identity: %s, storage_identity: %s", disk, storage);
        return ret;
    }
    ret = VmCephClientSearch::Connect(
        &ceph_connector, connector_params, ceph_user, ceph_conf_keyrings,
        [&](int code, const std::string& conf, const std::string& keyring) {
            ZV_LOG_AS("InitStorageConnector", ZV_LOG_ERROR, code,
                      "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s, user: %s, path1: %s, "
                      "path2: %s",
                      disk, storage, ZvLogPiece(type), ZvLogPiece(ceph_user), conf, keyring);
        });
    if (ret != 0) {
        WH_LOG(ret, "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s", disk, storage, type);
        return ret;
    }
    VmSingleDiskOperatorInterface* op = new (std::nothrow) VmCephSingleDiskOperator();
    if (op == nullptr) {
        WH_LOG(6, "create disk object error, disk_identity: %s, storage_identity: %s, type: %s", disk, storage, type);
        ceph_connector.Destroy();
        return 6;
    }
    ret = op->Init(&ceph_connector, native_cluster_size);
    if (ret != 0) {
        WH_LOG(ret, "initialize current disk operator error, disk_identity: %s, snapshot_id: %s", disk,
               open_params.snapshot_id);
        op->Destroy();
        delete op;
        // The connection reference is this driver's alone: nothing else releases it.
        ceph_connector.Destroy();
        return ret;
    }
    current_operator = op;
    return 0;
}

int WinhongDiskDriver::OpenImageFile(int mode) {
    // Nothing is read from, or written into, a storage this driver does not open.
    if (!FileStorage()) {
        WH_LOG(kStorageNotSupported, "not support current storage pool, storage pool type: %s",
               Num(open_params.storage_type));
        return kStorageNotSupported;
    }
    int ret = VmUseLanfreePath(&open_params, LOG_SOURCE);
    if (ret != 0) {
        return ret;
    }
    ret = current_operator->OpenVdisk(open_params.disk_identity, mode);
    if (ret != 0) {
        WH_LOG(ret, "open vdisk error, disk_identity: %s, storage_identity: %s, storage_type: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type));
    }
    return ret;
}

int WinhongDiskDriver::OpenForBackup() {
    open_state = VM_DISK_OPEN_BACKUP;
    if (open_params.disk_identity.empty()) {
        return 4;
    }
    if (CephStorage()) {
        // The RBD image is read in clusters of the request's size; it cannot be cut into none.
        if (native_cluster_size == 0) {
            WH_LOG(4, "cluster size is invalid, disk_identity: %s, cluster_size: 0",
                   open_params.disk_identity);
            return 4;
        }
        int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, 1, open_params.snapshot_name);
        if (ret != 0) {
            WH_LOG(ret,
                   "open vdisk's snapshot error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                   "snapshot_name: %s",
                   open_params.disk_identity, open_params.storage_identity,
                   Num(open_params.storage_type), open_params.snapshot_name);
            return ret;
        }
        min_chain_cluster_size = native_cluster_size;
        return 0;
    }
    int ret = OpenImageFile(1);
    if (ret == 0) {
        ret = RefuseBackingFile();
    }
    if (ret != 0) {
        return ret;
    }
    // Switches the operator's lookups to the snapshot's table: the backup reads the snapshot.
    VmGetInternalSnapL1TableReq req;
    req.snapshot_name = open_params.snapshot_name;
    req.snapshot_id = "";
    ret = current_operator->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &snapshot_l1_table);
    if (ret != 0) {
        WH_LOG(ret, "get internal snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
               open_params.snapshot_name, open_params.snapshot_id);
    } else {
        ret = TakeClusterSizes();
    }
    ZvUtil::Free(snapshot_l1_table);
    snapshot_l1_table = nullptr;
    return ret;
}

// This driver reads one image and no chain under it: an image that names a backing file would
// fail at its first query, so it is refused here, naming the file.
int WinhongDiskDriver::RefuseBackingFile() {
    std::string backing;
    int ret = VmDiskMetaOf<VM_DISK_META_BACKING_IDENTITY>(current_operator, &backing);
    if (ret == 0 && !backing.empty()) {
        ret = kBackingNotServed;
        WH_LOG(ret, "image has a backing file, which is not served, disk_identity: %s, backing_file: %s",
               open_params.disk_identity, backing);
    } else if (ret != 0) {
        WH_LOG(ret, "get backing file error, disk_identity: %s", open_params.disk_identity);
    }
    return ret;
}

int WinhongDiskDriver::TakeClusterSizes() {
    int ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &image_cluster_size_);
    if (ret == 0) {
        ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, &image_size_);
    }
    if (ret != 0) {
        WH_LOG(ret, "get cluster size error");
        return ret;
    }
    // A qcow2 disk is counted in the image's clusters; any other disk type keeps the size the
    // backup server counts its bits in, which must cut the image's clusters evenly.
    if (open_params.disk_type == VM_DISK_TYPE_QCOW2) {
        native_cluster_size = image_cluster_size_;
    }
    const uint32_t native = native_cluster_size;
    const uint32_t image = image_cluster_size_;
    if (native == 0) {
        WH_LOG(4, "cluster size is invalid, disk_identity: %s, cluster_size: 0",
               open_params.disk_identity);
        return 4;
    }
    if ((native > image && native % image != 0) || (native < image && image % native != 0)) {
        WH_LOG(kSizesDoNotDivide,
               "request cluster size unable divided by original cluster size, cluster_size: %s, "
               "image_cluster_size: %s",
               Num(native), Num(image));
        return kSizesDoNotDivide;
    }
    min_chain_cluster_size = native < image ? native : image;
    return 0;
}

int WinhongDiskDriver::OpenForRecovery() {
    open_state = VM_DISK_OPEN_RECOVERY;
    if (open_params.disk_identity.empty()) {
        return 4;
    }
    if (CephStorage()) {
        int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, 3, "");
        if (ret != 0) {
            WH_LOG(ret, "open vdisk for recovery error, disk_identity: %s, storage_identity: %s, storage_type: %s",
                   open_params.disk_identity, open_params.storage_identity,
                   Num(open_params.storage_type));
        }
        return ret;
    }
    return OpenImageFile(3);
}

void WinhongDiskDriver::CloseVirtualDisk() {
    ZvUtil::Free(snapshot_l1_table);
    snapshot_l1_table = nullptr;
    rbd_ahead_.Forget();
    if (current_operator == nullptr) {
        return;
    }
    // A flush that fails here loses recovered data: keep its code for the close answer. An
    // operator that open mode 3 set up was never opened and has nothing to flush.
    int closed = current_operator->CloseVdisk();
    close_status_ = open_state != VM_DISK_OPEN_CLOSED ? closed : 0;
    file_connector.Destroy();
    if (CephStorage()) {
        ceph_connector.Destroy();  // this driver's use of the shared cluster connection
    }
    current_operator->Destroy();
    delete current_operator;
    current_operator = nullptr;
    ForgetChainReadCache();
    open_state = VM_DISK_OPEN_CLOSED;
}

int WinhongDiskDriver::GetDiskHeader(void* header) {
    if (header == nullptr) {
        return 4;
    }
    if (open_params.disk_type != VM_DISK_TYPE_QCOW2) {
        WH_LOG(kHeaderNotSupported, "raw disk not support the operation that gets header.");
        return kHeaderNotSupported;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        WH_LOG(ret, "get qcow2 disk header error, disk_identity: %s, storage_identity: %s, storage_type: %s",
               open_params.disk_identity, open_params.storage_identity,
               Num(open_params.storage_type));
    }
    return ret;
}

// ---- digests, byte ranges, writes ----

bool WinhongDiskDriver::OpenForBackupOrLog(const char* function) {
    return VmDiskEntryOpenForBackup(kEntryRules, open_params, open_state, current_operator != nullptr, function);
}

int WinhongDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (md5 == nullptr) {
        return 4;
    }
    int ret = 0;
    if (CephStorage()) {
        char* data = nullptr;
        ret = ReadRbdCluster(cluster_num, &data);
        if (ret == 0) {
            *md5 = ZvUtil::Md5(data, static_cast<int>(native_cluster_size));
            ZvUtil::Free(data);
        }
    } else {
        ret = ChainClusterMd5(cluster_num, md5);
    }
    if (ret != 0) {
        WH_LOG(ret, "get cluster data by number error.");
    }
    return ret;
}

int WinhongDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (len == 0 || buf == nullptr) {
        return 4;
    }
    return CephStorage() ? RbdMappedData(offset, len, buf) : ChainMappedData(offset, len, buf);
}

int WinhongDiskDriver::ReadRbdCluster(uint64_t cluster_num, char** data) {
    uint32_t length = 0;
    int ret = GetClusterDataByNum(cluster_num, data, &length);
    if (ret == 0 && length != native_cluster_size) {
        ZvUtil::Free(*data);
        *data = nullptr;
        ret = kClusterLengthInvalid;
        WH_LOG(ret,
               "block length is invalid, block_num: %s, disk_id: %s, storage_id: %s, storage_type: %s, "
               "real_block_len: %s",
               ZvUtil::NumToStr(cluster_num), open_params.disk_identity,
               open_params.storage_identity, Num(open_params.storage_type), Num(length));
    } else if (ret != 0) {
        WH_LOG(ret,
               "get cluster data by number error, block_num: %s, disk_id: %s, storage_id: %s, storage_type: %s, "
               "real_block_len: %s",
               ZvUtil::NumToStr(cluster_num), open_params.disk_identity,
               open_params.storage_identity, Num(open_params.storage_type), Num(length));
    }
    return ret;
}

int WinhongDiskDriver::RbdMappedData(uint64_t offset, uint32_t len, char* buf) {
    const uint64_t native = native_cluster_size;
    if (native == 0) {
        return 4;
    }
    if (Rbd(__FUNCTION__).ReadAhead(offset, len, buf)) {
        return 0;
    }
    for (uint64_t done = 0; done < len;) {
        const uint64_t at = offset + done;
        const uint64_t inside = at % native;
        const uint64_t take = native - inside < len - done ? native - inside : len - done;
        char* data = nullptr;
        int ret = ReadRbdCluster(at / native, &data);
        if (ret != 0) {
            return ret;
        }
        memcpy(buf + done, data + inside, take);
        ZvUtil::Free(data);
        done += take;
    }
    return 0;
}

void WinhongDiskDriver::WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) {
    if (CephStorage()) {
        Rbd(__FUNCTION__).Follow(request_size == 0 ? native_cluster_size : request_size, clusters, count);
    }
}

int WinhongDiskDriver::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (current_operator == nullptr) {
        return 3668;
    }
    if (data == nullptr && len != 0) {
        return 4;
    }
    rbd_ahead_.Forget();
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        WH_LOG(ret, "write raw data error, data_len: %s, offset: %s", Num(len), ZvUtil::NumToStr(offset));
    }
    return ret;
}

// ---- changes against an internal snapshot ----

int WinhongDiskDriver::SnapshotStatusOf(const std::string& diff, uint64_t n, uint8_t* result) {
    const uint64_t native = native_cluster_size;
    const uint64_t image = image_cluster_size_;
    uint64_t first = n * native / image;
    uint64_t count = native > image ? native / image : 1;
    // Image clusters past the virtual end hold nothing in either table.
    const uint64_t image_count = (image_size_ + image - 1) / image;
    if (first >= image_count) {
        *result = VmDiskChainWalker::kUnchanged;
        return 0;
    }
    count = first + count > image_count ? image_count - first : count;
    std::vector<uint8_t> parts(count);
    int ret =
        VmInternalSnapshotStatus(current_operator, diff, nullptr, first, count, parts.data(), LOG_SOURCE, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    *result = VmDiskChainWalker::kUnchanged;
    for (uint8_t part : parts) {
        if (part != VmDiskChainWalker::kUnchanged) {
            *result = VmDiskChainWalker::kAllocated;
        }
    }
    return 0;
}

int WinhongDiskDriver::BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                                   uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind) {
    if (source != kSnapshotStatus || diff == nullptr) {
        return VmDiskDriverInterface::BlockStatus(source, diff, clusters, first, count, results, kind);
    }
    if (native_cluster_size == image_cluster_size_) {
        return VmInternalSnapshotStatus(current_operator, *diff, clusters, first, count, results, LOG_SOURCE,
                                        __FUNCTION__);
    }
    if (native_cluster_size == 0 || image_cluster_size_ == 0 || results == nullptr) {
        return 4;
    }
    for (uint64_t p = 0; p < count; ++p) {
        const uint64_t n = clusters != nullptr ? clusters[p] : first + p;
        if (n > UINT64_MAX / native_cluster_size) {
            return 4;
        }
        int ret = SnapshotStatusOf(*diff, n, &results[p]);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// ---- the image-file back ends ----

int WinhongDiskDriver::BitmapDiskSize(uint64_t* size) {
    if (!(CephStorage())) {
        return VmDiskDriverInterface::BitmapDiskSize(size);
    }
    return current_operator == nullptr ? 3668 : VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(current_operator, size);
}

int WinhongDiskDriver::VirtualSize(uint64_t* size, const char* function) {
    int ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, size);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get virtual disk size error, disk_identity: %s",
                  open_params.disk_identity);
    }
    return ret;
}

int WinhongDiskDriver::GetDiskBitmapInOther(ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (bitmap == nullptr || bit_count == nullptr || native_cluster_size == 0) {
        return 4;
    }
    uint64_t size = 0;
    int ret = VirtualSize(&size, __FUNCTION__);
    return ret != 0 ? ret : ChainDiskBitmap(size, kChainStatus, nullptr, bitmap, bit_count);
}

int WinhongDiskDriver::GetDiffDiskBitmapInOther(const std::string& diff, ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff.empty() || bitmap == nullptr || bit_count == nullptr || native_cluster_size == 0) {
        return 4;
    }
    uint64_t size = 0;
    int ret = VirtualSize(&size, __FUNCTION__);
    return ret != 0 ? ret : ChainDiskBitmap(size, kSnapshotStatus, &diff, bitmap, bit_count);
}

int WinhongDiskDriver::GetClusterBitByClusterNumArrayInOther(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                             uint64_t* bit_count) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (clusters == nullptr || count == 0 || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return ChainClusterBits(kChainStatus, nullptr, clusters, count, bitmap, bit_count);
}

int WinhongDiskDriver::GetDiffClusterBitByClusterNumArrayInOther(const std::string& diff, const uint64_t* clusters,
                                                                 uint64_t count, ZvBitmap* bitmap,
                                                                 uint64_t* bit_count) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (clusters == nullptr || count == 0 || bitmap == nullptr || bit_count == nullptr || diff.empty()) {
        return 4;
    }
    return ChainClusterBits(kSnapshotStatus, &diff, clusters, count, bitmap, bit_count);
}

int WinhongDiskDriver::GetClusterUsedByClusterNumInOther(uint64_t cluster_num, int32_t* used) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (used == nullptr) {
        return 4;
    }
    return ChainClusterUsed(kChainStatus, nullptr, cluster_num, used);
}

int WinhongDiskDriver::GetDiffClusterUsedByClusterNumInOther(const std::string& diff, uint64_t cluster_num,
                                                             int32_t* used) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (used == nullptr || diff.empty()) {
        return 4;
    }
    return ChainClusterUsed(kSnapshotStatus, &diff, cluster_num, used);
}

int WinhongDiskDriver::GetClusterDataByNumInOther(uint64_t cluster_num, char** data, uint32_t* length) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    return ChainClusterData(cluster_num, data, length);
}

int WinhongDiskDriver::GetOneDiskClusterIndexInternalInOther(uint64_t cluster_num, uint8_t* item) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (item == nullptr) {
        return 4;
    }
    return ChainIndexItem(kChainStatus, nullptr, cluster_num, item);
}

int WinhongDiskDriver::GetMutiDiskClusterIndexInternalInOther(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                              uint64_t* item_count) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    return ChainIndexItems(kChainStatus, nullptr, clusters, count, items, item_count);
}

int WinhongDiskDriver::GetOneDiffDiskClusterIndexInternalInOther(const std::string& diff, uint64_t cluster_num,
                                                                 uint8_t* item) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff.empty() || item == nullptr) {
        return 4;
    }
    return ChainIndexItem(kSnapshotStatus, &diff, cluster_num, item);
}

int WinhongDiskDriver::GetMutiDiffDiskClusterIndexInternalInOther(const std::string& diff, const uint64_t* clusters,
                                                                  uint64_t count, uint8_t** items,
                                                                  uint64_t* item_count) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff.empty() || clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    return ChainIndexItems(kSnapshotStatus, &diff, clusters, count, items, item_count);
}

// ---- query entry points ----

int WinhongDiskDriver::Serve(const char* function, VmDiskEntryKind kind, uint64_t value, bool arguments_ok,
                             const std::function<int()>& file, const std::function<int()>& rbd) {
    const std::function<int()>* backend = FileStorage() ? &file : CephStorage() ? &rbd : nullptr;
    return VmDiskServeEntry(kEntryRules, open_params, open_state, current_operator != nullptr, function, kind, value,
                            arguments_ok, backend);
}

int WinhongDiskDriver::UsedOnRbd(int32_t* used) {
    *used = 1;  // an RBD cluster is always counted used
    return 0;
}

int WinhongDiskDriver::InCeph(const char* function, const std::function<int(VmRbdQueries&)>& query) {
    // Index-item queries reach here whatever the open: only a backup open is read.
    if (!OpenForBackupOrLog(function)) {
        return kOpenModeError;
    }
    VmRbdQueries q = Rbd(function);
    return query(q);
}

VmRbdQueries WinhongDiskDriver::Rbd(const char* function) {
    return VmRbdQueries(current_operator, native_cluster_size,
                        [this, function](const VmRbdFailure& f) { ReportRbdFailure(function, f); }, RbdAhead());
}

VmRbdReadAhead* WinhongDiskDriver::RbdAhead() {
    const bool at_snapshot = open_state == VM_DISK_OPEN_BACKUP && !open_params.snapshot_name.empty();
    return at_snapshot && CephStorage() ? &rbd_ahead_ : nullptr;
}

void WinhongDiskDriver::ReportRbdFailure(const char* function, const VmRbdFailure& f) {
    auto log = [&](const std::string& text, auto... values) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, f.code, text.c_str(), ZvLogPiece(values)...);
    };
    const std::string disk = VmDiskLogText(open_params.disk_identity);
    const std::string errno_text = "errno: " + Num(f.saved_errno) + ",";
    const std::string address = ZvUtil::ValueToAddress(f.buffer);
    if (f.step == VmRbdStep::kSize) {
        log("get virtual disk size error, disk_identity: %s", disk);
    } else if (f.step == VmRbdStep::kBitmapInit) {
        log("initialize bitmap object error.");
    } else if (f.query == VmRbdQuery::kDiskBitmap && f.diff != nullptr) {
        log("get vdisk mapped cluster bitmap, ele_num: %s, size: %s, disk_identity: %s, diff: %s",
            ZvUtil::NumToStr(f.count), ZvUtil::NumToStr(f.image_size), disk, VmDiskLogText(*f.diff));
    } else if (f.query == VmRbdQuery::kDiskBitmap) {
        log("get vdisk mapped cluster bitmap, ele_num: %s, size: %s, disk_identity: %s", ZvUtil::NumToStr(f.count),
            ZvUtil::NumToStr(f.image_size), disk);
    } else if (f.query == VmRbdQuery::kRunBitmap) {
        log("get vdisk mapped cluster bitmap, ele_num: %s, disk_identity: %s", ZvUtil::NumToStr(f.count), disk);
    } else if (f.query == VmRbdQuery::kClusterData && f.step == VmRbdStep::kAllocate) {
        log("allocate the cluster data buffer error.");
    } else if (f.query == VmRbdQuery::kClusterData) {
        log(errno_text + "get data error, offset: %s, size: %s, disk_identity: %s, ptr: %s", ZvUtil::NumToStr(f.offset),
            Num(f.length), disk, address);
    } else if (f.query == VmRbdQuery::kOneItem && f.diff != nullptr) {
        log("get ceph rbd cluster feature by number, number: %s, len: %s, diff_id: %s", ZvUtil::NumToStr(f.first),
            Num(native_cluster_size), VmDiskLogText(*f.diff));
    } else if (f.query == VmRbdQuery::kOneItem) {
        log("get ceph rbd cluster feature by number, number: %s, len: %s", ZvUtil::NumToStr(f.first),
            Num(native_cluster_size));
    } else if (f.query == VmRbdQuery::kRunItems && f.step == VmRbdStep::kAllocate) {
        log(errno_text + "allocated the feature_array buffer error, size: %s", ZvUtil::NumToStr(f.count));
    } else if (f.query == VmRbdQuery::kRunItems) {
        log(errno_text +
                "get ceph rbd cluster feature list by start cluster number, start_num: %s, array_num: %s, "
                "ptr: %s",
            ZvUtil::NumToStr(f.first), ZvUtil::NumToStr(f.count), address);
    }
}

int WinhongDiskDriver::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0, bitmap != nullptr && bit_count != nullptr,
        [&] { return GetDiskBitmapInOther(bitmap, bit_count); },
        [&] {
            return InCeph("GetDiskBitmapInCeph",
                          [&](VmRbdQueries& q) { return q.DiskBitmap(nullptr, bitmap, bit_count); });
        });
}

int WinhongDiskDriver::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0, !diff_identity.empty() && bitmap != nullptr && bit_count != nullptr,
        [&] { return GetDiffDiskBitmapInOther(diff_identity, bitmap, bit_count); },
        [&] {
            return InCeph("GetDiffDiskBitmapInCeph",
                          [&](VmRbdQueries& q) { return q.DiskBitmap(&diff_identity, bitmap, bit_count); });
        });
}

int WinhongDiskDriver::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                      uint64_t* bit_count) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0, clusters != nullptr && count != 0 && bitmap != nullptr && bit_count != nullptr,
        [&] { return GetClusterBitByClusterNumArrayInOther(clusters, count, bitmap, bit_count); },
        [&] {
            return InCeph("GetClusterBitByClusterNumArrayInCeph",
                          [&](VmRbdQueries& q) { return q.RunBitmap(nullptr, clusters, count, bitmap, bit_count); });
        });
}

int WinhongDiskDriver::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity, const uint64_t* clusters,
                                                          uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0,
        !diff_identity.empty() && clusters != nullptr && count != 0 && bitmap != nullptr && bit_count != nullptr,
        [&] { return GetDiffClusterBitByClusterNumArrayInOther(diff_identity, clusters, count, bitmap, bit_count); },
        [&] {
            return InCeph("GetDiffClusterBitByClusterNumArrayInCeph", [&](VmRbdQueries& q) {
                return q.RunBitmap(&diff_identity, clusters, count, bitmap, bit_count);
            });
        });
}

int WinhongDiskDriver::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0, used != nullptr,
        [&] { return GetClusterUsedByClusterNumInOther(cluster_num, used); }, [&] { return UsedOnRbd(used); });
}

int WinhongDiskDriver::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                      int32_t* used) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0, !diff_identity.empty() && used != nullptr,
        [&] { return GetDiffClusterUsedByClusterNumInOther(diff_identity, cluster_num, used); },
        [&] { return UsedOnRbd(used); });
}

int WinhongDiskDriver::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    return Serve(
        __FUNCTION__, kVmEntryBitmap, 0, data != nullptr && length != nullptr,
        [&] { return GetClusterDataByNumInOther(cluster_num, data, length); },
        [&] {
            return InCeph("GetClusterDataByNumInCeph",
                          [&](VmRbdQueries& q) { return q.ClusterData(cluster_num, data, length); });
        });
}

uint32_t WinhongDiskDriver::ClusterDataLength() {
    // RBD clusters are read straight into the answer, each of the open's cluster size.
    return open_state == VM_DISK_OPEN_BACKUP && CephStorage() ? native_cluster_size : 0;
}

int WinhongDiskDriver::GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length) {
    if (!CephStorage()) {
        return VmDiskDriverInterface::GetClusterDataInto(cluster_num, buf, capacity, length);
    }
    return Serve(
        "GetClusterDataByNum", kVmEntryBitmap, 0, buf != nullptr && length != nullptr, [] { return 4; },
        [&] {
            return InCeph("GetClusterDataByNumInCeph",
                          [&](VmRbdQueries& q) { return q.ClusterDataInto(cluster_num, buf, capacity, length); });
        });
}

int WinhongDiskDriver::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    return Serve(
        __FUNCTION__, kVmEntryOneItem, cluster_num, item != nullptr,
        [&] { return GetOneDiskClusterIndexInternalInOther(cluster_num, item); },
        [&] {
            return InCeph("GetOneDiskClusterIndexInternalInCeph",
                          [&](VmRbdQueries& q) { return q.OneItem(nullptr, cluster_num, item); });
        });
}

int WinhongDiskDriver::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                           uint64_t* item_count) {
    return Serve(
        __FUNCTION__, kVmEntryMultiItem, count,
        clusters != nullptr && count != 0 && items != nullptr && item_count != nullptr,
        [&] { return GetMutiDiskClusterIndexInternalInOther(clusters, count, items, item_count); },
        [&] {
            return InCeph("GetMutiDiskClusterIndexInternalInCeph",
                          [&](VmRbdQueries& q) { return q.RunItems(nullptr, clusters, count, items, item_count); });
        });
}

int WinhongDiskDriver::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity, uint64_t cluster_num,
                                                              uint8_t* item) {
    return Serve(
        __FUNCTION__, kVmEntryMultiItem, cluster_num, item != nullptr,
        [&] { return GetOneDiffDiskClusterIndexInternalInOther(diff_identity, cluster_num, item); },
        [&] {
            return InCeph("GetOneDiffDiskClusterIndexInternalInCeph",
                          [&](VmRbdQueries& q) { return q.OneItem(&diff_identity, cluster_num, item); });
        });
}

int WinhongDiskDriver::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                               const uint64_t* clusters, uint64_t count,
                                                               uint8_t** items, uint64_t* item_count) {
    return Serve(
        __FUNCTION__, kVmEntryMultiDiffItem, count,
        !diff_identity.empty() && clusters != nullptr && count != 0 && items != nullptr && item_count != nullptr,
        [&] { return GetMutiDiffDiskClusterIndexInternalInOther(diff_identity, clusters, count, items, item_count); },
        [&] {
            return InCeph("GetMutiDiffDiskClusterIndexInternalInCeph", [&](VmRbdQueries& q) {
                return q.RunItems(&diff_identity, clusters, count, items, item_count);
            });
        });
}
