#ifndef DISK_OPERATOR_ZSTACK_DISK_DRIVER_H
#define DISK_OPERATOR_ZSTACK_DISK_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_disk_chain.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_qcow2_util.h"
#include "zv_common/zv_mutex.h"

// Disks of ZStack clouds. On file storage (1 directory, 4 network) and shared-block LVM (7)
// every disk is a qcow2 image over its chain of external backing images, as the cloud's local
// storage lays them out: a root volume ("rootVolumes/acct-<uuid>/vol-<uuid>/") over snapshots
// and a template in the image cache ("imagecache/template/<uuid>/"), the names relative or
// absolute. On LVM each volume of the chain is activated shared before it is opened and given
// back after. A backup reads the top image over that chain in its present state; its changes
// are answered against a layer of the chain by its backing name as the child stores it. On
// Ceph (14) a disk is an RBD image read at the backup's snapshot, its changes answered against
// an earlier snapshot, with the cluster's files fetched from its monitors (see
// CheckAndDownloadCephConf). A recovery writes into the image or the image's head. Open mode
// 3 prepares the storage and opens nothing. Other storage types are refused at open (3297).
//
// Queries follow the cloud's own order: the bitmap and used queries check the backup open
// (3673) before their arguments (4), the cluster read its arguments first, the index items
// only their arguments; storage other than the served kinds answers 3825. Whole-disk
// bitmaps of qcow2 chains cover the virtual size rounded up to a whole GiB, the bits past the
// disk clear; RBD images have 1 MiB clusters and a header that rounds their size up to a GiB.
class ZStackDiskDriver : public VmDiskDriverInterface, private VmDiskChainLocator {
public:
    ZStackDiskDriver();

    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    // Releases whatever the open took, in any state (also after open mode 3).
    void CloseVirtualDisk() override;
    int GetDiskHeader(void* header) override;
    int GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) override;

    // Where the Ceph configuration and keyrings of each storage are kept, fetched from the
    // storage's monitors: <storage>_ceph.conf, <storage>_keyring<n>, <storage>.lock.
    static const char* const kCephConfDir;
    // Makes sure local copies of the configuration and keyrings of the open's storage exist:
    // earlier copies are reused (no SSH, no lock); otherwise, under the storage's lock file,
    // the monitors of the extra text are asked in turn over SSH (host keys checked) until
    // one gives its /etc/ceph/ceph.conf and every keyring whole; only then are its files
    // written. The fetch ends by a deadline (each monitor gets a share, connects included).
    // Fills ceph_files. 4 for a storage identity that cannot name a
    // file; 119 and 339 for extra text that is not the monitor list; 4366 for no monitor; else
    // the last monitor's failure (563 once the deadline has passed).
    int CheckAndDownloadCephConf();
    // The deadline of a whole fetch and of one monitor's part, in seconds (50 and 20 until set).
    static void SetCephFetchLimits(int fetch_seconds, int monitor_seconds);
    // True when earlier copies can be used (ceph_files set).
    bool CheckKeringAndConfExist();
    // Writes one fetched file whole (0600, temporary file, sync, rename) under
    // s_conf_file_lock: 0, 4 (empty path or content), 86, 88.
    static int SaveConfFile(std::string path, const std::string& content);

    const std::string& CephConfPath() const { return ceph_files.conf_path; }
    const std::vector<std::string>& CephKeyringPaths() const { return ceph_files.keyring_paths; }

protected:
    int InitStorageConnector();
    int OpenForBackup();
    int OpenForRecovery();
    int OpenExternalSnapshotDiskForQcow();
    // Activates (on LVM) and opens the top image in `mode`; the close gives back what it took.
    int OpenTopImage(int mode, const char* activation_failure);
    int OpenQcowBackupChains();
    int CloseQcowChains();
    // Makes the volume at path usable before an image opens it, and gives it back after.
    // Only shared-block LVM volumes need it; every other storage answers 0. Empty path: 4.
    int OpenControlLv(const std::string& path);
    int CloseControlLv(const std::string& path);

private:
    // What the storage rows give the open's storage.
    bool ServesQcowChain() const;
    bool ServesRbd() const;
    VmSingleDiskOperatorInterface* NewQcowOperator() const;
    // Connects ceph_client with the fetched files and sets up the RBD operator.
    int ConnectRbd();
    int RbdHeader(VmQCowHeader* header);
    std::string DiskText(const char* format) const;

    int Locate(const std::string& child_path, const std::string& name, std::string* open_path) override;
    int CreateOperator(int format, VmSingleDiskOperatorInterface** op) override;
    void Release(const std::string& open_path) override;
    int UnsupportedFormatCode() const override;

    VmCephClient ceph_client;
    VmCephClientFiles ceph_files;  // the keyrings tried in this order
    // Held while any driver of the process writes a fetched file.
    static ZvMutex s_conf_file_lock;

    bool ceph_connected_ = false;
    VmDiskChain chain_;
    bool top_volume_held_ = false;  // OpenControlLv succeeded for the top image
};

#endif
