#include "disk_operator/vm_disk_driver_interface.h"

// The qcow2 and raw layers of a backing chain: every answer is one of the base's chain forms,
// what a cluster holds asked of `allocation`, changes measured where the rules' diff rule says.
class VmDiskDriverInterface::ChainBackend : public VmDiskBackend {
public:
    explicit ChainBackend(VmBlockStatusSource allocation) : allocation_(allocation) {}

    int DiskBitmap(VmDiskDriverInterface& disk, const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override {
        VmBlockStatusSource source = allocation_;
        const int ret = Source(disk, diff, function, &source);
        if (ret != 0) {
            return ret;
        }
        return disk.entry_rules_->bitmaps_padded_to_gib
                   ? disk.ChainPaddedBitmap(diff, bitmap, bit_count, function)
                   : disk.ChainWholeBitmap(source, diff, bitmap, bit_count, function);
    }

    int ClusterBits(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters, uint64_t count,
                    ZvBitmap* bitmap, uint64_t* bit_count, const char* function) const override {
        VmBlockStatusSource source = allocation_;
        const int ret = Source(disk, diff, function, &source);
        if (ret != 0) {
            return ret;
        }
        return disk.entry_rules_->bitmaps_padded_to_gib
                   ? disk.ChainBoundedBits(diff, clusters, count, bitmap, bit_count, function)
                   : disk.ChainClusterBits(source, diff, clusters, count, bitmap, bit_count);
    }

    int ClusterUsed(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, int32_t* used,
                    const char* function) const override {
        VmBlockStatusSource source = allocation_;
        const int ret = Source(disk, diff, function, &source);
        return ret != 0 ? ret : disk.ChainClusterUsed(source, diff, cluster, used);
    }

    int IndexItem(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, uint8_t* item,
                  const char* function) const override {
        VmBlockStatusSource source = allocation_;
        const int ret = Source(disk, diff, function, &source);
        return ret != 0 ? ret : disk.ChainIndexItem(source, diff, cluster, item);
    }

    int IndexItems(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters, uint64_t count,
                   uint8_t** items, uint64_t* item_count, const char* function) const override {
        VmBlockStatusSource source = allocation_;
        const int ret = Source(disk, diff, function, &source);
        return ret != 0 ? ret : disk.ChainIndexItems(source, diff, clusters, count, items, item_count);
    }

    int ClusterData(VmDiskDriverInterface& disk, uint64_t cluster, char** data, uint32_t* length,
                    const char*) const override {
        return disk.ChainClusterData(cluster, data, length);
    }

private:
    int Source(VmDiskDriverInterface& disk, const std::string* diff, const char* function,
               VmBlockStatusSource* source) const {
        *source = allocation_;
        return diff != nullptr ? disk.DiffSource(diff, function, source) : 0;
    }

    VmBlockStatusSource allocation_;
};

const VmDiskBackend& VmDiskDriverInterface::ChainBackendOps() {
    static const ChainBackend backend(kChainStatus);
    return backend;
}

const VmDiskBackend& VmDiskDriverInterface::ImageStatusBackendOps() {
    static const ChainBackend backend(kSnapshotStatus);
    return backend;
}
