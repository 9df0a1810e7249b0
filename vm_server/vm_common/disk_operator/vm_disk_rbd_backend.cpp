/*
 * Answers the driver's block queries for a disk held as an RBD image, mostly by forwarding each
 * one to the query object that disk.Rbd(function) returns. The backend keeps no state: what it
 * needs comes in through the disk argument, so one static instance can serve every driver object.
 * Two entry rules of the driver, used_queried and typed_reads, choose between alternative forms,
 * while the size and read-ahead calls look at the disk's operator and read-ahead object first.
 */
#include "disk_operator/vm_disk_driver_interface.h"

#include "disk_operator/vm_disk_meta.h"

// An RBD image: VmRbdQueries over the open image with the driver's read-ahead; changes are
// the image's snapshot diffs.
class VmDiskDriverInterface::RbdBackend : public VmDiskBackend {
public:
    int DiskBitmap(VmDiskDriverInterface& disk, const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override {
        return disk.Rbd(function).DiskBitmap(diff, bitmap, bit_count);
    }

    int ClusterBits(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters, uint64_t count,
                    ZvBitmap* bitmap, uint64_t* bit_count, const char* function) const override {
        return disk.Rbd(function).RunBitmap(diff, clusters, count, bitmap, bit_count);
    }

    // Every cluster counts used, unread, unless the rules ask the image's diffs.
    int ClusterUsed(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, int32_t* used,
                    const char* function) const override {
        // With the rule off, diff and cluster are ignored, so a used flag of 1 says nothing about
        // the cluster's content.
        if (disk.entry_rules_->rbd.used_queried) {
            return disk.Rbd(function).Used(diff, cluster, used);
        }
        *used = 1;
        return 0;
    }

    int IndexItem(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, uint8_t* item,
                  const char* function) const override {
        return disk.Rbd(function).OneItem(diff, cluster, item);
    }

    int IndexItems(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters, uint64_t count,
                   uint8_t** items, uint64_t* item_count, const char* function) const override {
        return disk.Rbd(function).RunItems(diff, clusters, count, items, item_count);
    }

    int ClusterData(VmDiskDriverInterface& disk, uint64_t cluster, char** data, uint32_t* length,
                    const char* function) const override {
        return disk.entry_rules_->rbd.typed_reads ? disk.Rbd(function).TypedClusterData(cluster, data, length)
                                                  : disk.Rbd(function).ClusterData(cluster, data, length);
    }

    int ClusterPart(VmDiskDriverInterface& disk, uint64_t cluster, uint32_t within, uint32_t len, char* buf,
                    const char* function) const override {
        // The same typed_reads rule decides here and in ClusterData; change both together, or
        // parts and whole clusters of one disk would be read under different rules.
        return disk.entry_rules_->rbd.typed_reads
                   ? VmDiskBackend::ClusterPart(disk, cluster, within, len, buf, function)
                   : disk.Rbd(function).ClusterPart(cluster, within, len, buf);
    }

    // The image's own size, not the virtual size rounded up to GiB.
    int DiskSize(VmDiskDriverInterface& disk, uint64_t* size) const override {
        // Without an operator the answer is 3668 and size stays unwritten.
        return disk.current_operator == nullptr ? 3668
                                                : VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(disk.current_operator, size);
    }

    // A backup open at a snapshot reads the listed clusters ahead.
    void WillRead(VmDiskDriverInterface& disk, uint32_t request_size, const uint64_t* clusters,
                  uint64_t count) const override {
        // Without a read-ahead object the hint is dropped silently.
        if (disk.RbdAhead() != nullptr) {
            // A request size of 0 stands for the native cluster size: with native clusters of
            // 4194304 bytes, Follow gets 4194304.
            disk.Rbd(__FUNCTION__)
                .Follow(request_size == 0 ? disk.native_cluster_size : request_size, clusters, count);
        }
    }
};

const VmDiskBackend& VmDiskDriverInterface::RbdBackendOps() {
    // Built at the first call and kept until the process ends; callers must not delete it.
    static const RbdBackend backend;
    return backend;
}
