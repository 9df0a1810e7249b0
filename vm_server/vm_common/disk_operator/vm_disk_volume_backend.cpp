#include "disk_operator/vm_disk_chain_backend.h"

// A volume whose block map the driver loaded at the open: the driver's Volume... forms answer
// allocation and changes alike; its bytes are read as the one raw layer of the chain.
class VmDiskDriverInterface::VolumeBackend : public ChainBackend {
public:
    VolumeBackend() : ChainBackend(kChainStatus) {}

    int DiskBitmap(VmDiskDriverInterface& disk, const std::string*, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char*) const override {
        return disk.VolumeDiskBitmap(bitmap, bit_count);
    }

    int ClusterBits(VmDiskDriverInterface& disk, const std::string*, const uint64_t* clusters, uint64_t count,
                    ZvBitmap* bitmap, uint64_t* bit_count, const char*) const override {
        return disk.VolumeClusterBits(clusters, count, bitmap, bit_count);
    }

    int ClusterUsed(VmDiskDriverInterface& disk, const std::string*, uint64_t cluster, int32_t* used,
                    const char*) const override {
        return disk.VolumeClusterUsed(cluster, used);
    }

    int IndexItem(VmDiskDriverInterface& disk, const std::string*, uint64_t cluster, uint8_t* item,
                  const char*) const override {
        return disk.VolumeIndexItem(cluster, item);
    }

    int IndexItems(VmDiskDriverInterface& disk, const std::string*, const uint64_t* clusters, uint64_t count,
                   uint8_t** items, uint64_t* item_count, const char*) const override {
        return disk.VolumeIndexItems(clusters, count, items, item_count);
    }
};

const VmDiskBackend& VmDiskDriverInterface::VolumeBackendOps() {
    static const VolumeBackend backend;
    return backend;
}
