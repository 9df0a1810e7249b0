#ifndef ZV_STORAGE_ZV_CEPH_SHUTDOWN_THREAD_H
#define ZV_STORAGE_ZV_CEPH_SHUTDOWN_THREAD_H

#include <sys/types.h>

#include <deque>
#include <thread>

#include "zv_common/zv_cond.h"
#include "zv_common/zv_mutex.h"

class ZvCephController;

// Shuts released cluster connections down on a thread of its own, so that the last release
// (and the answer that waits for it) does not wait for the client library's shutdown. A posted
// connection is out of the cache already: an open of its key meanwhile connects afresh.
// The thread runs only while there is something to shut down; Stop, also run at process exit,
// waits until every posted connection is shut down.
class ZvCephShutdownThread {
public:
    static ZvCephShutdownThread* Global();

    // Flushes, shuts down and deletes the controller (ZvCephHashController::ShutDown) on the
    // thread; on the caller's thread when the thread cannot be started.
    void Post(ZvCephController* controller);
    // Returns once everything posted before is shut down.
    void Drain();
    // Drain, and the thread joined; a later post starts another.
    void Stop();

private:
    ZvCephShutdownThread() {}
    ~ZvCephShutdownThread() {}
    void Run();

    ZvMutex mutex_;
    ZvCond done_;
    std::deque<ZvCephController*> queue_;
    bool running_ = false;
    bool exit_hook_ = false;
    std::thread thread_;
    pid_t thread_pid_ = 0;
};

#endif
