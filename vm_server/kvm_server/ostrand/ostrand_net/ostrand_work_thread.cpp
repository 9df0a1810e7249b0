#include "ostrand_net/ostrand_work_thread.h"

namespace {
const char* const kPrivateKeyPath = "/etc/backup_system/private_key.pem";
const char* const kCertificatePath = "/etc/backup_system/certificate.pem";
}  // namespace

// The base holds a pointer to the server before it is built; it is used only from Init on.
OstrandWorkThread::OstrandWorkThread() : ZvRpcWorkThread(&rpc_server, "ostrand_net/ostrand_work_thread") {
    log_close_after_failed_handshake_ = true;
}

OstrandWorkThread::~OstrandWorkThread() {}

void OstrandWorkThread::PrepareHandshake() { rpc_server.SetSslKeyOnDemand(kPrivateKeyPath, kCertificatePath); }
