#include "disk_operator/vm_rbd_read_ahead.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

namespace {

// Bytes one window spans at most: an RBD object.
const uint64_t kWindowBytes = 4u << 20;
// A listed cluster above a window's size is read as a window of its own up to this size.
const uint64_t kLargestWindow = 16u << 20;
// Reads in flight at once.
const size_t kMostWindows = 64;
// Windows read while a bitmap's walk runs: enough for the backup's first request, few enough
// that the walk's own queries do not wait behind their bytes.
const size_t kWalkWindows = 4;

// length bytes from at of the pieces into out, or where they lie into *where when out is null
// and one piece holds them all (else false).
bool TakePieces(const ZvRbdHeldBytes& pieces, uint64_t at, uint64_t length, char* out, const char** where) {
    uint64_t start = 0;
    for (size_t i = 0; i < pieces.Count() && length != 0; ++i) {
        uint64_t size = 0;
        const char* piece = pieces.Piece(i, &size);
        if (at >= start + size) {
            start += size;
            continue;
        }
        const uint64_t from = at - start;
        const uint64_t take = std::min(length, size - from);
        if (out == nullptr) {
            if (take != length) {
                return false;
            }
            *where = piece + from;
            return true;
        }
        memcpy(out, piece + from, take);
        out += take;
        at += take;
        length -= take;
        start += size;
    }
    return length == 0;
}

}  // namespace

const uint64_t VmRbdReadAhead::kHeldBytes = 64u << 20;

void VmRbdReadAhead::Window::Complete(int result) {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    code = result;
    done = true;
    owner->ended_.notify_all();
}

void VmRbdReadAhead::Window::CompleteHeld(int result, std::unique_ptr<ZvRbdHeldBytes> bytes) {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    code = result == 0 && bytes == nullptr ? 89 : result;
    pieces = std::move(bytes);
    done = true;
    owner->ended_.notify_all();
}

VmRbdReadAhead::VmRbdReadAhead(WindowReader reader, uint64_t held_bytes)
    : reader_(std::move(reader)), held_bytes_(std::max(held_bytes, kWindowBytes)) {
    walker_.owner = this;
}

VmRbdReadAhead::~VmRbdReadAhead() { Forget(); }

void VmRbdReadAhead::Keep(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, const ZvBitmap& bitmap,
                          uint64_t bit_count) {
    const bool walked = walking_ && op == op_ && cluster_size == cluster_size_ && bit_count == marked_.size();
    walking_ = false;
    if (!walked) {
        Forget();
        // Clusters above half a window would make windows of one cluster: nothing to gain.
        if (!Attach(op, cluster_size)) {
            return;
        }
        marked_.resize(bit_count);
    }
    for (uint64_t i = 0; i < bit_count; ++i) {
        marked_[i] = bitmap.Test(i);
    }
    if (walked) {
        depth_ = kMostWindows;  // as a listed read of the marks would
        TopUp();                // the rest of what the walk began
    }
}

VmWalkObserver* VmRbdReadAhead::Walk(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, uint64_t bit_count) {
    Forget();
    if (!Attach(op, cluster_size)) {
        return nullptr;
    }
    marked_.assign(bit_count, false);
    walking_ = true;
    known_ = 0;
    depth_ = kWalkWindows;
    return &walker_;
}

void VmRbdReadAhead::Walker::Found(uint64_t first, uint64_t end) {
    VmRbdReadAhead& ahead = *owner;
    if (!ahead.walking_) {
        return;
    }
    end = std::min<uint64_t>(end, ahead.marked_.size());
    for (uint64_t i = first; i < end; ++i) {
        ahead.marked_[i] = true;
    }
    // Found in offset order: the clusters below end have all been seen.
    ahead.known_ = std::max(ahead.known_, end);
    ahead.TopUp();
}

void VmRbdReadAhead::Follow(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, uint32_t request_size,
                            const uint64_t* clusters, uint64_t count) {
    Release();  // a new listed read: the last one's answer is out
    if (request_size == 0 || clusters == nullptr || count == 0) {
        return;
    }
    if (op_ != nullptr && (op != op_ || cluster_size != cluster_size_)) {
        Forget();  // another image: its marks say nothing of this one
    }
    if (op_ == nullptr && !Attach(op, cluster_size)) {
        return;
    }
    const bool was_listing = next_listed_ < list_.size();
    list_.assign(clusters, clusters + count);
    request_size_ = request_size;
    served_ = 0;
    // Only a list that runs forward is taken to go on with the marks after it.
    marks_after_list_ = std::is_sorted(list_.begin(), list_.end());
    // How far the windows already hold the list, in its order: a backup reading its bitmap's
    // marks finds them all on their way.
    size_t used = 0;
    size_t held = 0;
    for (size_t w = 0; held < list_.size(); ++held) {
        Span s;
        if (!ListSpan(list_[held], &s)) {
            break;
        }
        s.end = std::min(s.end, image_end_);  // windows end at the image's end, as reads of it do
        while (w < windows_.size() && !Holds(windows_[w].get(), s)) {
            ++w;
        }
        if (w == windows_.size()) {
            break;
        }
        used = w;
    }
    depth_ = kMostWindows;  // a list says what comes: no guess
    if (held == list_.size() && !was_listing) {
        next_listed_ = list_.size();  // the marks planned after these windows come next anyway
        return;
    }
    // Windows past the last one the list uses were planned for something else.
    const size_t keep = held == 0 ? 0 : used + 1;
    while (windows_.size() > keep) {
        Join(windows_.back().get());
        windows_.pop_back();
    }
    next_listed_ = held;
    next_mark_ = MarkAfterList();
    TopUp();
}

bool VmRbdReadAhead::Attach(VmSingleDiskOperatorInterface* op, uint32_t cluster_size) {
    // Clusters above half a window would make windows of one cluster: nothing to gain.
    uint64_t size = 0;
    if (op == nullptr || cluster_size == 0 || cluster_size > kWindowBytes / 2 ||
        op->GetVdiskMeta(VM_DISK_META_PHYSICAL_SIZE, &size) != 0) {
        return false;
    }
    op_ = op;
    cluster_size_ = cluster_size;
    image_end_ = size;
    return true;
}

void VmRbdReadAhead::Forget() {
    Drop();  // never leave a read running over an image that is going away
    lent_ = false;
    retired_.clear();
    if (held_ != nullptr) {
        munmap(held_, held_bytes_);
        held_ = nullptr;
    }
    marked_.clear();
    next_mark_ = 0;
    walking_ = false;
    known_ = 0;
    list_.clear();
    next_listed_ = 0;
    served_ = 0;
    request_size_ = 0;
    depth_ = 1;
    narrow_ = false;
    op_ = nullptr;
    cluster_size_ = 0;
    image_end_ = 0;
}

void VmRbdReadAhead::Join(Window* w) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [w] { return w->done; });
    }
    if (w->job.valid()) {
        w->job.get();
    }
}

void VmRbdReadAhead::JoinAll() {
    for (WindowPtr& w : windows_) {
        Join(w.get());
    }
}

void VmRbdReadAhead::Drop() {
    JoinAll();
    while (!windows_.empty()) {
        Retire(std::move(windows_.front()));
        windows_.pop_front();
    }
}

void VmRbdReadAhead::Retire(WindowPtr w) {
    if (lent_) {
        retired_.push_back(std::move(w));
    }
}

void VmRbdReadAhead::Release() {
    if (!lent_) {
        return;
    }
    lent_ = false;
    retired_.clear();
    TopUp();  // into the room they kept
}

bool VmRbdReadAhead::ListSpan(uint64_t entry, Span* s) const {
    if (entry > (UINT64_MAX - request_size_) / request_size_) {
        return false;
    }
    s->start = entry * request_size_;
    s->end = s->start + request_size_;
    return true;
}

uint64_t VmRbdReadAhead::MarkAfterList() const {
    Span last;
    if (list_.empty() || !ListSpan(list_.back(), &last)) {
        return marked_.size();
    }
    return last.end / cluster_size_ + (last.end % cluster_size_ != 0 ? 1 : 0);
}

bool VmRbdReadAhead::Peek(Span* s) {
    for (; next_listed_ < list_.size(); ++next_listed_) {
        if (ListSpan(list_[next_listed_], s) && s->end - s->start <= kLargestWindow && s->start < image_end_) {
            s->end = std::min(s->end, image_end_);
            return true;
        }
    }
    if (!list_.empty() && !marks_after_list_) {
        return false;
    }
    const uint64_t marks = walking_ ? std::min<uint64_t>(known_, marked_.size()) : marked_.size();
    while (next_mark_ < marks && !marked_[next_mark_]) {
        ++next_mark_;
    }
    if (next_mark_ >= marks) {
        return false;
    }
    s->start = next_mark_ * cluster_size_;
    s->end = std::min(s->start + cluster_size_, image_end_);
    return s->start < image_end_;
}

void VmRbdReadAhead::Advance() {
    if (next_listed_ < list_.size()) {
        ++next_listed_;
    } else {
        ++next_mark_;
    }
}

bool VmRbdReadAhead::Plan(Span* w) {
    // From the next span asked for to the last one after it that the window can hold: what
    // lies between is read too (holes cost RBD next to nothing).
    if (!Peek(w)) {
        return false;
    }
    if (walking_ && w->start + kWindowBytes > known_ * cluster_size_) {
        return false;  // the walk may yet find more that this window would hold
    }
    Advance();
    Span s;
    while (!narrow_ && Peek(&s) && s.start >= w->start && s.end - w->start <= kWindowBytes) {
        w->end = std::max(w->end, s.end);
        Advance();
    }
    return true;
}

bool VmRbdReadAhead::Place(uint64_t length, uint64_t* at) {
    // One ring: windows are placed in the order they serve and leave from its front; the
    // retired ones, all older, still hold their room.
    if (windows_.empty() && retired_.empty()) {
        *at = 0;
        return length <= held_bytes_;
    }
    const uint64_t oldest = retired_.empty() ? windows_.front()->at : retired_.front()->at;
    const Window& newest = windows_.empty() ? *retired_.back() : *windows_.back();
    const uint64_t head = newest.at + (newest.span.end - newest.span.start);
    if (oldest < head) {
        if (held_bytes_ - head >= length) {
            *at = head;
            return true;
        }
        *at = 0;
        return oldest >= length;
    }
    *at = head;
    return oldest - head >= length;
}

void VmRbdReadAhead::TopUp() {
    if (op_ == nullptr) {
        return;
    }
    while (windows_.size() < depth_) {
        const size_t listed = next_listed_;
        const uint64_t mark = next_mark_;
        Span span;
        if (!Plan(&span)) {
            return;
        }
        uint64_t at = 0;
        if (!Place(span.end - span.start, &at)) {
            next_listed_ = listed;  // planned again once a window leaves
            next_mark_ = mark;
            return;
        }
        WindowPtr w(new Window);
        w->owner = this;
        w->span = span;
        w->at = at;
        Window* raw = w.get();
        windows_.push_back(std::move(w));
        Start(raw);
    }
}

void VmRbdReadAhead::Start(Window* w) {
    const uint32_t length = static_cast<uint32_t>(w->span.end - w->span.start);
    int ret = reader_ ? 334 : op_->StartReadHeld(length, w->span.start, w);
    if (ret != 334) {
        if (ret != 0) {
            w->Complete(ret);  // nothing started: it fails like a read
        }
        return;
    }
    // The operator keeps no bytes of its own: they are read into the ring.
    if (held_ == nullptr) {
        void* p = mmap(nullptr, held_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            w->Complete(6);
            return;
        }
        madvise(p, held_bytes_, MADV_HUGEPAGE);  // fewer faults on a fresh buffer
        held_ = static_cast<char*>(p);
    }
    char* buffer = held_ + w->at;
    if (reader_) {
        try {
            w->job = std::async(std::launch::async,
                                [this, w, buffer, length] { w->Complete(reader_(op_, length, buffer, w->span.start)); });
        } catch (const std::system_error&) {
            w->Complete(6);  // no thread to read it on: it fails like a read
        }
        return;
    }
    ret = op_->StartReadRawData(length, buffer, w->span.start, w);
    if (ret != 0) {
        w->Complete(ret);
    }
}

VmRbdReadAhead::Taken VmRbdReadAhead::Take(size_t index, const Span& s, char* out, const char** where) {
    // The reads went past the windows before it: they are dropped.
    for (size_t i = 0; i < index; ++i) {
        Join(windows_.front().get());
        Retire(std::move(windows_.front()));
        windows_.pop_front();
    }
    if (index != 0) {
        TopUp();  // into the room they left
    }
    Window* w = windows_.front().get();
    Join(w);
    if (w->code != 0) {
        narrow_ = true;
        return Taken::kFailed;
    }
    narrow_ = false;
    if (w->pieces == nullptr) {
        const char* bytes = held_ + w->at + (s.start - w->span.start);
        if (out != nullptr) {
            memcpy(out, bytes, s.end - s.start);
        } else {
            *where = bytes;
            lent_ = true;
        }
    } else if (!TakePieces(*w->pieces, s.start - w->span.start, s.end - s.start, out, where)) {
        return out == nullptr ? Taken::kSplit : Taken::kFailed;
    } else if (out == nullptr) {
        lent_ = true;
    }
    if (!w->served) {
        // The guess came true: read further ahead.
        w->served = true;
        depth_ = std::min(kMostWindows, 2 * depth_);
        TopUp();
    }
    return Taken::kYes;
}

bool VmRbdReadAhead::Restart(const Span& s) {
    // The list entry that asks for s (from the one read last on), then what follows it.
    for (size_t j = served_ == 0 ? 0 : served_ - 1; j < list_.size(); ++j) {
        Span e;
        if (ListSpan(list_[j], &e) && e.start == s.start && s.end <= e.end) {
            next_listed_ = j;
            served_ = j + 1;
            next_mark_ = MarkAfterList();
            return true;
        }
    }
    // Else the marks from its cluster on, for a read inside one marked cluster.
    const uint64_t cluster = s.start / cluster_size_;
    if (cluster >= marked_.size() || !marked_[cluster] || (s.end - 1) / cluster_size_ != cluster) {
        return false;
    }
    list_.clear();
    next_listed_ = 0;
    served_ = 0;
    next_mark_ = cluster;
    return true;
}

bool VmRbdReadAhead::Serve(uint64_t cluster, uint32_t len, char* out) {
    if (op_ == nullptr || len > cluster_size_ || cluster > UINT64_MAX / cluster_size_) {
        Drop();
        return false;
    }
    return ServeBytes(cluster * cluster_size_, len, out);
}

bool VmRbdReadAhead::ServeBytes(uint64_t offset, uint32_t len, char* out) {
    if (op_ == nullptr || out == nullptr || len == 0 || len > kLargestWindow || offset >= image_end_) {
        Drop();
        return false;
    }
    // Windows hold the image's bytes; what lies past its end reads as zeros.
    const Span s{offset, std::min<uint64_t>(image_end_, offset + len)};
    if (!ServeSpan(s, out, nullptr)) {
        return false;
    }
    memset(out + (s.end - s.start), 0, len - (s.end - s.start));
    return true;
}

bool VmRbdReadAhead::ServeSlice(VmSingleDiskOperatorInterface* op, uint64_t offset, uint32_t len,
                                const char** where) {
    if (op_ == nullptr || op != op_ || offset >= image_end_ || len > image_end_ - offset) {
        return false;  // not this image's bytes, or zeros past its end a window does not hold
    }
    if (where == nullptr || len == 0 || len > kLargestWindow) {
        Drop();
        return false;
    }
    return ServeSpan(Span{offset, offset + len}, nullptr, where);
}

bool VmRbdReadAhead::ServeSpan(const Span& s, char* out, const char** where) {
    Span e;
    const bool listed = served_ < list_.size() && ListSpan(list_[served_], &e) && e.start == s.start;
    if (listed) {
        ++served_;
    }
    for (size_t i = 0; i < windows_.size(); ++i) {
        if (Holds(windows_[i].get(), s)) {
            const Taken taken = Take(i, s, out, where);
            if (taken == Taken::kYes) {
                return true;
            }
            if (taken == Taken::kSplit) {
                served_ -= listed ? 1 : 0;  // it is asked for again, to be copied
                return false;
            }
            break;  // a failed window: read it again below, alone
        }
    }
    Drop();
    if (!Restart(s)) {
        return false;
    }
    depth_ = 1;
    TopUp();
    const Taken taken = windows_.empty() || !Holds(windows_.front().get(), s) ? Taken::kFailed : Take(0, s, out, where);
    if (taken == Taken::kSplit) {
        served_ -= listed ? 1 : 0;
        return false;
    }
    if (taken != Taken::kYes) {
        Drop();
        return false;  // read alone
    }
    return true;
}
