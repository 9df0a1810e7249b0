/*
 * Runs a connection manager's dispatch loop on a thread that starts after Init and is joined
 * before Destroy, so the manager is never torn down under a running dispatch.
 */
#include "support/zv_event_loop.h"

#include <cstdint>

namespace zvtest {

EventLoopThread::EventLoopThread() {
    manager_.Init();
    thread_ = std::thread([this] {
        while (!stop_) {
            manager_.WaitAndHandleEvent(1);
        }
    });
}

EventLoopThread::~EventLoopThread() {
    stop_ = true;
    thread_.join();
    manager_.Destroy();
}

bool EventLoopThread::Attach(FramePeer* peer, ZvConnection* connection) {
    int fd = peer->ConnectClient();
    // Connecting before Accept works on one thread because the kernel completes it from the
    // backlog.
    if (fd < 0 || !peer->Accept(2000) || connection->Init(fd, &manager_) != 0) {
        return false;
    }
    connection->SetTimeout(INT64_MAX);
    return manager_.AddMapFdToConn(fd, connection, ZV_CONN_EVENT_IN) == 0;
}

}  // namespace zvtest
