/*
 * Decides cluster by cluster whether an image may differ from one of its internal snapshots. The
 * operator is asked twice for each cluster, for its present type, offset and length and for the
 * same facts in the snapshot, and the comparison becomes a chain walker outcome. Results are
 * written as the loop runs, so after a failure the entries before the failing cluster are filled
 * and the others untouched.
 */
#include "disk_operator/vm_internal_snapshot_status.h"

#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const int kUnexpectedType = 3672;

int CompareInternalCluster(VmSingleDiskOperatorInterface* op, const std::string& diff, uint64_t n, bool* changed,
                           const char* log_source, const char* function) {
    *changed = false;
    int type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    int ret = op->GetVdiskClusterOffsetAndTypeByNum(n, &type, &offset, &length);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, log_source, __LINE__, function,
                     "get disk cluster offset and type by num, num: %s", n);
        return ret;
    }
    // Refused before the comparison, since an unknown type would otherwise fall into the type-only
    // branch and could pass as unchanged.
    if (type != VM_CLUSTER_ZERO && type != VM_CLUSTER_NORMAL && type != VM_CLUSTER_COMPRESSED &&
        type != VM_CLUSTER_NOT_HERE && type != VM_CLUSTER_MIXED) {
        zv_log::Line(ZV_LOG_ERROR, kUnexpectedType, log_source, __LINE__, function,
                     "catch unexcepted cluster type, type: %s", type);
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
        zv_log::Line(ZV_LOG_ERROR, ret, log_source, __LINE__, function,
                     "get diff snapshot cluster type and offset error, "
                     "diff_snapshot_name: %s",
                     diff);
        return ret;
    }
    // A normal cluster at offset 327680 on both sides with equal length is unchanged; one now at
    // 393216 is changed, even if its bytes are the same.
    if (type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED) {
        *changed = snap.cluster_type != type || snap.offset != offset || snap.length != length;
    } else if (type == VM_CLUSTER_MIXED) {
        *changed = true;
    } else {
        *changed = snap.cluster_type != type;
    }
    return 0;
}

}  // namespace

int VmInternalSnapshotStatus(VmSingleDiskOperatorInterface* op, const std::string& snapshot,
                             const uint64_t* clusters, uint64_t first, uint64_t count, uint8_t* results,
                             const char* log_source, const char* function) {
    if (op == nullptr || results == nullptr) {
        return 4;
    }
    for (uint64_t p = 0; p < count; ++p) {
        bool changed = false;
        // A given list wins over first. Without one, first = 100 and p = 2 compare cluster 102 and
        // fill results[2].
        int ret = CompareInternalCluster(op, snapshot, clusters != nullptr ? clusters[p] : first + p, &changed,
                                         log_source, function);
        if (ret != 0) {
            return ret;
        }
        results[p] = changed ? VmDiskChainWalker::kAllocated : VmDiskChainWalker::kUnchanged;
    }
    return 0;
}
