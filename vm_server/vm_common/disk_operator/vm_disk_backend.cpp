/*
 * Supplies the default answers of a back end, so that a derived one overrides only what its
 * storage can do. The plain refusals return a code and leave their output arguments untouched.
 * ClusterPart is the exception with real work: it goes through the virtual ClusterData, so a back
 * end that defines that one also gets partial reads.
 */
#include "disk_operator/vm_disk_backend.h"

#include <cstring>

#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_common/zv_util.h"

namespace {

const int kNotSupported = 3146;

}  // namespace

int VmDiskBackend::DiskBitmap(VmDiskDriverInterface&, const std::string*, ZvBitmap*, uint64_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::ClusterBits(VmDiskDriverInterface&, const std::string*, const uint64_t*, uint64_t, ZvBitmap*,
                               uint64_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::ClusterUsed(VmDiskDriverInterface&, const std::string*, uint64_t, int32_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::IndexItem(VmDiskDriverInterface&, const std::string*, uint64_t, uint8_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::IndexItems(VmDiskDriverInterface&, const std::string*, const uint64_t*, uint64_t, uint8_t**,
                              uint64_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::ClusterData(VmDiskDriverInterface&, uint64_t, char**, uint32_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::ClusterDataInto(VmDiskDriverInterface&, uint64_t, char*, uint32_t, uint32_t*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::ClusterPart(VmDiskDriverInterface& disk, uint64_t cluster, uint32_t within, uint32_t len,
                               char* buf, const char* function) const {
    // Starts as null because the Free below also runs when ClusterData fails.
    char* data = nullptr;
    uint32_t length = 0;
    int ret = ClusterData(disk, cluster, &data, &length, function);
    // The order matters: once within is known not to exceed length, length - within cannot wrap,
    // while within + len could. With length 65536 and within 60000, 5536 bytes remain, so a len of
    // 10000 gives 3835.
    if (ret == 0 && (within > length || len > length - within)) {
        ret = 3835;  // shorter than the cluster
    }
    if (ret == 0) {
        memcpy(buf, data + within, len);
    }
    // Reached on every path, so a block found too short is freed as well.
    ZvUtil::Free(data);
    return ret;
}

int VmDiskBackend::ReadBytes(VmDiskDriverInterface&, uint64_t, uint32_t, char*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::DiskSize(VmDiskDriverInterface& disk, uint64_t* size) const { return disk.GetVirtualDiskSize(size); }

void VmDiskBackend::WillRead(VmDiskDriverInterface&, uint32_t, const uint64_t*, uint64_t) const {}
