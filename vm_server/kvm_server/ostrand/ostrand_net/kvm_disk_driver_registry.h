#ifndef OSTRAND_NET_KVM_DISK_DRIVER_REGISTRY_H
#define OSTRAND_NET_KVM_DISK_DRIVER_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "disk_operator/vm_disk_driver_interface.h"

// Which platform driver serves an open request. One row per (hypervisor type, predicate):
// the first row whose type matches and whose predicate accepts the open builds the driver.
// A new driver joins by adding its rows to the table in kvm_disk_driver_registry.cpp (and
// its fixture to the driver conformance suite); nothing else branches on the platform.
struct KvmDiskDriverRow {
    int32_t hypervisor_type;
    // Whether this row serves the open (its storage, disk and snapshot types; the opcode is
    // the open request's). Null: every open of the type.
    bool (*serves)(const VmDiskDriverOpenParams& params, int opcode);
    VmDiskDriverInterface* (*create)();
};

class KvmDiskDriverRegistry {
public:
    // A new driver for the open, or null with *code 3146 when no row serves it (6 when the
    // allocation fails).
    static VmDiskDriverInterface* Create(const VmDiskDriverOpenParams& params, int opcode, int* code);
    // The rows, in the order they are tried.
    static const KvmDiskDriverRow* Rows(size_t* count);
};

#endif
