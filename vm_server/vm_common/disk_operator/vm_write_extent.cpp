#include "disk_operator/vm_write_extent.h"

#include "zv_common/zv_util.h"

namespace {

// IsZero takes an int length; a tail may be longer.
bool AllZero(const char* p, uint64_t n) {
    const uint64_t piece = 1u << 30;
    for (uint64_t at = 0; at < n; at += piece) {
        const uint64_t take = n - at < piece ? n - at : piece;
        if (!ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(p + at), static_cast<int>(take))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool VmWriteFitsTarget(uint64_t target_size, uint64_t offset, uint32_t length, const char* data,
                       uint32_t* stored) {
    if (offset <= target_size && length <= target_size - offset) {
        *stored = length;
        return true;
    }
    if (offset >= target_size) {
        return false;
    }
    const uint64_t inside = target_size - offset;  // < length here
    if (data != nullptr && !AllZero(data + inside, length - inside)) {
        return false;
    }
    *stored = static_cast<uint32_t>(inside);
    return true;
}
