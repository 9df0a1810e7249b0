#ifndef TESTS_SUPPORT_ZV_EVENT_LOOP_H
#define TESTS_SUPPORT_ZV_EVENT_LOOP_H

#include <atomic>
#include <thread>

#include "support/zv_frame_peer.h"
#include "zv_netframwork/zv_conn_manager.h"

namespace zvtest {

// A connection manager whose wait-and-dispatch loop runs on its own thread until destruction.
class EventLoopThread {
public:
    EventLoopThread();
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    ZvConnManager* Manager() { return &manager_; }
    // Connects connection to peer (which accepts it) and registers it; the manager owns it.
    bool Attach(FramePeer* peer, ZvConnection* connection);

private:
    ZvConnManager manager_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zvtest

#endif
