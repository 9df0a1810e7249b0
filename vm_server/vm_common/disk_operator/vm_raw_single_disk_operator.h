#ifndef DISK_OPERATOR_VM_RAW_SINGLE_DISK_OPERATOR_H
#define DISK_OPERATOR_VM_RAW_SINGLE_DISK_OPERATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "disk_operator/vm_raw_extent_map.h"
#include "disk_operator/vm_single_disk_operator_interface.h"

// A raw image: plain file, logical volume or block device whose bytes are the disk's bytes.
// Cluster n is the range at n x cluster_size; it is zero (1) when all its bytes are zero,
// else data (2). The last cluster of an image whose size is not a multiple of the cluster
// size is served like any other: the bytes that exist, then zeros.
//
// What it costs is the data, not the disk: holes the storage reports (VmRawExtentMap) are
// zeros without a read, and typing reads data extents in large batches. A block device has
// no holes; it is read in the same batches.
class VmRawSingleDiskOperator : public VmSingleDiskOperatorInterface {
public:
    VmRawSingleDiskOperator();
    ~VmRawSingleDiskOperator() override;

    int OpenVdisk(const std::string& path, int mode) override;
    int CloseVdisk() override;
    int GetVdiskMeta(int code, void* out) override;
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t cluster_num, int* type, uint64_t* offset,
                                          uint32_t* length) override;
    int GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) override;
    // A range that starts inside the image and runs past its end reads the bytes that exist
    // and zeros after them; one that starts at or after the end fails (89).
    int ReadRawData(uint32_t length, char* buffer, uint64_t offset) override;
    // A written range is data in the extent map from then on, also when the write failed.
    int WriteRawData(uint32_t length, const char* data, uint64_t offset) override;
    int FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) override;
    int GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types) override;
    int GetClusterTypeRuns(uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs) override;

    // Bytes read at once while typing data extents.
    static const uint32_t kTypingBatch = 4u << 20;

private:
    int GetClusterType(uint64_t offset, int* type);
    // The extent at offset (VmRawExtentMap::Lookup); a failure is logged under function.
    int Lookup(uint64_t offset, const char* function, bool* data, uint64_t* end);
    // Bytes [offset, offset + length) of the image (inside its size) into buffer: holes as
    // zeros, data extents read; the connector's or the extent lookup's code.
    int ReadExtents(uint32_t length, char* buffer, uint64_t offset);

    std::string image_path;
    int handle;
    uint64_t image_size;
    char* type_buffer;          // one cluster, reused by every typing read
    uint32_t type_buffer_size;
    VmRawExtentMap extents_;
    std::vector<char> batch_;   // the typing reads of data extents
    std::vector<VmClusterRun> range_runs_;  // scratch of GetClusterTypeRange
};

#endif
