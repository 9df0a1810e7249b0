#ifndef DISK_OPERATOR_VM_FS_STORAGE_CONNECTOR_H
#define DISK_OPERATOR_VM_FS_STORAGE_CONNECTOR_H

#include "disk_operator/vm_storage_connector_interface.h"

// Connector for anything the host sees as a file: image files, logical volumes, block
// devices. The handle is a pointer to an int descriptor that the caller owns (-1 when none).
class VmFsStorageConnector : public VmStorageConnectorInterface {
public:
    VmFsStorageConnector() {}
    ~VmFsStorageConnector() {}

    int GetStorageConnectorType() override;
    int CheckDiskObjectExist(const std::string& path) override;
    // mode is a ZvFile open-mode code (1 read-only, 3 write-only, ...); 86 when it fails.
    int Open(const std::string& identity, int mode, void* handle) override;
    // A descriptor open for writing is flushed (fsync) before it is closed; a failed flush or
    // close answers 88, so a recovery never reports unsaved data as written.
    int Close(void* handle) override;
    int Read(void* handle, char* buffer, uint32_t length) override;
    int Write(void* handle, const char* data, uint32_t length) override;
    // Exactly length bytes or 89 (88 for writes).
    int Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) override;
    // Pread's answer without a log line, safe beside other reads of the handle: for helper
    // threads whose failures the caller reports by reading again with Pread.
    virtual int PreadQuietly(void* handle, char* buffer, uint32_t length, uint64_t offset);
    // Writes what FitWrite lets in.
    int Pwrite(void* handle, const char* data, uint32_t length, uint64_t offset) override;
    int Lseek(void* handle, uint64_t offset) override;
    // Size by seeking to the end (works for block devices too); position back at 0.
    int GetSize(void* handle, int64_t* size) override;
    // A file grows under a write past its end; a block device (an LV) does not: its size is
    // read at every write, so a resize while open counts, and a write past it is 88.
    int FitWrite(void* handle, const char* data, uint32_t length, uint64_t offset, uint32_t* stored) override;
    // The file's own extents (SEEK_DATA / SEEK_HOLE); a block device, or a file system that
    // keeps no holes, is data throughout. A file that ends before `end` is data up to `end`,
    // so reading it fails as before rather than answering zeros.
    int FindData(void* handle, uint64_t offset, uint64_t end, uint64_t* data_start, uint64_t* data_end) override;
};

#endif
