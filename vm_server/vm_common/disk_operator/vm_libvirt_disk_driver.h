#ifndef DISK_OPERATOR_VM_LIBVIRT_DISK_DRIVER_H
#define DISK_OPERATOR_VM_LIBVIRT_DISK_DRIVER_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_disk_chain.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_qcow2_util.h"

// The disks of KVM hosts kept as qcow2 image files, each possibly over a chain of qcow2
// backing files. Opened for backup either at an internal snapshot of the top image or in
// its current state over the whole backing chain (external snapshots), or for recovery
// (raw writes into the top image). Image paths are mapped to the paths this host reaches
// them by (lan-free roots, NFS mounts); relative backing names resolve beside the image
// that names them.
class VmLibvirtDiskDriver : public VmDiskDriverInterface, private VmDiskChainLocator {
public:
    VmLibvirtDiskDriver();

    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override;
    void CloseVirtualDisk() override;
    int GetDiskHeader(void* header) override;

    // The driver's own operations, in this order.
    virtual int OpenForRead();
    virtual int OpenForBackup();
    virtual int OpenForRecovery();
    virtual int OpenInternalSnapshotDisk();
    virtual int CloseDisk();
    virtual int OpenExternalSnapshotDisk();
    // Every backing image below the top into chain_operators, keyed by the name its child
    // stores, each in the format its child names (raw layers end the chain). A chain that
    // names an image twice or is deeper than kMaxChainDepth: 4.
    virtual int OpenBackupChains();
    virtual int CloseChains();
    // Changed-cluster queries against an internal snapshot or the diff volume of an overlay
    // chain (vm_libvirt_disk_driver_diff.cpp). Zeroed, discarded or unmapped clusters count
    // as changed.
    virtual int GetInternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int GetExternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int GetInternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                   const uint64_t* clusters, uint64_t count,
                                                                   ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int GetExternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                   const uint64_t* clusters, uint64_t count,
                                                                   ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int GetInternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                              int32_t* used);
    virtual int GetExternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                                              int32_t* used);
    // The path this host opens for an image path: 4 for an empty path or a null out.
    virtual int CreateLanfreePath(const std::string& path, std::string* out);
    virtual int GetOneInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity, uint64_t cluster_num,
                                                               uint8_t* item);
    virtual int GetOneExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity, uint64_t cluster_num,
                                                               uint8_t* item);
    virtual int GetMutiInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                const uint64_t* clusters, uint64_t count,
                                                                uint8_t** items, uint64_t* item_count);
    virtual int GetMutiExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                const uint64_t* clusters, uint64_t count,
                                                                uint8_t** items, uint64_t* item_count);

    static const size_t kMaxChainDepth = VmDiskChain::kMaxDepth;

protected:
    VmQCowHeader top_header{};
    uint64_t* l1_table = nullptr;

private:
    // Storage admission and operator initialisation of one image open; extra_hypervisor2 is
    // 0 when the operation admits one extra hypervisor type only.
    int InitImageOperator(VmSingleDiskOperatorInterface* op, int32_t extra_hypervisor1, int32_t extra_hypervisor2,
                          uint32_t cluster_size);
    void DestroyTopOperator();
    // Opens the top image named by the open parameters; function names the caller in the log.
    int OpenTopImage(int32_t extra_hypervisor2, int open_mode, const char* function);
    // Reads the top image's header; on failure the top operator is released.
    int LoadTopHeader(const char* function);
    // The backup open over a snapshot of the kind the open names (internal or external), its
    // lines logged under function.
    int OpenSnapshotDisk(bool internal, const char* function);
    // Backing images are plain paths, mapped to where this host reaches them.
    int Locate(const std::string& child_path, const std::string& name, std::string* open_path) override;
    int CreateOperator(int format, VmSingleDiskOperatorInterface** op) override;

    std::string top_path_;  // where the top image was opened
    VmDiskChain chain_;
};

#endif
