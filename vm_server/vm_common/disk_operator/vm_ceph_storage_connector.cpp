/*
 * Adapts the storage connector interface to Ceph RBD images by forwarding each operation to a
 * shared cluster controller that Init obtains and Destroy hands back. Handle operations check
 * their arguments first (4), then that Init has run (2), and only then touch the handle, so a bad
 * argument is reported even on a connector that was never initialised. Plain reads finish before
 * returning, started reads answer through a completion object, and writes are only queued. A
 * queued write's failure therefore surfaces later, through the error kept in the handle, at the
 * next Pwrite or at Close. The allocation queries all run through one helper that shares their
 * checks and logging.
 */
#include "disk_operator/vm_ceph_storage_connector.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "disk_operator/vm_write_extent.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_ceph_storage_connector";
const int kCephTimeout = 300;
const int kWritePastEnd = 317;  // what librbd's failure of such a write is reported as

// The allocation queries share their checks and their failure log: 4 for bad arguments, 2 before
// Init, else what the query on the handle's image answers.
template <typename Query>
int RunDiff(bool args_ok, bool ready, void* handle, int line, const char* function, Query query) {
    if (!args_ok) {
        return 4;
    }
    if (!ready) {
        return 2;
    }
    // The cast waits until here because args_ok covers the null test of handle in each caller.
    int ret = query(static_cast<VmCephRbdHandle*>(handle));
    if (ret != 0) {
        // The line and function come from the calling query, so the log entry points at that query
        // and not at this helper.
        zv_log::Line(ZV_LOG_ERROR, ret, LOG_SOURCE, line, function, "rbd diff iterator error");
    }
    return ret;
}

}  // namespace

VmCephStorageConnector::VmCephStorageConnector() : controller(nullptr), ceph_hash(nullptr), init_flag(false) {}

int VmCephStorageConnector::Init(const VmStorageConnectorParams& params, std::string keyring_type,
                                 std::string keyring_path, std::string conf_path) {
    if (init_flag) {
        // One reference per connector: a second Init would leak the first.
        return 0;
    }
    ceph_hash = ZvCephHashController::GetGlobalCephHash();
    ZvCephController* found = nullptr;
    // The result lands in a local first, so the member never holds a controller from a failed
    // lookup.
    int ret = ceph_hash->FindOrCreateCephController(keyring_type, keyring_path, conf_path, &found, kCephTimeout);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get ceph controller object error");
        controller = nullptr;
        return ret;
    }
    controller = found;
    // Set before the base Init runs: the reference is already held, so Destroy must give it back
    // even if the base Init answers an error.
    init_flag = true;
    return VmStorageConnectorInterface::Init(params);
}

// The flag guards the release, so a repeated call gives back nothing twice, and a later Init can
// take a new reference.
void VmCephStorageConnector::Destroy() {
    if (init_flag) {
        ceph_hash->DecreaseCephIoRequest(controller);
        controller = nullptr;
    }
    init_flag = false;
}

int VmCephStorageConnector::GetStorageConnectorType() { return VM_STORAGE_CONNECTOR_CEPH; }

int VmCephStorageConnector::OpenImage(const std::string& identity, int mode, void* handle, const char* snapshot) {
    if (identity.empty() || handle == nullptr) {
        return 4;
    }
    std::vector<std::string> parts;
    ZvUtil::SplitStringByPattern(identity, "/", parts);
    // Exactly two parts are required: "rbd/disk1" gives parts[0] "rbd" for the io context and
    // parts[1] "disk1" for the image. Any other number of parts is refused before the cluster is
    // contacted.
    if (parts.size() != 2) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    // The io context is bound to the pool and has to exist before the image, which is opened
    // through it.
    int ret = controller->CreateIoCtx(h->io_ctx, parts[0]);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "init rados ioctx object error");
        return ret;
    }
    // A null snapshot, as Open passes, means the image head; both modes hand it on unchanged.
    ret = mode == 1 ? controller->RbdOpenReadOnly(h, parts[1], snapshot) : controller->RbdOpen(h, parts[1], snapshot);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "init rbd image object error");
        // The io context was created just above, so a failed open must undo it or it would leak.
        // The caller still gets the open's error, whatever happens to this cleanup.
        if (controller->DeleteIoCtx(h->io_ctx) != 0) {
            ZV_LOG(ZV_LOG_ERROR, 310, "delete io ctx error");
            rados_ioctx_destroy(h->io_ctx);
            // Cleared so that a later Close does not release the same context again.
            h->io_ctx = nullptr;
        }
        return ret;
    }
    return 0;
}

int VmCephStorageConnector::Open(const std::string& identity, int mode, void* handle) {
    return OpenImage(identity, mode, handle, nullptr);
}

int VmCephStorageConnector::OpenSnapshotVdisk(const std::string& identity, int mode, void* handle,
                                              const std::string& snapshot) {
    return OpenImage(identity, mode, handle, snapshot.c_str());
}

int VmCephStorageConnector::Close(void* handle) {
    if (handle == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    // The image goes before the io context it was opened on. A failure here is remembered but does
    // not stop the release below.
    int result = controller->RbdClose(h);
    if (result != 0) {
        ZV_LOG(ZV_LOG_ERROR, result, "close rbd obj error");
    }
    if (h->io_ctx != nullptr) {
        int ret = controller->DeleteIoCtx(h->io_ctx);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "delete io ctx error");
            rados_ioctx_destroy(h->io_ctx);
            h->io_ctx = nullptr;
            // The first failure wins: if the image close answered 317 and the context release 310,
            // the caller sees 317.
            if (result == 0) {
                result = ret;
            }
        }
    }
    return result;
}

int VmCephStorageConnector::Read(void* handle, char* buffer, uint32_t length) {
    if (handle == nullptr || buffer == nullptr || length == 0) {
        return 4;
    }
    return 334;
}

int VmCephStorageConnector::Write(void* handle, const char* data, uint32_t length) {
    if (handle == nullptr || data == nullptr || length == 0) {
        return 4;
    }
    return 334;
}

int VmCephStorageConnector::Lseek(void* handle, uint64_t offset) {
    (void)offset;
    if (handle == nullptr) {
        return 4;
    }
    return 334;
}

int VmCephStorageConnector::Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) {
    if (handle == nullptr || buffer == nullptr || length == 0) {
        ZV_LOG(ZV_LOG_ERROR, 4, "invalid parameters handle: %s, data: %s, length: %s, offset: %s",
               ZvLogPiece(ZvUtil::ValueToAddress(handle)), ZvLogPiece(ZvUtil::ValueToAddress(buffer)), length, offset);
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    int ret = controller->RbdRead(h, offset, length, buffer);
    // The sign is tested first because a cast negative could pass for a large length: -1 becomes
    // 4294967295. A short read also fails: 512 bytes for a request of 4096 answers 89, logged with
    // errno 0.
    if (ret < 0 || static_cast<uint32_t>(ret) != length) {
        ZV_LOG(ZV_LOG_ERROR, 89, "read virtual disk file error, errno: %s", ret < 0 ? -ret : 0);
        return 89;
    }
    return 0;
}

namespace {

// Travels through librbd as the callback argument. It carries the requested length because the
// callback is told only the result, and a short read must be recognised there.
struct PendingRead {
    VmReadCompletion* done;
    uint32_t length;
};

void ReadEnded(int64_t result, void* arg) {
    // Copied out and freed before Complete is called, so the allocation is gone whatever the
    // completion does next.
    const PendingRead read = *static_cast<PendingRead*>(arg);
    delete static_cast<PendingRead*>(arg);
    if (result != static_cast<int64_t>(read.length)) {
        ZV_LOG(ZV_LOG_ERROR, 89, "read virtual disk file error, errno: %s",
               static_cast<int64_t>(result < 0 ? -result : 0));
    }
    read.done->Complete(result == static_cast<int64_t>(read.length) ? 0 : 89);
}

}  // namespace

int VmCephStorageConnector::StartPread(void* handle, char* buffer, uint32_t length, uint64_t offset,
                                       VmReadCompletion* done) {
    // Any non-zero answer from this method means the read was not started and done is not called.
    // After 0, buffer and done must stay valid until the completion has run.
    if (handle == nullptr || buffer == nullptr || length == 0 || done == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    // The non-throwing form turns lack of memory into code 6 instead of an exception.
    PendingRead* read = new (std::nothrow) PendingRead{done, length};
    if (read == nullptr) {
        return 6;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    if (controller->RbdAioRead(h, offset, length, buffer, ReadEnded, read) != 0) {
        // On a refused start ownership stays here. This relies on ReadEnded not running in that
        // case, since it would free the same object again.
        delete read;
        return 89;
    }
    return 0;
}

namespace {

void HeldReadEnded(int64_t result, ZvRbdHeldBytes* bytes, void* arg) {
    // Success is judged by the presence of the bytes, not by result, which serves only for the
    // log.
    const int code = bytes != nullptr ? 0 : 89;
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, 89, "read virtual disk file error, errno: %s",
               static_cast<int64_t>(result < 0 ? -result : 0));
    }
    // Ownership of the bytes passes to the completion; on failure it receives an empty pointer
    // along with 89.
    static_cast<VmHeldReadCompletion*>(arg)->CompleteHeld(code, std::unique_ptr<ZvRbdHeldBytes>(bytes));
}

}  // namespace

int VmCephStorageConnector::StartPreadHeld(void* handle, uint32_t length, uint64_t offset,
                                           VmHeldReadCompletion* done) {
    if (handle == nullptr || length == 0 || done == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    const int ret =
        controller->RbdAioReadHeld(static_cast<VmCephRbdHandle*>(handle), offset, length, HeldReadEnded, done);
    // Only -EINVAL becomes 334, which tells the caller that held reads do not apply to this
    // handle; other start failures are ordinary read errors.
    return ret == 0 ? 0 : ret == -EINVAL ? 334 : 89;
}

int VmCephStorageConnector::Pwrite(void* handle, const char* data, uint32_t length, uint64_t offset) {
    if (handle == nullptr || data == nullptr || length == 0) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    // The lock is needed because aio_error is shared with the handle's asynchronous writes, which
    // may fail while this call runs.
    h->mutex.Lock();
    int earlier = h->aio_error;
    h->mutex.Unlock();
    if (earlier != 0) {
        // The recovery is already incomplete: say so now rather than only at close.
        ZV_LOG(ZV_LOG_ERROR, earlier, "write virtual disk file error, errno: %s", EIO);
        return earlier;
    }
    uint32_t stored = 0;
    int ret = FitWrite(handle, data, length, offset, &stored);
    if (ret != 0) {
        return ret;
    }
    // Queues the byte count that FitWrite put in stored, and the result is compared with that
    // count rather than with length. A 0 from this method means queued, not written.
    ret = controller->RbdAioWrite(h, offset, stored, data);
    if (ret < 0 || static_cast<uint32_t>(ret) != stored) {
        ZV_LOG(ZV_LOG_ERROR, 88, "write virtual disk file error, errno: %s", ret < 0 ? -ret : 0);
        return 88;
    }
    return 0;
}

int VmCephStorageConnector::FitWrite(void* handle, const char* data, uint32_t length, uint64_t offset,
                                     uint32_t* stored) {
    if (handle == nullptr || stored == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    if (!h->HasImage()) {
        *stored = length;  // no image to measure: the write answers for itself
        return 0;
    }
    uint64_t size = 0;
    int ret = controller->RbdGetSize(h, &size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get rbd size error");
        return ret;
    }
    // Judged against the size just fetched, so a resize between two writes is noticed. On success
    // this call has also filled in stored.
    if (!VmWriteFitsTarget(size, offset, length, data, stored)) {
        // As after a queued write that failed: the restore is incomplete, later writes say so.
        h->mutex.Lock();
        // An earlier error is kept and only 0 is replaced by 317, so the handle goes on reporting
        // its first failure.
        h->aio_error = h->aio_error != 0 ? h->aio_error : kWritePastEnd;
        h->mutex.Unlock();
        ZV_LOG(ZV_LOG_ERROR, kWritePastEnd,
               "write past the end of the image refused, offset: %s, len: %s, "
               "image_size: %s",
               offset, length, size);
        return kWritePastEnd;
    }
    return 0;
}

int VmCephStorageConnector::GetSize(void* handle, int64_t* size) {
    if (handle == nullptr || size == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    VmCephRbdHandle* h = static_cast<VmCephRbdHandle*>(handle);
    uint64_t bytes = 0;
    int ret = controller->RbdGetSize(h, &bytes);
    // Sizes from 2^63 up would turn negative in the signed result, so they answer 314 and leave
    // *size untouched.
    if (ret == 0 && bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        ret = 314;
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get rbd size error");
        return ret;
    }
    *size = static_cast<int64_t>(bytes);
    return 0;
}

int VmCephStorageConnector::DataExist(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                                      int* exists) {
    // The lambda may capture by reference because RunDiff calls it before returning. from_snapshot
    // is not checked, as null is a valid value meaning changes since the image was created.
    return RunDiff(handle != nullptr && exists != nullptr, init_flag, handle, __LINE__, __FUNCTION__,
                   [&](VmCephRbdHandle* h) {
                       return controller->RbdDiffIterator(h, from_snapshot, offset, length, exists);
                   });
}

int VmCephStorageConnector::DataExistInBitmap(void* handle, const char* from_snapshot, uint64_t offset,
                                              uint64_t length, IteratorArg* arg) {
    // Results come back through arg, whose base offset the caller must have set to match offset
    // beforehand.
    return RunDiff(handle != nullptr && arg != nullptr, init_flag, handle, __LINE__, __FUNCTION__,
                   [&](VmCephRbdHandle* h) {
                       return controller->RbdDiffIteratorBitmap(h, from_snapshot, offset, length, arg);
                   });
}

int VmCephStorageConnector::DataExistOldVer(void* handle, const char* from_snapshot, uint64_t offset,
                                            uint64_t length, int* exists) {
    return RunDiff(handle != nullptr && exists != nullptr, init_flag, handle, __LINE__, __FUNCTION__,
                   [&](VmCephRbdHandle* h) {
                       return controller->RbdDiffIteratorOldVer(h, from_snapshot, offset, length, exists);
                   });
}

int VmCephStorageConnector::DataExistInBitmapOldVer(void* handle, const char* from_snapshot, uint64_t offset,
                                                    uint64_t length, IteratorArg* arg) {
    return RunDiff(handle != nullptr && arg != nullptr, init_flag, handle, __LINE__, __FUNCTION__,
                   [&](VmCephRbdHandle* h) {
                       return controller->RbdDiffIteratorBitmapOldVer(h, from_snapshot, offset, length, arg);
                   });
}

int VmCephStorageConnector::GetDataIndexFeature(void* handle, const char* from_snapshot, uint64_t offset,
                                                uint64_t length, uint8_t* item) {
    // A zero length is refused here, unlike in the other queries, which pass it on to the
    // controller.
    return RunDiff(handle != nullptr && item != nullptr && length != 0, init_flag, handle, __LINE__, __FUNCTION__,
                   [&](VmCephRbdHandle* h) {
                       return controller->RbdDiffIteratorV2(1, h, from_snapshot, offset, length, item);
                   });
}

int VmCephStorageConnector::GetDataMutiIndexFeature(void* handle, const char* from_snapshot, uint64_t offset,
                                                    uint64_t length, IteratorArgV2* arg) {
    return RunDiff(handle != nullptr && arg != nullptr, init_flag, handle, __LINE__, __FUNCTION__,
                   [&](VmCephRbdHandle* h) {
                       // The leading 2 goes with an IteratorArgV2, as the 1 in GetDataIndexFeature
                       // goes with a single byte. Both use the same controller call, so number and
                       // pointer type must change together.
                       return controller->RbdDiffIteratorV2(2, h, from_snapshot, offset, length, arg);
                   });
}
