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

#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const int32_t kDswareStorage = 20;
const int kOpenModeError = 3673;
const int kSizesNotDivisible = 498;


}  // namespace

int FusionComputeDiskDriver::CharToBits(unsigned char value, char* text) {
    for (int k = 0; k < 8; ++k) {
        text[k] = (value & (0x80 >> k)) != 0 ? '1' : '0';
    }
    text[8] = '\0';
    return 8;
}

int FusionComputeDiskDriver::CheckBlockNeedToSet(uint64_t cluster_num, bool* need_set) {
    const uint64_t c = native_cluster_size;
    const uint64_t b = bitmap_info.block_size;
    const uint64_t l = bitmap_info.real_bitmap_size;
    if (need_set == nullptr || bitmap_buffer == nullptr || b == 0 || l == 0 || c == 0) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, set_flag: %s, bitmap_buffer: %s, block_size: %s, bitmap_size: %s",
               ZvLogPiece(ZvUtil::ValueToAddress(need_set)), ZvLogPiece(ZvUtil::ValueToAddress(bitmap_buffer)),
               static_cast<uint64_t>(b), static_cast<uint64_t>(l));
        return 4;
    }
    *need_set = false;
    if ((c > b && c % b != 0) || (c < b && b % c != 0)) {
        ZV_LOG(ZV_LOG_ERROR, kSizesNotDivisible,
               "the source bitmap size and target size invalid, source_size: %s, target_size: %s",
               static_cast<uint64_t>(b), static_cast<uint64_t>(c));
        return kSizesNotDivisible;
    }
    // Blocks [first, first + blocks) hold the cluster; 64-bit throughout, so large disks fit.
    const uint64_t per = c > b ? c / b : 1;
    const uint64_t first = c > b ? cluster_num * per : cluster_num / (b / c);
    for (uint64_t block = first; block < first + per; ++block) {
        const uint64_t index = block / 8;
        if (index >= l) {
            ZV_LOG(ZV_LOG_ERROR, 1, "cur index over bitmap volume size, cur_index: %s, bitmap_size: %s",
                   static_cast<uint64_t>(index), static_cast<uint64_t>(l));
            return 1;
        }
        char bits[9];
        CharToBits(bitmap_buffer[index], bits);
        if (bits[block % 8] == '1') {
            *need_set = true;
            return 0;
        }
    }
    return 0;
}

int FusionComputeDiskDriver::CheckBitmapSide(int storage_code, const char* function) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, kOpenModeError,
                  "disk open mode is invalid, disk_identity: %s, storage_identity: %s, storage_type: %s, open_mode: %s",
                  open_params.disk_identity, open_params.storage_identity, open_params.storage_type, open_state);
        return kOpenModeError;
    }
    if (open_params.storage_type == kDswareStorage) {
        return 0;
    }
    if (storage_code == 3297) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, storage_code, "not support current storage pool, storage pool type: %s",
                  open_params.storage_type);
    } else {
        ZV_LOG_AS(function, ZV_LOG_ERROR, storage_code,
                  "current backup system not support backup the disk in such storage, disk_uuid: %s, storage_uuid: %s, "
                  "storage_type: %s",
                  open_params.disk_identity, open_params.storage_identity, open_params.storage_type);
    }
    return storage_code;
}

void FusionComputeDiskDriver::LogBitmapSideFailure(int code, const char* function, const char* what,
                                                   const char* label, uint64_t value) {
    std::string format = std::string(what) + ", disk_uuid: %s, storage_uuid: %s, storage_type: %s";
    const std::string disk = VmDiskLogText(open_params.disk_identity);
    const std::string storage = VmDiskLogText(open_params.storage_identity);
    const std::string type = ZvUtil::NumToStr(open_params.storage_type);
    if (label == nullptr) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, code, format, ZvLogPiece(disk), ZvLogPiece(storage), ZvLogPiece(type));
    } else {
        ZV_LOG_AS(function, ZV_LOG_ERROR, code, format + ", " + label + ": %s", ZvLogPiece(disk), ZvLogPiece(storage),
                  ZvLogPiece(type), static_cast<uint64_t>(value));
    }
}

template <typename Twin>
int FusionComputeDiskDriver::BitmapSide(int storage_code, const char* function, Twin twin, const char* what,
                                        const char* label, uint64_t value) {
    int ret = CheckBitmapSide(storage_code, function);
    if (ret == 0 && (ret = twin()) != 0) {
        LogBitmapSideFailure(ret, function, what, label, value);
    }
    return ret;
}

// ---- the twins: the answers themselves ----

int FusionComputeDiskDriver::ClusterMarked(uint64_t cluster_num, bool* set, const char* function) {
    int ret = CheckBlockNeedToSet(cluster_num, set);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "check block is need to set or not, cluster_num: %s",
                  static_cast<uint64_t>(cluster_num));
    }
    return ret;
}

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

int FusionComputeDiskDriver::GetDiffDiskBitmapForDsware(const std::string& diff_identity, ZvBitmap* bitmap,
                                                        uint64_t* bit_count) {
    return diff_identity.empty() ? 4 : GetDiskBitmapForDsware(bitmap, bit_count);
}

int FusionComputeDiskDriver::GetClusterBitByClusterNumArrayForDsware(const uint64_t* clusters, uint64_t count,
                                                                     ZvBitmap* bitmap, uint64_t* bit_count) {
    if (clusters == nullptr || count == 0 || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    *bit_count = count;
    return MarkedClusterBits(clusters, count, bitmap, __FUNCTION__);
}

int FusionComputeDiskDriver::GetDiffClusterBitByClusterNumArrayForDsware(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         ZvBitmap* bitmap, uint64_t* bit_count) {
    return diff_identity.empty() ? 4 : GetClusterBitByClusterNumArrayForDsware(clusters, count, bitmap, bit_count);
}

int FusionComputeDiskDriver::GetClusterUsedByClusterNumForDsware(uint64_t cluster_num, int32_t* used) {
    if (used == nullptr) {
        return 4;
    }
    bool set = false;
    int ret = ClusterMarked(cluster_num, &set, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    *used = set ? 1 : 2;
    return 0;
}

int FusionComputeDiskDriver::GetDiffClusterUsedByClusterNumForDsware(const std::string& diff_identity,
                                                                     uint64_t cluster_num, int32_t* used) {
    return diff_identity.empty() ? 4 : GetClusterUsedByClusterNumForDsware(cluster_num, used);
}

int FusionComputeDiskDriver::GetOneDiskClusterIndexItemInternalForDsware(uint64_t cluster_num, uint8_t* item) {
    if (item == nullptr) {
        return 4;
    }
    bool set = false;
    int ret = ClusterMarked(cluster_num, &set, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    if (set) {
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
    }
    return 0;
}

int FusionComputeDiskDriver::GetOneDiffDiskClusterIndexItemInternalForDsware(const std::string& diff_identity,
                                                                             uint64_t cluster_num, uint8_t* item) {
    return diff_identity.empty() ? 4 : GetOneDiskClusterIndexItemInternalForDsware(cluster_num, item);
}

int FusionComputeDiskDriver::GetMutiDiskClusterIndexItemInternalForDsware(const uint64_t* clusters, uint64_t count,
                                                                          uint8_t** items, uint64_t* item_count) {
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
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
        bool set = false;
        ret = ClusterMarked(clusters[i], &set, __FUNCTION__);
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

int FusionComputeDiskDriver::GetMutiDiffDiskClusterIndexItemInternalForDsware(const std::string& diff_identity,
                                                                              const uint64_t* clusters, uint64_t count,
                                                                              uint8_t** items, uint64_t* item_count) {
    return diff_identity.empty() ? 4
                                 : GetMutiDiskClusterIndexItemInternalForDsware(clusters, count, items, item_count);
}

// ---- the operations: argument, open-state and storage checks, then the twin ----

int FusionComputeDiskDriver::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    if (bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return BitmapSide(
        3297, __FUNCTION__, [&] { return GetDiskBitmapForDsware(bitmap, bit_count); },
        "get vdisk's bitmap error");
}

int FusionComputeDiskDriver::GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                               uint64_t* bit_count) {
    if (diff_identity.empty() || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return BitmapSide(
        3297, __FUNCTION__, [&] { return GetDiffDiskBitmapForDsware(diff_identity, bitmap, bit_count); },
        "get vdisk's bitmap error");
}

int FusionComputeDiskDriver::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count,
                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    if (clusters == nullptr || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return BitmapSide(
        3297, __FUNCTION__, [&] { return GetClusterBitByClusterNumArrayForDsware(clusters, count, bitmap, bit_count); },
        "get vdisk's bitmap error");
}

int FusionComputeDiskDriver::GetDiffClusterBitByClusterNumArray(const std::string& diff_identity,
                                                                const uint64_t* clusters, uint64_t count,
                                                                ZvBitmap* bitmap, uint64_t* bit_count) {
    if (diff_identity.empty() || clusters == nullptr || bitmap == nullptr || bit_count == nullptr) {
        return 4;
    }
    return BitmapSide(
        3297, __FUNCTION__, [&] { return GetDiffClusterBitByClusterNumArrayForDsware(diff_identity, clusters, count, bitmap, bit_count); },
        "get vdisk's bitmap error");
}

int FusionComputeDiskDriver::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    if (used == nullptr) {
        return 4;
    }
    return BitmapSide(
        3297, __FUNCTION__, [&] { return GetClusterUsedByClusterNumForDsware(cluster_num, used); },
        "get vdisk's bitmap error");
}

int FusionComputeDiskDriver::GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                            int32_t* used) {
    if (used == nullptr || diff_identity.empty()) {
        return 4;
    }
    return BitmapSide(
        3297, __FUNCTION__, [&] { return GetDiffClusterUsedByClusterNumForDsware(diff_identity, cluster_num, used); },
        "get vdisk's bitmap error");
}

int FusionComputeDiskDriver::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    if (item == nullptr) {
        return 4;
    }
    return BitmapSide(
        3825, __FUNCTION__, [&] { return GetOneDiskClusterIndexItemInternalForDsware(cluster_num, item); },
        "get one disk cluster index item error", "cluster_num", cluster_num);
}

int FusionComputeDiskDriver::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count,
                                                                 uint8_t** items, uint64_t* item_count) {
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    return BitmapSide(
        3825, __FUNCTION__, [&] { return GetMutiDiskClusterIndexItemInternalForDsware(clusters, count, items, item_count); },
        "get multiple disk cluster index item error", "cluster_num", count);
}

int FusionComputeDiskDriver::GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                    uint64_t cluster_num, uint8_t* item) {
    if (diff_identity.empty() || item == nullptr) {
        return 4;
    }
    return BitmapSide(
        3825, __FUNCTION__, [&] { return GetOneDiffDiskClusterIndexItemInternalForDsware(diff_identity, cluster_num, item); },
        "get one disk cluster index item error", "cluster_num", cluster_num);
}

int FusionComputeDiskDriver::GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity,
                                                                     const uint64_t* clusters, uint64_t count,
                                                                     uint8_t** items, uint64_t* item_count) {
    if (diff_identity.empty() || clusters == nullptr || items == nullptr || item_count == nullptr) {
        return 4;
    }
    return BitmapSide(
        3825, __FUNCTION__, [&] { return GetMutiDiffDiskClusterIndexItemInternalForDsware(diff_identity, clusters, count, items, item_count); },
        "get multiple disk cluster index item error", "cluster_num_size", count);
}
