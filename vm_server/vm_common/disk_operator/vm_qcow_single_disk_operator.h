#ifndef DISK_OPERATOR_VM_QCOW_SINGLE_DISK_OPERATOR_H
#define DISK_OPERATOR_VM_QCOW_SINGLE_DISK_OPERATOR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_single_disk_operator_interface.h"

// The 40-byte fixed part of a snapshot table entry (big-endian in the file, host order here).
// Extra data, the id text, the name text and padding to 8 bytes follow it. Its fields lie at
// their natural alignment, so it needs no packing.
struct VmQCowSnapshotHeader {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    uint16_t id_str_size;
    uint16_t name_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
    uint32_t vm_state_size;
    uint32_t extra_data_size;
};
static_assert(sizeof(VmQCowSnapshotHeader) == 40, "snapshot entry fixed part is 40 bytes");
static_assert(offsetof(VmQCowSnapshotHeader, vm_clock_nsec) == 24 && offsetof(VmQCowSnapshotHeader, extra_data_size) == 36,
              "snapshot entry fields at their file offsets");

// One qcow2 image (versions 2 and 3) through a file connector. Opened for backup (mode 1)
// it loads and validates the header, the backing name and format and the L1 table, and
// answers for any cluster where its data lies: whole, compressed, zero or not in this
// image. Opened any other way (recovery, mode 3) it only moves raw bytes.
class VmQcowSingleDiskOperator : public VmSingleDiskOperatorInterface {
public:
    VmQcowSingleDiskOperator();
    ~VmQcowSingleDiskOperator() override;

    int OpenVdisk(const std::string& identity, int mode) override;
    // Releases every table and cache and closes the handle; answers the connector's close
    // code, so a recovery whose data did not reach the disk is not reported as saved.
    int CloseVdisk() override;
    int GetVdiskMeta(int code, void* out) override;
    int GetVdiskIndexMeta(int code, void* in, void* out) override;
    // Beyond the L1 table, an empty L1 entry or past the virtual size: type 5, offset all ones,
    // length 0.
    // Normal: offset and cluster_size. Compressed: the run's host offset and byte length.
    // Zero and not-here: offset all ones, length 0. A misaligned L2 table or data cluster: 3191.
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t cluster_num, int* type, uint64_t* offset,
                                          uint32_t* length) override;
    int GetVdiskMappedClusterByNum(uint64_t cluster_num, uint32_t length, char* buffer) override;
    int GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) override;
    int ReadRawData(uint32_t length, char* buffer, uint64_t offset) override;
    int WriteRawData(uint32_t length, const char* data, uint64_t offset) override;
    int FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) override;

    // The format the image names for its backing file (its backing-format extension), empty
    // when it names none. The chain builder opens the backing image in this format; meta 1003
    // is the probe's answer for images that name none.
    const std::string& BackingFormatName() const { return backing_format; }
    // For drivers that locate backing files by their platform's rules, not beside the image:
    // a named "qcow2" is then taken as stated instead of being checked at the file.
    void TrustNamedBackingFormat() { trust_named_format_ = true; }

    // The L2 entry type rules of the format: compressed, then zero, then allocated.
    static int GetClusterType(uint64_t entry);
    // Whether an entry of this type may not appear in this image (zero entries before version
    // 3): logged for cluster n when so, and every look-up answers 3191 for it.
    bool ZeroInVersion2(int type, uint64_t n) const;

    // ---- internal snapshots ----
    // The first snapshot table entry matching name and id (either may be empty, not both):
    // 0 and its fixed part; 3669 when none matches; 3670 for a name or id over 4096 bytes;
    // 3194 for a table that leaves the file.
    int QueryInternalSnapshot(const std::string& name, const std::string& id, VmQCowSnapshotHeader* entry);
    // The types GetVdiskClusterOffsetAndTypeByNum answers for clusters first .. first+count-1
    // (in the active table), one byte each, reading every L2 table once: for whole-disk walks.
    int GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types) override;
    // The same as runs of equal type, in cluster order, appended to *runs: an empty L1 entry
    // is one run, an L2 table costs one read and one pass over its entries.
    int GetClusterTypeRuns(uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs) override;
    // ---- end internal snapshots ----

private:
    // The walk under GetClusterTypeRange and GetClusterTypeRuns: sink(n, len, type) for each
    // run of equal type, in order.
    template <typename Sink>
    int ForEachTypeRun(uint64_t first, uint64_t count, Sink sink);

    bool trust_named_format_ = false;
    int LoadQcowHeader();
    int LoadBackingFormat(uint64_t first_extension_offset);
    int ValidateTableExtents(int64_t file_size);
    int ValidateExtensions(uint64_t first_extension, uint64_t file_size);
    // Why the bitmaps extension at `at` is refused, or null.
    const char* BitmapsExtensionError(uint64_t at, uint32_t len, uint64_t file_size);
    int ValidateSnapshotTable(uint64_t file_size);
    int LoadQcowL1Table(uint64_t offset, uint32_t count, uint64_t** table);
    int GetL2EntryByClusterNum(uint64_t cluster_num, uint64_t* entry);
    // GetL2EntryByClusterNum for cluster n of the table at L1 entry i (present), after
    // refusing a misaligned table (3191); function names the caller in the log lines.
    int CheckedL2Entry(uint64_t i, uint64_t n, const char* function, uint64_t* entry);
    int GetClusterTypeByNum(uint64_t cluster_num, int* type);
    void ReleaseTables();
    std::string ResolveBackingPath() const;
    bool BackingHasQcowMagic() const;
    // Clusters that hold part of the virtual size, the partial last one included.
    uint64_t ClusterCount() const;
    int LoadSnapshotL1Table(const VmQCowSnapshotHeader& entry, uint64_t** table);
    int LoadQcowInternalL1Table(const std::string& name, const std::string& id);
    int GetDiffSnapshotClusterTypeAndOffsetByNum(const std::string& name, const std::string& id, uint64_t n,
                                                 int* type, uint64_t* offset, uint32_t* length);

    std::string disk_identity;
    std::string backing_identity;
    std::string backing_format;
    int backing_type;
    int handle;
    uint64_t* current_l1;
    uint32_t current_l1_bytes;
    uint64_t* snapshot_l1;
    uint32_t snapshot_l1_bytes;
    uint64_t* active_l1;
    uint32_t active_l1_bytes;
    VmQCowHeader header;
    uint64_t* diff_l1;
    uint32_t diff_l1_bytes;
    std::string diff_snapshot_name;
    std::string diff_snapshot_id;
    char* l2_cache;
    uint64_t* l2_cache_l1;
    int64_t l2_cache_index;
    char* diff_l2_cache;
    int64_t diff_l2_cache_index;
};

#endif
