#ifndef DISK_OPERATOR_VM_OPENSTACK_DISK_DRIVER_H
#define DISK_OPERATOR_VM_OPENSTACK_DISK_DRIVER_H

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_storage_connector.h"
#include "disk_operator/vm_disk_driver_interface.h"

// Nova instance disks and Cinder volumes kept as Ceph RBD images: one image, no backing
// layer, opened at a snapshot for backup and read, at its head for recovery. The Ceph access
// arrives with each open as the OpenStack back-end JSON and is written out as client files
// before connecting. Allocation and changes come from RBD diffs (since creation, or since an
// older snapshot); discarded and zeroed ranges count as changed.
class VmOpenstackDiskDriver : public VmDiskDriverInterface {
public:
    VmOpenstackDiskDriver();
    ~VmOpenstackDiskDriver() override;

    VmDiskDriverCapabilities Capabilities() const override;
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    // The image close's code (a write that never reached the image) stays in GetCloseStatus.
    void CloseVirtualDisk() override;
    int GetDiskHeader(void* header) override;
    int GetExMetaInfo(int code, void* in, void* out) override;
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
    int GetSectorDataByNum(uint64_t sector_num, char** data, uint32_t* length) override;
    // Byte reads at or past the image end answer 4.
    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;
    // Queued asynchronously; once a queued write has failed every later write answers its code.
    int WriteRawData(uint64_t offset, uint32_t len, const char* data) override;
    int LunMap(const std::string& lun_name, int32_t storage_type, const std::string& conn_info,
               std::string* disk_path) override;
    int LunUnmap(const std::string& lun_name, int32_t storage_type, const std::string& conn_info) override;
    int GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) override;
    int GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                            uint64_t* item_count) override;
    int GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity, uint64_t cluster_num,
                                               uint8_t* item) override;
    int GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity, const uint64_t* clusters,
                                                uint64_t count, uint8_t** items, uint64_t* item_count) override;

    int InitStorageConnector();
    int OpenForRead();
    int OpenForBackup();
    int OpenForRecovery();
    // The Ceph client files of the back-end JSON; fills the user and both paths.
    int GetCephConnInfo();

private:
    VmOpenstackDiskDriver(const VmOpenstackDiskDriver&) = delete;
    VmOpenstackDiskDriver& operator=(const VmOpenstackDiskDriver&) = delete;

    const char* ChainLogSource() const override;
    // Opens the image at snapshot_id (empty: the head, for writing only).
    int OpenSnapshot(int mode, const char* empty_message, const char* function);

    // ---- block status ----
    // The image has no backing layer, so both sources are the image's own extents: what it
    // holds (diff null) or what changed since the older snapshot *diff. Clusters within a
    // window of each other cost one RBD diff walk together: a range is one walk, a list one
    // walk per window of its sorted numbers.
    int BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters, uint64_t first,
                    uint64_t count, uint8_t* results, ChainLogKind kind) override;
    // One diff walk over clusters start .. start+count-1: the outcome of each into results.
    int ExtentStatus(const std::string* diff, uint64_t start, uint64_t count, uint8_t* results);
    // The whole-disk bitmap (diff null: allocation) after the platform's checks; its marks
    // are kept for the data reads.
    int WholeBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count, const char* function);
    // A backup reads the clusters its last bitmap marked, in order: a read of a marked
    // cluster reads the marked clusters after it as one window, which serves them next, and
    // the next eight windows are read meanwhile (the open is a snapshot: no window goes
    // stale). The first len bytes of the cluster (len <= a cluster) go to out; *served
    // false: the cluster is read alone.
    struct ReadWindow {
        std::vector<char> bytes;
        uint64_t first = 0;
        uint64_t count = 0;
        std::future<int> read;  // valid while a read ahead fills it
    };
    int WindowRead(uint64_t cluster_num, uint32_t len, char* out, bool* served);
    int ReadOneCluster(uint64_t cluster_num, char* buffer);
    bool PlanWindow(uint64_t from, ReadWindow* w) const;
    int FillWindow(ReadWindow* w);
    void TopUpAhead();
    // Waits for every read ahead and forgets their windows.
    void DropAhead();
    void ForgetReadWindow();
    std::vector<bool> marked_;
    ReadWindow window_;
    std::deque<ReadWindow> ahead_;

    VmCephStorageConnector _ceph_storage_connector;
    std::string _ceph_user;
    std::string _ceph_conf_path;
    std::string _ceph_keyring_path;
};

#endif
