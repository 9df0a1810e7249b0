/*
 * Clips a recovery write at the end of a fixed-size target and looks only at the bytes past that
 * end.
 */
#include "disk_operator/vm_write_extent.h"

#include "disk_operator/vm_zero_bytes.h"

bool VmWriteFitsTarget(uint64_t target_size, uint64_t offset, uint32_t length, const char* data,
                       uint32_t* stored) {
    // Subtracting after the offset test cannot wrap, as offset + length could.
    if (offset <= target_size && length <= target_size - offset) {
        *stored = length;
        return true;
    }
    if (offset >= target_size) {
        return false;
    }
    const uint64_t inside = target_size - offset;  // < length here
    if (data != nullptr && !VmAllZero(data + inside, length - inside)) {
        return false;
    }
    *stored = static_cast<uint32_t>(inside);
    return true;
}
