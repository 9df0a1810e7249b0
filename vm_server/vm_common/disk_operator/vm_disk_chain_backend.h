#ifndef DISK_OPERATOR_VM_DISK_CHAIN_BACKEND_H
#define DISK_OPERATOR_VM_DISK_CHAIN_BACKEND_H

#include "disk_operator/vm_disk_driver_interface.h"

// The qcow2 and raw layers of a backing chain: every answer is one of the base's chain forms,
// what a cluster holds asked of `allocation`, changes measured where the rules' diff rule says.
// The back ends whose bytes are read as such layers derive from it.
class VmDiskDriverInterface::ChainBackend : public VmDiskBackend {
public:
    explicit ChainBackend(VmBlockStatusSource allocation) : allocation_(allocation) {}

    int DiskBitmap(VmDiskDriverInterface& disk, const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override;
    int ClusterBits(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters, uint64_t count,
                    ZvBitmap* bitmap, uint64_t* bit_count, const char* function) const override;
    int ClusterUsed(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, int32_t* used,
                    const char* function) const override;
    int IndexItem(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, uint8_t* item,
                  const char* function) const override;
    int IndexItems(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters, uint64_t count,
                   uint8_t** items, uint64_t* item_count, const char* function) const override;
    int ClusterData(VmDiskDriverInterface& disk, uint64_t cluster, char** data, uint32_t* length,
                    const char* function) const override;
    int ClusterDataInto(VmDiskDriverInterface& disk, uint64_t cluster, char* buf, uint32_t capacity,
                        uint32_t* length, const char* function) const override;
    int ReadBytes(VmDiskDriverInterface& disk, uint64_t offset, uint32_t len, char* buf,
                  const char* function) const override;

protected:
    // Where the query measures: allocation_ without a diff, else the rules' diff source.
    int Source(VmDiskDriverInterface& disk, const std::string* diff, const char* function,
               VmBlockStatusSource* source) const;

private:
    VmBlockStatusSource allocation_;
};

#endif
