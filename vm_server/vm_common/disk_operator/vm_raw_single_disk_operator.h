#ifndef DISK_OPERATOR_VM_RAW_SINGLE_DISK_OPERATOR_H
#define DISK_OPERATOR_VM_RAW_SINGLE_DISK_OPERATOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk_operator/vm_raw_extent_map.h"
#include "disk_operator/vm_single_disk_operator_interface.h"

class VmRbdReadAhead;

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
    // A backup open of a file reads the clusters of listed reads ahead on helper threads (the
    // cluster list, then the marks of the last whole typing after it) and answers reads and
    // lends bytes from what was read; holes are zeros without a read, and a failed read ahead
    // is read again alone, so answers, codes and log lines stay those of the reads alone.
    void WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) override;
    bool PeekMappedData(uint64_t offset, uint32_t len, const char** data) override;
    void ReleaseMappedData() override;

    // Bytes read at once while typing data extents.
    static const uint32_t kTypingBatch = 4u << 20;
    // Bytes of read-ahead windows one open holds at most (answers are sent from them).
    static const uint64_t kReadAheadBytes = 24u << 20;
    // Runs of data clusters a whole typing keeps for the read-ahead; past that it follows lists only.
    static const size_t kKeptRuns = 1u << 16;

private:
    int GetClusterType(uint64_t offset, int* type);
    // The extent at offset (VmRawExtentMap::Lookup); a failure is logged under function.
    int Lookup(uint64_t offset, const char* function, bool* data, uint64_t* end);
    // Bytes [offset, offset + length) of the image (inside its size) into buffer: holes as
    // zeros, data extents read; the connector's or the extent lookup's code.
    int ReadExtents(uint32_t length, char* buffer, uint64_t offset);
    // ReadRawData without the read-ahead.
    int ReadImage(uint32_t length, char* buffer, uint64_t offset);
    // The runs of the last whole typing's data clusters (cleared when they were too many).
    void KeepTyped(uint64_t first, uint64_t last, const std::vector<VmClusterRun>& runs, size_t own,
                   uint64_t inside);

    std::string image_path;
    int handle;
    uint64_t image_size;
    char* type_buffer;          // one cluster, reused by every typing read
    uint32_t type_buffer_size;
    VmRawExtentMap extents_;
    std::vector<char> batch_;   // the typing reads of data extents
    std::vector<VmClusterRun> range_runs_;  // scratch of GetClusterTypeRange
    class AheadImage;
    std::unique_ptr<AheadImage> image_;      // what ahead_ reads
    std::unique_ptr<VmRbdReadAhead> ahead_;  // backup opens of files
    bool listed_ = false;                    // a listed read is being answered
    std::vector<VmClusterRun> typed_;        // data runs of the last whole typing, for ahead_
    uint64_t typed_done_ = 0;                // clusters typed so far by the walk from the start
    uint64_t typed_count_ = 0;               // the clusters it covered once whole; 0: none kept
};

#endif
