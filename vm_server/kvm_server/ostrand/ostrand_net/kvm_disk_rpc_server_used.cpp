// Reads of single clusters' used and changed bits, and of the bitmaps of listed clusters.

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";

const int kUsedBitOpcode = 15;     // answer (and error) opcode of requests 15, 17 and 40
const int kListBitmapOpcode = 16;  // data answer of requests 16, 18, 39, 41 and 42
const int kListErrorOpcode = 8;    // their error acknowledgements
const int kUsedBitAnswerLen = 32;  // header, used, reserved
const int kBitmapAnswerFixed = 40;
const int kDiffTextLen = 1024;

// A fixed text field: up to its first NUL, never past its width.
std::string FieldText(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

struct UsedQuery {
    VmDiskDriverInterface* driver;
    std::string diff;
    uint32_t cluster_size;
    uint64_t cluster_num;
};

struct ListQuery {
    VmDiskDriverInterface* driver;
    std::string diff;
    uint32_t cluster_size;
    std::vector<uint64_t> clusters;
};

// The list of a list record: count entries at `at`, copied out of the body (which need not
// be aligned for 64-bit reads). False when the body holds fewer entries than announced.
bool ReadClusterList(const char* body, int length, size_t count_at, size_t list_at, ListQuery* q) {
    const uint32_t count = zv_wire::GetU32(body + count_at);
    const uint64_t room = static_cast<uint64_t>(length) - list_at;
    if (room / 8 < count) {
        return false;
    }
    q->clusters.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        q->clusters[i] = zv_wire::GetU64(body + list_at + 8 * static_cast<size_t>(i));
    }
    return true;
}

}  // namespace

// ---- used bit of one cluster: requests 15, 17, 40 ----

int KvmDiskRpcServer::AnswerUsedBit(const char* function, uint64_t cluster_num,
                                    int (*query)(void* ctx, int32_t* used), void* ctx) {
    char* packet = nullptr;
    int ret = ZvUtil::Malloc(kUsedBitAnswerLen, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "allocate the used bit answer packet error", ret, LOG_SOURCE,
                                          __LINE__, function);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kUsedBitOpcode, ret);
    }
    // 0 stays on the wire when the driver answers without writing the flag.
    int32_t used = 0;
    ret = query(ctx, &used);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "get cluster used bit error, cluster_num: %s, disk_path: %s, "
                                             "snapshot_name: %s",
                                             ZvUtil::NumToStr(cluster_num), ZvLogText(open_params.disk_identity),
                                             ZvLogText(open_params.snapshot_name));
        ZvUtil::Free(packet);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kUsedBitOpcode, ret);
    }
    zv_wire::PutU32(packet + 24, static_cast<uint32_t>(used));
    ret = SendDataPacket(kUsedBitOpcode, packet, kUsedBitAnswerLen);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "send get one cluster used bit error, peer ip: %s", peer_ip_);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kUsedBitOpcode, ret);
    }
    return 0;
}

int KvmDiskRpcServer::HandleReadOneClusterUsedBit(const char* body, int length) {
    const int refused = CheckDiskOpen(kUsedBitOpcode);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < 8) {
        return 4;
    }
    UsedQuery q{driver, "", 0, zv_wire::GetU64(body)};
    return AnswerUsedBit(
        __FUNCTION__, q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetClusterUsedByClusterNum(u->cluster_num, used);
        },
        &q);
}

int KvmDiskRpcServer::HandleReadOneClusterUsedBitV2(const char* body, int length) {
    const int refused = CheckDiskOpen(kUsedBitOpcode);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < 16) {
        return 4;
    }
    UsedQuery q{driver, "", zv_wire::GetU32(body), zv_wire::GetU64(body + 8)};
    return AnswerUsedBit(
        __FUNCTION__, q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetClusterUsedByClusterNum2(u->cluster_size, u->cluster_num, used);
        },
        &q);
}

int KvmDiskRpcServer::HandleReadOneDiffClusterUsedBit(const char* body, int length) {
    const int refused = CheckDiskOpen(kUsedBitOpcode);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < kDiffTextLen + 8) {
        return 4;
    }
    UsedQuery q{driver, FieldText(body, kDiffTextLen), 0, zv_wire::GetU64(body + kDiffTextLen)};
    return AnswerUsedBit(
        __FUNCTION__, q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetDiffClusterUsedByClusterNum(u->diff, u->cluster_num, used);
        },
        &q);
}

int KvmDiskRpcServer::HandleReadOneDiffClusterUsedBitV2(const char* body, int length) {
    const int refused = CheckDiskOpen(kUsedBitOpcode);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length < kDiffTextLen + 16) {
        return 4;
    }
    UsedQuery q{driver, FieldText(body, kDiffTextLen), zv_wire::GetU32(body + kDiffTextLen),
                zv_wire::GetU64(body + kDiffTextLen + 8)};
    return AnswerUsedBit(
        __FUNCTION__, q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetDiffClusterUsedByClusterNum2(u->cluster_size, u->diff, u->cluster_num, used);
        },
        &q);
}

// ---- bitmaps of listed clusters: requests 16, 18, 39, 41, 42 ----

int KvmDiskRpcServer::SendBitmapBits(const char* function, int data_opcode, int error_opcode, unsigned char* bits,
                                     unsigned int byte_length, unsigned long answered_count, bool* sent) {
    *sent = false;
    char* packet = nullptr;
    int ret = 0;
    if (static_cast<uint64_t>(byte_length) + kBitmapAnswerFixed > static_cast<uint64_t>(INT_MAX)) {
        ret = 4;
    } else {
        ret = ZvUtil::Malloc(static_cast<int>(byte_length + kBitmapAnswerFixed), &packet);
    }
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "allocate send packet error", ret, LOG_SOURCE, __LINE__,
                                          function);
        ZvUtil::Free(bits);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, error_opcode, ret);
    }
    zv_wire::PutU64(packet + 24, answered_count);
    zv_wire::PutU32(packet + 32, byte_length);
    memcpy(packet + kBitmapAnswerFixed, bits, byte_length);
    ZvUtil::Free(bits);
    *sent = true;
    return SendDataPacket(data_opcode, packet, static_cast<uint64_t>(byte_length) + kBitmapAnswerFixed);
}

int KvmDiskRpcServer::AnswerListBitmap(const char* function, const std::string* diff_identity,
                                       int (*query)(void* ctx, ZvBitmap* bitmap, uint64_t* bit_count), void* ctx) {
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);
    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    int ret = query(ctx, &bitmap, &bit_count);
    if (ret != 0) {
        if (diff_identity != nullptr) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                                 "get cluster bitmap error, diff_disk_identity: %s, disk_path: %s, "
                                                 "snapshot_name: %s, snapshot_type: %s",
                                                 ZvLogText(*diff_identity), disk, snapshot, snapshot_type);
        } else {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                                 "get cluster bitmap error, disk_path: %s, snapshot_name: %s, "
                                                 "snapshot_type: %s",
                                                 disk, snapshot, snapshot_type);
        }
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kListErrorOpcode, ret);
    }
    const unsigned int byte_length = static_cast<unsigned int>(bitmap.GetBytesLen());
    unsigned char* bits = nullptr;
    unsigned long answered_count = 0;
    ret = bitmap.GetBitmapBuffer(&bits, &answered_count);
    bitmap.Destroy();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "get bitmap buffer error, disk_path: %s, snapshot_name: %s, "
                                             "snapshot_type: %s",
                                             disk, snapshot, snapshot_type);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kListErrorOpcode, ret);
    }
    bool sent = false;
    ret = SendBitmapBits(function, kListBitmapOpcode, kListErrorOpcode, bits, byte_length, answered_count, &sent);
    if (sent && ret != 0) {
        // Nothing more goes out after a failed bitmap answer; the request loop goes on.
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "send get mutiple cluster bitmap response packet error, peer ip: %s",
                                             peer_ip_);
    }
    return ret;
}

int KvmDiskRpcServer::HandleReadMutiClusterBitmap(const char* body, int length) {
    const int refused = CheckDiskOpen(kListErrorOpcode);
    if (refused != -1) {
        return refused;
    }
    ListQuery q{driver, "", 0, {}};
    if (body == nullptr || length < 8 || !ReadClusterList(body, length, 0, 8, &q)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kListErrorOpcode, 4);
    }
    return AnswerListBitmap(
        __FUNCTION__, nullptr,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetClusterBitByClusterNumArray(l->clusters.data(), l->clusters.size(), bitmap,
                                                             bit_count);
        },
        &q);
}

int KvmDiskRpcServer::HandleReadMutiClusterBitmapV2(const char* body, int length) {
    const int refused = CheckDiskOpen(kListErrorOpcode);
    if (refused != -1) {
        return refused;
    }
    ListQuery q{driver, "", 0, {}};
    if (body == nullptr || length < 8 || !ReadClusterList(body, length, 0, 8, &q)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kListErrorOpcode, 4);
    }
    q.cluster_size = zv_wire::GetU32(body + 4);
    return AnswerListBitmap(
        __FUNCTION__, nullptr,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetClusterBitByClusterNumArray2(l->cluster_size, l->clusters.data(),
                                                              l->clusters.size(), bitmap, bit_count);
        },
        &q);
}

int KvmDiskRpcServer::HandleReadMutiDiffClusterBitmap(const char* body, int length) {
    const int refused = CheckDiskOpen(kListErrorOpcode);
    if (refused != -1) {
        return refused;
    }
    ListQuery q{driver, "", 0, {}};
    if (body == nullptr || length < kDiffTextLen + 8 ||
        !ReadClusterList(body, length, kDiffTextLen, kDiffTextLen + 8, &q)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kListErrorOpcode, 4);
    }
    q.diff = FieldText(body, kDiffTextLen);
    return AnswerListBitmap(
        __FUNCTION__, &q.diff,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetDiffClusterBitByClusterNumArray(l->diff, l->clusters.data(), l->clusters.size(),
                                                                 bitmap, bit_count);
        },
        &q);
}

int KvmDiskRpcServer::HandleReadMutiDiffClusterBitmapV2(const char* body, int length) {
    const int refused = CheckDiskOpen(kListErrorOpcode);
    if (refused != -1) {
        return refused;
    }
    ListQuery q{driver, "", 0, {}};
    if (body == nullptr || length < kDiffTextLen + 8 ||
        !ReadClusterList(body, length, kDiffTextLen, kDiffTextLen + 8, &q)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kListErrorOpcode, 4);
    }
    q.diff = FieldText(body, kDiffTextLen);
    q.cluster_size = zv_wire::GetU32(body + kDiffTextLen + 4);
    return AnswerListBitmap(
        __FUNCTION__, &q.diff,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetDiffClusterBitByClusterNumArray2(l->cluster_size, l->diff, l->clusters.data(),
                                                                  l->clusters.size(), bitmap, bit_count);
        },
        &q);
}
