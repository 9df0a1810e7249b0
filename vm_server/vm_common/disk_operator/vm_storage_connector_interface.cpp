/*
 * Supplies the answers of a storage back end that lacks the optional abilities. Optional queries
 * and background reads are refused with one code, while the snapshot open, existence check, data
 * search and write fit answer 0, so a back end overrides them where that is not true of it.
 */
#include "disk_operator/vm_storage_connector_interface.h"

namespace {
// From the two background reads this also means that done will never be told, so the caller must
// read in the foreground instead.
const int kNotSupported = 334;
}

int VmStorageConnectorInterface::Init(const VmStorageConnectorParams& p) {
    params = p;
    return 0;
}

void VmStorageConnectorInterface::Destroy() {}

int VmStorageConnectorInterface::CheckDiskObjectExist(const std::string&) { return 0; }

int VmStorageConnectorInterface::OpenSnapshotVdisk(const std::string&, int, void*, const std::string&) {
    return 0;
}

int VmStorageConnectorInterface::FindData(void*, uint64_t offset, uint64_t end, uint64_t* data_start,
                                          uint64_t* data_end) {
    if (data_start == nullptr || data_end == nullptr) {
        // Clamping keeps start from passing end: offset 4096 with end 65536 gives [4096, 65536),
        // while offset 10 with end 5 gives the empty [5, 5).
        return 4;
    }
    *data_start = offset < end ? offset : end;
    *data_end = end;
    return 0;
}

int VmStorageConnectorInterface::StartPread(void*, char*, uint32_t, uint64_t, VmReadCompletion*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::StartPreadHeld(void*, uint32_t, uint64_t, VmHeldReadCompletion*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::DataExist(void*, const char*, uint64_t, uint64_t, int*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::DataExistInBitmap(void*, const char*, uint64_t, uint64_t, IteratorArg*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::DataExistOldVer(void*, const char*, uint64_t, uint64_t, int*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::DataExistInBitmapOldVer(void*, const char*, uint64_t, uint64_t,
                                                         IteratorArg*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::GetDataIndexFeature(void*, const char*, uint64_t, uint64_t, uint8_t*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::GetDataMutiIndexFeature(void*, const char*, uint64_t, uint64_t,
                                                         IteratorArgV2*) {
    return kNotSupported;
}

int VmStorageConnectorInterface::GetHandleExMeta(void*, void*, void*) { return kNotSupported; }

// stored must not be null here, unlike in the operator's FitWrite, which checks it.
int VmStorageConnectorInterface::FitWrite(void*, const char*, uint32_t length, uint64_t, uint32_t* stored) {
    *stored = length;
    return 0;
}
