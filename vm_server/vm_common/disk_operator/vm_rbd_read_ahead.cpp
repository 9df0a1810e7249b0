#include "disk_operator/vm_rbd_read_ahead.h"

#include <cstring>
#include <utility>

namespace {

// Bytes one window holds.
const uint64_t kWindowBytes = 4u << 20;
// Windows read at once ahead of the one being served.
const size_t kWindowsAhead = 8;

}  // namespace

VmRbdReadAhead::VmRbdReadAhead(WindowReader reader) : reader_(std::move(reader)) {}

VmRbdReadAhead::~VmRbdReadAhead() { Forget(); }

void VmRbdReadAhead::Keep(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, const ZvBitmap& bitmap,
                          uint64_t bit_count) {
    Forget();
    // Clusters above half a window would make windows of one cluster: nothing to gain.
    if (op == nullptr || cluster_size == 0 || cluster_size > kWindowBytes / 2) {
        return;
    }
    op_ = op;
    cluster_size_ = cluster_size;
    marked_.resize(bit_count);
    for (uint64_t i = 0; i < bit_count; ++i) {
        marked_[i] = bitmap.Test(i);
    }
}

void VmRbdReadAhead::Forget() {
    JoinAhead();  // never leave a read running over an image that is going away
    marked_.clear();
    window_ = Window();
    op_ = nullptr;
    cluster_size_ = 0;
}

void VmRbdReadAhead::JoinAhead() {
    for (Window& w : ahead_) {
        if (w.read.valid()) {
            w.read.get();
        }
    }
    ahead_.clear();
}

bool VmRbdReadAhead::Holds(const Window& w, uint64_t cluster) const {
    return w.count != 0 && cluster >= w.first && cluster - w.first < w.count;
}

bool VmRbdReadAhead::Plan(uint64_t from, Window* w) const {
    // From the first marked cluster at or after `from` to the last marked one the window can
    // hold: unmarked clusters between them are read too (holes cost RBD next to nothing).
    uint64_t first = from;
    while (first < marked_.size() && !marked_[first]) {
        ++first;
    }
    if (first >= marked_.size()) {
        return false;
    }
    const uint64_t most = kWindowBytes / cluster_size_;
    uint64_t end = first + 1;
    for (uint64_t j = end; j < marked_.size() && j - first < most; ++j) {
        if (marked_[j]) {
            end = j + 1;
        }
    }
    w->first = first;
    w->count = end - first;
    return true;
}

int VmRbdReadAhead::Fill(Window* w) {
    const uint64_t len = w->count * cluster_size_;
    w->bytes.resize(len);
    const uint64_t offset = w->first * cluster_size_;
    return reader_ ? reader_(op_, static_cast<uint32_t>(len), w->bytes.data(), offset)
                   : op_->ReadRawData(static_cast<uint32_t>(len), w->bytes.data(), offset);
}

void VmRbdReadAhead::TopUp() {
    // Elements of a deque stay where they are while others are added: each read fills its own.
    while (ahead_.size() < kWindowsAhead) {
        const Window& last = ahead_.empty() ? window_ : ahead_.back();
        Window next;
        if (!Plan(last.first + last.count, &next)) {
            return;
        }
        ahead_.push_back(std::move(next));
        Window* w = &ahead_.back();
        w->read = std::async(std::launch::async, [this, w] { return Fill(w); });
    }
}

bool VmRbdReadAhead::Serve(uint64_t cluster, uint32_t len, char* out) {
    if (op_ == nullptr || out == nullptr || len > cluster_size_ || cluster >= marked_.size()) {
        JoinAhead();
        return false;
    }
    // Windows read ahead while the last ones were sent: take the one holding the cluster and
    // start the next. Windows the reads went past are dropped, and so is a failed one.
    while (!Holds(window_, cluster) && !ahead_.empty() && cluster >= ahead_.front().first) {
        Window& front = ahead_.front();
        const int ret = front.read.get();
        if (ret == 0 && Holds(front, cluster)) {
            window_ = std::move(front);
            ahead_.pop_front();
            TopUp();
            break;
        }
        ahead_.pop_front();
    }
    if (!Holds(window_, cluster)) {
        JoinAhead();
        window_.count = 0;
        if (!marked_[cluster] || !Plan(cluster, &window_) || window_.count == 1 || Fill(&window_) != 0) {
            window_.count = 0;
            return false;  // read alone
        }
        TopUp();
    }
    memcpy(out, window_.bytes.data() + (cluster - window_.first) * cluster_size_, len);
    return true;
}
