/*
 * Serves a logical volume as a raw virtual disk for backup and recovery. Opening turns a volume
 * name into a device path, creates a raw operator, activates the volume where the storage type
 * calls for it, and opens the device read-only or write-only. open_state is set only after all of
 * that succeeded, and it gates the header, data and close calls. Closing goes in reverse, operator
 * before volume, relying on the path kept in open_params and on lv_held_. The disk header is not
 * read from the volume but built from its size and the cluster size.
 */
#include "disk_operator/vm_vserver_block_disk_driver.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_md5.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_vserver_block_disk_driver";
const int kGeneric = 1;
const int kNoChangeRecord = 3671;
const int kReadFailed = 89;
const uint32_t kMinClusterSize = 512;
const uint32_t kMaxClusterSize = 2 * 1024 * 1024;


bool PowerOfTwoClusterSize(uint32_t size) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 & 2999
    // is 2992. Zero would pass that test too, and the lower bound keeps it out.
    return size >= kMinClusterSize && size <= kMaxClusterSize && (size & (size - 1)) == 0;
}

// A raw volume keeps no record of changes and no index items: every cluster of its reported
// size is used, unread, and cluster data and digests come through the volume's byte read. Its
// bitmaps test the open state alone, first, with a line of their own and no failure line after
// the back end's; its used flags test no open.
const VmDiskEntryRules kEntryRules = [] {
    VmDiskEntryRules r;
    r.log_source = LOG_SOURCE;
    r.open_state_text = "disk open mode error, mode: %s";
    r.open_state_first = true;
    VmDiskServeEveryStorage(&r, kVmBackendBlockVolume);
    r.open_state_code = kGeneric;
    r.open_state_line_mode_only = true;
    r.open_state_alone = true;
    r.failure_lines = false;
    r.used_tests_open = false;
    r.capabilities.write = true;
    r.diff_refused_code = kNoChangeRecord;
    r.items_refused_code = kVmNotSupported;
    r.data_from_bytes = true;
    return r;
}();

}  // namespace

// Every instance points at the same static table, so nobody may free it.
VmVServerBlockDiskDriver::VmVServerBlockDiskDriver() { entry_rules_ = &kEntryRules; }

int VmVServerBlockDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    open_params = params;
    native_cluster_size = params.cluster_size;
    min_chain_cluster_size = params.cluster_size;
    // Cleared on each open, so a close failure kept from an earlier disk isn't taken for this
    // one's.
    close_status_ = 0;
    // Sizes outside this range divide by zero or make up a header no reader accepts.
    if (!PowerOfTwoClusterSize(params.cluster_size)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "invalid cluster size: %s", static_cast<uint64_t>(params.cluster_size));
        return 4;
    }
    // Must precede the operator's open, which reads the resolved path from open_params. Failing
    // here leaves nothing to release.
    int ret = ReplaceTheDiskPath();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "replace the disk path error");
        return ret;
    }
    current_operator = new (std::nothrow) VmRawSingleDiskOperator();
    if (current_operator == nullptr) {
        return 6;
    }
    if (open_params.open_flag == VM_DISK_OPEN_BACKUP) {
        ret = OpenForBackup();
    } else if (open_params.open_flag == VM_DISK_OPEN_RECOVERY) {
        ret = OpenForRecovery();
    } else {
        // Read mode ends here as well: its name resolves above, but only backup and recovery go on
        // to an open.
        ret = 4;
    }
    if (ret != 0) {
        // Open has already run Destroy wherever it failed after a successful Init, so deleting is
        // enough. The null pointer makes VolumeSize answer kVmNotOpen afterwards.
        delete current_operator;
        current_operator = nullptr;
        ZV_LOG(ZV_LOG_ERROR, ret, "open disk error");
        return ret;
    }
    return 0;
}

// A backup reads the snapshot volume, whereas recovery and read name the disk's own volume.
int VmVServerBlockDiskDriver::ReplaceTheDiskPath() {
    std::string name;
    if (open_params.open_flag == VM_DISK_OPEN_BACKUP) {
        name = open_params.snapshot_name;
    } else if (open_params.open_flag == VM_DISK_OPEN_RECOVERY || open_params.open_flag == VM_DISK_OPEN_READ) {
        name = open_params.disk_identity;
    } else {
        ZV_LOG(ZV_LOG_ERROR, 4, "open flag invalid, disk_identity: %s, flag: %s", open_params.disk_identity,
               static_cast<uint64_t>(static_cast<uint32_t>(open_params.open_flag)));
        return 4;
    }
    std::string path;
    int ret = ZvLvmOperation::ScanLvFullPathByName(name, &path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get full path by lv snapshot name error, snapshot_lv_name: %s", name);
        return ret;
    }
    // From here on disk_identity holds a path and no longer the volume name. CloseVirtualDisk
    // passes it to CloseControlLv, so it must stay unchanged while the volume is held.
    open_params.disk_identity = path;
    return 0;
}

int VmVServerBlockDiskDriver::OpenForBackup() {
    return Open(ZvFile::ZV_FILE_OPEN_RDONLY, VM_DISK_OPEN_BACKUP, "open disk for read error, disk_id: %s");
}

int VmVServerBlockDiskDriver::OpenForRecovery() {
    return Open(ZvFile::ZV_FILE_OPEN_WRONLY, VM_DISK_OPEN_RECOVERY,
                "open disk for recovery/write error, disk_id: %s");
}

// mode is the file flag handed to the operator, and state is what open_state becomes on success.
// Each failure undoes the steps before it, so the caller finds neither an initialized operator nor
// a held volume.
int VmVServerBlockDiskDriver::Open(int mode, int state, const char* empty_message) {
    const std::string& path = open_params.disk_identity;
    if (path.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, empty_message, path);
        return 4;
    }
    int ret = current_operator->Init(&file_connector, native_cluster_size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "initialize raw disk opeation error, cluster_size: %s",
               static_cast<uint64_t>(native_cluster_size));
        return ret;
    }
    if (ActivationApplies()) {
        // A missing node is only noted; activation is attempted either way.
        if (ZvFile::FileExist(path) != 0) {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "check file exist or not error, file is not exist, active it, path: %s", path);
        }
        ret = OpenControlLv(path);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "active disk lv error, path: %s", path);
            current_operator->Destroy();
            return ret;
        }
        // Set only after activation succeeded, so a volume this driver never took is never given
        // back.
        lv_held_ = true;
    }
    ret = current_operator->OpenVdisk(path, mode);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open virtual disk error, id: %s", path);
        // The operator goes first, then the volume, and the mark is cleared so that a later close
        // cannot give the volume back twice.
        current_operator->Destroy();
        if (lv_held_) {
            CloseControlLv(path);
            lv_held_ = false;
        }
        return ret;
    }
    open_state = state;
    return 0;
}

// Asked by Open, to decide whether a hold is taken at all, and again by LvStep, which turns other
// storage types into a successful no-op.
bool VmVServerBlockDiskDriver::ActivationApplies() const {
    switch (open_params.storage_type) {
    case VM_STORAGE_ISCSI:
    case VM_STORAGE_FC:
    case VM_STORAGE_LOGICAL:
    case VM_STORAGE_SCSI:
    case VM_STORAGE_MPATH:
        return true;
    default:
        return false;
    }
}

// A VServer host activates its volumes itself: what this service activated it gives back, and
// a volume active before stays so.
ZvLvActivationPolicy VmVServerBlockDiskDriver::LvPolicy() {
    ZvLvActivationPolicy p = ZvLvActivationPolicy::Unrefreshed();
    p.activate = &ZvLvmOperation::ZvActiveLV;
    // Captures this, so the policy must not outlive the driver; LvStep keeps its guard local to
    // the call.
    p.status = [this](const std::string& lv, int* open_times, bool* active) {
        return CheckLvmOpenTimesAndStatus(lv, open_times, active);
    };
    auto refresh = [] { ZvLvmOperation::ZvUpdateLvmetadCache(); };
    p.before_open_status = refresh;
    p.before_close_status = refresh;
    p.after_close = refresh;
    p.present_node_is_enough = true;
    p.node_attempts = 0;
    p.activation_result_counts = false;
    p.log_source = LOG_SOURCE;
    return p;
}

int VmVServerBlockDiskDriver::LvStep(const std::string& path, bool open) {
    if (path.empty()) {
        return 4;
    }
    if (!ActivationApplies()) {
        return 0;
    }
    // Opening and closing each build a fresh guard, so it is lv_held_ that remembers between the
    // two calls that a close is due.
    ZvLvActivationGuard guard(LvPolicy());
    return open ? guard.Open(path) : guard.Close(path);
}

int VmVServerBlockDiskDriver::OpenControlLv(const std::string& path) { return LvStep(path, true); }

int VmVServerBlockDiskDriver::CheckLvmOpenTimesAndStatus(const std::string& path, int* open_times, bool* active) {
    return ZvLvmOperation::CheckLvmOpenTimesAndStatus(path, open_times, active);
}

int VmVServerBlockDiskDriver::CloseControlLv(const std::string& path) { return LvStep(path, false); }

// Does nothing unless a disk is open, so a second call is harmless: the first one ends by setting
// open_state to 0.
void VmVServerBlockDiskDriver::CloseVirtualDisk() {
    if (open_state != VM_DISK_OPEN_BACKUP && open_state != VM_DISK_OPEN_RECOVERY &&
        open_state != VM_DISK_OPEN_READ) {
        return;
    }
    if (current_operator != nullptr) {
        int ret = current_operator->CloseVdisk();
        // There is no return value, so the first failure is kept in close_status_ and later ones
        // don't replace it. The teardown carries on regardless.
        if (ret != 0 && close_status_ == 0) {
            close_status_ = ret;
        }
        VmFreeOperator(&current_operator);
    }
    // Has to follow the operator's close, since a volume cannot be deactivated while its device is
    // still open.
    if (lv_held_) {
        CloseControlLv(open_params.disk_identity);
        lv_held_ = false;
    }
    ForgetChainReadCache();
    open_state = 0;
}

int VmVServerBlockDiskDriver::VolumeSize(uint64_t* size) {
    if (current_operator == nullptr) {
        return kVmNotOpen;
    }
    return VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, size);
}

int VmVServerBlockDiskDriver::GetVirtualDiskSize(uint64_t* size) {
    if (size == nullptr) {
        return 4;
    }
    uint64_t volume = 0;
    int ret = VolumeSize(&volume);
    if (ret != 0) {
        return ret;
    }
    *size = volume < open_params.disk_size ? volume : open_params.disk_size;
    return 0;
}

// Base-2 logarithm rounded down, by counting shifts: 65536 gives 16, and both 0 and 1 give 0.
int VmVServerBlockDiskDriver::GetClusterBit(uint32_t value) {
    int bits = 0;
    while (value > 1) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

// The buffer must have room for a whole VmQCowHeader, as no length is passed in.
int VmVServerBlockDiskDriver::GetDiskHeader(void* header) {
    if (header == nullptr) {
        return 4;
    }
    if (open_state != VM_DISK_OPEN_BACKUP && open_state != VM_DISK_OPEN_RECOVERY &&
        open_state != VM_DISK_OPEN_READ) {
        ZV_LOG(ZV_LOG_ERROR, kVmNotOpen, "the virtual disk is not open error, mode: %s",
               static_cast<uint64_t>(static_cast<uint32_t>(open_state)));
        return kVmNotOpen;
    }
    uint64_t size = 0;
    int ret = GetVirtualDiskSize(&size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get vdisk meta (virtual size) error, errno: %s", static_cast<uint64_t>(errno));
        return ret;
    }
    const uint64_t cluster = native_cluster_size;
    VmQCowHeader h;
    // Fields not assigned below must read as zero instead of stack leftovers.
    memset(&h, 0, sizeof(h));
    h.magic = 0x514649FB;
    h.version = 3;
    h.cluster_bits = static_cast<uint32_t>(GetClusterBit(native_cluster_size));
    h.size = size;
    // Both divisions round up so that a partial last cluster or table still counts. For 10 GiB in
    // 65536-byte clusters: 163840 clusters, 8192 eight-byte entries per L2 table, hence l1_size
    // 20. OpenVirtualDisk has refused a cluster size of 0, which would divide by zero here.
    const uint64_t clusters = (size + cluster - 1) / cluster;
    const uint64_t per_l2 = cluster / 8;
    h.l1_size = static_cast<uint32_t>((clusters + per_l2 - 1) / per_l2);
    // Takes the logarithm of cluster_bits, not of the cluster size: 65536 gives 16 bits and then
    // order 4.
    h.refcount_order = static_cast<uint32_t>(GetClusterBit(h.cluster_bits));
    h.header_length = sizeof(VmQCowHeader);
    memcpy(header, &h, sizeof(h));
    return 0;
}

// Served in backup mode alone, because a recovery opens the device write-only. The bound is the
// volume's real size, not the smaller figure GetVirtualDiskSize may report.
int VmVServerBlockDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        ZV_LOG(ZV_LOG_ERROR, kVmOpenModeError, "disk open mode error");
        return kVmOpenModeError;
    }
    if (len == 0 || buf == nullptr) {
        return 4;
    }
    uint64_t volume = 0;
    int ret = VolumeSize(&volume);
    // A read that starts past the volume cannot be completed; one that runs past its end (the
    // last, partial cluster) is the volume's bytes and then zeros.
    if (ret == 0 && offset >= volume) {
        ret = kReadFailed;
    }
    // Skipped once ret is set, so a failed size query, a start past the end and a failed read
    // share the log line below.
    if (ret == 0) {
        ret = current_operator->ReadRawData(len, buf, offset);
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read data from block disk error, path: %s, size: %s, offset: %s, errno: %s",
               open_params.disk_identity, static_cast<uint64_t>(len), static_cast<uint64_t>(offset),
               static_cast<uint64_t>(errno));
    }
    return ret;
}

