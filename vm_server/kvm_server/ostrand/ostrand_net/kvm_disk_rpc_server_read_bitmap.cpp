// Reads of the disk header and of the whole-disk allocation and changed-cluster bitmaps.

#include <climits>
#include <cstring>
#include <string>

#include "disk_operator/vm_qcow2_util.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";
const int kHeaderLen = 104;
const int kBitmapAnswerFixed = 40;  // header, bit count, byte length, reserved

std::string TailText(const char* p, int length) { return std::string(p, strnlen(p, static_cast<size_t>(length))); }


}  // namespace

int KvmDiskRpcServer::HandleReadHeader(const char*, int) {
    const int op = KVM_DISK_RPC_READ_HEADER;
    if (!initialized_) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 3668);
    }
    VmQCowHeader header;
    memset(&header, 0, sizeof(header));
    static_assert(sizeof(header) == kHeaderLen, "header answer carries 104 bytes");
    int ret = driver->GetDiskHeader(&header);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get qcow2 header error, file_path: %s",
                                             ZvLogText(open_params.disk_identity));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    char* packet = nullptr;
    ret = ZvUtil::Malloc(ZV_RPC_ACK_HEADER_LEN + kHeaderLen, &packet);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "allocate the send packet error", ret, LOG_SOURCE, __LINE__,
                                          __FUNCTION__);
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    memcpy(packet + ZV_RPC_ACK_HEADER_LEN, &header, kHeaderLen);
    ret = SendDataPacket(op, packet, ZV_RPC_ACK_HEADER_LEN + kHeaderLen);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "send get qcow2 header response packet error, peer ip: %s", peer_ip_);
    }
    return ret;
}

int KvmDiskRpcServer::HandleReadMappedClustersBitmap(const char* body, int length) {
    return HandleWholeDiskBitmap(KVM_DISK_RPC_READ_BITMAP, false, false, body, length);
}

int KvmDiskRpcServer::HandleReadDiffMappedClusterBitmap(const char* body, int length) {
    return HandleWholeDiskBitmap(KVM_DISK_RPC_READ_DIFF_BITMAP, true, false, body, length);
}

int KvmDiskRpcServer::HandleReadMappedClustersBitmapV2(const char* body, int length) {
    return HandleWholeDiskBitmap(KVM_DISK_RPC_READ_BITMAP_V2, false, true, body, length);
}

int KvmDiskRpcServer::HandleReadDiffMappedClusterBitmapV2(const char* body, int length) {
    return HandleWholeDiskBitmap(KVM_DISK_RPC_READ_DIFF_BITMAP_V2, true, true, body, length);
}

int KvmDiskRpcServer::HandleWholeDiskBitmap(int request, bool diff, bool requested_size, const char* body,
                                            int length) {
    // 37 and 38 answer, and fail, under the opcodes of 5 and 6.
    const int op = diff ? KVM_DISK_RPC_READ_DIFF_BITMAP : KVM_DISK_RPC_READ_BITMAP;
    const char* function = request == KVM_DISK_RPC_READ_BITMAP          ? "HandleReadMappedClustersBitmap"
                           : request == KVM_DISK_RPC_READ_DIFF_BITMAP   ? "HandleReadDiffMappedClusterBitmap"
                           : request == KVM_DISK_RPC_READ_BITMAP_V2     ? "HandleReadMappedClustersBitmapV2"
                                                                        : "HandleReadDiffMappedClusterBitmapV2";
    const int refused = CheckDiskOpen(op);
    if (refused != -1) {
        return refused;
    }
    // Fixed part of the body: 6 one byte of text at least, 37 the size, 38 the size and a word.
    int fixed = requested_size ? (diff ? 8 : 4) : (diff ? 1 : 0);
    if (fixed > 0 && (body == nullptr || length < fixed)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 4);
    }
    uint32_t cluster_size = requested_size ? zv_wire::GetU32(body) : 0;
    std::string diff_identity;
    if (diff) {
        int text_at = requested_size ? 8 : 0;
        diff_identity = TailText(body + text_at, length - text_at);
    }

    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    int ret = 0;
    if (requested_size) {
        ret = diff ? driver->GetDiffDiskBitmap2(cluster_size, diff_identity, &bitmap, &bit_count)
                   : driver->GetDiskBitmap2(cluster_size, &bitmap, &bit_count);
    } else {
        ret = diff ? driver->GetDiffDiskBitmap(diff_identity, &bitmap, &bit_count)
                   : driver->GetDiskBitmap(&bitmap, &bit_count);
    }
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);
    if (ret != 0) {
        if (diff) {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                "get cluster bitmap error, disk_path: %s snapshot_name: %s, snapshot_type: %s, diff_disk_file_path: %s",
                disk, snapshot, snapshot_type, ZvLogText(diff_identity));
        } else {
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                "get cluster bitmap error, disk_path: %s, snapshot_name: %s, snapshot_type: %s", disk, snapshot,
                snapshot_type);
        }
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }

    unsigned int byte_length = static_cast<unsigned int>(bitmap.GetBytesLen());
    unsigned char* bits = nullptr;
    unsigned long answered_count = 0;
    ret = bitmap.GetBitmapBuffer(&bits, &answered_count);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
            diff ? "get diff bitmap buffer error, disk_path: %s, snapshot_name: %s, snapshot_type: %s"
                 : "get bitmap buffer error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            disk, snapshot, snapshot_type);
        bitmap.Destroy();
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, ret);
    }
    bitmap.Destroy();

    bool sent = false;
    ret = SendBitmapBits(function, op, op, bits, byte_length, answered_count, &sent);
    if (sent && ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             diff ? "send get diff cluster bitmap response packet error, peer ip: %s"
                                                  : "send get cluster bitmap response packet error, peer ip: %s",
                                             peer_ip_);
    }
    return ret;
}
