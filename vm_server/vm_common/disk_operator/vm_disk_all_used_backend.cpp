/*
 * Answers allocation and change queries for raw and block volumes by marking every cluster as
 * data, without reading the disk. The two back ends build their bitmaps in the shared AllSet step
 * and differ in which size gives the whole-disk bit count and in which function name failures are
 * logged under. Reads of cluster bytes are not defined here and go to the inherited chain
 * operations. One constant instance of each back end serves every disk, since each call works on
 * the disk it is handed.
 */
#include "disk_operator/vm_disk_chain_backend.h"

#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

// A raw volume: every cluster counts as data and as changed, unread; its clusters are read as
// the one raw layer of the chain.
class VmDiskDriverInterface::AllUsedBackend : public ChainBackend {
public:
    // The base needs an allocation source, but the five queries that consult it are overridden
    // below, and the inherited reads do not use it.
    AllUsedBackend() : ChainBackend(kChainStatus) {}

    // The diff is ignored, so a changed-since query gets the same full bitmap as a data query.
    int DiskBitmap(VmDiskDriverInterface& disk, const std::string*, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override {
        return AllUsedDiskBitmap(disk, bitmap, bit_count, function, false);
    }

    // Only the length of the list matters: a repeated or out-of-range cluster number still gets a
    // set bit. The caller's function name is dropped here, so a failure is logged under
    // AllUsedBitmap.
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

protected:
    // count bits, all set; a failure is logged under `function`.
    static int AllSet(VmDiskDriverInterface& disk, uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count,
                      const char* function) {
        *bit_count = count;
        // Filled in a local object and assigned at the end, so a failed Init leaves the caller's
        // bitmap as it was.
        ZvBitmap built;
        int ret = built.Init(count);
        if (ret != 0) {
            zv_log::Line(ZV_LOG_ERROR, ret, disk.ChainLogSource(), __LINE__, function, "initialize bitmap object error");
            return ret;
        }
        built.SetRange(0, count);
        *bitmap = built;
        return 0;
    }

    // __FUNCTION__ expands to this helper's own name, which is what the log shows whichever query
    // came in.
    static int AllUsedBitmap(VmDiskDriverInterface& disk, uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count) {
        return AllSet(disk, count, bitmap, bit_count, __FUNCTION__);
    }

    // Every cluster of the disk: the image's virtual size, or with `reported` the size the driver
    // reports (GetVirtualDiskSize), whose lines then all name the query.
    static int AllUsedDiskBitmap(VmDiskDriverInterface& disk, ZvBitmap* bitmap, uint64_t* bit_count,
                                 const char* function, bool reported) {
        // The size is divided by this below, so 0 is refused with 4 first.
        const uint32_t native = disk.native_cluster_size;
        if (native == 0) {
            return 4;
        }
        uint64_t size = 0;
        // ChainVirtualSize is handed the function name and GetVirtualDiskSize is not, so only a
        // failure of the latter gets a line here.
        int ret = reported ? disk.GetVirtualDiskSize(&size) : disk.ChainVirtualSize(&size, function);
        if (ret != 0) {
            if (reported) {
                zv_log::Line(ZV_LOG_ERROR, ret, disk.ChainLogSource(), __LINE__, function,
                             "get virtual disk size error, disk_identity: %s", disk.open_params.disk_identity);
            }
            return ret;
        }
        // Rounds up so a partial last cluster has its own bit: 200000 bytes in clusters of 65536
        // give 3 + 1 = 4 bits, 196608 bytes give exactly 3. Adding native - 1 before dividing
        // could overflow for a huge size; this form cannot.
        const uint64_t count = size / native + (size % native != 0 ? 1 : 0);
        return reported ? AllSet(disk, count, bitmap, bit_count, function)
                        : AllUsedBitmap(disk, count, bitmap, bit_count);
    }

private:
    static int AllUsedItems(VmDiskDriverInterface& disk, uint64_t count, uint8_t** items, uint64_t* item_count) {
        *item_count = count;
        char* block = nullptr;
        // Malloc takes an int, so a count above 0x7fffffff is answered with 6 before the cast
        // could change its value.
        int ret = count > 0x7fffffffu ? 6 : ZvUtil::Malloc(static_cast<int>(count), &block);
        if (ret != 0) {
            ZV_LOG_FROM(disk.ChainLogSource(), ZV_LOG_ERROR, ret, "allcoated the feature array error, size: %s",
                        count);
            return ret;
        }
        // One byte per item, so the item count is also the byte size of the block.
        uint8_t* out = reinterpret_cast<uint8_t*>(block);
        for (uint64_t i = 0; i < count; ++i) {
            ZvCommonUtil::SetDiskIndexItemUsedBit(&out[i]);
        }
        *items = out;
        return 0;
    }
};

// A block volume the driver sizes and reads itself: every cluster of the size it reports is data.
class VmDiskDriverInterface::BlockVolumeBackend : public AllUsedBackend {
public:
    // Passing true counts clusters from the size the driver reports instead of the image's virtual
    // size.
    int DiskBitmap(VmDiskDriverInterface& disk, const std::string*, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override {
        return AllUsedDiskBitmap(disk, bitmap, bit_count, function, true);
    }

    // Calls AllSet directly, so that a failure is logged under the caller's function name, unlike
    // in the base class.
    int ClusterBits(VmDiskDriverInterface& disk, const std::string*, const uint64_t*, uint64_t count,
                    ZvBitmap* bitmap, uint64_t* bit_count, const char* function) const override {
        return AllSet(disk, count, bitmap, bit_count, function);
    }
};

// The local static is built on the first call and lives until the program ends, so callers may
// keep the reference.
const VmDiskBackend& VmDiskDriverInterface::BlockVolumeBackendOps() {
    static const BlockVolumeBackend backend;
    return backend;
}

const VmDiskBackend& VmDiskDriverInterface::AllUsedBackendOps() {
    static const AllUsedBackend backend;
    return backend;
}
