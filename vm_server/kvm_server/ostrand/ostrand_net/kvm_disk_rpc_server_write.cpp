// The recovery writes: qcow2 header, L1, L2 and refcount tables, refcount blocks, raw data
// and zero ranges, each at the image offset the backup server names. Nothing here computes
// qcow2 metadata; it only decodes, converts what qcow2 keeps big-endian and writes.

#include <endian.h>

#include <cstring>
#include <string>

#include "disk_operator/vm_qcow2_util.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";
const int kHeaderLen = 104;
// No qcow2 table can name an image offset at or past 2^56; a write reaching there is a
// corrupt request, refused before anything is written.
const uint64_t kImageEnd = 1ULL << 56;

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

bool InsideImage(uint64_t offset, uint64_t len) { return offset <= kImageEnd && len <= kImageEnd - offset; }

}  // namespace

int KvmDiskRpcServer::CheckDiskOpen(int op) {
    if (!initialized_) {
        return 2;
    }
    if (!disk_open || driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, op, 3668);
    }
    return -1;
}

int KvmDiskRpcServer::CheckWriteRequest(int request, const char* body, int length, int fixed) {
    const int refused = CheckDiskOpen(request);
    if (refused != -1) {
        return refused;
    }
    if (body == nullptr || length <= 0 || length < fixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    return -1;
}

// One write through the driver; the result goes out in the request's acknowledgement.
int KvmDiskRpcServer::HandleWriteBytes(int request, uint64_t offset, uint32_t data_len, const char* data) {
    if (!InsideImage(offset, data_len)) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write past the end of the image refused, offset: %s, len: %s",
                                             Num(offset), Num(data_len));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    int ret = driver->WriteRawData(offset, data_len, data);
    if (ret != 0) {
        write_failure_ = write_failure_ != 0 ? write_failure_ : ret;
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write data to disk file error, disk_path: %s",
                                             ZvLogText(open_params.disk_identity));
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, ret);
}

int KvmDiskRpcServer::HandleWriteHeader(const char* body, int length) {
    const int request = 19;
    int checked = CheckWriteRequest(request, body, length, kHeaderLen);
    if (checked != -1) {
        return checked;
    }
    VmQCowHeader header;
    static_assert(sizeof(header) == kHeaderLen, "the header record is 104 bytes");
    memcpy(&header, body, kHeaderLen);
    VmQcow2Util::InQcowHeader(&header, VM_QCOW_HEADER_TO_DISK);
    return HandleWriteBytes(request, 0, kHeaderLen, reinterpret_cast<const char*>(&header));
}

int KvmDiskRpcServer::HandleWriteL1Table(const char* body, int length) { return HandleWriteTable(20, body, length); }
int KvmDiskRpcServer::HandleWriteOneL2Table(const char* body, int length) {
    return HandleWriteTable(21, body, length);
}
int KvmDiskRpcServer::HandleWriteMutiL2Tables(const char* body, int length) {
    return HandleWriteTable(22, body, length);
}
int KvmDiskRpcServer::HandleWriteRefcountTable(const char* body, int length) {
    return HandleWriteTable(23, body, length);
}

// 20: u32 length @0, offset @8, u64 count @16, entries @24; 21: u32 length @0, u32 count @4,
// offset @8, entries @16; 22 and 23: u64 length @0 (low 32 bits), u64 count @8, offset @16,
// entries @24. The entries arrive in host order and are swapped in the request buffer.
int KvmDiskRpcServer::HandleWriteTable(int request, const char* body, int length) {
    const int fixed = request == 21 ? 16 : 24;
    int checked = CheckWriteRequest(request, body, length, fixed);
    if (checked != -1) {
        return checked;
    }
    uint32_t table_len = zv_wire::GetU32(body);
    uint64_t entry_count = 0;
    uint64_t offset = 0;
    if (request == 20) {
        offset = zv_wire::GetU64(body + 8);
        entry_count = zv_wire::GetU64(body + 16);
    } else if (request == 21) {
        entry_count = zv_wire::GetU32(body + 4);
        offset = zv_wire::GetU64(body + 8);
    } else {
        entry_count = zv_wire::GetU64(body + 8);
        offset = zv_wire::GetU64(body + 16);
    }
    // Compared by division so that no count can wrap the product.
    const uint64_t room = static_cast<uint64_t>(length - fixed);
    if (table_len > room || entry_count > room / 8) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    if (!InsideImage(offset, table_len)) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write past the end of the image refused, offset: %s, len: %s",
                                             Num(offset), Num(table_len));
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    // The request loop lends a buffer of its own: the entries are converted where they lie.
    char* entries = const_cast<char*>(body) + fixed;
    for (uint64_t i = 0; i < entry_count; ++i) {
        uint64_t v;
        memcpy(&v, entries + 8 * i, 8);
        v = htobe64(le64toh(v));
        memcpy(entries + 8 * i, &v, 8);
    }
    return HandleWriteBytes(request, offset, table_len, entries);
}

int KvmDiskRpcServer::HandleWriteOneRefcountBlock(const char* body, int length) {
    const int request = 24;
    int checked = CheckWriteRequest(request, body, length, 16);
    if (checked != -1) {
        return checked;
    }
    const uint32_t data_len = zv_wire::GetU32(body);
    if (data_len > static_cast<uint64_t>(length - 16)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    return HandleWriteBytes(request, zv_wire::GetU64(body + 8), data_len, body + 16);
}

int KvmDiskRpcServer::HandleWriteMutiRefcountBlocks(const char* body, int length) {
    const int request = 25;
    int checked = CheckWriteRequest(request, body, length, 24);
    if (checked != -1) {
        return checked;
    }
    const uint32_t data_len = zv_wire::GetU32(body);
    if (data_len > static_cast<uint64_t>(length - 24)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    return HandleWriteBytes(request, zv_wire::GetU64(body + 16), data_len, body + 24);
}

int KvmDiskRpcServer::HandleWriteRawData(const char* body, int length) {
    const int request = 26;
    int checked = CheckWriteRequest(request, body, length, 16);
    if (checked != -1) {
        return checked;
    }
    const uint32_t data_len = zv_wire::GetU32(body + 12);
    if (data_len > static_cast<uint64_t>(length - 16)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    return HandleWriteBytes(request, zv_wire::GetU64(body), data_len, body + 16);
}

// Packed records {offset, 4 unread, u32 data_len, data}; the first failure stops the walk and
// the records before it stay written.
int KvmDiskRpcServer::HandleWriteMutiRawData(const char* body, int length) {
    const int request = 27;
    int checked = CheckWriteRequest(request, body, length, 8);
    if (checked != -1) {
        return checked;
    }
    const uint32_t record_count = zv_wire::GetU32(body);
    const uint64_t end = static_cast<uint64_t>(length);
    uint64_t at = 8;
    for (uint32_t i = 0; i < record_count; ++i) {
        if (end - at < 16) {
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
        }
        const uint64_t offset = zv_wire::GetU64(body + at);
        const uint32_t data_len = zv_wire::GetU32(body + at + 12);
        if (data_len > end - at - 16) {
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
        }
        if (!InsideImage(offset, data_len)) {
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
        }
        int ret = driver->WriteRawData(offset, data_len, body + at + 16);
        if (ret != 0) {
            write_failure_ = write_failure_ != 0 ? write_failure_ : ret;
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "write raw data to disk ferror, offset: %s, len: %s, num: %s",
                                                 Num(offset), Num(data_len), Num(i));
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, ret);
        }
        at += 16 + static_cast<uint64_t>(data_len);
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 0);
}

int KvmDiskRpcServer::HandleWriteOneZeroCluster(const char* body, int length) {
    const int request = 28;
    int checked = CheckWriteRequest(request, body, length, 12);
    if (checked != -1) {
        return checked;
    }
    const uint64_t offset = zv_wire::GetU64(body);
    const uint32_t data_len = zv_wire::GetU32(body + 8);
    if (!InsideImage(offset, data_len)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    int ret = driver->WriteZero(offset, data_len);
    if (ret != 0) {
        write_failure_ = write_failure_ != 0 ? write_failure_ : ret;
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write zero to disk error, offset: %s", Num(offset));
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, ret);
}

// The zero-cluster list has no layout the backup server relies on and expects no answer.
int KvmDiskRpcServer::HandleWriteMutiZeroClusters(const char*, int) { return 0; }
