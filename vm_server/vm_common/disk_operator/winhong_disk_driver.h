#ifndef DISK_OPERATOR_WINHONG_DISK_DRIVER_H
#define DISK_OPERATOR_WINHONG_DISK_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_rbd_queries.h"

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

    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    void CloseVirtualDisk() override;
    int GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) override;

protected:
    int InitStorageConnector();
    int OpenForBackup();
    int OpenForRecovery();
    // Finds the Ceph client files: ceph_conf_dir and ceph_conf_keyrings.
    int GetCephConnInfo();

    char* snapshot_l1_table = nullptr;
    VmCephClient ceph_client;
    std::string ceph_conf_dir;
    // Configurations in path order, each with its keyrings in name order.
    std::vector<VmCephClientFiles> ceph_conf_keyrings;

private:
    // What the storage rows give the open's storage.
    bool FileStorage() const;
    bool CephStorage() const;
    int InitCephOperator();
    // Opens the image file (1 read only, 3 for writing) at its lan-free path.
    int OpenImageFile(int mode);
    // 3201 for an open image that names a backing file (logged with its name), else 0.
    int RefuseBackingFile();
    // Sizes of a backup open of an image: the image's own cluster size, and the native one.
    int TakeClusterSizes();
    // The driver's line for a failure of the RBD back end of the query `function`.
    void ReportRbdFailure(const char* function, const VmRbdFailure& f);
    // The byte range of RBD images, cut from their clusters (WholeClusterBytes).
    int RbdMappedData(uint64_t offset, uint32_t len, char* buf);
    // Changes against an internal snapshot, compared in the image's own clusters and answered
    // in native ones (a native cluster changed when any image cluster in it did).
    int BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters, uint64_t first,
                    uint64_t count, uint8_t* results, ChainLogKind kind) override;
    int SnapshotStatusOf(const std::string& diff, uint64_t native_cluster, uint8_t* result);

    uint32_t image_cluster_size_ = 0;
    uint64_t image_size_ = 0;
};

#endif
