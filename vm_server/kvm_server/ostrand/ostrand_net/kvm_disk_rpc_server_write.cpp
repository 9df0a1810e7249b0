// The recovery writes: qcow2 header, L1, L2 and refcount tables, refcount blocks, raw data
// and zero ranges, each at the image offset the backup server names. Nothing here computes
// qcow2 metadata; it only decodes, converts what qcow2 keeps big-endian and writes. The
// bodies arrive checked against their declarations (kvm_disk_rpc_server_requests.cpp).

#include <endian.h>

#include <cstring>
#include <string>

#include "disk_operator/vm_qcow2_util.h"
#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

// No qcow2 table can name an image offset at or past 2^56; a write reaching there is a
// corrupt request, refused before anything is written.
const uint64_t kImageEnd = 1ULL << 56;

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

bool InsideImage(uint64_t offset, uint64_t len) { return offset <= kImageEnd && len <= kImageEnd - offset; }

}  // namespace

// One write through the driver; the result goes out in the request's acknowledgement.
int KvmDiskRpcServer::WriteBytes(int request, uint64_t offset, uint32_t data_len, const char* data) {
    if (!InsideImage(offset, data_len)) {
        return Refuse(ZvRpcError::Make(4, __LINE__, "write past the end of the image refused, offset: %s, len: %s",
                                       Num(offset), Num(data_len)));
    }
    int ret = driver->WriteRawData(offset, data_len, data);
    if (ret != 0) {
        write_failure_ = write_failure_ != 0 ? write_failure_ : ret;
        return Refuse(ZvRpcError::Make(ret, __LINE__, "write data to disk file error, disk_path: %s",
                                       ZvLogText(open_params.disk_identity)));
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 0);
}

int KvmDiskRpcServer::WriteHeader(const ZvRpcBody& body) {
    VmQCowHeader header;
    static_assert(sizeof(header) == KvmWriteHeaderReq::kFixed, "the header record is 104 bytes");
    memcpy(&header, body.Data(), KvmWriteHeaderReq::kFixed);
    VmQcow2Util::InQcowHeader(&header, VM_QCOW_HEADER_TO_DISK);
    return WriteBytes(19, 0, KvmWriteHeaderReq::kFixed, reinterpret_cast<const char*>(&header));
}

int KvmDiskRpcServer::WriteL1Table(const ZvRpcBody& body) {
    return WriteTable(20, body, body.Get<KvmWriteL1TableReq::TableLen>(), body.Get<KvmWriteL1TableReq::EntryCount>(),
                      body.Get<KvmWriteL1TableReq::Offset>(), KvmWriteL1TableReq::kFixed);
}

int KvmDiskRpcServer::WriteOneL2Table(const ZvRpcBody& body) {
    return WriteTable(21, body, body.Get<KvmWriteL2TableReq::TableLen>(), body.Get<KvmWriteL2TableReq::EntryCount>(),
                      body.Get<KvmWriteL2TableReq::Offset>(), KvmWriteL2TableReq::kFixed);
}

// 22 and 23 share one record.
int KvmDiskRpcServer::WriteTables(const ZvRpcBody& body) {
    return WriteTable(Serving(), body, body.Get<KvmWriteTablesReq::TableLen>(),
                      body.Get<KvmWriteTablesReq::EntryCount>(), body.Get<KvmWriteTablesReq::Offset>(),
                      KvmWriteTablesReq::kFixed);
}

// The entries arrive in host order and are swapped where they lie: the request loop lends a
// buffer of its own.
int KvmDiskRpcServer::WriteTable(int request, const ZvRpcBody& body, uint32_t table_len, uint64_t entry_count,
                                 uint64_t offset, size_t fixed) {
    // Compared by division so that no count can wrap the product.
    const uint64_t room = body.Length() - fixed;
    if (table_len > room || entry_count > room / 8) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
    }
    if (!InsideImage(offset, table_len)) {
        return Refuse(ZvRpcError::Make(4, __LINE__, "write past the end of the image refused, offset: %s, len: %s",
                                       Num(offset), Num(table_len)));
    }
    char* entries = const_cast<char*>(body.Data()) + fixed;
    for (uint64_t i = 0; i < entry_count; ++i) {
        uint64_t v;
        memcpy(&v, entries + 8 * i, 8);
        v = htobe64(le64toh(v));
        memcpy(entries + 8 * i, &v, 8);
    }
    return WriteBytes(request, offset, table_len, entries);
}

int KvmDiskRpcServer::WriteOneRefcountBlock(const ZvRpcBody& body) {
    const uint32_t data_len = body.Get<KvmWriteRefcountBlockReq::DataLen>();
    if (data_len > body.Length() - KvmWriteRefcountBlockReq::kFixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 24, 4);
    }
    return WriteBytes(24, body.Get<KvmWriteRefcountBlockReq::Offset>(), data_len,
                      body.Data() + KvmWriteRefcountBlockReq::kFixed);
}

int KvmDiskRpcServer::WriteMutiRefcountBlocks(const ZvRpcBody& body) {
    const uint32_t data_len = body.Get<KvmWriteRefcountBlocksReq::DataLen>();
    if (data_len > body.Length() - KvmWriteRefcountBlocksReq::kFixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 25, 4);
    }
    return WriteBytes(25, body.Get<KvmWriteRefcountBlocksReq::Offset>(), data_len,
                      body.Data() + KvmWriteRefcountBlocksReq::kFixed);
}

int KvmDiskRpcServer::WriteRawBytes(const ZvRpcBody& body) {
    const uint32_t data_len = body.Get<KvmWriteRawDataReq::DataLen>();
    if (data_len > body.Length() - KvmWriteRawDataReq::kFixed) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 26, 4);
    }
    return WriteBytes(26, body.Get<KvmWriteRawDataReq::Offset>(), data_len, body.Data() + KvmWriteRawDataReq::kFixed);
}

// Packed records {offset, 4 unread, u32 data_len, data}. Every record is checked against the
// body and fitted to the target before the first one is written, so a request is stored whole
// or not at all; only a failure of the storage itself stops the writing part way.
int KvmDiskRpcServer::WriteMutiRawBytes(const ZvRpcBody& body) {
    const int request = 27;
    const uint32_t record_count = body.Get<KvmWriteRawRecordsReq::Count>();
    const uint64_t end = body.Length();
    for (const bool writing : {false, true}) {
        uint64_t at = KvmWriteRawRecordsReq::kFixed;
        for (uint32_t i = 0; i < record_count; ++i) {
            if (end - at < KvmWriteRawRecord::kFixed) {
                return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
            }
            const char* record = body.Data() + at;
            const uint64_t offset = KvmWriteRawRecord::Offset::Get(record);
            const uint32_t data_len = KvmWriteRawRecord::DataLen::Get(record);
            if (data_len > end - at - KvmWriteRawRecord::kFixed || !InsideImage(offset, data_len)) {
                return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 4);
            }
            const char* data = record + KvmWriteRawRecord::kFixed;
            uint32_t stored = 0;
            int ret = writing ? driver->WriteRawData(offset, data_len, data)
                              : driver->FitWrite(offset, data_len, data, &stored);
            if (ret != 0) {
                write_failure_ = write_failure_ != 0 ? write_failure_ : ret;
                return Refuse(ZvRpcError::Make(ret, __LINE__,
                                               "write raw data to disk ferror, offset: %s, len: %s, num: %s",
                                               Num(offset), Num(data_len), Num(i)));
            }
            at += KvmWriteRawRecord::kFixed + static_cast<uint64_t>(data_len);
        }
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, request, 0);
}

int KvmDiskRpcServer::WriteOneZeroCluster(const ZvRpcBody& body) {
    const uint64_t offset = body.Get<KvmWriteZeroReq::Offset>();
    const uint32_t data_len = body.Get<KvmWriteZeroReq::DataLen>();
    if (!InsideImage(offset, data_len)) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 28, 4);
    }
    int ret = driver->WriteZero(offset, data_len);
    if (ret != 0) {
        write_failure_ = write_failure_ != 0 ? write_failure_ : ret;
        return Refuse(ZvRpcError::Make(ret, __LINE__, "write zero to disk error, offset: %s", Num(offset)));
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 28, 0);
}
