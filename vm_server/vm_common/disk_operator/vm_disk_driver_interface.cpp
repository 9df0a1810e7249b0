#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_disk_log_text.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "disk_operator/vm_disk_chain.h"
#include "disk_operator/vm_qcow2_util.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_compress_interface.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface";


const int kNotSupported = 3146;
const uint32_t kZeroPiece = 1024 * 1024;       // WriteZero never holds more zeros than this
const uint32_t kByteBatch = 4 * 1024 * 1024;   // ReadChainBytes' largest single request
const int32_t kHypervisorPhysicalEnd = 12;     // reads clamp at the layer's physical end
const int32_t kHypervisorHeaderSize = 26;      // virtual size from the disk header

uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

std::string ErrnoText() { return std::to_string(errno); }

}  // namespace

VmDiskDriverInterface::VmDiskDriverInterface()
    : native_cluster_size(0), open_state(VM_DISK_OPEN_CLOSED), current_operator(nullptr),
      min_chain_cluster_size(0) {
    file_connector.Init(connector_params);
}

VmDiskDriverInterface::~VmDiskDriverInterface() {
    file_connector.Destroy();
    ZvUtil::Free(compressed_run_.data);
    ZvUtil::Free(inflated_.data);
    ZvUtil::Free(zero_buffer_.data);
    ZvUtil::Free(byte_cluster_.data);
}

void VmDiskDriverInterface::Destroy() {}

VmDiskDriverCapabilities VmDiskDriverInterface::Capabilities() const { return VmDiskDriverCapabilities(); }

// Nothing to answer: saying so beats a success that fills nothing in.
int VmDiskDriverInterface::GetExMetaInfo(int, void*, void*) { return kNotSupported; }

int VmDiskDriverInterface::GetSectorDataByNum(uint64_t, char**, uint32_t*) { return kNotSupported; }

int VmDiskDriverInterface::CloseChainLayers(VmDiskChain* chain) {
    const int ret = chain->Close(&chain_operators);
    close_status_ = close_status_ != 0 ? close_status_ : ret;
    return 0;
}

void VmDiskDriverInterface::ForgetChainReadCache() {
    inflated_key_ = InflatedKey();
    std::vector<char>().swap(chain_scratch_);
}

int VmDiskDriverInterface::GetCurTransportMode() { return 0; }

std::string VmDiskDriverInterface::LogContext() const {
    return "disk_identity: " + VmDiskLogText(open_params.disk_identity) + ", storage_identity: " + VmDiskLogText(open_params.storage_identity) +
           ", storage_type: " + ZvUtil::NumToStr(open_params.storage_type);
}

int VmDiskDriverInterface::Reserve(ScratchBuffer* b, uint64_t size) {
    if (b->size >= size && b->data != nullptr) {
        return 0;
    }
    if (size > INT32_MAX) {
        return 6;
    }
    ZvUtil::Free(b->data);
    b->data = nullptr;
    b->size = 0;
    int ret = ZvUtil::Malloc(static_cast<int>(size), &b->data);
    if (ret != 0) {
        return ret;
    }
    b->size = size;
    return 0;
}

// ---- batch forms ----

int VmDiskDriverInterface::GetClusterMd5ByNumArray(const std::vector<uint64_t>& clusters,
                                                   std::vector<KvmClusterMd5IoVectorItem>* out) {
    if (out == nullptr) {
        return 4;
    }
    for (uint64_t n : clusters) {
        KvmClusterMd5IoVectorItem item;
        item.cluster_num = n;
        int ret = GetClusterMd5byNum(n, &item.md5);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "get cluster md5 by num error in get mutiple md5, cluster_num: %s",
                                                 ZvUtil::NumToStr(n));
            out->clear();
            return ret;
        }
        out->push_back(std::move(item));
    }
    return 0;
}

uint32_t VmDiskDriverInterface::ClusterDataLength() { return 0; }

int VmDiskDriverInterface::GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length) {
    if (buf == nullptr || length == nullptr) {
        return 4;
    }
    char* data = nullptr;
    int ret = GetClusterDataByNum(cluster_num, &data, length);
    if (ret != 0) {
        return ret;
    }
    if (*length <= capacity) {
        memcpy(buf, data, *length);
    } else {
        ret = 4;
    }
    ZvUtil::Free(data);
    return ret;
}

int VmDiskDriverInterface::GetClusterDataByNumArray(const std::vector<uint64_t>& clusters,
                                                    std::vector<KvmClusterIoVectorItem>* out) {
    if (out == nullptr) {
        return 4;
    }
    for (uint64_t n : clusters) {
        KvmClusterIoVectorItem item;
        item.cluster_num = n;
        int ret = GetClusterDataByNum(n, &item.data, &item.data_len);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "get cluster md5 by num error in get mutiple cluster, cluster_num: %s",
                                                 ZvUtil::NumToStr(n));
            for (KvmClusterIoVectorItem& done : *out) {
                ZvUtil::Free(done.data);
            }
            out->clear();
            return ret;
        }
        out->push_back(item);
    }
    return 0;
}

int VmDiskDriverInterface::FitWrite(uint64_t offset, uint32_t len, const char* data, uint32_t* stored) {
    if (stored == nullptr) {
        return 4;
    }
    if (current_operator == nullptr) {
        *stored = len;
        return 0;
    }
    return current_operator->FitWrite(len, data, offset, stored);
}

int VmDiskDriverInterface::WriteMutiRawData(const std::vector<KvmRawDataVectorItem>& items) {
    for (const KvmRawDataVectorItem& item : items) {
        uint32_t stored = 0;
        int ret = item.data == nullptr ? 4 : FitWrite(item.offset, item.data_len, item.data, &stored);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "write mutiple raw data refused, nothing written, current_offset: %s, "
                                                 "current_len: %s",
                                                 ZvUtil::NumToStr(item.offset), ZvUtil::NumToStr(item.data_len));
            return ret;
        }
    }
    for (const KvmRawDataVectorItem& item : items) {
        int ret = WriteRawData(item.offset, item.data_len, item.data);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "write mutiple raw data error, current_offset: %s, current_len: %sj",
                                                 ZvUtil::NumToStr(item.offset), ZvUtil::NumToStr(item.data_len));
            return ret;
        }
    }
    return 0;
}

int VmDiskDriverInterface::WriteZero(uint64_t offset, uint32_t len) {
    if (len == 0) {
        return 4;
    }
    uint32_t stored = 0;
    int ret = FitWrite(offset, len, nullptr, &stored);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write zero refused, nothing written, data_len: %s, offset: %s",
                                             ZvUtil::NumToStr(len), ZvUtil::NumToStr(offset));
        return ret;
    }
    uint32_t piece = stored < kZeroPiece ? stored : kZeroPiece;
    bool fresh = zero_buffer_.data == nullptr || zero_buffer_.size < piece;
    ret = Reserve(&zero_buffer_, piece);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "allocated zero error, offset: %s, len: %s", ZvUtil::NumToStr(offset),
                                             ZvUtil::NumToStr(len));
        return ret;
    }
    if (fresh) {
        memset(zero_buffer_.data, 0, zero_buffer_.size);
    }
    uint64_t done = 0;
    while (done < stored) {
        uint32_t n = static_cast<uint32_t>(stored - done < piece ? stored - done : piece);
        ret = WriteRawData(offset + done, n, zero_buffer_.data);
        if (ret != 0) {
            std::string message = "errno: " + ErrnoText() + "," +
                                  ZvLog::CreateLogStr("write zero error, data_len: %s, offset: %s, ptr: %s",
                                                      ZvUtil::NumToStr(len), ZvUtil::NumToStr(offset), ZvUtil::ValueToAddress(zero_buffer_.data));
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, ret, LOG_SOURCE, __LINE__, __FUNCTION__);
            return ret;
        }
        done += n;
    }
    return 0;
}

int VmDiskDriverInterface::GetVirtualDiskSize(uint64_t* size) {
    if (size == nullptr) {
        return 4;
    }
    if (current_operator == nullptr) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 3668, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "disk not open yet, disk_identity: %s", VmDiskLogText(open_params.disk_identity));
        return 3668;
    }
    int disk_type = 0;
    int ret = current_operator->GetVdiskMeta(VM_DISK_META_DISK_TYPE, &disk_type);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get current disk type error, disk_identity: %s, storage_identity: %s",
                                             VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity));
        return ret;
    }
    if (open_params.hypervisor_type == kHypervisorHeaderSize) {
        VmQCowHeader header;
        memset(&header, 0, sizeof(header));
        ret = GetDiskHeader(&header);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "get zstack virtual disk header error, disk_identity: %s, storage_identity: %s",
                                                 VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity));
            return ret;
        }
        *size = header.size;
        return 0;
    }
    ret = current_operator->GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get current disk virtual size error, disk_identity: %s, storage_identity: %s",
                                             VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity));
    }
    return ret;
}

int VmDiskDriverInterface::BitmapDiskSize(uint64_t* size) { return GetVirtualDiskSize(size); }

// ---- requested-size forms ----

namespace {

// Sets bits [first, end) of an MSB-first buffer.
void SetBitRun(unsigned char* buf, uint64_t first, uint64_t end) {
    while (first < end && first % 8 != 0) {
        buf[first / 8] |= static_cast<unsigned char>(0x80u >> (first % 8));
        ++first;
    }
    if (end - first >= 8) {
        uint64_t whole = (end - first) / 8;
        memset(buf + first / 8, 0xff, whole);
        first += whole * 8;
    }
    while (first < end) {
        buf[first / 8] |= static_cast<unsigned char>(0x80u >> (first % 8));
        ++first;
    }
}

}  // namespace

int VmDiskDriverInterface::GetDiskBitmap2(uint32_t request_size, ZvBitmap* bitmap, uint64_t* bit_count) {
    return RequestedSizeBitmap(request_size, nullptr, bitmap, bit_count);
}

int VmDiskDriverInterface::GetDiffDiskBitmap2(uint32_t request_size, const std::string& diff_identity,
                                              ZvBitmap* bitmap, uint64_t* bit_count) {
    return RequestedSizeBitmap(request_size, &diff_identity, bitmap, bit_count);
}

// Counts round up, so a partial last cluster of either size is always covered, and bits are
// grouped by the ratio of the two sizes: bit i at the requested size covers the native
// clusters that share its bytes.
int VmDiskDriverInterface::RequestedSizeBitmap(uint32_t request_size, const std::string* diff_identity,
                                               ZvBitmap* bitmap, uint64_t* bit_count) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "disk open mode error", 3673, LOG_SOURCE, __LINE__,
                                          __FUNCTION__);
        return 3673;
    }
    if (request_size == 0 || bitmap == nullptr || bit_count == nullptr ||
        (diff_identity != nullptr && diff_identity->empty())) {
        return 4;
    }
    const uint32_t native = native_cluster_size;
    if (native == 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
            "caught invalid original cluster size, disk_identity: %s, storage_identity: %s, storage_type: %s",
            VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type));
        return 4;
    }
    if ((native < request_size && request_size % native != 0) ||
        (request_size < native && native % request_size != 0)) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 4368, LOG_SOURCE, __LINE__, __FUNCTION__,
            "request cluster size can't to devide, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
            "storage_identity: %s, storage_type: %s",
            ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(native), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type));
        return 4368;
    }
    uint64_t virtual_size = 0;
    int ret = BitmapDiskSize(&virtual_size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get disk virtual size error, id: %s", VmDiskLogText(open_params.disk_identity));
        return ret;
    }
    const uint64_t requested = virtual_size / request_size + (virtual_size % request_size != 0 ? 1 : 0);
    // The answer carries the bitmap in one packet of at most 2^31 - 1 bytes.
    if (requested == 0 || (requested / 64 + 1) * 8 + 40 > 2147483647ULL) {
        return 4;
    }
    *bit_count = requested;

    ZvBitmap native_bitmap;
    uint64_t native_count = 0;
    ret = diff_identity != nullptr ? GetDiffDiskBitmap(*diff_identity, &native_bitmap, &native_count)
                                   : GetDiskBitmap(&native_bitmap, &native_count);
    if (ret != 0) {
        if (diff_identity != nullptr) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                "get original disk bitmap error, disk_identity: %s, storage_identity: %s, storage_type: %s, "
                "diff_disk_identity: %s",
                VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type),
                VmDiskLogText(*diff_identity));
        } else {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                "get original disk bitmap error, disk_identity: %s, storage_identity: %s, storage_type: %s",
                VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type));
        }
        return ret;
    }
    if (native_count == requested) {
        *bitmap = native_bitmap;  // the caller takes over the buffer
        return 0;
    }

    unsigned char* native_bits = nullptr;
    unsigned long held = 0;
    ret = native_bitmap.GetBitmapBuffer(&native_bits, &held);
    native_bitmap.Destroy();
    char* out = nullptr;
    if (ret == 0) {
        ret = ZvUtil::Malloc(static_cast<int>(ZvBitmap::GetBytesLength(requested)), &out);
    }
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "convert bitmap error, request_cluster_size: %s, oringal_cluster_size: %s, disk_identity: %s, "
            "storage_identity: %s, storage_type: %s",
            ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(native), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type));
        ZvUtil::Free(native_bits);
        return ret;
    }
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    const uint64_t count = native_count < held ? native_count : held;
    const uint64_t ratio = request_size > native ? request_size / native : native / request_size;
    for (uint64_t byte = 0; byte * 8 < count; ++byte) {
        unsigned char v = native_bits[byte];
        if (v == 0) {
            continue;
        }
        for (int b = 0; b < 8; ++b) {
            uint64_t k = byte * 8 + b;
            if (k >= count || (v & (0x80u >> b)) == 0) {
                continue;
            }
            if (request_size >= native) {
                uint64_t i = k / ratio;
                if (i < requested) {
                    dst[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
                }
            } else {
                uint64_t first = k * ratio;
                uint64_t end = first + ratio < requested ? first + ratio : requested;
                if (first < end) {
                    SetBitRun(dst, first, end);
                }
            }
        }
    }
    ZvUtil::Free(native_bits);
    ZvBitmap converted;
    ret = converted.Init(dst, requested);
    ZvUtil::Free(out);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "convert bitmap error, request_cluster_size: %s, oringal_cluster_size: %s, disk_identity: %s, "
            "storage_identity: %s, storage_type: %s",
            ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(native), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type));
        return ret;
    }
    *bitmap = converted;
    return 0;
}
// The index-item forms at a requested size are in vm_disk_driver_interface_index.cpp.

int VmDiskDriverInterface::LunMap(const std::string&, int32_t, const std::string&, std::string*) { return 0; }
int VmDiskDriverInterface::LunUnmap(const std::string&, int32_t, const std::string&) { return 0; }

int VmDiskDriverInterface::GetOneDiskClusterIndexItemInternal(uint64_t, uint8_t*) { return kNotSupported; }
int VmDiskDriverInterface::GetMutiDiskClusterIndexItemInternal(const uint64_t*, uint64_t, uint8_t**, uint64_t*) {
    return kNotSupported;
}
int VmDiskDriverInterface::GetOneDiffDiskClusterIndexItemInternal(const std::string&, uint64_t, uint8_t*) {
    return kNotSupported;
}
int VmDiskDriverInterface::GetMutiDiffDiskClusterIndexItemInternal(const std::string&, const uint64_t*, uint64_t,
                                                                   uint8_t**, uint64_t*) {
    return kNotSupported;
}

// ---- chain read engine ----

int VmDiskDriverInterface::InitVmQcowReadRequestTable(uint64_t cluster_num, uint32_t request_size, char* buffer,
                                                      uint32_t slice_size, VmQcowReadRequestTable* table) {
    if (request_size == 0 || buffer == nullptr || slice_size == 0 || table == nullptr) {
        return 4;
    }
    if (request_size % slice_size != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 4368, LOG_SOURCE, __LINE__, __FUNCTION__,
            "request cluster size can't to devide by minimum cluster size in disk chians, cluster_request: %s, "
            "cluster_oringial: %s, disk_identity: %s, storage_identity: %s, storage_type: %s",
            ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(slice_size), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type));
        return 4368;
    }
    table->data = buffer;
    table->cluster_num = cluster_num;
    table->request_size = request_size;
    table->slice_size = slice_size;
    table->done_count = 0;
    table->slices.clear();
    uint32_t count = request_size / slice_size;
    table->slices.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        VmQcowReadRequestItem item;
        item.slice = buffer + static_cast<uint64_t>(i) * slice_size;
        item.state = VmQcowReadRequestItem::kPending;
        table->slices.push_back(item);
    }
    return 0;
}

int VmDiskDriverInterface::GetClusterTypeUtil(VmSingleDiskOperatorInterface* layer, uint32_t request_size,
                                              uint64_t cluster_num, int* type) {
    if (layer == nullptr || type == nullptr || request_size == 0) {
        return 4;
    }
    uint32_t layer_size = 0;
    int ret = layer->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &layer_size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get cluster size for one error, request_size: %s, num: %s",
                                             ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(cluster_num));
        return ret;
    }
    if (layer_size == 0) {
        return 4;
    }
    if (layer_size == request_size) {
        return layer->GetVdiskMappedClusterTypeByNum(cluster_num, type);
    }
    if (layer_size < request_size) {
        if (request_size % layer_size != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, 4368, LOG_SOURCE, __LINE__, __FUNCTION__,
                "request cluster size can't to devide, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
                "storage_identity: %s, storage_type: %s",
                ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(layer_size), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
                ZvUtil::NumToStr(open_params.storage_type));
            return 4368;
        }
        uint64_t step = request_size / layer_size;
        if (cluster_num > UINT64_MAX / step) {
            return 4;
        }
        uint64_t first = cluster_num * step;
        uint64_t zeros = 0;
        for (uint64_t k = 0; k < step; ++k) {
            int t = 0;
            ret = layer->GetVdiskMappedClusterTypeByNum(first + k, &t);
            if (ret != 0) {
                ZvLog::GetLogger()->WriteLocalLogNew(
                    ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                    "get current disk cluster type error, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
                    "storage_identity: %s, storage_type: %s, cluster_num_request: %s, real_num: %s, one_step: %s",
                    ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(layer_size), VmDiskLogText(open_params.disk_identity),
                    VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type), ZvUtil::NumToStr(cluster_num),
                    ZvUtil::NumToStr(first + k), ZvUtil::NumToStr(step));
                return ret;
            }
            if (t == VM_CLUSTER_NORMAL || t == VM_CLUSTER_COMPRESSED) {
                *type = t;
                return 0;
            }
            if (t == VM_CLUSTER_ZERO) {
                ++zeros;
            }
        }
        *type = zeros == step ? VM_CLUSTER_ZERO : (zeros == 0 ? VM_CLUSTER_NOT_HERE : VM_CLUSTER_MIXED);
        return 0;
    }
    uint64_t real = static_cast<uint64_t>(static_cast<unsigned __int128>(request_size) * cluster_num / layer_size);
    ret = layer->GetVdiskMappedClusterTypeByNum(real, type);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "get current disk cluster type error, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
            "storage_identity: %s, storage_type: %s, cluster_num_request: %s, real_num: %s",
            ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(layer_size), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type), ZvUtil::NumToStr(cluster_num), ZvUtil::NumToStr(real));
    }
    return ret;
}

int VmDiskDriverInterface::ReadNormalExtent(VmSingleDiskOperatorInterface* layer, const std::string& layer_id,
                                            VmQcowReadRequestTable* table, uint32_t first_slice,
                                            uint32_t slice_count, uint64_t host_offset, int64_t* physical_size) {
    uint32_t total = slice_count * table->slice_size;
    uint32_t read_len = total;
    if (open_params.hypervisor_type == kHypervisorPhysicalEnd) {
        if (*physical_size < 0) {
            int64_t p = -1;
            int ret = layer->GetVdiskMeta(VM_DISK_META_PHYSICAL_SIZE, &p);
            if (ret != 0 || p < 0) {
                ret = ret != 0 ? ret : 92;
                std::string message = "errno: " + ErrnoText() + "," +
                                      ZvLog::CreateLogStr("get vdisk physical size error, current_disk_id: %s, "
                                                          "min_cluster_size: %s, real_offset: %s, %s",
                                                          VmDiskLogText(layer_id), ZvUtil::NumToStr(table->slice_size),
                                                          ZvUtil::NumToStr(host_offset), LogContext());
                ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, ret, LOG_SOURCE, __LINE__, __FUNCTION__);
                return ret;
            }
            *physical_size = p;
        }
        uint64_t end = static_cast<uint64_t>(*physical_size);
        read_len = host_offset >= end ? 0 : static_cast<uint32_t>(end - host_offset < total ? end - host_offset : total);
    }
    char* dest = table->slices[first_slice].slice;
    if (read_len > 0) {
        int ret = layer->ReadRawData(read_len, dest, host_offset);
        if (ret != 0) {
            std::string message =
                "errno: " + ErrnoText() + "," +
                ZvLog::CreateLogStr("read normal cluster data in current disk op error, current_disk_id: %s, "
                                    "min_cluster_size: %s, real_offset: %s, length: %s, ptr1: %s, ptr2: %s, %s",
                                    VmDiskLogText(layer_id), ZvUtil::NumToStr(table->slice_size), ZvUtil::NumToStr(host_offset), ZvUtil::NumToStr(read_len),
                                    ZvUtil::ValueToAddress(table->data), ZvUtil::ValueToAddress(dest), LogContext());
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, ret, LOG_SOURCE, __LINE__, __FUNCTION__);
            return ret;
        }
    }
    if (read_len < total) {
        memset(dest + read_len, 0, total - read_len);
    }
    for (uint32_t k = 0; k < slice_count; ++k) {
        table->slices[first_slice + k].state = VmQcowReadRequestItem::kDone;
    }
    table->done_count += slice_count;
    return 0;
}

int VmDiskDriverInterface::GetClusterDataUtil(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table) {
    if (layer == nullptr || table == nullptr) {
        return 4;
    }
    std::string layer_id;
    layer->GetVdiskMeta(VM_DISK_META_IDENTITY, &layer_id);
    uint32_t layer_size = 0;
    int ret = layer->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &layer_size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "get cluster size of disk op error, get current disk cluster size error, path: %s", VmDiskLogText(layer_id));
        return ret;
    }
    const uint32_t slice = table->slice_size;
    if (layer_size == 0 || slice == 0 || table->data == nullptr) {
        return 4;
    }
    if (layer_size % slice != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 4368, LOG_SOURCE, __LINE__, __FUNCTION__,
            "request cluster size can't to devide by minimum cluster size in disk chians, cluster_request: %s, "
            "min_cluster_size: %s, disk_identity: %s, storage_identity: %s, storage_type: %s, current_disk_id: %s",
            ZvUtil::NumToStr(layer_size), ZvUtil::NumToStr(slice), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type), VmDiskLogText(layer_id));
        return 4368;
    }
    const uint32_t count = static_cast<uint32_t>(table->slices.size());
    if (table->done_count >= count) {
        return 0;
    }
    const uint64_t request = table->request_size;
    if (request == 0 || table->cluster_num > (UINT64_MAX - request) / request) {
        return 4;
    }
    const uint64_t base = table->cluster_num * request;
    int64_t physical_size = -1;
    // A run of pending slices whose host bytes follow one another: read in one go.
    uint32_t run_first = 0;
    uint32_t run_count = 0;
    uint64_t run_host = 0;
    auto flush = [&]() -> int {
        if (run_count == 0) {
            return 0;
        }
        int r = ReadNormalExtent(layer, layer_id, table, run_first, run_count, run_host, &physical_size);
        run_count = 0;
        return r;
    };

    uint32_t i = 0;
    while (i < count) {
        if (table->slices[i].state == VmQcowReadRequestItem::kDone) {
            if ((ret = flush()) != 0) {
                return ret;
            }
            ++i;
            continue;
        }
        uint64_t virt = base + static_cast<uint64_t>(i) * slice;
        uint64_t layer_cluster = virt / layer_size;
        uint64_t in_cluster = virt % layer_size;
        if (in_cluster + slice > layer_size) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, 4368, LOG_SOURCE, __LINE__, __FUNCTION__,
                "request read vec beyond the end of current disk block size, current_cluster_request: %s, "
                "cluster_oringial: %s, current_disk_id: %s, block_offset: %s, virtual_offset: %s",
                ZvUtil::NumToStr(layer_size), ZvUtil::NumToStr(slice), VmDiskLogText(layer_id), ZvUtil::NumToStr(in_cluster), ZvUtil::NumToStr(virt));
            return 4368;
        }
        // The pending slices that share this layer cluster are served by one lookup.
        uint32_t j = i + 1;
        while (j < count && table->slices[j].state == VmQcowReadRequestItem::kPending &&
               (virt + static_cast<uint64_t>(j - i) * slice) / layer_size == layer_cluster) {
            ++j;
        }
        const uint32_t group = j - i;
        int type = 0;
        uint64_t host = 0;
        uint32_t stored = 0;
        ret = layer->GetVdiskClusterOffsetAndTypeByNum(layer_cluster, &type, &host, &stored);
        if (ret != 0) {
            flush();
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                "get the cluster offset in single disk error, current_cluster_request: %s, cluster_oringial: %s, "
                "disk_identity: %s, storage_identity: %s, storage_type: %s, current_disk_id: %s, min_cluster_size: %s, "
                "block_offset: %s, virtual_offset: %s, real_cluster_num: %s",
                ZvUtil::NumToStr(layer_size), ZvUtil::NumToStr(table->request_size), VmDiskLogText(open_params.disk_identity),
                VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type), VmDiskLogText(layer_id), ZvUtil::NumToStr(slice),
                ZvUtil::NumToStr(in_cluster), ZvUtil::NumToStr(virt), ZvUtil::NumToStr(layer_cluster));
            return ret;
        }
        if (type == VM_CLUSTER_NORMAL) {
            uint64_t need = in_cluster + static_cast<uint64_t>(group) * slice;
            if (stored < slice || stored < need || host > UINT64_MAX - need) {
                flush();
                ZvLog::GetLogger()->WriteLocalLogNew(
                    ZV_LOG_ERROR, 3835, LOG_SOURCE, __LINE__, __FUNCTION__,
                    "real cluster length invalid error, current_cluster_request: %s, cluster_oringial: %s, "
                    "disk_identity: %s, storage_identity: %s, storage_type: %s, current_disk_id: %s, "
                    "min_cluster_size: %s, block_offset: %s, virtual_offset: %s, real_cluster_num: %s, "
                    "real_cluster_len: %s",
                    ZvUtil::NumToStr(layer_size), ZvUtil::NumToStr(table->request_size), VmDiskLogText(open_params.disk_identity),
                    VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type), VmDiskLogText(layer_id),
                    ZvUtil::NumToStr(slice), ZvUtil::NumToStr(in_cluster), ZvUtil::NumToStr(virt), ZvUtil::NumToStr(layer_cluster),
                    ZvUtil::NumToStr(stored));
                return 3835;
            }
            uint64_t at = host + in_cluster;
            if (run_count != 0 && run_first + run_count == i &&
                run_host + static_cast<uint64_t>(run_count) * slice == at) {
                run_count += group;
            } else {
                if ((ret = flush()) != 0) {
                    return ret;
                }
                run_first = i;
                run_count = group;
                run_host = at;
            }
        } else {
            if ((ret = flush()) != 0) {
                return ret;
            }
            bool cached = type == VM_CLUSTER_COMPRESSED && inflated_key_.valid && inflated_key_.layer == layer &&
                          inflated_key_.host_offset == host && inflated_key_.compressed_length == stored &&
                          inflated_key_.cluster_size == layer_size && inflated_key_.identity == layer_id;
            if (type == VM_CLUSTER_COMPRESSED && !cached) {
                inflated_key_.valid = false;
                ret = Reserve(&inflated_, layer_size);
                if (ret != 0) {
                    ZvLog::GetLogger()->WriteLocalLogNew(
                        ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                        "allocate the decompress cluster buffer error, size: %s, current_disk_id: %s, "
                        "virtual_offset: %s",
                        ZvUtil::NumToStr(layer_size), VmDiskLogText(layer_id), ZvUtil::NumToStr(virt));
                    return ret;
                }
                ret = ReadCompressDataBase(layer, host, stored, inflated_.data, layer_size);
                if (ret != 0) {
                    std::string message =
                        "errno: " + ErrnoText() + "," +
                        ZvLog::CreateLogStr(
                            "read and decompress cluster data error, current_cluster_request: %s, cluster_oringial: "
                            "%s, current_disk_id: %s, min_cluster_size: %s, block_offset: %s, virtual_offset: %s, "
                            "real_cluster_num: %s, comp_len: %s, %s",
                            ZvUtil::NumToStr(layer_size), ZvUtil::NumToStr(table->request_size), VmDiskLogText(layer_id), ZvUtil::NumToStr(slice),
                            ZvUtil::NumToStr(in_cluster), ZvUtil::NumToStr(virt), ZvUtil::NumToStr(layer_cluster), ZvUtil::NumToStr(stored),
                            LogContext());
                    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, ret, LOG_SOURCE, __LINE__,
                                                      __FUNCTION__);
                    return ret;
                }
                inflated_key_.layer = layer;
                inflated_key_.identity = layer_id;
                inflated_key_.host_offset = host;
                inflated_key_.compressed_length = stored;
                inflated_key_.cluster_size = layer_size;
                inflated_key_.valid = true;
            }
            if (type == VM_CLUSTER_COMPRESSED) {
                memcpy(table->slices[i].slice, inflated_.data + in_cluster, static_cast<size_t>(group) * slice);
            } else if (type == VM_CLUSTER_ZERO) {
                memset(table->slices[i].slice, 0, static_cast<size_t>(group) * slice);
            }
            if (type == VM_CLUSTER_COMPRESSED || type == VM_CLUSTER_ZERO) {
                for (uint32_t k = i; k < j; ++k) {
                    table->slices[k].state = VmQcowReadRequestItem::kDone;
                }
                table->done_count += group;
            }
        }
        i = j;
    }
    return flush();
}

int VmDiskDriverInterface::ReadCompressDataBase(VmSingleDiskOperatorInterface* layer, uint64_t host_offset,
                                                uint32_t compressed_length, char* out, uint32_t out_length) {
    if (layer == nullptr || compressed_length == 0 || out == nullptr || out_length == 0 ||
        compressed_length > INT32_MAX || out_length > INT32_MAX) {
        return 4;
    }
    int ret = Reserve(&compressed_run_, compressed_length);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "allocate the compress data buffer len error, data length: %s, errno: %s, disk_identity: %sstorage_identity: "
            "%s, storage_type: %s, disk_type: %s",
            ZvUtil::NumToStr(compressed_length), ErrnoText(), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type), ZvUtil::NumToStr(open_params.disk_type));
        return ret;
    }
    // qemu writes the last run of a file without padding it to its sector: read what is
    // there and treat the rest as zeros.
    uint32_t available = compressed_length;
    int64_t physical = -1;
    if (layer->GetVdiskMeta(VM_DISK_META_PHYSICAL_SIZE, &physical) == 0 && physical >= 0) {
        uint64_t end = static_cast<uint64_t>(physical);
        available = host_offset >= end ? 0
                    : (end - host_offset < compressed_length ? static_cast<uint32_t>(end - host_offset)
                                                             : compressed_length);
    }
    ret = available == 0 ? 89 : layer->ReadRawData(available, compressed_run_.data, host_offset);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "read compress data error, data length: %s, errno: %s, disk_identity: %sstorage_identity: %s, "
            "storage_type: %s, disk_type: %s, offset: %s",
            ZvUtil::NumToStr(compressed_length), ErrnoText(), VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type), ZvUtil::NumToStr(open_params.disk_type), ZvUtil::NumToStr(host_offset));
        return ret;
    }
    if (available < compressed_length) {
        memset(compressed_run_.data + available, 0, compressed_length - available);
    }
    int z = ZvCompress::ZLibDecompress(reinterpret_cast<unsigned char*>(out), static_cast<int>(out_length),
                                       reinterpret_cast<const unsigned char*>(compressed_run_.data),
                                       static_cast<int>(compressed_length));
    if (z != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 3192, LOG_SOURCE, __LINE__, __FUNCTION__,
            "uncompress data error, cluster_data_len: %s, compress_data_len: %s, zlib_err: %sdisk_identity: %s, "
            "storage_identity: %s, disk_type: %s, storage_type: %s",
            ZvUtil::NumToStr(out_length), ZvUtil::NumToStr(compressed_length), ZvUtil::NumToStr(z), VmDiskLogText(open_params.disk_identity),
            VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.disk_type),
            ZvUtil::NumToStr(open_params.storage_type));
        return 3192;
    }
    return 0;
}

int VmDiskDriverInterface::FillFromRawLayer(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table) {
    // A raw layer holds every byte of its range: read the pending slices straight, in runs,
    // without typing each cluster first (typing a raw cluster means reading it). Only its
    // size matters: a layer with no cluster size of its own (an RBD image) reads the same.
    uint64_t size = 0;
    int ret = layer->GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &size);
    if (ret != 0) {
        return ret;
    }
    const uint32_t slice = table->slice_size;
    const uint32_t count = static_cast<uint32_t>(table->slices.size());
    const uint64_t base = table->cluster_num * table->request_size;
    uint32_t i = 0;
    while (i < count) {
        if (table->slices[i].state == VmQcowReadRequestItem::kDone) {
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < count && table->slices[j].state == VmQcowReadRequestItem::kPending) {
            ++j;
        }
        uint64_t virt = base + static_cast<uint64_t>(i) * slice;
        uint32_t total = (j - i) * slice;
        uint32_t read_len = virt >= size ? 0 : static_cast<uint32_t>(size - virt < total ? size - virt : total);
        char* dest = table->slices[i].slice;
        if (read_len > 0) {
            ret = layer->ReadRawData(read_len, dest, virt);
            if (ret != 0) {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "read raw layer data error, offset: %s, length: %s, %s",
                                                     ZvUtil::NumToStr(virt), ZvUtil::NumToStr(read_len), LogContext());
                return ret;
            }
        }
        if (read_len < total) {
            memset(dest + read_len, 0, total - read_len);
        }
        for (uint32_t k = i; k < j; ++k) {
            table->slices[k].state = VmQcowReadRequestItem::kDone;
        }
        table->done_count += j - i;
        i = j;
    }
    return 0;
}

int VmDiskDriverInterface::ReadChainCluster(VmSingleDiskOperatorInterface* top, uint64_t cluster_num,
                                            uint32_t request_size, char* buffer) {
    if (top == nullptr || buffer == nullptr || request_size == 0 || min_chain_cluster_size == 0) {
        return 4;
    }
    if (cluster_num > (UINT64_MAX - request_size) / request_size) {
        return 4;
    }
    uint64_t virtual_size = 0;
    if (top->GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &virtual_size) == 0 &&
        cluster_num * request_size >= virtual_size) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "request cluster beyond the end of the disk, cluster_num: %s, "
                                             "request_size: %s, virtual_size: %s, %s",
                                             ZvUtil::NumToStr(cluster_num), ZvUtil::NumToStr(request_size), ZvUtil::NumToStr(virtual_size),
                                             LogContext());
        return 4;
    }
    // Every layer's cluster size is a multiple of the chain's smallest, so slices of the
    // common divisor of that and the request fit every layer, also for requests smaller
    // than the smallest cluster.
    uint32_t slice = static_cast<uint32_t>(Gcd(request_size, min_chain_cluster_size));
    VmQcowReadRequestTable& table = chain_table_;
    int ret = InitVmQcowReadRequestTable(cluster_num, request_size, buffer, slice, &table);
    if (ret != 0) {
        return ret;
    }
    VmSingleDiskOperatorInterface* layer = top;
    size_t steps = 0;
    // Nothing at or past a layer's virtual size comes from it or from any layer below it:
    // `limit` is the smallest size met so far on the way down.
    uint64_t limit = UINT64_MAX;
    while (layer != nullptr && table.done_count < table.slices.size()) {
        if (++steps > chain_operators.size() + 1) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "backing chain loops, %s", LogContext());
            table.slices.clear();
            return 4;
        }
        uint64_t layer_size = 0;
        if (layer->GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &layer_size) == 0 && layer_size < limit) {
            limit = layer_size;
        }
        const int straddling = ZeroSlicesPastLimit(&table, limit);
        if (table.done_count >= table.slices.size()) {
            break;
        }
        ret = FillFromLayer(layer, &table, &layer);
        if (straddling >= 0 && table.slices[straddling].state == VmQcowReadRequestItem::kDone) {
            const uint64_t start = table.cluster_num * table.request_size +
                                   static_cast<uint64_t>(straddling) * slice;
            const uint64_t keep = limit - start;
            memset(table.slices[straddling].slice + keep, 0, slice - keep);
        }
        if (ret != 0) {
            table.slices.clear();
            return ret;
        }
    }
    for (VmQcowReadRequestItem& item : table.slices) {
        if (item.state == VmQcowReadRequestItem::kPending) {
            memset(item.slice, 0, slice);
        }
    }
    table.slices.clear();
    return 0;
}

int VmDiskDriverInterface::ZeroSlicesPastLimit(VmQcowReadRequestTable* table, uint64_t limit) {
    const uint64_t base = table->cluster_num * table->request_size;
    const uint64_t end = base + table->request_size;
    if (limit >= end) {
        return -1;
    }
    const uint32_t slice = table->slice_size;
    const uint64_t count = table->slices.size();
    uint64_t first_past = limit <= base ? 0 : (limit - base + slice - 1) / slice;
    for (uint64_t i = first_past; i < count; ++i) {
        VmQcowReadRequestItem& item = table->slices[i];
        if (item.state == VmQcowReadRequestItem::kPending) {
            memset(item.slice, 0, slice);
            item.state = VmQcowReadRequestItem::kDone;
            ++table->done_count;
        }
    }
    if (limit <= base || (limit - base) % slice == 0) {
        return -1;
    }
    const uint64_t partial = (limit - base) / slice;
    return table->slices[partial].state == VmQcowReadRequestItem::kPending ? static_cast<int>(partial) : -1;
}

// One layer's part of a chain read. *next becomes the layer to ask after it, null when the
// walk ends here.
int VmDiskDriverInterface::FillFromLayer(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table,
                                         VmSingleDiskOperatorInterface** next) {
    *next = nullptr;
    int ret = 0;
    const uint64_t cluster_num = table->cluster_num;
    const uint32_t request_size = table->request_size;
    int disk_type = 0;
    if (layer->GetVdiskMeta(VM_DISK_META_DISK_TYPE, &disk_type) == 0 && disk_type == VM_DISK_TYPE_RAW) {
        return FillFromRawLayer(layer, table);  // raw layers end the chain
    }
    int type = 0;
    ret = GetClusterTypeUtil(layer, request_size, cluster_num, &type);
    if (ret != 0) {
        return ret;
    }
    if (type == VM_CLUSTER_ZERO) {
        return 0;
    }
    if (type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED || type == VM_CLUSTER_MIXED) {
        ret = GetClusterDataUtil(layer, table);
        if (ret != 0 || table->done_count >= table->slices.size()) {
            return ret;
        }
    } else if (type != VM_CLUSTER_NOT_HERE) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 3672, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "detected unexpected cluster type: %s, cluster_num: %s, %s",
                                             ZvUtil::NumToStr(type), ZvUtil::NumToStr(cluster_num), LogContext());
        return 3672;
    }
    int backing_type = 0;
    if (layer->GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &backing_type) != 0 ||
        backing_type == VM_BACKING_DISK_NONE) {
        return 0;
    }
    std::string backing;
    if (layer->GetVdiskMeta(VM_DISK_META_BACKING_IDENTITY, &backing) != 0 || backing.empty()) {
        return 0;
    }
    auto found = chain_operators.find(backing);
    if (found == chain_operators.end() || found->second == nullptr) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 3201, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "backing disk not in chain, backing_identity: %s, %s", backing,
                                             LogContext());
        return 3201;
    }
    *next = found->second;
    return 0;
}

int VmDiskDriverInterface::ReadChainBytes(VmSingleDiskOperatorInterface* top, uint64_t offset, uint32_t length,
                                          char* buf) {
    if (top == nullptr || buf == nullptr || length == 0) {
        return 4;
    }
    uint32_t unit = native_cluster_size != 0 ? native_cluster_size : min_chain_cluster_size;
    if (unit == 0 || offset > UINT64_MAX - length) {
        return 4;
    }
    uint32_t batch = kByteBatch >= unit ? kByteBatch - kByteBatch % unit : unit;
    uint64_t pos = 0;
    while (pos < length) {
        uint64_t at = offset + pos;
        uint64_t left = length - pos;
        uint64_t within = at % unit;
        int ret;
        if (within == 0 && left >= unit) {
            // Whole clusters straight into the caller's buffer, several per request.
            // The request must start on a multiple of its own size: the largest power-of-two
            // count of clusters that fits and divides the start.
            uint64_t k = (left < batch ? left : batch) / unit;
            uint64_t p2 = 1;
            while (p2 * 2 <= k) {
                p2 *= 2;
            }
            while ((at / unit) % p2 != 0) {
                p2 /= 2;
            }
            uint32_t n = static_cast<uint32_t>(p2 * unit);
            ret = ReadChainCluster(top, at / n, n, buf + pos);
            if (ret != 0) {
                return ret;
            }
            pos += n;
            continue;
        }
        ret = Reserve(&byte_cluster_, unit);
        if (ret != 0) {
            return ret;
        }
        ret = ReadChainCluster(top, at / unit, unit, byte_cluster_.data);
        if (ret != 0) {
            return ret;
        }
        uint64_t take = unit - within < left ? unit - within : left;
        memcpy(buf + pos, byte_cluster_.data + within, take);
        pos += take;
    }
    return 0;
}
