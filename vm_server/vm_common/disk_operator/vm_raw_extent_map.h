#ifndef DISK_OPERATOR_VM_RAW_EXTENT_MAP_H
#define DISK_OPERATOR_VM_RAW_EXTENT_MAP_H

#include <cstddef>
#include <cstdint>
#include <map>

#include "disk_operator/vm_storage_connector_interface.h"

// Where one open raw image holds data and where the storage keeps holes (which read as
// zeros), learnt from the connector's FindData as reads and typing ask, and kept for the open,
// so a walk over the disk costs two seeks per extent rather than one per cluster. A range
// written through the open is data from then on, whatever was learnt before: the map never
// calls written bytes a hole. It covers [0, size) of the size given at Reset.
class VmRawExtentMap {
public:
    // Extents kept at once; past that the map starts afresh (it only saves seeks).
    static const size_t kMaxExtents = 1u << 16;

    VmRawExtentMap() {}

    // Forgets everything; the image is size bytes.
    void Reset(uint64_t size);
    // The extent that holds offset (< size): *data, and *end (<= size) where it stops. Asks
    // the connector only when offset lies in no extent learnt yet. 4 for an offset at or past
    // the size; otherwise the connector's code.
    int Lookup(VmStorageConnectorInterface* connector, void* handle, uint64_t offset, bool* data, uint64_t* end);
    // [offset, offset + length) was written: data, up to the size.
    void MarkData(uint64_t offset, uint64_t length);
    size_t KnownExtents() const { return known_.size(); }

private:
    struct Extent {
        uint64_t end = 0;
        bool data = false;
    };
    void Add(uint64_t start, uint64_t end, bool data);

    std::map<uint64_t, Extent> known_;  // by start; disjoint
    uint64_t size_ = 0;
};

#endif
