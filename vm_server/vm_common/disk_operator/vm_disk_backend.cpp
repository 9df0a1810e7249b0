#include "disk_operator/vm_disk_backend.h"

#include "disk_operator/vm_disk_driver_interface.h"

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

int VmDiskBackend::ReadBytes(VmDiskDriverInterface&, uint64_t, uint32_t, char*, const char*) const {
    return kNotSupported;
}

int VmDiskBackend::DiskSize(VmDiskDriverInterface& disk, uint64_t* size) const { return disk.GetVirtualDiskSize(size); }

void VmDiskBackend::WillRead(VmDiskDriverInterface&, uint32_t, const uint64_t*, uint64_t) const {}
