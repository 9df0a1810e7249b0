#ifndef DISK_OPERATOR_VM_INTERNAL_SNAPSHOT_STATUS_H
#define DISK_OPERATOR_VM_INTERNAL_SNAPSHOT_STATUS_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_single_disk_operator_interface.h"

// Block status of qcow2 clusters against an earlier internal snapshot of the same image.
// Shared clusters keep their host offset (qcow2 copies on write once a snapshot holds them),
// so equal type, offset and length mean equal content; zero and unmapped clusters compare by
// type alone, and a mixed answer cannot be proven equal and counts as changed.
//
// For native clusters (a list, or first .. first+count-1) one VmDiskChainWalker outcome each:
// kAllocated where the cluster may differ from the snapshot, kUnchanged where it cannot.
// Failures are logged once under log_source/function and returned (3669: no such snapshot;
// 3672: a cluster type the comparison does not know).
int VmInternalSnapshotStatus(VmSingleDiskOperatorInterface* op, const std::string& snapshot,
                             const uint64_t* clusters, uint64_t first, uint64_t count, uint8_t* results,
                             const char* log_source, const char* function);

#endif
