/*
 * Carries out the storage connector calls on plain POSIX file descriptors. Open stores the
 * descriptor in the caller's int, and the other calls read it back through the handle, where 0 or
 * less counts as no open file. Most transfers end in TransferResult, which treats a short count as
 * a failure, and Pwrite first asks FitWrite how many bytes the target takes. The connector adds no
 * state of its own: the position that Read, Write and Lseek work with belongs to the descriptor,
 * and GetSize and FindData move it too.
 */
#include "disk_operator/vm_fs_storage_connector.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zv_common/zv_file.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_write_extent.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_fs_storage_connector";


// Call it right after the failing call, since logging or closing may overwrite errno.
std::string ErrnoText() { return std::to_string(errno); }

// The descriptor a handle holds, or -1 (logged) when it holds none.
int HandleFd(void* handle, const char* function) {
    const int fd = *static_cast<int*>(handle);
    // Descriptor 0 is refused too: Open never hands it out, so a zeroed int reads as no file.
    if (fd <= 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 4, "check read file handle object error");
        return -1;
    }
    return fd;
}

// 0 when a whole transfer of length bytes went through, else code, logged under what ("read",
// "pwrite", ...) with the errno the transfer left.
int TransferResult(int64_t n, uint32_t length, int code, const char* what, const char* function) {
    // The signed 64-bit compare catches both -1 and a short count, such as 4096 of 65536.
    if (n != static_cast<int64_t>(length)) {
        std::string err = ErrnoText();
        ZV_LOG_AS(function, ZV_LOG_ERROR, code, "%s virtual disk file error, errno: %s", ZvLogPiece(what),
                  ZvLogPiece(err));
        return code;
    }
    return 0;
}

// One whole transfer of length bytes at the handle's position through io(fd), which answers
// the count it moved; refusals and failures as TransferResult says.
template <typename Io>
int Transfer(void* handle, bool have_buffer, uint32_t length, int code, const char* what, const char* function,
             Io io) {
    // The callers' io functions cast length to int, so anything above INT32_MAX would turn
    // negative there.
    if (handle == nullptr || !have_buffer || length == 0 || length > INT32_MAX) {
        return 4;
    }
    const int fd = HandleFd(handle, function);
    if (fd < 0) {
        return 4;
    }
    // Cleared so that a short transfer without a system error does not log a stale code from an
    // earlier call.
    errno = 0;
    return TransferResult(io(fd), length, code, what, function);
}

}  // namespace

int VmFsStorageConnector::GetStorageConnectorType() { return VM_STORAGE_CONNECTOR_FILE; }

int VmFsStorageConnector::CheckDiskObjectExist(const std::string& path) {
    return ZvFile::FileExist(path);
}

int VmFsStorageConnector::Open(const std::string& identity, int mode, void* handle) {
    if (identity.empty() || handle == nullptr) {
        return 4;
    }
    int fd = ZvFile::OpenFile(identity, mode);
    if (fd <= 0) {
        std::string err = ErrnoText();
        // The system may hand out descriptor 0, but here it means no file, so it is closed rather
        // than leaked. The errno text is taken before, as close may change it.
        if (fd == 0) {
            close(fd);
        }
        ZV_LOG(ZV_LOG_ERROR, 86, "open file error: %s, errno: %s", identity, ZvLogPiece(err));
        return 86;
    }
    *static_cast<int*>(handle) = fd;
    return 0;
}

int VmFsStorageConnector::Close(void* handle) {
    if (handle == nullptr) {
        return 4;
    }
    int fd = *static_cast<int*>(handle);
    // Closing a handle that holds nothing succeeds. The caller's int is not reset by a close, so
    // its owner must set it to -1 before the handle is used or closed again.
    if (fd <= 0) {
        return 0;
    }
    int result = 0;
    // The handle does not record how it was opened, so the access mode is asked of the descriptor;
    // read-only ones skip the flush. EINVAL from fsync is let through because it marks an object
    // that does not support syncing.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fsync(fd) != 0 && errno != EINVAL) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, 88, "flush written file error, fd: %s, errno: %s", static_cast<uint64_t>(fd),
               ZvLogPiece(err));
        result = 88;
    }
    bool write_handle = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    // The close runs even after a failed flush, so the descriptor is released either way. EINTR is
    // not retried: on Linux the descriptor is already gone, and a second close could hit a file
    // another thread has just opened.
    if (close(fd) != 0 && errno != EINTR && write_handle && result == 0) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, 88, "close written file error, fd: %s, errno: %s", static_cast<uint64_t>(fd),
               ZvLogPiece(err));
        result = 88;
    }
    return result;
}

int VmFsStorageConnector::Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) {
    // Transfer refuses the same arguments silently; testing them here first gets their values into
    // the log.
    if (handle == nullptr || buffer == nullptr || length == 0 || length > INT32_MAX) {
        ZV_LOG(ZV_LOG_ERROR, 4, "invalid parameters handle: %s, data: %s, length: %s, offset: %s",
               ZvLogPiece(ZvUtil::ValueToAddress(handle)), ZvLogPiece(ZvUtil::ValueToAddress(buffer)), length, offset);
        return 4;
    }
    return Transfer(handle, true, length, 89, "pread", __FUNCTION__,
                    [&](int fd) { return ZvFile::Pread(fd, buffer, static_cast<int>(length), offset); });
}

int VmFsStorageConnector::PreadQuietly(void* handle, char* buffer, uint32_t length, uint64_t offset) {
    if (handle == nullptr || buffer == nullptr || length == 0 || length > INT32_MAX ||
        *static_cast<int*>(handle) <= 0) {
        return 4;
    }
    const int fd = *static_cast<int*>(handle);
    uint32_t done = 0;
    while (done < length) {
        // A partial read goes on where it stopped: with 4096 of 65536 bytes delivered, the next
        // call asks for 61440 at offset + 4096. pread leaves the descriptor's position alone,
        // which lets several threads share the handle.
        const ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 is the end of the file, a failure here because length bytes must arrive.
        if (n <= 0) {
            return 89;
        }
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

int VmFsStorageConnector::Pwrite(void* handle, const char* data, uint32_t length, uint64_t offset) {
    if (handle == nullptr || data == nullptr || length == 0 || length > INT32_MAX) {
        return 4;
    }
    const int fd = HandleFd(handle, __FUNCTION__);
    if (fd < 0) {
        return 4;
    }
    uint32_t stored = 0;
    int ret = FitWrite(handle, data, length, offset, &stored);
    if (ret != 0) {
        return ret;
    }
    errno = 0;
    // Measured against stored, not length, so a write that FitWrite shortened still counts as
    // whole.
    return TransferResult(ZvFile::Pwrite(fd, data, static_cast<int>(stored), offset), stored, 88, "pwrite",
                          __FUNCTION__);
}

int VmFsStorageConnector::FitWrite(void* handle, const char* data, uint32_t length, uint64_t offset,
                                   uint32_t* stored) {
    if (handle == nullptr || stored == nullptr) {
        return 4;
    }
    const int fd = HandleFd(handle, __FUNCTION__);
    if (fd < 0) {
        return 4;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, 92, "get file info error, fd: %s, errno: %s", static_cast<uint64_t>(fd), ZvLogPiece(err));
        return 92;
    }
    if (!S_ISBLK(st.st_mode)) {
        *stored = length;
        return 0;
    }
    // fstat gives no usable size for a block device, so the kernel is asked for it in bytes.
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, 92, "get device size error, fd: %s, errno: %s", static_cast<uint64_t>(fd),
               ZvLogPiece(err));
        return 92;
    }
    // Sets stored when it lets the write in; on a refusal Pwrite returns the 88 without writing a
    // byte.
    if (!VmWriteFitsTarget(size, offset, length, data, stored)) {
        ZV_LOG(ZV_LOG_ERROR, 88,
               "write past the end of the device refused, offset: %s, len: %s, "
               "device_size: %s",
               offset, length, size);
        return 88;
    }
    return 0;
}

int VmFsStorageConnector::Read(void* handle, char* buffer, uint32_t length) {
    // Reads at the descriptor's own position and advances it, so threads sharing a handle need
    // Pread instead.
    return Transfer(handle, buffer != nullptr, length, 89, "read", __FUNCTION__,
                    [&](int fd) { return ZvFile::Read(fd, buffer, static_cast<int>(length)); });
}

int VmFsStorageConnector::Write(void* handle, const char* data, uint32_t length) {
    return Transfer(handle, data != nullptr, length, 88, "write", __FUNCTION__,
                    [&](int fd) { return ZvFile::Write(fd, data, static_cast<int>(length)); });
}

int VmFsStorageConnector::Lseek(void* handle, uint64_t offset) {
    if (handle == nullptr) {
        return 4;
    }
    const int fd = HandleFd(handle, __FUNCTION__);
    if (fd < 0) {
        return 4;
    }
    if (!ZvFile::Lseek64(fd, offset)) {
        ZV_LOG(ZV_LOG_ERROR, 1, "seek to target position error, fd: %s", static_cast<uint64_t>(fd));
        return 1;
    }
    return 0;
}

int VmFsStorageConnector::GetSize(void* handle, int64_t* size) {
    if (handle == nullptr || size == nullptr) {
        return 4;
    }
    int fd = *static_cast<int*>(handle);
    // A missing descriptor is folded into -1 and ends in the same 92 as a failed seek.
    off_t end = fd > 0 ? lseek(fd, 0, SEEK_END) : -1;
    if (end < 0) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, 92, "get file size error, fd: %s, errno: %s", static_cast<uint64_t>(fd < 0 ? 0 : fd),
               ZvLogPiece(err));
        return 92;
    }
    *size = static_cast<int64_t>(end);
    // An earlier position is lost, so a caller in the middle of sequential reads or writes must
    // seek again.
    lseek(fd, 0, SEEK_SET);
    return 0;
}

int VmFsStorageConnector::FindData(void* handle, uint64_t offset, uint64_t end, uint64_t* data_start,
                                   uint64_t* data_end) {
    if (handle == nullptr || data_start == nullptr || data_end == nullptr) {
        return 4;
    }
    const int fd = HandleFd(handle, __FUNCTION__);
    if (fd < 0) {
        return 4;
    }
    *data_start = offset < end ? offset : end;
    *data_end = end;
    // An empty range answers data_start = data_end = end. An end that does not fit off_t is
    // reported as data throughout.
    if (offset >= end || end > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
    }
    // For 0 to 1048576 in a file whose only data lies at 65536 to 131072, this finds 65536 and
    // SEEK_HOLE below finds 131072. The answer covers just this first stretch; what follows 131072
    // takes another call.
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // ENXIO: nothing but a hole from offset to the end of the file. Only a file that
        // still reaches `end` reads as zeros there; any other failure leaves it to the read.
        struct stat st;
        if (errno == ENXIO && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) >= end) {
            *data_start = end;
        }
        return 0;
    }
    if (static_cast<uint64_t>(data) >= end) {
        *data_start = end;
        return 0;
    }
    *data_start = static_cast<uint64_t>(data);
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    // When no hole is found before end, data_end stays at end: counting too much as data costs a
    // read, counting too little would lose content.
    if (hole > data && static_cast<uint64_t>(hole) < end) {
        *data_end = static_cast<uint64_t>(hole);
    }
    return 0;
}
