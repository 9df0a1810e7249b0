#include "disk_operator/vm_single_disk_operator_interface.h"

namespace {
const int kNotOffered = 605;
}

int VmSingleDiskOperatorInterface::Init(VmStorageConnectorInterface* c, uint32_t size) {
    if (c == nullptr) {
        return 4;
    }
    connector = c;
    cluster_size = size;
    init_flag = true;
    return 0;
}

void VmSingleDiskOperatorInterface::Destroy() {
    connector = nullptr;
    init_flag = false;
}

int VmSingleDiskOperatorInterface::OpenSnapshotVdisk(const std::string&, int, const std::string&) {
    return 0;
}

int VmSingleDiskOperatorInterface::GetCephDiffClusterType(const char*, uint64_t, int*) { return 0; }

int VmSingleDiskOperatorInterface::GetCephDiffClusterBitmap(const char*, uint64_t, ZvBitmap*, uint64_t*) {
    return 0;
}

int VmSingleDiskOperatorInterface::GetVdiskMappedClusterBitmapByNum(uint64_t, ZvBitmap*, uint64_t*) {
    return 0;
}

int VmSingleDiskOperatorInterface::GetCephRbdClusterFeatureByNum(uint64_t, uint8_t*) { return kNotOffered; }

int VmSingleDiskOperatorInterface::GetCephRbdDiffClusterFeatureByNum(const std::string&, uint64_t, uint8_t*) {
    return kNotOffered;
}

int VmSingleDiskOperatorInterface::GetCephRbdClustersFeaturesByStartClusterNum(uint64_t, uint8_t*, uint64_t) {
    return kNotOffered;
}

int VmSingleDiskOperatorInterface::GetCephRbdDiffClustersFeaturesByStartClusterNum(const char*, uint64_t,
                                                                                   uint8_t*, uint64_t) {
    return kNotOffered;
}

int VmSingleDiskOperatorInterface::FitWrite(uint32_t length, const char*, uint64_t, uint32_t* stored) {
    if (stored == nullptr) {
        return 4;
    }
    *stored = length;
    return 0;
}
