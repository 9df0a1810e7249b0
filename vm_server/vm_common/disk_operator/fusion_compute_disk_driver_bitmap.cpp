// Allocation, changed-block, used-flag and index-item answers from the loaded dsware bitmap:
// one bit per block of block_size bytes, mapped onto the disk's clusters with no I/O.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

// Answers allocation questions about clusters from the bitmap held in memory. The Volume*
// overrides forward to the *ForDsware methods, which check their arguments and ask ClusterMarked
// about each cluster, directly or through MarkedClusterBits; CheckBlockNeedToSet does the actual
// lookup. All of them read bitmap_buffer, bitmap_info and native_cluster_size and change none, so
// the open has to fill these first. One failing cluster fails the whole request.
#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const int kSizesNotDivisible = 498;


}  // namespace

// text needs room for nine characters. Position k tests the mask 0x80 >> k, so 0x05 becomes
// "00000101"; CheckBlockNeedToSet relies on this order when it picks a block's character.
int FusionComputeDiskDriver::CharToBits(unsigned char value, char* text) {
    for (int k = 0; k < 8; ++k) {
        text[k] = (value & (0x80 >> k)) != 0 ? '1' : '0';
    }
    text[8] = '\0';
    return 8;
}

// A cluster counts as marked when at least one of its blocks is, so a large cluster is reported
// even if only a part of it is in use or changed. Clusters smaller than a block share that block's
// answer. *need_set means something only when the result is 0.
int FusionComputeDiskDriver::CheckBlockNeedToSet(uint64_t cluster_num, bool* need_set) {
    const uint64_t c = native_cluster_size;
    const uint64_t b = bitmap_info.block_size;
    const uint64_t l = bitmap_info.real_bitmap_size;
    // The zero tests must come before the remainders and divisions below, which use both sizes as
    // divisors.
    if (need_set == nullptr || bitmap_buffer == nullptr || b == 0 || l == 0 || c == 0) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, set_flag: %s, bitmap_buffer: %s, block_size: %s, bitmap_size: %s",
               ZvLogPiece(ZvUtil::ValueToAddress(need_set)), ZvLogPiece(ZvUtil::ValueToAddress(bitmap_buffer)),
               static_cast<uint64_t>(b), static_cast<uint64_t>(l));
        return 4;
    }
    *need_set = false;
    // A cluster of 96 KiB over blocks of 64 KiB ends up here, because its edges would fall inside
    // blocks. Equal sizes pass both tests and map one to one.
    if ((c > b && c % b != 0) || (c < b && b % c != 0)) {
        ZV_LOG(ZV_LOG_ERROR, kSizesNotDivisible,
               "the source bitmap size and target size invalid, source_size: %s, target_size: %s",
               static_cast<uint64_t>(b), static_cast<uint64_t>(c));
        return kSizesNotDivisible;
    }
    // Blocks [first, first + blocks) hold the cluster; 64-bit throughout, so large disks fit.
    const uint64_t per = c > b ? c / b : 1;
    // With 4 MiB clusters over 1 MiB blocks, per is 4 and cluster 3 covers blocks 12 to 15. With
    // 64 KiB clusters over 1 MiB blocks, 16 clusters share a block and cluster 35 falls in block
    // 2.
    const uint64_t first = c > b ? cluster_num * per : cluster_num / (b / c);
    for (uint64_t block = first; block < first + per; ++block) {
        const uint64_t index = block / 8;
        // Checked for each block before its byte is read, as a cluster can begin inside the bitmap
        // and run past its end. With a bitmap of 2 bytes, block 15 is the last one covered and
        // block 16 gives index 2, which is refused.
        if (index >= l) {
            ZV_LOG(ZV_LOG_ERROR, 1, "cur index over bitmap volume size, cur_index: %s, bitmap_size: %s",
                   static_cast<uint64_t>(index), static_cast<uint64_t>(l));
            return 1;
        }
        char bits[9];
        CharToBits(bitmap_buffer[index], bits);
        // Block 12 is character 4 of byte 1, the bit with mask 0x08. The first marked block
        // settles the answer, so later blocks are not looked at.
        if (bits[block % 8] == '1') {
            *need_set = true;
            return 0;
        }
    }
    return 0;
}

// ---- the twins: the answers themselves ----

int FusionComputeDiskDriver::ClusterMarked(uint64_t cluster_num, bool* set, const char* function) {
    // function is the name of the answering method, passed down so that the log entry carries it
    // instead of this helper's name.
    int ret = CheckBlockNeedToSet(cluster_num, set);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "check block is need to set or not, cluster_num: %s",
                  static_cast<uint64_t>(cluster_num));
    }
    return ret;
}

// The bits are gathered in a local bitmap and assigned to *bitmap only after the last cluster
// succeeded, so a failure leaves the caller's object as it was.
int FusionComputeDiskDriver::MarkedClusterBits(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                               const char* function) {
    ZvBitmap local;
    int ret = local.Init(count);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret,
                  (clusters == nullptr ? "init bitmap object error" : "init bitmap object error."));
        return ret;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // The result is indexed by position in the request, not by cluster number: for clusters
        // {7, 3}, bit 0 answers for 7 and bit 1 for 3. A cluster listed twice gets two bits.
        const uint64_t cluster = clusters == nullptr ? i : clusters[i];
        bool set = false;
        ret = ClusterMarked(cluster, &set, function);
        if (ret != 0) {
            local.Destroy();
            return ret;
        }
        if (set) {
            local.Set(i);
        }
    }
    *bitmap = local;
    return 0;
}

int FusionComputeDiskDriver::GetDiskBitmapForDsware(ZvBitmap* bitmap, uint64_t* bit_count) {
    if (bitmap == nullptr || bit_count == nullptr || native_cluster_size == 0) {
        return 4;
    }
    // Rounded up so that a partial last cluster has its own bit: 10 MiB with 4 MiB clusters gives
    // 3. Adding the remainder test after the division avoids the overflow that rounding the size
    // up first could cause. *bit_count is already set when the bit gathering fails.
    const uint64_t size = open_params.disk_size;
    *bit_count = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    return MarkedClusterBits(nullptr, *bit_count, bitmap, __FUNCTION__);
}

int FusionComputeDiskDriver::BitmapDiskSize(uint64_t* size) {
    if (size == nullptr) {
        return 4;
    }
    *size = open_params.disk_size;
    return 0;
}

int FusionComputeDiskDriver::GetClusterBitByClusterNumArrayForDsware(const uint64_t* clusters, uint64_t count,
                                                                     ZvBitmap* bitmap, uint64_t* bit_count) {
    if (clusters == nullptr || count == 0 || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    *bit_count = count;
    return MarkedClusterBits(clusters, count, bitmap, __FUNCTION__);
}

int FusionComputeDiskDriver::GetClusterUsedByClusterNumForDsware(uint64_t cluster_num, int32_t* used) {
    bool set = false;
    // A null used never reaches the lookup. The flag is 1 for a marked cluster and 2 for an
    // unmarked one, and is left alone on failure.
    const int ret = used == nullptr ? 4 : ClusterMarked(cluster_num, &set, __FUNCTION__);
    if (ret == 0) {
        *used = set ? 1 : 2;
    }
    return ret;
}

int FusionComputeDiskDriver::GetOneDiskClusterIndexItemInternalForDsware(uint64_t cluster_num, uint8_t* item) {
    bool set = false;
    const int ret = item == nullptr ? 4 : ClusterMarked(cluster_num, &set, __FUNCTION__);
    // Only a marked cluster touches *item; for an unmarked one the byte keeps the value the caller
    // put there.
    if (ret == 0 && set) {
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
    }
    return ret;
}

int FusionComputeDiskDriver::GetMutiDiskClusterIndexItemInternalForDsware(const uint64_t* clusters, uint64_t count,
                                                                          uint8_t** items, uint64_t* item_count) {
    // The INT_MAX limit protects the cast below, since ZvUtil::Malloc takes the size as an int.
    if (clusters == nullptr || count == 0 || count > INT_MAX || items == nullptr || item_count == nullptr) {
        return 4;
    }
    *item_count = count;
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(count), &buffer);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "errno: " + std::to_string(errno) + ",allocated the feature array error, size: %s",
               static_cast<uint64_t>(count));
        return ret;
    }
    // One byte per requested cluster, in request order. Entries of unmarked clusters stay as
    // ZvUtil::Malloc delivered them.
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
        bool set = false;
        ret = ClusterMarked(clusters[i], &set, __FUNCTION__);
        // No partial array is handed out: the buffer is freed and *items becomes null, though
        // *item_count already holds count. On success the buffer passes to the caller, who has to
        // release it in the way that matches ZvUtil::Malloc.
        if (ret != 0) {
            ZvUtil::Free(buffer);
            *items = nullptr;
            return ret;
        }
        if (set) {
            ZvCommonUtil::SetDiskIndexItemUsedBit(&out[i]);
        }
    }
    *items = out;
    return 0;
}

// ---- the back end: the entry has checked the arguments, the open and the storage ----

int FusionComputeDiskDriver::VolumeDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    return GetDiskBitmapForDsware(bitmap, bit_count);
}

int FusionComputeDiskDriver::VolumeClusterBits(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                               uint64_t* bit_count) {
    return GetClusterBitByClusterNumArrayForDsware(clusters, count, bitmap, bit_count);
}

int FusionComputeDiskDriver::VolumeClusterUsed(uint64_t cluster_num, int32_t* used) {
    return GetClusterUsedByClusterNumForDsware(cluster_num, used);
}

int FusionComputeDiskDriver::VolumeIndexItem(uint64_t cluster_num, uint8_t* item) {
    return GetOneDiskClusterIndexItemInternalForDsware(cluster_num, item);
}

int FusionComputeDiskDriver::VolumeIndexItems(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                              uint64_t* item_count) {
    return GetMutiDiskClusterIndexItemInternalForDsware(clusters, count, items, item_count);
}
