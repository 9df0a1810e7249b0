/*
 * Routes each private request through its table row: the code is looked up, the initialised state
 * is checked, and Serve takes the row with the body on to its handler. The handlers here are the
 * ones that need nothing from the body.
 */
#include "kvm_virt_net/kvm_virt_rpc_server.h"

#include "zv_common/zv_log.h"

namespace {
const int kUnassigned = 25;
const int kNotInitialized = 2;
const int kNotSupported = 3146;
}  // namespace

KvmVirtRpcServer::KvmVirtRpcServer() : remote_deadline_seconds_(300) {}

KvmVirtRpcServer::~KvmVirtRpcServer() {}

void KvmVirtRpcServer::Destroy() {
    // The result is dropped, so the base is destroyed even when this returns 2.
    HandleDisconVirt();
    ZvBaseRpcServer::Destroy();
}

int KvmVirtRpcServer::HandleRpcPrivatePacket(int opcode, const char* body, int length) {
    // The lookup precedes the state check, so before Init code 50 gives 25 while code 29 gives 2.
    const Row* row = Request(opcode);
    if (row == nullptr) {
        return kUnassigned;
    }
    if (!initialized_ && opcode != KVM_VIRT_RPC_AUTH && opcode != KVM_VIRT_RPC_DISCONNECT) {
        zv_log::Line(ZV_LOG_ERROR, kNotInitialized, kLogSource, __LINE__, row->name,
                     "virt rpc server object not initialize error");
        return kNotInitialized;
    }
    return Serve(*row, body, length);
}

int KvmVirtRpcServer::HandleVirtAuth(const ZvRpcBody&) { return Answer(0); }

int KvmVirtRpcServer::HandleDisconVirt() { return initialized_ ? 0 : kNotInitialized; }

int KvmVirtRpcServer::HandleDisconVirtRequest(const ZvRpcBody&) { return HandleDisconVirt(); }

int KvmVirtRpcServer::HandleAnswerOnly(const ZvRpcBody&) { return Answer(0); }

int KvmVirtRpcServer::HandleNotSupported(const ZvRpcBody&) { return Answer(kNotSupported); }
