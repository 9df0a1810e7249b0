#ifndef DISK_OPERATOR_VM_STORAGE_CONNECTOR_INTERFACE_H
#define DISK_OPERATOR_VM_STORAGE_CONNECTOR_INTERFACE_H

#include <cstdint>
#include <memory>
#include <string>

class ZvBitmap;

// Kept by Init; no caller sets it.
struct VmStorageConnectorParams {
    std::string params;
};

enum VmStorageConnectorType {
    VM_STORAGE_CONNECTOR_FILE = 1,
    VM_STORAGE_CONNECTOR_CEPH = 2,
};

// IteratorArg and IteratorArgV2, the arguments of the diff walks, belong to the Ceph tooling.
#include "zv_storage/zv_ceph_controller.h"

// Told once that an asynchronous read ended, on whichever thread ended it: 0 when the bytes
// are in place, else a code.
class VmReadCompletion {
public:
    virtual void Complete(int code) = 0;

protected:
    ~VmReadCompletion() {}
};

// Told once that an asynchronous read into the storage client's own buffers ended: 0 and the
// bytes (the callee's from then on), else a code and none.
class VmHeldReadCompletion {
public:
    virtual void CompleteHeld(int code, std::unique_ptr<ZvRbdHeldBytes> bytes) = 0;

protected:
    ~VmHeldReadCompletion() {}
};

// Told of the clusters [first, end) a bitmap's walk marks, as it marks them: in offset order,
// on the thread that asked for the bitmap.
class VmWalkObserver {
public:
    virtual void Found(uint64_t first, uint64_t end) = 0;

protected:
    ~VmWalkObserver() {}
};

// Byte access to one storage back end through a handle the caller owns. A connector keeps
// no per-image state, so one instance serves every image of a chain. No virtual destructor:
// connectors are plain members of their drivers.
class VmStorageConnectorInterface {
public:
    VmStorageConnectorInterface() {}

    virtual int Init(const VmStorageConnectorParams& params);
    virtual void Destroy();
    virtual int GetStorageConnectorType() = 0;
    virtual int CheckDiskObjectExist(const std::string& path);
    virtual int Open(const std::string& identity, int mode, void* handle) = 0;
    virtual int OpenSnapshotVdisk(const std::string& identity, int mode, void* handle,
                                  const std::string& snapshot);
    virtual int Close(void* handle) = 0;
    virtual int Read(void* handle, char* buffer, uint32_t length) = 0;
    virtual int Write(void* handle, const char* data, uint32_t length) = 0;
    virtual int Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) = 0;
    virtual int Pwrite(void* handle, const char* data, uint32_t length, uint64_t offset) = 0;
    // Pread in the background: 0, and done->Complete follows once (buffer and handle must stay
    // until then); any other code: nothing started and done is never told. 334 by default.
    virtual int StartPread(void* handle, char* buffer, uint32_t length, uint64_t offset, VmReadCompletion* done);
    // StartPread whose bytes stay in the storage client's buffers, handed to done. 334 by
    // default (nothing started).
    virtual int StartPreadHeld(void* handle, uint32_t length, uint64_t offset, VmHeldReadCompletion* done);
    virtual int Lseek(void* handle, uint64_t offset) = 0;
    virtual int GetSize(void* handle, int64_t* size) = 0;
    // Where the storage holds data at or after offset, looking no further than end:
    // [*data_start, *data_end), both end when only a hole follows. Whatever is not data
    // reads as zeros. Storage that cannot tell answers data up to end (the default), so its
    // bytes are read.
    virtual int FindData(void* handle, uint64_t offset, uint64_t end, uint64_t* data_start, uint64_t* data_end);
    virtual int DataExist(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                          int* exists);
    virtual int DataExistInBitmap(void* handle, const char* from_snapshot, uint64_t offset,
                                  uint64_t length, IteratorArg* arg);
    virtual int DataExistOldVer(void* handle, const char* from_snapshot, uint64_t offset,
                                uint64_t length, int* exists);
    virtual int DataExistInBitmapOldVer(void* handle, const char* from_snapshot, uint64_t offset,
                                        uint64_t length, IteratorArg* arg);
    virtual int GetDataIndexFeature(void* handle, const char* from_snapshot, uint64_t offset,
                                    uint64_t length, uint8_t* item);
    virtual int GetDataMutiIndexFeature(void* handle, const char* from_snapshot, uint64_t offset,
                                        uint64_t length, IteratorArgV2* arg);
    virtual int GetHandleExMeta(void* handle, void* in, void* out);
    // How many leading bytes of a write of length bytes at offset the storage takes, in
    // *stored, writing nothing: all of them where the storage grows (files); for a target of
    // fixed size the VmWriteFitsTarget rule (data null: zeros), else the code the storage
    // refuses the write with. Pwrite applies the same rule itself.
    virtual int FitWrite(void* handle, const char* data, uint32_t length, uint64_t offset, uint32_t* stored);

protected:
    ~VmStorageConnectorInterface() {}

    VmStorageConnectorParams params;
};

#endif
