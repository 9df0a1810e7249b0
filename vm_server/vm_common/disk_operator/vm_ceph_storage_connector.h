#ifndef DISK_OPERATOR_VM_CEPH_STORAGE_CONNECTOR_H
#define DISK_OPERATOR_VM_CEPH_STORAGE_CONNECTOR_H

#include <string>

#include "disk_operator/vm_storage_connector_interface.h"
#include "zv_storage/zv_ceph_controller.h"

// Connector for Ceph RBD images. The identity is "pool/image"; the handle is a
// VmCephRbdHandle the caller owns. Init takes one reference on the shared cluster connection
// of (user, keyring path, conf path); Destroy gives it back. Before a successful Init every
// handle operation answers 2.
class VmCephStorageConnector : public VmStorageConnectorInterface {
public:
    VmCephStorageConnector();
    ~VmCephStorageConnector() {}

    using VmStorageConnectorInterface::Init;
    int Init(const VmStorageConnectorParams& params, std::string keyring_type, std::string keyring_path,
             std::string conf_path);
    void Destroy() override;
    bool GetInitFlag() const { return init_flag; }

    int GetStorageConnectorType() override;
    // mode 1 opens read-only, any other mode read-write.
    int Open(const std::string& identity, int mode, void* handle) override;
    int OpenSnapshotVdisk(const std::string& identity, int mode, void* handle,
                          const std::string& snapshot) override;
    // Waits for the handle's asynchronous writes and answers the first failure among them,
    // the image close and the io context release; everything is released in any case.
    int Close(void* handle) override;
    // An RBD handle has no position of its own: these answer 334 after the argument checks.
    int Read(void* handle, char* buffer, uint32_t length) override;
    int Write(void* handle, const char* data, uint32_t length) override;
    int Lseek(void* handle, uint64_t offset) override;
    // Exactly length bytes or 89.
    int Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) override;
    // One librbd asynchronous read; done hears 0 for exactly length bytes, else 89.
    int StartPread(void* handle, char* buffer, uint32_t length, uint64_t offset, VmReadCompletion* done) override;
    // The same into librbd's own buffers, for an image opened read only (else 334).
    int StartPreadHeld(void* handle, uint32_t length, uint64_t offset, VmHeldReadCompletion* done) override;
    // Queues asynchronous writes (the data is copied) of what FitWrite lets in; 88 when not
    // all could be queued, and 317 once an earlier write of the handle has failed.
    int Pwrite(void* handle, const char* data, uint32_t length, uint64_t offset) override;
    // An image does not grow under a write: one past its size (read at every write) is 317,
    // which librbd would only have reported later, or for a write across the end not at all;
    // like a failed queued write it fails every later write of the handle.
    int FitWrite(void* handle, const char* data, uint32_t length, uint64_t offset, uint32_t* stored) override;
    int GetSize(void* handle, int64_t* size) override;
    int DataExist(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                  int* exists) override;
    int DataExistInBitmap(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                          IteratorArg* arg) override;
    int DataExistOldVer(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                        int* exists) override;
    int DataExistInBitmapOldVer(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                                IteratorArg* arg) override;
    int GetDataIndexFeature(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                            uint8_t* item) override;
    int GetDataMutiIndexFeature(void* handle, const char* from_snapshot, uint64_t offset, uint64_t length,
                                IteratorArgV2* arg) override;

private:
    int OpenImage(const std::string& identity, int mode, void* handle, const char* snapshot);

    ZvCephController* controller;
    ZvCephHashController* ceph_hash;
    bool init_flag;
};

#endif
