/*
 * Answers allocation, change, index-item, data and digest questions about a disk at the driver's
 * own cluster size. Allocation questions funnel into BlockStatus or BlockStatusRuns, which fill
 * status values that Marked turns into bits and ApplyItem into index items. Data questions go to
 * chain_reader_ with a description of the chain made by ChainLayers. Both routes share the reader,
 * the current operator and the operators below it, so the disk has to be open before either is
 * used. The allocation forms make no open test themselves, while the data and digest forms do.
 */
#include "disk_operator/vm_disk_driver_interface.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "disk_operator/vm_cluster_bytes.h"
#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_internal_snapshot_status.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

// The native-size forms of a disk read as a backing chain: every allocation form comes from
// one block-status walk (VmDiskChainWalker), every data form from the chain read engine.

namespace {

// Both the code written to the log and the code returned when a data form is called on a disk that
// fails the open test.
const int kOpenModeError = 3673;
// Bounds the memory of one step: a source that answers in bytes needs a buffer of at most 65536
// bytes per chunk, however large the disk is.
const uint64_t kBitmapChunk = 1u << 16;  // clusters walked at once for a whole-disk bitmap

// How the walk messages of the allocation queries differ.
enum WalkLogKind {
    // BlockStatus and BlockStatusRuns cast a ChainLogKind straight to this type, so the numeric
    // values of the two enumerations must stay in step.
    kLogWholeDisk,  // GetDiskBitmap
    kLogList,       // list bitmaps and index-item lists
    kLogOne,        // used flag and one index item
};

// Chooses the message by the stage at which the walk stopped and by the kind of query. The cluster
// argument is the one the walk reported as failed. The single-cluster messages never print max,
// which is why the callers may pass 0 for it.
void LogWalkFailure(const char* source, const VmDiskChainWalker& walker, WalkLogKind kind, int code, uint64_t cluster, uint64_t max,
                    uint32_t native) {
    const VmDiskChainWalker::Failure& f = walker.LastFailure();
    switch (f.stage) {
        case VmDiskChainWalker::kFirstQuery:
            if (kind == kLogWholeDisk) {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, code,
                            "get vdisk merge mapped cluster type by number error, i: %s, max_num: %s, cluster_size: %s",
                            cluster, max, native);
            } else if (kind == kLogList) {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, code,
                            "get vdisk mapped cluster type by number error, i: %s, "
                            "max_num: %s",
                            cluster, max);
            } else {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, code,
                            "get vdisk mapped cluster type by number error, cluster_num: %s", cluster);
            }
            break;
        case VmDiskChainWalker::kBackingQuery:
            if (kind == kLogOne) {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, code, "get virtual disk cluster type by num: %s, id: %s", cluster,
                            f.identity);
            } else {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, code,
                            "get virtual disk cluster type by num: %s, max_size: %s, id: %s", cluster, max, f.identity);
            }
            break;
        // Just the single-cluster queries write a line here. For whole-disk and list queries an
        // unknown type reaches the caller through the return code alone.
        case VmDiskChainWalker::kUnknownType:
            if (kind == kLogOne) {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, code, "detected unexpected cluster type, type: %s, cluser_num: %s",
                            f.type, cluster);
            }
            break;
        default:
            break;  // the walker logged it
    }
}

// What one walk result answers: with a diff point, whether the cluster changed since it;
// without, whether it holds data.
bool Marked(const std::string* diff, uint8_t result) {
    // The two questions read the same status byte differently. The allocation answer masks the
    // byte first, because bits outside kOutcomeMask must not disturb the comparison with
    // kAllocated.
    return diff != nullptr ? VmDiskChainWalker::ChangedSince(result)
                           : (result & VmDiskChainWalker::kOutcomeMask) == VmDiskChainWalker::kAllocated;
}

// Picks the conversion that matches the question the status byte was made for. Passing a diff here
// but not to the walk, or the reverse, would misread the byte.
void ApplyItem(const std::string* diff, uint8_t result, uint8_t* item) {
    if (diff != nullptr) {
        VmDiskChainWalker::ApplyToDiffIndexItem(result, item);
    } else {
        VmDiskChainWalker::ApplyToIndexItem(result, item);
    }
}

}  // namespace

// Returns true when the disk may be used. On false the caller returns its own code, so the same
// code should be passed here to keep log and answer equal.
bool VmDiskDriverInterface::ChainOpenOrLog(int code, const char* function) {
    return OpenOrLine(code, kVmOpenLinePlain, false, ChainLogSource(), function);
}

// Gathers the driver's open state into one test, so the callers differ only in code, line and log
// source. Whether an operator exists is passed as a plain flag.
bool VmDiskDriverInterface::OpenOrLine(int code, VmDiskOpenLine line, bool state_alone, const char* log_source,
                                       const char* function) {
    const VmDiskOpenTest test = {code, line, state_alone, log_source};
    return VmDiskTestOpen(test, entry_rules_, open_params, open_state, current_operator != nullptr, function);
}

// Fills one status byte per cluster, and results must have room for count of them. With clusters
// set, results[p] belongs to clusters[p] and first is not used for the walk; with clusters null,
// results[p] belongs to cluster first + p. On a non-zero return the content of results is not an
// answer.
int VmDiskDriverInterface::BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                                       uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind) {
    // A source other than the chain can answer only a change question, and only for a driver that
    // declares internal_diff. A plain allocation question with such a source ends in 3146.
    if (source != kChainStatus) {
        // A driver that declares internal-snapshot changes reads them from the image's tables.
        if (diff != nullptr && entry_rules_ != nullptr && entry_rules_->capabilities.internal_diff) {
            return VmInternalSnapshotStatus(current_operator, *diff, clusters, first, count, results, DiffLogSource(),
                                            __FUNCTION__);
        }
        return 3146;
    }
    VmDiskChainWalker walker = ChainWalker();
    // Start value for the cluster named in the log, in case the walk fails before it reports one.
    // A range begins with its first cluster; a list or an empty request begins with 0.
    uint64_t failed = clusters != nullptr || count == 0 ? 0 : first;
    int ret = clusters != nullptr ? walker.WalkList(clusters, count, diff, results, &failed)
                                  : walker.WalkRange(first, count, diff, results, &failed);
    if (ret != 0) {
        LogWalkFailure(ChainLogSource(), walker, static_cast<WalkLogKind>(kind), ret, failed,
                       kind == kChainLogOne ? 0 : count, native_cluster_size);
    }
    return ret;
}

// Same question as BlockStatus for a range, answered as runs of equal status. A long stretch with
// one status then costs one entry instead of one byte per cluster.
int VmDiskDriverInterface::BlockStatusRuns(VmBlockStatusSource source, const std::string* diff, uint64_t first,
                                           uint64_t count, std::vector<VmClusterRun>* runs, ChainLogKind kind) {
    // The caller reuses one vector for successive chunks, so runs of the previous chunk must go
    // before new ones are added.
    runs->clear();
    if (source != kChainStatus) {
        // Other sources answer in bytes; runs of equal bytes become one run each.
        std::vector<uint8_t> bytes(count);
        int ret = BlockStatus(source, diff, nullptr, first, count, bytes.data(), kind);
        if (ret != 0) {
            return ret;
        }
        // Passing first makes the runs carry cluster numbers of the disk, not positions inside
        // bytes.
        VmDiskChainWalker::AppendByteRuns(bytes.data(), first, count, runs);
        return 0;
    }
    VmDiskChainWalker walker = ChainWalker();
    uint64_t failed = first;
    int ret = walker.WalkRuns(first, count, diff, runs, &failed);
    if (ret != 0) {
        LogWalkFailure(ChainLogSource(), walker, static_cast<WalkLogKind>(kind), ret, failed,
                       kind == kChainLogOne ? 0 : count, native_cluster_size);
    }
    return ret;
}

// Builds the bitmap in a local object and hands it over only on success, so the caller owns
// nothing after a failure. The bit count is written earlier and may already be set when an error
// is returned.
int VmDiskDriverInterface::ChainDiskBitmap(uint64_t size, VmBlockStatusSource source, const std::string* diff,
                                           ZvBitmap* bitmap, uint64_t* bit_count) {
    if (bitmap == nullptr || bit_count == nullptr || native_cluster_size == 0) {
        return 4;
    }
    // Rounds up so that a partial last cluster gets a bit, without adding to size first, which
    // could wrap. With size 200 and clusters of 64 this is 3 + 1 = 4; with size 192 it is 3 + 0 =
    // 3.
    const uint64_t count = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret, "initialize bitmap object error");
        return ret;
    }
    ret = ChainMarkDisk(count, source, diff, &built);
    if (ret != 0) {
        built.Destroy();
        return ret;
    }
    *bitmap = built;
    return 0;
}

// Walks the disk in chunks and sets bits in place. The bitmap must be initialized for count bits;
// on failure it stays partly marked and the caller destroys it. 150000 clusters take three steps
// of 65536, 65536 and 18928.
int VmDiskDriverInterface::ChainMarkDisk(uint64_t count, VmBlockStatusSource source, const std::string* diff,
                                         ZvBitmap* bitmap) {
    std::vector<VmClusterRun> runs;
    for (uint64_t first = 0; first < count; first += kBitmapChunk) {
        // The subtraction cannot wrap because the loop condition keeps first below count, and it
        // gives the shorter last chunk.
        uint64_t n = count - first < kBitmapChunk ? count - first : kBitmapChunk;
        int ret =
            BlockStatusRuns(source, diff, first, n, &runs, diff == nullptr ? kChainLogWholeDisk : kChainLogList);
        if (ret != 0) {
            return ret;
        }
        for (const VmClusterRun& run : runs) {
            // Only marked runs are written. The others rely on the bits being clear after Init.
            if (Marked(diff, run.value)) {
                bitmap->SetRange(run.first, run.count);
            }
        }
    }
    return 0;
}

// Bit p answers for the p-th entry of the list, not for cluster number p. Entries may therefore
// come in any order, and a cluster listed twice gets two bits.
int VmDiskDriverInterface::ChainClusterBits(VmBlockStatusSource source, const std::string* diff,
                                            const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                            uint64_t* bit_count) {
    if (bitmap == nullptr || bit_count == nullptr || (clusters == nullptr && count != 0)) {
        return 4;
    }
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret, "initialize bitmap object error");
        return ret;
    }
    std::vector<uint8_t> results(count);
    // An empty list: 4 for allocation, an empty answer for changes.
    ret = count == 0 && diff != nullptr ? 0 : BlockStatus(source, diff, clusters, 0, count, results.data(), kChainLogList);
    if (ret != 0) {
        // The local bitmap has not been handed over yet, so it has to be released here.
        built.Destroy();
        return ret;
    }
    for (uint64_t p = 0; p < count; ++p) {
        if (Marked(diff, results[p])) {
            built.Set(p);
        }
    }
    *bitmap = built;
    return 0;
}

// Answers 1 for used or changed and 2 for not. The value is written only after a successful query,
// so a caller must look at the return code before reading it.
int VmDiskDriverInterface::ChainClusterUsed(VmBlockStatusSource source, const std::string* diff,
                                            uint64_t cluster_num, int32_t* used) {
    if (used == nullptr) {
        return 4;
    }
    uint8_t result = 0;
    int ret = BlockStatus(source, diff, &cluster_num, 0, 1, &result, kChainLogOne);
    if (ret != 0) {
        return ret;
    }
    *used = Marked(diff, result) ? 1 : 2;
    return 0;
}

// Converts one status byte into the caller's item. The item is not cleared first, unlike in
// ChainIndexItems, so what it holds on entry is what the conversion starts from. An empty diff
// point is refused before any query.
int VmDiskDriverInterface::ChainIndexItem(VmBlockStatusSource source, const std::string* diff, uint64_t cluster_num,
                                          uint8_t* item) {
    if (item == nullptr || (diff != nullptr && diff->empty())) {
        return 4;
    }
    uint8_t result = 0;
    int ret = BlockStatus(source, diff, &cluster_num, 0, 1, &result, kChainLogOne);
    if (ret != 0) {
        return ret;
    }
    ApplyItem(diff, result, item);
    return 0;
}

// Checks the list arguments and allocates one byte per listed cluster. The block goes to the
// caller, who releases it with ZvUtil::Free. item_count is set before the allocation and stays set
// if that fails.
int VmDiskDriverInterface::AllocateIndexItems(bool diff, const uint64_t* clusters, uint64_t count, uint8_t** items,
                                              uint64_t* item_count, const char* function) {
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    *item_count = count;
    char* block = nullptr;
    // ZvUtil::Malloc is given an int, so a larger count is refused before the cast could turn it
    // into a wrong or negative size.
    int ret = count > static_cast<uint64_t>(INT_MAX) ? 4 : ZvUtil::Malloc(static_cast<int>(count), &block);
    if (ret != 0) {
        // Calls the logger directly instead of through the macro, so that the line carries the
        // name of the calling function rather than this helper's.
        zv_log::Line(ZV_LOG_ERROR, ret, ChainLogSource(), __LINE__, function,
                     diff ? "errno: %s,allocated the feature_array buffer error, size: %s"
                          : "errno: %s,allcoated the feature array error, size: %s",
                     errno, count);
        return ret;
    }
    *items = reinterpret_cast<uint8_t*>(block);
    return 0;
}

// The answer for a disk compared with itself: no walk is needed, yet the argument checks and the
// ownership of the block are the same as for a real query.
int VmDiskDriverInterface::ChainUnchangedIndexItems(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                    uint64_t* item_count) {
    // Malloc's block is zero-filled: no item set.
    return AllocateIndexItems(true, clusters, count, items, item_count, __FUNCTION__);
}

// One allocation serves twice: BlockStatus first fills it with status bytes, then each byte is
// rewritten as the item of the same cluster. This works because both forms take one byte per
// cluster.
int VmDiskDriverInterface::ChainIndexItems(VmBlockStatusSource source, const std::string* diff,
                                           const uint64_t* clusters, uint64_t count, uint8_t** items,
                                           uint64_t* item_count) {
    int ret = AllocateIndexItems(diff != nullptr, clusters, count, items, item_count, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    uint8_t* bytes = *items;
    ret = BlockStatus(source, diff, clusters, 0, count, bytes, kChainLogList);
    if (ret != 0) {
        // The block is released and the caller's pointer cleared, so that it cannot be freed or
        // read a second time.
        ZvUtil::Free(bytes);
        *items = nullptr;
        return ret;
    }
    // Status bytes become index items in place.
    for (uint64_t p = 0; p < count; ++p) {
        // The status has to be taken out before the byte is cleared, since source and target are
        // the same place. Clearing gives the conversion an empty item to work on.
        uint8_t result = bytes[p];
        bytes[p] = 0;
        ApplyItem(diff, result, bytes + p);
    }
    return 0;
}

// Allocates a buffer of one native cluster and lets ChainClusterDataInto fill it. On success the
// caller owns the buffer and frees it with ZvUtil::Free; on failure *data is not touched.
int VmDiskDriverInterface::ChainClusterData(uint64_t cluster_num, char** data, uint32_t* length) {
    if (!ChainOpenOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(native_cluster_size), &buffer);
    if (ret != 0) {
        ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret, "allocate the cluster data buffer error");
        return ret;
    }
    // The capacity passed is the native size itself, so the size check inside cannot refuse this
    // buffer.
    ret = ChainClusterDataInto(cluster_num, buffer, native_cluster_size, length);
    if (ret != 0) {
        ZvUtil::Free(buffer);
        return ret;
    }
    *data = buffer;
    return 0;
}

// Returns the space a caller needs for one cluster, or 0 when the disk is not open for backup.
uint32_t VmDiskDriverInterface::ChainClusterDataLength() const {
    return open_state == VM_DISK_OPEN_BACKUP ? native_cluster_size : 0;
}

// Reads one cluster into the caller's memory. The length is written before the capacity is
// compared, so a caller whose buffer is too small gets 4 together with the size it needs.
int VmDiskDriverInterface::ChainClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity,
                                                uint32_t* length) {
    if (!ChainOpenOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (buf == nullptr || length == nullptr) {
        return 4;
    }
    *length = native_cluster_size;
    if (native_cluster_size > capacity) {
        return 4;
    }
    int ret = chain_reader_.ReadChainCluster(ChainLayers(), cluster_num, native_cluster_size, buf);
    if (ret != 0) {
        ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret,
                    "read normal cluster error, disk_identity: %s, storage_identity: %s, "
                    "storage_type: %s, cluster_num: %s, cluster_size: %s, "
                    "min_cluster_size: %s",
                    open_params.disk_identity, open_params.storage_identity, open_params.storage_type, cluster_num,
                    native_cluster_size, min_chain_cluster_size);
    }
    return ret;
}

// Digests one cluster in one of two ways, by size: above kVmDigestPiece in pieces through
// digest_scratch_, otherwise in one read through chain_scratch_. Both buffers belong to the
// driver, so two digests on the same object must not overlap in time.
int VmDiskDriverInterface::ChainClusterMd5(uint64_t cluster_num, std::string* md5) {
    if (!ChainOpenOrLog(kOpenModeError, __FUNCTION__)) {
        return kOpenModeError;
    }
    if (md5 == nullptr || native_cluster_size == 0) {
        return 4;
    }
    if (native_cluster_size > kVmDigestPiece) {
        // A large cluster is digested piece by piece, never held whole.
        const VmDiskChainLayers layers = ChainLayers();
        // Checks the cluster number before it is multiplied into a byte offset. When the check
        // fails, base is 0 and no read is made with it.
        int ret = chain_reader_.CheckClusterStart(layers, cluster_num, native_cluster_size);
        const uint64_t base = ret == 0 ? cluster_num * native_cluster_size : 0;
        if (ret == 0) {
            // VmDigestInPieces counts from the start of the cluster, so each read adds base to
            // reach the place on the disk.
            auto read = [&](uint64_t at, uint32_t n, char* buf) {
                return chain_reader_.ReadChainRange(layers, base + at, n, buf);
            };
            ret = VmDigestInPieces(native_cluster_size, &digest_scratch_, read, md5);
        }
        if (ret != 0) {
            ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret, "get cluster data by number error");
        }
        return ret;
    }
    // One cluster buffer for every digest of the open, not one allocation per cluster.
    if (chain_scratch_.size() < native_cluster_size) {
        chain_scratch_.resize(native_cluster_size);
    }
    int ret = chain_reader_.ReadChainCluster(ChainLayers(), cluster_num, native_cluster_size, chain_scratch_.data());
    if (ret != 0) {
        ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret, "get cluster data by number error");
        return ret;
    }
    *md5 = ZvUtil::Md5(chain_scratch_.data(), static_cast<int>(native_cluster_size));
    return 0;
}

// Reads any byte range, not bound to cluster edges. The arguments are tested before the open
// state, so a zero length gives 4 even on a closed disk. Neither refusal writes a log line.
int VmDiskDriverInterface::ChainMappedData(uint64_t offset, uint32_t len, char* buf) {
    if (len == 0 || buf == nullptr) {
        return 4;
    }
    if (open_state != VM_DISK_OPEN_BACKUP) {
        return kOpenModeError;
    }
    // Whole clusters go straight into buf, several per read; only partial clusters at the
    // ends pass through a scratch cluster.
    int ret = chain_reader_.ReadChainBytes(ChainLayers(), offset, len, buf);
    if (ret != 0) {
        ZV_LOG_FROM(ChainLogSource(), ZV_LOG_ERROR, ret,
                    "get cluster data by number error, block_num: %s, disk_id: %s, "
                    "storage_id: %s, storage_type: %s, real_block_len: %s",
                    offset / native_cluster_size, open_params.disk_identity, open_params.storage_identity,
                    open_params.storage_type, native_cluster_size);
    }
    return ret;
}

// Reads the size from the current operator. The function name is passed in so that a failure is
// logged under the public operation.
int VmDiskDriverInterface::ChainVirtualSize(uint64_t* size, const char* function) {
    int ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, size);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, ChainLogSource(), __LINE__, function,
                     "get virtual disk size error, disk_identity: %s", open_params.disk_identity);
    }
    return ret;
}

// Holds pointers to the driver's own operators, not copies, so the result is meant for the call at
// hand and must not outlive the driver or a change of its chain.
VmDiskChainLayers VmDiskDriverInterface::ChainLayers() const {
    VmDiskChainLayers layers;
    layers.top = current_operator;
    layers.below = &chain_operators;
    layers.slice_size = min_chain_cluster_size;
    layers.native_size = native_cluster_size;
    return layers;
}

// Makes a new walker per query, so LastFailure speaks of that query alone. The reader is shared
// with the data forms.
VmDiskChainWalker VmDiskDriverInterface::ChainWalker() {
    return VmDiskChainWalker(&chain_reader_, current_operator, &chain_operators, native_cluster_size,
                             VmDiskChainWalker::kConverted);
}

// A driver with entry rules logs under its own source name; one without them falls back to the
// common name.
const char* VmDiskDriverInterface::ChainLogSource() const {
    return entry_rules_ != nullptr ? entry_rules_->log_source
                                   : "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface";
}
