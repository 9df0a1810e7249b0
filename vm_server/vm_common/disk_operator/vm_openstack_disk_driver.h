#ifndef DISK_OPERATOR_VM_OPENSTACK_DISK_DRIVER_H
#define DISK_OPERATOR_VM_OPENSTACK_DISK_DRIVER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_storage_connector.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_storage/zv_storage_controller.h"

struct KvmVmDisk;
struct RawBlockStorage;
class ZvStorageUtil;

// Nova instance disks and Cinder volumes kept as Ceph RBD images: one image, no backing
// layer, opened at a snapshot for backup and read, at its head for recovery. The Ceph access
// arrives with each open as the OpenStack back-end JSON and is written out as client files
// before connecting. Allocation and changes come from RBD diffs (since creation, or since an
// older snapshot); discarded and zeroed ranges count as changed. Its back end (image status)
// reads each cluster by type and place, with the base's RBD read-ahead; byte reads at or past
// the image end answer 4.
class VmOpenstackDiskDriver : public VmDiskDriverInterface {
public:
    VmOpenstackDiskDriver();
    ~VmOpenstackDiskDriver() override;

    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    // The image close's code (a write that never reached the image) stays in GetCloseStatus.
    void CloseVirtualDisk() override;
    int GetDiskHeader(void* header) override;

    int InitStorageConnector();
    int OpenForRead();
    int OpenForBackup();
    int OpenForRecovery();
    // The Ceph client files of the back-end JSON; fills the user and both paths.
    int GetCephConnInfo();

    // ---- SAN and NetApp LUN mapping ----
    // Attach a Cinder volume of a SAN array to this host as a block device, and detach it. No
    // request reaches them and they use no member of the driver. Map and unmap steps of all
    // processes are serialised by the host's LUN lock file. A LUN name that is empty or starts
    // with "-" is refused with 4 before anything runs. 0, or the failing step's code.

    // Through the caller's controller (Init'ed here, Destroy'ed on every path after that). The
    // device is looked up by the LUN's serial in up to six rescan passes; an unmap is tried up
    // to eleven times and then removes the LUN's devices from the host.
    int StorageMapDisk(const std::string& lun_name, bool is_snapshot, ZvConnParam& param,
                       ZvStorageController* controller, std::string* disk_path);
    int StorageUnMapDisk(const std::string& lun_name, bool is_snapshot, ZvConnParam& param,
                         ZvStorageController* controller);
    // Up to six maps, each failed one followed by an unmap and a 10-s pause.
    int RetryStorageDisk(const std::string& lun_name, bool is_snapshot, ZvConnParam& param,
                         ZvStorageController* controller, std::string* disk_path);

    // Through the install path's netapp_server tool, whose first argument is the Base64 text of
    // the back end's NetApp JSON (never logged).
    int GetNetappConnInfo(const std::string& backend_json, std::string* encoded);
    int NetappMapDisk(const std::string& lun_name, const std::string& backend_json, std::string* disk_path);
    int NetappUnmapDisk(const std::string& lun_name, const std::string& backend_json);
    int RetryNetappDisk(const std::string& lun_name, const std::string& backend_json, std::string* disk_path);

    // The array parameters of a back end; another vendor or JSON that does not parse leaves the
    // vendor's fields empty but the ports ("3260", "22"). Always 0 (4 for a null output).
    int GetInspurInitInfo(const std::string& backend_json, ZvConnParam* param);
    // Snapshot when the name holds "snapshot"; the name loses every "snapshot", "volume" and "-".
    int GetPromiseInitInfo(const std::string& backend_json, ZvConnParam* param, bool* is_snapshot,
                           std::string& lun_name);
    // Snapshot when the name does not hold "volume"; the name is kept.
    int GetHpeInitInfo(const std::string& backend_json, ZvConnParam* param, bool* is_snapshot,
                       const std::string& lun_name);
    // The name loses every "snapshot" and "volume" and gets "openstack" in front.
    int GetXskyCephInitInfo(const std::string& backend_json, ZvConnParam* param, std::string& lun_name);

protected:
    // The pauses of the LUN mapping, and the host storage steps with their own waits; a derived
    // class may run them on a clock of its own.
    virtual void LunMapSleep(unsigned int seconds);
    virtual ZvStorageUtil* LunMapStorageUtil();

private:
    // Opens the image at snapshot_id (empty: the head, for writing only).
    int OpenSnapshot(int mode, const char* empty_message, const char* function);

    // ---- block status ----
    // The image has no backing layer: every query asks kSnapshotStatus (the base's chain
    // walk would read no layer), answered from the image's own extents: what it holds
    // (diff null) or what changed since the older snapshot *diff. Clusters within a
    // window of each other cost one RBD diff walk together: a range is one walk, a list one
    // walk per window of its sorted numbers.
    int BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters, uint64_t first,
                    uint64_t count, uint8_t* results, ChainLogKind kind) override;
    // One diff walk over clusters start .. start+count-1: the outcome of each into results.
    int ExtentStatus(const std::string* diff, uint64_t start, uint64_t count, uint8_t* results);

    // ---- steps shared by the LUN mapping operations ----
    static bool LunNameIsValid(const std::string& lun_name, const char* function);
    // The serial without its line end; false (logged, code 1) for an empty or multi-line one.
    static bool CleanLunSerial(std::string* serial, const char* function);
    static KvmVmDisk BackendDisk(const std::string& backend_json);
    // The first steps of a map or unmap: the argument checks, the LUN's serial and the LUN lock
    // (*fd). On failure nothing is held (a controller is Destroy'ed again).
    int BeginControllerWork(ZvStorageUtil* util, ZvStorageController* controller, ZvConnParam& param,
                            const std::string& lun_name, bool is_snapshot, std::string* serial, int* fd,
                            const char* function);
    int BeginNetappWork(ZvStorageUtil* util, const std::string& lun_name, const std::string& backend_json,
                        std::vector<std::string>* tool, std::string* serial, int* fd, const char* function);
    // Logs the LUN's serial and takes the LUN lock.
    static int TakeLunLock(ZvStorageUtil* util, const std::string& lun_name, const std::string& serial, int* fd,
                           const char* function);
    // Up to six passes of rescan and lookup by serial.
    int FindLunDevice(ZvStorageUtil* util, const std::string& serial, bool iscsi, const std::string& portal,
                      const std::string& iqn, const std::string& port, std::string* disk_path,
                      const char* function);
    // Takes the LUN's devices off the host after an unmap.
    int RemoveLunDevices(ZvStorageUtil* util, const std::string& serial,
                         const std::vector<RawBlockStorage>& inventory, bool iscsi, const char* function);
    // Up to six maps, each failed one but the last followed by the warning, an unmap and 10 s.
    int RetryLunMap(const std::function<int()>& map, const std::function<void()>& unmap, const char* warning,
                    const char* function);
    // Releases the LUN lock: the step result when it failed, else the release's code.
    static int ReleaseLunLock(ZvStorageUtil* util, int fd, int result, const char* function);

    VmCephStorageConnector _ceph_storage_connector;
    std::string _ceph_user;
    std::string _ceph_conf_path;
    std::string _ceph_keyring_path;
};

#endif
