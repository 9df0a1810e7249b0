#ifndef DISK_OPERATOR_VM_WRITE_EXTENT_H
#define DISK_OPERATOR_VM_WRITE_EXTENT_H

#include <cstdint>

// Where a recovery write meets the end of a target that cannot grow (a block device, an RBD
// image). A write inside the target is stored whole. One that starts inside and holds only
// zeros past the end is a last, partial cluster the backup server sent whole: it is stored
// up to the end. Anything else would lose bytes the backup server sent, so it is refused
// before any of it is stored. data null stands for zeros.
//
// True with *stored set to the bytes to write from offset; false when refused.
bool VmWriteFitsTarget(uint64_t target_size, uint64_t offset, uint32_t length, const char* data,
                       uint32_t* stored);

#endif
