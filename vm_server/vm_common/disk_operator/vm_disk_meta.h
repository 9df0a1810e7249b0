#ifndef DISK_OPERATOR_VM_DISK_META_H
#define DISK_OPERATOR_VM_DISK_META_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_single_disk_operator_interface.h"

// The type each GetVdiskMeta code writes through `out`.
template <int Code>
struct VmDiskMetaType;
template <>
struct VmDiskMetaType<VM_DISK_META_UNUSED> { using Type = int; };
template <>
struct VmDiskMetaType<VM_DISK_META_DISK_TYPE> { using Type = int; };
template <>
struct VmDiskMetaType<VM_DISK_META_IDENTITY> { using Type = std::string; };
template <>
struct VmDiskMetaType<VM_DISK_META_VIRTUAL_SIZE> { using Type = uint64_t; };
template <>
struct VmDiskMetaType<VM_DISK_META_CLUSTER_SIZE> { using Type = uint32_t; };
template <>
struct VmDiskMetaType<VM_DISK_META_PHYSICAL_SIZE> { using Type = uint64_t; };
template <>
struct VmDiskMetaType<VM_DISK_META_QCOW_HEADER> { using Type = VmQCowHeader; };
template <>
struct VmDiskMetaType<VM_DISK_META_BACKING_IDENTITY> { using Type = std::string; };
template <>
struct VmDiskMetaType<VM_DISK_META_BACKING_TYPE> { using Type = int; };
template <>
struct VmDiskMetaType<VM_DISK_META_L1_TABLE> { using Type = char*; };

// op's GetVdiskMeta with the type its code writes, checked by the compiler: the form the
// drivers, the chain, its reader and walker call.
template <int Code>
int VmDiskMetaOf(VmSingleDiskOperatorInterface* op, typename VmDiskMetaType<Code>::Type* out) {
    return op->GetVdiskMeta(Code, out);
}

#endif
