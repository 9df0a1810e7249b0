#ifndef DISK_OPERATOR_VM_RBD_QUERIES_H
#define DISK_OPERATOR_VM_RBD_QUERIES_H

#include <cstdint>
#include <functional>
#include <string>

#include "disk_operator/vm_rbd_read_ahead.h"
#include "disk_operator/vm_single_disk_operator_interface.h"
#include "zv_common/zv_bitmap.h"

// Which query of VmRbdQueries failed, and at which step.
enum class VmRbdQuery {
    kDiskBitmap,      // whole-disk allocation or (diff) changed-cluster map
    kRunBitmap,       // the same for a cluster list
    kClusterData,     // raw read of one cluster
    kTypedClusterData,
    kOneItem,         // index item of one cluster
    kRunItems,        // index items of a cluster list
    kUsed,            // used (or changed) flag of one cluster
};
enum class VmRbdStep {
    kSize,        // image size (meta 6)
    kBitmapInit,  // working bitmap
    kAllocate,    // data or item buffer
    kOperator,    // the operator's diff, type or read call
    kClusterType, // typed data read: the cluster's type and place
};

// What a driver needs to write its own line for a failure.
struct VmRbdFailure {
    VmRbdQuery query;
    VmRbdStep step;
    int code;
    const std::string* diff;  // the diff snapshot, null for the allocation forms
    uint64_t first;           // cluster number, or the first cluster of the failing run
    uint64_t count;           // bits or items of the answer (whole map) or of the failing run
    uint64_t image_size;      // whole-disk maps once the size is known, else 0
    uint64_t offset;          // data reads: byte offset and length
    uint32_t length;
    int saved_errno;          // errno right after the failing call
    const void* buffer;       // the answer's buffer when one was allocated
};

// The RBD back ends of the disk drivers, over a VmCephSingleDiskOperator opened read-only at the
// backup's snapshot: allocation and changed-cluster bitmaps, used flags, cluster data and index
// items at the driver's native cluster size. Every answer is built fresh and handed over whole
// on success (bitmaps by copy, buffers from ZvUtil::Malloc for the caller to free); after a
// failure the caller owns nothing and its bitmap is as it was. A diff names an older RBD
// snapshot of the image (up to its first NUL); null means "since the image was created".
//
// Cluster lists are answered entry by entry (bit or item i for list entry i), with one RBD diff
// per run of consecutive numbers. Discarded or zeroed data since the diff snapshot counts as
// changed (the operator's rule). Nothing is logged here: each failure is handed once to the
// reporter, which writes the driver's own line. Argument faults (null outputs, null list, empty
// diff, a cluster size of 0 or above int32) answer 4 without a report.
//
// The queries do not check the driver's open state: the entry points do.
//
// With a read-ahead (given only for opens at a snapshot): a whole-disk map joins its reads and
// hands it the new marks, listed reads are announced to it, and cluster reads are served from
// it where it can.
class VmRbdQueries {
public:
    using Reporter = std::function<void(const VmRbdFailure&)>;

    // op: the driver's current operator (may be null: every query then answers 3668).
    VmRbdQueries(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, Reporter reporter,
                 VmRbdReadAhead* ahead = nullptr);

    // Whole disk: bit count = ceil(exact image size / cluster size), written before the map is
    // built; one diff iteration over the image. A zero-size image answers 4 (kBitmapInit).
    int DiskBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count);
    // Bit i for clusters[i]; bit count = count, written first; a count of 0 answers 4 (kBitmapInit).
    int RunBitmap(const std::string* diff, const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                  uint64_t* bit_count);
    // Exactly cluster-size bytes of cluster n (past the image end: zeros); length = cluster size.
    int ClusterData(uint64_t cluster, char** data, uint32_t* length);
    // length bytes from byte `within` of cluster n, as ClusterData reads them, into buf.
    int ClusterPart(uint64_t cluster, uint32_t within, uint32_t length, char* buf);
    // The same, asking the cluster's type and place first: a cluster starting beyond the image
    // reads as zeros without a read.
    int TypedClusterData(uint64_t cluster, char** data, uint32_t* length);
    // VmDiskIndexItem bits (0x01 used or written since diff, 0x02 hole or discarded since diff)
    // of one cluster, or'ed into *item.
    int OneItem(const std::string* diff, uint64_t cluster, uint8_t* item);
    // count items, item i for clusters[i]; *item_count = count, written first; a count of 0
    // answers 4 (kAllocate).
    int RunItems(const std::string* diff, const uint64_t* clusters, uint64_t count, uint8_t** items,
                 uint64_t* item_count);
    // 1 when the cluster holds data (with diff: changed since it), else 2. With a diff a cluster
    // starting at or past the image end is 2 without a query.
    int Used(const std::string* diff, uint64_t cluster, int32_t* used);
    // A byte read from the read-ahead: true when served (len bytes in buf); false: nothing
    // written, read it as without read-ahead.
    bool ReadAhead(uint64_t offset, uint32_t len, char* buf);
    // A listed read of count clusters of request_size bytes comes next, in this order: the
    // read-ahead reads them.
    void Follow(uint32_t request_size, const uint64_t* clusters, uint64_t count);

private:
    // The two reads written at buf (room for capacity bytes). Not served to the disk server: a
    // known length would let a listed read at a smaller cluster size be refused before its
    // first read, where the read's own failure is answered now.
    int ClusterDataInto(uint64_t cluster, char* buf, uint32_t capacity, uint32_t* length);
    int TypedClusterDataInto(uint64_t cluster, char* buf, uint32_t capacity, uint32_t* length);
    // What both make sure of first: 4 or kNotOpen, else 0 with *length the cluster size.
    int IntoChecks(const char* buf, uint32_t capacity, uint32_t* length) const;
    using Into = int (VmRbdQueries::*)(uint64_t cluster, char* buf, uint32_t capacity, uint32_t* length);
    // A cluster read into a fresh Malloc block of the cluster size.
    int InBuffer(VmRbdQuery query, Into into, uint64_t cluster, char** data, uint32_t* length);
    bool BadSize() const;
    void Report(VmRbdQuery query, VmRbdStep step, int code, const std::string* diff, uint64_t first,
                uint64_t count) const;
    // Bits of clusters [first, first + count) into `into` (total bits) from bit `at`.
    int Bits(const std::string* diff, uint64_t first, uint64_t count, ZvBitmap* into, uint64_t at, uint64_t total);

    VmSingleDiskOperatorInterface* op_;
    uint32_t cluster_size_;
    Reporter reporter_;
    VmRbdReadAhead* ahead_;
};

#endif
