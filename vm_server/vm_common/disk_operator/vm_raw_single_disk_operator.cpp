#include "disk_operator/vm_raw_single_disk_operator.h"

#include <cstdint>
#include <cstring>

#include "zv_common/zv_file.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_raw_single_disk_operator";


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
    if (first < inside) {
        const uint64_t stop_cluster = last < inside ? last : inside;
        const uint64_t stop = stop_cluster == inside ? image_size : stop_cluster * c;
        uint64_t pos = first * c;
        while (pos < stop) {
            bool data = false;
            uint64_t end = 0;
            ret = Lookup(pos, __FUNCTION__, &data, &end);
            if (ret != 0) {
                return ret;
            }
            end = end < stop ? end : stop;
            while (data && pos < end) {
                // A data extent is read in batches; each cluster it touches is data as soon as
                // one of its bytes is not zero (its hole parts are zeros).
                uint64_t piece = end - pos < kTypingBatch ? end - pos : kTypingBatch;
                if (batch_.size() < piece) {
                    batch_.resize(stop - pos < kTypingBatch ? stop - pos : kTypingBatch);
                }
                ret = ReadRawData(static_cast<uint32_t>(piece), batch_.data(), pos);
                if (ret != 0) {
                    ZV_LOG(ZV_LOG_ERROR, ret, "read cluster data error");
                    return ret;
                }
                for (uint64_t k = pos / c; k * c < pos + piece; ++k) {
                    if (k < next) {
                        continue;
                    }
                    const uint64_t from = k * c > pos ? k * c : pos;
                    const uint64_t to = (k + 1) * c < pos + piece ? (k + 1) * c : pos + piece;
                    if (!ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(batch_.data() + (from - pos)),
                                        static_cast<int>(to - from))) {
                        VmAppendClusterRun(runs, own, next, k - next, VM_CLUSTER_ZERO);
                        VmAppendClusterRun(runs, own, k, 1, VM_CLUSTER_NORMAL);
                        next = k + 1;
                    }
                }
                pos += piece;
            }
            pos = end;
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
