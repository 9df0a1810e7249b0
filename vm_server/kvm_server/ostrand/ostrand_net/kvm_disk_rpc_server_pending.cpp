// Requests whose handling is not part of this build yet: each answers (2, its error opcode,
// 3146) until it is filled in. Requests 9 to 12 and 29 are complete as they are: they have no
// answer at all.

#include "ostrand_net/kvm_disk_rpc_server.h"

// ---- reads of cluster data, digests, used bits and index items ----
int KvmDiskRpcServer::HandleReadOneMappedCluster(const char*, int) { return AnswerNotBuilt(7); }
int KvmDiskRpcServer::HandleReadMutiMappedClusters(const char*, int) { return AnswerNotBuilt(8); }
int KvmDiskRpcServer::HandleReadOneOriginalCluster(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadMutiOriginalClusters(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadOneMappedSector(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadMutiMappedSectors(const char*, int) { return 0; }
int KvmDiskRpcServer::HandleReadOneMappedClusterMd5(const char*, int) { return AnswerNotBuilt(7); }
int KvmDiskRpcServer::HandleReadMutiMappedClusterMd5s(const char*, int) { return AnswerNotBuilt(14); }
int KvmDiskRpcServer::HandleReadOriginalData(const char*, int) { return AnswerNotBuilt(32); }
int KvmDiskRpcServer::HandleReadOneMappedClusterMd5V2(const char*, int) { return AnswerNotBuilt(7); }
int KvmDiskRpcServer::HandleReadMutiMappedClusterMd5sV2(const char*, int) { return AnswerNotBuilt(14); }
int KvmDiskRpcServer::HandleReadMutiMappedClustersV2(const char*, int) { return AnswerNotBuilt(8); }
int KvmDiskRpcServer::HandleReadOneClusterIndexItem(const char*, int) { return AnswerNotBuilt(44); }
int KvmDiskRpcServer::HandleReadMutiClustersIndexItems(const char*, int) { return AnswerNotBuilt(8); }
int KvmDiskRpcServer::HandleReadOneDiffClusterIndexItem(const char*, int) { return AnswerNotBuilt(46); }
int KvmDiskRpcServer::HandleReadMutiDiffClustersIndexItems(const char*, int) { return AnswerNotBuilt(8); }
int KvmDiskRpcServer::HandleReadMutiMappedClustersV3(const char*, int) { return AnswerNotBuilt(49); }

// ---- recovery writes ----
int KvmDiskRpcServer::HandleWriteHeader(const char*, int) { return AnswerNotBuilt(19); }
int KvmDiskRpcServer::HandleWriteL1Table(const char*, int) { return AnswerNotBuilt(20); }
int KvmDiskRpcServer::HandleWriteOneL2Table(const char*, int) { return AnswerNotBuilt(21); }
int KvmDiskRpcServer::HandleWriteMutiL2Tables(const char*, int) { return AnswerNotBuilt(22); }
int KvmDiskRpcServer::HandleWriteRefcountTable(const char*, int) { return AnswerNotBuilt(23); }
int KvmDiskRpcServer::HandleWriteOneRefcountBlock(const char*, int) { return AnswerNotBuilt(24); }
int KvmDiskRpcServer::HandleWriteMutiRefcountBlocks(const char*, int) { return AnswerNotBuilt(25); }
int KvmDiskRpcServer::HandleWriteRawData(const char*, int) { return AnswerNotBuilt(26); }
int KvmDiskRpcServer::HandleWriteMutiRawData(const char*, int) { return AnswerNotBuilt(27); }
int KvmDiskRpcServer::HandleWriteOneZeroCluster(const char*, int) { return AnswerNotBuilt(28); }
int KvmDiskRpcServer::HandleWriteMutiZeroClusters(const char*, int) { return 0; }

// ---- service requests ----
int KvmDiskRpcServer::HandleChangeLvSize(const char*, int) { return AnswerNotBuilt(30); }
int KvmDiskRpcServer::HandleGetFileSize(const char*, int) { return AnswerNotBuilt(31); }
int KvmDiskRpcServer::HandleLunMap(const char*, int) { return AnswerNotBuilt(33); }
int KvmDiskRpcServer::HandleLunUnmap(const char*, int) { return AnswerNotBuilt(34); }
int KvmDiskRpcServer::HandleGetDiskExtraMetaInfo(const char*, int) { return AnswerNotBuilt(50); }
