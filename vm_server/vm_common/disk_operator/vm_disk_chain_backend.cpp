/*
 * Routes each back-end operation to the matching chain routine of the open disk, which does the
 * actual work. Bitmap, used and index queries first ask Source where to measure and stop if it
 * fails; byte reads skip that step, as they take no diff. The two bitmap queries also choose
 * between a padded and a plain form by the disk's entry rules. The only member is set at
 * construction, so one constant instance can serve many disks.
 */
#include "disk_operator/vm_disk_chain_backend.h"

// Sets allocation_ first, which stands when there is no diff. With a diff, DiffSource gets the
// chance to replace it, and its failure code ends the query in the caller.
int VmDiskDriverInterface::ChainBackend::Source(VmDiskDriverInterface& disk, const std::string* diff,
                                                const char* function, VmBlockStatusSource* source) const {
    *source = allocation_;
    return diff != nullptr ? disk.DiffSource(diff, function, source) : 0;
}

int VmDiskDriverInterface::ChainBackend::DiskBitmap(VmDiskDriverInterface& disk, const std::string* diff,
                                                    ZvBitmap* bitmap, uint64_t* bit_count,
                                                    const char* function) const {
    VmBlockStatusSource source = allocation_;
    const int ret = Source(disk, diff, function, &source);
    if (ret != 0) {
        return ret;
    }
    // The padded form is given the diff but no source. Source has still run before it, so a diff
    // that DiffSource refuses fails the same way in both forms.
    return disk.entry_rules_->bitmaps_padded_to_gib ? disk.ChainPaddedBitmap(diff, bitmap, bit_count, function)
                                                    : disk.ChainWholeBitmap(source, diff, bitmap, bit_count, function);
}

int VmDiskDriverInterface::ChainBackend::ClusterBits(VmDiskDriverInterface& disk, const std::string* diff,
                                                     const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                     uint64_t* bit_count, const char* function) const {
    VmBlockStatusSource source = allocation_;
    const int ret = Source(disk, diff, function, &source);
    if (ret != 0) {
        return ret;
    }
    // The same rule as in DiskBitmap picks the form here, so the listed bits and the whole-disk
    // bitmap of one disk follow the same convention. The plain form is not given the function
    // name.
    return disk.entry_rules_->bitmaps_padded_to_gib
               ? disk.ChainBoundedBits(diff, clusters, count, bitmap, bit_count, function)
               : disk.ChainClusterBits(source, diff, clusters, count, bitmap, bit_count);
}

int VmDiskDriverInterface::ChainBackend::ClusterUsed(VmDiskDriverInterface& disk, const std::string* diff,
                                                     uint64_t cluster, int32_t* used, const char* function) const {
    VmBlockStatusSource source = allocation_;
    const int ret = Source(disk, diff, function, &source);
    // The chain routine is reached only with a valid source; otherwise the code from Source is
    // returned and *used is not written here.
    return ret != 0 ? ret : disk.ChainClusterUsed(source, diff, cluster, used);
}

int VmDiskDriverInterface::ChainBackend::IndexItem(VmDiskDriverInterface& disk, const std::string* diff,
                                                   uint64_t cluster, uint8_t* item, const char* function) const {
    VmBlockStatusSource source = allocation_;
    const int ret = Source(disk, diff, function, &source);
    return ret != 0 ? ret : disk.ChainIndexItem(source, diff, cluster, item);
}

int VmDiskDriverInterface::ChainBackend::IndexItems(VmDiskDriverInterface& disk, const std::string* diff,
                                                    const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                    uint64_t* item_count, const char* function) const {
    VmBlockStatusSource source = allocation_;
    const int ret = Source(disk, diff, function, &source);
    // The list and its count are passed on as they came, with no check here.
    return ret != 0 ? ret : disk.ChainIndexItems(source, diff, clusters, count, items, item_count);
}

// Reads the bytes whatever the allocation source is, so back ends that answer the used queries
// differently can inherit this unchanged.
int VmDiskDriverInterface::ChainBackend::ClusterData(VmDiskDriverInterface& disk, uint64_t cluster, char** data,
                                                     uint32_t* length, const char*) const {
    return disk.ChainClusterData(cluster, data, length);
}

// Fills the caller's buffer instead of handing over a block, so there is nothing for the caller to
// free.
int VmDiskDriverInterface::ChainBackend::ClusterDataInto(VmDiskDriverInterface& disk, uint64_t cluster, char* buf,
                                                         uint32_t capacity, uint32_t* length, const char*) const {
    return disk.ChainClusterDataInto(cluster, buf, capacity, length);
}

// Takes a byte offset and length, not a cluster number, so a request need not start on a cluster
// boundary.
int VmDiskDriverInterface::ChainBackend::ReadBytes(VmDiskDriverInterface& disk, uint64_t offset, uint32_t len,
                                                   char* buf, const char*) const {
    return disk.ChainMappedData(offset, len, buf);
}

// This instance asks kChainStatus what a cluster holds. Derived back ends give their own source to
// the constructor and have their own instances.
const VmDiskBackend& VmDiskDriverInterface::ChainBackendOps() {
    static const ChainBackend backend(kChainStatus);
    return backend;
}
