// Reads of single clusters' used and changed bits, and of the bitmaps of listed clusters. The
// bodies arrive checked against their declarations (kvm_disk_rpc_server_requests.cpp).

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"

namespace {

// The rows of these requests also name 15 for failures, so success and failure reach the peer
// under one opcode, whichever of the requests was sent.
const int kUsedBitOpcode = 15;     // answer opcode of requests 15, 17 and 40
// Used for the data only. The rows of these requests declare 8 for failures, so a peer must expect
// either opcode.
const int kListBitmapOpcode = 16;  // data answer of requests 16, 18, 39, 41 and 42
// 24 + 4 + 4 bytes; the flag therefore lies at offset 24.
const int kUsedBitAnswerLen = 32;  // header, used, reserved
// The bits start at offset 40. Before them come the 24-byte header, a 64-bit count at 24 and the
// 32-bit byte length at 32.
const int kBitmapAnswerFixed = 40;

// Carries a handler's arguments through the void* of AnswerUsedBit. The callbacks are lambdas
// without captures, which is what lets them convert to plain function pointers. The object lives
// on the handler's stack, which suffices because the callback runs before AnswerUsedBit returns. A
// request without a cluster size sets 0, and its callback does not read the field.
struct UsedQuery {
    VmDiskDriverInterface* driver;
    std::string diff;
    uint32_t cluster_size;
    uint64_t cluster_num;
};

// The same arrangement for AnswerListBitmap. It owns the copied cluster numbers, so the array
// pointer given to the driver stays valid for the whole query.
struct ListQuery {
    VmDiskDriverInterface* driver;
    std::string diff;
    uint32_t cluster_size;
    std::vector<uint64_t> clusters;
};

// The checked list, copied out of the body (which need not be aligned for 64-bit reads).
std::vector<uint64_t> ClusterList(const ZvRpcBody& body) {
    // The count was checked against the body by the row's counted shape; a handler declared with
    // another shape must not call this without a check of its own. A count of 0 gives an empty
    // list, and the driver is then asked with length 0.
    std::vector<uint64_t> list(body.Count());
    for (uint64_t i = 0; i < list.size(); ++i) {
        list[i] = body.U64Entry(i);
    }
    return list;
}

}  // namespace

// ---- used bit of one cluster: requests 15, 17, 40 ----

int KvmDiskRpcServer::AnswerUsedBit(uint64_t cluster_num, int (*query)(void* ctx, int32_t* used), void* ctx) {
    // The packet is allocated before the driver is asked, so a lack of memory is reported without
    // touching the disk.
    char* packet = nullptr;
    int ret = ZvUtil::Malloc(kUsedBitAnswerLen, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the used bit answer packet error"));
    }
    // 0 stays on the wire when the driver answers without writing the flag.
    int32_t used = 0;
    ret = query(ctx, &used);
    if (ret != 0) {
        // The packet has not been handed to SendDataPacket yet, so this path has to release it.
        ZvUtil::Free(packet);
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get cluster used bit error, cluster_num: %s, disk_path: %s, snapshot_name: %s",
                                       ZvUtil::NumToStr(cluster_num), ZvLogText(open_params.disk_identity),
                                       ZvLogText(open_params.snapshot_name)));
    }
    // The cast keeps the bit pattern: 1 is sent as 1, and a negative flag such as -1 as
    // 0xFFFFFFFF.
    zv_wire::PutU32(packet + 24, static_cast<uint32_t>(used));
    // The packet is handed over here and is neither freed nor touched afterwards, whether or not
    // the send succeeds.
    ret = SendDataPacket(kUsedBitOpcode, packet, kUsedBitAnswerLen);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "send get one cluster used bit error, peer ip: %s", peer_ip_));
    }
    return 0;
}

// Uses the driver call that takes no cluster size, so the number counts clusters of whatever size
// the driver works with.
int KvmDiskRpcServer::ReadOneClusterUsedBit(const ZvRpcBody& body) {
    UsedQuery q{driver, "", 0, body.Get<KvmReadClusterReq::ClusterNum>()};
    return AnswerUsedBit(
        q.cluster_num,
        [](void* c, int32_t* used) {
            // The void* must be cast back to exactly the type whose address the handler passes
            // below; the compiler cannot check that the two agree.
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetClusterUsedByClusterNum(u->cluster_num, used);
        },
        &q);
}

int KvmDiskRpcServer::ReadOneClusterUsedBitAtSize(const ZvRpcBody& body) {
    UsedQuery q{driver, "", body.Get<KvmReadClusterAtSizeReq::ClusterSize>(),
                body.Get<KvmReadClusterAtSizeReq::ClusterNum>()};
    return AnswerUsedBit(
        q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetClusterUsedByClusterNum2(u->cluster_size, u->cluster_num, used);
        },
        &q);
}

// Asks about the cluster relative to the disk named by the diff identity, which is copied into the
// query as a string of its own.
int KvmDiskRpcServer::ReadOneDiffClusterUsedBit(const ZvRpcBody& body) {
    UsedQuery q{driver, body.Text<KvmReadDiffNativeClusterReq::DiffIdentity>(), 0,
                body.Get<KvmReadDiffNativeClusterReq::ClusterNum>()};
    return AnswerUsedBit(
        q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            return u->driver->GetDiffClusterUsedByClusterNum(u->diff, u->cluster_num, used);
        },
        &q);
}

int KvmDiskRpcServer::ReadOneDiffClusterUsedBitAtSize(const ZvRpcBody& body) {
    UsedQuery q{driver, body.Text<KvmReadDiffClusterReq::DiffIdentity>(), body.Get<KvmReadDiffClusterReq::ClusterSize>(),
                body.Get<KvmReadDiffClusterReq::ClusterNum>()};
    return AnswerUsedBit(
        q.cluster_num,
        [](void* c, int32_t* used) {
            UsedQuery* u = static_cast<UsedQuery*>(c);
            // The size goes before the diff identity here, whereas the call without a size starts
            // with the identity.
            return u->driver->GetDiffClusterUsedByClusterNum2(u->cluster_size, u->diff, u->cluster_num, used);
        },
        &q);
}

// ---- bitmaps of listed clusters: requests 16, 18, 39, 41, 42 ----

int KvmDiskRpcServer::SendBitmapBits(int data_opcode, unsigned char* bits, unsigned int byte_length,
                                     unsigned long answered_count, const char* send_failure) {
    // Takes over bits and frees it on every path, so the caller must not use the buffer after the
    // call.
    char* packet = nullptr;
    int ret = 0;
    // Added in 64 bits because ZvUtil::Malloc takes an int. The largest bitmap that passes has
    // 2147483607 bytes, which with the 40 fixed bytes is exactly INT_MAX; one byte more is refused
    // with 4 before anything is allocated.
    if (static_cast<uint64_t>(byte_length) + kBitmapAnswerFixed > static_cast<uint64_t>(INT_MAX)) {
        ret = 4;
    } else {
        ret = ZvUtil::Malloc(static_cast<int>(byte_length + kBitmapAnswerFixed), &packet);
    }
    if (ret != 0) {
        ZvUtil::Free(bits);
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate send packet error"));
    }
    zv_wire::PutU64(packet + 24, answered_count);
    zv_wire::PutU32(packet + 32, byte_length);
    memcpy(packet + kBitmapAnswerFixed, bits, byte_length);
    // Released as soon as it is copied, so a large bitmap is not held twice while the packet is
    // being sent.
    ZvUtil::Free(bits);
    ret = SendDataPacket(data_opcode, packet, static_cast<uint64_t>(byte_length) + kBitmapAnswerFixed);
    if (ret != 0) {
        // Nothing more goes out after a failed bitmap answer.
        return Unsent(ZvRpcError::Make(ret, __LINE__, send_failure, peer_ip_));
    }
    return 0;
}

// diff_identity only selects the wording of a failed query's message; the comparison itself is up
// to the callback. Pass nullptr for a plain list.
int KvmDiskRpcServer::AnswerListBitmap(const std::string* diff_identity,
                                       int (*query)(void* ctx, ZvBitmap* bitmap, uint64_t* bit_count), void* ctx) {
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);
    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    int ret = query(ctx, &bitmap, &bit_count);
    if (ret != 0 && diff_identity != nullptr) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get cluster bitmap error, diff_disk_identity: %s, disk_path: %s, "
                                       "snapshot_name: %s, snapshot_type: %s",
                                       ZvLogText(*diff_identity), disk, snapshot, snapshot_type));
    }
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get cluster bitmap error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
                                       disk, snapshot, snapshot_type));
    }
    // Has to be read before Destroy, since the buffer call returns a count but not the length in
    // bytes.
    const unsigned int byte_length = static_cast<unsigned int>(bitmap.GetBytesLen());
    unsigned char* bits = nullptr;
    unsigned long answered_count = 0;
    ret = bitmap.GetBitmapBuffer(&bits, &answered_count);
    // Done before the result is tested, so the bitmap is released on failure as well. The buffer
    // in bits is still used after this point and is freed separately by SendBitmapBits.
    bitmap.Destroy();
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get bitmap buffer error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
                                       disk, snapshot, snapshot_type));
    }
    // The count sent is the one GetBitmapBuffer returned. The message must keep its single %s,
    // which SendBitmapBits fills with the peer's address.
    return SendBitmapBits(kListBitmapOpcode, bits, byte_length, answered_count,
                          "send get mutiple cluster bitmap response packet error, peer ip: %s");
}

// The record also has a ClusterSize field, because 39 and 41 share it; this request leaves it
// unread.
int KvmDiskRpcServer::ReadListedClusterBits(const ZvRpcBody& body) {
    ListQuery q{driver, "", 0, ClusterList(body)};
    return AnswerListBitmap(
        nullptr,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetClusterBitByClusterNumArray(l->clusters.data(), l->clusters.size(), bitmap,
                                                             bit_count);
        },
        &q);
}

int KvmDiskRpcServer::ReadListedClusterBitsAtSize(const ZvRpcBody& body) {
    ListQuery q{driver, "", body.Get<KvmReadClusterListReq::ClusterSize>(), ClusterList(body)};
    return AnswerListBitmap(
        nullptr,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetClusterBitByClusterNumArray2(l->cluster_size, l->clusters.data(),
                                                              l->clusters.size(), bitmap, bit_count);
        },
        &q);
}

// The pointer to q.diff stays valid because q outlives the call. As with the plain list, the
// ClusterSize in the record is not used here.
int KvmDiskRpcServer::ReadListedDiffClusterBits(const ZvRpcBody& body) {
    ListQuery q{driver, body.Text<KvmReadDiffClusterListReq::DiffIdentity>(), 0, ClusterList(body)};
    return AnswerListBitmap(
        &q.diff,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            return l->driver->GetDiffClusterBitByClusterNumArray(l->diff, l->clusters.data(), l->clusters.size(),
                                                                 bitmap, bit_count);
        },
        &q);
}

int KvmDiskRpcServer::ReadListedDiffClusterBitsAtSize(const ZvRpcBody& body) {
    ListQuery q{driver, body.Text<KvmReadDiffClusterListReq::DiffIdentity>(),
                body.Get<KvmReadDiffClusterListReq::ClusterSize>(), ClusterList(body)};
    return AnswerListBitmap(
        &q.diff,
        [](void* c, ZvBitmap* bitmap, uint64_t* bit_count) {
            ListQuery* l = static_cast<ListQuery*>(c);
            // The argument order again differs from the variant without a size: cluster size
            // first, then the diff identity, then the list.
            return l->driver->GetDiffClusterBitByClusterNumArray2(l->cluster_size, l->diff, l->clusters.data(),
                                                                  l->clusters.size(), bitmap, bit_count);
        },
        &q);
}
