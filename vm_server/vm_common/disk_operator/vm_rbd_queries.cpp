/*
 * Answers questions about the clusters of one disk image, such as which are mapped, which differ
 * from a named diff, and what bytes they hold, by turning them into calls on op_. A null diff
 * selects the plain query and a non-null one the diff query. Lists of cluster numbers are cut into
 * consecutive runs, so that neighbours share one operator call. Byte reads try ahead_ first and go
 * to the operator on a miss, while DiskBitmap and Follow tell ahead_ what to read next. Failures
 * come back as codes, and those past the first argument checks also go to the reporter.
 */
#include "disk_operator/vm_rbd_queries.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "disk_operator/vm_disk_meta.h"
#include "zv_common/zv_util.h"

namespace {

// Returned when op_ is null. Pointers and the cluster size are checked earlier, so a bad argument
// gives 4 even without an operator.
const int kNotOpen = 3668;

// Length of the run of consecutive cluster numbers that starts at list entry p.
uint64_t RunAt(const uint64_t* clusters, uint64_t count, uint64_t p) {
    // Needs p < count, so a run is at least 1. For the list 5, 6, 7, 9 the run at p = 0 is 3 and
    // the run at p = 3 is 1; a repeated or smaller number ends a run.
    uint64_t run = 1;
    while (p + run < count && clusters[p + run] == clusters[p] + run) {
        ++run;
    }
    return run;
}

// Null is accepted as "no diff asked"; a diff that is given but has no name is refused by the
// callers with 4.
bool EmptyDiff(const std::string* diff) { return diff != nullptr && diff->empty(); }

}  // namespace

// op and ahead may both be null: queries then return kNotOpen, or read without the read-ahead.
VmRbdQueries::VmRbdQueries(VmSingleDiskOperatorInterface* op, uint32_t cluster_size, Reporter reporter,
                           VmRbdReadAhead* ahead)
    : op_(op), cluster_size_(cluster_size), reporter_(std::move(reporter)), ahead_(ahead) {}

// Zero would divide by zero in DiskBitmap, and a size above INT32_MAX would not survive the cast
// to int for ZvUtil::Malloc.
bool VmRbdQueries::BadSize() const {
    return cluster_size_ == 0 || cluster_size_ > static_cast<uint32_t>(INT32_MAX);
}

// For failures that have no size, offset, length or buffer to show; those fields go out as 0 and
// null. errno is taken here, so call this straight after the failing step.
void VmRbdQueries::Report(VmRbdQuery query, VmRbdStep step, int code, const std::string* diff, uint64_t first,
                          uint64_t count) const {
    if (!reporter_) {
        return;
    }
    VmRbdFailure f = {query, step, code, diff, first, count, 0, 0, 0, errno, nullptr};
    reporter_(f);
}

// Puts the answers for clusters first to first + count - 1 at bits at onwards of into, which has
// total bits. Only set bits are copied, so into must come in clear. For the list 5, 6, 7, 9, the
// second call has first 9, count 1, at 3, total 4, and can set bit 3 only.
int VmRbdQueries::Bits(const std::string* diff, uint64_t first, uint64_t count, ZvBitmap* into, uint64_t at,
                       uint64_t total) {
    // A copy, because the operator gets a pointer to it; the loop below still runs to count if it
    // is changed.
    uint64_t asked = count;
    if (at == 0 && total == count) {
        // The whole answer is one run: the operator fills it directly.
        return diff == nullptr ? op_->GetVdiskMappedClusterBitmapByNum(first, into, &asked)
                               : op_->GetCephDiffClusterBitmap(diff->c_str(), first, into, &asked);
    }
    ZvBitmap part;
    int ret = part.Init(count);
    if (ret == 0) {
        ret = diff == nullptr ? op_->GetVdiskMappedClusterBitmapByNum(first, &part, &asked)
                              : op_->GetCephDiffClusterBitmap(diff->c_str(), first, &part, &asked);
    }
    for (uint64_t i = 0; ret == 0 && i < count; ++i) {
        if (part.Test(i)) {
            into->Set(at + i);
        }
    }
    part.Destroy();
    return ret;
}

// Bit n stands for cluster n of the image. *bitmap is written only on success, but *bit_count as
// soon as the size is known, so it can be set after a failure.
int VmRbdQueries::DiskBitmap(const std::string* diff, ZvBitmap* bitmap, uint64_t* bit_count) {
    if (bitmap == nullptr || bit_count == nullptr || EmptyDiff(diff) || BadSize()) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    // Done before the size query, so what an earlier bitmap left is dropped even if this one fails
    // at once.
    if (ahead_ != nullptr) {
        ahead_->Forget();
    }
    uint64_t size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(op_, &size);
    if (ret != 0) {
        Report(VmRbdQuery::kDiskBitmap, VmRbdStep::kSize, ret, diff, 0, 0);
        return ret;
    }
    // Rounds up so that a partial last cluster gets a bit: 10 MiB in 4 MiB clusters is 2 + 1 = 3.
    // Adding cluster_size_ - 1 before dividing could overflow for huge sizes.
    const uint64_t count = size / cluster_size_ + (size % cluster_size_ != 0 ? 1 : 0);
    *bit_count = count;
    ZvBitmap work;
    // An image of size 0 skips Init and ends in the kBitmapInit report at the bottom with code 4.
    ret = count == 0 ? 4 : work.Init(count);
    if (ret == 0) {
        // The read-ahead reads what the walk finds as it finds it: the backup reads it next.
        VmWalkObserver* found = ahead_ != nullptr ? ahead_->Walk(op_, cluster_size_, count) : nullptr;
        uint64_t asked = count;
        // Walk may return null even with a read-ahead; the plain query then fills work, and Keep
        // still gets the finished bitmap.
        ret = found == nullptr ? Bits(diff, 0, count, &work, 0, count)
                               : op_->WalkClusterBitmap(diff == nullptr ? nullptr : diff->c_str(), &work, &asked, found);
        if (ret != 0) {
            work.Destroy();
            // Filled by hand because Report would leave the image size at 0.
            VmRbdFailure f = {VmRbdQuery::kDiskBitmap, VmRbdStep::kOperator, ret, diff, 0, count, size, 0, 0,
                              errno, nullptr};
            if (reporter_) {
                reporter_(f);
            }
            if (found != nullptr) {
                ahead_->Forget();  // nothing of a failed walk stays
            }
            return ret;
        }
        if (ahead_ != nullptr) {
            ahead_->Keep(op_, cluster_size_, work, count);  // what the backup reads next
        }
        *bitmap = work;
        return 0;
    }
    VmRbdFailure f = {VmRbdQuery::kDiskBitmap, VmRbdStep::kBitmapInit, ret, diff, 0, count, size, 0, 0, errno,
                      nullptr};
    if (reporter_) {
        reporter_(f);
    }
    return ret;
}

// Bit i answers for clusters[i], not for cluster i, so the list may be in any order. One failing
// run fails the whole call, and *bitmap is left alone.
int VmRbdQueries::RunBitmap(const std::string* diff, const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                            uint64_t* bit_count) {
    if (bitmap == nullptr || bit_count == nullptr || EmptyDiff(diff) || BadSize() ||
        (clusters == nullptr && count != 0)) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    *bit_count = count;
    ZvBitmap work;
    int ret = count == 0 ? 4 : work.Init(count);
    if (ret != 0) {
        // clusters may be null when count is 0, hence the test before clusters[0].
        Report(VmRbdQuery::kRunBitmap, VmRbdStep::kBitmapInit, ret, diff, count == 0 ? 0 : clusters[0], count);
        return ret;
    }
    for (uint64_t p = 0; p < count;) {
        const uint64_t run = RunAt(clusters, count, p);
        ret = Bits(diff, clusters[p], run, &work, p, count);
        if (ret != 0) {
            // Names the run that failed rather than the whole list.
            Report(VmRbdQuery::kRunBitmap, VmRbdStep::kOperator, ret, diff, clusters[p], run);
            work.Destroy();
            return ret;
        }
        p += run;
    }
    *bitmap = work;
    return 0;
}

// Reads the cluster's range without asking its type first, unlike TypedClusterData.
int VmRbdQueries::ClusterData(uint64_t cluster, char** data, uint32_t* length) {
    return InBuffer(VmRbdQuery::kClusterData, &VmRbdQueries::ClusterDataInto, cluster, data, length);
}

int VmRbdQueries::TypedClusterData(uint64_t cluster, char** data, uint32_t* length) {
    return InBuffer(VmRbdQuery::kTypedClusterData, &VmRbdQueries::TypedClusterDataInto, cluster, data, length);
}

// Allocates one cluster and lets into fill it. On success the caller owns *data and must free it;
// if into fails the buffer is freed here and *data is null. Earlier failures leave *data
// untouched.
int VmRbdQueries::InBuffer(VmRbdQuery query, Into into, uint64_t cluster, char** data, uint32_t* length) {
    if (data == nullptr || length == nullptr || BadSize()) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(cluster_size_), &buffer);
    if (ret != 0) {
        Report(query, VmRbdStep::kAllocate, ret, nullptr, cluster, 1);
        return ret;
    }
    // The into methods report their own failed reads, so nothing is reported again here.
    ret = (this->*into)(cluster, buffer, cluster_size_, length);
    if (ret != 0) {
        ZvUtil::Free(buffer);
        *data = nullptr;
        return ret;
    }
    *data = buffer;
    return 0;
}

// *length is set before the capacity is compared, so a caller whose buffer is too small gets 4
// together with the size it needs.
int VmRbdQueries::IntoChecks(const char* buf, uint32_t capacity, uint32_t* length) const {
    if (buf == nullptr || length == nullptr || BadSize()) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    *length = cluster_size_;
    return capacity < cluster_size_ ? 4 : 0;
}

int VmRbdQueries::ClusterDataInto(uint64_t cluster, char* buf, uint32_t capacity, uint32_t* length) {
    const int ret = IntoChecks(buf, capacity, length);
    return ret != 0 ? ret : ClusterPart(cluster, 0, cluster_size_, buf);
}

// Reads length bytes starting within bytes into the cluster; the range may not leave the cluster.
// With 65536-byte clusters, cluster 3 and within 4096 give offset 196608 + 4096 = 200704. Testing
// within first keeps the subtraction from wrapping.
int VmRbdQueries::ClusterPart(uint64_t cluster, uint32_t within, uint32_t length, char* buf) {
    if (buf == nullptr || length == 0 || BadSize() || within >= cluster_size_ || length > cluster_size_ - within) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    uint64_t offset = 0;
    // The end of the whole cluster must fit in 64 bits, so adding within below cannot wrap.
    if (__builtin_mul_overflow(cluster, static_cast<uint64_t>(cluster_size_), &offset) ||
        offset > UINT64_MAX - cluster_size_) {
        return 4;
    }
    offset += within;
    if (ReadAhead(offset, length, buf)) {
        return 0;
    }
    const int ret = op_->ReadRawData(length, buf, offset);
    if (ret != 0) {
        // offset and length describe the part asked for, not the whole cluster.
        VmRbdFailure f = {VmRbdQuery::kClusterData, VmRbdStep::kOperator, ret, nullptr, cluster, 1, 0, offset,
                          length, errno, buf};
        if (reporter_) {
            reporter_(f);
        }
    }
    return ret;
}

// A normal cluster is read at the offset the type query returns, a zero cluster needs no read, and
// another type fails with 3672.
int VmRbdQueries::TypedClusterDataInto(uint64_t cluster, char* buf, uint32_t capacity, uint32_t* length) {
    const int checked = IntoChecks(buf, capacity, length);
    if (checked != 0) {
        return checked;
    }
    // Clusters a window holds start inside the image: the type query would say normal.
    uint64_t at = 0;
    // A product that overflows only skips the read-ahead; the operator's type query then decides
    // about the cluster.
    if (!__builtin_mul_overflow(cluster, static_cast<uint64_t>(cluster_size_), &at) &&
        ReadAhead(at, cluster_size_, buf)) {
        return 0;
    }
    // This is the whole answer for a zero cluster. It also fills the tail of a normal one that
    // stores less: 1000 stored bytes of 65536 leave 64536 zeros, and *length stays the full
    // cluster size.
    memset(buf, 0, cluster_size_);
    int type = 0;
    uint64_t offset = 0;
    uint32_t stored = cluster_size_;
    int ret = op_->GetVdiskClusterOffsetAndTypeByNum(cluster, &type, &offset, &stored);
    // Changes only once a read was tried, so a failed type query and an unexpected type are both
    // reported under kClusterType.
    VmRbdStep step = VmRbdStep::kClusterType;
    if (ret == 0 && type == VM_CLUSTER_NORMAL) {
        // Never more than the buffer holds, whatever the operator says.
        ret = op_->ReadRawData(stored < cluster_size_ ? stored : cluster_size_, buf, offset);
        step = VmRbdStep::kOperator;
    } else if (ret == 0 && type != VM_CLUSTER_ZERO) {
        ret = 3672;
    }
    if (ret != 0) {
        VmRbdFailure f = {VmRbdQuery::kTypedClusterData, step, ret, nullptr, cluster, 1, 0, offset, stored, errno,
                          buf};
        if (reporter_) {
            reporter_(f);
        }
    }
    return ret;
}

int VmRbdQueries::OneItem(const std::string* diff, uint64_t cluster, uint8_t* item) {
    if (item == nullptr || EmptyDiff(diff) || BadSize()) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    int ret = diff == nullptr ? op_->GetCephRbdClusterFeatureByNum(cluster, item)
                              : op_->GetCephRbdDiffClusterFeatureByNum(*diff, cluster, item);
    if (ret != 0) {
        Report(VmRbdQuery::kOneItem, VmRbdStep::kOperator, ret, diff, cluster, 1);
    }
    return ret;
}

// Byte i of *items belongs to clusters[i]. The list 5, 6, 9 makes two calls, cluster 5 for 2 bytes
// at out + 0 and cluster 9 for 1 byte at out + 2. On success the caller owns the block.
int VmRbdQueries::RunItems(const std::string* diff, const uint64_t* clusters, uint64_t count, uint8_t** items,
                           uint64_t* item_count) {
    if (items == nullptr || item_count == nullptr || clusters == nullptr || EmptyDiff(diff) || BadSize()) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    *item_count = count;
    char* block = nullptr;
    // ZvUtil::Malloc takes an int, so a count that does not fit is refused with 4 before the cast,
    // as is a count of 0.
    int ret = count == 0 || count > static_cast<uint64_t>(INT32_MAX) ? 4 : ZvUtil::Malloc(static_cast<int>(count),
                                                                                          &block);
    if (ret != 0) {
        Report(VmRbdQuery::kRunItems, VmRbdStep::kAllocate, ret, diff, count == 0 ? 0 : clusters[0], count);
        return ret;
    }
    memset(block, 0, count);
    uint8_t* out = reinterpret_cast<uint8_t*>(block);
    for (uint64_t p = 0; p < count;) {
        const uint64_t run = RunAt(clusters, count, p);
        ret = diff == nullptr
                  ? op_->GetCephRbdClustersFeaturesByStartClusterNum(clusters[p], out + p, run)
                  : op_->GetCephRbdDiffClustersFeaturesByStartClusterNum(diff->c_str(), clusters[p], out + p, run);
        if (ret != 0) {
            // The report carries block, so it must come before the free, and a reporter must not
            // keep that pointer.
            VmRbdFailure f = {VmRbdQuery::kRunItems, VmRbdStep::kOperator, ret, diff, clusters[p], run, 0, 0, 0,
                              errno, block};
            if (reporter_) {
                reporter_(f);
            }
            ZvUtil::Free(block);
            *items = nullptr;
            return ret;
        }
        p += run;
    }
    *items = out;
    return 0;
}

// Gives 1 for a normal cluster and 2 for other types. Without a diff the range is not checked
// here; the operator's answer decides.
int VmRbdQueries::Used(const std::string* diff, uint64_t cluster, int32_t* used) {
    if (used == nullptr || EmptyDiff(diff) || BadSize()) {
        return 4;
    }
    if (op_ == nullptr) {
        return kNotOpen;
    }
    int type = 0;
    int ret = 0;
    if (diff == nullptr) {
        ret = op_->GetVdiskMappedClusterTypeByNum(cluster, &type);
    } else {
        uint64_t size = 0;
        uint64_t offset = 0;
        ret = VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(op_, &size);
        if (ret != 0) {
            Report(VmRbdQuery::kUsed, VmRbdStep::kSize, ret, diff, cluster, 1);
            return ret;
        }
        // With 10 MiB and 4 MiB clusters, cluster 2 starts at 8 MiB and is asked about, while
        // cluster 3 starts at 12 MiB and gives 2 without a query. An overflowing offset counts as
        // past the end.
        if (__builtin_mul_overflow(cluster, static_cast<uint64_t>(cluster_size_), &offset) || offset >= size) {
            *used = 2;  // nothing of the image there to differ
            return 0;
        }
        ret = op_->GetCephDiffClusterType(diff->c_str(), cluster, &type);
    }
    if (ret != 0) {
        Report(VmRbdQuery::kUsed, VmRbdStep::kOperator, ret, diff, cluster, 1);
        return ret;
    }
    *used = type == VM_CLUSTER_NORMAL ? 1 : 2;
    return 0;
}

// False is not an error: the caller then gets the bytes from the operator itself.
bool VmRbdQueries::ReadAhead(uint64_t offset, uint32_t len, char* buf) {
    if (ahead_ == nullptr || BadSize()) {
        return false;
    }
    return ahead_->ServeBytes(offset, len, buf);
}

// Only a hint, with no result: if there is no read-ahead, operator or usable cluster size it does
// nothing and reports nothing.
void VmRbdQueries::Follow(uint32_t request_size, const uint64_t* clusters, uint64_t count) {
    if (ahead_ != nullptr && op_ != nullptr && !BadSize()) {
        ahead_->Follow(op_, cluster_size_, request_size, clusters, count);
    }
}
