#ifndef DISK_OPERATOR_VM_OVIRT_DISK_DRIVER_H
#define DISK_OPERATOR_VM_OVIRT_DISK_DRIVER_H

#include <string>

#include "disk_operator/vm_disk_chain.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_common/zv_lv_activation_guard.h"

// Unused reference-count record of the LV lock files (the files stay empty).
struct OvirtRefcounterContent {};

// Disks that are chains of volumes: a qcow2 or raw top volume over qcow2/raw backing volumes,
// each a file on file storage or a logical volume on block storage. Backing names resolve
// beside the volume that names them (block storage: the volume of that name in the same
// volume-group folder). On the LV hypervisor types every volume's device node is made usable
// before it is opened (activated under a per-LV lock file) and let go after it is closed
// (deactivated when this service activated it and nothing else holds it open).
class VmOvirtDiskDriver : public VmDiskDriverInterface, private VmDiskChainLocator {
public:
    VmOvirtDiskDriver();

    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    void CloseVirtualDisk() override;
    int GetDiskHeader(void* header) override;

    int OpenForBackup();
    int OpenForRecovery();
    // The top volume alone, for reading; sets no open state (no open request reaches it).
    int OpenForRead();
    int OpenExternalSnapshotDisk();
    // Every backing volume below the top into chain_operators, keyed by the name its child
    // stores. Loops and chains deeper than VmDiskChain::kMaxDepth: 4; a backing format no
    // operator reads: 3671.
    int OpenBackupChains();
    int CloseChains();
    // The path of the backing volume `name` that the top volume names; 4 when there is none.
    int CreateParentDiskPath(const std::string& name, std::string* out);

    // ---- volume control (vm_ovirt_disk_driver_lv.cpp) ----
    // Makes the device node at path usable and holds an activation of it until the paired
    // CloseControlLv: 0, or a code (95 when the node stays missing).
    int OpenControlLv(const std::string& path);
    // Gives the activation back: an LV this service activated is deactivated when nobody holds
    // it open; one that was active before stays so.
    int CloseControlLv(const std::string& path);
    // The LV's lock file, locked exclusively; *fd -1 after a failed lock.
    int LockRefcount(const std::string& path, int* fd, int timeout_s);
    int UnlockRefcount(int fd);
    // Sets ovirt_version and is_ovirt_45 from the host's oVirt host package.
    int CheckIsOvirtAndVersion45();
    // The host's multipath device paths, comma-separated.
    int GetMapperList(std::string* out);
    int GetRefcounter(const std::string& path, bool flag, int* count);
    int PutRefcounter(const std::string& path, bool flag, int* count);
    int AdjustRefcounter(const std::string& path, int a, int b, int* count);
    int GetRefcountContent(const std::string& path, OvirtRefcounterContent* content);
    int SetRefcountContent(const std::string& path, const OvirtRefcounterContent& content);

    // Whether version (dotted numbers) is at least 4.5.0, compared number by number.
    static bool IsVersion45OrLater(const std::string& version);
    // The two --config texts, exactly as the hosts' tools expect them.
    static const char* const kLvmConfig45;
    static const char* const kLvmConfigOld;

    bool IsOvirt45() const { return is_ovirt_45; }
    const std::string& OvirtVersion() const { return ovirt_version; }

    // Test hooks: where lock files live, how long a lock is waited for, how long a node that
    // should appear is waited for (seconds).
    void SetLockDirForTest(const std::string& dir) { lock_dir_ = dir; }
    void SetLockTimeoutForTest(int seconds) { lock_timeout_s_ = seconds; }
    void SetNodeWaitForTest(int seconds) { node_wait_s_ = seconds; }

private:
    // Storage admission and Init of one volume's operator (top or backing column).
    int InitVolumeOperator(VmSingleDiskOperatorInterface* op, bool backing);
    // Opens the top volume in open_mode with its device node made usable (4, logged as id_text,
    // for no identity or no operator); function names the caller in the log, control_text the
    // activation failure's message.
    int OpenTopVolume(int open_mode, const char* id_text, const char* control_text, const char* function);
    void ReleaseTopVolume(bool opened);
    // The path of backing name `name` stored by the volume at child_path.
    int ParentPath(const std::string& child_path, const std::string& name, std::string* out);
    bool IsLvHypervisor() const;
    bool IsLvStorage() const;
    // The status and change options of the LVM commands.
    void BuildLvmOptions(std::string* status_options, std::string* change_options);
    bool NodeExists(const std::string& path) const;
    // The activation guard's policy for this host: its options, lock folder, waits and refreshes.
    ZvLvActivationPolicy LvPolicy();

    int Locate(const std::string& child_path, const std::string& name, std::string* open_path) override;
    int CreateOperator(int format, VmSingleDiskOperatorInterface** op) override;
    void Release(const std::string& open_path) override;
    int UnsupportedFormatCode() const override;

    bool is_ovirt_45 = false;
    std::string ovirt_version;
    std::string lock_dir_ = "/etc/backup_system/ovirt-lock/";
    int lock_timeout_s_ = 180;
    int node_wait_s_ = 5;
    VmDiskChain chain_;
};

#endif
