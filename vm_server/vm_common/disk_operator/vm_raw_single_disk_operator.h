#ifndef DISK_OPERATOR_VM_RAW_SINGLE_DISK_OPERATOR_H
#define DISK_OPERATOR_VM_RAW_SINGLE_DISK_OPERATOR_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_single_disk_operator_interface.h"

// A raw image: plain file, logical volume or block device whose bytes are the disk's bytes.
// Cluster n is the range at n x cluster_size; it is zero (1) or data (2), decided by reading.
// The last cluster of an image whose size is not a multiple of the cluster size is served
// like any other: the bytes that exist, then zeros.
class VmRawSingleDiskOperator : public VmSingleDiskOperatorInterface {
public:
    VmRawSingleDiskOperator();
    ~VmRawSingleDiskOperator() override;

    int OpenVdisk(const std::string& path, int mode) override;
    int CloseVdisk() override;
    int GetVdiskMeta(int code, void* out) override;
    int GetVdiskIndexMeta(int code, void* in, void* out) override;
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t cluster_num, int* type, uint64_t* offset,
                                          uint32_t* length) override;
    int GetVdiskMappedClusterByNum(uint64_t cluster_num, uint32_t length, char* buffer) override;
    int GetVdiskMappedClusterTypeByNum(uint64_t cluster_num, int* type) override;
    int GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) override;
    // A range that starts inside the image and runs past its end reads the bytes that exist
    // and zeros after them; one that starts at or after the end fails (89).
    int ReadRawData(uint32_t length, char* buffer, uint64_t offset) override;
    int WriteRawData(uint32_t length, const char* data, uint64_t offset) override;
    int FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) override;

private:
    int GetClusterType(uint64_t offset, int* type);

    std::string image_path;
    int handle;
    uint8_t open_flag;
    uint64_t image_size;
    char* type_buffer;          // one cluster, reused by every typing read
    uint32_t type_buffer_size;
};

#endif
