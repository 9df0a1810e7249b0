#ifndef DISK_OPERATOR_VM_DISK_DRIVER_INTERFACE_H
#define DISK_OPERATOR_VM_DISK_DRIVER_INTERFACE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_backend.h"
#include "disk_operator/vm_disk_chain_reader.h"
#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_entry_points.h"
#include "disk_operator/vm_disk_open_params.h"
#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_rbd_queries.h"
#include "disk_operator/vm_rbd_read_ahead.h"
#include "disk_operator/vm_single_disk_operator_interface.h"
#include "zv_module/vm/vm_kvm_raw_data_item.h"

class ZvBitmap;
class VmDiskChain;
class VmDiskChainLocator;

// One cluster's data; `data` is the producer's ZvUtil::Malloc block, freed by the consumer.
struct KvmClusterIoVectorItem {
    uint64_t cluster_num = 0;
    uint32_t data_len = 0;
    char* data = nullptr;
};

struct KvmClusterMd5IoVectorItem {
    uint64_t cluster_num = 0;
    std::string md5;  // 32 lower-case hex digits
};


// One cluster at a requested size; flags bit 0 = all zero (then data is null).
struct VmClusterIoVectorItemV3 {
    uint64_t cluster_num = 0;
    uint32_t data_len = 0;
    uint32_t flags = 0;
    uint64_t reserved = 0;
    char* data = nullptr;
};

class ZvDiskDriverInterface {
public:
    ZvDiskDriverInterface() {}
    virtual ~ZvDiskDriverInterface() {}
    // Fills buf with len bytes of the virtual disk from offset (zeros where no layer holds data).
    virtual int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) = 0;
    // Writes len bytes into the open image at offset (recovery).
    virtual int WriteRawData(uint64_t offset, uint32_t len, const char* data) = 0;
};

// Bits of a whole-disk bitmap padded to whole GiB: `size` bytes rounded up to a whole GiB, in
// clusters of `cluster_size`. 0 for a size or cluster size of 0.
uint64_t VmPaddedBitCount(uint64_t size, uint32_t cluster_size);

// Base of every platform disk driver. The disk RPC server holds one per connection and uses
// the disk only through these operations, in this order. Every int result is a status code
// (0 success); yes/no answers are 1 and 2. Used by one thread; nothing is locked.
//
// Contracts, as each operation below states in its line: a query answers only for a disk
// open for backup (else the platform's open-mode code, 3673 unless it says otherwise); a
// missing argument is 4; a failure of the storage is returned as its code with nothing
// answered (no partial bitmap, list or buffer is handed back); "diff" names the earlier point
// a change is measured against (a backing name, a snapshot), and a cluster counts changed
// when its data may differ from that point (zeroed and discarded ones included).
//
// Chain reads: the driver keeps the top image's operator in current_operator and one
// operator per backing layer in chain_operators, keyed by the backing identity exactly as
// the child image stores it, and sets min_chain_cluster_size. The base's chain reader
// (VmDiskChainReader over ChainLayers()) then gives the guest's view of any cluster or byte
// range, and the walker its block status; drivers call the forms below rather than walking
// layers themselves.
//
// Query operations written once: a driver that names its entry rules (entry_rules_) has every
// bitmap, used-flag, cluster-data and index-item query answered here: the arguments and the
// backup open checked in the rules' order, then the back end (VmDiskBackend) that the rules'
// storage rows give the open's storage: the chain forms below, a raw volume whose every
// cluster is data, an RBD image, a bitmap volume; then one failure line. Without rules those
// operations answer 3146.
//
// How a chain driver is built (VmLibvirtDiskDriver is the worked example):
//  1. Open: open the top image's operator, then VmDiskChain::Build with a VmDiskChainLocator
//     that says where a backing name lives on the platform (a path, an LV to activate under
//     a lock, a block-store volume) and gives an admitted operator per format; Build fills
//     chain_operators and the typed layer facts. Close with VmDiskChain::Close.
//  2. Queries: the rules name the platform's checks (order, codes, log texts) and, in their
//     storage rows, the back end of each storage; the query operations above check and then
//     ask that back end (the chain's answers through the forms ChainDiskBitmap ...
//     ChainMappedData). Changes the chain cannot show (internal snapshots, RBD diffs) come
//     from a BlockStatus override for kSnapshotStatus; the requested-size forms above the
//     native ones are inherited. A driver whose queries test only the open, with a code per
//     query, names those codes in its rules' chain_queries and writes no query.
//  3. Declare what else it serves in Capabilities(); undeclared operations answer 3146 here.
//  4. Add its rows (hypervisor type, predicate, constructor) to KvmDiskDriverRegistry.
//  5. Add a fixture (how its platform lays out a qemu-made chain, opens it and routes its
//     images through another connector) to tests/.../vm_disk_driver_conformance_test.cpp.
class VmDiskDriverInterface : public ZvDiskDriverInterface {
public:
    VmDiskDriverInterface();
    // Releases no operator: callers run CloseVirtualDisk first.
    ~VmDiskDriverInterface() override;
    // A driver owns its operators and connections: no driver is copied.
    VmDiskDriverInterface(const VmDiskDriverInterface&) = delete;
    VmDiskDriverInterface& operator=(const VmDiskDriverInterface&) = delete;

    // Releases what Init-like set-up took; the base holds nothing.
    virtual void Destroy();
    // What this driver serves: what its rules declare; the base alone declares nothing.
    virtual VmDiskDriverCapabilities Capabilities() const;
    // Copies params into open_params first, opens the operators, sets native_cluster_size,
    // min_chain_cluster_size and open_state.
    virtual int OpenVirtualDisk(const VmDiskDriverOpenParams& params) = 0;
    // How the disk is reached; 0 (local) unless the platform says otherwise.
    virtual int GetCurTransportMode();
    // Closes and deletes every operator, empties the chain map, open_state 0.
    virtual void CloseVirtualDisk() = 0;
    // What the last close met: 0, or the first failing image close (a flush or write the
    // storage could not complete), so the server does not answer it as success.
    int GetCloseStatus() const { return close_status_; }
    // The 104-byte VmQCowHeader in host order; a disk that has none is refused (never an
    // empty success). By default the top image's, where the rules name a raw disk's refusal
    // line; else 3146.
    virtual int GetDiskHeader(void* header);
    // 0 with nothing filled when the driver declares extra_meta, else 3146.
    virtual int GetExMetaInfo(int code, void* in, void* out);
    // One bit per native cluster of the whole disk, set where it holds data; the bitmap
    // receives its own buffer (caller destroys it), *bit_count its bits.
    virtual int GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count);
    // The same, set where the cluster changed since diff_identity.
    virtual int GetDiffDiskBitmap(const std::string& diff_identity, ZvBitmap* bitmap, uint64_t* bit_count);
    // Bit p answers clusters[p] (data), in the list's order.
    virtual int GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                               uint64_t* bit_count);
    // Bit p: clusters[p] changed since diff_identity.
    virtual int GetDiffClusterBitByClusterNumArray(const std::string& diff_identity, const uint64_t* clusters,
                                                   uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count);
    // *used 1 when the cluster counts as data (every one of a raw volume does), 2 when not.
    virtual int GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used);
    // *used 1 when the cluster changed since diff_identity, 2 when not.
    virtual int GetDiffClusterUsedByClusterNum(const std::string& diff_identity, uint64_t cluster_num,
                                               int32_t* used);
    // The MD5 text (32 lower-case hex digits) of the cluster's guest bytes, the partial last
    // cluster padded with zeros; a failed read answers its code and no digest.
    virtual int GetClusterMd5byNum(uint64_t cluster_num, std::string* md5);
    // Per cluster through GetClusterMd5byNum; the first failure clears out and is returned.
    virtual int GetClusterMd5ByNumArray(const std::vector<uint64_t>& clusters,
                                        std::vector<KvmClusterMd5IoVectorItem>* out);
    // A native-size Malloc block with the cluster's guest bytes (zeros where no layer holds
    // data); the caller frees it; on failure *data stays null.
    virtual int GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length);
    // Bytes GetClusterDataInto writes for every cluster, or 0 when only the read can tell.
    virtual uint32_t ClusterDataLength();
    // Bytes every whole native-cluster read of this open answers, known before the read: the
    // native size on a backup open, else 0 (the read fails for itself).
    uint32_t WholeClusterLength() const;
    // The cluster's data written at buf, which has room for capacity bytes; *length says how
    // many. A cluster longer than capacity is 4 with *length set and nothing written. By
    // default GetClusterDataByNum and one copy, the chain read into buf where the rules take
    // data from the chain; other drivers that can read into buf override it.
    virtual int GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length);
    // A listed read of count clusters of request_size bytes (0: the native size) comes next, in
    // this order, each read by GetClusterDataByNum or GetMappedDataByOffset. A driver may start
    // reading them; answers stay those of the reads alone. By default the RBD read-ahead follows.
    virtual void WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count);
    // Where the len bytes GetMappedDataByOffset would write for offset already lie in memory the
    // driver holds: true and *data, valid through further data reads until ReleaseMappedData,
    // WillReadClusters, a bitmap, a write or the close. false: read them. By default the RBD
    // read-ahead's windows.
    virtual bool PeekMappedData(uint64_t offset, uint32_t len, const char** data);
    // The same for the native-size cluster GetClusterDataByNum would answer: its bytes, lent
    // alike, and *length.
    virtual bool PeekClusterData(uint64_t cluster_num, const char** data, uint32_t* length);
    // What PeekMappedData and PeekClusterData lent may be reused.
    virtual void ReleaseMappedData();
    // Per cluster through GetClusterDataByNum; on failure every collected buffer is freed and
    // out is left empty.
    virtual int GetClusterDataByNumArray(const std::vector<uint64_t>& clusters,
                                         std::vector<KvmClusterIoVectorItem>* out);
    // 0 with nothing filled when the driver declares sector_read, else 3146.
    virtual int GetSectorDataByNum(uint64_t sector_num, char** data, uint32_t* length);
    // Every item is fitted to the target first (FitWrite), so a list with one item the
    // target cannot take writes nothing; then in order through WriteRawData, the first
    // failure stops and is returned.
    virtual int WriteMutiRawData(const std::vector<KvmRawDataVectorItem>& items);
    // How many leading bytes of a write of len bytes at offset the open target stores, in
    // *stored, writing nothing: all of them, except at the end of a target that cannot grow
    // (a block device, an RBD image), where only zeros may lie past the end and are not
    // stored; any other write past it is refused with the storage's code (data null: zeros).
    // With no target open: all of them, so the write answers for itself.
    int FitWrite(uint64_t offset, uint32_t len, const char* data, uint32_t* stored);
    // The top image's virtual size in bytes (from the header for hypervisor type 26); 3668
    // with nothing open.
    virtual int GetVirtualDiskSize(uint64_t* size);

    // With rules: len bytes into the open image at offset (3668 with none open), the RBD
    // read-ahead forgotten; without: 3146.
    int WriteRawData(uint64_t offset, uint32_t len, const char* data) override;
    // With rules that take data from the chain: ChainMappedData; else 3146.
    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override;

    // Forms at a cluster size the requester chooses (a multiple or a divisor of the native
    // size, else 4368), answered from the native forms above: a requested cluster holds data,
    // or changed, when any native cluster it covers does; the partial last one counts.
    virtual int GetDiskBitmap2(uint32_t request_size, ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int GetDiffDiskBitmap2(uint32_t request_size, const std::string& diff_identity, ZvBitmap* bitmap,
                                   uint64_t* bit_count);
    virtual int GetClusterBitByClusterNumArray2(uint32_t request_size, const uint64_t* clusters, uint64_t count,
                                                ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int GetDiffClusterBitByClusterNumArray2(uint32_t request_size, const std::string& diff_identity,
                                                    const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                    uint64_t* bit_count);
    virtual int GetClusterUsedByClusterNum2(uint32_t request_size, uint64_t cluster_num, int32_t* used);
    virtual int GetDiffClusterUsedByClusterNum2(uint32_t request_size, const std::string& diff_identity,
                                                uint64_t cluster_num, int32_t* used);
    virtual int GetClusterMd5byNum2(uint32_t request_size, uint64_t cluster_num, std::string* md5);
    virtual int GetClusterMd5ByNumArray2(uint32_t request_size, const std::vector<uint64_t>& clusters,
                                         std::vector<KvmClusterMd5IoVectorItem>* out);
    // len guest bytes from an offset inside the disk, those past its end zeros; *all_zero
    // set when every one is zero.
    virtual int GetMappedDataByOffset2(uint64_t offset, uint32_t len, char* buf, bool* all_zero);
    virtual int GetClusterDataByNumArray2(uint32_t request_size, const std::vector<uint64_t>& clusters,
                                          std::vector<KvmClusterIoVectorItem>* out);

    // Maps a storage LUN on this host and names its device (drivers that declare lun_map);
    // the base maps nothing and answers 0.
    virtual int LunMap(const std::string& lun_name, int32_t storage_type, const std::string& conn_info,
                       std::string* disk_path);
    // Gives back what LunMap mapped; the base: 0.
    virtual int LunUnmap(const std::string& lun_name, int32_t storage_type, const std::string& conn_info);

    // Index items at a requested size: one byte a cluster, the used bit (data) or, with a
    // diff, the changed bit; a list answers in a Malloc block the caller frees.
    virtual int GetOneDiskClusterIndexItem(uint32_t request_size, uint64_t cluster_num, uint8_t* item);
    virtual int GetMutiDiskClusterIndexItem(uint32_t request_size, const uint64_t* clusters, uint64_t count,
                                            uint8_t** items, uint64_t* item_count);
    virtual int GetOneDiffDiskClusterIndexItem(uint32_t request_size, const std::string& diff_identity,
                                               uint64_t cluster_num, uint8_t* item);
    virtual int GetMutiDiffDiskClusterIndexItem(uint32_t request_size, const std::string& diff_identity,
                                                const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                uint64_t* item_count);

    // Zeros over [offset, offset + len) through WriteRawData, from one bounded zero buffer
    // reused for every piece, fitted to the target first (FitWrite): zeros past the end of a
    // target that cannot grow are not written, a range that starts at or past it is refused
    // with nothing written. len 0: 4, nothing written.
    virtual int WriteZero(uint64_t offset, uint32_t len);
    // One item per listed cluster at the requested size, all-zero ones flagged with no data;
    // on failure every collected buffer is freed and out is left empty.
    virtual int GetClusterDataByNumArray3(uint32_t request_size, const std::vector<uint64_t>& clusters,
                                          std::vector<VmClusterIoVectorItemV3>* out);

    // Index items at the native size, the base of the requested-size forms: the used bit
    // ORed into *item where the cluster holds data (a changed bit with a diff); a list
    // answers count items in a Malloc block the caller frees (*items null on failure).
    virtual int GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item);
    virtual int GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                    uint64_t* item_count);
    virtual int GetOneDiffDiskClusterIndexItemInternal(const std::string& diff_identity, uint64_t cluster_num,
                                                       uint8_t* item);
    virtual int GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff_identity, const uint64_t* clusters,
                                                        uint64_t count, uint8_t** items, uint64_t* item_count);

protected:
    // ---- the query operations written once (vm_disk_driver_interface_queries.cpp) ----
    // The checks, codes, texts and storage rows of the driver's queries; null: the driver
    // answers its queries itself.
    const VmDiskEntryRules* entry_rules_ = nullptr;
    // Writes the driver's line for a failure of the RBD back end of the query `function`.
    std::function<void(const char* function, const VmRbdFailure&)> rbd_report_;
    // The read-ahead of backup opens of an RBD image at a snapshot.
    VmRbdReadAhead rbd_ahead_;
    // The back end the rules' storage rows give the open's storage and disk type.
    VmDiskBackendKind QueryBackend() const;
    // The RBD back end over the open image, failures reported under function.
    VmRbdQueries Rbd(const char* function);
    // rbd_ahead_ for a backup open of an RBD image at a snapshot, else null.
    VmRbdReadAhead* RbdAhead();
    // Whether the disk is open for backup, the rules' open-state line logged when not.
    bool OpenForBackupOrLog(const char* function);
    // Cluster n for a read that cuts whole clusters (VmBytesOfClusters, VmDigestOfCluster):
    // GetClusterDataByNum's block, which must be a whole native cluster (else 3835). A failure
    // frees the block and is logged under function, naming the cluster; a short one's line
    // starts with short_text.
    int WholeClusterData(uint64_t cluster_num, char** data, const char* short_text, const char* function);
    // len bytes from byte `within` of cluster n as WholeClusterData gives them, read alone: the
    // checks of GetClusterDataByNum, then the back end's part read; a failure is logged alike.
    int WholeClusterPart(uint64_t cluster_num, uint32_t within, uint32_t len, char* buf, const char* function);
    // The digest of cluster n (VmDigestOfCluster) and len bytes from offset (VmBytesOfClusters)
    // over WholeClusterData; clusters larger than kVmDigestPiece are read in parts of at most
    // that size instead, never held whole.
    int WholeClusterMd5(uint64_t cluster_num, std::string* md5, const char* short_text, const char* function);
    int WholeClusterBytes(uint64_t offset, uint32_t len, char* buf, const char* short_text, const char* function);

    // The back end of a bitmap volume (kVmBackendBitmapVolume): the block map the driver
    // loaded at the open answers allocation and changes alike, after the entry's checks; each
    // form logs its own failures. The base holds no map: 3146.
    virtual int VolumeDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int VolumeClusterBits(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count);
    virtual int VolumeClusterUsed(uint64_t cluster_num, int32_t* used);
    virtual int VolumeIndexItem(uint64_t cluster_num, uint8_t* item);
    virtual int VolumeIndexItems(const uint64_t* clusters, uint64_t count, uint8_t** items, uint64_t* item_count);

    // The start of an open: 3667 while another open remains (an operator or an open state),
    // else the open's parameters are kept: 0.
    int BeginOpen(const VmDiskDriverOpenParams& params);
    // After a failed open that holds only its top operator: the operator is freed and the
    // cluster sizes forgotten.
    void DropTopOperator();
    // Undoes a failed open through the driver's own close; that clean-up is no close, so the
    // close status stays 0.
    void CloseFailedOpen();
    // Drops the remembered inflated cluster and the chain forms' scratch; drivers call it
    // when they close their layers.
    void ForgetChainReadCache();
    // Closes every layer of chain; its failure is kept for the close answer unless an earlier
    // one is. Always 0: the close goes on.
    int CloseChainLayers(VmDiskChain* chain);
    // Opens every layer below the top operator (opened at top_path) into chain_operators
    // and lowers min_chain_cluster_size to the least layer's; 4 without a top operator.
    int BuildChainLayers(VmDiskChain* chain, const std::string& top_path, VmDiskChainLocator* locator);

    // ---- block status and the forms above it (vm_disk_driver_interface_chain_forms.cpp) ----
    //
    // BlockStatus is the one query under every allocation and changed-cluster answer: for
    // native clusters (a list, or the range first .. first+count-1) one byte each, a
    // VmDiskChainWalker::Outcome (data, zero, unallocated, unchanged) ORed with kMixedSeen.
    // With diff null it says what each cluster holds now; with diff set, kUnchanged where
    // nothing changed since that point. The source says where changes are known:
    //  - kChainStatus (the base): the backing chain (current_operator over chain_operators),
    //    walked by VmDiskChainWalker from qcow2 tables and raw layers; diff is a backing name
    //    as the child stores it;
    //  - kSnapshotStatus: the platform's own record of an earlier point (an internal qcow2
    //    snapshot, an RBD snapshot diff); for a driver that declares internal-snapshot changes
    //    the base reads them from the top image's snapshot tables, else answers 3146; a driver
    //    with another record overrides BlockStatus for it and hands kChainStatus on to the base.
    // Failures are logged once, by the source (kind picks the walk messages), and returned.
    enum VmBlockStatusSource { kChainStatus, kSnapshotStatus };
    enum ChainLogKind { kChainLogWholeDisk, kChainLogList, kChainLogOne };
    virtual int BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                            uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind);
    // The same answers for the range first .. first+count-1 as runs (*runs replaced, in no
    // set order): kChainStatus walks the chain in runs (VmDiskChainWalker::WalkRuns), so an
    // unallocated table costs nothing per cluster; other sources go through BlockStatus.
    int BlockStatusRuns(VmBlockStatusSource source, const std::string* diff, uint64_t first, uint64_t count,
                        std::vector<VmClusterRun>* runs, ChainLogKind kind);

    // The forms, written once above BlockStatus. A driver's query operations check their own
    // open mode and arguments (codes and log texts differ by platform) and call these.
    // diff null: a bit, used flag or item means data (items by
    // VmDiskChainWalker::ApplyToIndexItem); diff set: changed since the point
    // (VmDiskChainWalker::ChangedSince, ApplyToDiffIndexItem): zeroed, discarded and unmapped
    // clusters count as changed.
    //
    // One bit per native cluster of disk_size bytes (the partial last one counted). The
    // bitmap receives its own buffer.
    int ChainDiskBitmap(uint64_t disk_size, VmBlockStatusSource source, const std::string* diff, ZvBitmap* bitmap,
                        uint64_t* bit_count);
    // Marks the clusters 0 .. count-1 that hold data (or changed) in bitmap, set up by the
    // caller with room for them; a failure is returned with some bits marked.
    int ChainMarkDisk(uint64_t count, VmBlockStatusSource source, const std::string* diff, ZvBitmap* bitmap);
    // Bit p answers clusters[p], in the list's order (repeats allowed). An empty list: 4
    // for allocation, an empty answer for changes.
    int ChainClusterBits(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                         uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count);
    // 1 marked, 2 not.
    int ChainClusterUsed(VmBlockStatusSource source, const std::string* diff, uint64_t cluster_num, int32_t* used);
    // The index item bits of one cluster ORed into *item; an empty diff is 4.
    int ChainIndexItem(VmBlockStatusSource source, const std::string* diff, uint64_t cluster_num, uint8_t* item);
    // One item per listed cluster in a Malloc block the caller frees; on failure *items null.
    int ChainIndexItems(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                        uint64_t count, uint8_t** items, uint64_t* item_count);
    // The items of a diff point at which nothing has changed since: count zero bytes, in the
    // block and with the checks of ChainIndexItems.
    int ChainUnchangedIndexItems(const uint64_t* clusters, uint64_t count, uint8_t** items, uint64_t* item_count);
    // The guest's bytes of one native cluster in a Malloc block the caller frees.
    int ChainClusterData(uint64_t cluster_num, char** data, uint32_t* length);
    // The same bytes read straight into buf (the GetClusterDataInto contract), and their length.
    int ChainClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length);
    uint32_t ChainClusterDataLength() const;
    // The MD5 text of one native cluster (the partial last one padded with zeros).
    int ChainClusterMd5(uint64_t cluster_num, std::string* md5);
    // The data forms need open_state 1 (3673 otherwise).
    // len bytes of the guest's disk from offset (4 for len 0 or a null buffer).
    int ChainMappedData(uint64_t offset, uint32_t len, char* buf);
    // The top image's virtual size (operator metadata); a failure is logged under function.
    int ChainVirtualSize(uint64_t* size, const char* function);
    // The bytes the whole-disk bitmaps count their bits from (the last cluster rounded up):
    // the requested-size bitmaps count from it too, so the two answers of one open agree on
    // the disk's size. By default the virtual size; an RBD image's own size.
    virtual int BitmapDiskSize(uint64_t* size);
    // This disk's chain as its reader and walker see it.
    VmDiskChainLayers ChainLayers() const;
    // A block-status walk over this disk's chain at the native size.
    VmDiskChainWalker ChainWalker();
    // Whether the disk is open for backup; logs "disk open mode error" with code when not.
    bool ChainOpenOrLog(int code, const char* function);
    // The open test (VmDiskTestOpen) of this disk: true when open for backup (with an image
    // operator unless state_alone), else the line logged under log_source and function.
    bool OpenOrLine(int code, VmDiskOpenLine line, bool state_alone, const char* log_source, const char* function);
    // The source file the chain forms log under: the driver's own (its rules' by default).
    virtual const char* ChainLogSource() const;

    // ---- queries straight over the chain forms (vm_disk_driver_interface_chain_queries.cpp) ----
    // For rules with chain_queries: the open test of the query (plain without a diff, else as
    // the source says), then the form; each form logs its own failures. The forms need those
    // rules.
    const VmDiskChainQueryRules* ChainQueries() const;
    int ChainQueryDiskBitmap(VmBlockStatusSource source, const std::string* diff, ZvBitmap* bitmap,
                             uint64_t* bit_count, const char* function);
    int ChainQueryClusterBits(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                              uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count, const char* function);
    int ChainQueryUsed(VmBlockStatusSource source, const std::string* diff, uint64_t cluster_num, int32_t* used,
                       const char* function);
    int ChainQueryOneItem(VmBlockStatusSource source, const std::string* diff, uint64_t cluster_num, uint8_t* item,
                          const char* function);
    int ChainQueryItems(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                        uint64_t count, uint8_t** items, uint64_t* item_count, const char* function);

    VmDiskDriverOpenParams open_params;
    uint32_t native_cluster_size;
    int32_t open_state;
    VmFsStorageConnector file_connector;
    VmStorageConnectorParams connector_params;
    VmSingleDiskOperatorInterface* current_operator;
    std::map<std::string, VmSingleDiskOperatorInterface*> chain_operators;
    uint32_t min_chain_cluster_size;
    // Set by the drivers' CloseVirtualDisk, cleared by their open.
    int close_status_ = 0;
    // Reads the chain above for the data forms; logs with open_params.
    VmDiskChainReader chain_reader_;

    // ---- requested-cluster-size helpers (vm_disk_driver_interface_cluster_size.cpp) ----
    // Listed used (diff null) or changed bits at a requested size from native answers.
    int RequestedListedBits(uint32_t request_size, const std::string* diff_identity, const uint64_t* clusters,
                            uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count);
    // The MD5 text of the size bytes at buf (the precomputed zero digest when they are zero).
    static int RequestedMd5(const char* buf, uint32_t size, std::string* md5);
    // GetMappedDataByOffset for a range that starts inside the disk: what lies past the
    // virtual end reads as zeros (the last, partial cluster at any size); 4 past the end.
    int ReadRequestedBytes(uint64_t offset, uint32_t len, char* buf);
    // Scratch the digest and batch reads reuse: at least size bytes, 0 or 6.
    int ReserveRequestedScratch(uint64_t size, char** out);
    std::vector<char> requested_scratch_;
    std::vector<char> chain_scratch_;  // the chain digest's cluster
    VmScratchBuffer digest_scratch_;   // the pieces of a digest of a large cluster

private:
    // One query through the rules: the entry checks, then `form` on the back end of the open's
    // storage; diff: the query measures changes; detail: what detailed lines add. The form is a
    // callable taking the back end and answering a code (a lambda, taken by reference).
    template <typename Form>
    int ServeQuery(const char* function, VmDiskEntryKind kind, uint64_t value, bool arguments_ok, const Form& form,
                   bool diff = false, const VmDiskEntryDetail* detail = nullptr);
    // The back ends (one file each, vm_disk_*_backend.cpp), nested so that they answer through
    // the base's forms and state; Backend() picks one from the rules' storage rows.
    class ChainBackend;
    class ImageStatusBackend;
    class AllUsedBackend;
    class RbdBackend;
    class VolumeBackend;
    class BlockVolumeBackend;
    static const VmDiskBackend& ChainBackendOps();
    static const VmDiskBackend& ImageStatusBackendOps();
    static const VmDiskBackend& AllUsedBackendOps();
    static const VmDiskBackend& RbdBackendOps();
    static const VmDiskBackend& VolumeBackendOps();
    static const VmDiskBackend& BlockVolumeBackendOps();
    // The back end of the open's storage and disk type; null: the storage has none.
    const VmDiskBackend* Backend() const;
    // The back end of the data forms of rules that take data from the chain: the storage's,
    // else the chain's.
    const VmDiskBackend& DataBackend() const;
    bool DetailedLines() const;
    // 0 when open for backup (and the diff is given where the test needs one), else its code.
    int ChainQueryTest(VmDiskChainQuery query, VmBlockStatusSource source, const std::string* diff,
                       const char* function);
    // Whether the rules take cluster data, digests and byte ranges from the chain forms.
    bool DataFromChain() const;
    // The data forms of rules that read through the byte read (data_from_bytes).
    int BytesClusterData(uint64_t cluster_num, char** data, uint32_t* length, const char* function);
    int BytesClusterMd5(uint64_t cluster_num, std::string* md5, const char* function);
    // Where a change against *diff is measured (the rules' diff rule): kChainStatus for a null
    // diff; 4, logged under function (in the diff lines' source), for a snapshot type that names
    // no source.
    int DiffSource(const std::string* diff, const char* function, VmBlockStatusSource* source);
    // The source the diff queries' own lines are logged under.
    const char* DiffLogSource() const;
    // A diff query of rules with chain_queries: form(source) where DiffSource says the diff is
    // measured, else DiffSource's code.
    template <typename Form>
    int ChainDiffQuery(const std::string& diff, const char* function, const Form& form);
    // The whole-disk chain bitmap; needs a cluster size (4).
    int ChainWholeBitmap(VmBlockStatusSource source, const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count,
                         const char* function);
    // The padded forms (bitmaps_padded_to_gib): the whole disk in VmPaddedBitCount bits, the
    // bits of the rounding up clear; a list whose clusters past the disk are clear, unwalked.
    int ChainPaddedBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count, const char* function);
    int ChainBoundedBits(const std::string* diff, const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                         uint64_t* bit_count, const char* function);

    // A zero-filled block of count index items (the checks and failure log of the item lists).
    int AllocateIndexItems(bool diff, const uint64_t* clusters, uint64_t count, uint8_t** items, uint64_t* item_count,
                           const char* function);
    // The whole-disk bitmap at a requested cluster size (diff_identity null: allocation).
    int RequestedSizeBitmap(uint32_t request_size, const std::string* diff_identity, ZvBitmap* bitmap,
                            uint64_t* bit_count);

    VmScratchBuffer zero_buffer_;  // WriteZero's bounded zero source
};

#endif
