#include "ostrand_net/ostrand_work_thread.h"

#include <malloc.h>
#include <unistd.h>

#include <string>

#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {
const char* const LOG_SOURCE = "ostrand_net/ostrand_work_thread";
const int kSocketTimeout = 300;
const char* const kPrivateKeyPath = "/etc/backup_system/private_key.pem";
const char* const kCertificatePath = "/etc/backup_system/certificate.pem";
}  // namespace

OstrandWorkThread::OstrandWorkThread() {}

OstrandWorkThread::~OstrandWorkThread() {}

int OstrandWorkThread::Init(ZvWorkThreadManager* manager, int fd) {
    if (manager == nullptr || fd < 1) {
        if (fd >= 1) {
            close(fd);
        }
        return 4;
    }
    if (network.Init(fd, ZvNetwork::ZV_SOCKET_PLAIN) < 0) {
        close(fd);
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "initialize network connection error", 1, LOG_SOURCE,
                                          __LINE__, "Init");
        return 1;
    }
    network.SetRecvTimeout(kSocketTimeout);
    int ret = rpc_server.Init(&network);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "Initialize rpc server error", 81, LOG_SOURCE, __LINE__,
                                          "Init");
        network.Destroy();
        return ret;
    }
    InitWorkThread(manager);
    return 0;
}

bool OstrandWorkThread::Run() {
    int fd = network.GetSocket();
    rpc_server.SetSslKeyOnDemand(kPrivateKeyPath, kCertificatePath);
    // A failed handshake (a TLS set-up that did not complete among them) ends the connection:
    // requests are never read from a stream in an unknown state.
    int ret = rpc_server.RpcServerHandshake();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "handshake error", ret, LOG_SOURCE, __LINE__, "Run");
    } else {
        rpc_server.WaitAndHandleRequest();
    }
    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_DEBUG, "connection close, fd: " + std::to_string(fd), 0, "", 0, "");
    rpc_server.Destroy();
    // What the connection's answers and bodies took goes back to the system, not to a heap
    // that only a later burst would reuse.
    malloc_trim(0);
    MarkFinished();  // the last touch of this object: the clear thread may delete it now
    return true;
}

int OstrandWorkThread::Destroy() {
    network.Destroy();
    work_thread_manager_ = nullptr;
    return 0;
}
