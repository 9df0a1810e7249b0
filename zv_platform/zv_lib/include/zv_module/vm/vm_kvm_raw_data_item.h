#ifndef ZV_MODULE_VM_VM_KVM_RAW_DATA_ITEM_H
#define ZV_MODULE_VM_VM_KVM_RAW_DATA_ITEM_H

#include <cstdint>

// One range to write; `data` is not owned (KvmUtil::FreeTheKvmRawVector releases a batch whose
// buffers came from ZvUtil::Malloc).
struct KvmRawDataVectorItem {
    uint64_t offset = 0;
    uint32_t data_len = 0;
    const char* data = nullptr;
};

#endif
