/*
 * Keeps an ordered map of data and hole extents for one image. Lookup fills gaps between known
 * extents and MarkData cuts written ranges out of them, so extents stay disjoint. Until Reset
 * gives a size, every Lookup answers 4.
 */
#include "disk_operator/vm_raw_extent_map.h"

#include <iterator>

void VmRawExtentMap::Reset(uint64_t size) {
    known_.clear();
    size_ = size;
}

void VmRawExtentMap::Add(uint64_t start, uint64_t end, bool data) {
    if (start < end) {
        Extent e;
        e.end = end;
        e.data = data;
        known_[start] = e;
    }
}

int VmRawExtentMap::Lookup(VmStorageConnectorInterface* connector, void* handle, uint64_t offset, bool* data,
                           uint64_t* end) {
    if (offset >= size_) {
        return 4;
    }
    // Extents are disjoint, so only the last one starting at or before offset can hold it.
    auto next = known_.upper_bound(offset);
    if (next != known_.begin()) {
        auto at = std::prev(next);
        if (at->second.end > offset) {
            *data = at->second.data;
            *end = at->second.end;
            return 0;
        }
    }
    uint64_t start = 0;
    uint64_t stop = 0;
    int ret = connector->FindData(handle, offset, size_, &start, &stop);
    if (ret != 0) {
        return ret;
    }
    if (known_.size() >= kMaxExtents) {
        known_.clear();
        // Clearing invalidated the iterator.
        next = known_.end();
    }
    // What is learnt stops where the next known extent starts: that one may be newer.
    const uint64_t limit = next == known_.end() ? size_ : next->first;
    start = start < offset ? offset : (start > limit ? limit : start);
    stop = stop < start ? start : (stop > limit ? limit : stop);
    // An empty answer counts as data up to limit, so *end always lies past offset and callers'
    // loops advance.
    if (start == offset && stop == start) {
        // No answer: read it.
        stop = limit;
    }
    Add(offset, start, false);
    Add(start, stop, true);
    *data = start == offset;
    *end = start == offset ? stop : start;
    return 0;
}

void VmRawExtentMap::MarkData(uint64_t offset, uint64_t length) {
    if (length == 0 || offset >= size_) {
        return;
    }
    // Compared by subtraction because offset + length could overflow.
    const uint64_t stop = length > size_ - offset ? size_ : offset + length;
    auto it = known_.upper_bound(offset);
    if (it != known_.begin() && std::prev(it)->second.end > offset) {
        --it;
    }
    while (it != known_.end() && it->first < stop) {
        const uint64_t start = it->first;
        const Extent e = it->second;
        it = known_.erase(it);
        // Writing [40, 60) into a hole [0, 100) leaves holes [0, 40) and [60, 100); Add drops
        // empty pieces.
        Add(start, offset, e.data);
        if (e.end > stop) {
            Add(stop, e.end, e.data);
        }
    }
    Add(offset, stop, true);
}
