#include "disk_operator/vm_disk_chain_backend.h"

#include <cstring>

#include "disk_operator/vm_disk_meta.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const int kOpenModeError = 3673;
const int kUnexpectedType = 3672;

}  // namespace

// An image without backing layers whose store records what it holds and what changed (the
// driver's snapshot-status source), read cluster by cluster by type and place, with the RBD
// read-ahead: a whole-disk map hands it its marks, listed reads are announced to it, and
// reads are served from it where it can.
class VmDiskDriverInterface::ImageStatusBackend : public ChainBackend {
public:
    ImageStatusBackend() : ChainBackend(kSnapshotStatus) {}

    // The size is read after the arguments; a size of 0 has no bitmap.
    int DiskBitmap(VmDiskDriverInterface& disk, const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                   const char* function) const override {
        if (bitmap == nullptr || bit_count == nullptr || (diff != nullptr && diff->empty())) {
            return 4;
        }
        uint64_t size = 0;
        int ret = disk.ChainVirtualSize(&size, function);
        if (ret != 0) {
            return ret;
        }
        if (size == 0) {
            zv_log::Line(ZV_LOG_ERROR, 4, disk.ChainLogSource(), __LINE__, function, "initialize bitmap object error");
            return 4;
        }
        disk.rbd_ahead_.Forget();
        ret = disk.ChainDiskBitmap(size, kSnapshotStatus, diff, bitmap, bit_count);
        if (ret == 0 && disk.open_state != VM_DISK_OPEN_RECOVERY) {
            // what the backup reads next
            disk.rbd_ahead_.Keep(disk.current_operator, disk.native_cluster_size, *bitmap, *bit_count);
        }
        return ret;
    }

    int ClusterData(VmDiskDriverInterface& disk, uint64_t cluster, char** data, uint32_t* length,
                    const char* function) const override {
        if (!disk.ChainOpenOrLog(kOpenModeError, function)) {
            return kOpenModeError;
        }
        if (data == nullptr || length == nullptr) {
            return 4;
        }
        char* buffer = nullptr;
        int ret = ZvUtil::Malloc(static_cast<int>(disk.native_cluster_size), &buffer);
        if (ret != 0) {
            zv_log::Line(ZV_LOG_ERROR, ret, disk.ChainLogSource(), __LINE__, function,
                         "allocate the cluster data buffer error");
            return ret;
        }
        ret = ReadClusterInto(disk, cluster, buffer);
        if (ret != 0) {
            ZvUtil::Free(buffer);
            return ret;
        }
        *data = buffer;
        *length = disk.native_cluster_size;
        return 0;
    }

    // Logged as the cluster read it is.
    int ClusterDataInto(VmDiskDriverInterface& disk, uint64_t cluster, char* buf, uint32_t capacity,
                        uint32_t* length, const char*) const override {
        if (!disk.ChainOpenOrLog(kOpenModeError, "GetClusterDataByNum")) {
            return kOpenModeError;
        }
        if (buf == nullptr || length == nullptr) {
            return 4;
        }
        *length = disk.native_cluster_size;
        return capacity < disk.native_cluster_size ? 4 : ReadClusterInto(disk, cluster, buf);
    }

    // A backup's cluster reads come from the read windows, which read as the operator does.
    int ReadBytes(VmDiskDriverInterface& disk, uint64_t offset, uint32_t len, char* buf,
                  const char* function) const override {
        if (disk.current_operator == nullptr) {
            return 3668;
        }
        int ret = 0;
        const bool served = buf != nullptr && len != 0 && disk.rbd_ahead_.ServeBytes(offset, len, buf);
        if (!served) {
            ret = disk.current_operator->GetVdiskMappedData(len, buf, offset);
        }
        if (ret != 0) {
            zv_log::Line(ZV_LOG_ERROR, ret, disk.ChainLogSource(), __LINE__, function,
                         "get mapped data by offset error, data_len: %s, orig_offset: %s", static_cast<uint64_t>(len),
                         static_cast<uint64_t>(offset));
        }
        return ret;
    }

    // Backup and read opens are at a snapshot.
    void WillRead(VmDiskDriverInterface& disk, uint32_t request_size, const uint64_t* clusters,
                  uint64_t count) const override {
        if (disk.current_operator != nullptr &&
            (disk.open_state == VM_DISK_OPEN_BACKUP || disk.open_state == VM_DISK_OPEN_READ)) {
            const uint32_t native = disk.native_cluster_size;
            disk.rbd_ahead_.Follow(disk.current_operator, native, request_size == 0 ? native : request_size, clusters,
                                   count);
        }
    }

private:
    // One native cluster into buffer: from the read-ahead, else read alone.
    static int ReadClusterInto(VmDiskDriverInterface& disk, uint64_t cluster, char* buffer) {
        if (disk.rbd_ahead_.Serve(cluster, disk.native_cluster_size, buffer)) {
            return 0;
        }
        memset(buffer, 0, disk.native_cluster_size);
        return ReadOneCluster(disk, cluster, buffer);
    }

    // One cluster by its type and place, as without read-ahead.
    static int ReadOneCluster(VmDiskDriverInterface& disk, uint64_t cluster_num, char* buffer) {
        VmSingleDiskOperatorInterface* op = disk.current_operator;
        const char* source = disk.ChainLogSource();
        int type = 0;
        uint64_t offset = 0;
        uint32_t stored = 0;
        int ret = op->GetVdiskClusterOffsetAndTypeByNum(cluster_num, &type, &offset, &stored);
        if (ret != 0) {
            ZV_LOG_FROM(source, ZV_LOG_ERROR, ret, "get cluster type, offset and data length by cluster_num error");
        } else if (type == VM_CLUSTER_NORMAL) {
            ret = op->ReadRawData(stored, buffer, offset);
            if (ret != 0) {
                ZV_LOG_FROM(source, ZV_LOG_ERROR, ret, "read normal cluster error");
            }
        } else if (type != VM_CLUSTER_ZERO) {
            ret = kUnexpectedType;
            ZV_LOG_FROM(source, ZV_LOG_ERROR, ret, "detected unexpected cluster type, type: %s, cluser_num: %s",
                        static_cast<uint64_t>(type), static_cast<uint64_t>(cluster_num));
        }
        return ret;
    }
};

const VmDiskBackend& VmDiskDriverInterface::ImageStatusBackendOps() {
    static const ImageStatusBackend backend;
    return backend;
}
