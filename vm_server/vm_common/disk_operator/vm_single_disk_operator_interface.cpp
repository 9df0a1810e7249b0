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

int VmSingleDiskOperatorInterface::StartReadRawData(uint32_t length, char* buffer, uint64_t offset,
                                                    VmReadCompletion* done) {
    if (done == nullptr) {
        return 4;
    }
    done->Complete(ReadRawData(length, buffer, offset));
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

void VmAppendClusterRun(std::vector<VmClusterRun>* runs, size_t from, uint64_t first, uint64_t count, uint8_t value) {
    if (count == 0) {
        return;
    }
    if (runs->size() > from && runs->back().value == value && runs->back().first + runs->back().count == first) {
        runs->back().count += count;
        return;
    }
    VmClusterRun run;
    run.first = first;
    run.count = count;
    run.value = value;
    runs->push_back(run);
}

int VmSingleDiskOperatorInterface::GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types) {
    if (types == nullptr || first > UINT64_MAX - count) {
        return 4;
    }
    for (uint64_t k = 0; k < count; ++k) {
        int type = 0;
        int ret = GetVdiskMappedClusterTypeByNum(first + k, &type);
        if (ret != 0) {
            return ret;
        }
        types[k] = static_cast<uint8_t>(type);
    }
    return 0;
}

int VmSingleDiskOperatorInterface::GetClusterTypeRuns(uint64_t first, uint64_t count,
                                                      std::vector<VmClusterRun>* runs) {
    if (runs == nullptr || first > UINT64_MAX - count) {
        return 4;
    }
    const size_t own = runs->size();  // runs of earlier calls stay apart
    for (uint64_t k = 0; k < count; ++k) {
        int type = 0;
        int ret = GetVdiskMappedClusterTypeByNum(first + k, &type);
        if (ret != 0) {
            return ret;
        }
        VmAppendClusterRun(runs, own, first + k, 1, static_cast<uint8_t>(type));
    }
    return 0;
}
