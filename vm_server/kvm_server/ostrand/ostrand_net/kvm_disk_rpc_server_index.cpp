// Reads of index items (one byte per cluster: used, reads as zeros) and of cluster data in
// which all-zero clusters are flagged and travel without their bytes. The bodies arrive checked
// against their declarations (kvm_disk_rpc_server_requests.cpp); failures go back through Refuse.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {


// Answers index-item and cluster-data requests by asking the driver and packing its results into
// ack packets. Single items go through AnswerOneIndexItem and lists through AnswerIndexItems,
// where a null diff identity selects the plain driver call and a non-null one the diff call.
// ReadZeroFlaggedClusters works in batches: it fetches, sizes, packs and releases one batch after
// another, then sends one header followed by the packed blocks. Nothing of that answer goes out
// until every batch has succeeded, so a driver error can still be returned as a plain refusal.
const int kReadOneIndexItem = 44;
const int kReadMutiIndexItems = 45;
const int kReadOneDiffIndexItem = 46;
const int kReadZeroFlaggedClusters = 49;

// Returned when the driver reports success but its number of results differs from the number of
// clusters asked for.
const int kResultSizeInvalid = 4385;

const int kOneItemAnswerLen = 32;
const uint64_t kListAnswerFixed = KvmListAck::kFixed;
const uint64_t kRecordFixed = KvmClusterDataRecord::kFixed;

// The clusters of request 49 are read this many bytes at a time, so the data held besides the
// answer stays bounded whatever the list asks for.
const uint64_t kZeroFlaggedBatchBytes = 32ULL * 1024 * 1024;

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

// Frees the data of every item, zero-flagged ones included, and clears the pointers so that a
// second call on the same vector cannot free a block twice.
void ReleaseItemData(std::vector<VmClusterIoVectorItemV3>* items) {
    for (VmClusterIoVectorItemV3& it : *items) {
        ZvUtil::Free(it.data);
        it.data = nullptr;
    }
}

}  // namespace

// ---- one index item (requests 44 and 46) ----

int KvmDiskRpcServer::ReadOneIndexItem(const ZvRpcBody& body) {
    return AnswerOneIndexItem(nullptr, body.Get<KvmReadClusterAtSizeReq::ClusterSize>(),
                              body.Get<KvmReadClusterAtSizeReq::ClusterNum>());
}

int KvmDiskRpcServer::ReadOneDiffIndexItem(const ZvRpcBody& body) {
    // The identity is held in a local because AnswerOneIndexItem takes a pointer to it, and reads
    // it again for the error texts after the driver call.
    const std::string diff_identity = body.Text<KvmReadDiffClusterReq::DiffIdentity>();
    return AnswerOneIndexItem(&diff_identity, body.Get<KvmReadDiffClusterReq::ClusterSize>(),
                              body.Get<KvmReadDiffClusterReq::ClusterNum>());
}

// Shared by requests 44 and 46. The pointer diff_identity doubles as the switch: null means the
// plain item, non-null the diff item, and it settles the opcode, the driver call and the error
// text. Any dereference must stay behind that test.
int KvmDiskRpcServer::AnswerOneIndexItem(const std::string* diff_identity, uint32_t cluster_size,
                                         uint64_t cluster_num) {
    const int op = diff_identity == nullptr ? kReadOneIndexItem : kReadOneDiffIndexItem;
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    char* packet = nullptr;
    int ret = ZvUtil::Malloc(kOneItemAnswerLen, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(
            ret, __LINE__,
            "errno: " + std::to_string(errno) + "," +
                "allocated the send packet for get cluster index item error, len: %s, disk_path: %s, "
                "snapshot_name: %s, snapshot_type: %s",
            Num(kOneItemAnswerLen), disk, snapshot, std::to_string(open_params.snapshot_type)));
    }
    // The driver writes the item straight into its place in the packet, so there is no separate
    // copy step. The packet therefore has to be allocated before the driver is asked, and freed
    // here if the driver fails.
    uint8_t* item = reinterpret_cast<uint8_t*>(packet + KvmIndexItemAck::kItemOffset);
    if (diff_identity == nullptr) {
        ret = driver->GetOneDiskClusterIndexItem(cluster_size, cluster_num, item);
    } else {
        ret = driver->GetOneDiffDiskClusterIndexItem(cluster_size, *diff_identity, cluster_num, item);
    }
    if (ret != 0) {
        ZvUtil::Free(packet);
        if (diff_identity == nullptr) {
            return Refuse(ZvRpcError::Make(ret, __LINE__,
                                           "get cluster index by number and size error, cluster_num: %s, size: %s, "
                                           "disk_path: %s, snapshot_name: %s",
                                           Num(cluster_num), Num(cluster_size), disk, snapshot));
        }
        // Reached only with a non-null diff_identity, since the plain case has returned above;
        // that is what allows the dereference in the arguments.
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get diff cluster index by number and size error, cluster_num: %s, size: %s, "
                                       "disk_path: %s, snapshot_name: %s, diff: %s",
                                       Num(cluster_num), Num(cluster_size), disk, snapshot,
                                       ZvLogText(*diff_identity)));
    }
    // The packet is handed over here, and this method does not touch it afterwards, whether the
    // send succeeds or fails.
    ret = SendDataPacket(op, packet, kOneItemAnswerLen);
    if (ret != 0 && diff_identity == nullptr) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "send get one cluster used bit error, peer ip: %s", peer_ip_));
    }
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "send get one cluster used bit error, peer ip: %s, cluster_num: %s, size: %s, "
                                       "disk_path: %s, snapshot_name: %s, diff: %s, send_len: %s",
                                       peer_ip_, Num(cluster_num), Num(cluster_size), disk, snapshot,
                                       ZvLogText(*diff_identity), Num(kOneItemAnswerLen)));
    }
    return 0;
}

// ---- index items of a list (requests 45 and 47) ----

int KvmDiskRpcServer::ReadListedIndexItems(const ZvRpcBody& body) {
    // The null identity selects the plain driver call. The body's entry count becomes both the
    // length of the list and the number of item bytes in the answer.
    return AnswerIndexItems(nullptr, body.Get<KvmReadClusterListReq::ClusterSize>(),
                            static_cast<uint32_t>(body.Count()), body.List());
}

int KvmDiskRpcServer::ReadListedDiffIndexItems(const ZvRpcBody& body) {
    const std::string diff_identity = body.Text<KvmReadDiffClusterListReq::DiffIdentity>();
    return AnswerIndexItems(&diff_identity, body.Get<KvmReadDiffClusterListReq::ClusterSize>(),
                            static_cast<uint32_t>(body.Count()), body.List());
}

// Shared by the plain and the diff list requests. The answer is a fixed part carrying the item
// count, then one byte per listed cluster in the order the driver returned them.
int KvmDiskRpcServer::AnswerIndexItems(const std::string* diff_identity, uint32_t cluster_size, uint32_t count,
                                       const char* list) {
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);
    // The list sits in the body at an offset that keeps 8-byte entries unaligned only when the
    // sender made it so; copy it to be safe on any host.
    std::vector<uint64_t> clusters(count);
    // Entries are 8 bytes each, so entry 3 is read from offset 24. The ULL factor keeps the offset
    // in 64 bits for large counts.
    for (uint32_t i = 0; i < count; ++i) {
        clusters[i] = zv_wire::GetU64(list + 8ULL * i);
    }

    // One byte per cluster after the fixed part: a list of 100 clusters needs kFixed + 100 bytes.
    const uint64_t size = static_cast<uint64_t>(count) + KvmIndexItemsAck::kFixed;
    char* packet = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(size), &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(
            ret, __LINE__,
            "errno: " + std::to_string(errno) + "," +
                "allocated send packet error, len: %s, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            Num(size), disk, snapshot, snapshot_type));
    }
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    // An empty vector may return any pointer from data(), so an empty list is passed explicitly as
    // null with count 0.
    const uint64_t* nums = clusters.empty() ? nullptr : clusters.data();
    if (diff_identity == nullptr) {
        ret = driver->GetMutiDiskClusterIndexItem(cluster_size, nums, count, &items, &item_count);
    } else {
        ret = driver->GetMutiDiffDiskClusterIndexItem(cluster_size, *diff_identity, nums, count, &items, &item_count);
    }
    // An answer that does not hold one item per listed cluster is no answer.
    if (ret == 0 && (items == nullptr || item_count != count)) {
        ret = kResultSizeInvalid;
    }
    if (ret != 0) {
        // The driver may have allocated the item array before the result was rejected, for example
        // with a wrong count, so both the array and the packet are given back before refusing.
        ZvUtil::Free(items);
        ZvUtil::Free(packet);
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get muti disk cluster index item error, size: %s, num: %s, ptr: %s, "
                                       "disk_path: %s, snapshot_name: %s, snapshot_type: %s",
                                       Num(cluster_size), Num(count), ZvUtil::ValueToAddress(nums), disk, snapshot,
                                       snapshot_type));
    }
    KvmIndexItemsAck::ItemCount::Put(packet, item_count);
    // Copying count bytes fits both sides: item_count was checked to equal count, and the packet
    // was sized from count. Dropping that check would let this read past the driver's array.
    memcpy(packet + KvmIndexItemsAck::kFixed, items, count);
    ZvUtil::Free(items);
    // The diff list is answered under opcode 45 as well, unlike the single items, where the diff
    // request has an opcode of its own.
    ret = SendDataPacket(kReadMutiIndexItems, packet, size);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "send get muti cluster index item error, ip: %s, cluster_num_array_num: %s, "
                                       "size: %s, disk_path: %s, snapshot_name: %s, send_len: %s",
                                       peer_ip_, Num(count), Num(cluster_size), disk, snapshot, Num(size)));
    }
    return 0;
}

// ---- cluster data with zero flags (request 49) ----

int KvmDiskRpcServer::ReadZeroFlaggedClusters(const ZvRpcBody& body) {
    const int op = kReadZeroFlaggedClusters;
    const uint32_t count = static_cast<uint32_t>(body.Count());
    const uint32_t cluster_size = body.Get<KvmReadClusterListReq::ClusterSize>();
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);

    std::vector<uint64_t> clusters(count);
    for (uint32_t i = 0; i < count; ++i) {
        clusters[i] = body.U64Entry(i);
    }
    // The answer that cannot be built, with what the driver had answered so far.
    auto unbuilt = [&](int code, int line, uint64_t result_num, uint64_t len) {
        // The line number is a parameter so that the error points at the check that failed and not
        // at this helper.
        return ZvRpcError::Make(code, line,
                                "allocate memory for ack packe error, request_num: %s, result_num: %s, "
                                "cluster_size: %s, disk_path: %s, snapshot_name: %s, snapshot_type: %s, len: %s",
                                Num(count), Num(result_num), Num(cluster_size), disk, snapshot, snapshot_type,
                                Num(len));
    };
    // Even an answer of zero-flagged records only must fit one packet.
    uint64_t size = static_cast<uint64_t>(count) * kRecordFixed + kListAnswerFixed;
    if (size > static_cast<uint64_t>(INT_MAX)) {
        return Refuse(unbuilt(4, __LINE__, 0, size));
    }

    // Each batch's records go once into a block of their exact size, the driver's data released
    // at once; the blocks follow the header in order, so no byte is copied twice.
    std::vector<std::unique_ptr<char[]>> blocks;
    // Runs parallel to blocks: entry i is the byte length of block i, which the send loop needs
    // because the block pointer does not carry its size.
    std::vector<uint64_t> block_sizes;
    int32_t done_count = 0;
    // With 64 KiB clusters a batch is 33554432 / 65536 = 512 clusters. Clusters above 32 MiB would
    // divide to 0, so at least one is taken and the loop still advances. A cluster size of 0
    // cannot be divided by; the whole list then goes in one batch, and the driver gets to judge
    // the size.
    const uint64_t per_batch =
        cluster_size == 0 ? (count == 0 ? 1 : count)
                          : std::max<uint64_t>(1, kZeroFlaggedBatchBytes / cluster_size);
    std::vector<uint64_t> batch;
    std::vector<VmClusterIoVectorItemV3> items;
    uint64_t next = 0;
    // The body runs once even for an empty list, so the driver is still asked and its error still
    // reaches the client. With 1000 clusters and 512 per batch the rounds cover 0 to 511 and 512
    // to 999.
    do {
        const uint64_t end = std::min<uint64_t>(count, next + per_batch);
        batch.assign(clusters.begin() + static_cast<std::ptrdiff_t>(next),
                     clusters.begin() + static_cast<std::ptrdiff_t>(end));
        items.clear();
        int ret = driver->GetClusterDataByNumArray3(cluster_size, batch, &items);
        // Failures in this round are only recorded in ret and error. The steps below are skipped
        // while ret is not 0, and the return waits until the driver's data has been released.
        ZvRpcError error;
        if (ret != 0) {
            error = ZvRpcError::Make(ret, __LINE__,
                                     "get cluster data by num array error, disk_path: %s, snapshot_name: %s, "
                                     "snapshot_type: %scluster_size: %s, cluster_num_size: %s",
                                     disk, snapshot, snapshot_type, Num(cluster_size), Num(count));
        } else if (items.size() != batch.size()) {
            ret = kResultSizeInvalid;
            error = ZvRpcError::Make(ret, __LINE__,
                                     "request cluster num list size is not equal with result io vect size, "
                                     "request_num: %s, result_num: %s, cluster_size: %s, disk_path: %s, "
                                     "snapshot_name: %s, snapshot_type: %s",
                                     Num(count), Num(next + items.size()), Num(cluster_size), disk, snapshot,
                                     snapshot_type);
        }
        uint64_t block_size = 0;
        // First pass: measures the block and checks the items before anything is allocated or
        // copied. A zero-flagged item adds only its fixed part and may have a null data pointer,
        // because it is skipped before that test.
        for (size_t i = 0; ret == 0 && i < items.size(); ++i) {
            const VmClusterIoVectorItemV3& it = items[i];
            block_size += kRecordFixed;
            if (ZvCommonUtil::GetV3ClusterIoItemZeroBit(it.flags) == 1) {
                continue;
            }
            size += it.data_len;
            block_size += it.data_len;
            // The limit is checked after each addition against the total of all batches so far, so
            // an oversized answer stops here instead of after the remaining batches have been
            // read.
            if (size > static_cast<uint64_t>(INT_MAX) || it.data == nullptr) {
                ret = 4;
                error = unbuilt(ret, __LINE__, next + items.size(), size);
            }
        }
        char* block = nullptr;
        if (ret == 0) {
            // The nothrow form yields null when memory runs out, which becomes error 6 for the
            // client instead of an exception leaving the handler.
            blocks.emplace_back(new (std::nothrow) char[block_size]);
            block = blocks.back().get();
            if (block == nullptr) {
                ret = 6;
                error = unbuilt(ret, __LINE__, next + items.size(), block_size);
            }
            block_sizes.push_back(block_size);
        }
        // Second pass: must use the same zero-bit test as the first, otherwise the write position
        // would run past block_size or stop short of it. DataLen is written as the driver gave it
        // even for flagged records, so a reader has to look at the flags before expecting data
        // bytes.
        for (size_t i = 0; ret == 0 && i < items.size(); ++i) {
            const VmClusterIoVectorItemV3& it = items[i];
            KvmClusterDataRecord::ClusterNum::Put(block, it.cluster_num);
            KvmClusterDataRecord::Flags::Put(block, it.flags);
            KvmClusterDataRecord::DataLen::Put(block, it.data_len);
            block += kRecordFixed;
            if (ZvCommonUtil::GetV3ClusterIoItemZeroBit(it.flags) != 1) {
                memcpy(block, it.data, it.data_len);
                block += it.data_len;
            }
            // Flagged clusters count too. As each batch must return as many items as it asked for,
            // the final value equals count.
            ++done_count;
        }
        // Runs on success and failure alike, after the copy and before the return, so no batch
        // leaves its driver buffers behind.
        ReleaseItemData(&items);
        if (ret != 0) {
            return Refuse(error);
        }
        next = end;
    } while (next < count);

    char packet[kListAnswerFixed];
    const uint64_t packet_len = size;
    ZvRpcAckHeader header;
    header.type = ZV_RPC_PACKET_PRIVATE;
    header.opcode = op;
    header.result = 0;
    // The two lengths have different bases: body_len leaves out only the ack header, while
    // RecordsLen below also leaves out the rest of the fixed part and so covers just the blocks.
    header.body_len = packet_len - ZV_RPC_ACK_HEADER_LEN;
    header.Encode(packet);
    KvmListAck::DoneCount::Put(packet, static_cast<uint32_t>(done_count));
    KvmListAck::RecordsLen::Put(packet, static_cast<uint32_t>(packet_len - kListAnswerFixed));
    // The header goes first, then the blocks in batch order, which keeps the records in the order
    // of the request's batches. The first failed send ends the loop.
    int ret = SendWhole(packet, kListAnswerFixed);
    for (size_t i = 0; ret == 0 && i < blocks.size(); ++i) {
        ret = SendWhole(blocks[i].get(), block_sizes[i]);
    }
    if (ret != 0) {
        // Part of the answer may already be on the wire with its length announced, so this failure
        // takes the Unsent path and not Refuse.
        return Unsent(ZvRpcError::Make(
            ret, __LINE__, "send get mutiple mapped cluster data response packet error, peer ip: %s", peer_ip_));
    }
    return 0;
}
