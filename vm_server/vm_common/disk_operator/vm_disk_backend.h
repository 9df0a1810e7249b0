#ifndef DISK_OPERATOR_VM_DISK_BACKEND_H
#define DISK_OPERATOR_VM_DISK_BACKEND_H

#include <cstdint>
#include <string>

class VmDiskDriverInterface;
class ZvBitmap;

// How the queries of one kind of storage are answered: the qcow2/raw chain, a raw volume whose
// every cluster is data, an RBD image, a volume whose block map the driver loaded. A back end
// holds no state of its own: each operation works on the open disk it is handed, which the
// driver base has already checked (arguments, backup open) as its rules say. The base picks the
// back end from the rules' storage rows for the open's storage and disk type.
//
// Every operation answers a status code (0 success) and on failure hands nothing back (no
// partial bitmap, list or buffer); it logs its own failures, under `function`. `diff` null:
// what a cluster holds (data); set: whether it changed since that earlier point. An operation
// a back end does not define answers 3146 (not supported), except where its line says.
class VmDiskBackend {
public:
    virtual ~VmDiskBackend() = default;

    // One bit per native cluster of the whole disk; the bitmap receives its own buffer.
    virtual int DiskBitmap(VmDiskDriverInterface& disk, const std::string* diff, ZvBitmap* bitmap,
                           uint64_t* bit_count, const char* function) const;
    // Bit p answers clusters[p], in the list's order.
    virtual int ClusterBits(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters,
                            uint64_t count, ZvBitmap* bitmap, uint64_t* bit_count, const char* function) const;
    // *used 1 when marked, 2 when not.
    virtual int ClusterUsed(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, int32_t* used,
                            const char* function) const;
    // The index item bits of one cluster ORed into *item.
    virtual int IndexItem(VmDiskDriverInterface& disk, const std::string* diff, uint64_t cluster, uint8_t* item,
                          const char* function) const;
    // One item per listed cluster in a Malloc block the caller frees.
    virtual int IndexItems(VmDiskDriverInterface& disk, const std::string* diff, const uint64_t* clusters,
                           uint64_t count, uint8_t** items, uint64_t* item_count, const char* function) const;
    // A native-size Malloc block with the cluster's guest bytes; the caller frees it.
    virtual int ClusterData(VmDiskDriverInterface& disk, uint64_t cluster, char** data, uint32_t* length,
                            const char* function) const;
    // The same bytes written at buf, which has room for capacity bytes, *length their count; a
    // cluster longer than capacity is 4 with *length set and nothing written.
    virtual int ClusterDataInto(VmDiskDriverInterface& disk, uint64_t cluster, char* buf, uint32_t capacity,
                                uint32_t* length, const char* function) const;
    // len bytes from byte `within` of the cluster ClusterData answers, into buf. Default: that
    // whole cluster, then the part copied out.
    virtual int ClusterPart(VmDiskDriverInterface& disk, uint64_t cluster, uint32_t within, uint32_t len, char* buf,
                            const char* function) const;
    // len guest bytes from offset into buf (zeros where no layer holds data).
    virtual int ReadBytes(VmDiskDriverInterface& disk, uint64_t offset, uint32_t len, char* buf,
                          const char* function) const;
    // The bytes the whole-disk bitmaps count their bits from. Default: the disk's virtual size.
    virtual int DiskSize(VmDiskDriverInterface& disk, uint64_t* size) const;
    // A listed read of these clusters of request_size bytes comes next. Default: nothing to do.
    virtual void WillRead(VmDiskDriverInterface& disk, uint32_t request_size, const uint64_t* clusters,
                          uint64_t count) const;
};

#endif
