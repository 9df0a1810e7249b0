// Requests whose handling is not part of this build yet: each is declared (its row answers
// (2, its code, 3146) through AnswerNotBuilt) until it is filled in.

#include "ostrand_net/kvm_disk_rpc_server.h"

int KvmDiskRpcServer::HandleChangeLvSize(const char* body, int length) { return Serve(30, body, length); }
int KvmDiskRpcServer::HandleGetFileSize(const char* body, int length) { return Serve(31, body, length); }
int KvmDiskRpcServer::HandleLunMap(const char* body, int length) { return Serve(33, body, length); }
int KvmDiskRpcServer::HandleLunUnmap(const char* body, int length) { return Serve(34, body, length); }
int KvmDiskRpcServer::HandleGetDiskExtraMetaInfo(const char* body, int length) { return Serve(50, body, length); }
