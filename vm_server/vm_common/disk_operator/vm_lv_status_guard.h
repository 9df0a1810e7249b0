#ifndef DISK_OPERATOR_VM_LV_STATUS_GUARD_H
#define DISK_OPERATOR_VM_LV_STATUS_GUARD_H

#include "zv_common/zv_lv_activation_guard.h"

// The drivers that activate shared LVM volumes under status lock files use the platform's one
// LV activation guard under these names; their policies set the lock folder and activation.
typedef ZvLvActivationPolicy VmLvStatusPolicy;
typedef ZvLvActivationGuard VmLvStatusGuard;

#endif
