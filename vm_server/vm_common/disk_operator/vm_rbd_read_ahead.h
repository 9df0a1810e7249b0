#ifndef DISK_OPERATOR_VM_RBD_READ_AHEAD_H
#define DISK_OPERATOR_VM_RBD_READ_AHEAD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "disk_operator/vm_single_disk_operator_interface.h"
#include "zv_common/zv_bitmap.h"

// Read-ahead of a backup's cluster reads on an RBD image opened read-only at a snapshot. RBD
// answers one read of a cluster after another far slower than many reads at once, so the
// clusters a backup will read next are read as windows (runs of up to 4 MiB, holes between
// them included) through the operator's asynchronous reads, many at once, of at most
// kHeldBytes per open (the memory bound of a connection's read-ahead): in the storage client's
// own buffers where the operator hands them over, else in one buffer of that size.
//
// What comes next: the cluster list of the listed read being served (Follow), in its order,
// then, for a list that runs forward, the clusters the last whole-disk bitmap marked after its
// last entry (Keep); without a list, the marks from the cluster read last. While a whole-disk
// bitmap is being built (Walk), the marks its walk has found so far, from the first, as a
// listed read would after it: the backup's reads are on their way before the bitmap is
// answered. A list the windows already cover starts nothing. A listed read lets up to 64
// reads run at once; after a read no window served they start again from one and double
// while what was read ahead is asked for.
//
// Only a snapshot open may keep marks or follow lists: its bytes never change, so a window
// never goes stale. Reads in flight are joined before new marks, Forget (the close, a write)
// and any read Serve does not answer. A failed window read is dropped, never reported: the
// caller's own read then answers, so answers and error codes are those without read-ahead.
class VmRbdReadAhead {
public:
    // Reads length bytes at offset into buffer (the ReadRawData contract) in place of the
    // operator's asynchronous read. Runs on helper threads: it must be safe to call beside the
    // caller's own reads.
    using WindowReader =
        std::function<int(VmSingleDiskOperatorInterface* op, uint32_t length, char* buffer, uint64_t offset)>;

    // Bytes of window buffers one read-ahead holds at most.
    static const uint64_t kHeldBytes;

    // reader: how windows are read; empty reads them with the operator's StartReadRawData.
    // held_bytes: the ring's size (at least one window of 4 MiB).
    explicit VmRbdReadAhead(WindowReader reader = WindowReader(), uint64_t held_bytes = kHeldBytes);
    ~VmRbdReadAhead();

    // Keeps the marks of a whole-disk bitmap (bit_count bits) of op, opened read-only at a
    // snapshot, with clusters of cluster_size bytes; forgets what was kept before, except the
    // windows of the Walk that built this bitmap, which go on with its marks.
    void Keep(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, const ZvBitmap& bitmap, uint64_t bit_count);
    // Forgets what was kept, then reads ahead what the walk of a whole-disk bitmap of op (the
    // same arguments as Keep) finds, as the returned observer is told it (null: not read
    // ahead). Keep with the finished bitmap, or Forget after a failed walk.
    VmWalkObserver* Walk(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, uint64_t bit_count);
    // A listed read of count clusters of request_size bytes is about to read them in this
    // order: windows follow the list, then the marks after it.
    void Follow(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, uint32_t request_size,
                const uint64_t* clusters, uint64_t count);
    // Joins every read in flight and forgets marks, list and windows.
    void Forget();
    // The first len bytes (len <= a cluster) of cluster n into out from the windows: true.
    // false: nothing was written; read it yourself (no read ahead runs meanwhile).
    bool Serve(uint64_t cluster, uint32_t len, char* out);
    // The same for len bytes at any byte offset inside the image; one window must hold what
    // lies inside, and the rest reads as zeros.
    bool ServeBytes(uint64_t offset, uint32_t len, char* out);
    // The same without a copy, for len bytes of op's image that lie wholly inside it: true and
    // where they lie, held until Release. false: nothing lent; a range that runs past the image
    // end changes nothing, one a window holds in more than one piece is left where it is
    // (ServeBytes answers both), anything else as ServeBytes.
    bool ServeSlice(VmSingleDiskOperatorInterface* op, uint64_t offset, uint32_t len, const char** where);
    // What ServeSlice lent may be reused: windows that left meanwhile give their room back.
    // Follow and Forget release too.
    void Release();

private:
    VmRbdReadAhead(const VmRbdReadAhead&) = delete;
    VmRbdReadAhead& operator=(const VmRbdReadAhead&) = delete;

    // Bytes [start, end) of the image.
    struct Span {
        uint64_t start = 0;
        uint64_t end = 0;
    };
    struct Window final : VmReadCompletion, VmHeldReadCompletion {
        VmRbdReadAhead* owner = nullptr;
        Span span;
        uint64_t at = 0;  // where its bytes lie in held_ (or would: its room in the bound)
        bool done = false;
        bool served = false;
        int code = 0;
        std::unique_ptr<ZvRbdHeldBytes> pieces;  // its bytes, when the operator handed them over
        std::future<void> job;                   // a WindowReader's thread
        void Complete(int result) override;
        void CompleteHeld(int result, std::unique_ptr<ZvRbdHeldBytes> bytes) override;
    };
    struct Walker final : VmWalkObserver {
        VmRbdReadAhead* owner = nullptr;
        void Found(uint64_t first, uint64_t end) override;
    };
    enum class Taken { kYes, kFailed, kSplit };
    using WindowPtr = std::unique_ptr<Window>;

    void Join(Window* w);
    void JoinAll();
    void Drop();
    // A window that left: kept (its room taken) while slices are lent, else freed.
    void Retire(WindowPtr w);
    bool Holds(const Window* w, const Span& s) const { return s.start >= w->span.start && s.end <= w->span.end; }
    bool Attach(VmSingleDiskOperatorInterface* op, uint32_t cluster_size);
    bool ListSpan(uint64_t entry, Span* s) const;
    uint64_t MarkAfterList() const;
    bool Peek(Span* s);
    void Advance();
    bool Plan(Span* w);
    bool Place(uint64_t length, uint64_t* at);
    void TopUp();
    void Start(Window* w);
    bool Restart(const Span& s);
    // s into out, or where it lies into *where when out is null (kSplit: in more than one
    // piece, nothing lent).
    Taken Take(size_t index, const Span& s, char* out, const char** where);
    bool ServeSpan(const Span& s, char* out, const char** where);

    WindowReader reader_;
    VmSingleDiskOperatorInterface* op_ = nullptr;
    uint64_t cluster_size_ = 0;
    uint64_t image_end_ = 0;
    std::vector<bool> marked_;
    uint64_t next_mark_ = 0;  // the marks from here come after the list
    bool marks_after_list_ = true;
    bool walking_ = false;     // marks still being found: those from known_ on are not yet
    uint64_t known_ = 0;       // clusters below this the walk has passed
    Walker walker_;
    std::vector<uint64_t> list_;
    uint64_t request_size_ = 0;
    size_t next_listed_ = 0;  // the first list entry no window was planned for
    size_t served_ = 0;       // the list entry the server reads next (as far as known)
    std::deque<WindowPtr> windows_;  // in the order they serve; the front one served last
    std::deque<WindowPtr> retired_;  // left while lent, older than every window: room kept
    bool lent_ = false;              // ServeSlice lent bytes not released yet
    size_t depth_ = 1;               // windows in flight at most: grows while guesses come true
    bool narrow_ = false;            // after a failed read, windows of what is asked only
    char* held_ = nullptr;
    uint64_t held_bytes_;
    std::mutex mutex_;
    std::condition_variable ended_;
};

#endif
