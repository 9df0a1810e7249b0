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

}  // namespace

VmRawSingleDiskOperator::VmRawSingleDiskOperator()
    : VmSingleDiskOperatorInterface(LOG_SOURCE), handle(-1), image_size(0), type_buffer(nullptr), type_buffer_size(0) {}

VmRawSingleDiskOperator::~VmRawSingleDiskOperator() {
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
    ret = connector->Open(path, mode, &handle);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open file or not, disk_identity: %s", path);
        return ret;
    }
    image_path = path;
    ret = SizeOfOpened(&handle, 92, __FUNCTION__, &image_size);
    if (ret != 0) {
        handle = -1;
        return ret;
    }
    extents_.Reset(image_size);
    is_open = true;
    return 0;
}

int VmRawSingleDiskOperator::CloseVdisk() {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    ret = connector->Close(&handle);
    handle = -1;
    is_open = false;
    extents_.Reset(0);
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
    if (type_buffer == nullptr || type_buffer_size < length) {
        ZvUtil::Free(type_buffer);
        type_buffer = nullptr;
        type_buffer_size = 0;
        if (ZvUtil::Malloc(static_cast<int>(cluster_size), &type_buffer) != 0) {
            ZV_LOG(ZV_LOG_ERROR, 6, "allocate the cluster data buffer error");
            return 6;
        }
        type_buffer_size = cluster_size;
    }
    ret = ReadRawData(length, type_buffer, offset);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read cluster data error");
        return ret;
    }
    *type = ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(type_buffer), static_cast<int>(length)) ? VM_CLUSTER_ZERO : VM_CLUSTER_NORMAL;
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
            const int read = ReadRawData(round[i].length, batch_.data(), round[i].at);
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
    return 0;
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
    ret = connector->Pwrite(&handle, data, length, offset);
    // Part of a failed write may have landed.
    extents_.MarkData(offset, length);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "write data error");
    }
    return ret;
}
