/*
 * Answers a driver's queries about cluster use, index items, data and digests by routing them to
 * the code that serves the open disk. The bitmap and index item queries ask ChainQueries() first;
 * when it returns rules, chain code answers, and ChainDiffQuery first settles where a diff's block
 * status is read from. Otherwise ServeQuery applies the refusals in entry_rules_, picks a back end
 * by storage and disk type, and passes the call to VmDiskServeEntry. Cluster data takes its own
 * routes, chosen by flags in the same rules. These paths share entry_rules_, open_params,
 * open_state, current_operator and native_cluster_size, so those must be set before a query can
 * succeed.
 */
#include "disk_operator/vm_disk_driver_interface.h"

#include <algorithm>

#include "disk_operator/vm_cluster_bytes.h"
#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

// ---- back ends ----

VmDiskBackendKind VmDiskDriverInterface::QueryBackend() const {
    if (entry_rules_ == nullptr) {
        return kVmBackendNone;
    }
    // The first matching row wins, so row order is part of the rules: a row with kVmAnyStorageType
    // and kVmAnyDiskType hides every row after it. Specific rows must therefore stand before
    // wildcard ones.
    for (size_t i = 0; i < entry_rules_->storage_rows; ++i) {
        const VmDiskStorageRow& row = entry_rules_->storage[i];
        if ((row.storage_type == kVmAnyStorageType || row.storage_type == open_params.storage_type) &&
            (row.disk_type == kVmAnyDiskType || row.disk_type == open_params.disk_type)) {
            return row.backend;
        }
    }
    return kVmBackendNone;
}

// Gives out the driver's read-ahead when the disk is a backup open at a named snapshot on the rbd
// back end, and null otherwise. A snapshot's content stays fixed while a live image can change
// under the reader, so widening this condition risks stale answers. The pointer is to a member and
// ends with the driver.
VmRbdReadAhead* VmDiskDriverInterface::RbdAhead() {
    const bool at_snapshot = open_state == VM_DISK_OPEN_BACKUP && !open_params.snapshot_name.empty();
    return at_snapshot && QueryBackend() == kVmBackendRbd ? &rbd_ahead_ : nullptr;
}

// The report callable holds this and the function pointer, so it must not be called after the
// driver is gone. rbd_report_ is tested when a failure arrives rather than here, so a reporter set
// after this call is still used.
VmRbdQueries VmDiskDriverInterface::Rbd(const char* function) {
    auto report = [this, function](const VmRbdFailure& f) {
        if (rbd_report_) {
            rbd_report_(function, f);
        }
    };
    return VmRbdQueries(current_operator, native_cluster_size, report, RbdAhead());
}

// Without entry rules the chain's own open test decides, with kVmOpenModeError as its code. A
// false result means the caller must return its error without reading, as ServeQuery does.
bool VmDiskDriverInterface::OpenForBackupOrLog(const char* function) {
    if (entry_rules_ == nullptr) {
        return ChainOpenOrLog(kVmOpenModeError, function);
    }
    return VmDiskEntryOpenForBackup(*entry_rules_, open_params, open_state, current_operator != nullptr, function);
}

// Null means that no row of the rules matched, or that there are no rules. ServeQuery compares the
// returned address with that of ChainBackendOps(), so that function has to return the same object
// on every call.
const VmDiskBackend* VmDiskDriverInterface::Backend() const {
    switch (QueryBackend()) {
        case kVmBackendChain:
            return &ChainBackendOps();
        case kVmBackendAllUsed:
            return &AllUsedBackendOps();
        case kVmBackendRbd:
            return &RbdBackendOps();
        case kVmBackendBitmapVolume:
            return &VolumeBackendOps();
        case kVmBackendImageStatus:
            return &ImageStatusBackendOps();
        case kVmBackendBlockVolume:
            return &BlockVolumeBackendOps();
        default:
            return nullptr;
    }
}

// Unlike Backend(), this falls back to the chain operations when no row matches, so data reads
// taken from the chain need no null test.
const VmDiskBackend& VmDiskDriverInterface::DataBackend() const {
    const VmDiskBackend* backend = Backend();
    return backend != nullptr ? *backend : ChainBackendOps();
}

// Order matters here: missing rules first, then the refusal codes of the entry, then the open and
// argument tests made through VmDiskServeEntry. arguments_ok is a result computed by the caller
// and passed on, so a bad argument does not hide a refusal code. form is the back end call, and it
// runs before this method returns, which lets callers capture their arguments by reference.
template <typename Form>
int VmDiskDriverInterface::ServeQuery(const char* function, VmDiskEntryKind kind, uint64_t value, bool arguments_ok,
                                      const Form& form, bool diff, const VmDiskEntryDetail* detail) {
    if (entry_rules_ == nullptr) {
        return kVmNotSupported;
    }
    // Every kind but kVmEntryBitmap counts as an index item query here. A nonzero
    // items_refused_code ends such a query before a back end is looked up; diff_refused_code below
    // does the same for the diff forms of bitmap queries.
    if (kind != kVmEntryBitmap && entry_rules_->items_refused_code != 0) {
        return entry_rules_->items_refused_code;
    }
    if (kind == kVmEntryBitmap && diff && entry_rules_->diff_refused_code != 0) {
        return entry_rules_->diff_refused_code;
    }
    const VmDiskBackend* backend = Backend();
    // Bitmap queries, and item queries with items_need_open set, go on with
    // kVmBackendOpenUntested, so checked adds no open test to them. For other item queries
    // backend_open_test selects the test that checked makes itself.
    const bool entry_tests_open = kind == kVmEntryBitmap || entry_rules_->items_need_open;
    const VmDiskBackendOpenTest open_test =
        entry_tests_open ? kVmBackendOpenUntested : entry_rules_->backend_open_test;
    auto checked = [&]() -> int {
        // Index items the entry leaves untested are still read only from a backup open.
        if (open_test == kVmBackendOpenRulesLine) {
            return OpenForBackupOrLog(function) ? form(*backend) : entry_rules_->open_state_code;
        }
        if (open_test == kVmBackendOpenChainLine) {
            // A plain item query on the chain back end fails with 4; a diff, or any other back
            // end, fails with kVmOpenModeError. The same code goes to ChainOpenOrLog and to the
            // caller, so keep it in one variable.
            const int code = backend == &ChainBackendOps() && !diff ? 4 : kVmOpenModeError;
            return ChainOpenOrLog(code, function) ? form(*backend) : code;
        }
        return form(*backend);
    };
    // checked is passed by address and lives on this stack frame, so the form must not be kept
    // after the call. With no back end an empty form is passed instead, which keeps checked from
    // dereferencing a null backend.
    return VmDiskServeEntry(*entry_rules_, open_params, open_state, current_operator != nullptr, function, kind, value,
                            arguments_ok, backend != nullptr ? VmDiskEntryForm(&checked) : VmDiskEntryForm(), detail);
}

// This and the four Volume methods after it return kVmNotSupported and leave their output
// arguments untouched, so a caller must not read the outputs after that code.
int VmDiskDriverInterface::VolumeDiskBitmap(ZvBitmap*, uint64_t*) { return kVmNotSupported; }

int VmDiskDriverInterface::VolumeClusterBits(const uint64_t*, uint64_t, ZvBitmap*, uint64_t*) {
    return kVmNotSupported;
}

int VmDiskDriverInterface::VolumeClusterUsed(uint64_t, int32_t*) { return kVmNotSupported; }

int VmDiskDriverInterface::VolumeIndexItem(uint64_t, uint8_t*) { return kVmNotSupported; }

int VmDiskDriverInterface::VolumeIndexItems(const uint64_t*, uint64_t, uint8_t**, uint64_t*) { return kVmNotSupported; }

// True implies that entry_rules_ is set. Callers rely on this when they read other rules right
// after the test without a null check of their own.
bool VmDiskDriverInterface::DataFromChain() const {
    return entry_rules_ != nullptr && entry_rules_->data_from_chain;
}

// Reads a cluster as a byte range at cluster_num * native_cluster_size. The caller must have found
// entry_rules_ set, as its log source is used at once. On success the buffer belongs to the
// caller, who releases it with ZvUtil::Free. A failed read leaves null and 0 in the outputs, while
// the earlier returns do not touch them.
int VmDiskDriverInterface::BytesClusterData(uint64_t cluster_num, char** data, uint32_t* length,
                                            const char* function) {
    if (!OpenOrLine(kVmOpenModeError, kVmOpenLinePlain, true, entry_rules_->log_source, function)) {
        return kVmOpenModeError;
    }
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    // The cluster's first byte must have an offset.
    if (native_cluster_size == 0 || cluster_num > UINT64_MAX / native_cluster_size) {
        // A zero size is tested first because the bound divides by it. With 65536-byte clusters
        // the highest accepted number is 281474976710655; one more would make the product wrap to
        // 0 and read the start of the disk.
        return 4;
    }
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(native_cluster_size), &buffer);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, entry_rules_->log_source, __LINE__, function,
                     "allocate the cluster data buffer error");
        return ret;
    }
    ret = GetMappedDataByOffset(cluster_num * native_cluster_size, native_cluster_size, buffer);
    if (ret != 0) {
        ZvUtil::Free(buffer);
        *data = nullptr;
        *length = 0;
        return ret;
    }
    *data = buffer;
    *length = native_cluster_size;
    return 0;
}

// Hands over a cluster only if it has its full size. data must not be null, and *data must hold a
// value that may be freed on entry: a read refused early leaves it as it was, and the failure path
// frees what it finds there. After a failure *data is null.
int VmDiskDriverInterface::WholeClusterData(uint64_t cluster_num, char** data, const char* short_text,
                                            const char* function) {
    uint32_t length = 0;
    int ret = GetClusterDataByNum(cluster_num, data, &length);
    // A read can succeed and still return another length, for example 4096 bytes for a 65536-byte
    // cluster. That becomes error 3835, because callers go on to use native_cluster_size bytes of
    // the buffer.
    const bool short_cluster = ret == 0 && length != native_cluster_size;
    if (short_cluster) {
        ret = 3835;
    }
    if (ret != 0) {
        ZvUtil::Free(*data);
        *data = nullptr;
        zv_log::Line(ZV_LOG_ERROR, ret, entry_rules_->log_source, __LINE__, function,
                     "%s, block_num: %s, disk_id: %s, storage_id: %s, storage_type: %s, real_block_len: %s",
                     ZvLogPiece(short_cluster ? short_text : "get cluster data by number error"), cluster_num,
                     open_params.disk_identity, open_params.storage_identity, open_params.storage_type, length);
    }
    return ret;
}

// Clusters up to kVmDigestPiece are read in one buffer and digested; larger ones are read in
// parts, which avoids holding a whole large cluster in memory. digest_scratch_ is a member, so
// digests made on one driver share it.
int VmDiskDriverInterface::WholeClusterMd5(uint64_t cluster_num, std::string* md5, const char* short_text,
                                           const char* function) {
    if (native_cluster_size <= kVmDigestPiece) {
        // The length can be set before the read because WholeClusterData succeeds at exactly this
        // size and no other.
        auto read = [&](uint64_t n, char** data, uint32_t* length) {
            *length = native_cluster_size;
            return WholeClusterData(n, data, short_text, function);
        };
        return VmDigestOfCluster(cluster_num, read, md5);
    }
    auto read = [&](uint64_t at, uint32_t n, char* buf) {
        return WholeClusterPart(cluster_num, static_cast<uint32_t>(at), n, buf, function);
    };
    return VmDigestInPieces(native_cluster_size, &digest_scratch_, read, md5);
}

int VmDiskDriverInterface::WholeClusterBytes(uint64_t offset, uint32_t len, char* buf, const char* short_text,
                                             const char* function) {
    const uint64_t size = native_cluster_size;
    // A size of zero also takes this branch, so the loop below never divides by zero.
    if (size <= kVmDigestPiece) {
        auto read = [&](uint64_t n, char** data) { return WholeClusterData(n, data, short_text, function); };
        return VmBytesOfClusters(offset, len, native_cluster_size, buf, read);
    }
    // Only the bytes asked for, straight into buf.
    for (uint64_t done = 0; done < len;) {
        // Each pass stops at the end of a cluster or of the request, whichever comes first. With
        // size 4194304, offset 4194000 and len 1000, the first pass takes 304 bytes from cluster 0
        // and the second takes 696 bytes from the start of cluster 1.
        const uint64_t at = offset + done;
        const uint64_t within = at % size;
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(size - within, len - done));
        int ret = WholeClusterPart(at / size, static_cast<uint32_t>(within), take, buf + done, function);
        if (ret != 0) {
            // Parts read by earlier passes stay in buf, so its content means nothing after an
            // error.
            return ret;
        }
        done += take;
    }
    return 0;
}

// Digests the number of bytes the read reports, without the full-size test that WholeClusterMd5
// gets from WholeClusterData. The open test precedes the null test, so a call that fails both
// returns kVmOpenModeError.
int VmDiskDriverInterface::BytesClusterMd5(uint64_t cluster_num, std::string* md5, const char* function) {
    if (!OpenOrLine(kVmOpenModeError, kVmOpenLinePlain, true, entry_rules_->log_source, function)) {
        return kVmOpenModeError;
    }
    if (md5 == nullptr) {
        return 4;
    }
    char* data = nullptr;
    uint32_t length = 0;
    int ret = GetClusterDataByNum(cluster_num, &data, &length);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, entry_rules_->log_source, __LINE__, function,
                     "get cluster data by number error");
        return ret;
    }
    *md5 = ZvUtil::Md5(data, length);
    ZvUtil::Free(data);
    return 0;
}

bool VmDiskDriverInterface::DetailedLines() const {
    return entry_rules_ != nullptr && entry_rules_->detailed_lines;
}

// Decides whether a diff is read from chain status or snapshot status. No diff means chain status,
// and the rules are not consulted; with a diff, entry_rules_ must be set.
int VmDiskDriverInterface::DiffSource(const std::string* diff, const char* function, VmBlockStatusSource* source) {
    *source = kChainStatus;
    if (diff == nullptr) {
        return 0;
    }
    switch (entry_rules_->diff_rule) {
        case kVmDiffInChain:
            return 0;
        case kVmDiffInSnapshot:
            *source = kSnapshotStatus;
            return 0;
        case kVmDiffBySnapshotType:
            // Leaves the switch so that the open snapshot type decides: internal gives snapshot
            // status, external keeps the chain status set at the top, and any other type is logged
            // and refused with 4.
            break;
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        *source = kSnapshotStatus;
        return 0;
    }
    if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        return 0;
    }
    zv_log::Line(ZV_LOG_ERROR, 4, DiffLogSource(), __LINE__, function,
                 "invalid snapshot type of disk, disk_path: %s, diff: %s, snapshot_type: %s", open_params.disk_identity,
                 *diff, static_cast<int64_t>(open_params.snapshot_type));
    return 4;
}

// form runs only once the source is known, and an error from DiffSource is returned as it is.
// Lambdas passed here may capture by reference since nothing is kept after the return.
template <typename Form>
int VmDiskDriverInterface::ChainDiffQuery(const std::string& diff, const char* function, const Form& form) {
    VmBlockStatusSource source = kChainStatus;
    const int ret = DiffSource(&diff, function, &source);
    return ret != 0 ? ret : form(source);
}

const char* VmDiskDriverInterface::DiffLogSource() const {
    const VmDiskChainQueryRules* chain = ChainQueries();
    return chain != nullptr && chain->diff_log_source != nullptr ? chain->diff_log_source : ChainLogSource();
}

int VmDiskDriverInterface::ChainWholeBitmap(VmBlockStatusSource source, const std::string* diff, ZvBitmap* bitmap,
                                            uint64_t* bit_count, const char* function) {
    // Without a cluster size nothing can be counted in clusters.
    if (native_cluster_size == 0) {
        return 4;
    }
    uint64_t size = 0;
    int ret = ChainVirtualSize(&size, function);
    return ret != 0 ? ret : ChainDiskBitmap(size, source, diff, bitmap, bit_count);
}

// Counts the clusters of a disk rounded up to whole GiB. A disk of 5 GiB and one byte counts as 6
// GiB, which at 2 MiB clusters is 6 * 512 = 3072 bits. A zero size or cluster size gives 0, which
// ChainPaddedBitmap turns into an error.
uint64_t VmPaddedBitCount(uint64_t size, uint32_t cluster_size) {
    const uint64_t one_gib = 1ull << 30;
    if (size == 0 || cluster_size == 0) {
        return 0;
    }
    // In GiB first, so that a size near the top of the range does not overflow.
    const uint64_t gib = size / one_gib + (size % one_gib != 0 ? 1 : 0);
    if (one_gib % cluster_size == 0) {
        return gib * (one_gib / cluster_size);
    }
    // Reached when clusters do not fit a GiB evenly, so the division is made on the total and
    // rounded up once. One GiB at 3 MiB clusters is 341 whole clusters and a remainder, hence 342
    // bits.
    const uint64_t padded = gib * one_gib;
    return padded / cluster_size + (padded % cluster_size != 0 ? 1 : 0);
}

int VmDiskDriverInterface::ChainPaddedBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                                             const char* function) {
    uint64_t size = 0;
    int ret = ChainVirtualSize(&size, function);
    if (ret != 0) {
        return ret;
    }
    const uint64_t padded_bits = VmPaddedBitCount(size, native_cluster_size);
    *bit_count = padded_bits;
    ZvBitmap padded;
    // Zero bits is refused with 4 before Init. This also stops a zero native_cluster_size from
    // reaching the divisions below. *bit_count is already written by now, so callers must go by
    // the return code.
    ret = padded_bits == 0 ? 4 : padded.Init(padded_bits);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, ChainLogSource(), __LINE__, function, "initialize bitmap object error");
        return ret;
    }
    // The clusters of the disk are walked; the bits of the rounding up stay clear.
    const uint64_t disk_bits = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    // A 1.5 GiB disk at 64 KiB clusters has 32768 padded bits but 24576 clusters; only those are
    // walked and the last 8192 bits stay clear. On failure padded is destroyed here, while on
    // success it goes to *bitmap without a Destroy.
    ret = ChainMarkDisk(disk_bits < padded_bits ? disk_bits : padded_bits, kChainStatus, diff, &padded);
    if (ret != 0) {
        padded.Destroy();
        return ret;
    }
    *bitmap = padded;
    return 0;
}

int VmDiskDriverInterface::ChainBoundedBits(const std::string* diff, const uint64_t* clusters, uint64_t count,
                                            ZvBitmap* bitmap, uint64_t* bit_count, const char* function) {
    *bit_count = count;
    uint64_t size = 0;
    int ret = ChainVirtualSize(&size, function);
    if (ret != 0) {
        return ret;
    }
    // Entries past the last cluster of the disk stay clear and are not walked.
    const uint64_t bound = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    // inside and positions grow together: positions[k] is the place in the caller's list of the
    // cluster inside[k]. For clusters 5, 900, 7 and a bound of 100, inside is 5, 7 and positions
    // is 0, 2.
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
        zv_log::Line(ZV_LOG_ERROR, ret, ChainLogSource(), __LINE__, function, "initialize bitmap object error");
        return ret;
    }
    // With no cluster inside the disk the walk is skipped, and the result is count clear bits with
    // success.
    if (!inside.empty()) {
        ZvBitmap walked;
        uint64_t walked_bits = 0;
        ret = ChainClusterBits(kChainStatus, diff, inside.data(), inside.size(), &walked, &walked_bits);
        if (ret != 0) {
            built.Destroy();
            return ret;
        }
        // Bits of walked follow inside, not the caller's list, so they must be mapped back. In a
        // list of 5, 900, 7 with 900 out of range, walked bit 1 becomes built bit 2.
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

// ---- the query operations ----
// `fn` is taken before the lambdas: inside them __FUNCTION__ would be operator().

namespace {

// What detailed lines add for a query of `count` or `cluster` (`what` names it) and a diff: the
// pieces only, formatted when a line is logged.
VmDiskEntryDetail Detail(const char* what, uint64_t value, const std::string* diff, const char* diff_name) {
    return {what, value, diff, diff_name};
}

}  // namespace

int VmDiskDriverInterface::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    if (ChainQueries() != nullptr) {
        return ChainQueryDiskBitmap(kChainStatus, nullptr, bitmap, bit_count, __FUNCTION__);
    }
    const char* fn = __FUNCTION__;
    // The argument test is passed on instead of being acted on here, so missing rules and refusal
    // codes are answered before a null pointer is.
    return ServeQuery(fn, kVmEntryBitmap, 0, bitmap != nullptr && bit_count != nullptr,
                      [&](const VmDiskBackend& b) { return b.DiskBitmap(*this, nullptr, bitmap, bit_count, fn); });
}

int VmDiskDriverInterface::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                             uint64_t* bit_count) {
    const char* fn = __FUNCTION__;
    if (ChainQueries() != nullptr) {
        return ChainDiffQuery(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainQueryDiskBitmap(source, &diff_identity, bitmap, bit_count, fn);
        });
    }
    // The trailing true marks a diff. ServeQuery needs it to apply diff_refused_code, so a diff
    // form that left it out would pass that refusal.
    return ServeQuery(
        fn, kVmEntryBitmap, 0, !diff_identity.empty() && bitmap != nullptr && bit_count != nullptr,
        [&](const VmDiskBackend& b) { return b.DiskBitmap(*this, &diff_identity, bitmap, bit_count, fn); }, true);
}

int VmDiskDriverInterface::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                          uint64_t* bit_count) {
    if (ChainQueries() != nullptr) {
        return ChainQueryClusterBits(kChainStatus, nullptr, clusters, count, bitmap, bit_count, __FUNCTION__);
    }
    const char* fn = __FUNCTION__;
    // An empty list is a bad argument only where the rules say so. Without rules the value has no
    // effect, as ServeQuery returns kVmNotSupported first.
    const bool listed = count != 0 || entry_rules_ == nullptr || !entry_rules_->empty_list_refused;
    const VmDiskEntryDetail detail = Detail(DetailedLines() ? "array_count" : nullptr, count, nullptr, nullptr);
    return ServeQuery(
        fn, kVmEntryBitmap, 0, clusters != nullptr && listed && bitmap != nullptr && bit_count != nullptr,
        [&](const VmDiskBackend& b) { return b.ClusterBits(*this, nullptr, clusters, count, bitmap, bit_count, fn); },
        false, &detail);
}

int VmDiskDriverInterface::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity,
                                                              const uint64_t* clusters, uint64_t count,
                                                              ZvBitmap* bitmap, uint64_t* bit_count) {
    const char* fn = __FUNCTION__;
    if (ChainQueries() != nullptr) {
        return ChainDiffQuery(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainQueryClusterBits(source, &diff_identity, clusters, count, bitmap, bit_count, fn);
        });
    }
    const bool listed = count != 0 || entry_rules_ == nullptr || !entry_rules_->empty_list_refused;
    const VmDiskEntryDetail detail =
        Detail(DetailedLines() ? "array_count" : nullptr, count, &diff_identity, "diff");
    return ServeQuery(
        fn, kVmEntryBitmap, 0,
        !diff_identity.empty() && clusters != nullptr && listed && bitmap != nullptr && bit_count != nullptr,
        [&](const VmDiskBackend& b) {
            return b.ClusterBits(*this, &diff_identity, clusters, count, bitmap, bit_count, fn);
        },
        true, &detail);
}

int VmDiskDriverInterface::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    if (ChainQueries() != nullptr) {
        return ChainQueryUsed(kChainStatus, nullptr, cluster_num, used, __FUNCTION__);
    }
    const char* fn = __FUNCTION__;
    // Rules without used_tests_open bypass ServeQuery, so neither the open test nor the entry's
    // refusal codes apply. The null test has to be made here, and it comes before the answer for a
    // missing back end.
    if (entry_rules_ != nullptr && !entry_rules_->used_tests_open) {
        const VmDiskBackend* backend = Backend();
        if (used == nullptr) {
            return 4;
        }
        return backend != nullptr ? backend->ClusterUsed(*this, nullptr, cluster_num, used, fn) : kVmNotSupported;
    }
    const VmDiskEntryDetail detail = Detail(DetailedLines() ? "cluster_num" : nullptr, cluster_num, nullptr, nullptr);
    return ServeQuery(
        fn, kVmEntryBitmap, 0, used != nullptr,
        [&](const VmDiskBackend& b) { return b.ClusterUsed(*this, nullptr, cluster_num, used, fn); }, false, &detail);
}

int VmDiskDriverInterface::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                          int32_t* used) {
    const char* fn = __FUNCTION__;
    if (ChainQueries() != nullptr) {
        return ChainDiffQuery(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainQueryUsed(source, &diff_identity, cluster_num, used, fn);
        });
    }
    const VmDiskEntryDetail detail =
        Detail(DetailedLines() ? "cluster_num" : nullptr, cluster_num, &diff_identity, "diff_disk_identity");
    return ServeQuery(
        fn, kVmEntryBitmap, 0, !diff_identity.empty() && used != nullptr,
        [&](const VmDiskBackend& b) { return b.ClusterUsed(*this, &diff_identity, cluster_num, used, fn); }, true,
        &detail);
}

// Three routes are tried in a fixed order: chain data, then a read by byte range, then the
// matching back end through ServeQuery. The two arguments_first rules differ only in the route
// they belong to; both return 4 for a null output before anything else is tested or read.
int VmDiskDriverInterface::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    if (DataFromChain()) {
        if (entry_rules_->chain_data_arguments_first && (data == nullptr || length == nullptr)) {
            return 4;
        }
        return DataBackend().ClusterData(*this, cluster_num, data, length, __FUNCTION__);
    }
    const char* fn = __FUNCTION__;
    if (entry_rules_ != nullptr && entry_rules_->data_from_bytes) {
        return BytesClusterData(cluster_num, data, length, fn);
    }
    const bool arguments_ok = data != nullptr && length != nullptr;
    if (!arguments_ok && entry_rules_ != nullptr && entry_rules_->data_arguments_first) {
        return 4;
    }
    const VmDiskEntryDetail detail = Detail(DetailedLines() ? "cluster_num" : nullptr, cluster_num, nullptr, nullptr);
    return ServeQuery(
        fn, kVmEntryBitmap, 0, arguments_ok,
        [&](const VmDiskBackend& b) { return b.ClusterData(*this, cluster_num, data, length, fn); }, false, &detail);
}

// Reads len bytes starting at within, both inside one cluster; the caller keeps within + len
// within the cluster size, as WholeClusterBytes does. buf is not tested, which is why ServeQuery
// is told that the arguments are good. The back end gets the name of the whole-cluster read, while
// the line logged here carries the caller's name.
int VmDiskDriverInterface::WholeClusterPart(uint64_t cluster_num, uint32_t within, uint32_t len, char* buf,
                                            const char* function) {
    // Checked and reported as the cluster read it stands for.
    const char* const fn = "GetClusterDataByNum";
    auto part = [&](const VmDiskBackend& b) { return b.ClusterPart(*this, cluster_num, within, len, buf, fn); };
    int ret = 0;
    if (DataFromChain()) {
        ret = part(DataBackend());
    } else {
        const VmDiskEntryDetail detail =
            Detail(DetailedLines() ? "cluster_num" : nullptr, cluster_num, nullptr, nullptr);
        ret = ServeQuery(fn, kVmEntryBitmap, 0, true, part, false, &detail);
    }
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, entry_rules_->log_source, __LINE__, function,
                     "%s, block_num: %s, disk_id: %s, storage_id: %s, storage_type: %s, real_block_len: %s",
                     ZvLogPiece("get cluster data by number error"), cluster_num, open_params.disk_identity,
                     open_params.storage_identity, open_params.storage_type, native_cluster_size);
    }
    return ret;
}

// Answers for one native cluster. GetOneDiskClusterIndexItem, and the list form when sizes differ,
// call it once for each native cluster they need, so the number here counts native clusters, not
// requested ones.
int VmDiskDriverInterface::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    if (ChainQueries() != nullptr) {
        return ChainQueryOneItem(kChainStatus, nullptr, cluster_num, item, __FUNCTION__);
    }
    const char* fn = __FUNCTION__;
    return ServeQuery(fn, kVmEntryOneItem, cluster_num, item != nullptr,
                      [&](const VmDiskBackend& b) { return b.IndexItem(*this, nullptr, cluster_num, item, fn); });
}

// An empty list is always a bad argument on the ServeQuery path here, whereas the diff form below
// leaves that to empty_list_refused.
int VmDiskDriverInterface::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count,
                                                               uint8_t** items, uint64_t* item_count) {
    if (ChainQueries() != nullptr) {
        return ChainQueryItems(kChainStatus, nullptr, clusters, count, items, item_count, __FUNCTION__);
    }
    const char* fn = __FUNCTION__;
    return ServeQuery(
        fn, kVmEntryMultiItem, count, clusters != nullptr && count != 0 && items != nullptr && item_count != nullptr,
        [&](const VmDiskBackend& b) { return b.IndexItems(*this, nullptr, clusters, count, items, item_count, fn); });
}

int VmDiskDriverInterface::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                  uint64_t cluster_num, uint8_t* item) {
    const char* fn = __FUNCTION__;
    if (ChainQueries() != nullptr) {
        // Tested ahead of ChainDiffQuery so that a bad argument returns 4 without DiffSource
        // logging an invalid snapshot type.
        if (ChainQueries()->diff_item_arguments_first && (diff_identity.empty() || item == nullptr)) {
            return 4;
        }
        return ChainDiffQuery(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainQueryOneItem(source, &diff_identity, cluster_num, item, fn);
        });
    }
    // With one_diff_item_diff_late an empty diff name passes this test and travels on to the back
    // end call. as_one changes only the entry kind given to ServeQuery; neither kind is
    // kVmEntryBitmap, so items_refused_code applies to both.
    const bool named = !diff_identity.empty() || (entry_rules_ != nullptr && entry_rules_->one_diff_item_diff_late);
    const bool as_one = entry_rules_ != nullptr && entry_rules_->one_diff_item_line_as_one;
    return ServeQuery(
        fn, as_one ? kVmEntryOneItem : kVmEntryMultiItem, cluster_num, named && item != nullptr,
        [&](const VmDiskBackend& b) { return b.IndexItem(*this, &diff_identity, cluster_num, item, fn); }, true);
}

int VmDiskDriverInterface::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                   const uint64_t* clusters, uint64_t count,
                                                                   uint8_t** items, uint64_t* item_count) {
    const char* fn = __FUNCTION__;
    if (ChainQueries() != nullptr) {
        if (ChainQueries()->diff_item_arguments_first &&
            (diff_identity.empty() || clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr)) {
            return 4;
        }
        return ChainDiffQuery(diff_identity, fn, [&](VmBlockStatusSource source) {
            return ChainQueryItems(source, &diff_identity, clusters, count, items, item_count, fn);
        });
    }
    const bool listed = count != 0 || entry_rules_ == nullptr || !entry_rules_->empty_list_refused;
    return ServeQuery(fn, kVmEntryMultiDiffItem, count,
                      !diff_identity.empty() && clusters != nullptr && listed && items != nullptr &&
                          item_count != nullptr,
                      [&](const VmDiskBackend& b) {
                          return b.IndexItems(*this, &diff_identity, clusters, count, items, item_count, fn);
                      },
                      true);
}

int VmDiskDriverInterface::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (entry_rules_ == nullptr) {
        return kVmNotSupported;
    }
    // Null data with a length of 0 is not an error. For null data with a length, null_write
    // decides which answer wins on an unopened disk: kVmNullWriteFirst gives 4,
    // kVmNullWriteAfterOpen gives write_unopened_code.
    const bool no_data = data == nullptr && len != 0;
    if (no_data && entry_rules_->null_write == kVmNullWriteFirst) {
        return 4;
    }
    if (current_operator == nullptr) {
        return entry_rules_->write_unopened_code;
    }
    if (no_data && entry_rules_->null_write == kVmNullWriteAfterOpen) {
        return 4;
    }
    // What the read-ahead holds may be what this write changes.
    rbd_ahead_.Forget();
    // The read-ahead is dropped before the write and whatever its result, since a write that fails
    // may already have changed some bytes.
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, entry_rules_->log_source, __LINE__, __FUNCTION__,
                     "write raw data error, data_len: %s, offset: %s", len, offset);
    }
    return ret;
}

int VmDiskDriverInterface::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (entry_rules_ != nullptr && entry_rules_->data_from_bytes) {
        return BytesClusterMd5(cluster_num, md5, __FUNCTION__);
    }
    if (DataFromChain() && entry_rules_->chain_data_arguments_first && md5 == nullptr) {
        return 4;
    }
    return DataFromChain() ? ChainClusterMd5(cluster_num, md5) : kVmNotSupported;
}

int VmDiskDriverInterface::GetDiskHeader(void* header) {
    // A null raw_header_line marks an entry that offers no header, so the rule serves both as a
    // switch and as the text passed on for logging.
    if (entry_rules_ == nullptr || entry_rules_->raw_header_line == nullptr) {
        return kVmNotSupported;
    }
    return VmTopQcowHeader(current_operator, open_params, header, entry_rules_->raw_header_line,
                           entry_rules_->header_names_snapshot, entry_rules_->log_source, __FUNCTION__);
}

// Disks whose data does not come from the chain get kVmNotSupported with buf untouched.
// DataBackend() supplies the reader, so a disk without a matching row is read by the chain
// operations.
int VmDiskDriverInterface::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    return DataFromChain() ? DataBackend().ReadBytes(*this, offset, len, buf, __FUNCTION__) : kVmNotSupported;
}
