/*
 * Creates and sets up the operator of a disk's top image and reads qcow headers for the platform
 * drivers, turning each failure into a code the caller can return. The operator from
 * VmNewRawOrQcowOperator, null included, can go straight into VmInitTopOperator, which owns it
 * from then on. The two header functions differ in where they learn the format: one from the open
 * parameters, the other from the image itself. No state is kept between calls.
 */
#include "disk_operator/vm_disk_driver_steps.h"

#include <new>
#include <string>

#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"

// The nothrow form turns a failed allocation into a null pointer, which VmInitTopOperator answers
// with 6 instead of letting an exception escape.
VmSingleDiskOperatorInterface* VmNewRawOrQcowOperator(bool raw) {
    if (raw) {
        return new (std::nothrow) VmRawSingleDiskOperator();
    }
    return new (std::nothrow) VmQcowSingleDiskOperator();
}

// Ownership of op passes in with the call: success hands it on through *out, failure frees it
// here, so the caller must not touch op afterwards. *out is written on success only, and keeps its
// earlier value otherwise.
int VmInitTopOperator(VmSingleDiskOperatorInterface* op, VmStorageConnectorInterface* connector,
                      uint32_t cluster_size, const VmDiskDriverOpenParams& params, const char* source,
                      const char* function, VmSingleDiskOperatorInterface** out) {
    const int64_t type = params.storage_type;
    if (op == nullptr) {
        zv_log::Line(ZV_LOG_ERROR, 6, source, __LINE__, function,
                     "create disk object error, disk_identity: %s, storage_identity: %s, type: %s",
                     params.disk_identity, params.storage_identity, type);
        return 6;
    }
    // Whatever non-zero code Init gives, the caller sees 6.
    if (op->Init(connector, cluster_size) != 0) {
        zv_log::Line(ZV_LOG_ERROR, 6, source, __LINE__, function,
                     "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, "
                     "cluster_size: %s",
                     params.disk_identity, params.storage_identity, type, static_cast<int64_t>(cluster_size));
        VmFreeOperator(&op);
        return 6;
    }
    *out = op;
    return 0;
}

// The first failing test decides the code: a null header on a raw disk gives 4 without a line, not
// 3674. The type comes from the open parameters, so op is not needed until the read.
int VmTopQcowHeader(VmSingleDiskOperatorInterface* op, const VmDiskDriverOpenParams& params, void* header,
                    const char* raw_line, bool name_snapshot, const char* source, const char* function) {
    if (header == nullptr) {
        return 4;
    }
    if (params.disk_type != VM_DISK_TYPE_QCOW2) {
        zv_log::Line(ZV_LOG_ERROR, 3674, source, __LINE__, function, ZvLogPiece(raw_line));
        return 3674;
    }
    if (op == nullptr) {
        return 3668;
    }
    int ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(op, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, source, __LINE__, function,
                     std::string("get qcow2 disk header error, disk_identity: %s, storage_identity: %s, "
                                 "storage_type: %s") +
                         (name_snapshot ? ", snap_name: %s" : ""),
                     params.disk_identity, params.storage_identity, static_cast<int64_t>(params.storage_type),
                     params.snapshot_name);
    }
    return ret;
}

// The disk is passed apart from params, so a line can name a disk other than params.disk_identity,
// while the storage still comes from params.
void VmLogDiskStep(int code, const char* what, const std::string& disk, const std::string* snapshot,
                   const VmDiskDriverOpenParams& params, const char* source, const char* function) {
    const std::string format =
        std::string(what) + ", disk_identity: %s, storage_identity: %s, storage_type: %s" +
        (snapshot != nullptr ? ", snapshot_name: %s" : "");
    zv_log::Line(ZV_LOG_ERROR, code, source, __LINE__, function, format, disk, params.storage_identity,
                 static_cast<int64_t>(params.storage_type), snapshot != nullptr ? *snapshot : std::string());
}

int VmHeaderOfQcowImage(VmSingleDiskOperatorInterface* op, void* header, const char* source, const char* function) {
    if (op == nullptr) {
        return 3668;
    }
    int type = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_DISK_TYPE>(op, &type);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, source, __LINE__, function, "get current disk type error");
        return ret;
    }
    // Plain qcow passes here as well as qcow2, whereas VmTopQcowHeader takes qcow2 alone.
    if (type != VM_DISK_TYPE_QCOW && type != VM_DISK_TYPE_QCOW2) {
        zv_log::Line(ZV_LOG_ERROR, 3674, source, __LINE__, function, "raw disk not support the get header operation");
        return 3674;
    }
    // The void pointer is cast unchecked, so header must point to a VmQCowHeader.
    ret = VmDiskMetaOf<VM_DISK_META_QCOW_HEADER>(op, static_cast<VmQCowHeader*>(header));
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, source, __LINE__, function, "get qcow disk header info error");
    }
    return ret;
}
