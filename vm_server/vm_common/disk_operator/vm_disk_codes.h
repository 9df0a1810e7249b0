#ifndef DISK_OPERATOR_VM_DISK_CODES_H
#define DISK_OPERATOR_VM_DISK_CODES_H

// Answer codes that several drivers and query forms give with one meaning; callers rely on
// the numbers, so they never change.

// Not served: the driver or its storage has no such operation.
const int kVmNotSupported = 3146;
// No image is open.
const int kVmNotOpen = 3668;
// Not open in the mode the operation needs (a query of a disk not open for backup).
const int kVmOpenModeError = 3673;
// The open's storage pool or disk type is not one the driver serves.
const int kVmStorageNotSupported = 3297;
// An index-item query of a storage the driver does not serve.
const int kVmItemStorageNotSupported = 3825;
// The requested size and the cluster sizes do not divide one another.
const int kVmSizesDoNotDivide = 4368;
// A backing layer names a format no operator reads.
const int kVmBackingFormatUnread = 3671;

#endif
