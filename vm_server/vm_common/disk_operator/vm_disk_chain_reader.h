#ifndef DISK_OPERATOR_VM_DISK_CHAIN_READER_H
#define DISK_OPERATOR_VM_DISK_CHAIN_READER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_open_params.h"
#include "disk_operator/vm_single_disk_operator_interface.h"

// One slice of a requested cluster.
struct VmQcowReadRequestItem {
    enum { kDone = 1, kPending = 2 };
    char* slice = nullptr;
    uint8_t state = kPending;
};

// One requested cluster being assembled from the layers of a chain, in slices of the
// chain's smallest cluster size. The data buffer is the caller's.
struct VmQcowReadRequestTable {
    char* data = nullptr;
    uint64_t cluster_num = 0;
    uint32_t request_size = 0;
    uint32_t slice_size = 0;
    uint32_t done_count = 0;
    std::vector<VmQcowReadRequestItem> slices;
};

// The layers a read walks: the top image and every layer below it, keyed by the backing name
// its child stores (a single image has none below).
struct VmDiskChainLayers {
    VmSingleDiskOperatorInterface* top = nullptr;
    const std::map<std::string, VmSingleDiskOperatorInterface*>* below = nullptr;
    uint32_t slice_size = 0;   // the chain's smallest cluster size: it divides every layer's
    uint32_t native_size = 0;  // the disk's own cluster size (0: byte reads go in slices)
};

// A Malloc block that grows and is reused; its contents are undefined after it grows.
class VmScratchBuffer {
public:
    VmScratchBuffer() {}
    ~VmScratchBuffer();
    // At least size bytes: 0, or 6 when they cannot be had.
    int Reserve(uint64_t size);
    char* data = nullptr;
    uint64_t size = 0;

private:
    VmScratchBuffer(const VmScratchBuffer&) = delete;
    VmScratchBuffer& operator=(const VmScratchBuffer&) = delete;
};

// The guest's view of a backing chain, read one requested cluster at a time.
//
// One requested cluster N of R bytes is assembled in a VmQcowReadRequestTable whose slices
// have a size S that divides every layer's cluster size (the chain's smallest). From the top
// layer down, each layer fills the pending slices it holds, and the walk stops when every
// slice is done or the chain ends; what is still pending reads as zeros. Every operation
// answers a status code; null pointers and zero sizes give 4 without a log line; every other
// failure is logged with the context's open parameters and returned, never retried. The reader
// owns only scratch memory and the last inflated compressed cluster (see Forget); the layers
// are the caller's, and a read never opens, adds or closes one.
class VmDiskChainReader {
public:
    // context: the open the reads serve (its hypervisor type and its names for the log); it
    // outlives the reader.
    explicit VmDiskChainReader(const VmDiskDriverOpenParams* context);
    ~VmDiskChainReader() {}

    // The VmClusterType of requested cluster N (request_size R bytes) in ONE layer whose
    // cluster size is L. L == R: the layer's own answer, unchanged. L < R (R a multiple of L,
    // else 4368): the R/L layer clusters are asked in order; the first normal (2) or
    // compressed (3) decides; otherwise all zero gives 1, some zero 6, none 5. L > R: the type
    // of the layer cluster holding the requested cluster's first byte. L == 0: 4.
    int GetClusterTypeUtil(VmSingleDiskOperatorInterface* layer, uint32_t request_size, uint64_t cluster_num,
                           int* type);
    // Fills every pending slice of the table that this layer supplies, from one look-up per
    // layer cluster: normal data read at its host offset (neighbouring host ranges in one
    // read), compressed clusters inflated (once per layer cluster), zero clusters zero-filled.
    // Slices the layer does not hold stay pending. The layer's cluster size must be a multiple
    // of the slice size (4368). On failure slices filled so far stay done; the caller abandons
    // the read.
    int GetClusterDataUtil(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table);
    // Sets up an EMPTY table for cluster N of request_size bytes in slices of slice_size
    // bytes, every slice pending. 4 for zero sizes or null pointers; 4368 when the request
    // size is not a multiple of the slice size (table untouched).
    int InitVmQcowReadRequestTable(uint64_t cluster_num, uint32_t request_size, char* buffer, uint32_t slice_size,
                                   VmQcowReadRequestTable* table);
    // Reads the compressed run of compressed_length bytes at host_offset and inflates it into
    // exactly out_length bytes (raw deflate, 4 KiB window); a run that ends past the end of
    // the image file is read to the end and zero-padded, as qemu does. 3192 when the run does
    // not inflate to exactly out_length bytes.
    int ReadCompressDataBase(VmSingleDiskOperatorInterface* layer, uint64_t host_offset, uint32_t compressed_length,
                             char* out, uint32_t out_length);

    // Requested cluster N (request_size bytes) into buffer, walked from chain.top down in
    // slices of gcd(request, chain.slice_size). Raw layers end the walk and are read directly;
    // nothing at or past a layer's virtual size comes from it or from below it. 4: bad sizes or
    // pointers, a slice size of 0, a chain that loops, or a request that starts at or beyond
    // the end of the top image (a partial last cluster is served); 4368: sizes that do not
    // divide; 3201: a backing layer missing from chain.below; 3672: a cluster type the walk
    // does not know.
    int ReadChainCluster(const VmDiskChainLayers& chain, uint64_t cluster_num, uint32_t request_size, char* buffer);
    // Any byte range of the virtual disk through ReadChainCluster, in clusters of the chain's
    // native size (its slice size when it has none); aligned whole clusters go straight into
    // buf, several per read, partial ones through one reused scratch cluster.
    int ReadChainBytes(const VmDiskChainLayers& chain, uint64_t offset, uint32_t length, char* buf);

    // ReadChainCluster's refusal of a cluster that starts at or past the top image's end (4,
    // logged) or whose offset does not fit (4); else 0.
    int CheckClusterStart(const VmDiskChainLayers& chain, uint64_t cluster_num, uint32_t request_size);
    // length bytes from offset straight into buf, in aligned pieces of at most 4 MiB, those at
    // or past the top image's end zeros: part of a cluster that starts inside the disk, the
    // same bytes the whole cluster's read gives, without memory of the cluster's size.
    int ReadChainRange(const VmDiskChainLayers& chain, uint64_t offset, uint32_t length, char* buf);

    // Drops the remembered inflated cluster: its layer is being closed.
    void Forget();

private:
    VmDiskChainReader(const VmDiskChainReader&) = delete;
    VmDiskChainReader& operator=(const VmDiskChainReader&) = delete;

    // GetClusterDataUtil for a walk: with `unexpected` set, a layer cluster that covers the
    // whole request and answers a type the walk does not know stops it with 3672 and the type.
    int GetClusterDataUtil(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table, int* unexpected);
    int FillFromRawLayer(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table);
    // One layer's part of a chain read: *next becomes the layer to ask after it, null when the
    // walk ends here.
    int FillFromLayer(const VmDiskChainLayers& chain, VmSingleDiskOperatorInterface* layer,
                      VmQcowReadRequestTable* table, VmSingleDiskOperatorInterface** next);
    // Marks every pending slice at or past `limit` (a virtual byte offset) done and zero;
    // answers the index of a pending slice that `limit` cuts, or -1.
    static int ZeroSlicesPastLimit(VmQcowReadRequestTable* table, uint64_t limit);
    int ReadNormalExtent(VmSingleDiskOperatorInterface* layer, const std::string& layer_id,
                         VmQcowReadRequestTable* table, uint32_t first_slice, uint32_t slice_count,
                         uint64_t host_offset, int64_t* physical_size);
    std::string LogContext() const;

    const VmDiskDriverOpenParams* context_;
    VmScratchBuffer compressed_run_;  // one compressed run
    VmScratchBuffer inflated_;        // the last inflated layer cluster, kept for its neighbours
    // What inflated_ holds: requests smaller than a compressed cluster (2 MiB layers read in
    // 64 KiB requests) would otherwise inflate the same run again for every request.
    struct InflatedKey {
        const VmSingleDiskOperatorInterface* layer = nullptr;
        std::string identity;
        uint64_t host_offset = 0;
        uint32_t compressed_length = 0;
        uint32_t cluster_size = 0;
        bool valid = false;

        // Compared without building a key: the identity is a string.
        bool Holds(const VmSingleDiskOperatorInterface* of, const std::string& id, uint64_t host, uint32_t stored,
                   uint32_t size) const {
            return valid && layer == of && host_offset == host && compressed_length == stored && cluster_size == size &&
                   identity == id;
        }
    } inflated_key_;
    VmScratchBuffer byte_cluster_;         // ReadChainBytes' partial clusters
    VmQcowReadRequestTable chain_table_;   // reused slice list of ReadChainCluster
};

#endif
