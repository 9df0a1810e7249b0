/*
 * Reads a byte range or a numbered cluster of a disk made of a top layer and its backing layers
 * into the caller's buffer. ReadChainBytes and ReadChainRange cut a range into aligned pieces for
 * ReadChainCluster, which divides a piece into slices and walks down the layers through
 * FillFromLayer until the slices are done. A slice stays pending while the layers asked so far do
 * not hold it, and ends as zeros if none does. The slice table, the scratch buffers and the last
 * inflated cluster are members reused from call to call, so one reader can serve only one read at
 * a time.
 */
#include "disk_operator/vm_disk_chain_reader.h"

#include <cerrno>
#include <cstring>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "zv_common/zv_compress_interface.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

// The reads log under the name the driver base has always logged them with.
const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface";

// Must stay a power of two: ReadChainRange halves it until the piece fits and divides the
// position. It is also the size above which ReadChainCluster hands a request to ReadChainRange, so
// pieces cut from it come back without splitting again.
const uint32_t kByteBatch = 4 * 1024 * 1024;  // ReadChainBytes' largest single request
const int32_t kHypervisorPhysicalEnd = 12;    // reads clamp at the layer's physical end

// Euclid's algorithm; with b zero it returns a. For example 98304 and 65536 leave 32768, which
// then divides 65536 evenly, so the result is 32768.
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

VmScratchBuffer::~VmScratchBuffer() { ZvUtil::Free(data); }

// Grows the buffer and never shrinks it; a request that already fits returns at once with the old
// bytes still there. Growing discards the old contents, so callers must fill the buffer again
// after each Reserve that may have grown it. The struct owns the memory and frees it in its
// destructor.
int VmScratchBuffer::Reserve(uint64_t wanted) {
    if (size >= wanted && data != nullptr) {
        return 0;
    }
    // The allocator takes an int, so a larger value would change in the cast below.
    if (wanted > INT32_MAX) {
        return 6;
    }
    // Pointer and size are cleared before the new allocation, so a failure leaves no pointer to
    // freed memory, and a size of 0 makes the next call try again.
    ZvUtil::Free(data);
    data = nullptr;
    size = 0;
    int ret = ZvUtil::Malloc(static_cast<int>(wanted), &data);
    if (ret != 0) {
        return ret;
    }
    size = wanted;
    return 0;
}

// The reader keeps the pointer and reads through it later, for its log texts and for the
// hypervisor type, so the context must not be null and must outlive the reader.
VmDiskChainReader::VmDiskChainReader(const VmDiskDriverOpenParams* context) : context_(context) {}

// Drops only the key of the cached cluster, not its memory. The key holds the layer, the position
// and the sizes but nothing of the contents, so it has to be dropped when the bytes stored at the
// same place may have changed.
void VmDiskChainReader::Forget() { inflated_key_ = InflatedKey(); }

std::string VmDiskChainReader::LogContext() const {
    return "disk_identity: " + VmDiskLogText(context_->disk_identity) +
           ", storage_identity: " + VmDiskLogText(context_->storage_identity) +
           ", storage_type: " + ZvUtil::NumToStr(context_->storage_type);
}

// Divides the caller's buffer into equal slices, all pending: a request of 65536 with slices of
// 4096 gives 16 items, the third pointing at buffer + 8192. The items point into that buffer and
// do not own it, so the table is usable only while the buffer lives. Neighbouring slices are
// neighbours in memory, which lets the fill methods serve a run of them with one read.
int VmDiskChainReader::InitVmQcowReadRequestTable(uint64_t cluster_num, uint32_t request_size, char* buffer,
                                                  uint32_t slice_size, VmQcowReadRequestTable* table) {
    if (request_size == 0 || buffer == nullptr || slice_size == 0 || table == nullptr) {
        return 4;
    }
    if (request_size % slice_size != 0) {
        ZV_LOG(ZV_LOG_ERROR, kVmSizesDoNotDivide,
               "request cluster size can't to devide by minimum cluster size in disk chians, cluster_request: %s, "
               "cluster_oringial: %s, disk_identity: %s, storage_identity: %s, storage_type: %s",
               request_size, slice_size, context_->disk_identity, context_->storage_identity, context_->storage_type);
        return kVmSizesDoNotDivide;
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

// Finds the type of one request-sized cluster in a single layer, whose own cluster size may be
// equal, smaller or larger. Equal sizes ask the layer directly, a smaller layer size combines the
// types of several clusters, and a larger one takes the type of the layer cluster that contains
// the request.
int VmDiskChainReader::GetClusterTypeUtil(VmSingleDiskOperatorInterface* layer, uint32_t request_size,
                                          uint64_t cluster_num, int* type) {
    if (layer == nullptr || type == nullptr || request_size == 0) {
        return 4;
    }
    uint32_t layer_size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(layer, &layer_size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get cluster size for one error, request_size: %s, num: %s", request_size,
               cluster_num);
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
            ZV_LOG(
                ZV_LOG_ERROR, kVmSizesDoNotDivide,
                "request cluster size can't to devide, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
                "storage_identity: %s, storage_type: %s",
                request_size, layer_size, context_->disk_identity, context_->storage_identity, context_->storage_type);
            return kVmSizesDoNotDivide;
        }
        // With a request of 65536 and layer clusters of 16384 the step is 4, so request cluster 3
        // covers layer clusters 12 to 15. The check against UINT64_MAX keeps the multiplication
        // from wrapping to a wrong, low cluster.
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
                ZV_LOG(ZV_LOG_ERROR, ret,
                       "get current disk cluster type error, cluster_request: %s, cluster_oringial: %s, disk_identity: "
                       "%s, "
                       "storage_identity: %s, storage_type: %s, cluster_num_request: %s, real_num: %s, one_step: %s",
                       request_size, layer_size, context_->disk_identity, context_->storage_identity,
                       context_->storage_type, cluster_num, first + k, step);
                return ret;
            }
            // One cluster with data decides the whole request, so the search stops here. Only when
            // no cluster has data do the zeros count: all zero gives the zero type, none gives
            // not-here, and some but not all gives the mixed type.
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
    // The product is taken in 128 bits because size times number can exceed 64 bits before the
    // division brings it down. With a request of 65536 and a layer size of 2097152, request
    // cluster 40 starts at 2621440 and falls in layer cluster 1.
    uint64_t real = static_cast<uint64_t>(static_cast<unsigned __int128>(request_size) * cluster_num / layer_size);
    ret = layer->GetVdiskMappedClusterTypeByNum(real, type);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               "get current disk cluster type error, cluster_request: %s, cluster_oringial: %s, disk_identity: %s, "
               "storage_identity: %s, storage_type: %s, cluster_num_request: %s, real_num: %s",
               request_size, layer_size, context_->disk_identity, context_->storage_identity, context_->storage_type,
               cluster_num, real);
    }
    return ret;
}

// Reads a run of slices that is contiguous both in the buffer and in the layer, then marks it
// done. A failed read returns before any state changes, so the slices stay pending. *physical_size
// is a cache owned by the caller: a negative value means not asked yet, and it is filled on first
// need so that several runs of one call share one look-up.
int VmDiskChainReader::ReadNormalExtent(VmSingleDiskOperatorInterface* layer, const std::string& layer_id,
                                        VmQcowReadRequestTable* table, uint32_t first_slice,
                                        uint32_t slice_count, uint64_t host_offset, int64_t* physical_size) {
    uint32_t total = slice_count * table->slice_size;
    uint32_t read_len = total;
    if (context_->hypervisor_type == kHypervisorPhysicalEnd) {
        if (*physical_size < 0) {
            uint64_t p = 0;
            int ret = VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(layer, &p);
            if (ret != 0 || p > static_cast<uint64_t>(INT64_MAX)) {
                ret = ret != 0 ? ret : 92;
                ZV_LOG(ZV_LOG_ERROR, ret,
                       "errno: %s,get vdisk physical size error, current_disk_id: %s, min_cluster_size: %s, "
                       "real_offset: %s, %s",
                       ErrnoText(), layer_id, table->slice_size, host_offset, ZvLogPiece(LogContext()));
                return ret;
            }
            *physical_size = static_cast<int64_t>(p);
        }
        uint64_t end = static_cast<uint64_t>(*physical_size);
        // Only the bytes before the physical end are read and the rest of the run becomes zeros. A
        // run of 65536 at offset 1048576 in a layer that ends at 1060864 reads 12288 bytes and
        // clears 53248. A run that starts at or past the end reads nothing.
        read_len = host_offset >= end ? 0 : static_cast<uint32_t>(end - host_offset < total ? end - host_offset : total);
    }
    char* dest = table->slices[first_slice].slice;
    if (read_len > 0) {
        int ret = layer->ReadRawData(read_len, dest, host_offset);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret,
                   "errno: %s,read normal cluster data in current disk op error, current_disk_id: %s, "
                   "min_cluster_size: %s, real_offset: %s, length: %s, ptr1: %s, ptr2: %s, %s",
                   ErrnoText(), layer_id, table->slice_size, host_offset, read_len,
                   ZvUtil::ValueToAddress(table->data), ZvUtil::ValueToAddress(dest), ZvLogPiece(LogContext()));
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

int VmDiskChainReader::GetClusterDataUtil(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table) {
    return GetClusterDataUtil(layer, table, nullptr);
}

// Fills the pending slices from one layer and leaves pending what that layer does not hold, so the
// same table can go on to the next layer. Slices are grouped by layer cluster with one look-up for
// each group, and groups of normal data that touch are merged into runs. With unexpected null,
// types the code does not know leave their slices pending instead of failing.
int VmDiskChainReader::GetClusterDataUtil(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table,
                                          int* unexpected) {
    if (layer == nullptr || table == nullptr) {
        return 4;
    }
    std::string layer_id;
    VmDiskMetaOf<VM_DISK_META_IDENTITY>(layer, &layer_id);
    uint32_t layer_size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(layer, &layer_size);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get cluster size of disk op error, get current disk cluster size error, path: %s",
               layer_id);
        return ret;
    }
    const uint32_t slice = table->slice_size;
    if (layer_size == 0 || slice == 0 || table->data == nullptr) {
        return 4;
    }
    // The slice must divide the layer's cluster size, otherwise one slice could lie across two
    // layer clusters with different types and places.
    if (layer_size % slice != 0) {
        ZV_LOG(ZV_LOG_ERROR, kVmSizesDoNotDivide,
               "request cluster size can't to devide by minimum cluster size in disk chians, cluster_request: %s, "
               "min_cluster_size: %s, disk_identity: %s, storage_identity: %s, storage_type: %s, current_disk_id: %s",
               layer_size, slice, context_->disk_identity, context_->storage_identity, context_->storage_type,
               layer_id);
        return kVmSizesDoNotDivide;
    }
    const uint32_t count = static_cast<uint32_t>(table->slices.size());
    if (table->done_count >= count) {
        return 0;
    }
    const uint64_t request = table->request_size;
    // Makes sure that even the end of the request, not only its start, fits in 64 bits, so the
    // offsets computed in the loop cannot wrap.
    if (request == 0 || table->cluster_num > (UINT64_MAX - request) / request) {
        return 4;
    }
    const uint64_t base = table->cluster_num * request;
    int64_t physical_size = -1;
    // A run of pending slices whose host bytes follow one another: read in one go.
    uint32_t run_first = 0;
    uint32_t run_count = 0;
    uint64_t run_host = 0;
    // Must be called before a run is given up for another one or the method returns, because
    // gathered slices have not been read yet. The count is reset even when the read fails, so a
    // later call does not repeat it.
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
        // Translates a slice to a place in the layer. With request cluster 5 of 65536, slices of
        // 4096 and layer clusters of 16384, slice 4 lies at 344064, which is the start of layer
        // cluster 21. Slices 4 to 7 share that cluster and form one group if all of them are
        // pending.
        uint64_t virt = base + static_cast<uint64_t>(i) * slice;
        uint64_t layer_cluster = virt / layer_size;
        uint64_t in_cluster = virt % layer_size;
        if (in_cluster + slice > layer_size) {
            ZV_LOG(ZV_LOG_ERROR, kVmSizesDoNotDivide,
                   "request read vec beyond the end of current disk block size, current_cluster_request: %s, "
                   "cluster_oringial: %s, current_disk_id: %s, block_offset: %s, virtual_offset: %s",
                   layer_size, slice, layer_id, in_cluster, virt);
            return kVmSizesDoNotDivide;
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
            // The run gathered so far is still read, but its result is dropped: the caller gets
            // the error of the look-up.
            flush();
            ZV_LOG(
                ZV_LOG_ERROR, ret,
                "get the cluster offset in single disk error, current_cluster_request: %s, cluster_oringial: %s, "
                "disk_identity: %s, storage_identity: %s, storage_type: %s, current_disk_id: %s, min_cluster_size: %s, "
                "block_offset: %s, virtual_offset: %s, real_cluster_num: %s",
                layer_size, table->request_size, context_->disk_identity, context_->storage_identity,
                context_->storage_type, layer_id, slice, in_cluster, virt, layer_cluster);
            return ret;
        }
        // A layer cluster at least as large as the request is the request's whole type: one
        // the walk does not know fails it (smaller ones only decide their own slices).
        if (unexpected != nullptr && layer_size >= request && type != VM_CLUSTER_ZERO &&
            type != VM_CLUSTER_NORMAL && type != VM_CLUSTER_COMPRESSED && type != VM_CLUSTER_NOT_HERE) {
            flush();
            *unexpected = type;
            return 3672;
        }
        if (type == VM_CLUSTER_NORMAL) {
            // Bytes of the layer cluster that must be stored for this group, counted from the
            // start of the cluster: two slices of 4096 starting 8192 into it need 16384. A shorter
            // stored length would make the read run on into bytes that belong to something else.
            uint64_t need = in_cluster + static_cast<uint64_t>(group) * slice;
            if (stored < slice || stored < need || host > UINT64_MAX - need) {
                flush();
                ZV_LOG(ZV_LOG_ERROR, 3835,
                       "real cluster length invalid error, current_cluster_request: %s, cluster_oringial: %s, "
                       "disk_identity: %s, storage_identity: %s, storage_type: %s, current_disk_id: %s, "
                       "min_cluster_size: %s, block_offset: %s, virtual_offset: %s, real_cluster_num: %s, "
                       "real_cluster_len: %s",
                       layer_size, table->request_size, context_->disk_identity, context_->storage_identity,
                       context_->storage_type, layer_id, slice, in_cluster, virt, layer_cluster, stored);
                return 3835;
            }
            uint64_t at = host + in_cluster;
            // A group joins the run only if it follows on both sides, in the slice order and in
            // the layer's offsets. Four slices of 4096 at 327680 end at 344064, so a group stored
            // at 344064 extends the read, while one stored elsewhere flushes the run and starts a
            // new one.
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
            // A compressed cluster can only be inflated whole, so the last one is kept. Small
            // reads that go through the same cluster one after another inflate it once, until
            // another compressed cluster takes its place or Forget is called.
            bool cached = type == VM_CLUSTER_COMPRESSED && inflated_key_.Holds(layer, layer_id, host, stored, layer_size);
            if (type == VM_CLUSTER_COMPRESSED && !cached) {
                // The key is made invalid before the buffer is touched and set again only after
                // success. Otherwise a failed read would leave the key describing bytes that the
                // buffer no longer holds.
                inflated_key_.valid = false;
                ret = inflated_.Reserve(layer_size);
                if (ret != 0) {
                    ZV_LOG(ZV_LOG_ERROR, ret,
                           "allocate the decompress cluster buffer error, size: %s, current_disk_id: %s, "
                           "virtual_offset: %s",
                           layer_size, layer_id, virt);
                    return ret;
                }
                ret = ReadCompressDataBase(layer, host, stored, inflated_.data, layer_size);
                if (ret != 0) {
                    ZV_LOG(ZV_LOG_ERROR, ret,
                           "errno: %s,read and decompress cluster data error, current_cluster_request: %s, "
                           "cluster_oringial: %s, current_disk_id: %s, min_cluster_size: %s, block_offset: %s, "
                           "virtual_offset: %s, real_cluster_num: %s, comp_len: %s, %s",
                           ErrnoText(), layer_size, table->request_size, layer_id, slice, in_cluster, virt,
                           layer_cluster, stored, ZvLogPiece(LogContext()));
                    return ret;
                }
                inflated_key_ = {layer, layer_id, host, stored, layer_size, true};
            }
            if (type == VM_CLUSTER_COMPRESSED) {
                memcpy(table->slices[i].slice, inflated_.data + in_cluster, static_cast<size_t>(group) * slice);
            } else if (type == VM_CLUSTER_ZERO) {
                memset(table->slices[i].slice, 0, static_cast<size_t>(group) * slice);
            }
            // Any other type that gets this far changes nothing, so its slices remain pending for
            // the layer below.
            if (type == VM_CLUSTER_COMPRESSED || type == VM_CLUSTER_ZERO) {
                for (uint32_t k = i; k < j; ++k) {
                    table->slices[k].state = VmQcowReadRequestItem::kDone;
                }
                table->done_count += group;
            }
        }
        i = j;
    }
    // The last run has no following group to flush it, so it is read here, and its error becomes
    // the result of the method.
    return flush();
}

// Reads one compressed run into a reused buffer and inflates it to out_length bytes at out. Both
// lengths are limited to INT32_MAX because the zlib wrapper takes them as int. A failure to
// inflate returns 3192, and zlib's own code appears only in the log.
int VmDiskChainReader::ReadCompressDataBase(VmSingleDiskOperatorInterface* layer, uint64_t host_offset,
                                            uint32_t compressed_length, char* out, uint32_t out_length) {
    if (layer == nullptr || compressed_length == 0 || out == nullptr || out_length == 0 ||
        compressed_length > INT32_MAX || out_length > INT32_MAX) {
        return 4;
    }
    int ret = compressed_run_.Reserve(compressed_length);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               "allocate the compress data buffer len error, data length: %s, errno: %s, disk_identity: "
               "%sstorage_identity: "
               "%s, storage_type: %s, disk_type: %s",
               compressed_length, static_cast<int>(errno), context_->disk_identity, context_->storage_identity,
               context_->storage_type, context_->disk_type);
        return ret;
    }
    // qemu writes the last run of a file without padding it to its sector: read what is
    // there and treat the rest as zeros.
    uint32_t available = compressed_length;
    uint64_t end = 0;
    if (VmDiskMetaOf<VM_DISK_META_PHYSICAL_SIZE>(layer, &end) == 0 && end <= static_cast<uint64_t>(INT64_MAX)) {
        // A run of 1024 at offset 10240 in a layer that ends at 10900 has 660 bytes to read. If
        // the physical size cannot be found, the full length is asked for.
        available = host_offset >= end ? 0
                    : (end - host_offset < compressed_length ? static_cast<uint32_t>(end - host_offset)
                                                             : compressed_length);
    }
    // A run that starts at or past the physical end has no bytes at all, which is an error and not
    // a cluster of zeros.
    ret = available == 0 ? 89 : layer->ReadRawData(available, compressed_run_.data, host_offset);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret,
               "read compress data error, data length: %s, errno: %s, disk_identity: %sstorage_identity: %s, "
               "storage_type: %s, disk_type: %s, offset: %s",
               compressed_length, static_cast<int>(errno), context_->disk_identity, context_->storage_identity,
               context_->storage_type, context_->disk_type, host_offset);
        return ret;
    }
    // The buffer may still hold the end of an earlier, longer run, and without this those bytes
    // would reach zlib as part of the stream.
    if (available < compressed_length) {
        memset(compressed_run_.data + available, 0, compressed_length - available);
    }
    int z = ZvCompress::ZLibDecompress(reinterpret_cast<unsigned char*>(out), static_cast<int>(out_length),
                                       reinterpret_cast<const unsigned char*>(compressed_run_.data),
                                       static_cast<int>(compressed_length));
    if (z != 0) {
        ZV_LOG(ZV_LOG_ERROR, 3192,
               "uncompress data error, cluster_data_len: %s, compress_data_len: %s, zlib_err: %sdisk_identity: %s, "
               "storage_identity: %s, disk_type: %s, storage_type: %s",
               out_length, compressed_length, z, context_->disk_identity, context_->storage_identity,
               context_->disk_type, context_->storage_type);
        return 3192;
    }
    return 0;
}

// Marks every pending slice done on success, so nothing is left for another layer. The size is
// required here, unlike in ReadChainCluster, because it decides where reading stops. The start
// offset is multiplied without an overflow check, which relies on CheckClusterStart having passed
// for the same cluster.
int VmDiskChainReader::FillFromRawLayer(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table) {
    // A raw layer holds every byte of its range: read the pending slices straight, in runs,
    // without typing each cluster first (typing a raw cluster means reading it). Only its
    // size matters: a layer with no cluster size of its own (an RBD image) reads the same.
    uint64_t size = 0;
    int ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(layer, &size);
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
        // In a raw layer the virtual offset is also the read offset. With a size of 10000, a run
        // of 8192 at offset 8192 reads 1808 bytes and clears the other 6384.
        uint32_t read_len = virt >= size ? 0 : static_cast<uint32_t>(size - virt < total ? size - virt : total);
        char* dest = table->slices[i].slice;
        if (read_len > 0) {
            ret = layer->ReadRawData(read_len, dest, virt);
            if (ret != 0) {
                ZV_LOG(ZV_LOG_ERROR, ret, "read raw layer data error, offset: %s, length: %s, %s", virt, read_len,
                       ZvLogPiece(LogContext()));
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

// Reads one cluster of request_size bytes, numbered in units of that same size, so cluster 3 of
// 4096 starts at 12288. The start must lie before the end of the top layer, while a cluster that
// the end cuts is allowed and gets zeros past it. On an error the buffer may be partly written.
int VmDiskChainReader::ReadChainCluster(const VmDiskChainLayers& chain, uint64_t cluster_num, uint32_t request_size,
                                        char* buffer) {
    VmSingleDiskOperatorInterface* top = chain.top;
    if (top == nullptr || buffer == nullptr || request_size == 0 || chain.slice_size == 0) {
        return 4;
    }
    int ret = CheckClusterStart(chain, cluster_num, request_size);
    if (ret != 0) {
        return ret;
    }
    // A large cluster in bounded pieces: its slice list and reads stay those of a 4 MiB one.
    if (request_size > kByteBatch) {
        return ReadChainRange(chain, cluster_num * request_size, request_size, buffer);
    }
    // Every layer's cluster size is a multiple of the chain's smallest, so slices of the
    // common divisor of that and the request fit every layer, also for requests smaller
    // than the smallest cluster.
    uint32_t slice = static_cast<uint32_t>(Gcd(request_size, chain.slice_size));
    // The member table is reused so that its slice list keeps its memory between calls. The ways
    // out after it is filled clear the list, so no pointers into the caller's buffer remain.
    VmQcowReadRequestTable& table = chain_table_;
    ret = InitVmQcowReadRequestTable(cluster_num, request_size, buffer, slice, &table);
    if (ret != 0) {
        return ret;
    }
    VmSingleDiskOperatorInterface* layer = top;
    size_t steps = 0;
    // Nothing at or past a layer's virtual size comes from it or from any layer below it:
    // `limit` is the smallest size met so far on the way down.
    uint64_t limit = UINT64_MAX;
    while (layer != nullptr && table.done_count < table.slices.size()) {
        // A walk without repeats visits at most the top and each layer in the map once. With three
        // layers below, a fifth step means that some layer came up twice, and without this stop a
        // loop of backing names would never end.
        if (++steps > (chain.below != nullptr ? chain.below->size() : 0) + 1) {
            ZV_LOG(ZV_LOG_ERROR, 4, "backing chain loops, %s", ZvLogPiece(LogContext()));
            table.slices.clear();
            return 4;
        }
        uint64_t layer_size = 0;
        // A size that cannot be read leaves the limit as it was. The limit only goes down: with a
        // top of 10 GiB over a layer of 8 GiB, bytes past 8 GiB that the top does not hold are
        // zeros, even if a third layer is larger.
        if (VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(layer, &layer_size) == 0 && layer_size < limit) {
            limit = layer_size;
        }
        // Must run before the layer is asked, so that whole slices past its size are already done
        // and cannot be filled from it or from a deeper layer.
        const int straddling = ZeroSlicesPastLimit(&table, limit);
        if (table.done_count >= table.slices.size()) {
            break;
        }
        ret = FillFromLayer(chain, layer, &table, &layer);
        // The layer fills the cut slice whole, so the part past the limit is cleared afterwards.
        // With the limit at 70000 and the slice starting at 69632, the first 368 bytes are kept.
        // If the slice is still pending, the next step works out the cut again with that layer's
        // limit.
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
    // No layer held these slices, so they read as zeros. Without this the caller would see
    // whatever its buffer held before.
    for (VmQcowReadRequestItem& item : table.slices) {
        if (item.state == VmQcowReadRequestItem::kPending) {
            memset(item.slice, 0, slice);
        }
    }
    table.slices.clear();
    return 0;
}

// Rejects a cluster whose end does not fit in 64 bits or whose start is at or past the virtual
// size. With a size of 100000 and clusters of 65536, cluster 1 passes although the end cuts it,
// and cluster 2 at 131072 fails. If the size cannot be read, only the first check applies.
int VmDiskChainReader::CheckClusterStart(const VmDiskChainLayers& chain, uint64_t cluster_num,
                                         uint32_t request_size) {
    if (chain.top == nullptr || request_size == 0 || cluster_num > (UINT64_MAX - request_size) / request_size) {
        return 4;
    }
    uint64_t virtual_size = 0;
    if (VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(chain.top, &virtual_size) == 0 &&
        cluster_num * request_size >= virtual_size) {
        ZV_LOG(ZV_LOG_ERROR, 4,
               "request cluster beyond the end of the disk, cluster_num: %s, "
               "request_size: %s, virtual_size: %s, %s",
               cluster_num, request_size, virtual_size, ZvLogPiece(LogContext()));
        return 4;
    }
    return 0;
}

// Cuts a range into pieces that ReadChainCluster accepts, each a power of two that starts on a
// multiple of itself. Bytes past the end of the disk become zeros and count as success, even if
// the whole range lies there, so callers that want an error must use CheckClusterStart first.
int VmDiskChainReader::ReadChainRange(const VmDiskChainLayers& chain, uint64_t offset, uint32_t length, char* buf) {
    if (chain.top == nullptr || buf == nullptr || length == 0 || offset > UINT64_MAX - length) {
        return 4;
    }
    uint64_t end = UINT64_MAX;
    if (VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(chain.top, &end) != 0) {
        end = UINT64_MAX;
    }
    uint64_t pos = 0;
    while (pos < length) {
        const uint64_t at = offset + pos;
        const uint64_t left = length - pos;
        // ReadChainCluster refuses a cluster that starts at or past the end, so the remainder has
        // to be cleared here.
        if (at >= end) {
            memset(buf + pos, 0, left);  // the zeros of a cluster the end cuts
            return 0;
        }
        // The largest power of two up to the batch that fits and starts on its own multiple.
        uint64_t piece = kByteBatch;
        // From 12288 with 20480 bytes left the first piece is 4096, since 16384 and 8192 do not
        // divide the position; the next starts at 16384 and takes the remaining 16384. The halving
        // stops at 1 at the latest, which divides any position.
        while (piece > left || at % piece != 0) {
            piece /= 2;
        }
        int ret = ReadChainCluster(chain, at / piece, static_cast<uint32_t>(piece), buf + pos);
        if (ret != 0) {
            return ret;
        }
        pos += piece;
    }
    return 0;
}

// Clears the pending slices that lie wholly at or past the limit and returns the index of a
// pending slice that the limit cuts, or -1. For a base of 65536, slices of 4096 and a limit of
// 70000, the limit falls 4464 bytes in: slices from 2 on are cleared and 1 is returned. Slices
// already done came from a higher layer and are not touched.
int VmDiskChainReader::ZeroSlicesPastLimit(VmQcowReadRequestTable* table, uint64_t limit) {
    const uint64_t base = table->cluster_num * table->request_size;
    const uint64_t end = base + table->request_size;
    if (limit >= end) {
        return -1;
    }
    const uint32_t slice = table->slice_size;
    const uint64_t count = table->slices.size();
    // Rounds up, so the slice cut by the limit is not cleared: its first bytes may still come from
    // this layer.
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
int VmDiskChainReader::FillFromLayer(const VmDiskChainLayers& chain, VmSingleDiskOperatorInterface* layer,
                                     VmQcowReadRequestTable* table, VmSingleDiskOperatorInterface** next) {
    *next = nullptr;
    int disk_type = 0;
    if (VmDiskMetaOf<VM_DISK_META_DISK_TYPE>(layer, &disk_type) == 0 && disk_type == VM_DISK_TYPE_RAW) {
        return FillFromRawLayer(layer, table);  // raw layers end the chain
    }
    // One look-up per layer cluster answers both its type and where its bytes lie, and the
    // slices are filled from that answer; what this layer does not hold stays pending.
    int unexpected = 0;
    int ret = GetClusterDataUtil(layer, table, &unexpected);
    if (ret == 3672) {
        ZV_LOG(ZV_LOG_ERROR, 3672, "detected unexpected cluster type: %s, cluster_num: %s, %s", unexpected,
               table->cluster_num, ZvLogPiece(LogContext()));
        return ret;
    }
    if (ret != 0 || table->done_count >= table->slices.size()) {
        return ret;
    }
    int backing_type = 0;
    // A layer without a backing disk ends the walk with success, and ReadChainCluster turns what
    // is still pending into zeros.
    if (VmDiskMetaOf<VM_DISK_META_BACKING_TYPE>(layer, &backing_type) != 0 ||
        backing_type == VM_BACKING_DISK_NONE) {
        return 0;
    }
    std::string backing;
    if (VmDiskMetaOf<VM_DISK_META_BACKING_IDENTITY>(layer, &backing) != 0 || backing.empty()) {
        return 0;
    }
    VmSingleDiskOperatorInterface* below = nullptr;
    if (chain.below != nullptr) {
        auto found = chain.below->find(backing);
        below = found == chain.below->end() ? nullptr : found->second;
    }
    // A backing layer that is named but not in the map is an error: taking it as the end of the
    // chain would return zeros in place of the data it holds.
    if (below == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 3201, "backing disk not in chain, backing_identity: %s, %s", backing,
               ZvLogPiece(LogContext()));
        return 3201;
    }
    *next = below;
    return 0;
}

// Reads any byte range by treating whole clusters and partial ones differently. With a unit of
// 65536, offset 60000 and length 80000, it copies 5536 bytes out of cluster 0, reads cluster 1
// straight into the buffer and copies 8928 bytes out of cluster 2. An error leaves the pieces
// before it in the buffer.
int VmDiskChainReader::ReadChainBytes(const VmDiskChainLayers& chain, uint64_t offset, uint32_t length, char* buf) {
    if (chain.top == nullptr || buf == nullptr || length == 0) {
        return 4;
    }
    uint32_t unit = chain.native_size != 0 ? chain.native_size : chain.slice_size;
    if (unit == 0 || offset > UINT64_MAX - length) {
        return 4;
    }
    // The batch is a whole number of units, or one unit when a unit is larger than 4 MiB, so there
    // is always room for at least one cluster.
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
            // Ten clusters from cluster 3 on are read as 1, 4, 4 and 1: cluster 3 allows only a
            // single one, 4 allows four, 8 would allow eight but only five are left, and 12 is the
            // last. A count of 1 divides any start, so the loop ends.
            while ((at / unit) % p2 != 0) {
                p2 /= 2;
            }
            uint32_t n = static_cast<uint32_t>(p2 * unit);
            ret = ReadChainCluster(chain, at / n, n, buf + pos);
            if (ret != 0) {
                return ret;
            }
            pos += n;
            continue;
        }
        if (unit > kByteBatch) {
            // Part of a large cluster: only its bytes, in bounded pieces, as the whole one reads.
            const uint64_t part = unit - within < left ? unit - within : left;
            // ReadChainRange would return zeros for a cluster past the end of the disk, so this
            // check gives the same error that ReadChainCluster gives for smaller units.
            ret = CheckClusterStart(chain, at / unit, unit);
            if (ret == 0) {
                ret = ReadChainRange(chain, at, static_cast<uint32_t>(part), buf + pos);
            }
            if (ret != 0) {
                return ret;
            }
            pos += part;
            continue;
        }
        ret = byte_cluster_.Reserve(unit);
        if (ret != 0) {
            return ret;
        }
        // The whole cluster is read into the scratch buffer, because reading it straight into buf
        // would write outside the range the caller asked for.
        ret = ReadChainCluster(chain, at / unit, unit, byte_cluster_.data);
        if (ret != 0) {
            return ret;
        }
        uint64_t take = unit - within < left ? unit - within : left;
        memcpy(buf + pos, byte_cluster_.data + within, take);
        pos += take;
    }
    return 0;
}
