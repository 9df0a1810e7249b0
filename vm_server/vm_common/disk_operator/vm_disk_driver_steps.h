#ifndef DISK_OPERATOR_VM_DISK_DRIVER_STEPS_H
#define DISK_OPERATOR_VM_DISK_DRIVER_STEPS_H

// Steps that several platform drivers take alike in their opens and header answers. Each logs
// under the calling driver's source and function.

#include <cstdint>
#include <string>

#include "disk_operator/vm_disk_open_params.h"
#include "disk_operator/vm_single_disk_operator_interface.h"
#include "disk_operator/vm_storage_connector_interface.h"
#include "zv_common/zv_log.h"

// The open of the request's mode: backup() or recovery(); a read open answers read_code at
// once (0: it needs nothing more); any other mode answers unknown_code, logged when log_unknown.
template <typename Backup, typename Recovery>
int VmOpenOfMode(int32_t open_flag, Backup backup, Recovery recovery, int read_code, int unknown_code,
                 bool log_unknown, const char* source, const char* function) {
    switch (open_flag) {
        case VM_DISK_OPEN_BACKUP:
            return backup();
        case VM_DISK_OPEN_RECOVERY:
            return recovery();
        case VM_DISK_OPEN_READ:
            return read_code;
        default:
            if (log_unknown) {
                zv_log::Line(ZV_LOG_ERROR, unknown_code, source, __LINE__, function,
                             "open_flag not support, _open_flag: %s", static_cast<int64_t>(open_flag));
            }
            return unknown_code;
    }
}

// A backing layer's operator: op, new (null when it could not be made: 6, logged), set up by
// init(op), which logs its own failure; a failed set-up frees it.
template <typename Init>
int VmTakeLayerOperator(VmSingleDiskOperatorInterface* op, Init init, const char* source, const char* function,
                        VmSingleDiskOperatorInterface** out) {
    if (op == nullptr) {
        zv_log::Line(ZV_LOG_ERROR, 6, source, __LINE__, function, "create single disk operator error");
        return 6;
    }
    int ret = init(op);
    if (ret != 0) {
        delete op;
        return ret;
    }
    *out = op;
    return 0;
}

// A new operator of a raw layer when raw, else of a qcow2 one; null when none could be made.
VmSingleDiskOperatorInterface* VmNewRawOrQcowOperator(bool raw);

// Whether a backing layer's stated format has an operator: raw, or qcow and qcow2, which
// qcow() makes. *op is the new operator (null when it could not be made).
template <typename Qcow>
bool VmNewStatedLayerOperator(int format, Qcow qcow, VmSingleDiskOperatorInterface** op) {
    if (format == VM_BACKING_DISK_RAW) {
        *op = VmNewRawOrQcowOperator(true);
        return true;
    }
    if (format == VM_BACKING_DISK_QCOW || format == VM_BACKING_DISK_QCOW2) {
        *op = qcow();
        return true;
    }
    return false;
}

// op (new, possibly null) initialised on connector becomes *out; 6 when it could not be made
// or initialised (a made one is destroyed and freed).
int VmInitTopOperator(VmSingleDiskOperatorInterface* op, VmStorageConnectorInterface* connector,
                      uint32_t cluster_size, const VmDiskDriverOpenParams& params, const char* source,
                      const char* function, VmSingleDiskOperatorInterface** out);

// The qcow2 header of a qcow2 disk's top image: 4 for no header, 3674 (logged as raw_line)
// for another disk type, 3668 with no image, else the read's code. The failure line names the
// snapshot when name_snapshot.
int VmTopQcowHeader(VmSingleDiskOperatorInterface* op, const VmDiskDriverOpenParams& params, void* header,
                    const char* raw_line, bool name_snapshot, const char* source, const char* function);

// The qcow2 header of the top image when the image itself is qcow or qcow2: 3668 with no
// image, 3674 for an image of another type, else the type or header read's code.
int VmHeaderOfQcowImage(VmSingleDiskOperatorInterface* op, void* header, const char* source, const char* function);

// The line of a failed step on a disk: "<what>, disk_identity: <disk>, storage_identity: ...,
// storage_type: ..." and, for a step on a snapshot, ", snapshot_name: <snapshot>".
void VmLogDiskStep(int code, const char* what, const std::string& disk, const std::string* snapshot,
                   const VmDiskDriverOpenParams& params, const char* source, const char* function);

#endif
