#include "disk_operator/vm_openstack_disk_driver.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_openstack_disk_driver";

const int kOpenModeError = 3673;
const int kUnexpectedType = 3672;
const int kNoHeader = 3674;
const int kReadOnlyOpen = 1;
const int kWriteOpen = 3;

void LogError(int code, const std::string& message, int line, const char* function) {
    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, code, LOG_SOURCE, line, function);
}

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

}  // namespace

VmOpenstackDiskDriver::VmOpenstackDiskDriver() { current_operator = nullptr; }

VmOpenstackDiskDriver::~VmOpenstackDiskDriver() { CloseVirtualDisk(); }

const char* VmOpenstackDiskDriver::ChainLogSource() const { return LOG_SOURCE; }

VmDiskDriverCapabilities VmOpenstackDiskDriver::Capabilities() const {
    VmDiskDriverCapabilities caps;
    caps.internal_diff = true;  // RBD snapshot diffs
    caps.write = true;
    caps.lun_map = true;
    caps.extra_meta = true;
    caps.sector_read = true;
    return caps;
}

// ---- open and close ----

int VmOpenstackDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    if (current_operator != nullptr || open_state != VM_DISK_OPEN_CLOSED) {
        return 3667;  // one open per driver
    }
    open_params = params;
    native_cluster_size = params.cluster_size;
    min_chain_cluster_size = params.cluster_size;
    close_status_ = 0;
    if (native_cluster_size == 0 || native_cluster_size > static_cast<uint32_t>(INT32_MAX)) {
        // Every cluster answer divides by it and allocates one cluster.
        LogError(4, "open disk error", __LINE__, __FUNCTION__);
        return 4;
    }
    int ret = InitStorageConnector();
    if (ret != 0) {
        LogError(ret, "intialize storage connector error", __LINE__, __FUNCTION__);
        _ceph_storage_connector.Destroy();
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
            ret = OpenForRead();
            break;
        default:
            ret = 4;
            break;
    }
    if (ret != 0) {
        LogError(ret, "open disk error", __LINE__, __FUNCTION__);
        CloseVirtualDisk();
        close_status_ = 0;  // a failed open's own clean-up is no close
    }
    return ret;
}

int VmOpenstackDiskDriver::GetCephConnInfo() {
    KvmBackendConnInfo backend;
    KvmUtil::ParseBackendConnParamsJsongString(open_params.extra_storage_json, &backend);
    KvmVmDisk disk;
    disk.is_nova = backend.is_nova;
    disk.nova_backend_info = backend.nova_backend_info;
    disk.cinder_backend_info = backend.cinder_backend_info;
    VmCephConnInfo info;
    KvmUtil::GetCephConnInfoOfDisk(disk, &info);
    if (info.ceph_username.empty()) {
        return 4;
    }
    return KvmUtil::BuildCephConnInfo(info, &_ceph_conf_path, &_ceph_keyring_path, &_ceph_user);
}

int VmOpenstackDiskDriver::InitStorageConnector() {
    if (open_params.storage_type != VM_STORAGE_CEPH) {
        return 4;
    }
    int ret = GetCephConnInfo();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get ceph conn info error, disk identity: %s",
                                             VmDiskLogText(open_params.disk_identity));
        return ret;
    }
    ret = _ceph_storage_connector.Init(connector_params, _ceph_user, _ceph_keyring_path, _ceph_conf_path);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "initialize ceph storage connector error, disk identity: %s",
                                             VmDiskLogText(open_params.disk_identity));
        return ret;
    }
    current_operator = new (std::nothrow) VmCephSingleDiskOperator();
    if (current_operator == nullptr) {
        return 6;
    }
    ret = current_operator->Init(&_ceph_storage_connector, native_cluster_size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "initialize current disk operator error, disk identity: %s, snapshot id:%s",
                                             VmDiskLogText(open_params.disk_identity),
                                             VmDiskLogText(open_params.snapshot_id));
        current_operator->Destroy();
        delete current_operator;
        current_operator = nullptr;
    }
    return ret;
}

int VmOpenstackDiskDriver::OpenSnapshot(int mode, const char* empty_message, const char* function) {
    if (mode != kWriteOpen && open_params.snapshot_id.empty()) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, function, empty_message,
                                             VmDiskLogText(open_params.disk_identity));
        return 4;
    }
    int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, mode, open_params.snapshot_id);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "open virtual disk error, id: %s",
                                             VmDiskLogText(open_params.disk_identity));
    }
    return ret;
}

int VmOpenstackDiskDriver::OpenForBackup() {
    open_state = VM_DISK_OPEN_BACKUP;
    return OpenSnapshot(kReadOnlyOpen, "open ceph for backup snapshot is empty error, disk_identity: %s",
                        __FUNCTION__);
}

int VmOpenstackDiskDriver::OpenForRead() {
    open_state = VM_DISK_OPEN_READ;
    return OpenSnapshot(kReadOnlyOpen, "open ceph for read snapshot is empty error, disk_identity: %s",
                        __FUNCTION__);
}

int VmOpenstackDiskDriver::OpenForRecovery() {
    open_state = VM_DISK_OPEN_RECOVERY;
    if (!open_params.snapshot_id.empty()) {
        // A snapshot takes no writes: every restored byte would be lost.
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "open ceph for recovery at a snapshot error, disk_identity: %s",
                                             VmDiskLogText(open_params.disk_identity));
        return 4;
    }
    return OpenSnapshot(kWriteOpen, "", __FUNCTION__);
}

void VmOpenstackDiskDriver::CloseVirtualDisk() {
    if (current_operator != nullptr) {
        int ret = current_operator->CloseVdisk();
        // Closing a disk that never opened is no failed close.
        if (ret != 0 && ret != 3668 && close_status_ == 0) {
            close_status_ = ret;
        }
        current_operator->Destroy();
        delete current_operator;
        current_operator = nullptr;
    }
    _ceph_storage_connector.Destroy();
    open_state = VM_DISK_OPEN_CLOSED;
}

// ---- header and stubs ----

int VmOpenstackDiskDriver::GetDiskHeader(void* header) {
    if (current_operator == nullptr) {
        return 3668;
    }
    int type = 0;
    int ret = current_operator->GetVdiskMeta(VM_DISK_META_DISK_TYPE, &type);
    if (ret != 0) {
        LogError(ret, "get current disk type error", __LINE__, __FUNCTION__);
        return ret;
    }
    if (type != VM_DISK_TYPE_QCOW && type != VM_DISK_TYPE_QCOW2) {
        LogError(kNoHeader, "raw disk not support the get header operation", __LINE__, __FUNCTION__);
        return kNoHeader;
    }
    ret = current_operator->GetVdiskMeta(VM_DISK_META_QCOW_HEADER, header);
    if (ret != 0) {
        LogError(ret, "get qcow disk header info error", __LINE__, __FUNCTION__);
    }
    return ret;
}

int VmOpenstackDiskDriver::GetExMetaInfo(int, void*, void*) { return 0; }

int VmOpenstackDiskDriver::GetSectorDataByNum(uint64_t, char**, uint32_t*) { return 0; }

int VmOpenstackDiskDriver::LunMap(const std::string&, int32_t, const std::string&, std::string*) { return 0; }

int VmOpenstackDiskDriver::LunUnmap(const std::string&, int32_t, const std::string&) { return 0; }

// ---- bitmaps and flags ----

bool VmOpenstackDiskDriver::BackupOrLog(int code, const char* function) {
    if (open_state == VM_DISK_OPEN_BACKUP && current_operator != nullptr) {
        return true;
    }
    LogError(code, "disk open mode error", __LINE__, function);
    return false;
}

int VmOpenstackDiskDriver::WholeBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!BackupOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (bitmap == nullptr || bit_count == nullptr || (diff != nullptr && diff->empty())) {
        return 4;
    }
    uint64_t size = 0;
    int ret = current_operator->GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get virtual disk size error, disk_identity: %s",
                                             VmDiskLogText(open_params.disk_identity));
        return ret;
    }
    uint64_t count = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    *bit_count = count;
    ZvBitmap work;
    ret = count == 0 ? 4 : work.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    uint64_t asked = count;
    ret = diff == nullptr ? current_operator->GetVdiskMappedClusterBitmapByNum(0, &work, &asked)
                          : current_operator->GetCephDiffClusterBitmap(diff->c_str(), 0, &work, &asked);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get vdisk mapped cluster type by number error, i: %s, max_num: %s",
                                             Num(0), Num(count));
        work.Destroy();
        return ret;
    }
    *bitmap = work;
    return 0;
}

int VmOpenstackDiskDriver::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    return WholeBitmap(nullptr, bitmap, bit_count);
}

int VmOpenstackDiskDriver::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                             uint64_t* bit_count) {
    return WholeBitmap(&diff_identity, bitmap, bit_count);
}

int VmOpenstackDiskDriver::ListBits(const std::string* diff, const uint64_t* clusters, uint64_t count,
                                    ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!BackupOrLog(4, __FUNCTION__)) {
        return 4;
    }
    if (bitmap == nullptr || bit_count == nullptr || (count != 0 && clusters == nullptr) ||
        (diff != nullptr && diff->empty())) {
        return 4;
    }
    *bit_count = count;
    ZvBitmap work;
    int ret = count == 0 ? 4 : work.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    // Each run of consecutive numbers costs one diff; bit p answers clusters[p].
    for (uint64_t p = 0; p < count && ret == 0;) {
        uint64_t run = 1;
        while (p + run < count && clusters[p + run] == clusters[p] + run) {
            ++run;
        }
        ZvBitmap part;
        ret = part.Init(run);
        uint64_t asked = run;
        if (ret == 0) {
            ret = diff == nullptr ? current_operator->GetVdiskMappedClusterBitmapByNum(clusters[p], &part, &asked)
                                  : current_operator->GetCephDiffClusterBitmap(diff->c_str(), clusters[p], &part,
                                                                               &asked);
        }
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "get vdisk mapped cluster type by number error, i: %s, max_num: %s",
                                                 Num(clusters[p]), Num(run));
        }
        for (uint64_t i = 0; ret == 0 && i < run; ++i) {
            if (part.Test(i)) {
                work.Set(p + i);
            }
        }
        part.Destroy();
        p += run;
    }
    if (ret != 0) {
        work.Destroy();
        return ret;
    }
    *bitmap = work;
    return 0;
}

int VmOpenstackDiskDriver::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count,
                                                          ZvBitmap* bitmap, uint64_t* bit_count) {
    return ListBits(nullptr, clusters, count, bitmap, bit_count);
}

int VmOpenstackDiskDriver::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity,
                                                              const uint64_t* clusters, uint64_t count,
                                                              ZvBitmap* bitmap, uint64_t* bit_count) {
    return ListBits(&diff_identity, clusters, count, bitmap, bit_count);
}

int VmOpenstackDiskDriver::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    if (!BackupOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (used == nullptr) {
        return 4;
    }
    int type = 0;
    int ret = current_operator->GetVdiskMappedClusterTypeByNum(cluster_num, &type);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get vdisk mapped cluster type by number error, cluster_num: %s",
                                             Num(cluster_num));
        return ret;
    }
    switch (type) {
        case VM_CLUSTER_NORMAL:
        case VM_CLUSTER_COMPRESSED:
            *used = 1;
            return 0;
        case VM_CLUSTER_ZERO:
        case VM_CLUSTER_NOT_HERE:
            *used = 2;
            return 0;
        default:
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, kUnexpectedType, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "detected unexpected cluster type, type: %s, cluser_num: %s",
                                                 Num(static_cast<uint64_t>(type)), Num(cluster_num));
            return kUnexpectedType;
    }
}

int VmOpenstackDiskDriver::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                          int32_t* used) {
    if (!BackupOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (used == nullptr || diff_identity.empty()) {
        return 4;
    }
    ZvBitmap one;
    int ret = one.Init(1);
    uint64_t asked = 1;
    if (ret == 0) {
        ret = current_operator->GetCephDiffClusterBitmap(diff_identity.c_str(), cluster_num, &one, &asked);
    }
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get vdisk mapped cluster type by number error, cluster_num: %s",
                                             Num(cluster_num));
    } else {
        *used = one.Test(0) ? 1 : 2;
    }
    one.Destroy();
    return ret;
}

// ---- data ----

int VmOpenstackDiskDriver::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    if (!BackupOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(native_cluster_size), &buffer);
    if (ret != 0) {
        LogError(ret, "allocate the cluster data buffer error", __LINE__, __FUNCTION__);
        return ret;
    }
    memset(buffer, 0, native_cluster_size);
    int type = 0;
    uint64_t offset = 0;
    uint32_t stored = 0;
    ret = current_operator->GetVdiskClusterOffsetAndTypeByNum(cluster_num, &type, &offset, &stored);
    if (ret != 0) {
        LogError(ret, "get cluster type, offset and data length by cluster_num error", __LINE__, __FUNCTION__);
    } else if (type == VM_CLUSTER_NORMAL) {
        ret = current_operator->ReadRawData(stored, buffer, offset);
        if (ret != 0) {
            LogError(ret, "read normal cluster error", __LINE__, __FUNCTION__);
        }
    } else if (type != VM_CLUSTER_ZERO) {
        ret = kUnexpectedType;
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "detected unexpected cluster type, type: %s, cluser_num: %s",
                                             Num(static_cast<uint64_t>(type)), Num(cluster_num));
    }
    if (ret != 0) {
        ZvUtil::Free(buffer);
        return ret;
    }
    *data = buffer;
    *length = native_cluster_size;
    return 0;
}

int VmOpenstackDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (!BackupOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (md5 == nullptr) {
        return 4;
    }
    char* data = nullptr;
    uint32_t length = 0;
    int ret = GetClusterDataByNum(cluster_num, &data, &length);
    if (ret != 0) {
        LogError(ret, "get cluster data by number error", __LINE__, __FUNCTION__);
        return ret;
    }
    *md5 = ZvUtil::Md5(data, static_cast<int>(length));
    ZvUtil::Free(data);
    return 0;
}

int VmOpenstackDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = current_operator->GetVdiskMappedData(len, buf, offset);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get mapped data by offset error, data_len: %s, orig_offset: %s",
                                             Num(len), Num(offset));
    }
    return ret;
}

int VmOpenstackDiskDriver::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write raw data error, data_len: %s, offset: %s", Num(len), Num(offset));
    }
    return ret;
}

// ---- index items ----

int VmOpenstackDiskDriver::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    if (item == nullptr) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = current_operator->GetCephRbdClusterFeatureByNum(cluster_num, item);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get ceph rbd cluster feature by number, number: %s, len: %s",
                                             Num(cluster_num), Num(native_cluster_size));
    }
    return ret;
}

int VmOpenstackDiskDriver::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                  uint64_t cluster_num, uint8_t* item) {
    if (item == nullptr || diff_identity.empty()) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = current_operator->GetCephRbdDiffClusterFeatureByNum(diff_identity, cluster_num, item);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get ceph rbd cluster feature by number, number: %s, len: %s, diff_id: %s",
                                             Num(cluster_num), Num(native_cluster_size), VmDiskLogText(diff_identity));
    }
    return ret;
}

int VmOpenstackDiskDriver::Items(const std::string* diff, const uint64_t* clusters, uint64_t count,
                                 uint8_t** items, uint64_t* item_count) {
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr ||
        (diff != nullptr && diff->empty()) || count > static_cast<uint64_t>(INT32_MAX)) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    *item_count = count;
    char* block = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(count), &block);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "errno: %s,allocated the feature_array buffer error, size: %s",
                                             Num(static_cast<uint64_t>(errno)), Num(count));
        return ret;
    }
    memset(block, 0, count);
    *items = reinterpret_cast<uint8_t*>(block);
    // Each run of consecutive numbers costs one diff; item p answers clusters[p].
    for (uint64_t p = 0; p < count && ret == 0;) {
        uint64_t run = 1;
        while (p + run < count && clusters[p + run] == clusters[p] + run) {
            ++run;
        }
        uint8_t* at = *items + p;
        ret = diff == nullptr
                  ? current_operator->GetCephRbdClustersFeaturesByStartClusterNum(clusters[p], at, run)
                  : current_operator->GetCephRbdDiffClustersFeaturesByStartClusterNum(diff->c_str(), clusters[p], at,
                                                                                      run);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                "errno: %s,get ceph rbd cluster feature list by start cluster number, start_num: %s, array_num: %s, "
                "ptr: %s",
                Num(static_cast<uint64_t>(errno)), Num(clusters[p]), Num(run),
                Num(reinterpret_cast<uintptr_t>(at)));
        }
        p += run;
    }
    return ret;
}

int VmOpenstackDiskDriver::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count,
                                                               uint8_t** items, uint64_t* item_count) {
    return Items(nullptr, clusters, count, items, item_count);
}

int VmOpenstackDiskDriver::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                   const uint64_t* clusters, uint64_t count,
                                                                   uint8_t** items, uint64_t* item_count) {
    return Items(&diff_identity, clusters, count, items, item_count);
}
