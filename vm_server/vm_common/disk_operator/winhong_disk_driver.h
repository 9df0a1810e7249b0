#ifndef DISK_OPERATOR_WINHONG_DISK_DRIVER_H
#define DISK_OPERATOR_WINHONG_DISK_DRIVER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_ceph_storage_connector.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_disk_entry_points.h"
#include "disk_operator/vm_rbd_queries.h"
#include "disk_operator/vm_rbd_read_ahead.h"

// Disks of Winhong KVM clouds kept as single qcow2 image files (directory, network and file
// system storage; on network storage a path this host does not see is looked up under the
// lan-free root the open names). A backup opens the image at the internal snapshot the
// request names and reads that snapshot; changes are answered against another internal
// snapshot of the same image. There is no backing chain. A recovery writes into the image.
// Ceph RBD images (storage type 10) are opened at the backup's RBD snapshot, with the client
// files of "/etc/backup_system/ceph/winhong_kvm" (else "/etc/ceph"): every configuration with
// the keyrings of its cluster, tried in order.
//
// Every query tests the backup open first (3673), then its arguments (4, no log line), then
// picks the back end of the storage; index-item queries leave the open test to the back end.
class WinhongDiskDriver : public VmDiskDriverInterface {
public:
    WinhongDiskDriver();
    // Releases nothing: the owner calls CloseVirtualDisk first.
    ~WinhongDiskDriver() override;

    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;
    void WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) override;
    int WriteRawData(uint64_t offset, uint32_t len, const char* data) override;
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    void CloseVirtualDisk() override;
    int GetDiskHeader(void* header) override;
    VmDiskDriverCapabilities Capabilities() const override;
    int GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) override;
    int GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count) override;
    int GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                       uint64_t* bit_count) override;
    int GetDiffClusterBitByClusterNumArray(const std::string& diff_identity, const uint64_t* clusters, uint64_t count,
                                           ZvBitmap* bitmap, uint64_t* bit_count) override;
    int GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) override;
    int GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num, int32_t* used) override;
    int GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) override;
    int GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) override;
    uint32_t ClusterDataLength() override;
    int GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length) override;
    int GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) override;
    int GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                            uint64_t* item_count) override;
    int GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity, uint64_t cluster_num,
                                               uint8_t* item) override;
    int GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity, const uint64_t* clusters,
                                                uint64_t count, uint8_t** items, uint64_t* item_count) override;

protected:
    int InitStorageConnector();
    int OpenForBackup();
    int OpenForRecovery();
    // Finds the Ceph client files: ceph_conf_dir and ceph_conf_keyrings.
    int GetCephConnInfo();

    char* snapshot_l1_table;
    const std::string ceph_user;
    std::string ceph_conf_dir;
    VmCephStorageConnector ceph_connector;
    // Configurations in path order, each with its keyrings in name order.
    std::vector<VmCephClientFiles> ceph_conf_keyrings;

private:
    WinhongDiskDriver(const WinhongDiskDriver&) = delete;
    WinhongDiskDriver& operator=(const WinhongDiskDriver&) = delete;

    bool FileStorage() const;
    bool CephStorage() const;
    int InitCephOperator();
    // Opens the image file (1 read only, 3 for writing) at its lan-free path.
    int OpenImageFile(int mode);
    // 3201 for an open image that names a backing file (logged with its name), else 0.
    int RefuseBackingFile();
    // Sizes of a backup open of an image: the image's own cluster size, and the native one.
    int TakeClusterSizes();
    // The entry-point steps with this driver's rules; `file` serves image files, `rbd` RBD
    // images.
    int Serve(const char* function, VmDiskEntryKind kind, uint64_t value, bool arguments_ok,
              const std::function<int()>& file, const std::function<int()>& rbd);
    // The RBD back ends, logging their failures under `function`.
    VmRbdQueries Rbd(const char* function);
    // The read-ahead of backup opens at an RBD snapshot, else null.
    VmRbdReadAhead* RbdAhead();
    // Runs one RBD back end once the backup open is confirmed (3673 otherwise).
    int InCeph(const char* function, const std::function<int(VmRbdQueries&)>& query);
    int UsedOnRbd(int32_t* used);
    void ReportRbdFailure(const char* function, const VmRbdFailure& f);
    // The byte range and digest of RBD images: whole clusters through GetClusterDataByNum.
    int ReadRbdCluster(uint64_t cluster_num, char** data);
    int RbdMappedData(uint64_t offset, uint32_t len, char* buf);
    bool OpenForBackupOrLog(const char* function);

    // The image-file back ends: each tests the backup open and its arguments itself.
    int GetDiskBitmapInOther(ZvBitmap* bitmap, uint64_t* bit_count);
    int GetDiffDiskBitmapInOther(const std::string& diff, ZvBitmap* bitmap, uint64_t* bit_count);
    int GetClusterBitByClusterNumArrayInOther(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                              uint64_t* bit_count);
    int GetDiffClusterBitByClusterNumArrayInOther(const std::string& diff, const uint64_t* clusters, uint64_t count,
                                                  ZvBitmap* bitmap, uint64_t* bit_count);
    int GetClusterUsedByClusterNumInOther(uint64_t cluster_num, int32_t* used);
    int GetDiffClusterUsedByClusterNumInOther(const std::string& diff, uint64_t cluster_num, int32_t* used);
    int GetClusterDataByNumInOther(uint64_t cluster_num, char** data, uint32_t* length);
    int GetOneDiskClusterIndexInternalInOther(uint64_t cluster_num, uint8_t* item);
    int GetMutiDiskClusterIndexInternalInOther(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                               uint64_t* item_count);
    int GetOneDiffDiskClusterIndexInternalInOther(const std::string& diff, uint64_t cluster_num, uint8_t* item);
    int GetMutiDiffDiskClusterIndexInternalInOther(const std::string& diff, const uint64_t* clusters,
                                                   uint64_t count, uint8_t** items, uint64_t* item_count);
    int VirtualSize(uint64_t* size, const char* function);

    const char* ChainLogSource() const override;
    // An RBD image's bitmaps count its own size, not the virtual size rounded up to GiB.
    int BitmapDiskSize(uint64_t* size) override;
    // Changes against an internal snapshot, compared in the image's own clusters and answered
    // in native ones (a native cluster changed when any image cluster in it did).
    int BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters, uint64_t first,
                    uint64_t count, uint8_t* results, ChainLogKind kind) override;
    int SnapshotStatusOf(const std::string& diff, uint64_t native_cluster, uint8_t* result);

    uint32_t image_cluster_size_;
    uint64_t image_size_;
    VmRbdReadAhead rbd_ahead_;
};

#endif
