#include "zv_work/zv_rpc_work_thread.h"

#include <malloc.h>

#include <unistd.h>

#include "zv_common/zv_log.h"
#include "zv_common/zv_mutex.h"

namespace {
const int kSocketTimeout = 300;

// One trim at a time. The first trim of a process whose allocator is not glibc's own (the
// sanitizers, a preloaded allocator) sets up glibc's heap: a second thread arriving meanwhile
// walks it half built and crashes the process.
void ReleaseFreedHeap() {
    static ZvMutex trim_mutex;
    trim_mutex.Lock();
    malloc_trim(0);
    trim_mutex.Unlock();
}
}  // namespace

ZvRpcWorkThread::ZvRpcWorkThread(ZvBaseRpcServer* server, const char* log_source)
    : log_close_after_failed_handshake_(false), server_(server), log_source_(log_source) {}

ZvRpcWorkThread::~ZvRpcWorkThread() {}

int ZvRpcWorkThread::Init(ZvWorkThreadManager* manager, int fd) {
    if (manager == nullptr || fd < 1) {
        if (fd >= 1) {
            close(fd);
        }
        return 4;
    }
    if (network_.Init(fd, ZvNetwork::ZV_SOCKET_PLAIN) < 0) {
        close(fd);
        zv_log::Line(ZV_LOG_ERROR, 1, log_source_, __LINE__, "Init", "initialize network connection error");
        return 1;
    }
    network_.SetRecvTimeout(kSocketTimeout);
    int ret = server_->Init(&network_);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, 81, log_source_, __LINE__, "Init", "Initialize rpc server error");
        network_.Destroy();
        return ret;
    }
    InitWorkThread(manager);
    return 0;
}

bool ZvRpcWorkThread::Run() {
    int fd = network_.GetSocket();
    PrepareHandshake();
    // A failed handshake (a TLS set-up that did not complete among them) ends the connection:
    // requests are never read from a stream in an unknown state.
    int ret = server_->RpcServerHandshake();
    bool served = ret == 0;
    if (!served) {
        zv_log::Line(ZV_LOG_ERROR, ret, log_source_, __LINE__, "Run", "handshake error");
    } else {
        server_->WaitAndHandleRequest();
    }
    if (served || log_close_after_failed_handshake_) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "connection close, fd: %s", fd);
    }
    server_->Destroy();
    // What the connection's answers and bodies took goes back to the system, not to a heap
    // that only a later burst would reuse.
    ReleaseFreedHeap();
    MarkFinished();  // the last touch of this object: the clear thread may delete it now
    return served;
}

int ZvRpcWorkThread::Destroy() {
    network_.Destroy();
    work_thread_manager_ = nullptr;
    return 0;
}
