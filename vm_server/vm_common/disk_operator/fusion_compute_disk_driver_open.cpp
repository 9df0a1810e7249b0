// The open sequences: the FusionStorage fields of the request, the raw operator over the
// attached device, the bitmap volume (created, attached, copied, detached, deleted, loaded) and
// the data volume (attached or reused, recorded), each under its volume's lock file.
#include <json/json.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_rpc/zv_rpc_json.h"
#include "zv_storage/dsware_mount_info_record.h"

// Brings a FusionStorage volume to the point where its device can be read or written.
// OpenDiskCommon drives the sequence: parse the request, find the connection settings, load a
// bitmap if a backup asks for one, then attach and open the data volume. The steps pass their
// results on through dsware_open_params, bitmap_info and bitmap_buffer. InitStorageConnector must
// have set current_operator before the device is opened. The bitmap volume's lock is released
// before the data volume's is taken for attaching.
#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const int32_t kDswareStorage = 20;
const char* const kFullBitmap = "cal_full_bitmap";
const char* const kDiffBitmap = "cal_diff_bitmap";
// Bitmap volumes come up slowly: 100 minutes of busy answers.
const int kBitmapAttachAttempts = 300;
// In seconds: 300 attempts with 20 seconds between them make up the 6000 seconds, or 100 minutes.
const unsigned int kBitmapAttachPause = 20;
// The copy and the load move the bitmap in one read and one write.
const uint64_t kMaxBitmapBytes = 0x7fffffffULL;
// Open modes. kReadOnly goes to both ZvFile::OpenFile and OpenVdisk, kWriteOnly to OpenVdisk, and
// kCreateReadWrite to OpenFile for the local bitmap copy.
const int kReadOnly = 1;
const int kWriteOnly = 3;
const int kCreateReadWrite = 6;


// A name that becomes a file name below the service's folders.
bool NameIsSafe(const std::string& name) { return name.empty() || DswareMountInfoRecord::IdIsSafe(name); }

// Has to be called directly after the failing call, because a log or close in between may
// overwrite errno.
int OsError() { return ZvError::ParseSystemErrno(errno); }

}  // namespace

// The fields are collected in a local object and assigned to dsware_open_params only at the end,
// so a refused request leaves the earlier values in place. A missing or null key gives an empty
// string and is not an error here.
int FusionComputeDiskDriver::ParseDswareJsonParams() {
    const std::string& text = open_params.extra_storage_json;
    if (text.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, params: %s", text);
        return 4;
    }
    ZV_LOG(ZV_LOG_DEBUG, 0, "dsware open params: %s", text);
    Json::Value root;
    if (ZvJsonParse(text, ZvJsonParser::kAnyRoot, &root) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 119, "parse json text error, text: %s", text);
        return 119;
    }
    DswareVolumeOpenParams parsed;
    // fields and keys are matched by index, so a new field needs an entry at the same position in
    // both arrays.
    std::string* fields[] = {&parsed.volume_name, &parsed.operation_type, &parsed.bitmap_volume_name,
                             &parsed.snap_id,     &parsed.depend_snap_id, &parsed.task_id,
                             &parsed.vm_id};
    const char* keys[] = {"volume_name", "operation_type", "bitmap_volume_name", "snap_id",
                          "depend_snap_id", "task_id", "vm_id"};
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) {
        std::string reason;
        // Looking up a key in an array or a plain value is an error in JsonCpp, so such a root is
        // refused first. A null root is accepted and leaves all fields empty.
        if (!root.isObject() && !root.isNull()) {
            reason = "root is not an object";
        } else {
            const Json::Value& v = root[keys[i]];
            // asString cannot convert arrays and objects. Numbers and booleans do convert, so a
            // task_id given as 12 is stored as "12".
            if (v.isArray() || v.isObject()) {
                reason = std::string("value of ") + keys[i] + " is not a scalar";
            } else if (!v.isNull()) {
                *fields[i] = v.asString();
            }
        }
        if (!reason.empty()) {
            ZV_LOG(ZV_LOG_ERROR, 119, "caught unexception message, message: %s, reason: %s", text, ZvLogPiece(reason));
            return 119;
        }
    }
    // The VM id becomes part of the mount record's path, where colons are replaced by dashes:
    // "a:b" is stored as "a-b". Saving and cleaning both use this converted form.
    parsed.vm_id = ZvUtil::ReplaceStringAllDistinct(parsed.vm_id, ":", "-");
    // Volume names become lock and bitmap file names.
    if (!NameIsSafe(parsed.volume_name) || !NameIsSafe(parsed.bitmap_volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, bitmap_volume_name: %s", parsed.volume_name,
               parsed.bitmap_volume_name);
        return 4;
    }
    // Empty names get this far, since a request without a bitmap has no bitmap volume to name.
    // MountDswareBitmapVolume refuses an empty name with 4.
    dsware_open_params = parsed;
    return 0;
}

int FusionComputeDiskDriver::InitStorageConnector() {
    const std::string storage_type = ZvUtil::NumToStr(open_params.storage_type);
    if (open_params.disk_type != VM_DISK_TYPE_RAW) {
        ZV_LOG(ZV_LOG_ERROR, kVmStorageNotSupported,
               "not support current storage pool or disk type, storage pool type: %s, disk_type: %s",
               ZvLogPiece(storage_type), open_params.disk_type);
        return kVmStorageNotSupported;
    }
    // The cluster size divides every offset and bit count later.
    if (native_cluster_size == 0) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, cluster_size: %s", native_cluster_size);
        return 4;
    }
    // The nothrow form turns a lack of memory into code 6 instead of an exception.
    VmRawSingleDiskOperator* op = new (std::nothrow) VmRawSingleDiskOperator();
    if (op == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 6, "create disk object error, disk_identity: %s, storage_identity: %s, type: %s",
               open_params.disk_identity, open_params.storage_identity, ZvLogPiece(storage_type));
        return 6;
    }
    if (op->Init(&file_connector, native_cluster_size) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 6,
               "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, cluster_size: %s",
               open_params.disk_identity, open_params.storage_identity, ZvLogPiece(storage_type), native_cluster_size);
        // current_operator does not point to the object yet, so nobody else would release it.
        VmFreeOperator(&op);
        return 6;
    }
    // Set only after Init succeeded, so the failures above leave current_operator unchanged. The
    // operator is not open yet; OpenDswareDiskForBackupOrRecovery does that later. With a single
    // raw layer, the smallest cluster size of the chain is the native one.
    current_operator = op;
    min_chain_cluster_size = native_cluster_size;
    return 0;
}

int FusionComputeDiskDriver::OpenDiskCommon(bool backup) {
    if (open_params.storage_type != kDswareStorage) {
        ZV_LOG(ZV_LOG_ERROR, kVmStorageNotSupported, "not support current storage type, storage type: %s",
               open_params.storage_type);
        return kVmStorageNotSupported;
    }
    // Fills dsware_open_params, on which the steps below depend for the operation type and the
    // volume names.
    int ret = ParseDswareJsonParams();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "parse dsware json params error");
        return ret;
    }
    ret = GetDswareConnectParams();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get dsware conn params error");
        return ret;
    }
    const std::string& op = dsware_open_params.operation_type;
    // The bitmap comes before the data volume because its creation cleans this task's earlier data
    // record. In the reverse order that clean-up would find the record just written for the volume
    // about to be read. A recovery skips this step whatever operation_type says, and a backup with
    // another operation type opens without loading a bitmap.
    if (backup && (op == kFullBitmap || op == kDiffBitmap)) {
        ret = OpenDswareDiskForBitmap();
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "open dsware disk for bitmap error");
            return ret;
        }
    }
    ret = OpenDswareDiskForBackupOrRecovery(backup ? kReadOnly : kWriteOnly);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               (backup ? "open dsware disk for backup error" : "open dsware disk for recovery error"));
    }
    return ret;
}

int FusionComputeDiskDriver::OpenDiskForBackup() { return OpenDiskCommon(true); }

int FusionComputeDiskDriver::OpenDiskForRecovery() { return OpenDiskCommon(false); }

// In the chain below each step runs only if the one before gave 0, so ret ends up with the code of
// the first failure. On success the local copy and its "-diff" record stay behind, and the bitmap
// is in bitmap_buffer.
int FusionComputeDiskDriver::OpenDswareDiskForBitmap() {
    int lock = -1;
    int ret = LockFile(dsware_open_params.bitmap_volume_name, &lock);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "lock file error");
        return ret;
    }
    bool clean_volume = true;
    std::string local_path;
    ret = CreateDswareBitmapVolume();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "create dsware bitmap volume error");
    } else if ((ret = MountDswareBitmapVolume(&local_path)) != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "mount bitmap volume error");
    } else if ((ret = SaveDswareVolumeMountInfo(bitmap_info.volume_name + "," + local_path, true)) != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "save volume mount info error");
    } else if ((ret = GetDswareBitmap(local_path)) != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get dsware bitmap error");
        // When the load starts, MountDswareBitmapVolume has already detached and deleted the
        // volume, so only the records are left to clean.
        clean_volume = false;
    }
    if (ret != 0) {
        // The failing step's code is what the open answers; the clean-ups only log.
        if (clean_volume && !bitmap_info.volume_name.empty()) {
            CleanResidualDswareBitmapVolume(bitmap_info.volume_name);
        }
        // Must run before the unlock below, because it expects its caller to hold the bitmap
        // volume's lock. Its result is dropped so that ret keeps the original failure.
        HandleDswareResidualResource();
    }
    UnLockFile(&lock);
    return ret;
}

// Works in the order attach, copy, detach and delete. An early return leaves the volume as it is,
// since the caller cleans up after a failure; *mount_path is set only when all steps succeeded.
int FusionComputeDiskDriver::MountDswareBitmapVolume(std::string* mount_path) {
    const std::string& name = dsware_open_params.bitmap_volume_name;
    if (name.empty() || mount_path == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, mount_path: %s", name,
               ZvLogPiece(ZvUtil::ValueToAddress(mount_path)));
        return 4;
    }
    std::string device;
    int ret = AttachDswareVolume(name, kBitmapAttachAttempts, kBitmapAttachPause, &device);
    if (ret != 0) {
        return ret;
    }
    ZV_LOG(ZV_LOG_DEBUG, 0, "mount dsware bitmap volume info is as follows, volume_name: %s, mount_path: %s", name,
           device);
    // Only the owner may enter the folder. If it cannot be created, CopyBitmapVolume reports the
    // failure when it opens the target file.
    ZvFile::CreateDir(DswareMountInfoRecord::kVolumeDir, 0700);
    const std::string local_path = std::string(DswareMountInfoRecord::kVolumeDir) + "/" + name;
    ret = CopyBitmapVolume(device, local_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "copy dsware bitmap volume error, src_path: %s, des_path: %s", device, local_path);
        return ret;
    }
    // Must follow a complete copy, because the volume is deleted here and the later load reads
    // only the local file.
    ret = CleanResidualDswareBitmapVolume(name);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "unmount dsware volume error");
        return ret;
    }
    *mount_path = local_path;
    return 0;
}

// Relies on bitmap_info as filled by CreateDswareBitmapVolume. A failed open gives the translated
// system error, an oversized bitmap or short read gives 89, and a failed write or close gives 88.
int FusionComputeDiskDriver::CopyBitmapVolume(const std::string& src_path, const std::string& des_path) {
    const uint64_t size = bitmap_info.real_bitmap_size;
    if (src_path.empty() || des_path.empty() || size == 0 || bitmap_info.volume_name.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, src_path: %s, des_path: %s, bitmap_size: %s, volume_name: %s",
               src_path, des_path, size, bitmap_info.volume_name);
        return 4;
    }
    // Pread and Pwrite receive the length as an int, and 0x7fffffff is the largest value the casts
    // below can carry unchanged.
    if (size > kMaxBitmapBytes) {
        ZV_LOG(ZV_LOG_ERROR, 89, "get bitmap error, path: %s", src_path);
        return 89;
    }
    // The unique_ptr releases the buffer on each return below, and the nothrow form makes a failed
    // allocation testable as null.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
    if (!buffer) {
        ZV_LOG(ZV_LOG_ERROR, 6, "init buffer error");
        return 6;
    }
    int src = ZvFile::OpenFile(src_path, kReadOnly);
    if (src < 0) {
        int ret = OsError();
        ZV_LOG(ZV_LOG_ERROR, ret, "open bitmap volume error, path: %s", src_path);
        return ret;
    }
    int ret = 0;
    // Readable and writable by the owner only, as the file holds a copy of the volume's bitmap.
    int dst = ZvFile::OpenFile(des_path, kCreateReadWrite, 0600);
    if (dst < 0) {
        ret = OsError();
        ZV_LOG(ZV_LOG_ERROR, ret, "open target file error, path: %s", des_path);
    } else if (ZvFile::Pread(src, buffer.get(), static_cast<int>(size), 0) != static_cast<int>(size)) {
        ret = 89;
        ZV_LOG(ZV_LOG_ERROR, ret, "get bitmap error, path: %s", src_path);
    } else if (ZvFile::Pwrite(dst, buffer.get(), static_cast<int>(size), 0) != static_cast<int>(size)) {
        ret = 88;
        ZV_LOG(ZV_LOG_ERROR, ret, "write bitmap data error, path: %s", des_path);
    }
    // A write error may show up only at the close, so a failed close makes the copy fail too,
    // unless an earlier code is already set. The order of the tests matters: with ret == 0 placed
    // before CloseFile, the file would stay open after a failed read or write.
    if (dst >= 0 && !ZvFile::CloseFile(dst, true) && ret == 0) {
        ret = 88;
        ZV_LOG(ZV_LOG_ERROR, ret, "write bitmap data error, path: %s", des_path);
    }
    ZvFile::CloseFile(src, true);
    return ret;
}

// Called after the copy and the saving of its record. It reads the same real_bitmap_size bytes
// that CopyBitmapVolume wrote, so bitmap_info must not change in between.
int FusionComputeDiskDriver::GetDswareBitmap(const std::string& path) {
    const uint64_t size = bitmap_info.real_bitmap_size;
    if (size == 0 || size > kMaxBitmapBytes || bitmap_info.volume_name.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, bitmap_size: %s, volume_name: %s", size, bitmap_info.volume_name);
        return 4;
    }
    // Frees the bitmap of an earlier load; deleting a null pointer is allowed, so the first load
    // needs no test.
    delete[] bitmap_buffer;
    bitmap_buffer = new (std::nothrow) unsigned char[size]();
    if (bitmap_buffer == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 6, "init bitmap_buffer error");
        return 6;
    }
    int fd = ZvFile::OpenFile(path, kReadOnly);
    int ret = 0;
    if (fd < 0) {
        ret = OsError();
        ZV_LOG(ZV_LOG_ERROR, ret, "open bitmap volume error, path: %s", path);
    } else {
        if (ZvFile::Pread(fd, reinterpret_cast<char*>(bitmap_buffer), static_cast<int>(size), 0) !=
            static_cast<int>(size)) {
            ret = 89;
            ZV_LOG(ZV_LOG_ERROR, ret, "get bitmap error, path: %s", path);
        }
        ZvFile::CloseFile(fd, true);
    }
    // A null bitmap_buffer is how CheckBlockNeedToSet recognises that no bitmap is loaded.
    // Dropping a partly read buffer makes later queries answer 4 instead of giving wrong bits.
    if (ret != 0) {
        delete[] bitmap_buffer;
        bitmap_buffer = nullptr;
    }
    return ret;
}

// The lock covers the attachment and its record, while the existence query runs before it and the
// device is opened after it. Other openers of the volume therefore wait only for the attaching,
// not for the whole backup or recovery.
int FusionComputeDiskDriver::OpenDswareDiskForBackupOrRecovery(int open_mode) {
    const std::string& name = dsware_open_params.volume_name;
    bool exists = false;
    int ret = QueryDswareNormalVolume(name, &exists);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "query dsware volume error");
        return ret;
    }
    if (!exists) {
        ZV_LOG(ZV_LOG_ERROR, 5098, "the volume is not exist, volume_name: %s", name);
        return 5098;
    }
    int lock = -1;
    ret = LockFile(name, &lock);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "lock file error");
        return ret;
    }
    std::string device;
    bool attached_now = false;
    ret = MountDswareVolume(&device, &attached_now);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "mount dsware volume error");
    } else if (attached_now && (ret = SaveDswareVolumeMountInfo(name + "," + device, false)) != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "save volume mount info error");
    }
    // Comes after the record is written, so whoever takes the lock next finds a new attachment and
    // its record together. It also runs when attaching or saving failed.
    UnLockFile(&lock);
    if (ret != 0) {
        return ret;
    }
    // Uses the operator made by InitStorageConnector. A failure here does not undo the attachment
    // or remove its record.
    ret = current_operator->OpenVdisk(device, open_mode);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open dsware volume error, disk_path: %s", device);
    }
    return ret;
}
