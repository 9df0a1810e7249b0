#ifndef DISK_OPERATOR_VM_DISK_ENTRY_POINTS_H
#define DISK_OPERATOR_VM_DISK_ENTRY_POINTS_H

#include <cstdint>
#include <functional>

#include "disk_operator/vm_disk_driver_interface.h"

// The query entry points of the image-file and Ceph drivers all do the same steps: check the
// arguments and the backup open (in an order that differs by platform), pick the back end of
// the open's storage, refuse storage they do not serve, and log one failure line with the back
// end's code. What differs is data: the order, the codes and the texts.
enum VmDiskEntryKind {
    kVmEntryBitmap,         // bitmaps, used flags and cluster data
    kVmEntryOneItem,        // one full index item
    kVmEntryMultiItem,      // index items of a list, or one changed item
    kVmEntryMultiDiffItem,  // changed index items of a list
};

struct VmDiskEntryRules {
    const char* log_source;
    // The open-state line, filled with disk, storage, storage type and open state.
    const char* open_state_text;
    // Whether the open state is tested before the arguments (else after them).
    bool open_state_first;
    // Whether index-item queries need the backup open too (else their back ends decide).
    bool items_need_open;
    int bitmap_unsupported_code;  // logged with "not support current storage pool, ..."
    int item_unsupported_code;    // logged with "current backup system not support ..."
};

// One query: `arguments_ok` is false when a required argument is missing (4, no line);
// `backend` null means the open's storage has none. `value` fills the index-item failure
// lines (a cluster number or a count). 3673 unless open for backup with an operator.
int VmDiskServeEntry(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int32_t open_state,
                     bool has_operator, const char* function, VmDiskEntryKind kind, uint64_t value,
                     bool arguments_ok, const std::function<int()>* backend);

// The open-state test alone, logged as the rules say; true when open for backup.
bool VmDiskEntryOpenForBackup(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params,
                              int32_t open_state, bool has_operator, const char* function);

#endif
