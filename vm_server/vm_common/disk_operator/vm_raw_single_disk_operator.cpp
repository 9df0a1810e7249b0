#include "disk_operator/vm_raw_single_disk_operator.h"

#include <cstring>

#include "zv_common/zv_file.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_raw_single_disk_operator";


void LogError(int code, const char* message, int line, const char* function) {
    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, code, LOG_SOURCE, line, function);
}

}  // namespace

VmRawSingleDiskOperator::VmRawSingleDiskOperator()
    : handle(-1), open_flag(0), image_size(0), type_buffer(nullptr), type_buffer_size(0) {}

VmRawSingleDiskOperator::~VmRawSingleDiskOperator() {
    ZvUtil::Free(type_buffer);
    if (open_flag && connector != nullptr) {
        connector->Close(&handle);
    }
}

int VmRawSingleDiskOperator::OpenVdisk(const std::string& path, int mode) {
    if (!init_flag) {
        return 2;
    }
    if (open_flag) {
        return 3667;
    }
    if (path.empty()) {
        return 4;
    }
    int ret = connector->Open(path, mode, &handle);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "open file or not, disk_identity: %s", VmDiskLogText(path));
        return ret;
    }
    image_path = path;
    int64_t size = 0;
    ret = connector->GetSize(&handle, &size);
    if (ret != 0 || size < 0) {
        ret = ret != 0 ? ret : 92;
        LogError(ret, "get file size error", __LINE__, __FUNCTION__);
        // Nothing else would ever close it.
        connector->Close(&handle);
        handle = -1;
        return ret;
    }
    image_size = static_cast<uint64_t>(size);
    open_flag = 1;
    return 0;
}

int VmRawSingleDiskOperator::CloseVdisk() {
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    int ret = connector->Close(&handle);
    handle = -1;
    open_flag = 0;
    return ret;
}

int VmRawSingleDiskOperator::GetVdiskMeta(int code, void* out) {
    if (out == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    switch (code) {
        case VM_DISK_META_UNUSED:
            *static_cast<int*>(out) = 2;
            return 0;
        case VM_DISK_META_DISK_TYPE:
            *static_cast<int*>(out) = 3;
            return 0;
        case VM_DISK_META_IDENTITY:
            *static_cast<std::string*>(out) = image_path;
            return 0;
        case VM_DISK_META_VIRTUAL_SIZE:
            *static_cast<uint64_t*>(out) = image_size;
            return 0;
        case VM_DISK_META_CLUSTER_SIZE:
            *static_cast<uint32_t*>(out) = cluster_size;
            return 0;
        default:
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 3674, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "detected invalid op type: %s",
                                                 ZvUtil::NumToStr(code));
            return 3674;
    }
}

int VmRawSingleDiskOperator::GetVdiskIndexMeta(int code, void* in, void* out) {
    if (in == nullptr || out == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    if (code == VM_DISK_INDEX_META_CLUSTER_USED) {
        return 0;
    }
    ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 3674, LOG_SOURCE, __LINE__, __FUNCTION__,
                                         "detected invalid op type: %s", ZvUtil::NumToStr(code));
    return 3674;
}

int VmRawSingleDiskOperator::GetVdiskClusterOffsetAndTypeByNum(uint64_t n, int* type, uint64_t* offset,
                                                               uint32_t* length) {
    if (type == nullptr || offset == nullptr || length == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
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
    int ret = GetClusterType(start, type);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get cluster type by offset error: %s, file_size: %s",
                                             ZvUtil::NumToStr(start), ZvUtil::NumToStr(image_size));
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
    if (type_buffer == nullptr || type_buffer_size < length) {
        ZvUtil::Free(type_buffer);
        type_buffer = nullptr;
        type_buffer_size = 0;
        if (ZvUtil::Malloc(static_cast<int>(cluster_size), &type_buffer) != 0) {
            LogError(6, "allocate the cluster data buffer error", __LINE__, __FUNCTION__);
            return 6;
        }
        type_buffer_size = cluster_size;
    }
    int ret = ReadRawData(length, type_buffer, offset);
    if (ret != 0) {
        LogError(ret, "read cluster data error", __LINE__, __FUNCTION__);
        return ret;
    }
    *type = ZvUtil::IsZero(reinterpret_cast<const unsigned char*>(type_buffer), static_cast<int>(length)) ? VM_CLUSTER_ZERO : VM_CLUSTER_NORMAL;
    return 0;
}

int VmRawSingleDiskOperator::GetVdiskMappedClusterByNum(uint64_t, uint32_t, char*) { return 0; }

int VmRawSingleDiskOperator::GetVdiskMappedClusterTypeByNum(uint64_t n, int* type) {
    if (type == nullptr) {
        return 4;
    }
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    uint64_t offset = 0;
    uint32_t length = 0;
    int ret = GetVdiskClusterOffsetAndTypeByNum(n, type, &offset, &length);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get vdisk cluster offset and type by number error, cluster_num: %s",
                                             ZvUtil::NumToStr(n));
    }
    return ret;
}

int VmRawSingleDiskOperator::GetVdiskMappedData(uint32_t length, char* buffer, uint64_t offset) {
    if (buffer == nullptr || length == 0 || offset > image_size) {
        return 4;
    }
    int ret = ReadRawData(length, buffer, offset);
    if (ret != 0) {
        LogError(ret, "read raw data from disk error", __LINE__, __FUNCTION__);
    }
    return ret;
}

int VmRawSingleDiskOperator::ReadRawData(uint32_t length, char* buffer, uint64_t offset) {
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    uint32_t inside = length;
    if (offset < image_size && image_size - offset < length) {
        inside = static_cast<uint32_t>(image_size - offset);
    }
    int ret = connector->Pread(&handle, buffer, inside, offset);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "read data error, data_len: %s, offset: %s", ZvUtil::NumToStr(length),
                                             ZvUtil::NumToStr(offset));
        return ret;
    }
    if (inside < length) {
        memset(buffer + inside, 0, length - inside);
    }
    return 0;
}

int VmRawSingleDiskOperator::FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) {
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    return connector->FitWrite(&handle, data, length, offset, stored);
}

int VmRawSingleDiskOperator::WriteRawData(uint32_t length, const char* data, uint64_t offset) {
    if (!init_flag) {
        return 2;
    }
    if (!open_flag) {
        return 3668;
    }
    int ret = connector->Pwrite(&handle, data, length, offset);
    if (ret != 0) {
        LogError(ret, "write data error", __LINE__, __FUNCTION__);
    }
    return ret;
}
