/*
 * Opens one Ceph RBD image for backup, reading or recovery and reports which of its clusters hold
 * data, read as zeroes or changed since an earlier snapshot. OpenVirtualDisk builds the connection
 * details, then the storage connector, then the operator on top of it, and picks the open by flag;
 * CloseVirtualDisk takes them down in reverse. Cluster queries arrive at BlockStatus, which
 * gathers the numbers into runs and has ExtentStatus turn each run's RBD features into the chain
 * walker's states. The rule tables at the top tell the shared driver code which operations and
 * queries this driver supports.
 */
#include "disk_operator/vm_openstack_disk_driver.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_openstack_disk_driver";

const int kReadOnlyOpen = 1;
const int kWriteOpen = 3;
// Listed clusters this close to the first of a window share its diff walk (one status byte
// each in the walk's scratch).
const uint64_t kStatusWindow = 1u << 16;

// The image is its chain's one layer: what it holds and what changed both come from its RBD
// diffs (BlockStatus). Lists are tested with 4, the rest with 3673; items test no open.
const VmDiskChainOpenTest kPlainTests[kVmChainQueryCount] = {
    {kVmOpenModeError, false, false}, {4, false, false}, {kVmOpenModeError, false, false}, {0, false, false},
    {0, false, false},
};
const VmDiskChainOpenTest kDiffTests[kVmChainQueryCount] = {
    {kVmOpenModeError, false, true}, {4, false, true}, {kVmOpenModeError, false, true}, {0, false, false},
    {0, false, false},
};

// Built on first call, so it is ready when the initialiser of kEntryRules below asks for it, and
// its address stays valid for the life of the process.
const VmDiskChainQueryRules& ChainQueryRules() {
    static const VmDiskChainQueryRules rules = [] {
        VmDiskChainQueryRules r = {};
        for (int q = 0; q < kVmChainQueryCount; ++q) {
            r.plain[q] = kPlainTests[q];
            // Diffs in a chain and in a snapshot share one table, since a single image answers
            // both.
            r.in_chain[q] = kDiffTests[q];
            r.in_snapshot[q] = kDiffTests[q];
        }
        return r;
    }();
    return rules;
}

const VmDiskEntryRules kEntryRules = [] {
    VmDiskEntryRules r;
    r.log_source = LOG_SOURCE;
    r.open_state_first = true;
    r.capabilities.internal_diff = true;  // RBD snapshot diffs
    r.capabilities.write = true;
    r.capabilities.lun_map = true;
    r.capabilities.extra_meta = true;
    r.capabilities.sector_read = true;
    r.diff_rule = kVmDiffInSnapshot;
    r.empty_list_refused = true;
    r.data_from_chain = true;  // digests and the data length; the reads are the driver's
    VmDiskServeEveryStorage(&r, kVmBackendImageStatus);
    r.chain_queries = &ChainQueryRules();
    return r;
}();

}  // namespace

// The base keeps a pointer, not a copy; the rules are static and shared by every driver object.
VmOpenstackDiskDriver::VmOpenstackDiskDriver() { entry_rules_ = &kEntryRules; }

// The operator holds a pointer to the connector member, so it has to be closed here, before the
// members are destroyed.
VmOpenstackDiskDriver::~VmOpenstackDiskDriver() { CloseVirtualDisk(); }

// ---- open and close ----

int VmOpenstackDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    int ret = BeginOpen(params);
    if (ret != 0) {
        return ret;
    }
    // With a single layer the smallest cluster size in the chain is the image's own.
    native_cluster_size = params.cluster_size;
    min_chain_cluster_size = params.cluster_size;
    // A close failure left from an earlier open must not be reported for this one.
    close_status_ = 0;
    if (native_cluster_size == 0 || native_cluster_size > static_cast<uint32_t>(INT32_MAX)) {
        // Every cluster answer divides by it and allocates one cluster.
        ZV_LOG(ZV_LOG_ERROR, 4, "open disk error");
        return 4;
    }
    ret = InitStorageConnector();
    // Every failing path of InitStorageConnector leaves no operator behind, so the connector is
    // all there is to tear down.
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "intialize storage connector error");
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
        // The connector and operator exist by now, so an unknown flag takes the same cleanup as a
        // failed open.
        default:
            ret = 4;
            break;
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
        CloseFailedOpen();
    }
    return ret;
}

// Turns the open's storage JSON into the config path, keyring path and user that the connector's
// Init takes. Without a user name it stops with 4 and leaves those three members untouched.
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

// Each step needs the one before: the connection details feed the connector, and the operator is
// initialised with a pointer to the connector. Storage other than Ceph is refused with 4.
int VmOpenstackDiskDriver::InitStorageConnector() {
    if (open_params.storage_type != VM_STORAGE_CEPH) {
        return 4;
    }
    int ret = GetCephConnInfo();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get ceph conn info error, disk identity: %s", open_params.disk_identity);
        return ret;
    }
    ret = _ceph_storage_connector.Init(connector_params, _ceph_user, _ceph_keyring_path, _ceph_conf_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "initialize ceph storage connector error, disk identity: %s",
               open_params.disk_identity);
        return ret;
    }
    current_operator = new (std::nothrow) VmCephSingleDiskOperator();
    if (current_operator == nullptr) {
        return 6;
    }
    ret = current_operator->Init(&_ceph_storage_connector, native_cluster_size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "initialize current disk operator error, disk identity: %s, snapshot id:%s",
               open_params.disk_identity, open_params.snapshot_id);
        VmFreeOperator(&current_operator);
    }
    return ret;
}

// Read-only opens need a snapshot, so that the data stays fixed while it is read; a write open
// passes the empty id on and so works on the image itself. The function argument makes the log
// lines name the calling open.
int VmOpenstackDiskDriver::OpenSnapshot(int mode, const char* empty_message, const char* function) {
    if (mode != kWriteOpen && open_params.snapshot_id.empty()) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 4, empty_message, open_params.disk_identity);
        return 4;
    }
    int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, mode, open_params.snapshot_id);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "open virtual disk error, id: %s", open_params.disk_identity);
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
        ZV_LOG(ZV_LOG_ERROR, 4, "open ceph for recovery at a snapshot error, disk_identity: %s",
               open_params.disk_identity);
        return 4;
    }
    // The message is empty because write mode skips the check that would log it.
    return OpenSnapshot(kWriteOpen, "", __FUNCTION__);
}

// Can be called again or after a failed open: a null operator is skipped. The operator goes before
// the connector it uses.
void VmOpenstackDiskDriver::CloseVirtualDisk() {
    rbd_ahead_.Forget();
    if (current_operator != nullptr) {
        int ret = current_operator->CloseVdisk();
        // Closing a disk that never opened is no failed close.
        if (ret != 0 && ret != 3668 && close_status_ == 0) {
            // The first failure is kept; later closes do not overwrite it.
            close_status_ = ret;
        }
        VmFreeOperator(&current_operator);
    }
    _ceph_storage_connector.Destroy();
    open_state = VM_DISK_OPEN_CLOSED;
}

// ---- header and stubs ----

int VmOpenstackDiskDriver::GetDiskHeader(void* header) {
    return VmHeaderOfQcowImage(current_operator, header, LOG_SOURCE, __FUNCTION__);
}

// ---- block status ----

int VmOpenstackDiskDriver::ExtentStatus(const std::string* diff, uint64_t start, uint64_t count, uint8_t* results) {
    // The operator writes its items into results, which are then translated in place. The zero
    // fill makes a cluster the walk never mentions come out as unchanged or unallocated instead of
    // stale bytes.
    memset(results, 0, count);
    int ret = diff == nullptr
                  ? current_operator->GetCephRbdClustersFeaturesByStartClusterNum(start, results, count)
                  : current_operator->GetCephRbdDiffClustersFeaturesByStartClusterNum(diff->c_str(), start, results,
                                                                                      count);
    if (ret != 0) {
        return ret;
    }
    // The walk leaves index items: data reported, only discards or zeroes reported, nothing.
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t item = results[i];
        // Data wins over zero: an item with both bits set counts as allocated. In a diff, items
        // with the used bit, the zero bit and neither become kAllocated, kZero and kUnchanged.
        if (ZvCommonUtil::GetDiskIndexItemUsedBit(item) == 1) {
            results[i] = VmDiskChainWalker::kAllocated;
        } else if (ZvCommonUtil::GetDiskIndexItemZeroBit(item) == 1) {
            results[i] = VmDiskChainWalker::kZero;
        } else {
            results[i] = diff != nullptr ? VmDiskChainWalker::kUnchanged : VmDiskChainWalker::kUnallocated;
        }
    }
    return 0;
}

// A null clusters pointer means the run of count clusters from first; otherwise first is not used
// and the listed numbers are. A null diff asks what the image holds, while an empty diff name is
// refused. The source argument is ignored, as both kinds of answer come from the same image.
int VmOpenstackDiskDriver::BlockStatus(VmBlockStatusSource, const std::string* diff, const uint64_t* clusters,
                                       uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind) {
    if (current_operator == nullptr) {
        return 3668;
    }
    if (results == nullptr || (diff != nullptr && diff->empty())) {
        return 4;
    }
    int ret = 0;
    uint64_t failed = first;
    uint64_t asked = count;
    if (clusters == nullptr) {
        ret = count == 0 ? 0 : ExtentStatus(diff, first, count, results);
    } else {
        // Listed clusters in number order; each window of nearby numbers is one walk and its
        // outcomes go back to every position that listed them (repeats included).
        std::vector<uint64_t> order(count);
        // Positions are sorted, not the caller's list. For clusters {70000, 5, 5, 100} the order
        // is {1, 2, 3, 0}: the first window starts at 5 and spans 96 clusters, and 70000 lies
        // 69995 further on, past the 65536 limit, so it gets its own window of 1.
        for (uint64_t p = 0; p < count; ++p) {
            order[p] = p;
        }
        std::stable_sort(order.begin(), order.end(),
                         [clusters](uint64_t x, uint64_t y) { return clusters[x] < clusters[y]; });
        std::vector<uint8_t> window;
        for (uint64_t i = 0; i < count && ret == 0;) {
            const uint64_t low = clusters[order[i]];
            uint64_t j = i;
            // Sorted order keeps the subtraction from going below zero, and comparing distances
            // avoids an overflow of low plus the window size. The first entry is at distance 0, so
            // each round moves on by at least one.
            while (j < count && clusters[order[j]] - low < kStatusWindow) {
                ++j;
            }
            const uint64_t span = clusters[order[j - 1]] - low + 1;
            window.resize(span);
            ret = ExtentStatus(diff, low, span, window.data());
            // Set for every window, so that after a failure they describe the walk that failed.
            failed = low;
            asked = span;
            for (uint64_t k = i; ret == 0 && k < j; ++k) {
                // In the example above, window[0] goes to results[1] and results[2], and
                // window[95] to results[3]. A failed walk copies nothing, but results of earlier
                // windows stay written.
                results[order[k]] = window[clusters[order[k]] - low];
            }
            i = j;
        }
    }
    if (ret != 0) {
        if (kind == kChainLogOne) {
            ZV_LOG(ZV_LOG_ERROR, ret, "get vdisk mapped cluster type by number error, cluster_num: %s",
                   static_cast<uint64_t>(failed));
        } else {
            ZV_LOG(ZV_LOG_ERROR, ret, "get vdisk mapped cluster type by number error, i: %s, max_num: %s",
                   static_cast<uint64_t>(failed), static_cast<uint64_t>(asked));
        }
    }
    return ret;
}
