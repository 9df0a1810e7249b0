// The declared requests of the disk service: each row gives the body's record, the checks
// before the handler in their order, and the opcode failures are answered under. Dispatch
// finds a row by its code in one array and serves it (zv_record_rpc_server.h).

#include <cstddef>

#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"

namespace {

// The initialisers stand in this order: request code, handler name, handler, body shape, checks,
// failure opcode. The last is often not the request's own code: 13 and 35 fail under 7, and 16,
// 18, 39, 41 and 42 under 8, although their handlers send the bitmap under 16. Changing a failure
// opcode changes what the peer receives.
typedef KvmDiskRpcServer::Row Decl;
typedef KvmDiskRpcServer S;

// The place of a check in a row decides which fault is met first when a request has several. Rows
// 8 and 43 put BODY before OPEN, so a bad list sent with no disk open fails as a bad body; row 14
// has them the other way round and fails on the missing disk.
constexpr ZvRpcCheck INIT = ZV_RPC_CHECK_INIT;
constexpr ZvRpcCheck INIT_ANSWERED = ZV_RPC_CHECK_INIT_ANSWERED;
// Needed by each handler that goes through the connection's driver, since the handlers call it
// without testing the pointer. Requests that work beside the open disk, such as 30, 31, 33 and 34,
// leave it out.
constexpr ZvRpcCheck OPEN = ZV_RPC_CHECK_OPEN;
// A row whose shape is not kNone carries either BODY or SILENT, never both and never neither. The
// handlers read their fields without checking that the record is there, so a new row with a body
// needs one of the two.
constexpr ZvRpcCheck BODY = ZV_RPC_CHECK_BODY;
constexpr ZvRpcCheck SILENT = ZV_RPC_CHECK_BODY_SILENT;

// The shape and the handler must name the same record: 15 is checked as KvmReadClusterReq here and
// its handler takes ClusterNum from that record. Shared by 7, 13 and 15.
constexpr ZvRpcBodyShape kCluster = ZvRpcFixedBody<KvmReadClusterReq>();
// The variant for requests that name the cluster size themselves instead of leaving it to the
// driver.
constexpr ZvRpcBodyShape kClusterAtSize = ZvRpcFixedBody<KvmReadClusterAtSizeReq>();
constexpr ZvRpcBodyShape kDiffCluster = ZvRpcFixedBody<KvmReadDiffClusterReq>();
// 8, 14, 36 and 43 test the list against its count themselves (a logged count check).
constexpr ZvRpcBodyShape kListHead = ZvRpcListHeadBody<KvmReadClusterListReq>();
// The count is checked against the body before the handler runs. The bitmap handlers depend on
// that: they size a vector by the count and read that many entries with no test of their own.
constexpr ZvRpcBodyShape kList = ZvRpcCountedBody<KvmReadClusterListReq>();
// As kList, with the identity of the disk to compare with in the record ahead of the entries.
constexpr ZvRpcBodyShape kDiffList = ZvRpcCountedBody<KvmReadDiffClusterListReq>();
constexpr ZvRpcBodyShape kBytes = ZvRpcFixedBody<KvmReadBytesReq>();
// Only request 17 uses it. Its handler reads a cluster number and a diff identity but no cluster
// size, unlike 40, which is declared with kDiffCluster.
constexpr ZvRpcBodyShape kDiffNativeCluster = ZvRpcFixedBody<KvmReadDiffNativeClusterReq>();
constexpr ZvRpcBodyShape kDiffBitmap = ZvRpcRecordAndTail<KvmReadDiffBitmapReq>();
constexpr ZvRpcBodyShape kBitmapAtSize = ZvRpcFixedBody<KvmReadBitmapAtSizeReq>();
constexpr ZvRpcBodyShape kDiffBitmapAtSize = ZvRpcRecordAndTail<KvmReadDiffBitmapAtSizeReq>();
// Goes with rows that have no body check at all. It serves both requests that need no body and
// those, such as 9 to 12 and 29, whose body is not looked at.
constexpr ZvRpcBodyShape kNone = ZvRpcNoBody();
constexpr ZvRpcBodyShape kOpen = ZvRpcRecordAndTail<KvmOpenDiskReq>();
// The handler copies exactly the record's 104 bytes out of the body without testing the length, so
// this check is what keeps the copy inside it.
constexpr ZvRpcBodyShape kWriteHeader = ZvRpcFixedBody<KvmWriteHeaderReq>();
// Only the fixed part is settled here; the table length and entry count are compared with the tail
// in WriteTable. That code subtracts the fixed size from the body length in unsigned arithmetic,
// so a body one byte short of the record would wrap to 2^64 - 1 and let any length through.
constexpr ZvRpcBodyShape kWriteL1 = ZvRpcRecordAndTail<KvmWriteL1TableReq>();
constexpr ZvRpcBodyShape kWriteL2 = ZvRpcRecordAndTail<KvmWriteL2TableReq>();
constexpr ZvRpcBodyShape kWriteTables = ZvRpcRecordAndTail<KvmWriteTablesReq>();
constexpr ZvRpcBodyShape kWriteBlock = ZvRpcRecordAndTail<KvmWriteRefcountBlockReq>();
constexpr ZvRpcBodyShape kWriteBlocks = ZvRpcRecordAndTail<KvmWriteRefcountBlocksReq>();
constexpr ZvRpcBodyShape kWriteRaw = ZvRpcRecordAndTail<KvmWriteRawDataReq>();
// Covers no more than the leading record count. The handler walks the packed records itself and
// tests each header and data length against what is left of the body.
constexpr ZvRpcBodyShape kWriteRawRecords = ZvRpcRecordAndTail<KvmWriteRawRecordsReq>();
// Fixed, because no data follows: DataLen is the length of the range to clear, not of bytes in the
// body.
constexpr ZvRpcBodyShape kWriteZero = ZvRpcFixedBody<KvmWriteZeroReq>();
constexpr ZvRpcBodyShape kChangeLvSize = ZvRpcFixedBody<KvmChangeLvSizeReq>();
// The whole body is text, read from position 0: a path for 31, JSON for 33 and 34.
constexpr ZvRpcBodyShape kText = ZvRpcRecordAndTail<KvmTextReq>();
// A text that is not read: one byte shows it is there.
constexpr ZvRpcBodyShape kUnreadText = ZvRpcFixedBody<KvmTextReq>();

// Every request of the service, in the order of its code.
constexpr Decl kRequests[] = {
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
    {50, "HandleGetDiskExtraMetaInfo", &S::AnswerNoExtraMeta, kUnreadText, {INIT, SILENT}, 50},
    // No request code reaches it.
    {0, "HandleReadOneClusterUsedBitV2", &S::ReadOneClusterUsedBitAtSize, kClusterAtSize, {INIT, OPEN, SILENT},
     15},
};

// Built at compile time. The + 1 gives the highest code a slot of its own, as slots count from 0;
// a row with a code above KVM_DISK_RPC_MAX_OPCODE needs that constant raised first.
constexpr auto kIndex = ZvRpcIndexByCode<KVM_DISK_RPC_MAX_OPCODE + 1>(kRequests);

}  // namespace

const char* const KvmDiskRpcServer::kLogSource = "ostrand_net/kvm_disk_rpc_server";

// The row belongs to this file's constant tables, so the caller borrows it and must not free it.
// Not every number in the range is declared: 48 has no row.
const KvmDiskRpcServer::Row* KvmDiskRpcServer::Request(int opcode) { return kIndex.Find(opcode); }
