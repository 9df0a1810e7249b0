// Reads of index items (one byte per cluster: used, reads as zeros) and of cluster data in
// which all-zero clusters are flagged and travel without their bytes.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";

const int kReadMutiClusters = 8;  // error opcode of the list requests
const int kReadOneIndexItem = 44;
const int kReadMutiIndexItems = 45;
const int kReadOneDiffIndexItem = 46;
const int kReadZeroFlaggedClusters = 49;

const int kNotOpen = 3668;
const int kResultSizeInvalid = 4385;

const int kOneItemAnswerLen = 32;
const int kListAnswerFixed = 32;  // header, item count or done count and records length
const int kRecordFixed = 16;      // cluster number, flags, data length
const int kTextFieldLen = 1024;
const int kOneItemBody = 16;
const int kOneDiffItemBody = 1040;
const int kListBodyFixed = 8;
const int kDiffListBodyFixed = 1032;

// The clusters of request 49 are read this many bytes at a time, so the data held besides the
// answer stays bounded whatever the list asks for.
const uint64_t kZeroFlaggedBatchBytes = 32ULL * 1024 * 1024;

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

std::string FieldText(const char* p) { return std::string(p, strnlen(p, kTextFieldLen)); }

void ReleaseItemData(std::vector<VmClusterIoVectorItemV3>* items) {
    for (VmClusterIoVectorItemV3& it : *items) {
        ZvUtil::Free(it.data);
        it.data = nullptr;
    }
}

// True when the body holds its fixed part and count list entries after it.
bool HoldsList(const char* body, int length, int fixed, uint64_t count) {
    if (body == nullptr || length < fixed) {
        return false;
    }
    return count <= static_cast<uint64_t>(length - fixed) / 8;
}

}  // namespace

// ---- one index item (requests 44 and 46) ----

int KvmDiskRpcServer::HandleReadOneClusterIndexItem(const char* body, int length) {
    const int op = kReadOneIndexItem;
    const int refused = CheckDiskOpen(op);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < kOneItemBody) {
        return 4;
    }
    const uint32_t cluster_size = zv_wire::GetU32(body);
    const uint64_t cluster_num = zv_wire::GetU64(body + 8);
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);

    char* packet = nullptr;
    int ret = ZvUtil::Malloc(kOneItemAnswerLen, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "errno: " + std::to_string(errno) + "," +
                "allocated the send packet for get cluster index item error, len: %s, disk_path: %s, "
                "snapshot_name: %s, snapshot_type: %s",
            Num(kOneItemAnswerLen), disk, snapshot, std::to_string(open_params.snapshot_type));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    uint8_t* item = reinterpret_cast<uint8_t*>(packet + ZV_RPC_ACK_HEADER_LEN);
    ret = driver->GetOneDiskClusterIndexItem(cluster_size, cluster_num, item);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "get cluster index by number and size error, cluster_num: %s, size: %s, disk_path: %s, "
            "snapshot_name: %s",
            Num(cluster_num), Num(cluster_size), disk, snapshot);
        ZvUtil::Free(packet);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    ret = SendDataPacket(op, packet, kOneItemAnswerLen);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "send get one cluster used bit error, peer ip: %s", peer_ip_);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    return 0;
}

int KvmDiskRpcServer::HandleReadOneDiffClusterIndexItem(const char* body, int length) {
    const int op = kReadOneDiffIndexItem;
    if (!initialized_) {
        return 2;
    }
    if (body == nullptr || length < kOneDiffItemBody) {
        return 4;
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, kNotOpen);
    }
    const std::string diff_identity = FieldText(body);
    const uint32_t cluster_size = zv_wire::GetU32(body + kTextFieldLen);
    const uint64_t cluster_num = zv_wire::GetU64(body + kTextFieldLen + 8);
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);

    char* packet = nullptr;
    int ret = ZvUtil::Malloc(kOneItemAnswerLen, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "errno: " + std::to_string(errno) + "," +
                "allocated the send packet for get cluster index item error, len: %s, disk_path: %s, "
                "snapshot_name: %s, snapshot_type: %s",
            Num(kOneItemAnswerLen), disk, snapshot, std::to_string(open_params.snapshot_type));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    uint8_t* item = reinterpret_cast<uint8_t*>(packet + ZV_RPC_ACK_HEADER_LEN);
    ret = driver->GetOneDiffDiskClusterIndexItem(cluster_size, diff_identity, cluster_num, item);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "get diff cluster index by number and size error, cluster_num: %s, size: %s, disk_path: %s, "
            "snapshot_name: %s, diff: %s",
            Num(cluster_num), Num(cluster_size), disk, snapshot, ZvLogText(diff_identity));
        ZvUtil::Free(packet);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    ret = SendDataPacket(op, packet, kOneItemAnswerLen);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "send get one cluster used bit error, peer ip: %s, cluster_num: %s, size: %s, disk_path: %s, "
            "snapshot_name: %s, diff: %s, send_len: %s",
            peer_ip_, Num(cluster_num), Num(cluster_size), disk, snapshot, ZvLogText(diff_identity),
            Num(kOneItemAnswerLen));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    return 0;
}

// ---- index items of a list (requests 45 and 47) ----

int KvmDiskRpcServer::HandleReadMutiClustersIndexItems(const char* body, int length) {
    if (!initialized_) {
        return 2;
    }
    if (body == nullptr || length < kListBodyFixed) {
        return 4;
    }
    const uint32_t count = zv_wire::GetU32(body);
    if (!HoldsList(body, length, kListBodyFixed, count)) {
        return 4;
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kReadMutiClusters, kNotOpen);
    }
    return AnswerIndexItems(nullptr, zv_wire::GetU32(body + 4), count, body + kListBodyFixed);
}

int KvmDiskRpcServer::HandleReadMutiDiffClustersIndexItems(const char* body, int length) {
    if (!initialized_) {
        return 2;
    }
    if (body == nullptr || length < kDiffListBodyFixed) {
        return 4;
    }
    const uint32_t count = zv_wire::GetU32(body + kTextFieldLen);
    if (!HoldsList(body, length, kDiffListBodyFixed, count)) {
        return 4;
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kReadMutiClusters, kNotOpen);
    }
    const std::string diff_identity = FieldText(body);
    return AnswerIndexItems(&diff_identity, zv_wire::GetU32(body + kTextFieldLen + 4), count,
                            body + kDiffListBodyFixed);
}

int KvmDiskRpcServer::AnswerIndexItems(const std::string* diff_identity, uint32_t cluster_size, uint32_t count,
                                       const char* list) {
    const char* function = diff_identity == nullptr ? "HandleReadMutiClustersIndexItems"
                                                    : "HandleReadMutiDiffClustersIndexItems";
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);
    // The list sits in the body at an offset that keeps 8-byte entries unaligned only when the
    // sender made it so; copy it to be safe on any host.
    std::vector<uint64_t> clusters(count);
    for (uint32_t i = 0; i < count; ++i) {
        clusters[i] = zv_wire::GetU64(list + 8ULL * i);
    }

    const uint64_t size = static_cast<uint64_t>(count) + kListAnswerFixed;
    char* packet = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(size), &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
            "errno: " + std::to_string(errno) + "," +
                "allocated send packet error, len: %s, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            Num(size), disk, snapshot, snapshot_type);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kReadMutiClusters, ret);
    }
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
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
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
            "get muti disk cluster index item error, size: %s, num: %s, ptr: %s, disk_path: %s, snapshot_name: %s, "
            "snapshot_type: %s",
            Num(cluster_size), Num(count), ZvUtil::ValueToAddress(nums), disk, snapshot, snapshot_type);
        ZvUtil::Free(items);
        ZvUtil::Free(packet);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kReadMutiClusters, ret);
    }
    zv_wire::PutU64(packet + ZV_RPC_ACK_HEADER_LEN, item_count);
    memcpy(packet + kListAnswerFixed, items, count);
    ZvUtil::Free(items);
    ret = SendDataPacket(kReadMutiIndexItems, packet, size);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
            "send get muti cluster index item error, ip: %s, cluster_num_array_num: %s, size: %s, disk_path: %s, "
            "snapshot_name: %s, send_len: %s",
            peer_ip_, Num(count), Num(cluster_size), disk, snapshot, Num(size));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kReadMutiClusters, ret);
    }
    return 0;
}

// ---- cluster data with zero flags (request 49) ----

int KvmDiskRpcServer::HandleReadMutiMappedClustersV3(const char* body, int length) {
    const int op = kReadZeroFlaggedClusters;
    if (!initialized_) {
        return 2;
    }
    if (body == nullptr || length < kListBodyFixed) {
        return 4;
    }
    const uint32_t count = zv_wire::GetU32(body);
    const uint32_t cluster_size = zv_wire::GetU32(body + 4);
    if (!HoldsList(body, length, kListBodyFixed, count)) {
        return 4;
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, kNotOpen);
    }
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);

    std::vector<uint64_t> clusters(count);
    for (uint32_t i = 0; i < count; ++i) {
        clusters[i] = zv_wire::GetU64(body + kListBodyFixed + 8ULL * i);
    }
    // Even an answer of zero-flagged records only must fit one packet.
    uint64_t size = static_cast<uint64_t>(count) * kRecordFixed + kListAnswerFixed;
    if (size > static_cast<uint64_t>(INT_MAX)) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
            "allocate memory for ack packe error, request_num: %s, result_num: %s, cluster_size: %s, "
            "disk_path: %s, snapshot_name: %s, snapshot_type: %s, len: %s",
            Num(count), Num(0), Num(cluster_size), disk, snapshot, snapshot_type, Num(size));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }

    // Each batch's records go once into a block of their exact size, the driver's data released
    // at once; the blocks follow the header in order, so no byte is copied twice.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<uint64_t> block_sizes;
    int32_t done_count = 0;
    const uint64_t per_batch =
        cluster_size == 0 ? (count == 0 ? 1 : count)
                          : std::max<uint64_t>(1, kZeroFlaggedBatchBytes / cluster_size);
    std::vector<uint64_t> batch;
    std::vector<VmClusterIoVectorItemV3> items;
    uint64_t next = 0;
    do {
        const uint64_t end = std::min<uint64_t>(count, next + per_batch);
        batch.assign(clusters.begin() + static_cast<std::ptrdiff_t>(next),
                     clusters.begin() + static_cast<std::ptrdiff_t>(end));
        items.clear();
        int ret = driver->GetClusterDataByNumArray3(cluster_size, batch, &items);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                "get cluster data by num array error, disk_path: %s, snapshot_name: %s, snapshot_type: %s"
                "cluster_size: %s, cluster_num_size: %s",
                disk, snapshot, snapshot_type, Num(cluster_size), Num(count));
            ReleaseItemData(&items);
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
        }
        ret = items.size() != batch.size() ? kResultSizeInvalid : 0;
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                "request cluster num list size is not equal with result io vect size, request_num: %s, "
                "result_num: %s, cluster_size: %s, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
                Num(count), Num(next + items.size()), Num(cluster_size), disk, snapshot, snapshot_type);
        }
        uint64_t block_size = 0;
        for (size_t i = 0; ret == 0 && i < items.size(); ++i) {
            const VmClusterIoVectorItemV3& it = items[i];
            block_size += kRecordFixed;
            if (ZvCommonUtil::GetV3ClusterIoItemZeroBit(it.flags) == 1) {
                continue;
            }
            size += it.data_len;
            block_size += it.data_len;
            if (size > static_cast<uint64_t>(INT_MAX) || it.data == nullptr) {
                ret = 4;
                ZvLog::GetLogger()->WriteLocalLogNew(
                    ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                    "allocate memory for ack packe error, request_num: %s, result_num: %s, cluster_size: %s, "
                    "disk_path: %s, snapshot_name: %s, snapshot_type: %s, len: %s",
                    Num(count), Num(next + items.size()), Num(cluster_size), disk, snapshot, snapshot_type,
                    Num(size));
            }
        }
        char* block = nullptr;
        if (ret == 0) {
            blocks.emplace_back(new (std::nothrow) char[block_size]);
            block = blocks.back().get();
            ret = block == nullptr ? 6 : 0;
            block_sizes.push_back(block_size);
        }
        for (size_t i = 0; ret == 0 && i < items.size(); ++i) {
            const VmClusterIoVectorItemV3& it = items[i];
            zv_wire::PutU64(block, it.cluster_num);
            zv_wire::PutU32(block + 8, it.flags);
            zv_wire::PutU32(block + 12, it.data_len);
            block += kRecordFixed;
            if (ZvCommonUtil::GetV3ClusterIoItemZeroBit(it.flags) != 1) {
                memcpy(block, it.data, it.data_len);
                block += it.data_len;
            }
            ++done_count;
        }
        ReleaseItemData(&items);
        if (ret != 0) {
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
        }
        next = end;
    } while (next < count);

    char packet[kListAnswerFixed];
    const uint64_t packet_len = size;
    ZvRpcAckHeader header;
    header.type = ZV_RPC_PACKET_PRIVATE;
    header.opcode = op;
    header.result = 0;
    header.body_len = packet_len - ZV_RPC_ACK_HEADER_LEN;
    header.Encode(packet);
    zv_wire::PutU32(packet + ZV_RPC_ACK_HEADER_LEN, static_cast<uint32_t>(done_count));
    zv_wire::PutU32(packet + ZV_RPC_ACK_HEADER_LEN + 4, static_cast<uint32_t>(packet_len - kListAnswerFixed));
    int ret = SendWhole(packet, kListAnswerFixed);
    for (size_t i = 0; ret == 0 && i < blocks.size(); ++i) {
        ret = SendWhole(blocks[i].get(), block_sizes[i]);
    }
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "send get mutiple mapped cluster data response packet error, peer ip: %s",
                                             peer_ip_);
    }
    return ret;
}
