/*
 * Gives one image layer its default answers and the checked building blocks that concrete
 * operators share. Init stores a borrowed connector and the cluster size, and State then gates
 * work on init_flag and is_open. Nothing here sets is_open, so a derived operator has to do it
 * once its open has succeeded, or State keeps answering 3668. The mapped cluster, type, range and
 * run queries funnel into the virtual byte reads and the per-cluster type lookup, so overriding
 * those changes the defaults built on them.
 */
#include "disk_operator/vm_single_disk_operator_interface.h"

#include "zv_common/zv_log.h"

namespace {
const int kNotOffered = 605;
// Shared by both meta queries, for codes they don't know and for plain codes whose fact the image
// kind withholds.
const int kBadCode = 3674;
}

// A null connector is refused before anything changes, so an earlier Init stays in force. The
// connector is borrowed: it has to outlive its use here and is never deleted. The size is not
// checked; with 0, GetVdiskMappedClusterByNum answers 4.
int VmSingleDiskOperatorInterface::Init(VmStorageConnectorInterface* c, uint32_t size) {
    if (c == nullptr) {
        return 4;
    }
    connector = c;
    cluster_size = size;
    init_flag = true;
    return 0;
}

// Neither closes an open image nor clears is_open, hence CloseVdisk comes first. State tests
// init_flag before is_open, so it answers 2 from here on.
void VmSingleDiskOperatorInterface::Destroy() {
    connector = nullptr;
    init_flag = false;
}

int VmSingleDiskOperatorInterface::OpenSnapshotVdisk(const std::string&, int, const std::string&) {
    return 0;
}

int VmSingleDiskOperatorInterface::GetVdiskIndexMeta(int code, void* in, void* out) {
    int ret = in == nullptr || out == nullptr ? 4 : State();
    if (ret != 0) {
        return ret;
    }
    // Since out is not written, the value the caller put there beforehand is what it reads back.
    if (code == VM_DISK_INDEX_META_CLUSTER_USED) {
        return 0;
    }
    ZV_LOG_FROM(log_source_, ZV_LOG_ERROR, kBadCode, "detected invalid op type: %s", code);
    return kBadCode;
}

// Tests neither State nor out, so the calling GetVdiskMeta must have done both. The cast trusts
// out to point at the type the enum lists for the code, and facts.identity must be set when code 3
// can be asked.
int VmSingleDiskOperatorInterface::PlainMeta(int code, void* out, const VmDiskMetaFacts& facts) const {
    switch (code) {
        case VM_DISK_META_UNUSED:
            *static_cast<int*>(out) = 2;
            return 0;
        case VM_DISK_META_DISK_TYPE:
            *static_cast<int*>(out) = facts.disk_type;
            return 0;
        case VM_DISK_META_IDENTITY:
            *static_cast<std::string*>(out) = *facts.identity;
            return 0;
        case VM_DISK_META_VIRTUAL_SIZE:
            *static_cast<uint64_t*>(out) = facts.virtual_size;
            return 0;
        case VM_DISK_META_CLUSTER_SIZE:
            // Leaving the switch instead of returning sends a withheld fact down the unknown-code
            // path: with has_cluster_size false, code 5 is logged and answers 3674.
            if (facts.has_cluster_size) {
                *static_cast<uint32_t*>(out) = cluster_size;
                return 0;
            }
            break;
        case VM_DISK_META_PHYSICAL_SIZE:
            if (facts.physical_size != nullptr) {
                *static_cast<uint64_t*>(out) = *facts.physical_size;
                return 0;
            }
            break;
        default:
            break;
    }
    zv_log::Line(ZV_LOG_ERROR, kBadCode, log_source_, __LINE__, "GetVdiskMeta", "detected invalid op type: %s", code);
    return kBadCode;
}

// The layer is the guest's disk: cluster n is its bytes at n x cluster_size.
int VmSingleDiskOperatorInterface::GetVdiskMappedClusterByNum(uint64_t cluster_num, uint32_t length, char* buffer) {
    // Dividing tests for overflow without causing it, and the zero test must stay first because it
    // guards the division. With 65536-byte clusters the last number accepted is 2^48 - 1, at
    // offset 2^64 - 65536.
    if (cluster_size == 0 || cluster_num > UINT64_MAX / cluster_size) {
        return 4;
    }
    return GetVdiskMappedData(length, buffer, cluster_num * cluster_size);
}

int VmSingleDiskOperatorInterface::GetVdiskMappedClusterTypeByNum(uint64_t n, int* type) {
    if (type == nullptr) {
        return 4;
    }
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    // The lookup fills in all three outputs, so the two this query has no use for go into locals.
    uint64_t offset = 0;
    uint32_t length = 0;
    ret = GetVdiskClusterOffsetAndTypeByNum(n, type, &offset, &length);
    if (ret != 0) {
        ZV_LOG_FROM(log_source_, ZV_LOG_ERROR, ret,
                    "get vdisk cluster offset and type by number error, cluster_num: %s", n);
    }
    return ret;
}

int VmSingleDiskOperatorInterface::ReadMappedBytes(uint32_t length, char* buffer, uint64_t offset, uint64_t size) {
    // Only the start is held against the size: with size 1000, offset 1000 passes and 1001 is
    // refused. A read running over the end is left to ReadRawData, as is the open state.
    if (buffer == nullptr || length == 0 || offset > size) {
        return 4;
    }
    int ret = ReadRawData(length, buffer, offset);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, log_source_, __LINE__, "GetVdiskMappedData", "read raw data from disk error");
    }
    return ret;
}

// Writes *size only on success. The connector's own code wins; bad_size is used when the call
// succeeded but gave a negative size, so 0 with -1 bytes answers bad_size.
int VmSingleDiskOperatorInterface::SizeOfOpened(void* handle, int bad_size, const char* function, uint64_t* size) {
    int64_t bytes = 0;
    int ret = connector->GetSize(handle, &bytes);
    if (ret != 0 || bytes < 0) {
        ret = ret != 0 ? ret : bad_size;
        zv_log::Line(ZV_LOG_ERROR, ret, log_source_, __LINE__, function, "get file size error");
        // The result of Close is dropped so that the caller sees the size error, the first thing
        // that went wrong.
        connector->Close(handle);
        return ret;
    }
    *size = static_cast<uint64_t>(bytes);
    return 0;
}

// A failed open leaves no handle to close, so only the size step closes one. After 0 the handle is
// open and belongs to the caller, which still has to mark the image open.
int VmSingleDiskOperatorInterface::FinishOpen(int opened, const std::string& identity, void* handle, int bad_size,
                                              const char* function, uint64_t* size) {
    if (opened != 0) {
        zv_log::Line(ZV_LOG_ERROR, opened, log_source_, __LINE__, function, "open file or not, disk_identity: %s",
                     identity);
        return opened;
    }
    return SizeOfOpened(handle, bad_size, function, size);
}

int VmSingleDiskOperatorInterface::WriteThrough(void* handle, uint32_t length, const char* data, uint64_t offset) {
    // State also protects the connector pointer, which is null until Init has succeeded.
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    ret = connector->Pwrite(handle, data, length, offset);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, log_source_, __LINE__, "WriteRawData", "write data error");
    }
    return ret;
}

int VmSingleDiskOperatorInterface::StartReadHeld(uint32_t, uint64_t, VmHeldReadCompletion*) { return 334; }

int VmSingleDiskOperatorInterface::StartReadRawData(uint32_t length, char* buffer, uint64_t offset,
                                                    VmReadCompletion* done) {
    if (done == nullptr) {
        return 4;
    }
    // The read's code reaches done alone: a read failing with 89 means Complete(89) and still a
    // return of 0. Complete runs on the calling thread, so the caller must not hold a lock that it
    // takes.
    done->Complete(ReadRawData(length, buffer, offset));
    return 0;
}

int VmSingleDiskOperatorInterface::GetCephDiffClusterType(const char*, uint64_t, int*) { return 0; }

int VmSingleDiskOperatorInterface::GetCephDiffClusterBitmap(const char*, uint64_t, ZvBitmap*, uint64_t*) {
    return 0;
}

int VmSingleDiskOperatorInterface::GetVdiskMappedClusterBitmapByNum(uint64_t, ZvBitmap*, uint64_t*) {
    return 0;
}

// Both branches are virtual calls, so an operator that overrides just the bitmap queries gets this
// walk with them.
int VmSingleDiskOperatorInterface::WalkClusterBitmap(const char* snapshot, ZvBitmap* bitmap, uint64_t* cluster_count,
                                                     VmWalkObserver*) {
    return snapshot != nullptr ? GetCephDiffClusterBitmap(snapshot, 0, bitmap, cluster_count)
                               : GetVdiskMappedClusterBitmapByNum(0, bitmap, cluster_count);
}

int VmSingleDiskOperatorInterface::GetCephRbdClusterFeatureByNum(uint64_t, uint8_t*) { return kNotOffered; }

int VmSingleDiskOperatorInterface::GetCephRbdDiffClusterFeatureByNum(const std::string&, uint64_t, uint8_t*) {
    return kNotOffered;
}

int VmSingleDiskOperatorInterface::GetCephRbdClustersFeaturesByStartClusterNum(uint64_t, uint8_t*, uint64_t) {
    return kNotOffered;
}

int VmSingleDiskOperatorInterface::GetCephRbdDiffClustersFeaturesByStartClusterNum(const char*, uint64_t,
                                                                                   uint8_t*, uint64_t) {
    return kNotOffered;
}

int VmSingleDiskOperatorInterface::FitWrite(uint32_t length, const char*, uint64_t, uint32_t* stored) {
    if (stored == nullptr) {
        return 4;
    }
    *stored = length;
    return 0;
}

void VmAppendClusterRun(std::vector<VmClusterRun>* runs, size_t from, uint64_t first, uint64_t count, uint8_t value) {
    if (count == 0) {
        return;
    }
    // The size test comes first because back() is undefined on an empty vector. With from 0 and a
    // last run of first 0, count 4, value 2, adding cluster 4 with value 2 makes the count 5;
    // adding it with value 5 starts a new run.
    if (runs->size() > from && runs->back().value == value && runs->back().first + runs->back().count == first) {
        runs->back().count += count;
        return;
    }
    VmClusterRun run;
    run.first = first;
    run.count = count;
    run.value = value;
    runs->push_back(run);
}

// The guard keeps first + k from wrapping. A count of 0 succeeds without a lookup. On a failure at
// k, the entries before k are already written and the rest are untouched.
int VmSingleDiskOperatorInterface::GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types) {
    if (types == nullptr || first > UINT64_MAX - count) {
        return 4;
    }
    for (uint64_t k = 0; k < count; ++k) {
        int type = 0;
        int ret = GetVdiskMappedClusterTypeByNum(first + k, &type);
        if (ret != 0) {
            return ret;
        }
        types[k] = static_cast<uint8_t>(type);
    }
    return 0;
}

// Runs appended before a failing cluster stay in *runs; a caller that wants all or nothing has to
// cut the vector back to its earlier size.
int VmSingleDiskOperatorInterface::GetClusterTypeRuns(uint64_t first, uint64_t count,
                                                      std::vector<VmClusterRun>* runs) {
    if (runs == nullptr || first > UINT64_MAX - count) {
        return 4;
    }
    const size_t own = runs->size();  // runs of earlier calls stay apart
    for (uint64_t k = 0; k < count; ++k) {
        int type = 0;
        int ret = GetVdiskMappedClusterTypeByNum(first + k, &type);
        if (ret != 0) {
            return ret;
        }
        VmAppendClusterRun(runs, own, first + k, 1, static_cast<uint8_t>(type));
    }
    return 0;
}

void VmSingleDiskOperatorInterface::WillReadClusters(uint32_t, const uint64_t*, uint64_t) {}

// False leaves *data unset, so the caller must read into its own buffer. As nothing is lent, the
// release below has nothing to do.
bool VmSingleDiskOperatorInterface::PeekMappedData(uint64_t, uint32_t, const char**) { return false; }

void VmSingleDiskOperatorInterface::ReleaseMappedData() {}
