#include "disk_operator/vm_raw_single_disk_operator.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zv_common/zv_file.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_rbd_read_ahead.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_raw_single_disk_operator";

// Typing reads data in rounds of at most this many batches (what one round's findings hold).
const size_t kRoundBatches = 64;
// A round with at least this much data on a file is read by several threads: copying the page
// cache into the batches, not the zero check, is what typing costs.
const uint64_t kSharedRoundFrom = 16u << 20;
const size_t kTypingThreads = 4;  // the caller and three helpers; each holds one batch
const uint32_t kTypePiece = 4u << 20;  // a large cluster is zero-checked this much at a time

// One read of typing: bytes [at, at + length) of a data extent.
struct TypingBatch {
    uint64_t at;
    uint32_t length;
};

// The clusters of c bytes that bytes [at, at + length) (in bytes) touch with a byte that is
// not zero, in order; clusters below skip are known data already.
void NonZeroClusters(const char* bytes, uint64_t at, uint64_t length, uint64_t c, uint64_t skip,
                     std::vector<uint64_t>* found) {
    for (uint64_t k = std::max(at / c, skip); k * c < at + length; ++k) {
        const uint64_t from = std::max(k * c, at);
        const uint64_t to = std::min((k + 1) * c, at + length);
        if (!ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(bytes + (from - at)), static_cast<int>(to - from))) {
            found->push_back(k);
        }
    }
}

// A round's batches read by the caller and helper threads; false when a read failed (nothing
// is logged: the caller reads the round again itself, which reports it).
class SharedTyping {
public:
    SharedTyping(VmFsStorageConnector* files, void* handle, const std::vector<TypingBatch>& batches,
                 uint64_t cluster_size, uint64_t skip, std::vector<std::vector<uint64_t>>* found)
        : files_(files), handle_(handle), batches_(batches), c_(cluster_size), skip_(skip), found_(found) {}

    bool Run(char* own_batch) {
        pthread_t helpers[kTypingThreads - 1];
        size_t started = 0;
        for (; started < kTypingThreads - 1 && started + 1 < batches_.size(); ++started) {
            if (pthread_create(&helpers[started], nullptr, &SharedTyping::Helper, this) != 0) {
                break;  // fewer hands: the others take its share
            }
        }
        Work(own_batch);
        for (size_t t = 0; t < started; ++t) {
            pthread_join(helpers[t], nullptr);
        }
        return !failed_.load();
    }

private:
    static void* Helper(void* self) {
        SharedTyping* typing = static_cast<SharedTyping*>(self);
        char* batch = static_cast<char*>(malloc(VmRawSingleDiskOperator::kTypingBatch));
        if (batch != nullptr) {
            typing->Work(batch);
            free(batch);
        }
        return nullptr;
    }

    void Work(char* batch) {
        for (size_t i = next_.fetch_add(1); i < batches_.size() && !failed_.load(); i = next_.fetch_add(1)) {
            const TypingBatch& b = batches_[i];
            if (files_->PreadQuietly(handle_, batch, b.length, b.at) != 0) {
                failed_.store(true);
                return;
            }
            NonZeroClusters(batch, b.at, b.length, c_, skip_, &(*found_)[i]);
        }
    }

    VmFsStorageConnector* files_;
    void* handle_;
    const std::vector<TypingBatch>& batches_;
    const uint64_t c_;
    const uint64_t skip_;
    std::vector<std::vector<uint64_t>>* found_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};
};

// One window of the read-ahead, on a helper thread: length bytes at offset, holes as zeros
// without a read. Logs nothing: a window that fails is read again by the caller, which reports.
int ReadWindow(VmFsStorageConnector* files, void* handle, uint32_t length, char* buffer, uint64_t offset) {
    const uint64_t stop = offset + length;
    uint64_t at = offset;
    while (at < stop) {
        uint64_t data = 0;
        uint64_t end = 0;
        int ret = files->FindData(handle, at, stop, &data, &end);
        if (ret != 0) {
            return ret;
        }
        if (data < at || end > stop || (data < stop && end <= data)) {
            return 89;
        }
        memset(buffer + (at - offset), 0, data - at);
        if (data < stop) {
            ret = files->PreadQuietly(handle, buffer + (data - offset), static_cast<uint32_t>(end - data), data);
            if (ret != 0) {
                return ret;
            }
        }
        at = data < stop ? end : stop;
    }
    return 0;
}

}  // namespace

// The image as the read-ahead sees it: its reads go through the window reader, and its size is
// the one thing it asks (the operator's own meta query answers no physical size, as before).
class VmRawSingleDiskOperator::AheadImage final : public VmSingleDiskOperatorInterface {
public:
    explicit AheadImage(const uint64_t* size) : VmSingleDiskOperatorInterface(LOG_SOURCE), size_(size) {}
    int GetVdiskMeta(int code, void* out) override {
        if (code != VM_DISK_META_PHYSICAL_SIZE || out == nullptr) {
            return 3674;
        }
        *static_cast<uint64_t*>(out) = *size_;
        return 0;
    }
    int OpenVdisk(const std::string&, int) override { return kNotSupported; }
    int CloseVdisk() override { return kNotSupported; }
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t, int*, uint64_t*, uint32_t*) override { return kNotSupported; }
    int GetVdiskMappedData(uint32_t, char*, uint64_t) override { return kNotSupported; }
    int ReadRawData(uint32_t, char*, uint64_t) override { return kNotSupported; }
    int WriteRawData(uint32_t, const char*, uint64_t) override { return kNotSupported; }

private:
    static const int kNotSupported = 3146;
    const uint64_t* size_;
};

const uint64_t VmRawSingleDiskOperator::kReadAheadBytes;
const size_t VmRawSingleDiskOperator::kKeptRuns;

VmRawSingleDiskOperator::VmRawSingleDiskOperator()
    : VmSingleDiskOperatorInterface(LOG_SOURCE), handle(-1), image_size(0), type_buffer(nullptr), type_buffer_size(0) {}

VmRawSingleDiskOperator::~VmRawSingleDiskOperator() {
    ahead_.reset();  // its helpers read the handle
    ZvUtil::Free(type_buffer);
    if (is_open && connector != nullptr) {
        connector->Close(&handle);
    }
}

int VmRawSingleDiskOperator::OpenVdisk(const std::string& path, int mode) {
    int ret = OpenChecks(path);
    if (ret != 0) {
        return ret;
    }
    ret = FinishOpen(connector->Open(path, mode, &handle), path, &handle, 92, __FUNCTION__, &image_size);
    if (ret != 0) {
        handle = -1;
        return ret;
    }
    image_path = path;
    extents_.Reset(image_size);
    typed_.clear();
    typed_done_ = 0;
    typed_count_ = 0;
    listed_ = false;
    if (mode == 1 && connector->GetStorageConnectorType() == VM_STORAGE_CONNECTOR_FILE) {
        VmFsStorageConnector* files = static_cast<VmFsStorageConnector*>(connector);
        int* fd = &handle;
        image_.reset(new (std::nothrow) AheadImage(&image_size));
        ahead_.reset(image_ == nullptr ? nullptr : new (std::nothrow) VmRbdReadAhead(
            [files, fd](VmSingleDiskOperatorInterface*, uint32_t length, char* buffer, uint64_t offset) {
                return ReadWindow(files, fd, length, buffer, offset);
            },
            kReadAheadBytes));
    }
    is_open = true;
    return 0;
}

int VmRawSingleDiskOperator::CloseVdisk() {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    ahead_.reset();
    listed_ = false;
    ret = connector->Close(&handle);
    handle = -1;
    is_open = false;
    extents_.Reset(0);
    std::vector<VmClusterRun>().swap(typed_);
    std::vector<char>().swap(batch_);
    return ret;
}

int VmRawSingleDiskOperator::GetVdiskMeta(int code, void* out) {
    int ret = out == nullptr ? 4 : State();
    if (ret != 0) {
        return ret;
    }
    VmDiskMetaFacts facts = {3, &image_path, image_size, true, nullptr};
    return PlainMeta(code, out, facts);
}

int VmRawSingleDiskOperator::GetVdiskClusterOffsetAndTypeByNum(uint64_t n, int* type, uint64_t* offset,
                                                               uint32_t* length) {
    if (type == nullptr || offset == nullptr || length == nullptr) {
        return 4;
    }
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    if (cluster_size == 0) {
        return 4;
    }
    if (n > UINT64_MAX / cluster_size || n * cluster_size > image_size) {
        *type = VM_CLUSTER_ZERO;
        return 0;
    }
    uint64_t start = n * cluster_size;
    *offset = start;
    *length = cluster_size;
    ret = GetClusterType(start, type);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get cluster type by offset error: %s, file_size: %s", start, image_size);
    }
    return ret;
}

int VmRawSingleDiskOperator::Lookup(uint64_t offset, const char* function, bool* data, uint64_t* end) {
    int ret = extents_.Lookup(connector, &handle, offset, data, end);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "read cluster data error");
    }
    return ret;
}

int VmRawSingleDiskOperator::GetClusterType(uint64_t offset, int* type) {
    if (offset >= image_size) {
        *type = VM_CLUSTER_ZERO;
        return 0;
    }
    uint64_t left = image_size - offset;
    uint32_t length = left < cluster_size ? static_cast<uint32_t>(left) : cluster_size;
    bool data = false;
    uint64_t end = 0;
    int ret = Lookup(offset, __FUNCTION__, &data, &end);
    if (ret != 0) {
        return ret;
    }
    if (!data && end - offset >= length) {
        *type = VM_CLUSTER_ZERO;  // a hole: nothing to read
        return 0;
    }
    // A large cluster is checked piece by piece, up to its first byte that is not zero.
    const uint32_t piece = length < kTypePiece ? length : kTypePiece;
    const uint32_t buffer_size = cluster_size < kTypePiece ? cluster_size : kTypePiece;
    if (type_buffer == nullptr || type_buffer_size < piece) {
        ZvUtil::Free(type_buffer);
        type_buffer = nullptr;
        type_buffer_size = 0;
        if (ZvUtil::Malloc(static_cast<int>(buffer_size), &type_buffer) != 0) {
            ZV_LOG(ZV_LOG_ERROR, 6, "allocate the cluster data buffer error");
            return 6;
        }
        type_buffer_size = buffer_size;
    }
    *type = VM_CLUSTER_ZERO;
    for (uint32_t done = 0; done < length && *type == VM_CLUSTER_ZERO;) {
        const uint32_t n = length - done < piece ? length - done : piece;
        ret = ReadImage(n, type_buffer, offset + done);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "read cluster data error");
            return ret;
        }
        if (!ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(type_buffer), static_cast<int>(n))) {
            *type = VM_CLUSTER_NORMAL;
        }
        done += n;
    }
    return 0;
}

int VmRawSingleDiskOperator::GetClusterTypeRuns(uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs) {
    if (runs == nullptr) {
        return 4;
    }
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    if (cluster_size == 0 || first > UINT64_MAX - count) {
        return 4;
    }
    const uint64_t c = cluster_size;
    const uint64_t last = first + count;
    // Clusters that start inside the image; the rest are zero.
    const uint64_t inside = image_size / c + (image_size % c != 0 ? 1 : 0);
    const size_t own = runs->size();
    uint64_t next = first;  // the first cluster not answered yet
    uint64_t skip = first;  // clusters below it are known data: not checked again
    // Only the fs connector reads beside other reads of one handle.
    VmFsStorageConnector* files = connector->GetStorageConnectorType() == VM_STORAGE_CONNECTOR_FILE
                                            ? static_cast<VmFsStorageConnector*>(connector)
                                            : nullptr;
    const char* const function = __FUNCTION__;
    std::vector<TypingBatch> round;
    std::vector<std::vector<uint64_t>> found;
    // Reads the round's batches of data extents and answers what they hold, in order: each
    // cluster they touch is data as soon as one of its bytes is not zero (hole parts are zeros).
    auto type_round = [&]() -> int {
        uint64_t bytes = 0;
        uint32_t longest = 0;
        for (const TypingBatch& b : round) {
            bytes += b.length;
            longest = std::max(longest, b.length);
        }
        if (batch_.size() < longest) {
            batch_.resize(longest);
        }
        found.assign(round.size(), std::vector<uint64_t>());
        const bool shared = files != nullptr && bytes >= kSharedRoundFrom &&
                            SharedTyping(files, &handle, round, c, skip, &found).Run(batch_.data());
        for (size_t i = 0; !shared && i < round.size(); ++i) {
            found[i].clear();
            const int read = ReadImage(round[i].length, batch_.data(), round[i].at);
            if (read != 0) {
                ZV_LOG_AS(function, ZV_LOG_ERROR, read, "read cluster data error");
                return read;
            }
            NonZeroClusters(batch_.data(), round[i].at, round[i].length, c, skip, &found[i]);
            if (!found[i].empty()) {
                skip = std::max(skip, found[i].back() + 1);
            }
        }
        for (const std::vector<uint64_t>& batch : found) {
            for (uint64_t k : batch) {
                if (k >= next) {
                    VmAppendClusterRun(runs, own, next, k - next, VM_CLUSTER_ZERO);
                    VmAppendClusterRun(runs, own, k, 1, VM_CLUSTER_NORMAL);
                    next = k + 1;
                }
            }
        }
        skip = std::max(skip, next);
        round.clear();
        return 0;
    };
    if (first < inside) {
        const uint64_t stop_cluster = last < inside ? last : inside;
        const uint64_t stop = stop_cluster == inside ? image_size : stop_cluster * c;
        uint64_t pos = first * c;
        while (pos < stop) {
            bool data = false;
            uint64_t end = 0;
            ret = extents_.Lookup(connector, &handle, pos, &data, &end);
            if (ret != 0) {
                const int read = type_round();  // what came before answers first, as it was read first
                if (read != 0) {
                    return read;
                }
                ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "read cluster data error");
                return ret;
            }
            end = end < stop ? end : stop;
            while (data && pos < end) {
                const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(end - pos, kTypingBatch));
                round.push_back(TypingBatch{pos, length});
                pos += length;
                if (round.size() == kRoundBatches) {
                    ret = type_round();
                    if (ret != 0) {
                        return ret;
                    }
                }
            }
            pos = end;
        }
        ret = type_round();
        if (ret != 0) {
            return ret;
        }
    }
    VmAppendClusterRun(runs, own, next, last - next, VM_CLUSTER_ZERO);
    KeepTyped(first, last, *runs, own, inside);
    return 0;
}

void VmRawSingleDiskOperator::KeepTyped(uint64_t first, uint64_t last, const std::vector<VmClusterRun>& runs,
                                        size_t own, uint64_t inside) {
    // Only a walk over the whole image from its start, in one call or several in order, is kept.
    if (ahead_ == nullptr) {
        return;
    }
    if (first == 0) {
        typed_.clear();
        typed_done_ = 0;
        typed_count_ = 0;
    }
    if (first != typed_done_ || typed_done_ >= inside) {
        return;
    }
    for (size_t i = own; i < runs.size() && runs[i].first < inside; ++i) {
        if (runs[i].value != VM_CLUSTER_NORMAL) {
            continue;
        }
        if (typed_.size() == kKeptRuns) {
            typed_.clear();
            typed_done_ = inside;  // too many to keep: lists only, until a walk starts again
            return;
        }
        VmClusterRun run = runs[i];
        run.count = std::min<uint64_t>(run.count, inside - run.first);
        typed_.push_back(run);
    }
    typed_done_ = std::min(inside, last);
    if (typed_done_ >= inside) {
        typed_count_ = inside;
        ahead_->Forget();  // the next listed read takes the new marks
    }
}

void VmRawSingleDiskOperator::WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) {
    if (ahead_ == nullptr || State() != 0) {
        return;
    }
    if (typed_count_ != 0) {
        ZvBitmap marks;
        if (marks.Init(typed_count_) == 0) {
            for (const VmClusterRun& run : typed_) {
                marks.SetRange(run.first, run.count);
            }
            ahead_->Keep(image_.get(), cluster_size, marks, typed_count_);
            marks.Destroy();
        }
        std::vector<VmClusterRun>().swap(typed_);
        typed_count_ = 0;
    }
    ahead_->Follow(image_.get(), cluster_size, request_size, clusters, count);
    listed_ = true;
}

bool VmRawSingleDiskOperator::PeekMappedData(uint64_t offset, uint32_t len, const char** data) {
    return ahead_ != nullptr && ahead_->ServeSlice(image_.get(), offset, len, data);
}

void VmRawSingleDiskOperator::ReleaseMappedData() {
    listed_ = false;
    if (ahead_ != nullptr) {
        ahead_->Release();
    }
}

int VmRawSingleDiskOperator::GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types) {
    if (types == nullptr) {
        return 4;
    }
    range_runs_.clear();
    int ret = GetClusterTypeRuns(first, count, &range_runs_);
    if (ret != 0) {
        return ret;
    }
    for (const VmClusterRun& run : range_runs_) {
        memset(types + (run.first - first), run.value, run.count);
    }
    return 0;
}

int VmRawSingleDiskOperator::GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) {
    return ReadMappedBytes(length, buffer, offset, image_size);
}

int VmRawSingleDiskOperator::ReadExtents(uint32_t length, char* buffer, uint64_t offset) {
    uint32_t done = 0;
    while (done < length) {
        bool data = false;
        uint64_t end = 0;
        int ret = extents_.Lookup(connector, &handle, offset + done, &data, &end);
        if (ret != 0) {
            return ret;
        }
        const uint64_t span = end - (offset + done);
        const uint32_t n = span < length - done ? static_cast<uint32_t>(span) : length - done;
        if (data) {
            ret = connector->Pread(&handle, buffer + done, n, offset + done);
            if (ret != 0) {
                return ret;
            }
        } else {
            memset(buffer + done, 0, n);
        }
        done += n;
    }
    return 0;
}

int VmRawSingleDiskOperator::ReadRawData(uint32_t length, char* buffer, uint64_t offset) {
    // Inside a listed read what was read ahead answers (a miss drops it); other reads go to the
    // image, and a window never costs a lone read more than its own bytes.
    if (listed_ && ahead_ != nullptr && buffer != nullptr && length != 0 && ahead_->ServeBytes(offset, length, buffer)) {
        return 0;
    }
    return ReadImage(length, buffer, offset);
}

int VmRawSingleDiskOperator::ReadImage(uint32_t length, char* buffer, uint64_t offset) {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    uint32_t inside = length;
    if (offset < image_size && image_size - offset < length) {
        inside = static_cast<uint32_t>(image_size - offset);
    }
    // Past the end nothing is mapped, and what the connector refuses it refuses anyway: the
    // read itself answers.
    ret = offset < image_size && buffer != nullptr && length != 0 && length <= INT32_MAX
              ? ReadExtents(inside, buffer, offset)
              : connector->Pread(&handle, buffer, inside, offset);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read data error, data_len: %s, offset: %s", length, offset);
        return ret;
    }
    if (inside < length) {
        memset(buffer + inside, 0, length - inside);
    }
    return 0;
}

int VmRawSingleDiskOperator::FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) {
    int ret = State();
    return ret != 0 ? ret : connector->FitWrite(&handle, data, length, offset, stored);
}

int VmRawSingleDiskOperator::WriteRawData(uint32_t length, const char* data, uint64_t offset) {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    if (ahead_ != nullptr) {
        ahead_->Forget();  // what it read may be overwritten
    }
    ret = connector->Pwrite(&handle, data, length, offset);
    // Part of a failed write may have landed.
    extents_.MarkData(offset, length);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "write data error");
    }
    return ret;
}
