/*
 * Reads qcow2 metadata through file descriptors and sets refcount entries in blocks held in
 * memory. The header is read first, since its offset and count locate the L1 table; descriptor,
 * header and table then form the context from which a cluster number is resolved to its L2 entry
 * and type. Nothing is cached between calls: each L2 lookup reads a whole table from the image
 * again. The refcount setters are separate from this path and are chosen by refcount order.
 */
#include "disk_operator/vm_qcow2_util.h"

#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_qcow2_util";


}  // namespace

// A byte swap is its own inverse, so these serve for reading and for writing.
uint16_t VmQcow2Util::Be16(uint16_t v) { return be16toh(v); }
uint32_t VmQcow2Util::Be32(uint32_t v) { return be32toh(v); }
uint64_t VmQcow2Util::Be64(uint64_t v) { return be64toh(v); }

void VmQcow2Util::InQcowHeader(VmQCowHeader* h, VmQcowHeaderDirection direction) {
    if (h == nullptr) {
        return;
    }
    // Taken before the swaps below change h->version. On a little-endian host a raw version 2
    // reads as 0x02000000, which would wrongly pass the test for 3.
    uint32_t version = direction == VM_QCOW_HEADER_TO_DISK ? h->version : be32toh(h->version);
    h->magic = be32toh(h->magic);
    h->version = be32toh(h->version);
    h->backing_file_offset = be64toh(h->backing_file_offset);
    h->backing_file_size = be32toh(h->backing_file_size);
    h->cluster_bits = be32toh(h->cluster_bits);
    h->size = be64toh(h->size);
    h->crypt_method = be32toh(h->crypt_method);
    h->l1_size = be32toh(h->l1_size);
    h->l1_table_offset = be64toh(h->l1_table_offset);
    h->refcount_table_offset = be64toh(h->refcount_table_offset);
    h->refcount_table_clusters = be32toh(h->refcount_table_clusters);
    h->nb_snapshots = be32toh(h->nb_snapshots);
    h->snapshots_offset = be64toh(h->snapshots_offset);
    // A version 2 header ends at byte 72, so what was read beyond it is not header data. The 0 put
    // in refcount_order is a filler: version 2 images have 16-bit entries, which is order 4.
    if (version >= 3) {
        h->incompatible_features = be64toh(h->incompatible_features);
        h->compatible_features = be64toh(h->compatible_features);
        h->autoclear_features = be64toh(h->autoclear_features);
        h->refcount_order = be32toh(h->refcount_order);
        h->header_length = be32toh(h->header_length);
    } else {
        h->incompatible_features = 0;
        h->compatible_features = 0;
        h->autoclear_features = 0;
        h->refcount_order = 0;
        h->header_length = 0;
    }
}

int VmQcow2Util::OpenQcow2File(const std::string& path, int mode, int* fd) {
    if (fd == nullptr) {
        return 4;
    }
    struct stat st;
    // A failed stat becomes -1 and is refused by the same test as a file shorter than the 72 bytes
    // of a version 2 header.
    int64_t size = stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    if (size <= 71) {
        ZV_LOG(ZV_LOG_ERROR, 3193, "VmQcow2Util->OpenQcow2File, read qcow2 file wrong");
        return 3193;
    }
    int handle = ZvFile::OpenFile(path, mode);
    // Descriptor 0 counts as a failure too and is closed so that it does not leak; a successful
    // open therefore yields a positive descriptor.
    if (handle <= 0) {
        if (handle == 0) {
            close(handle);
        }
        return 86;
    }
    *fd = handle;
    return 0;
}

int VmQcow2Util::ReadQcow2File(int fd, uint64_t offset, char* buffer, int size) {
    if (buffer == nullptr || size < 0) {
        return 4;
    }
    if (size == 0) {
        return 0;
    }
    int64_t n = ZvFile::Pread(fd, buffer, static_cast<int>(static_cast<uint64_t>(size)), offset);
    // A short read is an error as well, so a result of 0 means the buffer is completely filled.
    if (n != size) {
        ZV_LOG(ZV_LOG_ERROR, 89, "read data error, offset: %s, data_len: %s, real_len: %s", offset,
               static_cast<uint64_t>(size), n);
        return 89;
    }
    return 0;
}

int VmQcow2Util::GetHeaderByHandle(int fd, VmQCowHeader* header) {
    if (header == nullptr || fd < 0) {
        return 4;
    }
    // Reads the full 104 bytes whatever the version. The magic and the version are not checked
    // here.
    int ret = ReadQcow2File(fd, 0, reinterpret_cast<char*>(header), sizeof(VmQCowHeader));
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read disk header error");
        return ret;
    }
    InQcowHeader(header, VM_QCOW_HEADER_TO_HOST);
    return 0;
}

int VmQcow2Util::LoadQcow2L1Table(int fd, uint64_t offset, uint32_t count, uint64_t** table) {
    if (table == nullptr) {
        return 4;
    }
    char* buffer = nullptr;
    uint64_t bytes = static_cast<uint64_t>(count) * 8;
    // The product is formed in 64 bits and cannot wrap. The limit keeps it within the int that the
    // calls take, at most 268435455 entries. On failure the buffer is released here and *table
    // stays untouched.
    if (bytes > INT32_MAX || ZvUtil::Malloc(static_cast<int>(bytes), &buffer) != 0 ||
        ReadQcow2File(fd, offset, buffer, static_cast<int>(bytes)) != 0) {
        ZvUtil::Free(buffer);
        ZV_LOG(ZV_LOG_ERROR, 3187, "VmQcow2Util->LoadQcow2L1Table, read qcow2 file wrong");
        return 1;
    }
    uint64_t* entries = reinterpret_cast<uint64_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i] = be64toh(entries[i]);
    }
    *table = entries;
    return 0;
}

int VmQcow2Util::GetL2EntryByClusterNum(Qcow2Context context, uint64_t n, uint64_t* entry) {
    // The range allows clusters of 512 bytes to 2 MiB, which also keeps the shift defined and the
    // size within an int.
    if (entry == nullptr || context.l1_table == nullptr || context.header.cluster_bits < 9 ||
        context.header.cluster_bits > 21) {
        return 4;
    }
    uint64_t cluster = 1ULL << context.header.cluster_bits;
    // With cluster_bits 16 a table holds 8192 entries, so cluster 20000 is found through L1 entry
    // 2, at index 3616 of that L2 table, byte 28928.
    uint64_t per_table = cluster / 8;
    uint64_t i = n / per_table;
    if (i >= context.header.l1_size) {
        return 4;
    }
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(cluster), &buffer);
    if (ret != 0) {
        return ret;
    }
    ret = ReadQcow2File(context.fd, context.l1_table[i] & kQcowOffsetMask, buffer, static_cast<int>(cluster));
    if (ret == 0) {
        uint64_t raw;
        memcpy(&raw, buffer + (n % per_table) * 8, 8);
        *entry = be64toh(raw);
    }
    ZvUtil::Free(buffer);
    return ret;
}

int VmQcow2Util::GetClusterTypeByNum(Qcow2Context context, uint64_t n) {
    if (context.l1_table == nullptr || context.header.cluster_bits < 9 || context.header.cluster_bits > 21) {
        return -1;
    }
    uint64_t cluster = 1ULL << context.header.cluster_bits;
    uint64_t i = n / (cluster / 8);
    // Past the L1 table a cluster counts as unallocated here, while GetL2EntryByClusterNum answers
    // 4.
    if (i >= context.header.l1_size) {
        return QCOW2_CLUSTER_UNALLOCATED;
    }
    // The mask removes the flag bits. An offset of 0 means there is no L2 table, and this must be
    // settled before the lookup, which would otherwise read the image header as a table.
    uint64_t l2 = context.l1_table[i] & kQcowOffsetMask;
    if (l2 == 0) {
        return QCOW2_CLUSTER_UNALLOCATED;
    }
    if (l2 % cluster != 0) {
        ZV_LOG(ZV_LOG_ERROR, 3191, "VmQcow2Util->GetClusterTypeByNum, l2 table offset wrong");
        return -1;
    }
    uint64_t entry = 0;
    if (GetL2EntryByClusterNum(context, n, &entry) != 0) {
        return -1;
    }
    return GetClusterType(entry);
}

namespace {

// Packs entries from the low bits of each byte up and keeps the neighbours' bits. For 2-bit
// entries, index 5 lies in byte 1 at shift 2, so value 3 sets the bits of mask 0x0C.
template <unsigned kBits>
void SetPacked(void* block, uint64_t index, uint64_t value) {
    uint8_t* bytes = static_cast<uint8_t*>(block);
    const unsigned per_byte = 8 / kBits;
    const unsigned shift = static_cast<unsigned>(index % per_byte) * kBits;
    const uint8_t mask = static_cast<uint8_t>(((1u << kBits) - 1) << shift);
    uint8_t& b = bytes[index / per_byte];
    b = static_cast<uint8_t>((b & ~mask) | ((static_cast<unsigned>(value) << shift) & mask));
}

}  // namespace

void KvmSetRefcountRo0(void* block, uint64_t index, uint64_t value) { SetPacked<1>(block, index, value); }
void KvmSetRefcountRo1(void* block, uint64_t index, uint64_t value) { SetPacked<2>(block, index, value); }
void KvmSetRefcountRo2(void* block, uint64_t index, uint64_t value) { SetPacked<4>(block, index, value); }

void KvmSetRefcountRo3(void* block, uint64_t index, uint64_t value) {
    static_cast<uint8_t*>(block)[index] = static_cast<uint8_t>(value);
}

// Entries wider than a byte are stored big-endian: value 1 at index 3 puts 00 01 into bytes 6 and
// 7. memcpy makes no demand on the block's alignment.
void KvmSetRefcountRo4(void* block, uint64_t index, uint64_t value) {
    uint16_t v = htobe16(static_cast<uint16_t>(value));
    memcpy(static_cast<uint8_t*>(block) + index * 2, &v, 2);
}

void KvmSetRefcountRo5(void* block, uint64_t index, uint64_t value) {
    uint32_t v = htobe32(static_cast<uint32_t>(value));
    memcpy(static_cast<uint8_t*>(block) + index * 4, &v, 4);
}

void KvmSetRefcountRo6(void* block, uint64_t index, uint64_t value) {
    uint64_t v = htobe64(value);
    memcpy(static_cast<uint8_t*>(block) + index * 8, &v, 8);
}

// Indexed by refcount_order, where an entry is 1 << order bits wide, so order 4 gives 16 bits. The
// index must be checked to be at most 6 beforehand.
const KvmSetRefcountFunc s_set_refcount_funcs[7] = {
    KvmSetRefcountRo0, KvmSetRefcountRo1, KvmSetRefcountRo2, KvmSetRefcountRo3,
    KvmSetRefcountRo4, KvmSetRefcountRo5, KvmSetRefcountRo6,
};
