// Index items at a cluster size the requester chooses, built from the driver's own items of
// its native clusters.

#include <cerrno>
#include <climits>
#include <string>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface_index";

const int kResultSizeInvalid = 4385;

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }
std::string Num(int32_t v) { return ZvUtil::NumToStr(v); }

bool IsUsed(uint8_t item) { return ZvCommonUtil::GetDiskIndexItemUsedBit(item) == 1; }
bool IsZero(uint8_t item) { return ZvCommonUtil::GetDiskIndexItemZeroBit(item) == 1; }

void MarkUsed(uint8_t* item) {
    ZvCommonUtil::UnsetDiskIndexItemZeroBit(item);
    ZvCommonUtil::SetDiskIndexItemUsedBit(item);
}

// What the diff or plain builder needs to say in its log lines.
struct IndexLog {
    const VmDiskDriverOpenParams* params;
    const std::string* diff;  // null for the plain forms
    uint32_t request_size;
    uint32_t native_size;
    const char* function;  // the public operation, for the log line
};

// One line of the builders; the diff forms add diff_field, with the diff, at its end.
template <typename... Values>
void LogIndexLine(const IndexLog& log, int code, const std::string& format, const char* diff_field,
                  const Values&... values) {
    if (log.diff == nullptr) {
        ZV_LOG_AS(log.function, ZV_LOG_ERROR, code, format, values...);
    } else {
        ZV_LOG_AS(log.function, ZV_LOG_ERROR, code, format + diff_field, values..., *log.diff);
    }
}

void LogNotDivisible(const IndexLog& log) {
    const VmDiskDriverOpenParams& p = *log.params;
    LogIndexLine(log, kVmSizesDoNotDivide,
                 "request cluster size can't to devide, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
                 "storage_identity: %s, storage_type: %s",
                 ", diff_disk_identity: %s", static_cast<uint64_t>(log.request_size),
                 static_cast<uint64_t>(log.native_size), p.disk_identity, p.storage_identity,
                 ZvLogPiece(Num(p.storage_type)));
}

void LogAllocation(const IndexLog& log, int code, uint64_t count, int err) {
    const VmDiskDriverOpenParams& p = *log.params;
    LogIndexLine(log, code,
                 "errno: " + std::to_string(err) +
                     ",allocated the feature_array, size: %s, cluster_num: %s, disk_identity: %s, "
                     "storage_identity: %s, storage_type: %s",
                 ", diff_disk_identity: %s", ZvLogPiece(Num(count)), ZvLogPiece(Num(count)), p.disk_identity,
                 p.storage_identity, ZvLogPiece(Num(p.storage_type)));
}

void LogAggregateFailure(const IndexLog& log, int code, uint64_t k, uint64_t j) {
    const VmDiskDriverOpenParams& p = *log.params;
    LogIndexLine(log, code,
                 "get one disk cluster index item internal error, request_cluster_num: %s, real_cluster_num: %s, "
                 "request_cluster_size: %s, real_cluster_size: %s, disk_identity: %s, storage_identity: %s",
                 ", diff_disk_identity: %s", ZvLogPiece(Num(k)), ZvLogPiece(Num(j)),
                 static_cast<uint64_t>(log.request_size), static_cast<uint64_t>(log.native_size), p.disk_identity,
                 p.storage_identity);
}

void LogSplitFailure(const IndexLog& log, int code, uint64_t m, uint64_t k) {
    const VmDiskDriverOpenParams& p = *log.params;
    LogIndexLine(log, code,
                 "get cluster used bit error, real_cluster_num: %s, request_cluster_num: %s, real_cluster_size: %s, "
                 "request_cluster_size: %s, disk_identity: %s, storage_identity: %s",
                 ", diff: %s", ZvLogPiece(Num(m)), ZvLogPiece(Num(k)), static_cast<uint64_t>(log.native_size),
                 static_cast<uint64_t>(log.request_size), p.disk_identity, p.storage_identity);
}

void LogShortResult(const IndexLog& log, uint64_t count, uint64_t got) {
    const VmDiskDriverOpenParams& p = *log.params;
    ZV_LOG_AS(log.function, ZV_LOG_ERROR, kResultSizeInvalid,
              "driver index items do not cover the request, request_num: %s, result_num: %s, disk_identity: %s, "
              "storage_identity: %s",
              ZvLogPiece(Num(count)), ZvLogPiece(Num(got)), p.disk_identity, p.storage_identity);
}

// The item of requested cluster k from the native clusters it covers (R a multiple of N,
// ratio r). Plain: used when any native cluster is used (the scan stops there), else zero when
// any is zero, else nothing. Diff: a native zero is a cluster that became zeros, so only a
// group that became zeros as a whole stays zero; partly zero and otherwise unchanged must
// travel as data.
template <typename Ask>
int AggregateOne(const IndexLog& log, uint64_t k, uint64_t r, Ask ask, uint8_t* item) {
    if (k > (UINT64_MAX - (r - 1)) / r) {
        return 4;  // no native cluster number for this request
    }
    uint8_t result = 0;
    uint64_t zeros = 0;
    const uint64_t first = k * r;
    for (uint64_t j = first; j < first + r; ++j) {
        uint8_t native = 0;
        int ret = ask(j, &native);
        if (ret != 0) {
            LogAggregateFailure(log, ret, k, j);
            return ret;
        }
        if (IsUsed(native)) {
            MarkUsed(&result);
            *item = result;
            return 0;
        }
        if (IsZero(native)) {
            ++zeros;
            ZvCommonUtil::SetDiskIndexItemZeroBit(&result);
        }
    }
    if (log.diff != nullptr && zeros != 0 && zeros != r) {
        MarkUsed(&result);
    }
    *item = result;
    return 0;
}

// Copies the bits that matter of a native item onto a requested one.
uint8_t SplitItem(uint8_t native) {
    uint8_t out = 0;
    if (IsUsed(native)) {
        ZvCommonUtil::SetDiskIndexItemUsedBit(&out);
    } else if (IsZero(native)) {
        ZvCommonUtil::SetDiskIndexItemZeroBit(&out);
    }
    return out;
}

// Items of count requested clusters into block (count bytes, zeroed by the caller). Sizes are
// checked, differ, and divide one another.
template <typename Ask>
int BuildItems(const IndexLog& log, const uint64_t* clusters, uint64_t count, Ask ask, uint8_t* block) {
    const uint32_t request = log.request_size;
    const uint32_t native = log.native_size;
    if (request > native) {
        const uint64_t r = request / native;
        for (uint64_t i = 0; i < count; ++i) {
            int ret = AggregateOne(log, clusters[i], r, ask, &block[i]);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }
    // N a multiple of R: requested cluster k lies in native cluster k / (N / R).
    const uint64_t r = native / request;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t m = clusters[i] / r;
        if (i > 0 && m == previous) {
            block[i] = block[i - 1];
            continue;
        }
        uint8_t answer = 0;
        int ret = ask(m, &answer);
        if (ret != 0) {
            LogSplitFailure(log, ret, m, clusters[i]);
            return ret;
        }
        block[i] = SplitItem(answer);
        previous = m;
    }
    return 0;
}

bool Divides(uint32_t request, uint32_t native) {
    return request >= native ? request % native == 0 : native % request == 0;
}

// 0 when items of the requested size can be built from the native ones.
int CheckSizes(const IndexLog& log) {
    if (log.native_size == 0) {
        return 4;
    }
    if (!Divides(log.request_size, log.native_size)) {
        LogNotDivisible(log);
        return kVmSizesDoNotDivide;
    }
    return 0;
}

// The diff forms answer only a backup open; the line names the diff where the form logs it.
int RefuseUnlessBackup(const VmDiskDriverOpenParams& p, int32_t open_state, const char* function,
                       const std::string* logged_diff) {
    if (open_state == VM_DISK_OPEN_BACKUP) {
        return 0;
    }
    ZV_LOG_AS(function, ZV_LOG_ERROR, kVmOpenModeError,
              std::string("disk open mode is invalid, vdi_uuid: %s, sr_uuid: %s, sr_type: %s, open_mode: %s") +
                  (logged_diff != nullptr ? ", diff: %s" : ""),
              p.disk_identity, p.storage_identity, ZvLogPiece(Num(p.storage_type)), ZvLogPiece(Num(open_state)),
              logged_diff != nullptr ? *logged_diff : std::string());
    return kVmOpenModeError;
}

// The list forms once their arguments were checked: the native query as it is when the
// request size is the native one, else the items built from ask.
template <typename Native, typename Ask>
int ListItems(const IndexLog& log, const uint64_t* clusters, uint64_t count, Native native, Ask ask,
              uint8_t** items, uint64_t* item_count) {
    if (log.request_size == log.native_size) {
        *items = nullptr;
        int ret = native(clusters, count, items, item_count);
        if (ret != 0) {
            return ret;
        }
        // A success that hands over fewer items than were asked for is no answer.
        if (*items == nullptr || *item_count != count) {
            LogShortResult(log, count, *items == nullptr ? 0 : *item_count);
            ZvUtil::Free(*items);
            *items = nullptr;
            return kResultSizeInvalid;
        }
        return 0;
    }
    int ret = CheckSizes(log);
    if (ret != 0) {
        return ret;
    }
    if (count > static_cast<uint64_t>(INT_MAX)) {
        return 4;
    }
    *item_count = count;
    char* block = nullptr;
    ret = ZvUtil::Malloc(static_cast<int>(count), &block);
    if (ret != 0) {
        LogAllocation(log, ret, count, errno);
        return ret;
    }
    ret = BuildItems(log, clusters, count, ask, reinterpret_cast<uint8_t*>(block));
    if (ret != 0) {
        ZvUtil::Free(block);
        *items = nullptr;
        return ret;
    }
    *items = reinterpret_cast<uint8_t*>(block);
    return 0;
}

// The one-cluster forms once their arguments were checked.
template <typename Ask>
int OneItem(const IndexLog& log, uint64_t cluster_num, Ask ask, uint8_t* item) {
    uint8_t answer = 0;
    if (log.request_size == log.native_size) {
        int ret = ask(cluster_num, &answer);
        if (ret != 0) {
            return ret;
        }
        *item = answer;
        return 0;
    }
    int ret = CheckSizes(log);
    if (ret == 0) {
        ret = BuildItems(log, &cluster_num, 1, ask, &answer);
    }
    if (ret == 0) {
        *item = answer;
    }
    return ret;
}

}  // namespace

int VmDiskDriverInterface::GetMutiDiskClusterIndexItem(uint32_t request_size, const uint64_t* clusters,
                                                       uint64_t count, uint8_t** items, uint64_t* item_count) {
    if (request_size == 0 || clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    IndexLog log{&open_params, nullptr, request_size, native_cluster_size, __FUNCTION__};
    auto ask = [this](uint64_t j, uint8_t* item) { return GetOneDiskClusterIndexItemInternal(j, item); };
    auto native = [this](const uint64_t* list, uint64_t n, uint8_t** out, uint64_t* out_count) {
        return GetMutiDiskClusterIndexItemInternal(list, n, out, out_count);
    };
    return ListItems(log, clusters, count, native, ask, items, item_count);
}

int VmDiskDriverInterface::GetMutiDiffDiskClusterIndexItem(uint32_t request_size, const std::string& diff_identity,
                                                           const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                           uint64_t* item_count) {
    if (RefuseUnlessBackup(open_params, open_state, __FUNCTION__, &diff_identity) != 0) {
        return kVmOpenModeError;
    }
    if (request_size == 0 || diff_identity.empty() || clusters == nullptr || count == 0 || items == nullptr ||
        item_count == nullptr) {
        return 4;
    }
    IndexLog log{&open_params, &diff_identity, request_size, native_cluster_size, __FUNCTION__};
    auto ask = [this, &diff_identity](uint64_t j, uint8_t* item) {
        return GetOneDiffDiskClusterIndexItemInternal(diff_identity, j, item);
    };
    auto native = [this, &diff_identity](const uint64_t* list, uint64_t n, uint8_t** out, uint64_t* out_count) {
        return GetMutiDiffDiskClusterIndexItemInternal(diff_identity, list, n, out, out_count);
    };
    return ListItems(log, clusters, count, native, ask, items, item_count);
}

// One cluster is answered exactly as a one-entry list would be, so the item is never left
// empty on success. The caller's byte is written only on success.
int VmDiskDriverInterface::GetOneDiskClusterIndexItem(uint32_t request_size, uint64_t cluster_num, uint8_t* item) {
    if (item == nullptr || request_size == 0) {
        return 4;
    }
    IndexLog log{&open_params, nullptr, request_size, native_cluster_size, __FUNCTION__};
    auto ask = [this](uint64_t j, uint8_t* out) { return GetOneDiskClusterIndexItemInternal(j, out); };
    return OneItem(log, cluster_num, ask, item);
}

int VmDiskDriverInterface::GetOneDiffDiskClusterIndexItem(uint32_t request_size, const std::string& diff_identity,
                                                          uint64_t cluster_num, uint8_t* item) {
    if (RefuseUnlessBackup(open_params, open_state, __FUNCTION__, nullptr) != 0) {
        return kVmOpenModeError;
    }
    if (request_size == 0 || diff_identity.empty() || item == nullptr) {
        return 4;
    }
    IndexLog log{&open_params, &diff_identity, request_size, native_cluster_size, __FUNCTION__};
    auto ask = [this, &diff_identity](uint64_t j, uint8_t* out) {
        return GetOneDiffDiskClusterIndexItemInternal(diff_identity, j, out);
    };
    return OneItem(log, cluster_num, ask, item);
}
