#include "disk_operator/proxmox_disk_driver.h"

#include <cstring>
#include <new>

#include "disk_operator/vm_disk_entry_points.h"
#include "disk_operator/vm_disk_lanfree_path.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_internal_snapshot_status.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/proxmox_disk_driver";

const int kOpenModeError = 3673;
const int kStorageNotSupported = 3297;
const int kItemStorageNotSupported = 3825;
const int kHeaderNotSupported = 3674;

std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }

// Arguments are checked before the open state, by each entry point.
const VmDiskEntryRules kEntryRules = {
    LOG_SOURCE,
    "disk open mode is invalid, disk_identity: %s, storage_identity: %s, storage_type: %s, open_mode: %s",
    false, true, kStorageNotSupported, kItemStorageNotSupported};

#define PVE_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

}  // namespace

ProxmoxDiskDriver::ProxmoxDiskDriver()
    : operator_open_mode(0), ceph_user("admin"), top_header(), snapshot_l1_table(nullptr) {
    memset(&top_header, 0, sizeof(top_header));
}

ProxmoxDiskDriver::~ProxmoxDiskDriver() {}

const char* ProxmoxDiskDriver::ChainLogSource() const { return LOG_SOURCE; }

VmDiskDriverCapabilities ProxmoxDiskDriver::Capabilities() const {
    VmDiskDriverCapabilities c;
    c.internal_diff = true;
    c.external_diff = true;
    c.write = true;
    return c;
}

// ---- open and close ----

int ProxmoxDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    if (current_operator != nullptr || open_state != VM_DISK_OPEN_CLOSED) {
        return 3667;  // one open per driver
    }
    open_params = params;
    native_cluster_size = params.cluster_size;
    close_status_ = 0;
    ceph_conf_dir = "/etc/pve/ceph";
    lv_lock_dir = "/etc/backup_system/proxmox-lvm-status-lock/";
    int ret = InitStorageConnector();
    if (ret != 0) {
        PVE_LOG(ret, "init storage connector error");
        return ret;
    }
    switch (open_params.open_flag) {
        case VM_DISK_OPEN_BACKUP:
            ret = OpenDiskForBackupOrRecovery(true);
            break;
        case VM_DISK_OPEN_RECOVERY:
            ret = OpenDiskForBackupOrRecovery(false);
            break;
        case VM_DISK_OPEN_READ:
            return 0;
        default:
            ret = kOpenModeError;
            PVE_LOG(ret, "open_flag not support, _open_flag: %s", Num(open_params.open_flag));
            break;
    }
    if (ret != 0) {
        PVE_LOG(ret, "open disk error, disk: %s", params.disk_identity);
        CloseVirtualDisk();
        close_status_ = 0;  // a failed open's own clean-up is no close
    }
    return ret;
}

int ProxmoxDiskDriver::InitStorageConnector() {
    const int32_t st = open_params.storage_type;
    const int32_t dt = open_params.disk_type;
    if (st == VM_STORAGE_RBD) {
        return InitCephConnector();
    }
    VmSingleDiskOperatorInterface* op = nullptr;
    if (dt == VM_DISK_TYPE_QCOW || dt == VM_DISK_TYPE_QCOW2) {
        op = new (std::nothrow) VmQcowSingleDiskOperator();
    } else if (dt == VM_DISK_TYPE_RAW) {
        op = new (std::nothrow) VmRawSingleDiskOperator();
    } else {
        PVE_LOG(kStorageNotSupported, "not support current storage pool or disk type, storage pool type: %s, disk_type: %s",
                Num(st), Num(dt));
        return kStorageNotSupported;
    }
    if (op == nullptr) {
        PVE_LOG(6, "create disk object error, disk_identity: %s, storage_identity: %s, type: %s",
                open_params.disk_identity, open_params.storage_identity, Num(st));
        return 6;
    }
    if (op->Init(&file_connector, native_cluster_size) != 0) {
        PVE_LOG(6, "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, cluster_size: %s",
                open_params.disk_identity, open_params.storage_identity, Num(st),
                Num(native_cluster_size));
        op->Destroy();
        delete op;
        return 6;
    }
    current_operator = op;
    return 0;
}

int ProxmoxDiskDriver::OpenDiskForBackupOrRecovery(bool backup) {
    if (open_params.disk_identity.empty()) {
        return 4;
    }
    open_state = backup ? VM_DISK_OPEN_BACKUP : VM_DISK_OPEN_RECOVERY;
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
            PVE_LOG(kStorageNotSupported, "not support current storage pool, storage pool type: %s",
                    Num(open_params.storage_type));
            return kStorageNotSupported;
    }
}

int ProxmoxDiskDriver::HandleOpenDisk() {
    int ret = VmUseLanfreePath(&open_params, LOG_SOURCE);
    if (ret != 0) {
        return ret;
    }
    const std::string& path = open_params.disk_identity;
    ret = OpenControlLvm(path);
    if (ret != 0) {
        PVE_LOG(ret, "active the disk error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                "snapshot_name: %s",
                path, open_params.storage_identity, Num(open_params.storage_type),
                open_params.snapshot_name);
        return ret;
    }
    if (IsLvm()) {
        top_lv_path_ = path;
    }
    const bool qcow = open_params.disk_type == VM_DISK_TYPE_QCOW || open_params.disk_type == VM_DISK_TYPE_QCOW2;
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
        PVE_LOG(ret, "open snapshot disk error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                "snapshot_name: %s",
                path, open_params.storage_identity, Num(open_params.storage_type),
                open_params.snapshot_name);
        return ret;
    }
    min_chain_cluster_size = native_cluster_size;
    return 0;
}

int ProxmoxDiskDriver::OpenQcowSnapshotDisk() {
    const std::string& path = open_params.disk_identity;
    int ret = current_operator->OpenVdisk(path, operator_open_mode);
    if (ret != 0) {
        PVE_LOG(ret, "open vdisk's snapshot error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                "snapshot_name: %s",
                path, open_params.storage_identity, Num(open_params.storage_type),
                open_params.snapshot_name);
        return ret;
    }
    ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, &top_header);
    if (ret != 0) {
        PVE_LOG(ret, "get virtual disk header error");
        return ret;
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        // Switches the operator's active table to the snapshot's: the backup reads the snapshot.
        VmGetInternalSnapL1TableReq req;
        req.snapshot_name = open_params.snapshot_name;
        req.snapshot_id = open_params.snapshot_id;
        ret = current_operator->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &snapshot_l1_table);
        if (ret != 0) {
            PVE_LOG(ret, "get internal snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
                    open_params.snapshot_name, open_params.snapshot_id);
        }
    } else if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        ret = VmDiskMetaOf<VM_DISK_META_L1_TABLE>(current_operator, &snapshot_l1_table);
        if (ret != 0) {
            PVE_LOG(ret, "get external snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
                    open_params.snapshot_name, open_params.snapshot_id);
        }
    } else {
        PVE_LOG(1, "not support current snapshot type, snapshot type: %s", Num(open_params.snapshot_type));
        return 1;
    }
    if (ret == 0) {
        ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &native_cluster_size);
        if (ret != 0) {
            PVE_LOG(ret, "get cluster size error");
        }
    }
    if (ret == 0) {
        min_chain_cluster_size = native_cluster_size;
        if (top_header.backing_file_offset != 0) {
            ret = OpenBackupChains();
            if (ret != 0) {
                PVE_LOG(ret, "open disk chains error");
            }
        }
    }
    if (ret != 0) {
        ZvUtil::Free(snapshot_l1_table);
        snapshot_l1_table = nullptr;
    }
    return ret;
}

int ProxmoxDiskDriver::OpenBackupChains() {
    int ret = chain_.Build(current_operator, open_params.disk_identity, this, &chain_operators, LOG_SOURCE);
    if (ret == 0) {
        uint32_t least = chain_.MinClusterSize();
        if (least != 0 && least < min_chain_cluster_size) {
            min_chain_cluster_size = least;
        }
    }
    return ret;
}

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
    const bool raw = format == VM_BACKING_DISK_RAW;
    VmSingleDiskOperatorInterface* op =
        raw ? static_cast<VmSingleDiskOperatorInterface*>(new (std::nothrow) VmRawSingleDiskOperator())
            : new (std::nothrow) VmQcowSingleDiskOperator();
    if (op == nullptr) {
        PVE_LOG(6, "create single disk operator error");
        return 6;
    }
    int ret = op->Init(&file_connector, native_cluster_size);
    if (ret != 0) {
        PVE_LOG(ret, "initialize disk operator error");
        delete op;
        return ret;
    }
    *out = op;
    return 0;
}

int ProxmoxDiskDriver::CloseChains() { return CloseChainLayers(&chain_); }

void ProxmoxDiskDriver::CloseVirtualDisk() {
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
    if (open_params.storage_type == VM_STORAGE_RBD) {
        ceph_connector.Destroy();  // this driver's use of the shared cluster connection
    } else {
        file_connector.Destroy();
        if (!top_lv_path_.empty()) {
            CloseControlLvm(top_lv_path_);
            top_lv_path_.clear();
        }
    }
    if (open_state == VM_DISK_OPEN_BACKUP) {
        CloseChains();
    }
    current_operator->Destroy();
    delete current_operator;
    current_operator = nullptr;
    ForgetChainReadCache();
    open_state = VM_DISK_OPEN_CLOSED;
}

int ProxmoxDiskDriver::GetLanfreePath(const std::string& path, std::string* out) {
    return VmLanfreePathOf(open_params, path, out);
}

// ---- header, digests, byte ranges, writes ----

int ProxmoxDiskDriver::GetDiskHeader(void* header) {
    if (header == nullptr) {
        return 4;
    }
    if (open_params.disk_type != VM_DISK_TYPE_QCOW2) {
        PVE_LOG(kHeaderNotSupported, "raw disk not support the operation that gets header");
        return kHeaderNotSupported;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(current_operator, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        PVE_LOG(ret, "get qcow2 disk header error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                "snap_name: %s",
                open_params.disk_identity, open_params.storage_identity,
                Num(open_params.storage_type), open_params.snapshot_name);
    }
    return ret;
}

bool ProxmoxDiskDriver::OpenForBackupOrLog(const char* function) {
    return VmDiskEntryOpenForBackup(kEntryRules, open_params, open_state, current_operator != nullptr, function);
}

int ProxmoxDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (md5 == nullptr) {
        return 4;
    }
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kOpenModeError;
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
        return kOpenModeError;
    }
    if (len != 0 && BackendOf() == kRbdBackend && Rbd().ReadAhead(offset, len, buf)) {
        return 0;
    }
    return len == 0 ? 0 : ChainMappedData(offset, len, buf);
}

void ProxmoxDiskDriver::WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) {
    if (open_state == VM_DISK_OPEN_BACKUP && BackendOf() == kRbdBackend) {
        Rbd().Follow(request_size == 0 ? native_cluster_size : request_size, clusters, count);
    }
}

int ProxmoxDiskDriver::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (current_operator == nullptr) {
        return 3668;
    }
    rbd_ahead_.Forget();
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        PVE_LOG(ret, "write raw data error, data_len: %s, offset: %s", Num(len), ZvUtil::NumToStr(offset));
    }
    return ret;
}

// ---- query entry points ----

ProxmoxDiskDriver::Backend ProxmoxDiskDriver::BackendOf() const {
    switch (open_params.storage_type) {
        case VM_STORAGE_DIR:
        case VM_STORAGE_NETFS:
        case VM_STORAGE_GLUSTER:
            return kQcowBackend;
        case VM_STORAGE_LOGICAL:
        case VM_STORAGE_ZFS:
            // A qcow2 image on a volume is still qcow2: only raw volumes count every cluster used.
            return open_params.disk_type == VM_DISK_TYPE_RAW ? kRawBackend : kQcowBackend;
        case VM_STORAGE_RBD:
            return kRbdBackend;
        default:
            return kNoBackend;
    }
}

int ProxmoxDiskDriver::Serve(const char* function, EntryKind kind, uint64_t value, const std::function<int()>& qcow,
                             const std::function<int()>& raw, const std::function<int()>& rbd) {
    const Backend backend = BackendOf();
    const std::function<int()>* chosen = backend == kQcowBackend  ? &qcow
                                         : backend == kRawBackend ? &raw
                                         : backend == kRbdBackend ? &rbd
                                                                  : nullptr;
    return VmDiskServeEntry(kEntryRules, open_params, open_state, current_operator != nullptr, function,
                            static_cast<VmDiskEntryKind>(kind), value, true, chosen);
}

int ProxmoxDiskDriver::WithDiffSource(const std::string& diff, const char* function,
                                      const std::function<int(VmBlockStatusSource)>& form) {
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        return form(kSnapshotStatus);
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return form(kChainStatus);
    }
    ZV_LOG_AS(function, ZV_LOG_ERROR, 4, "invalid snapshot type of disk, disk_path: %s, diff: %s, snapshot_type: %s",
              open_params.disk_identity, diff, static_cast<int64_t>(open_params.snapshot_type));
    return 4;
}

int ProxmoxDiskDriver::BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                                   uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind) {
    if (source != kSnapshotStatus || diff == nullptr) {
        return VmDiskDriverInterface::BlockStatus(source, diff, clusters, first, count, results, kind);
    }
    return VmInternalSnapshotStatus(current_operator, *diff, clusters, first, count, results, LOG_SOURCE,
                                    __FUNCTION__);
}

int ProxmoxDiskDriver::BitmapDiskSize(uint64_t* size) {
    if (!(BackendOf() == kRbdBackend)) {
        return VmDiskDriverInterface::BitmapDiskSize(size);
    }
    return current_operator == nullptr ? 3668 : VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(current_operator, size);
}

int ProxmoxDiskDriver::VirtualSize(uint64_t* size, const char* function) {
    // Without a cluster size nothing can be counted in clusters.
    if (native_cluster_size == 0) {
        return 4;
    }
    return ChainVirtualSize(size, function);
}

int ProxmoxDiskDriver::AllUsedBitmap(uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        PVE_LOG(ret, "initialize bitmap object error");
        return ret;
    }
    for (uint64_t i = 0; i < count; ++i) {
        built.Set(i);
    }
    *bitmap = built;
    return 0;
}

int ProxmoxDiskDriver::RawDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count, const char* function) {
    uint64_t size = 0;
    int ret = VirtualSize(&size, function);
    if (ret != 0) {
        return ret;
    }
    return AllUsedBitmap(size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0), bitmap, bit_count);
}

int ProxmoxDiskDriver::AllUsedItems(uint64_t count, uint8_t** items, uint64_t* item_count) {
    *item_count = count;
    char* block = nullptr;
    int ret = count > 0x7fffffffu ? 6 : ZvUtil::Malloc(static_cast<int>(count), &block);
    if (ret != 0) {
        PVE_LOG(ret, "allcoated the feature array error, size: %s", ZvUtil::NumToStr(count));
        return ret;
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(block);
    for (uint64_t i = 0; i < count; ++i) {
        ZvCommonUtil::SetDiskIndexItemUsedBit(&out[i]);
    }
    *items = out;
    return 0;
}

int ProxmoxDiskDriver::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return Serve(
        fn, kBitmapEntry, 0,
        [&] {
            uint64_t size = 0;
            int ret = VirtualSize(&size, fn);
            return ret != 0 ? ret : ChainDiskBitmap(size, kChainStatus, nullptr, bitmap, bit_count);
        },
        [&] { return RawDiskBitmap(bitmap, bit_count, fn); },
        [&] { return Rbd().DiskBitmap(nullptr, bitmap, bit_count); });
}

int ProxmoxDiskDriver::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (diff_identity.empty() || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    auto qcow = [&] {
        return WithDiffSource(diff_identity, fn, [&](VmBlockStatusSource source) {
            uint64_t size = 0;
            int ret = VirtualSize(&size, fn);
            return ret != 0 ? ret : ChainDiskBitmap(size, source, &diff_identity, bitmap, bit_count);
        });
    };
    return Serve(fn, kBitmapEntry, 0, qcow, [&] { return RawDiskBitmap(bitmap, bit_count, fn); },
                 [&] { return Rbd().DiskBitmap(&diff_identity, bitmap, bit_count); });
}

int ProxmoxDiskDriver::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                      uint64_t* bit_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (clusters == nullptr || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return Serve(
        fn, kBitmapEntry, 0,
        [&] { return ChainClusterBits(kChainStatus, nullptr, clusters, count, bitmap, bit_count); },
        [&] { return AllUsedBitmap(count, bitmap, bit_count); },
        [&] { return Rbd().RunBitmap(nullptr, clusters, count, bitmap, bit_count); });
}

int ProxmoxDiskDriver::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity, const uint64_t* clusters,
                                                          uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (diff_identity.empty() || clusters == nullptr || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    auto qcow = [&] {
        return WithDiffSource(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainClusterBits(source, &diff_identity, clusters, count, bitmap, bit_count);
        });
    };
    return Serve(fn, kBitmapEntry, 0, qcow, [&] { return AllUsedBitmap(count, bitmap, bit_count); },
                 [&] { return Rbd().RunBitmap(&diff_identity, clusters, count, bitmap, bit_count); });
}

int ProxmoxDiskDriver::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (used == nullptr) {
        return 4;
    }
    // Raw volumes and RBD images count every cluster used, without a read.
    auto all_used = [&] {
        *used = 1;
        return 0;
    };
    return Serve(
        fn, kBitmapEntry, 0, [&] { return ChainClusterUsed(kChainStatus, nullptr, cluster_num, used); }, all_used,
        all_used);
}

int ProxmoxDiskDriver::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                      int32_t* used) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (used == nullptr || diff_identity.empty()) {
        return 4;
    }
    auto qcow = [&] {
        return WithDiffSource(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainClusterUsed(source, &diff_identity, cluster_num, used);
        });
    };
    auto all_used = [&] {
        *used = 1;
        return 0;
    };
    return Serve(fn, kBitmapEntry, 0, qcow, all_used, all_used);
}

int ProxmoxDiskDriver::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    // Raw layers are read directly by the chain read, in clusters of the open's size.
    auto read = [&] { return ChainClusterData(cluster_num, data, length); };
    return Serve(fn, kBitmapEntry, 0, read, read, [&] { return Rbd().ClusterData(cluster_num, data, length); });
}

uint32_t ProxmoxDiskDriver::ClusterDataLength() {
    // RBD clusters are read straight into the answer, each of the open's cluster size.
    return open_state == VM_DISK_OPEN_BACKUP && BackendOf() == kRbdBackend ? native_cluster_size : 0;
}

int ProxmoxDiskDriver::GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length) {
    if (BackendOf() != kRbdBackend) {
        return VmDiskDriverInterface::GetClusterDataInto(cluster_num, buf, capacity, length);
    }
    if (buf == nullptr || length == nullptr) {
        return 4;
    }
    auto none = [] { return 4; };  // an RBD disk has no chain
    return Serve("GetClusterDataByNum", kBitmapEntry, 0, none, none,
                 [&] { return Rbd().ClusterDataInto(cluster_num, buf, capacity, length); });
}

int ProxmoxDiskDriver::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (item == nullptr) {
        return 4;
    }
    return Serve(
        fn, kOneItemEntry, cluster_num, [&] { return ChainIndexItem(kChainStatus, nullptr, cluster_num, item); },
        [&] {
            ZvCommonUtil::SetDiskIndexItemUsedBit(item);
            return 0;
        },
        [&] { return Rbd().OneItem(nullptr, cluster_num, item); });
}

int ProxmoxDiskDriver::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                           uint64_t* item_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    return Serve(
        fn, kMultiItemEntry, count,
        [&] { return ChainIndexItems(kChainStatus, nullptr, clusters, count, items, item_count); },
        [&] { return AllUsedItems(count, items, item_count); },
        [&] { return Rbd().RunItems(nullptr, clusters, count, items, item_count); });
}

int ProxmoxDiskDriver::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity, uint64_t cluster_num,
                                                              uint8_t* item) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (diff_identity.empty() || item == nullptr) {
        return 4;
    }
    auto qcow = [&] {
        return WithDiffSource(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainIndexItem(source, &diff_identity, cluster_num, item);
        });
    };
    return Serve(
        fn, kMultiItemEntry, cluster_num, qcow,
        [&] {
            ZvCommonUtil::SetDiskIndexItemUsedBit(item);
            return 0;
        },
        [&] { return Rbd().OneItem(&diff_identity, cluster_num, item); });
}

int ProxmoxDiskDriver::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                               const uint64_t* clusters, uint64_t count,
                                                               uint8_t** items, uint64_t* item_count) {
    const char* fn = __FUNCTION__;  // inside the lambdas below it would be operator()
    if (diff_identity.empty() || clusters == nullptr || items == nullptr || item_count == nullptr) {
        return 4;
    }
    auto qcow = [&] {
        return WithDiffSource(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainIndexItems(source, &diff_identity, clusters, count, items, item_count);
        });
    };
    return Serve(fn, kMultiDiffItemEntry, count, qcow, [&] { return AllUsedItems(count, items, item_count); },
                 [&] { return Rbd().RunItems(&diff_identity, clusters, count, items, item_count); });
}
