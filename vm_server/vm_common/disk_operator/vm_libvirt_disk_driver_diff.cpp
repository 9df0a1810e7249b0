// Changed-cluster queries of the libvirt driver: against an earlier internal snapshot of the
// top image, or against the image that was the top of an overlay chain at the earlier backup.
//
// A cluster counts as changed whenever its content may differ from the earlier point. Zeroed,
// discarded or unmapped clusters are changed too: an incremental restore writes what the
// disk reads now, and must never keep data the guest has since thrown away.

#include <string>
#include <vector>

#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_internal_snapshot_status.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver_diff";

const int kOpenModeError = 3673;


void LogInvalidSnapshotType(const VmDiskDriverOpenParams& p, const std::string& diff, const char* function) {
    ZV_LOG_AS(function, ZV_LOG_ERROR, 4, "invalid snapshot type of disk, disk_path: %s, diff: %s, snapshot_type: %s",
              p.disk_identity, diff, static_cast<int64_t>(p.snapshot_type));
}
}  // namespace

bool VmLibvirtDiskDriver::OpenForDiffOrLogMode(const char* function) {
    if (open_state != VM_DISK_OPEN_BACKUP || current_operator == nullptr) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, kOpenModeError, "current open mode is not backup, current_mode: %s",
                  static_cast<int64_t>(open_state));
        return false;
    }
    return true;
}

bool VmLibvirtDiskDriver::OpenForDiffOrLog(int code, const char* function) {
    return ChainOpenOrLog(code, function);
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

// ---- internal snapshots: the forms over the snapshot tables' block status ----

int VmLibvirtDiskDriver::BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                                     uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind) {
    if (source != kSnapshotStatus || diff == nullptr) {
        return VmDiskDriverInterface::BlockStatus(source, diff, clusters, first, count, results, kind);
    }
    return VmInternalSnapshotStatus(current_operator, *diff, clusters, first, count, results, LOG_SOURCE,
                                    __FUNCTION__);
}

int VmLibvirtDiskDriver::GetInternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                                   uint64_t* bit_count) {
    if (!OpenForDiffOrLogMode(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty()) {
        return 4;
    }
    return ChainDiskBitmap(top_header.size, kSnapshotStatus, &diff_identity, bitmap, bit_count);
}

int VmLibvirtDiskDriver::GetInternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                            const uint64_t* clusters, uint64_t count,
                                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!OpenForDiffOrLogMode(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty()) {
        return 4;
    }
    return ChainClusterBits(kSnapshotStatus, &diff_identity, clusters, count, bitmap, bit_count);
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
    return ChainClusterUsed(kSnapshotStatus, &diff_identity, cluster_num, used);
}

int VmLibvirtDiskDriver::GetOneInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                        uint64_t cluster_num, uint8_t* item) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    return ChainIndexItem(kSnapshotStatus, &diff_identity, cluster_num, item);
}

int VmLibvirtDiskDriver::GetMutiInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         uint8_t** items, uint64_t* item_count) {
    if (!OpenForDiffOrLogMode(__FUNCTION__)) {
        return kOpenModeError;
    }
    if (diff_identity.empty()) {
        return 4;
    }
    return ChainIndexItems(kSnapshotStatus, &diff_identity, clusters, count, items, item_count);
}

// ---- external snapshots: the chain forms with the diff volume as the earlier point ----

int VmLibvirtDiskDriver::GetExternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                                   uint64_t* bit_count) {
    if (!OpenForDiffOrLog(4, __FUNCTION__)) {
        return 4;
    }
    return ChainDiskBitmap(top_header.size, kChainStatus, &diff_identity, bitmap, bit_count);
}

int VmLibvirtDiskDriver::GetExternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                            const uint64_t* clusters, uint64_t count,
                                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    if (!OpenForDiffOrLog(4, __FUNCTION__)) {
        return 4;
    }
    return ChainClusterBits(kChainStatus, &diff_identity, clusters, count, bitmap, bit_count);
}

int VmLibvirtDiskDriver::GetExternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity,
                                                                       uint64_t cluster_num, int32_t* used) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    return ChainClusterUsed(kChainStatus, &diff_identity, cluster_num, used);
}

int VmLibvirtDiskDriver::GetOneExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                        uint64_t cluster_num, uint8_t* item) {
    if (!OpenForDiffOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    return ChainIndexItem(kChainStatus, &diff_identity, cluster_num, item);
}

int VmLibvirtDiskDriver::GetMutiExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         uint8_t** items, uint64_t* item_count) {
    if (!OpenForDiffOrLog(4, __FUNCTION__)) {
        return 4;
    }
    return ChainIndexItems(kChainStatus, &diff_identity, clusters, count, items, item_count);
}
