#ifndef DISK_OPERATOR_VM_ZERO_BYTES_H
#define DISK_OPERATOR_VM_ZERO_BYTES_H

#include <cstdint>

#include "zv_common/zv_util.h"

// True when the n bytes at p are all zero. ZvUtil::IsZero counts in int: longer ranges are
// tested piece by piece.
inline bool VmAllZero(const char* p, uint64_t n) {
    const uint64_t piece = 1u << 30;
    for (uint64_t at = 0; at < n; at += piece) {
        const uint64_t take = n - at < piece ? n - at : piece;
        if (!ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(p + at), static_cast<int>(take))) {
            return false;
        }
    }
    return true;
}

#endif
