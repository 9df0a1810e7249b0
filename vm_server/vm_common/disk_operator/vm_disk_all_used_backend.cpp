#include "disk_operator/vm_disk_chain_backend.h"

#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

// A raw volume: every cluster counts as data and as changed, unread; its clusters are read as
// the one raw layer of the chain.
class VmDiskDriverInterface::AllUsedBackend : public ChainBackend {
public:
    AllUsedBackend() : ChainBackend(kChainStatus) {}

    int DiskBitmap(VmDiskDriverInterface& disk, const std::string*, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override {
        return AllUsedDiskBitmap(disk, bitmap, bit_count, function);
    }

    int ClusterBits(VmDiskDriverInterface& disk, const std::string*, const uint64_t*, uint64_t count,
                    ZvBitmap* bitmap, uint64_t* bit_count, const char*) const override {
        return AllUsedBitmap(disk, count, bitmap, bit_count);
    }

    int ClusterUsed(VmDiskDriverInterface&, const std::string*, uint64_t, int32_t* used, const char*) const override {
        *used = 1;
        return 0;
    }

    int IndexItem(VmDiskDriverInterface&, const std::string*, uint64_t, uint8_t* item, const char*) const override {
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
        return 0;
    }

    int IndexItems(VmDiskDriverInterface& disk, const std::string*, const uint64_t*, uint64_t count, uint8_t** items,
                   uint64_t* item_count, const char*) const override {
        return AllUsedItems(disk, count, items, item_count);
    }

private:
    static int AllUsedBitmap(VmDiskDriverInterface& disk, uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
        *bit_count = count;
        ZvBitmap built;
        int ret = built.Init(count);
        if (ret != 0) {
            ZV_LOG_FROM(disk.ChainLogSource(), ZV_LOG_ERROR, ret, "initialize bitmap object error");
            return ret;
        }
        built.SetRange(0, count);
        *bitmap = built;
        return 0;
    }

    static int AllUsedDiskBitmap(VmDiskDriverInterface& disk, ZvBitmap* bitmap, uint64_t* bit_count,
                                 const char* function) {
        const uint32_t native = disk.native_cluster_size;
        if (native == 0) {
            return 4;
        }
        uint64_t size = 0;
        int ret = disk.ChainVirtualSize(&size, function);
        if (ret != 0) {
            return ret;
        }
        return AllUsedBitmap(disk, size / native + (size % native != 0 ? 1 : 0), bitmap, bit_count);
    }

    static int AllUsedItems(VmDiskDriverInterface& disk, uint64_t count, uint8_t** items, uint64_t* item_count) {
        *item_count = count;
        char* block = nullptr;
        int ret = count > 0x7fffffffu ? 6 : ZvUtil::Malloc(static_cast<int>(count), &block);
        if (ret != 0) {
            ZV_LOG_FROM(disk.ChainLogSource(), ZV_LOG_ERROR, ret, "allcoated the feature array error, size: %s",
                        count);
            return ret;
        }
        uint8_t* out = reinterpret_cast<uint8_t*>(block);
        for (uint64_t i = 0; i < count; ++i) {
            ZvCommonUtil::SetDiskIndexItemUsedBit(&out[i]);
        }
        *items = out;
        return 0;
    }
};

const VmDiskBackend& VmDiskDriverInterface::AllUsedBackendOps() {
    static const AllUsedBackend backend;
    return backend;
}
