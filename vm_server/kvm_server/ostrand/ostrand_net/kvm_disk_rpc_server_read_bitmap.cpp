// Reads of the disk header and of the whole-disk allocation and changed-cluster bitmaps. The
// bodies arrive checked against their declarations (kvm_disk_rpc_server_requests.cpp).

#include <cstring>
#include <string>

#include "disk_operator/vm_qcow2_util.h"
#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"

namespace {

// Answers requests for the disk header and for whole-disk bitmaps. The header is copied as a fixed
// 104-byte block behind the ack header. The four bitmap handlers differ only in which driver call
// they make and in whether a diff identity and a cluster size come from the body. They pass the
// driver's result code on untested to AnswerWholeDiskBitmap, which refuses on error or takes the
// raw bits out of the bitmap and sends them.
const int kHeaderLen = 104;

}  // namespace

int KvmDiskRpcServer::ReadHeader(const ZvRpcBody&) {
    const int op = KVM_DISK_RPC_READ_HEADER;
    VmQCowHeader header;
    // Cleared first, so that a field the driver leaves alone goes out as zero and not as leftover
    // stack bytes.
    memset(&header, 0, sizeof(header));
    // The structure is sent as it lies in memory, so a changed field or different padding would
    // alter the answer; this stops the build instead.
    static_assert(sizeof(header) == kHeaderLen, "header answer carries 104 bytes");
    int ret = driver->GetDiskHeader(&header);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "get qcow2 header error, file_path: %s",
                                       ZvLogText(open_params.disk_identity)));
    }
    char* packet = nullptr;
    ret = ZvUtil::Malloc(ZV_RPC_ACK_HEADER_LEN + kHeaderLen, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the send packet error"));
    }
    // Only the part behind the ack header is filled in here; the opcode for the header is passed
    // to SendDataPacket separately.
    memcpy(packet + ZV_RPC_ACK_HEADER_LEN, &header, kHeaderLen);
    ret = SendDataPacket(op, packet, ZV_RPC_ACK_HEADER_LEN + kHeaderLen);
    if (ret != 0) {
        return Unsent(ZvRpcError::Make(ret, __LINE__, "send get qcow2 header response packet error, peer ip: %s",
                                       peer_ip_));
    }
    return 0;
}

int KvmDiskRpcServer::ReadWholeDiskBitmap(const ZvRpcBody&) {
    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    // The code is not tested here: AnswerWholeDiskBitmap looks at it before it touches the bitmap.
    const int ret = driver->GetDiskBitmap(&bitmap, &bit_count);
    return AnswerWholeDiskBitmap(ret, nullptr, &bitmap);
}

int KvmDiskRpcServer::ReadWholeDiskDiffBitmap(const ZvRpcBody& body) {
    // Offset 0: the whole body is the diff identity, with no fixed fields in front of it.
    const std::string diff_identity = body.TrailingText(0);
    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    const int ret = driver->GetDiffDiskBitmap(diff_identity, &bitmap, &bit_count);
    return AnswerWholeDiskBitmap(ret, &diff_identity, &bitmap);
}

int KvmDiskRpcServer::ReadWholeDiskBitmapAtSize(const ZvRpcBody& body) {
    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    const int ret = driver->GetDiskBitmap2(body.Get<KvmReadBitmapAtSizeReq::ClusterSize>(), &bitmap, &bit_count);
    return AnswerWholeDiskBitmap(ret, nullptr, &bitmap);
}

int KvmDiskRpcServer::ReadWholeDiskDiffBitmapAtSize(const ZvRpcBody& body) {
    // Here the cluster size comes first in the body, so the identity starts at a fixed offset and
    // runs on from there.
    const std::string diff_identity = body.TrailingText(KvmReadDiffBitmapAtSizeReq::kDiffIdentityOffset);
    ZvBitmap bitmap;
    uint64_t bit_count = 0;
    const int ret = driver->GetDiffDiskBitmap2(body.Get<KvmReadDiffBitmapAtSizeReq::ClusterSize>(), diff_identity,
                                               &bitmap, &bit_count);
    return AnswerWholeDiskBitmap(ret, &diff_identity, &bitmap);
}

// Common end of the four bitmap reads. ret is the driver's result, and bitmap belongs to the
// caller and is only used when ret is 0. A non-null diff_identity selects the diff opcode and
// error texts.
int KvmDiskRpcServer::AnswerWholeDiskBitmap(int ret, const std::string* diff_identity, ZvBitmap* bitmap) {
    // 37 and 38 answer, and fail, under the opcodes of 5 and 6.
    const bool diff = diff_identity != nullptr;
    const int op = diff ? KVM_DISK_RPC_READ_DIFF_BITMAP : KVM_DISK_RPC_READ_BITMAP;
    const std::string disk = ZvLogText(open_params.disk_identity);
    const std::string snapshot = ZvLogText(open_params.snapshot_name);
    const std::string snapshot_type = std::to_string(open_params.snapshot_type);
    if (ret != 0 && diff) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get cluster bitmap error, disk_path: %s snapshot_name: %s, snapshot_type: %s, "
                                       "diff_disk_file_path: %s",
                                       disk, snapshot, snapshot_type, ZvLogText(*diff_identity)));
    }
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "get cluster bitmap error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
                                       disk, snapshot, snapshot_type));
    }
    // Has to be read before Destroy below, while the bitmap still holds its contents.
    unsigned int byte_length = static_cast<unsigned int>(bitmap->GetBytesLen());
    unsigned char* bits = nullptr;
    unsigned long answered_count = 0;
    // The order matters: the buffer and its count are fetched first, then the bitmap is destroyed,
    // and only then is the result tested, so that the failure path destroys it too. The send below
    // relies on bits remaining valid after Destroy.
    ret = bitmap->GetBitmapBuffer(&bits, &answered_count);
    bitmap->Destroy();
    if (ret != 0) {
        // Both texts take the same three arguments in the same order; a placeholder added to one
        // must be added to the other.
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       diff ? "get diff bitmap buffer error, disk_path: %s, snapshot_name: %s, "
                                              "snapshot_type: %s"
                                            : "get bitmap buffer error, disk_path: %s, snapshot_name: %s, "
                                              "snapshot_type: %s",
                                       disk, snapshot, snapshot_type));
    }
    // Sends both sizes: the length in bytes and the count reported along with the buffer. The last
    // argument is the error text to use if sending fails, with one placeholder for the peer
    // address.
    return SendBitmapBits(op, bits, byte_length, answered_count,
                          diff ? "send get diff cluster bitmap response packet error, peer ip: %s"
                               : "send get cluster bitmap response packet error, peer ip: %s");
}
