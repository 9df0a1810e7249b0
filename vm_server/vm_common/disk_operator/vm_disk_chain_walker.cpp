/*
 * Finds what each cluster of a virtual disk resolves to in its backing chain, for single clusters,
 * ranges or lists, and turns the result bytes into index-item bits. layers_ starts with the top
 * image and gains an entry when a walk first has to go beneath the deepest known one; later walks
 * reuse the entries. WalkCluster descends for one cluster, while WalkRuns takes a whole set of
 * undecided runs down one layer per pass; WalkRange and WalkList build on these two. A failed step
 * is recorded in failure_, which the next walk clears, so read it before walking again. The
 * scratch vectors are members too, so one walker can run only one walk at a time.
 */
#include "disk_operator/vm_disk_chain_walker.h"

#include <cstring>

#include "disk_operator/vm_disk_chain_reader.h"
#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_disk_chain_walker";

// Sub-cluster types held at once when layer clusters are smaller than the native size.
const uint64_t kMaxSubTypes = 1u << 20;

// The types that settle a cluster at the current layer. False covers mixed and not-here, but also
// types the walk does not know, so the caller still has to tell those apart.
bool Decided(int type) {
    return type == VM_CLUSTER_ZERO || type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED;
}

}  // namespace

VmDiskChainWalker::VmDiskChainWalker(VmDiskChainReader* reader, VmSingleDiskOperatorInterface* top,
                                     const std::map<std::string, VmSingleDiskOperatorInterface*>* chain,
                                     uint32_t native_size, TypeQuery query)
    : reader_(reader), chain_(chain), native_size_(native_size), query_(query) {
    // The top entry makes layers_[0] valid to index even when top is null; the walks test its op
    // instead. Its end_cluster keeps the UINT64_MAX default, so only backing layers are cut at
    // their virtual size.
    Layer first;
    first.op = top;
    layers_.push_back(first);
}

// Hands code back unchanged so that a caller can record the failure and return in one statement.
int VmDiskChainWalker::Fail(FailStage stage, const std::string& identity, int type, int code) {
    failure_.stage = stage;
    failure_.identity = identity;
    failure_.type = type;
    return code;
}

// Data wins over the mixed flag: 0x82 marks the item used only. 0x81, 0x83 and 0x84 all set the
// zero bit, while a plain kUnallocated or kUnchanged leaves the item as it was.
void VmDiskChainWalker::ApplyToIndexItem(uint8_t result, uint8_t* item) {
    uint8_t outcome = result & kOutcomeMask;
    if (outcome == kAllocated) {
        ZvCommonUtil::UnsetDiskIndexItemZeroBit(item);
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
        return;
    }
    if (outcome == kZero || (result & kMixedSeen) != 0) {
        ZvCommonUtil::SetDiskIndexItemZeroBit(item);
    }
}

// For example, 0x04 gives false, but 0x84 gives true because a partly zero layer lay above the
// diff point.
bool VmDiskChainWalker::ChangedSince(uint8_t result) {
    if ((result & kOutcomeMask) == kUnchanged) {
        return (result & kMixedSeen) != 0;
    }
    return true;
}

// Differs from ApplyToIndexItem in two cases: 0x84 becomes used instead of zero, and kUnallocated
// sets the zero bit, since a cluster that no layer holds reads as zeros now.
void VmDiskChainWalker::ApplyToDiffIndexItem(uint8_t result, uint8_t* item) {
    const uint8_t outcome = result & kOutcomeMask;
    const bool mixed = (result & kMixedSeen) != 0;
    if (outcome == kAllocated || (outcome == kUnchanged && mixed)) {
        ZvCommonUtil::UnsetDiskIndexItemZeroBit(item);
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
        return;
    }
    if (outcome == kZero || outcome == kUnallocated) {
        ZvCommonUtil::SetDiskIndexItemZeroBit(item);
    }
}

// Asks one layer about one cluster. In kConverted mode cluster_num counts native clusters; in
// kDirect mode the same number goes to the layer as it stands, whatever its cluster size.
int VmDiskChainWalker::TypeOf(size_t index, uint64_t cluster_num, int* type) {
    VmSingleDiskOperatorInterface* op = layers_[index].op;
    *type = 0;
    if (op == nullptr) {
        return 4;
    }
    if (query_ == kConverted) {
        return reader_->GetClusterTypeUtil(op, native_size_, cluster_num, type);
    }
    return op->GetVdiskMappedClusterTypeByNum(cluster_num, type);
}

// Learns once whether a layer has a backing image and under which identity. The outcome is kept,
// failures included, so every later cluster that needs to go below a failed layer gets the same
// code without another header read or log line.
int VmDiskChainWalker::ResolveLayer(size_t index) {
    Layer& layer = layers_[index];
    if (layer.resolved) {
        return layer.resolve_code;
    }
    layer.resolved = true;
    // A raw layer ends the chain; any other answers its backing type, which also says
    // whether it has a backing file at all.
    int disk_type = 0;
    // A disk type that cannot be read is not an error here; the backing type query below then
    // decides.
    if (VmDiskMetaOf<VM_DISK_META_DISK_TYPE>(layer.op, &disk_type) == 0 && disk_type == VM_DISK_TYPE_RAW) {
        layer.has_backing = false;
        return 0;
    }
    int backing_type = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_BACKING_TYPE>(layer.op, &backing_type);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get disk header error");
        layer.resolve_code = ret;
        return ret;
    }
    if (backing_type == VM_BACKING_DISK_NONE) {
        layer.has_backing = false;
        return 0;
    }
    ret = VmDiskMetaOf<VM_DISK_META_BACKING_IDENTITY>(layer.op, &layer.backing_identity);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get disk parent id error");
        layer.resolve_code = ret;
        return ret;
    }
    layer.has_backing = true;
    return 0;
}

// Zero can serve as the "end of chain" answer in *below because index 0 is the top image, which is
// never below another layer.
int VmDiskChainWalker::Below(size_t index, const std::string* diff_identity, size_t* below, bool* unchanged) {
    *below = 0;
    *unchanged = false;
    int ret = ResolveLayer(index);
    if (ret != 0) {
        return Fail(kLayerMeta, "", 0, ret);
    }
    const Layer& layer = layers_[index];
    if (!layer.has_backing) {
        return 0;
    }
    // This test comes before both the known-layer shortcut and the map lookup. The diff layer
    // therefore need not be in the map, and the walk also stops at it when an earlier walk with
    // another diff identity has already gone deeper.
    if (diff_identity != nullptr && layer.backing_identity == *diff_identity) {
        *unchanged = true;
        return 0;
    }
    if (index + 1 < layers_.size()) {
        *below = index + 1;
        return 0;
    }
    auto found = chain_ == nullptr ? std::map<std::string, VmSingleDiskOperatorInterface*>::const_iterator()
                                   : chain_->find(layer.backing_identity);
    // The null test must stay first: without a map, found is a default iterator that must not be
    // compared or dereferenced.
    if (chain_ == nullptr || found == chain_->end() || found->second == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 3201, "can't find parent disk, path: %s", layer.backing_identity);
        return Fail(kMissingLayer, layer.backing_identity, 0, 3201);
    }
    // Every layer below the top is one entry of the map: going deeper means the map loops.
    if (layers_.size() > chain_->size()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "backing chain loops, path: %s", layer.backing_identity);
        return Fail(kTooDeep, layer.backing_identity, 0, 4);
    }
    Layer next;
    next.op = found->second;
    uint64_t size = 0;
    if (VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(next.op, &size) == 0) {
        // Rounds up so that a partial last cluster still counts. With 65536-byte native clusters,
        // a size of 100000 gives 2: cluster 1 starts inside the image, cluster 2 does not. If the
        // size cannot be read, the layer stays unlimited.
        next.end_cluster = size / native_size_ + (size % native_size_ != 0 ? 1 : 0);
    }
    // Growing the vector can move its elements, so the reference named layer must not be used
    // after this point.
    layers_.push_back(next);
    *below = index + 1;
    return 0;
}

// Follows one cluster down until a layer decides, the diff identity is met or the chain ends. The
// mixed flag sticks once set: a top layer answering mixed over one answering zero gives 0x80 | 1 =
// 0x81. *result is written only on success.
int VmDiskChainWalker::WalkCluster(uint64_t cluster_num, const std::string* diff_identity, uint8_t* result) {
    failure_ = Failure();
    if (result == nullptr || layers_[0].op == nullptr || native_size_ == 0) {
        return 4;
    }
    uint8_t mixed = 0;
    size_t index = 0;
    int type = 0;
    int ret = TypeOf(0, cluster_num, &type);
    if (ret != 0) {
        return Fail(kFirstQuery, "", 0, ret);
    }
    for (;;) {
        if (type == VM_CLUSTER_ZERO) {
            *result = kZero | mixed;
            return 0;
        }
        if (type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED) {
            *result = kAllocated | mixed;
            return 0;
        }
        if (type == VM_CLUSTER_MIXED && query_ == kConverted) {
            mixed = kMixedSeen;
        } else if (type != VM_CLUSTER_NOT_HERE) {
            return Fail(kUnknownType, "", type, 3672);
        }
        size_t below = 0;
        bool unchanged = false;
        ret = Below(index, diff_identity, &below, &unchanged);
        if (ret != 0) {
            return ret;
        }
        if (unchanged) {
            *result = kUnchanged | mixed;
            return 0;
        }
        if (below == 0) {
            *result = kUnallocated | mixed;
            return 0;
        }
        index = below;
        if (cluster_num >= layers_[index].end_cluster) {
            // A backing image shorter than its child: past its end it and all below it read
            // as nothing, whatever their tables hold there.
            *result = kUnallocated | mixed;
            return 0;
        }
        ret = TypeOf(index, cluster_num, &type);
        if (ret != 0) {
            return Fail(kBackingQuery, layers_[index - 1].backing_identity, 0, ret);
        }
    }
}

int VmDiskChainWalker::RangeTypes(size_t index, uint64_t first, uint64_t count, uint8_t* types) {
    VmSingleDiskOperatorInterface* op = layers_[index].op;
    if (query_ == kDirect) {
        return op->GetClusterTypeRange(first, count, types);
    }
    uint32_t layer_size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(op, &layer_size);
    // The range cannot be converted, so the first cluster is put through the single-cluster path
    // to obtain its error code. Should that call succeed after all, 4 is returned, because types
    // has not been filled and the caller must not read it.
    if (ret != 0 || layer_size == 0 || (layer_size < native_size_ && native_size_ % layer_size != 0)) {
        // The reader's conversion answers (and logs) these exactly as for one cluster.
        int type = 0;
        ret = reader_->GetClusterTypeUtil(op, native_size_, first, &type);
        return ret != 0 ? ret : 4;
    }
    if (layer_size == native_size_) {
        return op->GetClusterTypeRange(first, count, types);
    }
    // Each native cluster takes the type of the layer cluster that holds its first byte. With 64
    // KiB native and 2 MiB layer clusters, clusters 30 to 33 give lo 0, hi 1 and span 2; the first
    // two take entry 0, the others entry 1. The products are formed in 128 bits because a cluster
    // number times its size may not fit in 64.
    if (layer_size > native_size_) {
        // Several native clusters share one layer cluster.
        const unsigned __int128 lo = static_cast<unsigned __int128>(first) * native_size_ / layer_size;
        const unsigned __int128 hi = static_cast<unsigned __int128>(first + count - 1) * native_size_ / layer_size;
        const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
        layer_types_.resize(span);
        ret = op->GetClusterTypeRange(static_cast<uint64_t>(lo), span, layer_types_.data());
        if (ret != 0) {
            return ret;
        }
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t at =
                static_cast<uint64_t>(static_cast<unsigned __int128>(first + k) * native_size_ / layer_size - lo);
            types[k] = layer_types_[at];
        }
        return 0;
    }
    // Layer clusters smaller: each native cluster covers `step` of them; the first with data
    // decides, else all zero is zero, some zero is mixed, none is not here.
    const uint64_t step = native_size_ / layer_size;
    // Keeps the multiplication by step below from wrapping to a low layer cluster number.
    if (first + count - 1 > UINT64_MAX / step) {
        return 4;
    }
    // Bounds the scratch memory. With 2 MiB native and 64 KiB layer clusters, step is 32 and a
    // batch holds 32768 native clusters. The fallback to 1 keeps the batch from being empty, which
    // would make the loop endless.
    const uint64_t per_batch = kMaxSubTypes / step != 0 ? kMaxSubTypes / step : 1;
    uint64_t done = 0;
    while (done < count) {
        uint64_t n = count - done < per_batch ? count - done : per_batch;
        layer_types_.resize(n * step);
        ret = op->GetClusterTypeRange((first + done) * step, n * step, layer_types_.data());
        if (ret != 0) {
            return ret;
        }
        for (uint64_t k = 0; k < n; ++k) {
            const uint8_t* sub = layer_types_.data() + k * step;
            uint64_t zeros = 0;
            uint8_t decided = 0;
            for (uint64_t s = 0; s < step; ++s) {
                if (sub[s] == VM_CLUSTER_NORMAL || sub[s] == VM_CLUSTER_COMPRESSED) {
                    decided = sub[s];
                    break;
                }
                if (sub[s] == VM_CLUSTER_ZERO) {
                    ++zeros;
                }
            }
            // Reached with decided at 0 only when no sub-cluster held data, so zeros is then a
            // full count. With step 4, four zeros give zero, two zeros and two absent give mixed,
            // and four absent give not-here.
            if (decided == 0) {
                decided = zeros == step ? VM_CLUSTER_ZERO : (zeros == 0 ? VM_CLUSTER_NOT_HERE : VM_CLUSTER_MIXED);
            }
            types[done + k] = decided;
        }
        done += n;
    }
    return 0;
}

// A layer that shares the native cluster size, or any layer in kDirect mode, can answer in runs at
// once. The others need one byte per cluster first, which is then compressed into runs.
int VmDiskChainWalker::RangeRuns(size_t index, uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs) {
    VmSingleDiskOperatorInterface* op = layers_[index].op;
    uint32_t layer_size = 0;
    if (query_ == kDirect ||
        (VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(op, &layer_size) == 0 && layer_size == native_size_)) {
        return op->GetClusterTypeRuns(first, count, runs);
    }
    // Must be a different vector from layer_types_, which RangeTypes resizes while it writes its
    // answers here.
    range_types_.resize(count);
    int ret = RangeTypes(index, first, count, range_types_.data());
    if (ret != 0) {
        return ret;
    }
    AppendByteRuns(range_types_.data(), first, count, runs);
    return 0;
}

void VmDiskChainWalker::AppendByteRuns(const uint8_t* bytes, uint64_t first, uint64_t count,
                                       std::vector<VmClusterRun>* runs) {
    // Joins only runs added by this call. WalkRuns appends the answers for several pending runs to
    // one vector and tells them apart by start index, so joining across that border would give
    // clusters the flags of the wrong pending run. Bytes 1, 1, 2 from cluster 10 become a run of 2
    // at 10 and a run of 1 at 12.
    const size_t start = runs->size();
    for (uint64_t k = 0; k < count; ++k) {
        if (runs->size() > start && bytes[k] == runs->back().value) {
            ++runs->back().count;
            continue;
        }
        VmClusterRun run;
        run.first = first + k;
        run.count = 1;
        run.value = bytes[k];
        runs->push_back(run);
    }
}

namespace {

// Appends clusters first .. first+count-1 with value to runs, joining the last run when it
// ends where this one starts with the same value.
void AppendRun(std::vector<VmClusterRun>* runs, uint64_t first, uint64_t count, uint8_t value) {
    VmAppendClusterRun(runs, 0, first, count, value);
}

}  // namespace

int VmDiskChainWalker::WalkRuns(uint64_t first, uint64_t count, const std::string* diff_identity,
                                std::vector<VmClusterRun>* runs, uint64_t* failed_cluster) {
    failure_ = Failure();
    // Refusing a range whose end does not fit in 64 bits lets the later sums of first and count go
    // unchecked, here and in RangeTypes.
    if (runs == nullptr || count == 0 || first > UINT64_MAX - count || layers_[0].op == nullptr ||
        native_size_ == 0) {
        return 4;
    }
    uint64_t failed_dummy = 0;
    uint64_t* failed = failed_cluster != nullptr ? failed_cluster : &failed_dummy;
    // Results are added as layers decide them, so after a failure *runs may hold part of the range
    // and should be discarded.
    runs->clear();
    // pending_ holds the runs still undecided after the layers above, in cluster order, with
    // the flags met so far (kMixedSeen) as their value.
    pending_.clear();
    AppendRun(&pending_, first, count, 0);
    size_t index = 0;
    for (;;) {
        // Every pending run is asked first, so a failed query is reported before any type.
        layer_runs_.clear();
        layer_run_starts_.clear();
        for (const VmClusterRun& p : pending_) {
            layer_run_starts_.push_back(layer_runs_.size());
            int ret = RangeRuns(index, p.first, p.count, &layer_runs_);
            if (ret != 0) {
                *failed = p.first;
                return index == 0 ? Fail(kFirstQuery, "", 0, ret)
                                  : Fail(kBackingQuery, layers_[index - 1].backing_identity, 0, ret);
            }
        }
        // A closing entry, so that the runs of pending run p always lie between starts p and p +
        // 1, the last one included.
        layer_run_starts_.push_back(layer_runs_.size());
        next_pending_.clear();
        for (size_t p = 0; p < pending_.size(); ++p) {
            for (size_t r = layer_run_starts_[p]; r < layer_run_starts_[p + 1]; ++r) {
                const VmClusterRun& run = layer_runs_[r];
                uint8_t flags = pending_[p].value;
                if (Decided(run.value)) {
                    AppendRun(runs, run.first, run.count,
                              static_cast<uint8_t>((run.value == VM_CLUSTER_ZERO ? kZero : kAllocated) | flags));
                    continue;
                }
                if (run.value == VM_CLUSTER_MIXED && query_ == kConverted) {
                    flags |= kMixedSeen;
                } else if (run.value != VM_CLUSTER_NOT_HERE) {
                    *failed = run.first;
                    return Fail(kUnknownType, "", run.value, 3672);
                }
                AppendRun(&next_pending_, run.first, run.count, flags);
            }
        }
        // What this layer left open becomes the input for the next one. Swapping keeps the storage
        // of both vectors for reuse.
        pending_.swap(next_pending_);
        if (pending_.empty()) {
            return 0;
        }
        size_t below = 0;
        bool unchanged = false;
        int ret = Below(index, diff_identity, &below, &unchanged);
        if (ret != 0) {
            *failed = pending_[0].first;
            return ret;
        }
        // All pending runs stand at the same layer, so one answer from Below finishes them
        // together, each keeping its own mixed flag.
        if (unchanged || below == 0) {
            for (const VmClusterRun& p : pending_) {
                AppendRun(runs, p.first, p.count, static_cast<uint8_t>((unchanged ? kUnchanged : kUnallocated) | p.value));
            }
            return 0;
        }
        index = below;
        // Past the end of a shorter backing image nothing lies below.
        const uint64_t end = layers_[index].end_cluster;
        size_t kept = 0;
        // Compacts pending_ in place. Each run leaves at most one behind, so kept never passes the
        // run being read.
        for (const VmClusterRun& p : pending_) {
            if (p.first + p.count <= end) {
                pending_[kept++] = p;
                continue;
            }
            // Splits a run that crosses the end. With end 100, a run of 20 from cluster 90 has 10
            // inside: 100 to 109 become unallocated and 90 to 99 stay pending. The part outside is
            // never empty, since runs ending at or before end were kept above.
            const uint64_t inside = p.first < end ? end - p.first : 0;
            AppendRun(runs, p.first + inside, p.count - inside, static_cast<uint8_t>(kUnallocated | p.value));
            if (inside != 0) {
                // Copied before the store because pending_[kept] may be the very element that p
                // refers to.
                VmClusterRun head = p;
                head.count = inside;
                pending_[kept++] = head;
            }
        }
        pending_.resize(kept);
        if (pending_.empty()) {
            return 0;
        }
    }
}

int VmDiskChainWalker::WalkRange(uint64_t first, uint64_t count, const std::string* diff_identity, uint8_t* results,
                                 uint64_t* failed_cluster) {
    if (results == nullptr) {
        failure_ = Failure();
        return 4;
    }
    int ret = WalkRuns(first, count, diff_identity, &range_runs_, failed_cluster);
    if (ret != 0) {
        return ret;
    }
    // Runs arrive in the order the layers decided them, so each is placed by its own first
    // cluster. results is written only after the whole walk has succeeded.
    for (const VmClusterRun& run : range_runs_) {
        memset(results + (run.first - first), run.value, run.count);
    }
    return 0;
}

int VmDiskChainWalker::WalkList(const uint64_t* clusters, uint64_t count, const std::string* diff_identity,
                                uint8_t* results, uint64_t* failed_cluster) {
    failure_ = Failure();
    if (clusters == nullptr || results == nullptr || count == 0) {
        return 4;
    }
    uint64_t failed_dummy = 0;
    uint64_t* failed = failed_cluster != nullptr ? failed_cluster : &failed_dummy;
    const uint64_t kMinRun = 8;  // shorter runs cost less one by one
    uint64_t p = 0;
    while (p < count) {
        uint64_t q = p + 1;
        // A repeated or lower number ends the run. The UINT64_MAX test stops the sum from
        // wrapping, which would make a following 0 look consecutive.
        while (q < count && clusters[q - 1] != UINT64_MAX && clusters[q] == clusters[q - 1] + 1) {
            ++q;
        }
        // For the list 5 to 12 followed by 40, the first eight go through WalkRange and 40 through
        // WalkCluster. Both paths use the same layers_, so the backing images are still learned
        // only once.
        if (q - p >= kMinRun) {
            int ret = WalkRange(clusters[p], q - p, diff_identity, results + p, failed);
            if (ret != 0) {
                return ret;
            }
        } else {
            for (uint64_t k = p; k < q; ++k) {
                int ret = WalkCluster(clusters[k], diff_identity, results + k);
                // WalkCluster does not report a cluster number, so it is filled in here; WalkRange
                // sets it itself. Results of earlier runs stay in place after a failure.
                if (ret != 0) {
                    *failed = clusters[k];
                    return ret;
                }
            }
        }
        p = q;
    }
    return 0;
}
