#ifndef DISK_OPERATOR_VM_CEPH_SINGLE_DISK_OPERATOR_H
#define DISK_OPERATOR_VM_CEPH_SINGLE_DISK_OPERATOR_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_single_disk_operator_interface.h"
#include "zv_storage/zv_ceph_controller.h"

// One RBD image, at its head or at a snapshot, through the Ceph connector. Allocation and
// changes are answered from RBD diffs: since the image was created, or since an older
// snapshot. A cluster whose data was discarded or zeroed since that snapshot counts as
// changed. Cluster operations look only at the bytes up to the image size.
class VmCephSingleDiskOperator : public VmSingleDiskOperatorInterface {
public:
    VmCephSingleDiskOperator();
    ~VmCephSingleDiskOperator() override;

    int OpenVdisk(const std::string& identity, int mode) override;
    int OpenSnapshotVdisk(const std::string& identity, int mode, const std::string& snapshot) override;
    int GetCephDiffClusterType(const char* snapshot, uint64_t cluster_num, int* type) override;
    // Answers the connector's close code: a recovery whose writes failed is never reported
    // as complete.
    int CloseVdisk() override;
    int GetVdiskMeta(int code, void* out) override;
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t cluster_num, int* type, uint64_t* offset,
                                          uint32_t* length) override;
    int GetVdiskMappedClusterTypeByNum(uint64_t cluster_num, int* type) override;
    int GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) override;
    // Zero-filled first; the bytes up to the image size are read, the rest stays zeros.
    int ReadRawData(uint32_t length, char* buffer, uint64_t offset) override;
    // The same zeros and bytes through one asynchronous librbd read.
    int StartReadRawData(uint32_t length, char* buffer, uint64_t offset, VmReadCompletion* done) override;
    // Bytes wholly inside the image, in librbd's own buffers (else 334).
    int StartReadHeld(uint32_t length, uint64_t offset, VmHeldReadCompletion* done) override;
    int WriteRawData(uint32_t length, const char* data, uint64_t offset) override;
    int FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) override;
    int GetCephDiffClusterBitmap(const char* snapshot, uint64_t start_cluster, ZvBitmap* bitmap,
                                 uint64_t* cluster_count) override;
    int GetVdiskMappedClusterBitmapByNum(uint64_t start_cluster, ZvBitmap* bitmap,
                                         uint64_t* cluster_count) override;
    int WalkClusterBitmap(const char* snapshot, ZvBitmap* bitmap, uint64_t* cluster_count,
                          VmWalkObserver* found) override;
    int GetCephRbdClusterFeatureByNum(uint64_t cluster_num, uint8_t* item) override;
    int GetCephRbdDiffClusterFeatureByNum(const std::string& snapshot, uint64_t cluster_num,
                                          uint8_t* item) override;
    int GetCephRbdClustersFeaturesByStartClusterNum(uint64_t start_cluster, uint8_t* items,
                                                    uint64_t count) override;
    int GetCephRbdDiffClustersFeaturesByStartClusterNum(const char* snapshot, uint64_t start_cluster,
                                                        uint8_t* items, uint64_t count) override;

private:
    int Open(const std::string& identity, int mode, const std::string* snapshot);
    // The byte range of clusters [start, start + count) cut at the image size; false when it
    // starts at or past the end. A count that overflows is cut the same way.
    bool Range(uint64_t start, uint64_t count, uint64_t* offset, uint64_t* length) const;
    // The checks before a query over clusters [start, start + count): State's answer, 4 for a
    // cluster size of 0 (or, when narrow, one past int32), else 0 with *on_image false when the
    // range holds nothing of the image.
    int Span(uint64_t start, uint64_t count, bool narrow, uint64_t* offset, uint64_t* length, bool* on_image) const;
    // Span's checks, then walk(offset, length) over the range when it holds some of the image.
    template <typename Walk>
    int OnSpan(uint64_t start, uint64_t count, bool narrow, Walk walk);
    // OnSpan (narrow) of a walk that answers through an iterator argument: arg, its base offset
    // set to the range's, goes to walk(offset, length, &arg).
    template <typename Arg, typename Walk>
    int OnSpanArg(uint64_t start, uint64_t count, Arg arg, Walk walk);
    // One cluster's allocation (changed since snapshot when one is given); a failed query is
    // logged under function and sets *queried.
    int ClusterType(const char* snapshot, uint64_t cluster_num, int* type, const char* function, bool* queried);
    int Bitmap(const char* snapshot, uint64_t start_cluster, ZvBitmap* bitmap, uint64_t* cluster_count,
               VmWalkObserver* found = nullptr);
    int Feature(const char* snapshot, uint64_t cluster_num, uint8_t* item);
    int Features(const char* snapshot, uint64_t start_cluster, uint8_t* items, uint64_t count);

    std::string image_identity;
    VmCephRbdHandle handle;
    uint64_t image_size;
};

#endif
