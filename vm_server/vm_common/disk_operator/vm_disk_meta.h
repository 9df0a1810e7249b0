#ifndef DISK_OPERATOR_VM_DISK_META_H
#define DISK_OPERATOR_VM_DISK_META_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_single_disk_operator_interface.h"

// One row of the meta table: a GetVdiskMeta code and the type it writes through `out`.
template <int Code, typename T>
struct VmDiskMetaRow {};

// The type of Code among the rows; a code without a row does not compile.
template <int Code, typename... Rows>
struct VmDiskMetaPick;
template <int Code, typename T, typename... Rows>
struct VmDiskMetaPick<Code, VmDiskMetaRow<Code, T>, Rows...> {
    using Type = T;
};
template <int Code, typename Row, typename... Rows>
struct VmDiskMetaPick<Code, Row, Rows...> : VmDiskMetaPick<Code, Rows...> {};

// The type each GetVdiskMeta code writes through `out`.
template <int Code>
struct VmDiskMetaType : VmDiskMetaPick<Code,
                                       VmDiskMetaRow<VM_DISK_META_UNUSED, int>,
                                       VmDiskMetaRow<VM_DISK_META_DISK_TYPE, int>,
                                       VmDiskMetaRow<VM_DISK_META_IDENTITY, std::string>,
                                       VmDiskMetaRow<VM_DISK_META_VIRTUAL_SIZE, uint64_t>,
                                       VmDiskMetaRow<VM_DISK_META_CLUSTER_SIZE, uint32_t>,
                                       VmDiskMetaRow<VM_DISK_META_PHYSICAL_SIZE, uint64_t>,
                                       VmDiskMetaRow<VM_DISK_META_QCOW_HEADER, VmQCowHeader>,
                                       VmDiskMetaRow<VM_DISK_META_BACKING_IDENTITY, std::string>,
                                       VmDiskMetaRow<VM_DISK_META_BACKING_TYPE, int>,
                                       VmDiskMetaRow<VM_DISK_META_L1_TABLE, char*>> {};

// op's GetVdiskMeta with the type its code writes, checked by the compiler: the form the
// drivers, the chain, its reader and walker call.
template <int Code>
int VmDiskMetaOf(VmSingleDiskOperatorInterface* op, typename VmDiskMetaType<Code>::Type* out) {
    return op->GetVdiskMeta(Code, out);
}

#endif
