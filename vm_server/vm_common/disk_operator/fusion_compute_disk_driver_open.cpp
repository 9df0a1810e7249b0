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
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_mount_info_record.h"

#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

const int32_t kDswareStorage = 20;
const char* const kFullBitmap = "cal_full_bitmap";
const char* const kDiffBitmap = "cal_diff_bitmap";
// Bitmap volumes come up slowly: 100 minutes of busy answers.
const int kBitmapAttachAttempts = 300;
const unsigned int kBitmapAttachPause = 20;
// The copy and the load move the bitmap in one read and one write.
const uint64_t kMaxBitmapBytes = 0x7fffffffULL;
const int kReadOnly = 1;
const int kWriteOnly = 3;
const int kCreateReadWrite = 6;

template <typename... Args>
void Log(int level, int code, int line, const char* function, const std::string& format, const Args&... args) {
    ZvLog::GetLogger()->WriteLocalLogNew(level, code, LOG_SOURCE, line, function, format, args...);
}

std::string Text(const std::string& value) { return VmDiskLogText(value); }

// A name that becomes a file name below the service's folders.
bool NameIsSafe(const std::string& name) { return name.empty() || DswareMountInfoRecord::IdIsSafe(name); }

int OsError() { return ZvError::ParseSystemErrno(errno); }

}  // namespace

int FusionComputeDiskDriver::ParseDswareJsonParams() {
    const std::string& text = open_params.extra_storage_json;
    if (text.empty()) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, params: %s", Text(text));
        return 4;
    }
    Log(ZV_LOG_DEBUG, 0, __LINE__, __FUNCTION__, "dsware open params: %s", Text(text));
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        Log(ZV_LOG_ERROR, 119, __LINE__, __FUNCTION__, "parse json text error, text: %s", Text(text));
        return 119;
    }
    DswareVolumeOpenParams parsed;
    std::string* fields[] = {&parsed.volume_name, &parsed.operation_type, &parsed.bitmap_volume_name,
                             &parsed.snap_id,     &parsed.depend_snap_id, &parsed.task_id,
                             &parsed.vm_id};
    const char* keys[] = {"volume_name", "operation_type", "bitmap_volume_name", "snap_id",
                          "depend_snap_id", "task_id", "vm_id"};
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) {
        std::string reason;
        if (!root.isObject() && !root.isNull()) {
            reason = "root is not an object";
        } else {
            const Json::Value& v = root[keys[i]];
            if (v.isArray() || v.isObject()) {
                reason = std::string("value of ") + keys[i] + " is not a scalar";
            } else if (!v.isNull()) {
                *fields[i] = v.asString();
            }
        }
        if (!reason.empty()) {
            Log(ZV_LOG_ERROR, 119, __LINE__, __FUNCTION__, "caught unexception message, message: %s, reason: %s",
                Text(text), reason);
            return 119;
        }
    }
    parsed.vm_id = ZvUtil::ReplaceStringAllDistinct(parsed.vm_id, ":", "-");
    // Volume names become lock and bitmap file names.
    if (!NameIsSafe(parsed.volume_name) || !NameIsSafe(parsed.bitmap_volume_name)) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, volume_name: %s, bitmap_volume_name: %s",
            Text(parsed.volume_name), Text(parsed.bitmap_volume_name));
        return 4;
    }
    dsware_open_params = parsed;
    return 0;
}

int FusionComputeDiskDriver::InitStorageConnector() {
    const std::string storage_type = ZvUtil::NumToStr(open_params.storage_type);
    if (open_params.disk_type != VM_DISK_TYPE_RAW) {
        Log(ZV_LOG_ERROR, 3297, __LINE__, __FUNCTION__,
            "not support current storage pool or disk type, storage pool type: %s, disk_type: %s", storage_type,
            ZvUtil::NumToStr(open_params.disk_type));
        return 3297;
    }
    // The cluster size divides every offset and bit count later.
    if (native_cluster_size == 0) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, cluster_size: %s",
            ZvUtil::NumToStr(native_cluster_size));
        return 4;
    }
    VmRawSingleDiskOperator* op = new (std::nothrow) VmRawSingleDiskOperator();
    if (op == nullptr) {
        Log(ZV_LOG_ERROR, 6, __LINE__, __FUNCTION__,
            "create disk object error, disk_identity: %s, storage_identity: %s, type: %s",
            Text(open_params.disk_identity), Text(open_params.storage_identity), storage_type);
        return 6;
    }
    if (op->Init(&file_connector, native_cluster_size) != 0) {
        Log(ZV_LOG_ERROR, 6, __LINE__, __FUNCTION__,
            "initialize disk object error, disk_identity: %s, storage_identity: %s, type: %s, cluster_size: %s",
            Text(open_params.disk_identity), Text(open_params.storage_identity), storage_type,
            ZvUtil::NumToStr(native_cluster_size));
        op->Destroy();
        delete op;
        return 6;
    }
    current_operator = op;
    min_chain_cluster_size = native_cluster_size;
    return 0;
}

int FusionComputeDiskDriver::OpenDiskCommon(bool backup) {
    if (open_params.storage_type != kDswareStorage) {
        Log(ZV_LOG_ERROR, 3297, __LINE__, __FUNCTION__, "not support current storage type, storage type: %s",
            ZvUtil::NumToStr(open_params.storage_type));
        return 3297;
    }
    int ret = ParseDswareJsonParams();
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "parse dsware json params error");
        return ret;
    }
    ret = GetDswareConnectParams();
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "get dsware conn params error");
        return ret;
    }
    const std::string& op = dsware_open_params.operation_type;
    if (backup && (op == kFullBitmap || op == kDiffBitmap)) {
        ret = OpenDswareDiskForBitmap();
        if (ret != 0) {
            Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "open dsware disk for bitmap error");
            return ret;
        }
    }
    ret = OpenDswareDiskForBackupOrRecovery(backup ? kReadOnly : kWriteOnly);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__,
            backup ? "open dsware disk for backup error" : "open dsware disk for recovery error");
    }
    return ret;
}

int FusionComputeDiskDriver::OpenDiskForBackup() { return OpenDiskCommon(true); }

int FusionComputeDiskDriver::OpenDiskForRecovery() { return OpenDiskCommon(false); }

int FusionComputeDiskDriver::OpenDswareDiskForBitmap() {
    int lock = -1;
    int ret = LockFile(dsware_open_params.bitmap_volume_name, &lock);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "lock file error");
        return ret;
    }
    bool clean_volume = true;
    std::string local_path;
    ret = CreateDswareBitmapVolume();
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "create dsware bitmap volume error");
    } else if ((ret = MountDswareBitmapVolume(&local_path)) != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "mount bitmap volume error");
    } else if ((ret = SaveDswareVolumeMountInfo(bitmap_info.volume_name + "," + local_path, true)) != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "save volume mount info error");
    } else if ((ret = GetDswareBitmap(local_path)) != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "get dsware bitmap error");
        clean_volume = false;
    }
    if (ret != 0) {
        // The failing step's code is what the open answers; the clean-ups only log.
        if (clean_volume && !bitmap_info.volume_name.empty()) {
            CleanResidualDswareBitmapVolume(bitmap_info.volume_name);
        }
        HandleDswareResidualResource();
    }
    UnLockFile(&lock);
    return ret;
}

int FusionComputeDiskDriver::MountDswareBitmapVolume(std::string* mount_path) {
    const std::string& name = dsware_open_params.bitmap_volume_name;
    if (name.empty() || mount_path == nullptr) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, volume_name: %s, mount_path: %s", Text(name),
            ZvUtil::ValueToAddress(mount_path));
        return 4;
    }
    std::string device;
    int ret = AttachDswareVolume(name, kBitmapAttachAttempts, kBitmapAttachPause, &device);
    if (ret != 0) {
        return ret;
    }
    Log(ZV_LOG_DEBUG, 0, __LINE__, __FUNCTION__,
        "mount dsware bitmap volume info is as follows, volume_name: %s, mount_path: %s", Text(name), Text(device));
    ZvFile::CreateDir(DswareMountInfoRecord::kVolumeDir, 0700);
    const std::string local_path = std::string(DswareMountInfoRecord::kVolumeDir) + "/" + name;
    ret = CopyBitmapVolume(device, local_path);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "copy dsware bitmap volume error, src_path: %s, des_path: %s",
            Text(device), Text(local_path));
        return ret;
    }
    ret = CleanResidualDswareBitmapVolume(name);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "unmount dsware volume error");
        return ret;
    }
    *mount_path = local_path;
    return 0;
}

int FusionComputeDiskDriver::CopyBitmapVolume(const std::string& src_path, const std::string& des_path) {
    const uint64_t size = bitmap_info.real_bitmap_size;
    if (src_path.empty() || des_path.empty() || size == 0 || bitmap_info.volume_name.empty()) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__,
            "params is invalid, src_path: %s, des_path: %s, bitmap_size: %s, volume_name: %s", Text(src_path),
            Text(des_path), ZvUtil::NumToStr(size), Text(bitmap_info.volume_name));
        return 4;
    }
    if (size > kMaxBitmapBytes) {
        Log(ZV_LOG_ERROR, 89, __LINE__, __FUNCTION__, "get bitmap error, path: %s", Text(src_path));
        return 89;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
    if (!buffer) {
        Log(ZV_LOG_ERROR, 6, __LINE__, __FUNCTION__, "init buffer error");
        return 6;
    }
    int src = ZvFile::OpenFile(src_path, kReadOnly);
    if (src < 0) {
        int ret = OsError();
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "open bitmap volume error, path: %s", Text(src_path));
        return ret;
    }
    int ret = 0;
    int dst = ZvFile::OpenFile(des_path, kCreateReadWrite, 0600);
    if (dst < 0) {
        ret = OsError();
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "open target file error, path: %s", Text(des_path));
    } else if (ZvFile::Pread(src, buffer.get(), static_cast<int>(size), 0) != static_cast<int>(size)) {
        ret = 89;
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "get bitmap error, path: %s", Text(src_path));
    } else if (ZvFile::Pwrite(dst, buffer.get(), static_cast<int>(size), 0) != static_cast<int>(size)) {
        ret = 88;
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "write bitmap data error, path: %s", Text(des_path));
    }
    if (dst >= 0 && !ZvFile::CloseFile(dst, true) && ret == 0) {
        ret = 88;
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "write bitmap data error, path: %s", Text(des_path));
    }
    ZvFile::CloseFile(src, true);
    return ret;
}

int FusionComputeDiskDriver::GetDswareBitmap(const std::string& path) {
    const uint64_t size = bitmap_info.real_bitmap_size;
    if (size == 0 || size > kMaxBitmapBytes || bitmap_info.volume_name.empty()) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, bitmap_size: %s, volume_name: %s",
            ZvUtil::NumToStr(size), Text(bitmap_info.volume_name));
        return 4;
    }
    delete[] bitmap_buffer;
    bitmap_buffer = new (std::nothrow) unsigned char[size]();
    if (bitmap_buffer == nullptr) {
        Log(ZV_LOG_ERROR, 6, __LINE__, __FUNCTION__, "init bitmap_buffer error");
        return 6;
    }
    int fd = ZvFile::OpenFile(path, kReadOnly);
    int ret = 0;
    if (fd < 0) {
        ret = OsError();
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "open bitmap volume error, path: %s", Text(path));
    } else {
        if (ZvFile::Pread(fd, reinterpret_cast<char*>(bitmap_buffer), static_cast<int>(size), 0) !=
            static_cast<int>(size)) {
            ret = 89;
            Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "get bitmap error, path: %s", Text(path));
        }
        ZvFile::CloseFile(fd, true);
    }
    if (ret != 0) {
        delete[] bitmap_buffer;
        bitmap_buffer = nullptr;
    }
    return ret;
}

int FusionComputeDiskDriver::OpenDswareDiskForBackupOrRecovery(int open_mode) {
    const std::string& name = dsware_open_params.volume_name;
    bool exists = false;
    int ret = QueryDswareNormalVolume(name, &exists);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "query dsware volume error");
        return ret;
    }
    if (!exists) {
        Log(ZV_LOG_ERROR, 5098, __LINE__, __FUNCTION__, "the volume is not exist, volume_name: %s", Text(name));
        return 5098;
    }
    int lock = -1;
    ret = LockFile(name, &lock);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "lock file error");
        return ret;
    }
    std::string device;
    bool attached_now = false;
    ret = MountDswareVolume(&device, &attached_now);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "mount dsware volume error");
    } else if (attached_now && (ret = SaveDswareVolumeMountInfo(name + "," + device, false)) != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "save volume mount info error");
    }
    UnLockFile(&lock);
    if (ret != 0) {
        return ret;
    }
    ret = current_operator->OpenVdisk(device, open_mode);
    if (ret != 0) {
        Log(ZV_LOG_ERROR, ret, __LINE__, __FUNCTION__, "open dsware volume error, disk_path: %s", Text(device));
    }
    return ret;
}
