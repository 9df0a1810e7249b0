#ifndef DISK_OPERATOR_VM_DISK_CHAIN_WALKER_H
#define DISK_OPERATOR_VM_DISK_CHAIN_WALKER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk_operator/vm_single_disk_operator_interface.h"

class VmDiskChainReader;

// Where a cluster of a backing chain comes from, asked layer by layer from the top image
// down: the first layer that holds the cluster as data (normal or compressed) or as zeros
// decides; a layer that does not hold it passes the question to its backing image.
//
// One walker serves one query of a chain driver (libvirt, oVirt): it learns each layer's
// backing image once, when the first cluster reaches it, and keeps that for the rest of the
// query, so a list or a whole disk costs type lookups only. It never opens, adds or closes a
// layer. Ranges are asked of each layer at once (GetClusterTypeRuns): qcow2 layers answer
// from their tables, raw layers from their extents.
class VmDiskChainWalker {
public:
    enum TypeQuery {
        // The chain reader's GetClusterTypeUtil at the native size: layers of other cluster
        // sizes are converted; a partly zero, partly absent native cluster answers 6 (mixed)
        // and the walk goes on below it.
        kConverted,
        // The layer's own type of cluster n, in its own units; 6 is not a valid answer.
        kDirect,
    };
    enum Outcome : uint8_t {
        kZero = 1,         // reads as zeros
        kAllocated = 2,    // data (normal or compressed) in some layer
        kUnallocated = 3,  // no layer holds it
        kUnchanged = 4,    // the walk reached the diff layer
    };
    // Set together with the outcome when a mixed (6) layer was passed on the way.
    static const uint8_t kMixedSeen = 0x80;
    static const uint8_t kOutcomeMask = 0x7F;

    // Why a walk failed, for the caller's own log line.
    enum FailStage {
        kNoFailure = 0,
        kFirstQuery,    // the top layer's type query failed
        kBackingQuery,  // a backing layer's type query failed (identity = its backing identity)
        kUnknownType,   // a layer answered a type the walk does not know: 3672
        kLayerMeta,     // a layer's header or backing identity could not be read (logged here)
        kMissingLayer,  // a backing identity not in the chain map: 3201 (logged here)
        kTooDeep,       // more layers than the map holds: the map loops, 4 (logged here)
    };
    struct Failure {
        FailStage stage = kNoFailure;
        std::string identity;
        int type = 0;
    };

    // reader: converts layer types (GetClusterTypeUtil); chain: the backing map.
    VmDiskChainWalker(VmDiskChainReader* reader, VmSingleDiskOperatorInterface* top,
                      const std::map<std::string, VmSingleDiskOperatorInterface*>* chain, uint32_t native_size,
                      TypeQuery query);

    // With diff_identity set, the walk stops with kUnchanged where the next backing identity
    // equals it (exact text). The result byte is an Outcome, ORed with kMixedSeen.
    int WalkCluster(uint64_t cluster_num, const std::string* diff_identity, uint8_t* result);
    // The same for clusters first .. first+count-1 into results[0 .. count-1]; each layer's
    // tables are read once for the whole range. On failure `failed_cluster` names the first
    // cluster (in walk order) that could not be answered.
    int WalkRange(uint64_t first, uint64_t count, const std::string* diff_identity, uint8_t* results,
                  uint64_t* failed_cluster);
    // The same answers as runs of one result each (value = the result byte), covering the
    // range once, not in cluster order: *runs is replaced. Unallocated tables and long
    // stretches of one type cost one run, not one byte per cluster.
    int WalkRuns(uint64_t first, uint64_t count, const std::string* diff_identity, std::vector<VmClusterRun>* runs,
                 uint64_t* failed_cluster);

    // The same for a list of cluster numbers in any order, repeats allowed: results[p]
    // answers clusters[p]. Runs of consecutive numbers go through WalkRange.
    int WalkList(const uint64_t* clusters, uint64_t count, const std::string* diff_identity, uint8_t* results,
                 uint64_t* failed_cluster);

    // Appends bytes[0 .. count-1], answers for clusters first .. first+count-1, to *runs as
    // runs of equal bytes.
    static void AppendByteRuns(const uint8_t* bytes, uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs);

    const Failure& LastFailure() const { return failure_; }

    // Sets the index-item bits of one walk result: data sets the used bit and clears the
    // zero bit; zeros (also a mixed layer passed on the way) set the zero bit.
    static void ApplyToIndexItem(uint8_t result, uint8_t* item);
    // Whether a walk against a diff point found the cluster changed: unless the walk reached
    // the diff layer without passing anything that reads differently (data, zeros or a partly
    // zero cluster above it). A walk that ends without meeting the diff layer cannot say what
    // the cluster held then, so it counts as changed as well.
    static bool ChangedSince(uint8_t result);
    // The index item of a walk against a diff point: data to send sets the used bit (and
    // clears zero); a cluster that now reads as zeros throughout sets the zero bit; an
    // untouched one sets none. A cluster partly zeroed above the diff layer and partly still
    // its data is sent whole (used), never recreated as zeros.
    static void ApplyToDiffIndexItem(uint8_t result, uint8_t* item);

private:
    struct Layer {
        VmSingleDiskOperatorInterface* op = nullptr;
        bool resolved = false;  // the fields below are known
        int resolve_code = 0;   // non-zero: reaching below this layer fails with it
        bool has_backing = false;
        std::string backing_identity;
        // Native clusters that start inside the layer's virtual size.
        uint64_t end_cluster = UINT64_MAX;
    };

    // The layer below layers_[index]: 0 with *below = index + 1, or *below = 0 at the end of
    // the chain (no backing image), or *unchanged when the backing identity is the diff one.
    int Below(size_t index, const std::string* diff_identity, size_t* below, bool* unchanged);
    int ResolveLayer(size_t index);
    int TypeOf(size_t index, uint64_t cluster_num, int* type);
    int RangeTypes(size_t index, uint64_t first, uint64_t count, uint8_t* types);
    // The types of RangeTypes as runs appended to *runs.
    int RangeRuns(size_t index, uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs);
    int Fail(FailStage stage, const std::string& identity, int type, int code);

    VmDiskChainReader* reader_;
    const std::map<std::string, VmSingleDiskOperatorInterface*>* chain_;
    uint32_t native_size_;
    TypeQuery query_;
    std::vector<Layer> layers_;
    Failure failure_;
    std::vector<uint8_t> layer_types_;  // scratch of RangeTypes
    std::vector<uint8_t> range_types_;  // scratch of RangeRuns
    std::vector<VmClusterRun> pending_;       // scratch of WalkRuns: undecided runs, flags in value
    std::vector<VmClusterRun> next_pending_;
    std::vector<VmClusterRun> layer_runs_;
    std::vector<size_t> layer_run_starts_;  // where each pending run's layer runs begin
    std::vector<VmClusterRun> range_runs_;  // scratch of WalkRange
};

#endif
