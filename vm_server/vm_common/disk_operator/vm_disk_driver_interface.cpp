/*
 * Supplies the parts of a disk driver that drivers share: open and close bookkeeping, batch reads,
 * whole-disk bitmaps at a requested cluster size, fitted writes and zero filling. A derived driver
 * sets the shared state (current_operator, chain_operators, native_cluster_size, open_state) in
 * its open, with BeginOpen first, then its top operator, then BuildChainLayers, and clears it in
 * its close. The batch forms call the virtual single-cluster queries, so an override changes them
 * as well. Batch and zero writes are checked with FitWrite before WriteRawData is first called,
 * and bitmaps at another size regroup the bits of the native query.
 */
#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_disk_log_text.h"

#include <cerrno>
#include <cstring>

#include "disk_operator/vm_disk_chain.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_qcow2_util.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface";

const int kNotSupported = 3146;
const uint32_t kZeroPiece = 1024 * 1024;       // WriteZero never holds more zeros than this
const int32_t kHypervisorHeaderSize = 26;      // virtual size from the disk header

std::string ErrnoText() { return std::to_string(errno); }

// One item per cluster, in order, each filled by fill(&item); on a failure, logged under
// function as a failure of the batch of `what`, the items already filled are released and
// *out is emptied.
template <typename Item, typename Fill, typename Release>
int EachClusterItem(const std::vector<uint64_t>& clusters, std::vector<Item>* out, const char* what,
                    const char* function, Fill fill, Release release) {
    // The list is not cleared first: new items are added behind what it holds, and a failure
    // releases and drops all of it.
    if (out == nullptr) {
        return 4;
    }
    for (uint64_t n : clusters) {
        Item item;
        item.cluster_num = n;
        int ret = fill(&item);
        // The failing item is not in the list yet and is not released, so fill must leave nothing
        // in it to free.
        if (ret != 0) {
            zv_log::Line(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                         std::string("get cluster md5 by num error in get mutiple ") + what + ", cluster_num: %s", n);
            for (Item& done : *out) {
                release(&done);
            }
            out->clear();
            return ret;
        }
        out->push_back(std::move(item));
    }
    return 0;
}

}  // namespace

// BeginOpen overwrites open_params in place and drivers are not copied, so the address given to
// chain_reader_ stays valid from one open to the next. open_params is declared before
// chain_reader_, so it is constructed first.
VmDiskDriverInterface::VmDiskDriverInterface()
    : native_cluster_size(0), open_state(VM_DISK_OPEN_CLOSED), current_operator(nullptr),
      min_chain_cluster_size(0), chain_reader_(&open_params) {
    file_connector.Init(connector_params);
}

// The derived driver is already destroyed at this point, so its CloseVirtualDisk cannot be reached
// from here, which is why the close has to come earlier.
VmDiskDriverInterface::~VmDiskDriverInterface() { file_connector.Destroy(); }

void VmDiskDriverInterface::Destroy() {}

VmDiskDriverCapabilities VmDiskDriverInterface::Capabilities() const {
    return entry_rules_ != nullptr ? entry_rules_->capabilities : VmDiskDriverCapabilities();
}

// A driver that declares these has nothing to add to them; any other says it has nothing,
// which beats a success that fills nothing in.
int VmDiskDriverInterface::GetExMetaInfo(int, void*, void*) { return Capabilities().extra_meta ? 0 : kNotSupported; }

int VmDiskDriverInterface::GetSectorDataByNum(uint64_t, char**, uint32_t*) {
    return Capabilities().sector_read ? 0 : kNotSupported;
}

// The first failure stays in close_status_ until it is cleared: with 0 stored and a chain failure
// of 5 it becomes 5, and a later 7 does not replace it. GetCloseStatus hands it out.
int VmDiskDriverInterface::CloseChainLayers(VmDiskChain* chain) {
    const int ret = chain->Close(&chain_operators);
    close_status_ = close_status_ != 0 ? close_status_ : ret;
    return 0;
}

int VmDiskDriverInterface::BuildChainLayers(VmDiskChain* chain, const std::string& top_path,
                                            VmDiskChainLocator* locator) {
    if (current_operator == nullptr) {
        return 4;
    }
    int ret = chain->Build(current_operator, top_path, locator, &chain_operators, ChainLogSource());
    if (ret == 0) {
        uint32_t least = chain->MinClusterSize();
        // The value is only ever lowered, so the driver must set it from the top image beforehand:
        // 65536 with a least layer of 4096 becomes 4096, while a starting 0 would stay 0. A least
        // of 0 is passed over.
        if (least != 0 && least < min_chain_cluster_size) {
            min_chain_cluster_size = least;
        }
    }
    return ret;
}

int VmDiskDriverInterface::BeginOpen(const VmDiskDriverOpenParams& params) {
    // Both marks are tested because an open that failed halfway can hold an operator while
    // open_state is still closed.
    if (current_operator != nullptr || open_state != VM_DISK_OPEN_CLOSED) {
        return 3667;  // one open per driver
    }
    open_params = params;
    return 0;
}

// open_state is not changed, so this suits a failure before the open has set it; a new BeginOpen
// is then accepted. open_params keeps the failed open's values until that happens.
void VmDiskDriverInterface::DropTopOperator() {
    delete current_operator;
    current_operator = nullptr;
    native_cluster_size = 0;
    min_chain_cluster_size = 0;
}

void VmDiskDriverInterface::CloseFailedOpen() {
    CloseVirtualDisk();
    close_status_ = 0;
}

void VmDiskDriverInterface::ForgetChainReadCache() {
    chain_reader_.Forget();
    std::vector<char>().swap(chain_scratch_);
    ZvUtil::Free(digest_scratch_.data);
    // The pointer and size are reset together, so the next use allocates again instead of writing
    // into the freed block.
    digest_scratch_.data = nullptr;
    digest_scratch_.size = 0;
}

int VmDiskDriverInterface::GetCurTransportMode() { return 0; }


// ---- batch forms ----

int VmDiskDriverInterface::GetClusterMd5ByNumArray(const std::vector<uint64_t>& clusters,
                                                   std::vector<KvmClusterMd5IoVectorItem>* out) {
    return EachClusterItem(
        clusters, out, "md5", __FUNCTION__,
        [this](KvmClusterMd5IoVectorItem* item) { return GetClusterMd5byNum(item->cluster_num, &item->md5); },
        [](KvmClusterMd5IoVectorItem*) {});
}

uint32_t VmDiskDriverInterface::ClusterDataLength() { return DataFromChain() ? ChainClusterDataLength() : 0; }

uint32_t VmDiskDriverInterface::WholeClusterLength() const {
    // Only a backup open with its image open passes the reads' open test.
    return open_state == VM_DISK_OPEN_BACKUP && current_operator != nullptr ? native_cluster_size : 0;
}

void VmDiskDriverInterface::WillReadClusters(uint32_t request_size, const uint64_t* clusters, uint64_t count) {
    const VmDiskBackend* backend = Backend();
    // Both hints can be given for one call. The back end receives request_size as passed, 0
    // included, while the operator gets it resolved to the native size.
    if (backend != nullptr) {
        backend->WillRead(*this, request_size, clusters, count);
    }
    // A backup of one layer reads that layer's bytes at the disk's offsets: it may read ahead.
    if (current_operator != nullptr && chain_operators.empty() && open_state == VM_DISK_OPEN_BACKUP) {
        current_operator->WillReadClusters(request_size == 0 ? native_cluster_size : request_size, clusters, count);
    }
}

bool VmDiskDriverInterface::PeekMappedData(uint64_t offset, uint32_t len, const char** data) {
    // Only a read-ahead the open's own reads follow holds the bytes those reads would answer.
    if (current_operator == nullptr) {
        return false;
    }
    return rbd_ahead_.ServeSlice(current_operator, offset, len, data) ||
           (chain_operators.empty() && open_state == VM_DISK_OPEN_BACKUP &&
            current_operator->PeekMappedData(offset, len, data));
}

bool VmDiskDriverInterface::PeekClusterData(uint64_t cluster_num, const char** data, uint32_t* length) {
    uint64_t offset = 0;
    // The product is checked for overflow, since a wrapped offset would lend bytes of another
    // cluster: cluster 2^48 at 65536 bytes wraps to 0. *length is set only when data is lent.
    if (length == nullptr || native_cluster_size == 0 ||
        __builtin_mul_overflow(cluster_num, static_cast<uint64_t>(native_cluster_size), &offset) ||
        !PeekMappedData(offset, native_cluster_size, data)) {
        return false;
    }
    *length = native_cluster_size;
    return true;
}

void VmDiskDriverInterface::ReleaseMappedData() {
    rbd_ahead_.Release();
    if (current_operator != nullptr) {
        current_operator->ReleaseMappedData();
    }
}

int VmDiskDriverInterface::GetClusterDataInto(uint64_t cluster_num, char* buf, uint32_t capacity, uint32_t* length) {
    if (DataFromChain()) {
        return DataBackend().ClusterDataInto(*this, cluster_num, buf, capacity, length, __FUNCTION__);
    }
    if (buf == nullptr || length == nullptr) {
        return 4;
    }
    char* data = nullptr;
    int ret = GetClusterDataByNum(cluster_num, &data, length);
    if (ret != 0) {
        return ret;
    }
    // The block belongs to this method once the read succeeds and is freed whether or not it fits.
    // With 65536 bytes and a capacity of 4096, *length is 65536, the answer is 4 and buf is
    // untouched.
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
    return EachClusterItem(
        clusters, out, "cluster", __FUNCTION__,
        [this](KvmClusterIoVectorItem* item) {
            return GetClusterDataByNum(item->cluster_num, &item->data, &item->data_len);
        },
        [](KvmClusterIoVectorItem* done) { ZvUtil::Free(done->data); });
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
    // The first pass only asks, so a refusal leaves the target unchanged. A null pointer is caught
    // here because FitWrite reads null as zeros and could accept it.
    for (const KvmRawDataVectorItem& item : items) {
        uint32_t stored = 0;
        int ret = item.data == nullptr ? 4 : FitWrite(item.offset, item.data_len, item.data, &stored);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret,
                   "write mutiple raw data refused, nothing written, current_offset: %s, "
                   "current_len: %s",
                   item.offset, item.data_len);
            return ret;
        }
    }
    // From here items reach the target one by one, and a failure leaves the earlier ones written.
    // WriteRawData gets the item's full length, not the fitted one. An empty list ends with 0.
    for (const KvmRawDataVectorItem& item : items) {
        int ret = WriteRawData(item.offset, item.data_len, item.data);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "write mutiple raw data error, current_offset: %s, current_len: %sj", item.offset,
                   item.data_len);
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
        ZV_LOG(ZV_LOG_ERROR, ret, "write zero refused, nothing written, data_len: %s, offset: %s", len, offset);
        return ret;
    }
    // The work is measured by what the target stores, not by len. For 2.5 MiB stored, piece is 1
    // MiB and the writes are 1, 1 and 0.5 MiB; for 4096 bytes the buffer need only be that small.
    uint32_t piece = stored < kZeroPiece ? stored : kZeroPiece;
    // This must be worked out before Reserve, which can change data and size. A buffer that is
    // already large enough still holds the zeros of an earlier call, as WriteRawData takes its
    // data const, so it is not cleared again.
    bool fresh = zero_buffer_.data == nullptr || zero_buffer_.size < piece;
    ret = zero_buffer_.Reserve(piece);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "allocated zero error, offset: %s, len: %s", offset, len);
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
            ZV_LOG(ZV_LOG_ERROR, ret, "errno: %s,write zero error, data_len: %s, offset: %s, ptr: %s", ErrnoText(), len,
                   offset, ZvUtil::ValueToAddress(zero_buffer_.data));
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
        ZV_LOG(ZV_LOG_ERROR, 3668, "disk not open yet, disk_identity: %s", open_params.disk_identity);
        return 3668;
    }
    int disk_type = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_DISK_TYPE>(current_operator, &disk_type);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get current disk type error, disk_identity: %s, storage_identity: %s",
               open_params.disk_identity, open_params.storage_identity);
        return ret;
    }
    // This hypervisor type takes the size from the header through the virtual GetDiskHeader, so a
    // driver's own header reading applies; the others ask the operator's metadata.
    if (open_params.hypervisor_type == kHypervisorHeaderSize) {
        VmQCowHeader header;
        memset(&header, 0, sizeof(header));
        ret = GetDiskHeader(&header);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "get zstack virtual disk header error, disk_identity: %s, storage_identity: %s",
                   open_params.disk_identity, open_params.storage_identity);
            return ret;
        }
        *size = header.size;
        return 0;
    }
    ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get current disk virtual size error, disk_identity: %s, storage_identity: %s",
               open_params.disk_identity, open_params.storage_identity);
    }
    return ret;
}

int VmDiskDriverInterface::BitmapDiskSize(uint64_t* size) {
    const VmDiskBackend* backend = Backend();
    return backend != nullptr ? backend->DiskSize(*this, size) : GetVirtualDiskSize(size);
}

// ---- requested-size forms ----

namespace {

// Sets bits [first, end) of an MSB-first buffer.
void SetBitRun(unsigned char* buf, uint64_t first, uint64_t end) {
    // Sets single bits up to a byte boundary, then whole bytes, then the rest: for first 5 and end
    // 27 it sets 5, 6 and 7 singly, fills bytes 1 and 2, and sets 24, 25 and 26.
    while (first < end && first % 8 != 0) {
        buf[first / 8] |= static_cast<unsigned char>(0x80u >> (first % 8));
        ++first;
    }
    // first must not exceed end on entry, because this difference is unsigned and would wrap to a
    // huge length.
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

// Marks in dst (requested bits, zeroed) the requested clusters that cover a set bit among the
// first count bits of the native bitmap: one requested cluster per ratio native ones, or ratio
// requested clusters per native one.
void SpreadBits(const unsigned char* native_bits, uint64_t count, uint64_t native, uint64_t request_size,
                uint64_t requested, unsigned char* dst) {
    // Equal sizes give a ratio of 1. The division is exact because the caller has refused sizes
    // that do not divide.
    const uint64_t ratio = request_size > native ? request_size / native : native / request_size;
    for (uint64_t byte = 0; byte * 8 < count; ++byte) {
        unsigned char v = native_bits[byte];
        // Skips eight native clusters at once where nothing is marked, which keeps sparse disks
        // cheap.
        if (v == 0) {
            continue;
        }
        for (int b = 0; b < 8; ++b) {
            uint64_t k = byte * 8 + b;
            // The last byte can hold bits past count, which are not part of the answer.
            if (k >= count || (v & (0x80u >> b)) == 0) {
                continue;
            }
            if (request_size >= native) {
                // With 64 KiB native and 1 MiB requested clusters the ratio is 16, so native bit
                // 35 marks requested bit 2. One set native bit is enough, and the bound drops bits
                // of a native bitmap that runs past the requested count.
                uint64_t i = k / ratio;
                if (i < requested) {
                    dst[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
                }
            } else {
                // In the other direction, 1 MiB native and 64 KiB requested clusters turn native
                // bit 2 into requested bits 32 to 47; the end is cut at requested, where the last
                // native cluster can reach past the disk.
                uint64_t first = k * ratio;
                uint64_t end = first + ratio < requested ? first + ratio : requested;
                if (first < end) {
                    SetBitRun(dst, first, end);
                }
            }
        }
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
    if (!OpenOrLine(3673, kVmOpenLinePlain, true, LOG_SOURCE, __FUNCTION__)) {
        return 3673;
    }
    if (request_size == 0 || bitmap == nullptr || bit_count == nullptr ||
        (diff_identity != nullptr && diff_identity->empty())) {
        return 4;
    }
    const uint32_t native = native_cluster_size;
    if (native == 0) {
        ZV_LOG(ZV_LOG_ERROR, 4,
               "caught invalid original cluster size, disk_identity: %s, storage_identity: %s, storage_type: %s",
               open_params.disk_identity, open_params.storage_identity, open_params.storage_type);
        return 4;
    }
    // 64 KiB and 96 KiB are refused since 96 % 64 leaves 32, whereas 64 KiB and 1 MiB pass either
    // way round. Without this the ratio in SpreadBits would lose a remainder and misplace bits.
    if ((native < request_size && request_size % native != 0) ||
        (request_size < native && native % request_size != 0)) {
        ZV_LOG(ZV_LOG_ERROR, 4368,
               "request cluster size can't to devide, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
               "storage_identity: %s, storage_type: %s",
               request_size, native, open_params.disk_identity, open_params.storage_identity, open_params.storage_type);
        return 4368;
    }
    uint64_t virtual_size = 0;
    int ret = BitmapDiskSize(&virtual_size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get disk virtual size error, id: %s", open_params.disk_identity);
        return ret;
    }
    // Adding the remainder's cluster separately avoids the overflow that adding request_size - 1
    // first could cause: 10 MiB at 4 MiB gives 2 + 1 = 3.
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
        ZV_LOG(ZV_LOG_ERROR, ret,
               std::string("get original disk bitmap error, disk_identity: %s, storage_identity: %s, "
                           "storage_type: %s") +
                   (diff_identity != nullptr ? ", diff_disk_identity: %s" : ""),
               open_params.disk_identity, open_params.storage_identity, open_params.storage_type,
               diff_identity != nullptr ? *diff_identity : std::string());
        return ret;
    }
    if (native_count == requested) {
        *bitmap = native_bitmap;  // the caller takes over the buffer
        return 0;
    }

    unsigned char* native_bits = nullptr;
    unsigned long held = 0;
    ret = native_bitmap.GetBitmapBuffer(&native_bits, &held);
    // native_bits is still read after the bitmap is destroyed and has its own Free below. The
    // later steps hang on ret instead of returning early, so that Free is reached after a failure
    // too.
    native_bitmap.Destroy();
    char* out = nullptr;
    if (ret == 0) {
        ret = ZvUtil::Malloc(static_cast<int>(ZvBitmap::GetBytesLength(requested)), &out);
    }
    ZvBitmap converted;
    if (ret == 0) {
        unsigned char* dst = reinterpret_cast<unsigned char*>(out);
        SpreadBits(native_bits, native_count < held ? native_count : held, native, request_size, requested, dst);
        ret = converted.Init(dst, requested);
        ZvUtil::Free(out);
    }
    ZvUtil::Free(native_bits);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               "convert bitmap error, request_cluster_size: %s, oringal_cluster_size: %s, disk_identity: %s, "
               "storage_identity: %s, storage_type: %s",
               request_size, native, open_params.disk_identity, open_params.storage_identity, open_params.storage_type);
        return ret;
    }
    *bitmap = converted;
    return 0;
}
// The index-item forms at a requested size are in vm_disk_driver_interface_index.cpp.

int VmDiskDriverInterface::LunMap(const std::string&, int32_t, const std::string&, std::string*) { return 0; }
int VmDiskDriverInterface::LunUnmap(const std::string&, int32_t, const std::string&) { return 0; }

// The native query operations are in vm_disk_driver_interface_queries.cpp.

