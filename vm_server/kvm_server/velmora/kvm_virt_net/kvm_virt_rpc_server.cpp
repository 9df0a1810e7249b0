#include "kvm_virt_net/kvm_virt_rpc_server.h"

#include "zv_common/zv_log.h"

namespace {
const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server";
const int kUnassigned = 25;
const int kNotInitialized = 2;
const int kNotSupported = 3146;
}  // namespace

KvmVirtRpcServer::KvmVirtRpcServer() : remote_deadline_seconds_(300) {}

KvmVirtRpcServer::~KvmVirtRpcServer() {}

void KvmVirtRpcServer::Destroy() {
    HandleDisconVirt();
    ZvBaseRpcServer::Destroy();
}

int KvmVirtRpcServer::HandleRpcPrivatePacket(int opcode, const char* body, int length) {
    const Row* row = FindRow(RequestTable(), opcode);
    if (row == nullptr) {
        return kUnassigned;
    }
    if (!initialized_ && opcode != KVM_VIRT_RPC_AUTH && opcode != KVM_VIRT_RPC_DISCONNECT) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "virt rpc server object not initialize error",
                                          kNotInitialized, LOG_SOURCE, __LINE__, row->decl.name);
        return kNotInitialized;
    }
    return CallRow(*row, body, length);
}

uint64_t KvmVirtRpcServer::PrivateBodyLimit(int opcode) {
    const Row* row = FindRow(RequestTable(), opcode);
    // A body that is not read, or the body of a code no request has, is never held.
    if (row == nullptr || row->decl.body.kind == ZvRpcBodyKind::kNone || row->decl.body.kind == ZvRpcBodyKind::kUnread) {
        return 0;
    }
    return ZV_RPC_MAX_BODY_LEN;
}

int KvmVirtRpcServer::HandleVirtAuth(const ZvRpcRequest& request) { return SendResult(request.Decl(), 0); }

int KvmVirtRpcServer::HandleDisconVirt() { return initialized_ ? 0 : kNotInitialized; }

int KvmVirtRpcServer::HandleDisconVirtRequest(const ZvRpcRequest&) { return HandleDisconVirt(); }

int KvmVirtRpcServer::HandleAnswerOnly(const ZvRpcRequest& request) { return SendResult(request.Decl(), 0); }

int KvmVirtRpcServer::HandleNotSupported(const ZvRpcRequest& request) {
    return SendResult(request.Decl(), kNotSupported);
}
