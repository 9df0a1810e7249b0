// Requests whose handling is not part of this build yet: each answers (2, its error opcode,
// 3146) until it is filled in. Requests 9 to 12 and 29 are complete as they are: they have no
// answer at all.

#include "ostrand_net/kvm_disk_rpc_server.h"

// ---- reads of cluster data, digests, used bits and index items ----


// ---- service requests ----
int KvmDiskRpcServer::HandleChangeLvSize(const char*, int) { return AnswerNotBuilt(30); }
int KvmDiskRpcServer::HandleGetFileSize(const char*, int) { return AnswerNotBuilt(31); }
int KvmDiskRpcServer::HandleLunMap(const char*, int) { return AnswerNotBuilt(33); }
int KvmDiskRpcServer::HandleLunUnmap(const char*, int) { return AnswerNotBuilt(34); }
int KvmDiskRpcServer::HandleGetDiskExtraMetaInfo(const char*, int) { return AnswerNotBuilt(50); }
