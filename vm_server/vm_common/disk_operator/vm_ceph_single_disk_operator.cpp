/*
 * Answers reads, writes and cluster queries on one open Ceph RBD image by turning cluster numbers
 * into byte ranges and passing them to the storage connector. Open resets the asynchronous state
 * of the shared handle and records the image size, against which later calls clip their ranges.
 * The cluster queries go through Span and OnSpan, which check the state, cut the range at the
 * image's end and skip the connector when nothing is left. A null snapshot asks about the image's
 * own data, a given one about the difference from it. The connector is used by pointer and must
 * outlive this object.
 */
#include "disk_operator/vm_ceph_single_disk_operator.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_ceph_single_disk_operator";
const uint64_t kGiB = 1073741824ULL;

template <typename T>
std::string NumToStr(T value) {
    return ZvUtil::NumToStr(value);
}
std::string PtrToStr(const void* p) { return ZvUtil::ValueToAddress(p); }

// The bytes of a read of length from offset that lie on an image of size bytes.
uint32_t OnImage(uint64_t offset, uint32_t length, uint64_t size) {
    // With offset 4096, length 8192 and size 10000 this gives min(8192, 5904) = 5904. The offset
    // test comes first so that the unsigned subtraction cannot wrap, and the result never exceeds
    // length, so the cast loses nothing.
    return offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
}

// Success is filtered out here, so callers can pass every result through without a test of their
// own.
void LogFailedRead(const char* function, int ret, uint32_t length, uint64_t offset) {
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "read data error, data_len: %s, offset: %s",
                  ZvLogPiece(NumToStr(length)), ZvLogPiece(NumToStr(offset)));
    }
}

// Bridges the plain function pointer in IteratorArg to the observer object. The void pointer must
// be the VmWalkObserver that Bitmap stored beside it.
void TellFound(void* found, uint64_t first, uint64_t end) { static_cast<VmWalkObserver*>(found)->Found(first, end); }

}  // namespace

VmCephSingleDiskOperator::VmCephSingleDiskOperator() : VmSingleDiskOperatorInterface(LOG_SOURCE), image_size(0) {}

VmCephSingleDiskOperator::~VmCephSingleDiskOperator() {
    // CloseVdisk clears is_open, so an image that was closed explicitly is not closed a second
    // time here.
    if (is_open && connector != nullptr) {
        connector->Close(&handle);
    }
}

// Turns a run of clusters into a byte range on the image. With clusters of 65536 bytes, an image
// of 100000 and start 1, count 4, the offset is 65536 and the length of 262144 is cut to 34464.
// False means the run starts at or past the end, and then the outputs are not written.
bool VmCephSingleDiskOperator::Range(uint64_t start, uint64_t count, uint64_t* offset, uint64_t* length) const {
    uint64_t c = cluster_size;
    uint64_t off = 0;
    // A product that does not fit 64 bits is beyond any image, so overflow is treated like a start
    // past the end.
    if (__builtin_mul_overflow(start, c, &off) || off >= image_size) {
        return false;
    }
    uint64_t len = 0;
    // An overflowing length means "to the end of the image", the same as one that is merely too
    // long.
    if (__builtin_mul_overflow(count, c, &len) || len > image_size - off) {
        len = image_size - off;
    }
    *offset = off;
    *length = len;
    return true;
}

// Keeps apart two results that callers must not mix up: an error code, and success with on_image
// false, which means the run holds no bytes of the image. A count of 0 also ends as not on the
// image, through the length test.
int VmCephSingleDiskOperator::Span(uint64_t start, uint64_t count, bool narrow, uint64_t* offset, uint64_t* length,
                                   bool* on_image) const {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    // narrow is set by walks that hand the cluster size on in a signed 32-bit field; a larger size
    // is refused there because it would turn negative.
    if (cluster_size == 0 || (narrow && cluster_size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))) {
        return 4;
    }
    *on_image = Range(start, count, offset, length) && *length != 0;
    return 0;
}

// Runs walk on the clipped range and returns its code. For a run off the image it returns 0
// without calling walk, so whatever walk would have filled stays as the caller left it.
template <typename Walk>
int VmCephSingleDiskOperator::OnSpan(uint64_t start, uint64_t count, bool narrow, Walk walk) {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool on_image = false;
    int ret = Span(start, count, narrow, &offset, &length, &on_image);
    return ret != 0 || !on_image ? ret : walk(offset, length);
}

// Takes arg by value and completes this copy with the real start of the range, which is known only
// after the clipping. The connector gets a pointer to the copy, valid for the length of the call.
template <typename Arg, typename Walk>
int VmCephSingleDiskOperator::OnSpanArg(uint64_t start, uint64_t count, Arg arg, Walk walk) {
    return OnSpan(start, count, true, [&](uint64_t offset, uint64_t length) {
        arg.base_offset = offset;
        return walk(offset, length, &arg);
    });
}

// A cluster counts as normal when the connector finds data in its range, which is shorter than a
// full cluster at the image's end. queried tells the caller that the connector was really asked,
// so that a failed check of state or cluster size can be told from a failed query.
int VmCephSingleDiskOperator::ClusterType(const char* snapshot, uint64_t cluster_num, int* type,
                                          const char* function, bool* queried) {
    bool walked = false;
    int ret = OnSpan(cluster_num, 1, false, [&](uint64_t offset, uint64_t length) {
        walked = true;
        *queried = true;
        int exists = 0;
        int r = connector->DataExist(&handle, snapshot, offset, length, &exists);
        if (r != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, r, "judge whether cluster empty error");
            return r;
        }
        *type = exists ? VM_CLUSTER_NORMAL : VM_CLUSTER_NOT_HERE;
        return 0;
    });
    // Success without a walk means the cluster lies past the end, which is reported as not here.
    // On an error *type is left alone.
    if (ret == 0 && !walked) {
        *type = VM_CLUSTER_NOT_HERE;
    }
    return ret;
}

// Shared by both ways of opening; a null snapshot pointer selects the plain open. The image's
// identity and is_open are set only at the end, so a failed open leaves the object closed to the
// other calls.
int VmCephSingleDiskOperator::Open(const std::string& identity, int mode, const std::string* snapshot) {
    int ret = OpenChecks(identity);
    if (ret != 0) {
        return ret;
    }
    // A handle serves one open image: earlier asynchronous state must not leak into this one.
    handle.mutex.Lock();
    // The pending count is read and the old flags are reset under one lock, so no asynchronous
    // read can change them in between. With reads still running the flags are kept and the open is
    // refused with 3667.
    bool idle = handle.aio_pending == 0;
    if (idle) {
        handle.aio_error = 0;
        handle.aio_started = false;
    }
    handle.mutex.Unlock();
    if (!idle) {
        return 3667;
    }
    ret = snapshot == nullptr ? connector->Open(identity, mode, &handle)
              : connector->OpenSnapshotVdisk(identity, mode, &handle, *snapshot);
    // The result of the connector's open is passed in even when it failed, so both outcomes are
    // finished in one place.
    ret = FinishOpen(ret, identity, &handle, 314, __FUNCTION__, &image_size);
    if (ret != 0) {
        return ret;
    }
    image_identity = identity;
    is_open = true;
    return 0;
}

int VmCephSingleDiskOperator::OpenVdisk(const std::string& identity, int mode) {
    return Open(identity, mode, nullptr);
}

int VmCephSingleDiskOperator::OpenSnapshotVdisk(const std::string& identity, int mode,
                                                const std::string& snapshot) {
    // The pointer is never null here, so even an empty name takes the connector's snapshot open
    // and not the plain one.
    return Open(identity, mode, &snapshot);
}

int VmCephSingleDiskOperator::CloseVdisk() {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    ret = connector->Close(&handle);
    // Cleared even when the connector's close failed. The code is still returned, but neither a
    // second call nor the destructor will close the handle again.
    is_open = false;
    return ret;
}

int VmCephSingleDiskOperator::GetVdiskMeta(int code, void* out) {
    int ret = out == nullptr ? 4 : State();
    if (ret != 0) {
        return ret;
    }
    // The virtual size is the image's rounded up to whole GiB; no cluster size of its own.
    const uint64_t rounded = image_size % kGiB == 0 ? image_size : (image_size / kGiB + 1) * kGiB;
    // An image of 1610612736 bytes (1.5 GiB) gives a rounded size of (1 + 1) * 1073741824 =
    // 2147483648. The exact size travels beside it, and the facts point into this object's
    // members, so they are good only during the call.
    VmDiskMetaFacts facts = {3, &image_identity, rounded, false, &image_size};
    return PlainMeta(code, out, facts);
}

// Answered by arithmetic alone, without asking the connector. A normal type here therefore does
// not say that data is stored in the cluster; GetVdiskMappedClusterTypeByNum finds that out.
int VmCephSingleDiskOperator::GetVdiskClusterOffsetAndTypeByNum(uint64_t cluster_num, int* type,
                                                                uint64_t* offset, uint32_t* length) {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    if (type == nullptr || offset == nullptr || length == nullptr) {
        return 4;
    }
    uint64_t off = 0;
    if (__builtin_mul_overflow(cluster_num, static_cast<uint64_t>(cluster_size), &off) || off > image_size) {
        *type = VM_CLUSTER_ZERO;
        return 0;
    }
    *offset = off;
    *length = cluster_size;
    *type = VM_CLUSTER_NORMAL;
    return 0;
}

int VmCephSingleDiskOperator::GetVdiskMappedClusterTypeByNum(uint64_t cluster_num, int* type) {
    if (type == nullptr) {
        return 4;
    }
    bool queried = false;
    int ret = ClusterType(nullptr, cluster_num, type, __FUNCTION__, &queried);
    // ClusterType has already logged the failed query under this function's name; this second line
    // adds the cluster number. When a check failed before the query, neither line is written.
    if (ret != 0 && queried) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get vdisk cluster offset and type by number error, cluster_num: %s",
               ZvLogPiece(NumToStr(cluster_num)));
    }
    return ret;
}

int VmCephSingleDiskOperator::GetCephDiffClusterType(const char* snapshot, uint64_t cluster_num, int* type) {
    if (type == nullptr) {
        // A null type answers 1 here but 4 in GetVdiskMappedClusterTypeByNum, which matters to
        // callers that compare codes.
        return 1;
    }
    // ClusterType needs somewhere to write the flag; this caller adds no line of its own and
    // ignores it.
    bool queried = false;
    return ClusterType(snapshot, cluster_num, type, __FUNCTION__, &queried);
}

int VmCephSingleDiskOperator::GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) {
    return ReadMappedBytes(length, buffer, offset, image_size);
}

int VmCephSingleDiskOperator::ReadRawData(uint32_t length, char* buffer, uint64_t offset) {
    if (buffer == nullptr) {
        return 4;
    }
    // Zeroing the whole buffer first makes the part past the image's end read as zeros, since the
    // read below covers only the bytes on the image. It comes before the state check, so the
    // buffer is cleared even when no image is open.
    memset(buffer, 0, length);
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    const uint32_t inside = OnImage(offset, length, image_size);
    // A read wholly past the end succeeds with zeros and never reaches the connector.
    ret = inside == 0 ? 0 : connector->Pread(&handle, buffer, inside, offset);
    LogFailedRead(__FUNCTION__, ret, inside, offset);
    return ret;
}

int VmCephSingleDiskOperator::FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) {
    int ret = State();
    return ret != 0 ? ret : connector->FitWrite(&handle, data, length, offset, stored);
}

// Starts a read that reports through done. The return value covers the start only, and buffer and
// done must stay valid until the completion.
int VmCephSingleDiskOperator::StartReadRawData(uint32_t length, char* buffer, uint64_t offset,
                                               VmReadCompletion* done) {
    if (buffer == nullptr || done == nullptr) {
        return 4;
    }
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    const uint32_t inside = OnImage(offset, length, image_size);
    // Only the tail past the image's end is zeroed here, before the read starts; the first inside
    // bytes are left to the connector. With 5904 of 8192 bytes on the image, the last 2288 are
    // cleared.
    memset(buffer + inside, 0, length - inside);
    if (inside == 0) {
        // With nothing to read the completion runs on this thread before the function returns, so
        // the caller must be ready for it and hold no lock that it needs.
        done->Complete(0);
        return 0;
    }
    ret = connector->StartPread(&handle, buffer, inside, offset, done);
    LogFailedRead(__FUNCTION__, ret, inside, offset);
    return ret;
}

int VmCephSingleDiskOperator::StartReadHeld(uint32_t length, uint64_t offset, VmHeldReadCompletion* done) {
    if (done == nullptr) {
        return 4;
    }
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    // There is no caller's buffer here in which a tail could be zeroed, so the range must lie
    // wholly on the image. An empty or partly outside range is turned away with 334.
    if (length == 0 || OnImage(offset, length, image_size) != length) {
        return 334;  // zeros past the end are the caller's
    }
    ret = connector->StartPreadHeld(&handle, length, offset, done);
    // The connector may answer 334 as well. It is passed on without a log line, unlike the other
    // failures to start.
    if (ret != 334) {
        LogFailedRead(__FUNCTION__, ret, length, offset);
    }
    return ret;
}

int VmCephSingleDiskOperator::WriteRawData(uint32_t length, const char* data, uint64_t offset) {
    return WriteThrough(&handle, length, data, offset);
}

// Serves the plain, diff and observed walks. On entry *cluster_count is the number of clusters to
// cover; the same pointer also goes to the connector inside the argument, so callers should not
// count on it being unchanged afterwards.
int VmCephSingleDiskOperator::Bitmap(const char* snapshot, uint64_t start_cluster, ZvBitmap* bitmap,
                                     uint64_t* cluster_count, VmWalkObserver* found) {
    if (bitmap == nullptr) {
        return 1;
    }
    if (cluster_count == nullptr) {
        return 4;
    }
    // Inside the lambda __FUNCTION__ would name the lambda's own operator, so the name is taken
    // here for the log line.
    const char* const function = __FUNCTION__;
    // The cast happens before the size is checked, but OnSpanArg asks for the narrow check, so a
    // cluster size above the signed 32-bit range returns 4 before the connector sees this value.
    // The callback is set only together with an observer.
    const IteratorArg bits{static_cast<int32_t>(cluster_size), 0, bitmap, cluster_count,
                           found == nullptr ? nullptr : TellFound, found};
    return OnSpanArg(start_cluster, *cluster_count, bits, [&](uint64_t offset, uint64_t length, IteratorArg* arg) {
        int ret = connector->DataExistInBitmap(&handle, snapshot, offset, length, arg);
        if (ret != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "judge whether cluster empty error");
        }
        return ret;
    });
}

int VmCephSingleDiskOperator::GetCephDiffClusterBitmap(const char* snapshot, uint64_t start_cluster,
                                                       ZvBitmap* bitmap, uint64_t* cluster_count) {
    return Bitmap(snapshot, start_cluster, bitmap, cluster_count);
}

int VmCephSingleDiskOperator::GetVdiskMappedClusterBitmapByNum(uint64_t start_cluster, ZvBitmap* bitmap,
                                                               uint64_t* cluster_count) {
    return Bitmap(nullptr, start_cluster, bitmap, cluster_count);
}

int VmCephSingleDiskOperator::WalkClusterBitmap(const char* snapshot, ZvBitmap* bitmap, uint64_t* cluster_count,
                                                VmWalkObserver* found) {
    // The bits of a walk from cluster 0 are cluster numbers.
    return Bitmap(snapshot, 0, bitmap, cluster_count, found);
}

// Fills *item for one cluster. For a cluster past the image's end it returns 0 and leaves *item
// unchanged, so a caller that needs a defined value there must set it beforehand.
int VmCephSingleDiskOperator::Feature(const char* snapshot, uint64_t cluster_num, uint8_t* item) {
    const char* const function = __FUNCTION__;
    return OnSpan(cluster_num, 1, false, [&](uint64_t offset, uint64_t length) {
        int ret = connector->GetDataIndexFeature(&handle, snapshot, offset, length, item);
        if (ret != 0) {
            // A diff's line ends with the snapshot it was asked against.
            ZV_LOG_AS(function, ZV_LOG_ERROR, ret,
                      std::string("get data index feature error, cluster_size: %s, ofs: %s, len: %s, ptr: %s") +
                          (snapshot != nullptr ? ", diff_end: %s" : ""),
                      ZvLogPiece(NumToStr(cluster_size)), ZvLogPiece(NumToStr(offset)), ZvLogPiece(NumToStr(length)),
                      ZvLogPiece(PtrToStr(item)), snapshot);
        }
        return ret;
    });
}

int VmCephSingleDiskOperator::GetCephRbdClusterFeatureByNum(uint64_t cluster_num, uint8_t* item) {
    if (item == nullptr) {
        return 4;
    }
    return Feature(nullptr, cluster_num, item);
}

int VmCephSingleDiskOperator::GetCephRbdDiffClusterFeatureByNum(const std::string& snapshot, uint64_t cluster_num,
                                                                uint8_t* item) {
    // An empty snapshot name is refused, so a diff request can never go on as one without a base.
    if (item == nullptr || snapshot.empty()) {
        return 4;
    }
    return Feature(snapshot.c_str(), cluster_num, item);
}

// Gets the features of a run of clusters in a single connector call. A run starting past the end
// returns 0 with items untouched, and for a run that crosses the end the byte range is clipped
// while the argument keeps the full count.
int VmCephSingleDiskOperator::Features(const char* snapshot, uint64_t start_cluster, uint8_t* items,
                                       uint64_t count) {
    const char* const function = __FUNCTION__;
    // As in Bitmap, the narrowed cluster size is checked by OnSpanArg before it is used.
    const IteratorArgV2 features{static_cast<int32_t>(cluster_size), 0, items, count};
    return OnSpanArg(start_cluster, count, features, [&](uint64_t offset, uint64_t length, IteratorArgV2* arg) {
        int ret = connector->GetDataMutiIndexFeature(&handle, snapshot, offset, length, arg);
        if (ret != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, ret,
                      "get multiple disk cluster feature by offset and length error, cluster_size: %s, ofs: %s, "
                      "len: %s, feature_array_num: %s, ptr: %s",
                      ZvLogPiece(NumToStr(cluster_size)), ZvLogPiece(NumToStr(offset)), ZvLogPiece(NumToStr(length)),
                      ZvLogPiece(NumToStr(count)), ZvLogPiece(PtrToStr(items)));
        }
        return ret;
    });
}

int VmCephSingleDiskOperator::GetCephRbdClustersFeaturesByStartClusterNum(uint64_t start_cluster, uint8_t* items,
                                                                          uint64_t count) {
    // The buffer behind items belongs to the caller and must have room for count clusters; its
    // size cannot be checked here.
    if (items == nullptr || count == 0) {
        return 4;
    }
    return Features(nullptr, start_cluster, items, count);
}

int VmCephSingleDiskOperator::GetCephRbdDiffClustersFeaturesByStartClusterNum(const char* snapshot,
                                                                              uint64_t start_cluster,
                                                                              uint8_t* items, uint64_t count) {
    // A null snapshot would make Features return the image's own data in place of a difference, so
    // it is refused before the call.
    if (items == nullptr || count == 0 || snapshot == nullptr) {
        return 4;
    }
    return Features(snapshot, start_cluster, items, count);
}
