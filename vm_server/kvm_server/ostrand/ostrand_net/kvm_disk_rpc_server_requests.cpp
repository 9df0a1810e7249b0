// The declared requests of the disk service: each row gives the body's record, the checks
// before the handler in their order, and the opcode failures are answered under. Serve runs a
// row; Refuse and Unsent carry a handler's failure back to it, where it is logged once.

#include <cstddef>

#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";
const int kNotOpen = 3668;

typedef ZvRpcRecordRequest<KvmDiskRpcServer> Decl;
typedef KvmDiskRpcServer S;

const ZvRpcCheck INIT = ZV_RPC_CHECK_INIT;
const ZvRpcCheck INIT_ANSWERED = ZV_RPC_CHECK_INIT_ANSWERED;
const ZvRpcCheck OPEN = ZV_RPC_CHECK_OPEN;
const ZvRpcCheck BODY = ZV_RPC_CHECK_BODY;
const ZvRpcCheck SILENT = ZV_RPC_CHECK_BODY_SILENT;

const ZvRpcBodyShape kCluster = ZvRpcFixedBody<KvmReadClusterReq>();
const ZvRpcBodyShape kClusterAtSize = ZvRpcFixedBody<KvmReadClusterAtSizeReq>();
const ZvRpcBodyShape kDiffCluster = ZvRpcFixedBody<KvmReadDiffClusterReq>();
// 8, 14, 36 and 43 test the list against its count themselves (a logged count check).
const ZvRpcBodyShape kListHead = ZvRpcListHeadBody<KvmReadClusterListReq>();
const ZvRpcBodyShape kList = ZvRpcCountedBody<KvmReadClusterListReq>();
const ZvRpcBodyShape kDiffList = ZvRpcCountedBody<KvmReadDiffClusterListReq>();
const ZvRpcBodyShape kBytes = ZvRpcFixedBody<KvmReadBytesReq>();
const ZvRpcBodyShape kDiffNativeCluster = ZvRpcFixedBody<KvmReadDiffNativeClusterReq>();
const ZvRpcBodyShape kDiffBitmap = ZvRpcFixedBody<KvmReadDiffBitmapReq>();
const ZvRpcBodyShape kBitmapAtSize = ZvRpcFixedBody<KvmReadBitmapAtSizeReq>();
const ZvRpcBodyShape kDiffBitmapAtSize = ZvRpcFixedBody<KvmReadDiffBitmapAtSizeReq>();
const ZvRpcBodyShape kNone = ZvRpcNoBody();
const ZvRpcBodyShape kOpen = ZvRpcFixedBody<KvmOpenDiskReq>();
const ZvRpcBodyShape kWriteHeader = ZvRpcFixedBody<KvmWriteHeaderReq>();
const ZvRpcBodyShape kWriteL1 = ZvRpcFixedBody<KvmWriteL1TableReq>();
const ZvRpcBodyShape kWriteL2 = ZvRpcFixedBody<KvmWriteL2TableReq>();
const ZvRpcBodyShape kWriteTables = ZvRpcFixedBody<KvmWriteTablesReq>();
const ZvRpcBodyShape kWriteBlock = ZvRpcFixedBody<KvmWriteRefcountBlockReq>();
const ZvRpcBodyShape kWriteBlocks = ZvRpcFixedBody<KvmWriteRefcountBlocksReq>();
const ZvRpcBodyShape kWriteRaw = ZvRpcFixedBody<KvmWriteRawDataReq>();
const ZvRpcBodyShape kWriteRawRecords = ZvRpcFixedBody<KvmWriteRawRecordsReq>();
const ZvRpcBodyShape kWriteZero = ZvRpcFixedBody<KvmWriteZeroReq>();
const ZvRpcBodyShape kChangeLvSize = ZvRpcFixedBody<KvmChangeLvSizeReq>();
const ZvRpcBodyShape kText = ZvRpcFixedBody<KvmTextReq>();


}  // namespace

const ZvRpcRecordRequest<KvmDiskRpcServer>* KvmDiskRpcServer::FindRequest(int opcode) {
    static const Decl kRequests[] = {
        {1, "HandleOpenVmDiskForBackup", &S::OpenDisk, kOpen, {INIT, BODY}, 1},
        {2, "HandleOpenVmDiskForRecovery", &S::OpenDisk, kOpen, {INIT, BODY}, 2},
        // A close is answered whatever the state.
        {3, "HandleCloseVmDisk", &S::CloseDisk, kNone, {}, 3},
        {4, "HandleReadHeader", &S::ReadHeader, kNone, {INIT_ANSWERED, OPEN}, 4},
        {5, "HandleReadMappedClustersBitmap", &S::ReadWholeDiskBitmap, kNone, {INIT, OPEN}, 5},
        {6, "HandleReadDiffMappedClusterBitmap", &S::ReadWholeDiskDiffBitmap, kDiffBitmap, {INIT, OPEN, BODY}, 6},
        {7, "HandleReadOneMappedCluster", &S::ReadOneCluster, kCluster, {INIT, OPEN, BODY}, 7},
        {8, "HandleReadMutiMappedClusters", &S::ReadListedClusters, kListHead, {INIT, BODY, OPEN}, 8},
        {9, "HandleReadOneOriginalCluster", &S::AcceptUnanswered, kNone, {}, 9},
        {10, "HandleReadMutiOriginalClusters", &S::AcceptUnanswered, kNone, {}, 10},
        {11, "HandleReadOneMappedSector", &S::AcceptUnanswered, kNone, {}, 11},
        {12, "HandleReadMutiMappedSectors", &S::AcceptUnanswered, kNone, {}, 12},
        {13, "HandleReadOneMappedClusterMd5", &S::ReadOneClusterMd5, kCluster, {INIT, OPEN, BODY}, 7},
        {14, "HandleReadMutiMappedClusterMd5s", &S::ReadListedClusterMd5s, kListHead, {INIT, OPEN, BODY}, 14},
        {15, "HandleReadOneClusterUsedBit", &S::ReadOneClusterUsedBit, kCluster, {INIT, OPEN, SILENT}, 15},
        {16, "HandleReadMutiClusterBitmap", &S::ReadListedClusterBits, kList, {INIT, OPEN, BODY}, 8},
        {17, "HandleReadOneDiffClusterUsedBit", &S::ReadOneDiffClusterUsedBit, kDiffNativeCluster,
         {INIT, OPEN, SILENT}, 15},
        {18, "HandleReadMutiDiffClusterBitmap", &S::ReadListedDiffClusterBits, kDiffList, {INIT, OPEN, BODY}, 8},
        {19, "HandleWriteHeader", &S::WriteHeader, kWriteHeader, {INIT, OPEN, BODY}, 19},
        {20, "HandleWriteL1Table", &S::WriteL1Table, kWriteL1, {INIT, OPEN, BODY}, 20},
        {21, "HandleWriteOneL2Table", &S::WriteOneL2Table, kWriteL2, {INIT, OPEN, BODY}, 21},
        {22, "HandleWriteMutiL2Tables", &S::WriteTables, kWriteTables, {INIT, OPEN, BODY}, 22},
        {23, "HandleWriteRefcountTable", &S::WriteTables, kWriteTables, {INIT, OPEN, BODY}, 23},
        {24, "HandleWriteOneRefcountBlock", &S::WriteOneRefcountBlock, kWriteBlock, {INIT, OPEN, BODY}, 24},
        {25, "HandleWriteMutiRefcountBlocks", &S::WriteMutiRefcountBlocks, kWriteBlocks, {INIT, OPEN, BODY}, 25},
        {26, "HandleWriteRawData", &S::WriteRawBytes, kWriteRaw, {INIT, OPEN, BODY}, 26},
        {27, "HandleWriteMutiRawData", &S::WriteMutiRawBytes, kWriteRawRecords, {INIT, OPEN, BODY}, 27},
        {28, "HandleWriteOneZeroCluster", &S::WriteOneZeroCluster, kWriteZero, {INIT, OPEN, BODY}, 28},
        // The zero-cluster list has no layout the backup server relies on and expects no answer.
        {29, "HandleWriteMutiZeroClusters", &S::AcceptUnanswered, kNone, {}, 29},
        {30, "HandleChangeLvSize", &S::ChangeLvSize, kChangeLvSize, {INIT, BODY}, 30},
        {31, "HandleGetFileSize", &S::GetFileSize, kText, {INIT, BODY}, 31},
        {32, "HandleReadOriginalData", &S::ReadBytes, kBytes, {INIT, OPEN, BODY}, 32},
        // The LUN requests need no initialised server.
        {33, "HandleLunMap", &S::MapLun, kText, {BODY}, 33},
        {34, "HandleLunUnmap", &S::UnmapLun, kText, {BODY}, 34},
        {35, "HandleReadOneMappedClusterMd5V2", &S::ReadOneClusterMd5AtSize, kClusterAtSize, {INIT, OPEN, BODY}, 7},
        {36, "HandleReadMutiMappedClusterMd5sV2", &S::ReadListedClusterMd5sAtSize, kListHead, {INIT, OPEN, BODY}, 14},
        {37, "HandleReadMappedClustersBitmapV2", &S::ReadWholeDiskBitmapAtSize, kBitmapAtSize, {INIT, OPEN, BODY},
         5},
        {38, "HandleReadDiffMappedClusterBitmapV2", &S::ReadWholeDiskDiffBitmapAtSize, kDiffBitmapAtSize,
         {INIT, OPEN, BODY}, 6},
        {39, "HandleReadMutiClusterBitmapV2", &S::ReadListedClusterBitsAtSize, kList, {INIT, OPEN, BODY}, 8},
        {40, "HandleReadOneDiffClusterUsedBitV2", &S::ReadOneDiffClusterUsedBitAtSize, kDiffCluster,
         {INIT, OPEN, SILENT}, 15},
        // 41 is one request with 39.
        {41, "HandleReadMutiClusterBitmapV2", &S::ReadListedClusterBitsAtSize, kList, {INIT, OPEN, BODY}, 8},
        {42, "HandleReadMutiDiffClusterBitmapV2", &S::ReadListedDiffClusterBitsAtSize, kDiffList,
         {INIT, OPEN, BODY}, 8},
        {43, "HandleReadMutiMappedClustersV2", &S::ReadListedClustersAtSize, kListHead, {INIT, BODY, OPEN}, 8},
        {44, "HandleReadOneClusterIndexItem", &S::ReadOneIndexItem, kClusterAtSize, {INIT, OPEN, SILENT}, 44},
        {45, "HandleReadMutiClustersIndexItems", &S::ReadListedIndexItems, kList, {INIT, SILENT, OPEN}, 8},
        {46, "HandleReadOneDiffClusterIndexItem", &S::ReadOneDiffIndexItem, kDiffCluster, {INIT, SILENT, OPEN}, 46},
        {47, "HandleReadMutiDiffClustersIndexItems", &S::ReadListedDiffIndexItems, kDiffList, {INIT, SILENT, OPEN}, 8},
        {49, "HandleReadMutiMappedClustersV3", &S::ReadZeroFlaggedClusters, kList, {INIT, SILENT, OPEN}, 49},
        {50, "HandleGetDiskExtraMetaInfo", &S::AnswerNoExtraMeta, kText, {INIT, SILENT}, 50},
    };
    for (const Decl& d : kRequests) {
        if (d.opcode == opcode) {
            return &d;
        }
    }
    return nullptr;
}

int KvmDiskRpcServer::Serve(const ZvRpcRecordRequest<KvmDiskRpcServer>& decl, const char* body, int length) {
    ZvRpcBody checked(body, body == nullptr || length < 0 ? 0 : static_cast<size_t>(length), decl.body);
    const ZvRpcVerdict verdict = ZvRpcRunChecks(decl.checks, Decl::kMaxChecks, initialized_,
                                                disk_open && driver != nullptr, kNotOpen, &checked);
    if (!verdict.go_on) {
        return verdict.answer ? SendAckHeader(ZV_RPC_PACKET_PRIVATE, decl.error_opcode, verdict.code) : verdict.code;
    }
    failure_ = Failure();
    serving_ = decl.opcode;
    const int result = (this->*decl.handler)(checked);
    if (failure_.kind == Failure::NONE) {
        return result;
    }
    // The one log line of a failed request, under the request's name.
    failure_.error.Log(LOG_SOURCE, decl.name);
    if (failure_.kind == Failure::UNSENT) {
        return failure_.error.code;
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, decl.error_opcode, failure_.error.code);
}

int KvmDiskRpcServer::Serve(int opcode, const char* body, int length) {
    const Decl* decl = FindRequest(opcode);
    return decl != nullptr ? Serve(*decl, body, length) : SendAckHeader(ZV_RPC_PACKET_PRIVATE, 0, 25);
}

int KvmDiskRpcServer::Refuse(const ZvRpcError& error) {
    failure_.kind = Failure::ACKNOWLEDGED;
    failure_.error = error;
    return error.code;
}

int KvmDiskRpcServer::Unsent(const ZvRpcError& error) {
    failure_.kind = Failure::UNSENT;
    failure_.error = error;
    return error.code;
}

// The declared requests' entry points by their names.
int KvmDiskRpcServer::HandleOpenVmDiskForBackup(const char* body, int length) { return Serve(1, body, length); }
int KvmDiskRpcServer::HandleOpenVmDiskForRecovery(const char* body, int length) { return Serve(2, body, length); }
int KvmDiskRpcServer::HandleCloseVmDisk(const char* body, int length) { return Serve(3, body, length); }
int KvmDiskRpcServer::HandleReadHeader(const char* body, int length) { return Serve(4, body, length); }
int KvmDiskRpcServer::HandleReadMappedClustersBitmap(const char* body, int length) { return Serve(5, body, length); }
int KvmDiskRpcServer::HandleReadDiffMappedClusterBitmap(const char* body, int length) {
    return Serve(6, body, length);
}
int KvmDiskRpcServer::HandleReadOneClusterUsedBit(const char* body, int length) { return Serve(15, body, length); }
int KvmDiskRpcServer::HandleReadMutiClusterBitmap(const char* body, int length) { return Serve(16, body, length); }
int KvmDiskRpcServer::HandleReadOneDiffClusterUsedBit(const char* body, int length) {
    return Serve(17, body, length);
}
int KvmDiskRpcServer::HandleReadMutiDiffClusterBitmap(const char* body, int length) {
    return Serve(18, body, length);
}
int KvmDiskRpcServer::HandleReadMappedClustersBitmapV2(const char* body, int length) {
    return Serve(37, body, length);
}
int KvmDiskRpcServer::HandleReadDiffMappedClusterBitmapV2(const char* body, int length) {
    return Serve(38, body, length);
}
int KvmDiskRpcServer::HandleReadMutiClusterBitmapV2(const char* body, int length) { return Serve(39, body, length); }
int KvmDiskRpcServer::HandleReadOneDiffClusterUsedBitV2(const char* body, int length) {
    return Serve(40, body, length);
}
int KvmDiskRpcServer::HandleReadMutiDiffClusterBitmapV2(const char* body, int length) {
    return Serve(42, body, length);
}
int KvmDiskRpcServer::HandleWriteHeader(const char* body, int length) { return Serve(19, body, length); }
int KvmDiskRpcServer::HandleWriteL1Table(const char* body, int length) { return Serve(20, body, length); }
int KvmDiskRpcServer::HandleWriteOneL2Table(const char* body, int length) { return Serve(21, body, length); }
int KvmDiskRpcServer::HandleWriteMutiL2Tables(const char* body, int length) { return Serve(22, body, length); }
int KvmDiskRpcServer::HandleWriteRefcountTable(const char* body, int length) { return Serve(23, body, length); }
int KvmDiskRpcServer::HandleWriteOneRefcountBlock(const char* body, int length) { return Serve(24, body, length); }
int KvmDiskRpcServer::HandleWriteMutiRefcountBlocks(const char* body, int length) {
    return Serve(25, body, length);
}
int KvmDiskRpcServer::HandleWriteRawData(const char* body, int length) { return Serve(26, body, length); }
int KvmDiskRpcServer::HandleWriteMutiRawData(const char* body, int length) { return Serve(27, body, length); }
int KvmDiskRpcServer::HandleWriteOneZeroCluster(const char* body, int length) { return Serve(28, body, length); }
int KvmDiskRpcServer::HandleWriteMutiZeroClusters(const char* body, int length) { return Serve(29, body, length); }
int KvmDiskRpcServer::HandleReadOneClusterUsedBitV2(const char* body, int length) {
    // No request code reaches it: declared here, outside the table.
    static const ZvRpcRecordRequest<KvmDiskRpcServer> kDecl = {
        0, "HandleReadOneClusterUsedBitV2", &KvmDiskRpcServer::ReadOneClusterUsedBitAtSize, kClusterAtSize,
        {INIT, OPEN, SILENT}, 15};
    return Serve(kDecl, body, length);
}
int KvmDiskRpcServer::HandleReadOneMappedCluster(const char* body, int length) { return Serve(7, body, length); }
int KvmDiskRpcServer::HandleReadMutiMappedClusters(const char* body, int length) { return Serve(8, body, length); }
int KvmDiskRpcServer::HandleReadOneOriginalCluster(const char* body, int length) { return Serve(9, body, length); }
int KvmDiskRpcServer::HandleReadMutiOriginalClusters(const char* body, int length) { return Serve(10, body, length); }
int KvmDiskRpcServer::HandleReadOneMappedSector(const char* body, int length) { return Serve(11, body, length); }
int KvmDiskRpcServer::HandleReadMutiMappedSectors(const char* body, int length) { return Serve(12, body, length); }
int KvmDiskRpcServer::HandleReadOneMappedClusterMd5(const char* body, int length) { return Serve(13, body, length); }
int KvmDiskRpcServer::HandleReadMutiMappedClusterMd5s(const char* body, int length) { return Serve(14, body, length); }
int KvmDiskRpcServer::HandleReadOriginalData(const char* body, int length) { return Serve(32, body, length); }
int KvmDiskRpcServer::HandleReadOneMappedClusterMd5V2(const char* body, int length) { return Serve(35, body, length); }
int KvmDiskRpcServer::HandleReadMutiMappedClusterMd5sV2(const char* body, int length) {
    return Serve(36, body, length);
}
int KvmDiskRpcServer::HandleReadMutiMappedClustersV2(const char* body, int length) { return Serve(43, body, length); }
int KvmDiskRpcServer::HandleReadOneClusterIndexItem(const char* body, int length) { return Serve(44, body, length); }
int KvmDiskRpcServer::HandleReadMutiClustersIndexItems(const char* body, int length) {
    return Serve(45, body, length);
}
int KvmDiskRpcServer::HandleReadOneDiffClusterIndexItem(const char* body, int length) {
    return Serve(46, body, length);
}
int KvmDiskRpcServer::HandleReadMutiDiffClustersIndexItems(const char* body, int length) {
    return Serve(47, body, length);
}
int KvmDiskRpcServer::HandleReadMutiMappedClustersV3(const char* body, int length) { return Serve(49, body, length); }
int KvmDiskRpcServer::HandleChangeLvSize(const char* body, int length) { return Serve(30, body, length); }
int KvmDiskRpcServer::HandleGetFileSize(const char* body, int length) { return Serve(31, body, length); }
int KvmDiskRpcServer::HandleLunMap(const char* body, int length) { return Serve(33, body, length); }
int KvmDiskRpcServer::HandleLunUnmap(const char* body, int length) { return Serve(34, body, length); }
int KvmDiskRpcServer::HandleGetDiskExtraMetaInfo(const char* body, int length) { return Serve(50, body, length); }
