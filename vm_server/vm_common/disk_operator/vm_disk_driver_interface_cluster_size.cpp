// Listed bits, data and digests at a cluster size the backup server chooses, built on the
// driver's native-size operations.

#include <cerrno>
#include <cstring>
#include <new>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_zero_bytes.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_md5.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface_cluster_size";
// Digests and batched digest reads never hold more than this much of the disk at once.
const uint32_t kScratchMax = 4 * 1024 * 1024;
// Collected cluster buffers stay within what one answer may carry.
const uint64_t kAnswerMax = 2147483647ULL;


// k * size without wrapping; false when the byte offset does not fit in 64 bits.
bool ClusterOffset(uint64_t k, uint32_t size, uint64_t* offset) {
    // Dividing the limit instead of multiplying keeps the test itself from wrapping. With size
    // 65536 the largest k accepted is 2^48 - 1; 2^48 would give 2^64. Size 0 is refused first
    // because it would divide by zero.
    if (size == 0 || k > UINT64_MAX / size) {
        return false;
    }
    *offset = k * size;
    return true;
}

// Frees the buffers of the items collected so far and empties the list.
template <typename Item>
void ReleaseItems(std::vector<Item>* out) {
    // The list holds raw pointers, so clearing it alone would lose the buffers.
    for (auto& item : *out) {
        ZvUtil::Free(item.data);
    }
    out->clear();
}

// The line of a failed byte-range read, under the public operation's name.
void LogReadError(const VmDiskDriverOpenParams& params, const char* function, int ret, uint64_t offset,
                  uint32_t len, const char* buf) {
    ZV_LOG_AS(function, ZV_LOG_ERROR, ret,
              "read data from disk driver error, disk_identity: %s, storage_identity: %s, snapshot_name: %s, "
              "storage_type: %s, offset: %s, data_len: %s, data_ptr: %s",
              params.disk_identity, params.storage_identity, params.snapshot_name,
              static_cast<int64_t>(params.storage_type), offset, static_cast<uint64_t>(len),
              ZvLogPiece(ZvUtil::ValueToAddress(buf)));
}

// The line of a native used bit that could not be read, naming first the cluster the loop
// walks: the requested one when it is the larger, else the native one.
void LogUsedBitError(const VmDiskDriverOpenParams& params, const char* function, int ret, uint64_t request_num,
                     uint64_t native_num, uint32_t request_size, uint32_t native_size) {
    // This flag is also used as an array index. False picks entry 0, the requested cluster, as the
    // first one named; true picks entry 1, the native one. The wording and the numbers thus stay
    // in the same order.
    const bool native_first = request_size < native_size;
    const std::string first = native_first ? "real" : "request";
    const std::string second = native_first ? "request" : "real";
    const uint64_t nums[] = {request_num, native_num};
    const uint64_t sizes[] = {request_size, native_size};
    ZV_LOG_AS(function, ZV_LOG_ERROR, ret,
              "get cluster used bit error, " + first + "_cluster_num: %s, " + second + "_cluster_num: %s, " + first +
                  "_cluster_size: %s, " + second + "_cluster_size: %s, disk_identity: %s, storage_identity: %s",
              nums[native_first], nums[!native_first], sizes[native_first], sizes[!native_first],
              params.disk_identity, params.storage_identity);
}

// A single cluster answers as a one-entry list would: 1 used (changed), 2 not.
template <typename List>
int UsedAsOneEntryList(int32_t* used, List list) {
    // Runs a list query for one cluster and reads bit 0 of its answer. The list function must hand
    // over a bitmap only on success, since nothing is destroyed after a failure. *used is written
    // on success alone.
    if (used == nullptr) {
        return 4;
    }
    ZvBitmap bits;
    uint64_t count = 0;
    int ret = list(&bits, &count);
    if (ret != 0) {
        return ret;
    }
    *used = bits.Test(0) ? 1 : 2;
    // The bitmap handed over by the list query belongs to this function, and it is no longer
    // needed once the bit is read.
    bits.Destroy();
    return 0;
}

// One listed cluster's bytes in a buffer of its own, which the caller owns on success; on
// failure the items listed so far are released too. function names the public operation in
// the log lines.
template <typename Item, typename Read>
int ReadListedCluster(const VmDiskDriverOpenParams& params, const char* function, uint64_t k, uint64_t offset,
                      uint32_t request_size, Read read, std::vector<Item>* items, char** out) {
    char* buf = nullptr;
    // The size goes through an int. An allocation failure is reported as 6 whatever code the
    // allocator gave.
    int ret = ZvUtil::Malloc(static_cast<int>(request_size), &buf);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 6,
                  "allocate the io item content error, errno: %s, len: %s, disk_identity: %s, storage_identity: %s",
                  static_cast<int64_t>(errno), static_cast<uint64_t>(request_size), params.disk_identity,
                  params.storage_identity);
        ReleaseItems(items);
        return 6;
    }
    ret = read(offset, request_size, buf);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get cluster md5 by num error in get mutiple cluster, cluster_num: %s",
                  static_cast<uint64_t>(k));
        // This buffer is not in the list yet, so ReleaseItems would not reach it and it is freed
        // separately.
        ZvUtil::Free(buf);
        ReleaseItems(items);
        return ret;
    }
    *out = buf;
    return 0;
}

// Each listed cluster's bytes into an item of its own, in the list's order. fits says, before
// each read, whether the answer may take one more cluster; keep hands the buffer to the item.
template <typename Item, typename Read, typename Fits, typename Keep>
int ReadListedClusters(const VmDiskDriverOpenParams& params, const char* function, uint32_t request_size,
                       const std::vector<uint64_t>& clusters, Read read, Fits fits, Keep keep,
                       std::vector<Item>* out) {
    // New items are appended to out. A failure empties the whole list, including entries that were
    // there on entry.
    out->reserve(clusters.size());
    for (uint64_t k : clusters) {
        uint64_t offset = 0;
        // Both tests come before the allocation, so a refused cluster costs no buffer and no read.
        if (!ClusterOffset(k, request_size, &offset) || !fits()) {
            ReleaseItems(out);
            return 4;
        }
        char* buf = nullptr;
        int ret = ReadListedCluster(params, function, k, offset, request_size, read, out, &buf);
        if (ret != 0) {
            // ReadListedCluster has already released the collected items, so only the code is
            // passed on.
            return ret;
        }
        Item item;
        item.cluster_num = k;
        item.data_len = request_size;
        // From here the buffer belongs to keep, which either stores it in the item or frees it. It
        // must run before push_back, which copies the item with its pointer.
        keep(&item, buf);
        out->push_back(item);
    }
    return 0;
}

}  // namespace

// Hands out a buffer shared by the digest operations. It grows but never shrinks, and a later call
// that grows it can move it, so the pointer must not be kept across another call. Returns 6 when
// memory runs out.
int VmDiskDriverInterface::ReserveRequestedScratch(uint64_t size, char** out) {
    if (requested_scratch_.size() < size) {
        try {
            requested_scratch_.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return 6;
        }
    }
    *out = requested_scratch_.data();
    return 0;
}

// Reads a range and fills the part behind the virtual end with zeros, so the last requested
// cluster can be read at full length. With size 100, offset 96 and len 16, the driver reads 4
// bytes and 12 zeros follow.
int VmDiskDriverInterface::ReadRequestedBytes(uint64_t offset, uint32_t len, char* buf) {
    if (buf == nullptr || len == 0) {
        return 4;
    }
    // Without a size (no disk open for backup) the driver's read answers for itself.
    uint64_t size = 0;
    if (GetVirtualDiskSize(&size) != 0 || size == 0) {
        return GetMappedDataByOffset(offset, len, buf);
    }
    // A range that starts at or past the end is an error, not a range of zeros. Zeros only
    // complete a range that begins inside the disk.
    if (offset >= size) {
        return 4;
    }
    int ret = 0;
    // Compares with the distance to the end rather than with offset + len, which could wrap. The
    // cast is used only when that distance is below len, so it fits in 32 bits.
    const uint32_t inside = size - offset < len ? static_cast<uint32_t>(size - offset) : len;
    ret = GetMappedDataByOffset(offset, inside, buf);
    if (ret == 0 && inside < len) {
        memset(buf + inside, 0, len - inside);
    }
    return ret;
}

// A zero cluster takes the stored digest for its size when there is one, which saves the hashing.
// Both ways end in the same kind of string, so callers need not know which was taken.
int VmDiskDriverInterface::RequestedMd5(const char* buf, uint32_t size, std::string* md5) {
    if (VmAllZero(buf, size) &&
        ZvUtil::GetDefaultZeroMd5(size, md5) == 0) {
        return 0;
    }
    // Zero clusters of sizes without a precomputed digest are digested like any other.
    *md5 = ZvUtil::Md5(buf, static_cast<int>(size));
    return 0;
}

// ---- listed bits ----

int VmDiskDriverInterface::GetClusterBitByClusterNumArray2(uint32_t request_size, const uint64_t* clusters,
                                                           uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
    return RequestedListedBits(request_size, nullptr, clusters, count, bitmap, bit_count);
}

int VmDiskDriverInterface::GetDiffClusterBitByClusterNumArray2(uint32_t request_size,
                                                               const std::string& diff_identity,
                                                               const uint64_t* clusters, uint64_t count,
                                                               ZvBitmap* bitmap, uint64_t* bit_count) {
    return RequestedListedBits(request_size, &diff_identity, clusters, count, bitmap, bit_count);
}

// Answers one bit per list entry at the requested size by asking for native used bits. A null
// diff_identity means allocation, a set one means change since that point. The outputs are written
// only at the end, so a failed call leaves them as they were.
int VmDiskDriverInterface::RequestedListedBits(uint32_t request_size, const std::string* diff_identity,
                                               const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                               uint64_t* bit_count) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        ZV_LOG(ZV_LOG_ERROR, kVmOpenModeError,
               "disk open mode is invalid, vdi_uuid: %s, sr_uuid: %s, sr_type: %s, open_mode: %s",
               open_params.disk_identity, open_params.storage_identity, static_cast<int64_t>(open_params.storage_type),
               static_cast<int64_t>(open_state));
        return kVmOpenModeError;
    }
    if (request_size == 0 || clusters == nullptr || count == 0 || bit_count == nullptr || bitmap == nullptr ||
        (diff_identity != nullptr && diff_identity->empty())) {
        return 4;
    }
    // Equal sizes need no conversion, so the driver's own list query answers directly, with its
    // own checks and logging.
    if (request_size == native_cluster_size) {
        return diff_identity != nullptr
                   ? GetDiffClusterBitByClusterNumArray(*diff_identity, clusters, count, bitmap, bit_count)
                   : GetClusterBitByClusterNumArray(clusters, count, bitmap, bit_count);
    }
    const uint32_t native = native_cluster_size;
    // Has to come before the remainder tests below, which would divide by zero.
    if (native == 0) {
        return 4;
    }
    // One size must be a whole multiple of the other, or a requested cluster would straddle native
    // ones unevenly. 65536 with 2097152 passes with ratio 32; 65536 with 98304 is refused.
    if ((native < request_size && request_size % native != 0) ||
        (request_size < native && native % request_size != 0)) {
        ZV_LOG(ZV_LOG_ERROR, kVmSizesDoNotDivide,
               "request cluster size can't to devide, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
               "storage_identity: %s, storage_type: %s",
               static_cast<uint64_t>(request_size), static_cast<uint64_t>(native), open_params.disk_identity,
               open_params.storage_identity, static_cast<int64_t>(open_params.storage_type));
        return kVmSizesDoNotDivide;
    }
    ZvBitmap out;
    int ret = out.Init(count);
    if (ret != 0) {
        ZV_LOG(
            ZV_LOG_ERROR, ret,
            "initialize disk bitmap error, cluster_num: %s, disk_identity: %s, storage_identity: %s, storage_type: %s",
            static_cast<uint64_t>(count), open_params.disk_identity, open_params.storage_identity,
            static_cast<int64_t>(open_params.storage_type));
        return ret;
    }
    const char* const function = __FUNCTION__;
    // Sets bit i when native cluster native_num, asked for requested cluster k, is used.
    auto mark = [&](uint64_t i, uint64_t k, uint64_t native_num, bool* used) {
        // Starts as not used, so only an explicit 1 from the driver sets the bit.
        int32_t bit = 2;
        int r = diff_identity != nullptr ? GetDiffClusterUsedByClusterNum(*diff_identity, native_num, &bit)
                                         : GetClusterUsedByClusterNum(native_num, &bit);
        if (r != 0) {
            LogUsedBitError(open_params, function, r, k, native_num, request_size, native);
            // The bitmap is released here, inside the helper. The loops below therefore return the
            // code at once and must not destroy it again.
            out.Destroy();
            return r;
        }
        *used = bit == 1;
        if (*used) {
            out.Set(i);
        }
        return 0;
    };
    if (request_size > native) {
        // A requested cluster covers ratio native ones. With 2 MiB requested and 64 KiB native the
        // ratio is 32, and cluster 3 asks for native clusters 96 to 127.
        const uint64_t ratio = request_size / native;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t k = clusters[i];
            // Keeps k * ratio from wrapping to a low cluster number and answering for the wrong
            // place on the disk.
            if (k > UINT64_MAX / ratio) {
                out.Destroy();
                return 4;
            }
            for (uint64_t j = k * ratio; j < k * ratio + ratio; ++j) {
                bool used = false;
                ret = mark(i, k, j, &used);
                if (ret != 0) {
                    return ret;
                }
                // One used native cluster is enough to mark the requested one, so the remaining
                // ones are not asked for.
                if (used) {
                    break;
                }
            }
        }
    } else {
        // Here several requested clusters share one native cluster. With 16 KiB requested and 64
        // KiB native the ratio is 4, and clusters 8 to 11 all map to native cluster 2.
        const uint64_t ratio = native / request_size;
        uint64_t previous = 0;
        bool have_previous = false;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t k = clusters[i];
            const uint64_t m = k / ratio;
            // Neighbours in the list that fall into the same native cluster copy the previous bit
            // instead of asking again. Index i - 1 exists because have_previous is set only after
            // an earlier entry. An unsorted list still gets right answers, with more queries.
            if (have_previous && m == previous) {
                if (out.Test(i - 1)) {
                    out.Set(i);
                }
                continue;
            }
            bool used = false;
            ret = mark(i, k, m, &used);
            if (ret != 0) {
                return ret;
            }
            previous = m;
            have_previous = true;
        }
    }
    *bit_count = count;
    *bitmap = out;
    return 0;
}

int VmDiskDriverInterface::GetClusterUsedByClusterNum2(uint32_t request_size, uint64_t cluster_num, int32_t* used) {
    // The address of the by-value cluster_num serves as a list of one, which is valid because the
    // list query runs before this function returns.
    return UsedAsOneEntryList(used, [&](ZvBitmap* bits, uint64_t* count) {
        return GetClusterBitByClusterNumArray2(request_size, &cluster_num, 1, bits, count);
    });
}

int VmDiskDriverInterface::GetDiffClusterUsedByClusterNum2(uint32_t request_size, const std::string& diff_identity,
                                                           uint64_t cluster_num, int32_t* used) {
    return UsedAsOneEntryList(used, [&](ZvBitmap* bits, uint64_t* count) {
        return GetDiffClusterBitByClusterNumArray2(request_size, diff_identity, &cluster_num, 1, bits, count);
    });
}

// ---- byte ranges and digests ----

int VmDiskDriverInterface::GetMappedDataByOffset2(uint64_t offset, uint32_t len, char* buf, bool* all_zero) {
    // Tested before the read, so a missing flag pointer costs no disk access.
    if (all_zero == nullptr) {
        return 4;
    }
    int ret = ReadRequestedBytes(offset, len, buf);
    if (ret != 0) {
        // The buffer pointer is passed for logging as an address; its content is not printed.
        LogReadError(open_params, __FUNCTION__, ret, offset, len, buf);
        return ret;
    }
    *all_zero = VmAllZero(buf, len);
    return 0;
}

// Digests one cluster of the requested size. Up to kScratchMax it is read whole; above that it is
// fed to one running digest in pieces. A requested size of 0 is refused by ClusterOffset.
int VmDiskDriverInterface::GetClusterMd5byNum2(uint32_t request_size, uint64_t cluster_num, std::string* md5) {
    uint64_t offset = 0;
    if (md5 == nullptr || !ClusterOffset(cluster_num, request_size, &offset)) {
        return 4;
    }
    // One bounded scratch, reused: a large requested size is digested piece by piece.
    const uint32_t piece = request_size < kScratchMax ? request_size : kScratchMax;
    char* buf = nullptr;
    if (ReserveRequestedScratch(piece, &buf) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 4,
               "get cluster md5 by number version 2 error, cluster_num: %s, cluster_size: %s, errno: %s",
               static_cast<uint64_t>(cluster_num), static_cast<uint64_t>(request_size), static_cast<int64_t>(errno));
        return 4;
    }
    // The cluster fits into the scratch, so one read is enough. The zero flag is required by the
    // read but not used, since RequestedMd5 makes its own test.
    if (piece == request_size) {
        bool zero = false;
        int ret = GetMappedDataByOffset2(offset, request_size, buf, &zero);
        if (ret != 0) {
            LogReadError(open_params, __FUNCTION__, ret, offset, request_size, buf);
            return ret;
        }
        return RequestedMd5(buf, request_size, md5);
    }
    uint64_t size = 0;
    // With no known size the limit is set to the maximum, which leaves the end checks out of play
    // and lets the driver's read decide.
    if (GetVirtualDiskSize(&size) != 0 || size == 0) {
        size = UINT64_MAX;
    }
    // A cluster that starts past the end is refused here. Without this the loop below would fill
    // all its pieces with zeros and return a digest for a cluster that does not exist.
    if (offset >= size) {
        return 4;
    }
    int ret = 0;
    ZvMd5 digest;
    bool zero = true;
    // Each round handles at most one scratch of data. A cluster of 10 MiB takes pieces of 4, 4 and
    // 2 MiB.
    for (uint64_t done = 0; done < request_size;) {
        const uint32_t n = static_cast<uint32_t>(request_size - done < piece ? request_size - done : piece);
        // The start offset was checked for wrapping, but not the end of the cluster, so each piece
        // tests its own offset.
        if (offset + done < offset) {
            return 4;
        }
        // Pieces past the virtual end are the zeros of the last, partial cluster.
        if (offset + done >= size) {
            // ReadRequestedBytes answers 4 for an offset past the end, so these pieces are filled
            // here. For a 12 MiB cluster on a 5 MiB disk the second piece is padded by the read
            // and the third comes from this line.
            memset(buf, 0, n);
        } else {
            ret = ReadRequestedBytes(offset + done, n, buf);
        }
        if (ret != 0) {
            LogReadError(open_params, __FUNCTION__, ret, offset + done, n, buf);
            return ret;
        }
        // Once a piece holds data the flag stays false and later pieces are no longer scanned.
        zero = zero && VmAllZero(buf, n);
        digest.Update(reinterpret_cast<const unsigned char*>(buf), static_cast<int>(n));
        done += n;
    }
    // When the whole cluster was zero and a stored digest exists for its size, that one is
    // returned and the running digest is dropped. This matches what RequestedMd5 does for small
    // clusters.
    if (zero && ZvUtil::GetDefaultZeroMd5(request_size, md5) == 0) {
        return 0;
    }
    digest.Finish();
    *md5 = digest.Md5String();
    return 0;
}

// Returns the digests in list order. Consecutive clusters share one read, and the rest go through
// GetClusterMd5byNum2. An empty list succeeds and leaves out as it was, without clearing it.
int VmDiskDriverInterface::GetClusterMd5ByNumArray2(uint32_t request_size, const std::vector<uint64_t>& clusters,
                                                    std::vector<KvmClusterMd5IoVectorItem>* out) {
    if (out == nullptr) {
        return 4;
    }
    if (clusters.empty()) {
        return 0;
    }
    out->clear();
    out->reserve(clusters.size());
    // Runs of consecutive clusters are read with one byte-range read each, up to the scratch
    // bound; clusters larger than the bound are digested on their own, piece by piece.
    const uint64_t per_run = request_size == 0 || request_size > kScratchMax ? 1 : kScratchMax / request_size;
    uint64_t size = 0;
    // The size is needed only when runs can form. Clusters of 64 KiB allow 64 per run, so it is
    // read; clusters above 2 MiB allow one, so the query is skipped.
    if (!clusters.empty() && per_run > 1 && (GetVirtualDiskSize(&size) != 0 || size == 0)) {
        size = UINT64_MAX;
    }
    // A cluster that starts past the end is refused on its own, never read as zeros in a run.
    const uint64_t inside = request_size == 0 ? 0 : size / request_size + (size % request_size != 0 ? 1 : 0);
    size_t i = 0;
    while (i < clusters.size()) {
        size_t run = 1;
        if (per_run > 1 && clusters[i] < inside) {
            // A run grows while the next number is exactly one higher, lies inside the disk and
            // fits the scratch. The list 5, 6, 7, 7, 8 gives the runs 5 to 7 and 7 to 8, so a
            // repeated cluster is read again.
            while (i + run < clusters.size() && run < per_run && clusters[i + run] < inside &&
                   clusters[i + run] == clusters[i + run - 1] + 1) {
                ++run;
            }
        }
        int ret = 0;
        uint64_t offset = 0;
        // Checking the last cluster of the run covers the smaller ones before it. If its offset
        // does not fit, the run falls back to one cluster and is judged on its own.
        if (run == 1 || !ClusterOffset(clusters[i + run - 1], request_size, &offset)) {
            run = 1;
            KvmClusterMd5IoVectorItem item;
            item.cluster_num = clusters[i];
            ret = GetClusterMd5byNum2(request_size, clusters[i], &item.md5);
            if (ret == 0) {
                out->push_back(item);
            }
        } else {
            // Replaces the offset of the last cluster, which was needed for the check, with that
            // of the first.
            offset = clusters[i] * static_cast<uint64_t>(request_size);
            // At most kScratchMax, because run never exceeds per_run, so the casts to 32 bits
            // below lose nothing.
            const uint64_t bytes = run * static_cast<uint64_t>(request_size);
            char* buf = nullptr;
            ret = ReserveRequestedScratch(bytes, &buf);
            if (ret == 0) {
                ret = ReadRequestedBytes(offset, static_cast<uint32_t>(bytes), buf);
                if (ret != 0) {
                    LogReadError(open_params, __FUNCTION__, ret, offset, static_cast<uint32_t>(bytes), buf);
                }
            } else {
                // An allocation failure is reported as 4, as GetClusterMd5byNum2 does, so both
                // paths give the same code.
                ret = 4;
            }
            // Cuts the shared buffer into clusters. The test of ret in the condition skips the
            // loop after a failed read, when the buffer holds no valid data.
            for (size_t j = 0; ret == 0 && j < run; ++j) {
                KvmClusterMd5IoVectorItem item;
                item.cluster_num = clusters[i + j];
                RequestedMd5(buf + j * static_cast<uint64_t>(request_size), request_size, &item.md5);
                out->push_back(item);
            }
        }
        // One failure voids the whole answer. For a run, the line names its first cluster, which
        // need not be the one that could not be read.
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "get cluster md5 by num error in get mutiple md5, cluster_num: %s",
                   static_cast<uint64_t>(clusters[i]));
            out->clear();
            return ret;
        }
        // Moves past the clusters just answered: one for a single digest, the whole run for a
        // shared read.
        i += run;
    }
    return 0;
}

// ---- data of listed clusters ----

int VmDiskDriverInterface::GetClusterDataByNumArray2(uint32_t request_size, const std::vector<uint64_t>& clusters,
                                                     std::vector<KvmClusterIoVectorItem>* out) {
    // Returns full-size data for each listed cluster, zero or not. The caller owns the buffers in
    // out after success; on a read or allocation failure they have been freed.
    if (request_size == 0 || clusters.empty() || out == nullptr) {
        return 4;
    }
    // Everything collected here goes into one answer: refuse before the first buffer.
    if (clusters.size() > kAnswerMax / request_size) {
        // With clusters of 65536 bytes the limit is 32767 entries. The division avoids a product
        // that could wrap.
        return 4;
    }
    auto read = [this](uint64_t offset, uint32_t len, char* buf) { return ReadRequestedBytes(offset, len, buf); };
    // The total was settled above from the list length, so no check per cluster is needed.
    auto fits = [] { return true; };
    auto keep = [](KvmClusterIoVectorItem* item, char* buf) { item->data = buf; };
    return ReadListedClusters(open_params, __FUNCTION__, request_size, clusters, read, fits, keep, out);
}

// Like the form above, but a zero cluster is returned as a flag without data. The final size is
// therefore unknown until the clusters have been read, and the limit is checked as they come in.
int VmDiskDriverInterface::GetClusterDataByNumArray3(uint32_t request_size, const std::vector<uint64_t>& clusters,
                                                     std::vector<VmClusterIoVectorItemV3>* out) {
    if (request_size == 0 || clusters.empty() || out == nullptr) {
        return 4;
    }
    // The answer holds 16 bytes per record, 32 in front and the data of non-zero clusters; the
    // data held so far is counted as it is read so that no request pins more than one answer.
    if (clusters.size() > (kAnswerMax - 32) / 16) {
        // Allows at most 134217725 records, so that the fixed part alone already fits one answer
        // before reading starts.
        return 4;
    }
    // Starts with the fixed part: 10 clusters give 32 + 160 = 192 bytes before any data. The
    // 64-bit type keeps the sums below from wrapping.
    uint64_t answer = 32 + 16 * static_cast<uint64_t>(clusters.size());
    auto read = [this](uint64_t offset, uint32_t len, char* buf) { return ReadRequestedBytes(offset, len, buf); };
    // Counts the next cluster at full size because its content is not known before the read. Near
    // the limit a cluster is therefore refused even if it would have turned out to be zero.
    auto fits = [&] { return answer + request_size <= kAnswerMax; };
    auto keep = [&](VmClusterIoVectorItemV3* item, char* buf) {
        // A zero cluster keeps its cluster number and length, gets the zero bit in its flags and
        // gives its buffer back at once, so it adds nothing to answer.
        if (VmAllZero(buf, request_size)) {
            ZvCommonUtil::SetV3ClusterIoItemZeroBit(&item->flags);
            ZvUtil::Free(buf);
        } else {
            item->data = buf;
            // Captured by reference, so the next call of fits sees the new total. Leaving this out
            // would disable the limit.
            answer += request_size;
        }
    };
    return ReadListedClusters(open_params, __FUNCTION__, request_size, clusters, read, fits, keep, out);
}
