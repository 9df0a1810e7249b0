#ifndef OSTRAND_NET_KVM_DISK_RPC_RECORDS_H
#define OSTRAND_NET_KVM_DISK_RPC_RECORDS_H

// Request and answer records of the disk service, field by field (little-endian).

#include <cstddef>
#include <cstdint>
#include <string>

#include "zv_rpc/zv_rpc_record.h"

// ---- requests ----

// 1, 2: the open record; an extra storage text may follow it.
struct KvmOpenDiskReq {
    using DiskIdentity = ZvTextField<0, 1024>;
    using SnapshotName = ZvTextField<1024, 1024>;
    using SnapshotId = ZvTextField<2048, 1024>;
    using StorageIdentity = ZvTextField<3072, 1024>;
    using StorageType = ZvField<int32_t, 4096>;
    using SnapshotType = ZvField<int32_t, 4100>;
    using OpenFlag = ZvField<int32_t, 4104>;
    using DiskType = ZvField<int32_t, 4108>;
    using HypervisorType = ZvField<int32_t, 4112>;
    using ClusterSize = ZvField<uint32_t, 4116>;
    using DiskSize = ZvField<uint64_t, 4120>;
    using Reserved = ZvField<int32_t, 4128>;
    using HasExtraStorage = ZvField<int32_t, 4132>;
    static const size_t kFixed = 4136;
    static_assert(HasExtraStorage::kEnd == kFixed, "the record ends with the extra-storage flag");
};

// 7, 13, 15: one cluster at the disk's own size.
struct KvmReadClusterReq {
    using ClusterNum = ZvField<uint64_t, 0>;
    static const size_t kFixed = 8;
};

// 35, 44 (and the used bit at a requested size): one cluster at a requested size.
struct KvmReadClusterAtSizeReq {
    using ClusterSize = ZvField<uint32_t, 0>;  // 4 bytes reserved after it
    using ClusterNum = ZvField<uint64_t, 8>;
    static const size_t kFixed = 16;
};

// 40, 46: one cluster at a requested size, relative to an earlier point.
struct KvmReadDiffClusterReq {
    using DiffIdentity = ZvTextField<0, 1024>;
    using ClusterSize = ZvField<uint32_t, 1024>;
    using ClusterNum = ZvField<uint64_t, 1032>;
    static const size_t kFixed = 1040;
};

// 17: one cluster at the disk's own size, relative to an earlier point.
struct KvmReadDiffNativeClusterReq {
    using DiffIdentity = ZvTextField<0, 1024>;
    using ClusterNum = ZvField<uint64_t, 1024>;
    static const size_t kFixed = 1032;
};

// 8, 14, 16, 36, 39, 43, 45, 49: a list of clusters.
struct KvmReadClusterListReq {
    using Count = ZvField<uint32_t, 0>;
    using ClusterSize = ZvField<uint32_t, 4>;
    static const size_t kFixed = 8;
    static const size_t kEntrySize = 8;  // u64 cluster numbers
};

// 18, 42, 47: a list of clusters relative to an earlier point.
struct KvmReadDiffClusterListReq {
    using DiffIdentity = ZvTextField<0, 1024>;
    using Count = ZvField<uint32_t, 1024>;
    using ClusterSize = ZvField<uint32_t, 1028>;
    static const size_t kFixed = 1032;
    static const size_t kEntrySize = 8;
};

// 6: the earlier point, a text up to its first NUL or the body's end (one byte at least).
struct KvmReadDiffBitmapReq {
    static const size_t kFixed = 1;
};

// 37: the whole-disk bitmap at a requested size.
struct KvmReadBitmapAtSizeReq {
    using ClusterSize = ZvField<uint32_t, 0>;
    static const size_t kFixed = 4;
};

// 38: the same relative to an earlier point (text from offset 8 to a NUL or the body's end).
struct KvmReadDiffBitmapAtSizeReq {
    using ClusterSize = ZvField<uint32_t, 0>;  // 4 bytes reserved after it
    static const size_t kDiffIdentityOffset = 8;
    static const size_t kFixed = 8;
};

// 32: bytes at an offset.
struct KvmReadBytesReq {
    using Offset = ZvField<int64_t, 0>;
    using Length = ZvField<uint32_t, 8>;
    static const size_t kFixed = 12;
};

// 19: the qcow2 header, host order.
struct KvmWriteHeaderReq {
    static const size_t kFixed = 104;
};

// 20: the L1 table.
struct KvmWriteL1TableReq {
    using TableLen = ZvField<uint32_t, 0>;
    using Offset = ZvField<uint64_t, 8>;
    using EntryCount = ZvField<uint64_t, 16>;
    static const size_t kFixed = 24;  // entries follow
};

// 21: one L2 table.
struct KvmWriteL2TableReq {
    using TableLen = ZvField<uint32_t, 0>;
    using EntryCount = ZvField<uint32_t, 4>;
    using Offset = ZvField<uint64_t, 8>;
    static const size_t kFixed = 16;
};

// 22 (L2 tables) and 23 (the refcount table): the length is the low word of a u64.
struct KvmWriteTablesReq {
    using TableLen = ZvField<uint32_t, 0>;
    using EntryCount = ZvField<uint64_t, 8>;
    using Offset = ZvField<uint64_t, 16>;
    static const size_t kFixed = 24;
};

// 24: one refcount block; 25: refcount blocks in one run.
struct KvmWriteRefcountBlockReq {
    using DataLen = ZvField<uint32_t, 0>;
    using Offset = ZvField<uint64_t, 8>;
    static const size_t kFixed = 16;  // data follows
};
struct KvmWriteRefcountBlocksReq {
    using DataLen = ZvField<uint32_t, 0>;
    using Offset = ZvField<uint64_t, 16>;
    static const size_t kFixed = 24;
};

// 26: raw data at an image offset.
struct KvmWriteRawDataReq {
    using Offset = ZvField<uint64_t, 0>;
    using DataLen = ZvField<uint32_t, 12>;
    static const size_t kFixed = 16;
};

// 27: packed raw-data records after a count.
struct KvmWriteRawRecordsReq {
    using Count = ZvField<uint32_t, 0>;
    static const size_t kFixed = 8;
};
struct KvmWriteRawRecord {
    using Offset = ZvField<uint64_t, 0>;
    using DataLen = ZvField<uint32_t, 12>;
    static const size_t kFixed = 16;
};

// 28: zeros over a range.
struct KvmWriteZeroReq {
    using Offset = ZvField<uint64_t, 0>;
    using DataLen = ZvField<uint32_t, 8>;
    static const size_t kFixed = 12;
};

// 30: grow a logical volume.
struct KvmChangeLvSizeReq {
    using LvPath = ZvTextField<0, 1024>;
    using NewSize = ZvField<uint64_t, 1024>;
    static const size_t kFixed = 1032;
    static_assert(NewSize::kEnd == kFixed, "the record ends with the size");
};

// 31 (a file path), 33 and 34 (a JSON text), 50 (not read): a text up to its first NUL or the
// body's end, one byte at least.
struct KvmTextReq {
    static const size_t kFixed = 1;
};

// 33, 34: the members of the JSON text, each read as text.
struct KvmLunMapReq {
    std::string lun_name;
    std::string conn_info;  // may carry credentials: never logged
    int storage_type = 0;
};

// 33: written as the JSON object {"disk_path": ...}.
struct KvmLunMapAnswer {
    std::string disk_path;
};

// ---- answers (offsets from the start of the packet, after the 24-byte header) ----

// 7: one cluster's data.
struct KvmClusterDataAck {
    using DataLen = ZvField<uint32_t, 24>;
    static const size_t kFixed = 28;
};

// 8, 49: records of listed clusters.
struct KvmListAck {
    using DoneCount = ZvField<uint32_t, 24>;
    using RecordsLen = ZvField<uint32_t, 28>;
    static const size_t kFixed = 32;
};

// One record of answers 8 and 49, followed by data_len bytes (none for a zero-flagged one).
struct KvmClusterDataRecord {
    using ClusterNum = ZvField<uint64_t, 0>;
    using Flags = ZvField<uint32_t, 8>;
    using DataLen = ZvField<uint32_t, 12>;
    static const size_t kFixed = 16;
};

// 13: one digest; 14: records of listed digests.
struct KvmMd5Ack {
    static const size_t kMd5Field = 40;
    static const size_t kFixed = 24 + kMd5Field;
};
struct KvmMd5Record {
    using ClusterNum = ZvField<uint64_t, 0>;
    static const size_t kMd5Offset = 8;
    static const size_t kFixed = 48;
};

// 32: bytes at an offset.
struct KvmBytesAck {
    using Length = ZvField<uint32_t, 24>;
    using Reserved = ZvField<uint32_t, 28>;
    static const size_t kFixed = 32;
};

// 44, 46: one index item; 45: items of a list.
struct KvmIndexItemAck {
    static const size_t kItemOffset = 24;
    static const size_t kFixed = 32;
};
struct KvmIndexItemsAck {
    using ItemCount = ZvField<uint64_t, 24>;
    static const size_t kFixed = 32;
};

// 31: the size of a file, -1 when it cannot be examined.
struct KvmFileSizeAck {
    using Size = ZvField<int64_t, 24>;
    static const size_t kFixed = 32;
};

#endif
