#ifndef DISK_OPERATOR_VM_RBD_READ_AHEAD_H
#define DISK_OPERATOR_VM_RBD_READ_AHEAD_H

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "disk_operator/vm_single_disk_operator_interface.h"
#include "zv_common/zv_bitmap.h"

// Read-ahead of a backup's cluster reads on an RBD image opened read-only at a snapshot. A
// backup reads the clusters its last whole-disk bitmap marked, in order; RBD splits a large read
// into its objects and reads those at once, where cluster-sized reads wait for each in turn.
// So a read of a marked cluster reads the marked clusters after it (up to 4 MiB, unmarked holes
// between them included) as one window, which serves them next, and up to eight further windows
// are read meanwhile on helper threads (at most 36 MiB held).
//
// Only a snapshot open may keep marks: its bytes never change, so a window never goes stale.
// Helper reads are joined before new marks, Forget (the close, a write) and any read Serve does
// not answer. A failed window read is dropped, never reported: the caller's own read of the
// cluster then answers, so answers and error codes are those of reads without read-ahead.
class VmRbdReadAhead {
public:
    // Reads length bytes at offset into buffer (the ReadRawData contract). Runs on helper
    // threads: it must be safe to call beside the caller's own reads.
    using WindowReader =
        std::function<int(VmSingleDiskOperatorInterface* op, uint32_t length, char* buffer, uint64_t offset)>;

    // reader: how windows are read; empty reads them with the operator's ReadRawData.
    explicit VmRbdReadAhead(WindowReader reader = WindowReader());
    ~VmRbdReadAhead();

    // Keeps the marks of a whole-disk bitmap (bit_count bits) of op, opened read-only at a
    // snapshot, with clusters of cluster_size bytes; forgets what was kept before.
    void Keep(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, const ZvBitmap& bitmap, uint64_t bit_count);
    // Joins every read ahead and forgets marks and windows.
    void Forget();
    // The first len bytes (len <= a cluster) of cluster n into out from the windows: true.
    // false: nothing was written; read it yourself (no read ahead runs meanwhile).
    bool Serve(uint64_t cluster, uint32_t len, char* out);

private:
    VmRbdReadAhead(const VmRbdReadAhead&) = delete;
    VmRbdReadAhead& operator=(const VmRbdReadAhead&) = delete;

    struct Window {
        std::vector<char> bytes;
        uint64_t first = 0;
        uint64_t count = 0;
        std::future<int> read;  // valid while a read ahead fills it
    };
    bool Holds(const Window& w, uint64_t cluster) const;
    bool Plan(uint64_t from, Window* w) const;
    int Fill(Window* w);
    void TopUp();
    void JoinAhead();

    WindowReader reader_;
    VmSingleDiskOperatorInterface* op_ = nullptr;
    uint64_t cluster_size_ = 0;
    std::vector<bool> marked_;
    Window window_;
    std::deque<Window> ahead_;
};

#endif
