#ifndef DISK_OPERATOR_VM_DISK_CHAIN_H
#define DISK_OPERATOR_VM_DISK_CHAIN_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk_operator/vm_single_disk_operator_interface.h"

// What a chain needs to know of one opened layer, read once through the operator.
struct VmDiskLayerFacts {
    int disk_type = 0;            // VmDiskType of the layer itself (2 qcow2, 3 raw)
    uint64_t virtual_size = 0;
    uint32_t cluster_size = 0;
    bool has_backing = false;     // a raw layer never has one
    std::string backing_name;     // exactly as the layer stores it
    std::string named_format;     // the backing format the layer names; empty when none
    int probed_format = 0;        // VmBackingDiskType the operator answers (its probe)

    // Reads the facts of an opened layer; the operator's code when one cannot be read.
    static int Read(VmSingleDiskOperatorInterface* op, VmDiskLayerFacts* facts);
};

// Where a platform keeps the images of a chain. A driver hands one to VmDiskChain::Build;
// everything platform-specific about a backing image is answered here:
//  - Locate: the path (or name) to open for the backing name `name` that the image opened at
//    `child_path` stores. Relative names are already resolved against the child's folder
//    (qemu's rule) when they reach Locate. Locate may take resources (activate an LV, take a
//    lock file, look a volume up in a block store); each success is paired with one Release.
//  - CreateOperator: a fresh operator for `format` (VmBackingDiskType 2 qcow2 or 3 raw),
//    initialised with the driver's connector and admitted for the open's storage type, not
//    yet opened. A code refuses the layer (and the open).
//  - UnsupportedFormatCode: the platform's answer to a named format no operator reads.
//  - Release: gives back what Locate took for `open_path`. Called once per located layer, in
//    reverse order, when the chain closes or a build fails, whatever state the layer is in.
class VmDiskChainLocator {
public:
    virtual ~VmDiskChainLocator() {}
    virtual int Locate(const std::string& child_path, const std::string& name, std::string* open_path) = 0;
    virtual int CreateOperator(int format, VmSingleDiskOperatorInterface** op) = 0;
    virtual void Release(const std::string& open_path);
    // The code a backing format no operator reads is refused with.
    virtual int UnsupportedFormatCode() const;
};

// The backing chain of one open disk: the top image and every image below it, top first,
// each with its facts. Build opens the layers below an opened top; the operators go into
// the driver's map keyed by the name the child stores (the engine and the walkers look
// layers up there), which owns them until Close.
//
// The builder decides, once for every driver:
//  - whether a layer has a backing file (its backing type; raw layers end the chain);
//  - the format of each backing image: the one its child names ("raw", "qcow2"), else the
//    operator's probe; a named format no operator reads is refused with 3146, and a file that
//    contradicts a named format fails in its operator's open (3194 for qcow2);
//  - relative names resolve against the child's folder; loops (the same name twice, or the
//    same file under two names) and chains deeper than kMaxDepth images are refused with 4.
// A failed build leaves nothing open: every layer opened so far is closed and released.
class VmDiskChain {
public:
    struct Layer {
        std::string name;  // backing name as the child stores it ("" for the top)
        std::string path;  // where it was opened
        VmSingleDiskOperatorInterface* op = nullptr;
        VmDiskLayerFacts facts;
    };
    static const size_t kMaxDepth = 1000;  // images in one chain, the top included

    VmDiskChain() {}
    ~VmDiskChain() {}

    // Opens every layer below `top` (opened at top_path) into *layers_by_name. log_source
    // names the driver in the log lines. 0, or the first failure's code.
    int Build(VmSingleDiskOperatorInterface* top, const std::string& top_path, VmDiskChainLocator* locator,
              std::map<std::string, VmSingleDiskOperatorInterface*>* layers_by_name, const char* log_source);
    // Closes, destroys and deletes every operator left in *layers_by_name, empties it, and
    // releases every located layer in reverse order. Answers the first failed close, else 0.
    int Close(std::map<std::string, VmSingleDiskOperatorInterface*>* layers_by_name);

    // qemu's rule for backing names: relative unless absolute or a protocol ("nfs://...").
    static bool IsRelativeName(const std::string& name);
    // name as the image at child_path means it: relative names against the child's folder.
    static std::string ResolveName(const std::string& child_path, const std::string& name);

    // Top first; empty until a build.
    const std::vector<Layer>& Layers() const { return layers_; }
    // The smallest cluster size of the qcow2 layers (raw layers have none of their own).
    uint32_t MinClusterSize() const;

private:
    VmDiskChain(const VmDiskChain&) = delete;
    VmDiskChain& operator=(const VmDiskChain&) = delete;

    int BackingFormat(const Layer& child, const char* log_source, int* format) const;

    VmDiskChainLocator* locator_ = nullptr;
    std::vector<Layer> layers_;
    std::vector<std::string> located_;  // every path Locate gave, to release
};

#endif
