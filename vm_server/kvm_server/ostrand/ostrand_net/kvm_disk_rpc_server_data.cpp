// Reads of cluster data, byte ranges and MD5 digests, at the disk's own cluster size and at
// one the backup server chooses. Every answer is one packet built in a buffer the connection
// reuses, sized and bounded before the first driver call.

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";
const uint64_t kAnswerMax = 2147483647ULL;
// Answer buffers above this size are given back after their answer.
const uint64_t kKeptAnswerMax = 64ULL * 1024 * 1024;
const int kListFixed = 8;  // cluster_count, cluster_size
const int kMd5Field = 40;
const int kMd5Record = 48;
const size_t kMd5Chunk = 4096;  // clusters digested per driver call

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

void PutMd5(char* field, const std::string& md5) {
    memset(field, 0, kMd5Field);
    memcpy(field, md5.data(), md5.size() < static_cast<size_t>(kMd5Field) ? md5.size() : kMd5Field);
}

}  // namespace

int KvmDiskRpcServer::ReserveAnswer(uint64_t size, char** packet) {
    if (size > kAnswerMax) {
        return 4;
    }
    if (answer_capacity_ < size) {
        // Grown without zero-filling: every byte that is sent is written first, and a buffer
        // the peer sized by its request never commits memory it does not fill.
        char* grown = static_cast<char*>(realloc(answer_, static_cast<size_t>(size)));
        if (grown == nullptr) {
            return 6;
        }
        answer_ = grown;
        answer_capacity_ = size;
    }
    *packet = answer_;
    return 0;
}

int KvmDiskRpcServer::SendAnswer(int opcode, char* packet, uint64_t packet_len) {
    return SendSparseAnswer(opcode, packet, packet_len, packet_len);
}

int KvmDiskRpcServer::SendSparseAnswer(int opcode, char* packet, uint64_t held, uint64_t answer_len) {
    ZvRpcAckHeader header;
    header.type = ZV_RPC_PACKET_PRIVATE;
    header.opcode = opcode;
    header.result = 0;
    header.body_len = answer_len - ZV_RPC_ACK_HEADER_LEN;
    header.Encode(packet);
    uint64_t sent = 0;
    uint64_t zeros = 0;
    int ret = 0;
    for (size_t i = 0; ret == 0 && i < zero_runs_.size(); ++i) {
        ret = SendWhole(packet + sent, zero_runs_[i].first - sent);
        if (ret == 0) {
            ret = SendZeros(zero_runs_[i].second);
        }
        sent = zero_runs_[i].first;
        zeros += zero_runs_[i].second;
    }
    zero_runs_.clear();
    if (ret == 0) {
        ret = SendWhole(packet + sent, held - sent);
    }
    if (ret == 0) {
        ret = SendZeros(answer_len - held - zeros);
    }
    return ret;
}

void KvmDiskRpcServer::TrimAnswer() {
    zero_runs_.clear();
    if (answer_capacity_ > kKeptAnswerMax) {
        free(answer_);
        answer_ = nullptr;
        answer_capacity_ = 0;
    }
}

// ---- one cluster ----

int KvmDiskRpcServer::HandleReadOneMappedCluster(const char* body, int length) {
    const int op = 7;
    const int refused = CheckDiskOpen(op);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < 8) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    const uint64_t cluster_num = zv_wire::GetU64(body);
    char* data = nullptr;
    uint32_t data_len = 0;
    int ret = driver->GetClusterDataByNum(cluster_num, &data, &data_len);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "get cluster data by number error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
            std::to_string(open_params.snapshot_type));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    char* packet = nullptr;
    const uint64_t size = static_cast<uint64_t>(data_len) + 28;
    ret = ReserveAnswer(size, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "allocate the send packet buffer error", ret, LOG_SOURCE,
                                          __LINE__, __FUNCTION__);
        ZvUtil::Free(data);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    zv_wire::PutU32(packet + 24, data_len);
    memcpy(packet + 28, data, data_len);
    ZvUtil::Free(data);
    ret = SendAnswer(op, packet, size);
    TrimAnswer();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "send get mapped cluster response packet error, peer ip: %s", peer_ip_);
    }
    return ret;
}

// ---- listed clusters (8 at the disk's size, 43 at the request's) ----

int KvmDiskRpcServer::HandleReadMutiMappedClusters(const char* body, int length) {
    return HandleListedClusterData(8, body, length);
}

int KvmDiskRpcServer::HandleReadMutiMappedClustersV2(const char* body, int length) {
    return HandleListedClusterData(43, body, length);
}

int KvmDiskRpcServer::HandleListedClusterData(int request, const char* body, int length) {
    const int op = 8;
    const char* function = request == 8 ? "HandleReadMutiMappedClusters" : "HandleReadMutiMappedClustersV2";
    if (!initialized_) {
        return 2;
    }
    if (body == nullptr || length < kListFixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 3668);
    }
    const uint32_t count = zv_wire::GetU32(body);
    const uint32_t cluster_size = zv_wire::GetU32(body + 4);
    const uint64_t listed = static_cast<uint64_t>(length - kListFixed) / 8;
    const uint64_t record = static_cast<uint64_t>(cluster_size) + 16;
    // The answer's size is checked before anything is taken: count x record + 32 <= 2^31 - 1.
    if (count == 0 || listed < count || count > (kAnswerMax - 32) / record || (request == 43 && cluster_size == 0)) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "detected invalid packet content", 4, LOG_SOURCE, __LINE__,
                                          function);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    // 43 serves the last, partial cluster of its size like any other: bytes, then zeros. A
    // cluster that starts past the end is refused before the answer takes memory. Without a
    // size (no disk open for backup: size 0) the driver's reads answer for themselves.
    uint64_t virtual_size = UINT64_MAX;
    if (request == 43 && (driver->GetVirtualDiskSize(&virtual_size) != 0 || virtual_size == 0)) {
        virtual_size = UINT64_MAX;
    }
    if (request == 43) {
        for (uint32_t p = 0; p < count; ++p) {
            const uint64_t k = zv_wire::GetU64(body + kListFixed + 8 * static_cast<uint64_t>(p));
            if (k > UINT64_MAX / cluster_size || k * cluster_size >= virtual_size) {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, function,
                                                     "cluster past the end of the disk, cluster_num: %s, "
                                                     "cluster_size: %s",
                                                     Num(k), Num(cluster_size));
                return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
            }
        }
    }
    // The answer announces count x record bytes of records; the buffer holds only what the
    // records carry, and the rest goes out as zeros. 43 reads straight into the buffer: the
    // part of each cluster inside the disk, the rest a zero run.
    const uint64_t size = static_cast<uint64_t>(count) * record + 32;
    uint64_t held_size = 32 + 16 * static_cast<uint64_t>(count);
    if (request == 43) {
        for (uint32_t p = 0; p < count; ++p) {
            const uint64_t at = zv_wire::GetU64(body + kListFixed + 8 * static_cast<uint64_t>(p)) * cluster_size;
            held_size += virtual_size - at < cluster_size ? virtual_size - at : cluster_size;
        }
    }
    char* packet = nullptr;
    int ret = ReserveAnswer(held_size, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "malloc send packet buffer error", ret, LOG_SOURCE, __LINE__,
                                          function);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    zv_wire::PutU32(packet + 28, static_cast<uint32_t>(size - 32));
    const char* list = body + kListFixed;
    uint64_t held = 32;
    int32_t done = 0;
    for (uint32_t p = 0; p < count; ++p) {
        const uint64_t k = zv_wire::GetU64(list + 8 * static_cast<uint64_t>(p));
        uint32_t data_len = 0;
        uint32_t inside = 0;
        char* data = nullptr;
        if (request == 8) {
            ret = driver->GetClusterDataByNum(k, &data, &data_len);
            // The record has room for cluster_size bytes and never more.
            if (ret == 0 && data_len > cluster_size) {
                ZvLog::GetLogger()->WriteLocalLogNew(
                    ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, function,
                    "cluster data longer than the requested cluster size, cluster_num: %s, data_len: %s, "
                    "cluster_size: %s",
                    Num(k), Num(data_len), Num(cluster_size));
                ZvUtil::Free(data);
                TrimAnswer();
                return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
            }
            inside = data_len;
            // Sized by the first cluster the driver returns: all of its clusters have that size.
            if (ret == 0 && held + 16 + inside > held_size) {
                held_size = std::min(size, p == 0 ? held_size + static_cast<uint64_t>(count) * inside
                                                  : std::max(held + 16 + inside, 2 * held_size));
                ret = ReserveAnswer(held_size, &packet);
                if (ret != 0) {
                    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "malloc send packet buffer error", ret,
                                                      LOG_SOURCE, __LINE__, function);
                    ZvUtil::Free(data);
                    TrimAnswer();
                    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
                }
            }
            if (ret == 0) {
                memcpy(packet + held + 16, data, data_len);
                ZvUtil::Free(data);
            }
        } else {
            const uint64_t at = k * cluster_size;
            inside = virtual_size - at < cluster_size ? static_cast<uint32_t>(virtual_size - at) : cluster_size;
            data_len = cluster_size;
            ret = driver->GetMappedDataByOffset(at, inside, packet + held + 16);
            if (ret == 0 && inside < cluster_size) {
                zero_runs_.emplace_back(held + 16 + inside, cluster_size - inside);
            }
        }
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                "get cluster data by cluster number error, cluster_num: %s, disk_path: %s, snapshot_name: %s, "
                "snapshot_type: %s",
                Num(k), ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
                std::to_string(open_params.snapshot_type));
            TrimAnswer();
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
        }
        char* cursor = packet + held;
        zv_wire::PutU64(cursor, k);
        zv_wire::PutU32(cursor + 8, 0);
        zv_wire::PutU32(cursor + 12, data_len);
        held += 16 + static_cast<uint64_t>(inside);
        ++done;
    }
    zv_wire::PutU32(packet + 24, static_cast<uint32_t>(done));
    ret = SendSparseAnswer(op, packet, held, size);
    TrimAnswer();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "send get mutiple mapped cluster data response packet error, peer ip: %s",
                                             peer_ip_);
    }
    return ret;
}

// ---- MD5 of one cluster (13 at the disk's size, 35 at the request's) ----

int KvmDiskRpcServer::HandleReadOneMappedClusterMd5(const char* body, int length) {
    return HandleOneClusterMd5(13, body, length);
}

int KvmDiskRpcServer::HandleReadOneMappedClusterMd5V2(const char* body, int length) {
    return HandleOneClusterMd5(35, body, length);
}

int KvmDiskRpcServer::HandleOneClusterMd5(int request, const char* body, int length) {
    const int op = 7;
    const char* function = request == 13 ? "HandleReadOneMappedClusterMd5" : "HandleReadOneMappedClusterMd5V2";
    const int refused = CheckDiskOpen(op);
    if (refused != -1) {
        return refused;
    }
    const int fixed = request == 13 ? 8 : 16;
    if (body == nullptr || length < fixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    std::string md5;
    int ret = request == 13 ? driver->GetClusterMd5byNum(zv_wire::GetU64(body), &md5)
                            : driver->GetClusterMd5byNum2(zv_wire::GetU32(body), zv_wire::GetU64(body + 8), &md5);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
            "get cluster md5 by number error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
            std::to_string(open_params.snapshot_type));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    char* packet = nullptr;
    ret = ReserveAnswer(ZV_RPC_ACK_HEADER_LEN + kMd5Field, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "allocate the send packet buffer error", ret, LOG_SOURCE,
                                          __LINE__, function);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    PutMd5(packet + ZV_RPC_ACK_HEADER_LEN, md5);
    ret = SendAnswer(13, packet, ZV_RPC_ACK_HEADER_LEN + kMd5Field);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "send get mapped cluster md5 response packet error, peer ip: %s",
                                             peer_ip_);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    return 0;
}

// ---- MD5s of listed clusters (14 at the disk's size, 36 at the request's) ----

int KvmDiskRpcServer::HandleReadMutiMappedClusterMd5s(const char* body, int length) {
    return HandleListedClusterMd5s(14, body, length);
}

int KvmDiskRpcServer::HandleReadMutiMappedClusterMd5sV2(const char* body, int length) {
    return HandleListedClusterMd5s(36, body, length);
}

int KvmDiskRpcServer::HandleListedClusterMd5s(int request, const char* body, int length) {
    const int op = 14;
    const char* function = request == 14 ? "HandleReadMutiMappedClusterMd5s" : "HandleReadMutiMappedClusterMd5sV2";
    const int refused = CheckDiskOpen(op);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < kListFixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    const uint32_t count = zv_wire::GetU32(body);
    const uint32_t cluster_size = zv_wire::GetU32(body + 4);
    const uint64_t listed = static_cast<uint64_t>(length - kListFixed) / 8;
    if (count == 0 || listed < count || count > (kAnswerMax - 32) / kMd5Record) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "detected invalid packet content", 4, LOG_SOURCE, __LINE__,
                                          function);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    const uint64_t size = static_cast<uint64_t>(count) * kMd5Record + 32;
    char* packet = nullptr;
    int ret = ReserveAnswer(size, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "allocate the send packet error", ret, LOG_SOURCE, __LINE__,
                                          function);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    zv_wire::PutU32(packet + 28, static_cast<uint32_t>(size - 32));
    const char* list = body + kListFixed;
    char* cursor = packet + 32;
    int32_t done = 0;
    std::vector<uint64_t> chunk;
    std::vector<KvmClusterMd5IoVectorItem> digests;
    for (uint32_t first = 0; first < count; first += static_cast<uint32_t>(chunk.size())) {
        const uint32_t n = count - first < kMd5Chunk ? count - first : static_cast<uint32_t>(kMd5Chunk);
        chunk.resize(n);
        for (uint32_t j = 0; j < n; ++j) {
            chunk[j] = zv_wire::GetU64(list + 8 * (static_cast<uint64_t>(first) + j));
        }
        // 14 digests native clusters one by one; 36 reads runs of neighbours at once.
        uint64_t failed = chunk[0];
        if (request == 14) {
            digests.resize(n);
            for (uint32_t j = 0; j < n && ret == 0; ++j) {
                digests[j].cluster_num = chunk[j];
                ret = driver->GetClusterMd5byNum(chunk[j], &digests[j].md5);
                failed = chunk[j];
            }
        } else {
            ret = driver->GetClusterMd5ByNumArray2(cluster_size, chunk, &digests);
            if (ret == 0 && digests.size() != n) {
                ret = 1;
            }
        }
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                "get cluster md5 by cluster number error, cluster_num: %s, disk_path: %s, snapshot_name: %s, "
                "snapshot_type: %s",
                Num(failed), ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
                std::to_string(open_params.snapshot_type));
            TrimAnswer();
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
        }
        for (uint32_t j = 0; j < n; ++j) {
            zv_wire::PutU64(cursor, chunk[j]);
            PutMd5(cursor + 8, digests[j].md5);
            cursor += kMd5Record;
            ++done;
        }
    }
    zv_wire::PutU32(packet + 24, static_cast<uint32_t>(done));
    ret = SendAnswer(op, packet, size);
    TrimAnswer();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "send get mutiple mapped cluster data response packet error, peer ip: %s",
                                             peer_ip_);
    }
    return ret;
}

// ---- bytes at an offset ----

int KvmDiskRpcServer::HandleReadOriginalData(const char* body, int length) {
    const int op = 32;
    const int refused = CheckDiskOpen(op);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < 12) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    const int64_t offset = static_cast<int64_t>(zv_wire::GetU64(body));
    const uint32_t len = zv_wire::GetU32(body + 8);
    // A negative offset names no byte of the disk.
    if (offset < 0 || static_cast<uint64_t>(len) + 32 > kAnswerMax) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    // The range must lie inside the disk; it is checked before the answer takes memory.
    uint64_t virtual_size = UINT64_MAX;
    if (driver->GetVirtualDiskSize(&virtual_size) != 0 || virtual_size == 0) {
        virtual_size = UINT64_MAX;
    }
    const uint64_t at = static_cast<uint64_t>(offset);
    if (len == 0 || at >= virtual_size || len > virtual_size - at) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    char* packet = nullptr;
    int ret = ReserveAnswer(static_cast<uint64_t>(len) + 32, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get original data error, offset: %s, len: %s, errno: %s",
                                             std::to_string(offset), Num(len), std::to_string(errno));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    zv_wire::PutU32(packet + 24, len);
    zv_wire::PutU32(packet + 28, 0);
    ret = driver->GetMappedDataByOffset(at, len, packet + 32);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get mapped data by offset error, offset: %s, len: %s, errno: %s",
                                             std::to_string(offset), Num(len), std::to_string(errno));
        TrimAnswer();
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    ret = SendAnswer(op, packet, static_cast<uint64_t>(len) + 32);
    TrimAnswer();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "send get original data response packet error, peer ip: %s", peer_ip_);
    }
    return ret;
}

// Unmapped clusters and sectors: accepted, never answered.
int KvmDiskRpcServer::HandleReadOneOriginalCluster(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadMutiOriginalClusters(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadOneMappedSector(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadMutiMappedSectors(const char*, int) { return 0; }
