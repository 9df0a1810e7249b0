// Changed-cluster queries of the libvirt driver: against an earlier internal snapshot of the
// top image, or against the image that was the top of an overlay chain at the earlier backup.
//
// A cluster counts as changed whenever its content may differ from the earlier point. Zeroed,
// discarded or unmapped clusters are changed too: an incremental restore writes what the
// disk reads now, and must never keep data the guest has since thrown away.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver_diff";

const int kOpenModeError = 3673;
const int kUnexpectedType = 3672;
const uint64_t kDiffChunk = 1u << 16;  // clusters walked at once for a whole-disk bitmap

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }
std::string NumSigned(int64_t v) { return ZvUtil::NumToStr(v); }

void LogError(int code, const std::string& message, int line, const char* function) {
    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, code, LOG_SOURCE, line, function);
}

uint64_t ClusterCount(uint64_t size, uint32_t cluster) {
    return cluster == 0 ? 0 : size / cluster + (size % cluster != 0 ? 1 : 0);
}

// Internal snapshots: cluster n of the backup snapshot (the operator's active table) against
// the same cluster of the diff snapshot. Shared clusters keep their host offset (qcow2 copies
// on write once a snapshot holds them), so equal type, offset and length mean equal content.
// Zero and unmapped clusters compare by type alone (they carry no offset of meaning); a
// mixed answer cannot be proven equal and counts as changed.
int CompareInternalCluster(VmSingleDiskOperatorInterface* op, const std::string& diff, uint64_t n, bool* changed,
                           const char* function) {
    *changed = false;
    int type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    int ret = op->GetVdiskClusterOffsetAndTypeByNum(n, &type, &offset, &length);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "get disk cluster offset and type by num, num: %s", Num(n));
        return ret;
    }
    if (type != VM_CLUSTER_ZERO && type != VM_CLUSTER_NORMAL && type != VM_CLUSTER_COMPRESSED &&
        type != VM_CLUSTER_NOT_HERE && type != VM_CLUSTER_MIXED) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, kUnexpectedType, LOG_SOURCE, __LINE__, function,
                                             "catch unexcepted cluster type, type: %s", NumSigned(type));
        return kUnexpectedType;
    }
    VmGetInternalSnapDiffClusterTypeAndOffset request;
    request.snapshot_name = diff;
    request.snapshot_id = "";
    request.cluster_num = n;
    VmInternalSnapClusterInfo snap;
    snap.cluster_type = 0;
    snap.length = 0;
    snap.offset = 0;
    ret = op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &request, &snap);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "get diff snapshot cluster type and offset error, "
                                             "diff_snapshot_name: %s",
                                             ZvLogText(diff));
        return ret;
    }
    if (type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED) {
        *changed = snap.cluster_type != type || snap.offset != offset || snap.length != length;
    } else if (type == VM_CLUSTER_MIXED) {
        *changed = true;
    } else {
        *changed = snap.cluster_type != type;
    }
    return 0;
}

// External snapshots: one chain walk that stops at the diff volume. Changed unless the walk
// reached the diff volume without passing anything that reads differently: data, zeros or a
// partly zero cluster above it. A walk that ends without meeting the diff volume cannot say
// what the cluster held then, so it counts as changed as well.
bool ExternalChanged(uint8_t result) {
    if ((result & VmDiskChainWalker::kOutcomeMask) == VmDiskChainWalker::kUnchanged) {
        return (result & VmDiskChainWalker::kMixedSeen) != 0;
    }
    return true;
}

// The index item of one external walk: data to send sets the used bit (and clears zero); a
// cluster that now reads as zeros throughout sets the zero bit; an untouched one sets none.
// A cluster partly zeroed above the diff volume and partly still the diff volume's data is
// sent whole (used), never recreated as zeros.
void ApplyExternalItem(uint8_t result, uint8_t* item) {
    const uint8_t outcome = result & VmDiskChainWalker::kOutcomeMask;
    const bool mixed = (result & VmDiskChainWalker::kMixedSeen) != 0;
    if (outcome == VmDiskChainWalker::kAllocated || (outcome == VmDiskChainWalker::kUnchanged && mixed)) {
        if (ZvCommonUtil::GetDiskIndexItemZeroBit(*item) == 1) {
            ZvCommonUtil::UnsetDiskIndexItemZeroBit(item);
        }
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
        return;
    }
    if (outcome == VmDiskChainWalker::kZero || outcome == VmDiskChainWalker::kUnallocated) {
        ZvCommonUtil::SetDiskIndexItemZeroBit(item);
    }
}

enum WalkLogKind {
    kLogMany,  // whole-disk bitmap, list bitmap, item list
    kLogOne,   // used flag, one item
};

void LogWalkFailure(const VmDiskChainWalker& walker, WalkLogKind kind, int code, uint64_t cluster, uint64_t max,
                    const char* function) {
    const VmDiskChainWalker::Failure& f = walker.LastFailure();
    ZvLog* log = ZvLog::GetLogger();
    switch (f.stage) {
        case VmDiskChainWalker::kFirstQuery:
            if (kind == kLogMany) {
                log->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, function,
                                      "get vdisk mapped cluster type by number error, i: %s, max_num: %s",
                                      Num(cluster), Num(max));
            } else {
                log->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, function,
                                      "get vdisk mapped cluster type by number error, cluster_num: %s", Num(cluster));
            }
            break;
        case VmDiskChainWalker::kBackingQuery:
            if (kind == kLogMany) {
                log->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, function,
                                      "get virtual disk cluster type by num: %s, max_size: %s, id: %s", Num(cluster),
                                      Num(max), ZvLogText(f.identity));
            } else {
                log->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, function,
                                      "get virtual disk cluster type by num: %s, id: %s", Num(cluster), ZvLogText(f.identity));
            }
            break;
        case VmDiskChainWalker::kUnknownType:
            if (kind == kLogOne) {
                log->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, function,
                                      "detected unexpected cluster type, type: %s, cluser_num: %s", NumSigned(f.type),
                                      Num(cluster));
            }
            break;
        default:
            break;  // the walker logged it
    }
}

// A zero-filled block of n item bytes, or the code (logged with the form's text).
int AllocateItems(uint64_t n, const char* text, char** block, const char* function) {
    int ret = n > static_cast<uint64_t>(INT_MAX) ? 4 : ZvUtil::Malloc(static_cast<int>(n), block);
    if (ret != 0) {
        std::string message = "errno: " + std::to_string(errno) + "," + ZvLog::CreateLogStr(text, Num(n));
        LogError(ret, message, __LINE__, function);
    }
    return ret;
}

}  // namespace

// ---- dispatchers ----

namespace {
void LogInvalidSnapshotType(const VmDiskDriverOpenParams& p, const std::string& diff, const char* function) {
    ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, function,
                                         "invalid snapshot type of disk, disk_path: %s, diff: %s, snapshot_type: %s",
                                         ZvLogText(p.disk_identity), ZvLogText(diff), NumSigned(p.snapshot_type));
}
}  // namespace

bool VmLibvirtDiskDriver::OpenForDiffOrLogMode(const char* function) {
    if (open_state != VM_DISK_OPEN_BACKUP || current_operator == nullptr) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, kOpenModeError, LOG_SOURCE, __LINE__, function,
                                             "current open mode is not backup, current_mode: %s",
                                             NumSigned(open_state));
        return false;
    }
    return true;
}

bool VmLibvirtDiskDriver::OpenForDiffOrLog(int code, const char* function) {
    if (open_state != VM_DISK_OPEN_BACKUP || current_operator == nullptr) {
        LogError(code, "disk open mode error", __LINE__, function);
        return false;
    }
    return true;
}

int VmLibvirtDiskDriver::WalkOneExternalCluster(const std::string& diff_identity, uint64_t cluster_num,
                                                uint8_t* result, const char* function) {
    VmDiskChainWalker walker = MakeWalker();
    int ret = walker.WalkCluster(cluster_num, &diff_identity, result);
    if (ret != 0) {
        LogWalkFailure(walker, kLogOne, ret, cluster_num, 0, function);
    }
    return ret;
}

int VmLibvirtDiskDriver::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count) {
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        return GetInternalSnapDiffBitmap(diff_identity, bitmap, bit_count);
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return GetExternalSnapDiffBitmap(diff_identity, bitmap, bit_count);
    }
    LogInvalidSnapshotType(open_params, diff_identity, __FUNCTION__);
    return 4;
}

int VmLibvirtDiskDriver::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity,
                                                            const uint64_t* clusters, uint64_t count,
                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        return GetInternalSnapDiffClusterUsedBitByClusterNumArray(diff_identity, clusters, count, bitmap, bit_count);
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return GetExternalSnapDiffClusterUsedBitByClusterNumArray(diff_identity, clusters, count, bitmap, bit_count);
    }
    LogInvalidSnapshotType(open_params, diff_identity, __FUNCTION__);
    return 4;
}

int VmLibvirtDiskDriver::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                        int32_t* used) {
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        return GetInternalSnapDiffClusterUsedBitByClusterNum(diff_identity, cluster_num, used);
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return GetExternalSnapDiffClusterUsedBitByClusterNum(diff_identity, cluster_num, used);
    }
    LogInvalidSnapshotType(open_params, diff_identity, __FUNCTION__);
    return 4;
}

int VmLibvirtDiskDriver::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                uint64_t cluster_num, uint8_t* item) {
    if (diff_identity.empty() || item == nullptr) {
        return 4;
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        return GetOneInternalSnapDiffDiskClusterIndexInternal(diff_identity, cluster_num, item);
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return GetOneExternalSnapDiffDiskClusterIndexInternal(diff_identity, cluster_num, item);
    }
    LogInvalidSnapshotType(open_params, diff_identity, __FUNCTION__);
    return 4;
}

int VmLibvirtDiskDriver::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                 const uint64_t* clusters, uint64_t count,
                                                                 uint8_t** items, uint64_t* item_count) {
    if (diff_identity.empty() || clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        return GetMutiInternalSnapDiffDiskClusterIndexInternal(diff_identity, clusters, count, items, item_count);
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return GetMutiExternalSnapDiffDiskClusterIndexInternal(diff_identity, clusters, count, items, item_count);
    }
    LogInvalidSnapshotType(open_params, diff_identity, __FUNCTION__);
    return 4;
}

// ---- internal snapshots ----

int VmLibvirtDiskDriver::GetInternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                                   uint64_t* bit_count) {
    if (!OpenForDiffOrLogMode(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty() || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    const uint64_t count = ClusterCount(top_header.size, native_cluster_size);
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    for (uint64_t n = 0; n < count; ++n) {
        bool changed = false;
        ret = CompareInternalCluster(current_operator, diff_identity, n, &changed, __FUNCTION__);
        if (ret != 0) {
            built.Destroy();
            return ret;
        }
        if (changed) {
            built.Set(n);
        }
    }
    *bitmap = built;
    return 0;
}

int VmLibvirtDiskDriver::GetInternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                            const uint64_t* clusters, uint64_t count,
                                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!OpenForDiffOrLogMode(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty() || bitmap == nullptr || bit_count == nullptr || (clusters == nullptr && count != 0)) {
        return 4;
    }
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    for (uint64_t p = 0; p < count; ++p) {
        bool changed = false;
        ret = CompareInternalCluster(current_operator, diff_identity, clusters[p], &changed, __FUNCTION__);
        if (ret != 0) {
            built.Destroy();
            return ret;
        }
        if (changed) {
            built.Set(p);
        }
    }
    *bitmap = built;
    return 0;
}

int VmLibvirtDiskDriver::GetInternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity,
                                                                       uint64_t cluster_num, int32_t* used) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty() || used == nullptr) {
        return 4;
    }
    *used = 2;
    bool changed = false;
    int ret = CompareInternalCluster(current_operator, diff_identity, cluster_num, &changed, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    if (changed) {
        *used = 1;
    }
    return 0;
}

int VmLibvirtDiskDriver::GetOneInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                        uint64_t cluster_num, uint8_t* item) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty() || item == nullptr) {
        return 4;
    }
    bool changed = false;
    int ret = CompareInternalCluster(current_operator, diff_identity, cluster_num, &changed, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    if (changed) {
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
    }
    return 0;
}

int VmLibvirtDiskDriver::GetMutiInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         uint8_t** items, uint64_t* item_count) {
    if (!OpenForDiffOrLogMode(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty() || clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    *item_count = count;
    char* block = nullptr;
    int ret = AllocateItems(count, "allocated feature_array error, size: %s", &block, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(block);
    for (uint64_t p = 0; p < count; ++p) {
        bool changed = false;
        ret = CompareInternalCluster(current_operator, diff_identity, clusters[p], &changed, __FUNCTION__);
        if (ret != 0) {
            ZvUtil::Free(block);
            *items = nullptr;
            return ret;
        }
        if (changed) {
            ZvCommonUtil::SetDiskIndexItemUsedBit(bytes + p);
        }
    }
    *items = bytes;
    return 0;
}

// ---- external snapshots ----

int VmLibvirtDiskDriver::GetExternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                                   uint64_t* bit_count) {
    if (!OpenForDiffOrLog(4, __FUNCTION__)) {
        return 4;
    }
    if (bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    const uint64_t count = ClusterCount(top_header.size, native_cluster_size);
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    VmDiskChainWalker walker = MakeWalker();
    std::vector<uint8_t> results(count < kDiffChunk ? count : kDiffChunk);
    for (uint64_t first = 0; first < count; first += results.size()) {
        const uint64_t n = count - first < results.size() ? count - first : results.size();
        uint64_t failed = first;
        ret = walker.WalkRange(first, n, &diff_identity, results.data(), &failed);
        if (ret != 0) {
            LogWalkFailure(walker, kLogMany, ret, failed, count, __FUNCTION__);
            built.Destroy();
            return ret;
        }
        for (uint64_t k = 0; k < n; ++k) {
            if (ExternalChanged(results[k])) {
                built.Set(first + k);
            }
        }
    }
    *bitmap = built;
    return 0;
}

int VmLibvirtDiskDriver::GetExternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                            const uint64_t* clusters, uint64_t count,
                                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!OpenForDiffOrLog(4, __FUNCTION__)) {
        return 4;
    }
    if (bitmap == nullptr || bit_count == nullptr || (clusters == nullptr && count != 0)) {
        return 4;
    }
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    VmDiskChainWalker walker = MakeWalker();
    for (uint64_t p = 0; p < count; ++p) {
        uint8_t result = 0;
        ret = walker.WalkCluster(clusters[p], &diff_identity, &result);
        if (ret != 0) {
            LogWalkFailure(walker, kLogMany, ret, clusters[p], count, __FUNCTION__);
            built.Destroy();
            return ret;
        }
        if (ExternalChanged(result)) {
            built.Set(p);
        }
    }
    *bitmap = built;
    return 0;
}

int VmLibvirtDiskDriver::GetExternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity,
                                                                       uint64_t cluster_num, int32_t* used) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (used == nullptr) {
        return 4;
    }
    uint8_t result = 0;
    int ret = WalkOneExternalCluster(diff_identity, cluster_num, &result, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    *used = ExternalChanged(result) ? 1 : 2;
    return 0;
}

int VmLibvirtDiskDriver::GetOneExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                        uint64_t cluster_num, uint8_t* item) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty() || item == nullptr) {
        return 4;
    }
    uint8_t result = 0;
    int ret = WalkOneExternalCluster(diff_identity, cluster_num, &result, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    ApplyExternalItem(result, item);
    return 0;
}

int VmLibvirtDiskDriver::GetMutiExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         uint8_t** items, uint64_t* item_count) {
    if (!OpenForDiffOrLog(4, __FUNCTION__)) {
        return 4;
    }
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    *item_count = count;
    char* block = nullptr;
    int ret = AllocateItems(count, "allocated the feature_array buffer error, size: %s", &block, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(block);
    VmDiskChainWalker walker = MakeWalker();
    for (uint64_t p = 0; p < count; ++p) {
        uint8_t result = 0;
        ret = walker.WalkCluster(clusters[p], &diff_identity, &result);
        if (ret != 0) {
            LogWalkFailure(walker, kLogMany, ret, clusters[p], count, __FUNCTION__);
            ZvUtil::Free(block);
            *items = nullptr;
            return ret;
        }
        ApplyExternalItem(result, bytes + p);
    }
    *items = bytes;
    return 0;
}
