#ifndef DISK_OPERATOR_VM_QCOW2_UTIL_H
#define DISK_OPERATOR_VM_QCOW2_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

// The 104-byte qcow2 header (version 3 layout). Big-endian in the image file; host order
// (little-endian) in memory, in the operators' answers and on the wire. Every field lies at its
// natural alignment, so the record needs no packing (a packed one would make a reference to a
// field misaligned).
struct VmQCowHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t cluster_bits;
    uint64_t size;
    uint32_t crypt_method;
    uint32_t l1_size;
    uint64_t l1_table_offset;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_clusters;
    uint32_t nb_snapshots;
    uint64_t snapshots_offset;
    // version 3 part
    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;
    uint32_t refcount_order;
    uint32_t header_length;
};
static_assert(sizeof(VmQCowHeader) == 104, "qcow2 header record is 104 bytes");
static_assert(offsetof(VmQCowHeader, l1_table_offset) == 40 && offsetof(VmQCowHeader, header_length) == 100,
              "qcow2 header fields at their file offsets");

const uint32_t kQcowMagic = 0x514649FB;
const uint64_t kQcowOffsetMask = 0x00FFFFFFFFFFFE00ULL;
const uint64_t kQcowCompressedFlag = 1ULL << 62;
const uint64_t kQcowZeroFlag = 1ULL;

// State of the descriptor-based reader.
struct Qcow2Context {
    int fd = -1;
    VmQCowHeader header{};
    uint64_t* l1_table = nullptr;  // host order, not owned
};

enum Qcow2ClusterType {
    QCOW2_CLUSTER_UNALLOCATED = 0,
    QCOW2_CLUSTER_NORMAL = 1,
    QCOW2_CLUSTER_COMPRESSED = 2,
    QCOW2_CLUSTER_ZERO = 3,
};

enum VmQcowHeaderDirection {
    VM_QCOW_HEADER_TO_HOST = 0,  // as read from an image
    VM_QCOW_HEADER_TO_DISK = 1,  // before it is written to an image
};

typedef void (*KvmSetRefcountFunc)(void* refcount_block, uint64_t index, uint64_t value);

// Static qcow2 helpers working on descriptors.
class VmQcow2Util {
public:
    // Swaps every field at its width. The version 3 part is converted for version >= 3 and
    // zeroed below 3; the version is taken in host order (after its own swap when going to
    // host order, before it when going to disk order). Null: nothing.
    static void InQcowHeader(VmQCowHeader* header, VmQcowHeaderDirection direction = VM_QCOW_HEADER_TO_HOST);

    static int OpenQcow2File(const std::string& path, int mode, int* fd);
    static int GetHeaderByHandle(int fd, VmQCowHeader* header);
    static int ReadQcow2File(int fd, uint64_t offset, char* buffer, int size);
    // The table in host order into *table (caller frees); 1 when it cannot be read.
    static int LoadQcow2L1Table(int fd, uint64_t offset, uint32_t count, uint64_t** table);
    static int GetL2EntryByClusterNum(Qcow2Context context, uint64_t cluster_num, uint64_t* entry);
    // The L2 entry type rules of the format: compressed, then zero, then allocated.
    static Qcow2ClusterType GetClusterType(uint64_t entry) {
        if (entry & kQcowCompressedFlag) {
            return QCOW2_CLUSTER_COMPRESSED;
        }
        if (entry & kQcowZeroFlag) {
            return QCOW2_CLUSTER_ZERO;
        }
        return (entry & kQcowOffsetMask) ? QCOW2_CLUSTER_NORMAL : QCOW2_CLUSTER_UNALLOCATED;
    }
    // A Qcow2ClusterType, or -1 for a misaligned L2 table.
    static int GetClusterTypeByNum(Qcow2Context context, uint64_t cluster_num);

    static uint16_t Be16(uint16_t v);
    static uint32_t Be32(uint32_t v);
    static uint64_t Be64(uint64_t v);
};

// Refcount entry setters for refcount_order 0..6; the value must fit the entry width.
void KvmSetRefcountRo0(void* refcount_block, uint64_t index, uint64_t value);
void KvmSetRefcountRo1(void* refcount_block, uint64_t index, uint64_t value);
void KvmSetRefcountRo2(void* refcount_block, uint64_t index, uint64_t value);
void KvmSetRefcountRo3(void* refcount_block, uint64_t index, uint64_t value);
void KvmSetRefcountRo4(void* refcount_block, uint64_t index, uint64_t value);
void KvmSetRefcountRo5(void* refcount_block, uint64_t index, uint64_t value);
void KvmSetRefcountRo6(void* refcount_block, uint64_t index, uint64_t value);
extern const KvmSetRefcountFunc s_set_refcount_funcs[7];

#endif
