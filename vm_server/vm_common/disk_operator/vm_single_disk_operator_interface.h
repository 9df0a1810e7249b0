#ifndef DISK_OPERATOR_VM_SINGLE_DISK_OPERATOR_INTERFACE_H
#define DISK_OPERATOR_VM_SINGLE_DISK_OPERATOR_INTERFACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "disk_operator/vm_storage_connector_interface.h"

class ZvBitmap;

// Codes of GetVdiskMeta; the comment names the type behind `out`.
enum VmDiskMetaCode {
    VM_DISK_META_UNUSED = 1,           // int
    VM_DISK_META_DISK_TYPE = 2,        // int, VmDiskType
    VM_DISK_META_IDENTITY = 3,         // std::string
    VM_DISK_META_VIRTUAL_SIZE = 4,     // uint64_t
    VM_DISK_META_CLUSTER_SIZE = 5,     // uint32_t
    VM_DISK_META_PHYSICAL_SIZE = 6,    // uint64_t, bytes
    VM_DISK_META_QCOW_HEADER = 1001,   // VmQCowHeader, host order
    VM_DISK_META_BACKING_IDENTITY = 1002,  // std::string
    VM_DISK_META_BACKING_TYPE = 1003,  // int, VmBackingDiskType
    VM_DISK_META_L1_TABLE = 1004,      // char*: receives a Malloc'ed copy, host order
};

// Codes of GetVdiskIndexMeta.
enum VmDiskIndexMetaCode {
    VM_DISK_INDEX_META_CLUSTER_USED = 1,        // in: uint64_t cluster; out: int 1 data / 2 none
    VM_DISK_INDEX_META_NOP = 1001,
    VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1 = 1002, // in: VmGetInternalSnapL1TableReq
    VM_DISK_INDEX_META_SNAPSHOT_CLUSTER = 1003, // in: VmGetInternalSnapDiffClusterTypeAndOffset,
                                                // out: VmInternalSnapClusterInfo
};

enum VmBackingDiskType {
    VM_BACKING_DISK_QCOW = 1,
    VM_BACKING_DISK_QCOW2 = 2,
    VM_BACKING_DISK_RAW = 3,
    VM_BACKING_DISK_NONE = 7,
};

enum VmClusterType {
    VM_CLUSTER_ZERO = 1,        // reads as zeros; nothing stored here
    VM_CLUSTER_NORMAL = 2,      // a whole cluster at a host offset of this image
    VM_CLUSTER_COMPRESSED = 3,  // a compressed run at a host offset (qcow2 only)
    VM_CLUSTER_NOT_HERE = 5,    // read it from the backing image (zeros when none)
    VM_CLUSTER_MIXED = 6,       // part zero, part not here (requested cluster spanning several)
};

// Clusters first .. first+count-1 that answer the same value (a VmClusterType, or a walk
// outcome): whole-disk walks pass runs, not one byte per cluster.
struct VmClusterRun {
    uint64_t first = 0;
    uint64_t count = 0;
    uint8_t value = 0;
};

// Appends clusters first .. first+count-1 answering value to *runs (nothing for count 0),
// joining the last run when it ends there with the same value and sits at index `from` or
// later: runs before `from` stay apart.
void VmAppendClusterRun(std::vector<VmClusterRun>* runs, size_t from, uint64_t first, uint64_t count, uint8_t value);

struct VmGetInternalSnapL1TableReq {
    std::string snapshot_name;
    std::string snapshot_id;
};

struct VmGetInternalSnapDiffClusterTypeAndOffset {
    std::string snapshot_name;
    std::string snapshot_id;
    uint64_t cluster_num;
};

struct VmInternalSnapClusterInfo {
    int32_t cluster_type;
    uint32_t length;
    uint64_t offset;
};

// The answers to GetVdiskMeta's plain codes that differ between image kinds.
struct VmDiskMetaFacts {
    int disk_type;                   // code 2
    const std::string* identity;     // code 3
    uint64_t virtual_size;           // code 4
    bool has_cluster_size;           // code 5, Init's cluster size; false: refused
    const uint64_t* physical_size;   // code 6; null: refused
};

// Access to ONE image of a backing chain. Calling order: Init, OpenVdisk (mode 1 backup,
// 3 recovery), queries and raw reads/writes, CloseVdisk, Destroy. Every operation answers a
// status code (0 success). The destructor is declared last, after every operation, so the
// operations keep their slots; it is virtual because drivers hold operators of several kinds
// in one chain map and delete them through this base.
class VmSingleDiskOperatorInterface {
public:
    VmSingleDiskOperatorInterface() : VmSingleDiskOperatorInterface("") {}
    // log_source: the place the base's own lines are logged under, the operator's file.
    explicit VmSingleDiskOperatorInterface(const char* log_source)
        : connector(nullptr), init_flag(false), cluster_size(0), is_open(false), log_source_(log_source) {}

    // Null connector: 4. May be called again; replaces both.
    virtual int Init(VmStorageConnectorInterface* connector, uint32_t cluster_size);
    virtual void Destroy();
    virtual int OpenVdisk(const std::string& identity, int mode) = 0;
    virtual int OpenSnapshotVdisk(const std::string& identity, int mode, const std::string& snapshot);
    virtual int GetCephDiffClusterType(const char* snapshot, uint64_t cluster_num, int* changed);
    virtual int CloseVdisk() = 0;
    virtual int GetVdiskMeta(int code, void* out) = 0;
    // By default every cluster is the image's own: code 1 answers 0 leaving out as it is,
    // any other code 3674 (null in or out: 4; then State).
    virtual int GetVdiskIndexMeta(int code, void* in, void* out);
    // Type (VmClusterType), host offset and stored length of one cluster of this image.
    virtual int GetVdiskClusterOffsetAndTypeByNum(uint64_t cluster_num, int* type, uint64_t* offset,
                                                  uint32_t* length) = 0;
    // By default the layer is the guest's disk: GetVdiskMappedData at n x cluster size (4 for
    // a cluster size of 0 or an offset that overflows).
    virtual int GetVdiskMappedClusterByNum(uint64_t cluster_num, uint32_t length, char* buffer);
    // By default the type GetVdiskClusterOffsetAndTypeByNum answers (null type: 4; then State).
    virtual int GetVdiskMappedClusterTypeByNum(uint64_t cluster_num, int* type);
    virtual int GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) = 0;
    // Exactly length bytes at an image byte offset, or a code.
    virtual int ReadRawData(uint32_t length, char* buffer, uint64_t offset) = 0;
    // ReadRawData in the background: 0, and done->Complete follows once with the read's code
    // (the buffer must stay until then); any other code: nothing started, done never told. By
    // default the read runs at once and done is told before the return.
    virtual int StartReadRawData(uint32_t length, char* buffer, uint64_t offset, VmReadCompletion* done);
    // The same whose bytes stay in the storage client's buffers, handed to done. 334 by default
    // and for a layer that cannot (nothing started): read into a buffer of your own then.
    virtual int StartReadHeld(uint32_t length, uint64_t offset, VmHeldReadCompletion* done);
    virtual int WriteRawData(uint32_t length, const char* data, uint64_t offset) = 0;
    virtual int GetCephDiffClusterBitmap(const char* snapshot, uint64_t start_cluster, ZvBitmap* bitmap,
                                         uint64_t* cluster_count);
    virtual int GetVdiskMappedClusterBitmapByNum(uint64_t start_cluster, ZvBitmap* bitmap,
                                                 uint64_t* cluster_count);
    // One of the two from cluster 0 (the diff form when snapshot is given) whose walk tells
    // found what it marks as it goes. By default found is never told.
    virtual int WalkClusterBitmap(const char* snapshot, ZvBitmap* bitmap, uint64_t* cluster_count,
                                  VmWalkObserver* found);
    virtual int GetCephRbdClusterFeatureByNum(uint64_t cluster_num, uint8_t* item);
    virtual int GetCephRbdDiffClusterFeatureByNum(const std::string& snapshot, uint64_t cluster_num,
                                                  uint8_t* item);
    virtual int GetCephRbdClustersFeaturesByStartClusterNum(uint64_t start_cluster, uint8_t* items,
                                                            uint64_t count);
    virtual int GetCephRbdDiffClustersFeaturesByStartClusterNum(const char* snapshot, uint64_t start_cluster,
                                                                uint8_t* items, uint64_t count);
    // How many leading bytes of that write WriteRawData stores, writing nothing: the
    // connector's FitWrite for the open image (a code when it cannot take the write). The
    // base, which has no image: all of them.
    virtual int FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored);
    // The types GetVdiskMappedClusterTypeByNum answers for clusters first .. first+count-1,
    // one byte each, and the same as runs of equal type appended to *runs in cluster order
    // (never joined to a run that was there before the call).
    // By default one question per cluster; operators that answer a range at once (qcow2 from
    // its tables, raw from its extents) override both.
    virtual int GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types);
    virtual int GetClusterTypeRuns(uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs);
    // A backup's listed read of count clusters of request_size bytes of this image comes next,
    // in this order (a read-ahead may follow it). Default: nothing.
    virtual void WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count);
    // Where the len bytes ReadRawData would write for offset already lie in memory the operator
    // holds: true and *data, valid until ReleaseMappedData, WillReadClusters or any other call
    // that reads, types, writes or closes. Default: false (nothing lent).
    virtual bool PeekMappedData(uint64_t offset, uint32_t len, const char** data);
    // What PeekMappedData lent may be reused. Default: nothing.
    virtual void ReleaseMappedData();
    virtual ~VmSingleDiskOperatorInterface() {}

protected:
    // 2 before Init, 3668 while no image is open, else 0: what each operation checks first.
    int State() const { return !init_flag ? 2 : (is_open ? 0 : 3668); }
    // What an open checks first: 2 before Init, 3667 while an image is open, 4 for no identity.
    int OpenChecks(const std::string& identity) const {
        return !init_flag ? 2 : (is_open ? 3667 : (identity.empty() ? 4 : 0));
    }
    // The size of the image just opened on handle. On failure (bad_size for a negative size)
    // the handle is closed again, as nothing else would ever close it; function names the
    // open in the log line.
    int SizeOfOpened(void* handle, int bad_size, const char* function, uint64_t* size);
    // The end of an open of a plain image, given the connector's open code: a failed open is
    // logged under function with the identity, else SizeOfOpened.
    int FinishOpen(int opened, const std::string& identity, void* handle, int bad_size, const char* function,
                   uint64_t* size);
    // GetVdiskMeta after its checks, for the plain codes: 1 answers 2; 2 to 6 from facts;
    // anything else, or a code facts leave out, 3674.
    int PlainMeta(int code, void* out, const VmDiskMetaFacts& facts) const;
    // GetVdiskMappedData of a layer that is the guest's disk, size bytes long: ReadRawData,
    // after refusing (4) a null buffer, no length or an offset past the size.
    int ReadMappedBytes(uint32_t length, char* buffer, uint64_t offset, uint64_t size);
    // WriteRawData straight through the connector on handle, after State.
    int WriteThrough(void* handle, uint32_t length, const char* data, uint64_t offset);

    VmStorageConnectorInterface* connector;
    bool init_flag;
    uint32_t cluster_size;
    bool is_open;

private:
    const char* log_source_;
};

// Destroys and deletes *op (made by new) and leaves it null; nothing for a null one.
template <class Operator>
void VmFreeOperator(Operator** op) {
    if (*op != nullptr) {
        (*op)->Destroy();
        delete *op;
        *op = nullptr;
    }
}

#endif
