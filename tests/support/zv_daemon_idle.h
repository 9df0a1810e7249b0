#ifndef TESTS_SUPPORT_ZV_DAEMON_IDLE_H
#define TESTS_SUPPORT_ZV_DAEMON_IDLE_H

// A daemon's thread and descriptor counts at rest, and the wait for it to come back to them
// once its connections are gone.

#include <chrono>
#include <thread>

#include "support/zv_service_daemon.h"

namespace zvtest {

struct DaemonIdle {
    int threads = -1;
    int fds = -1;

    // Once every finished connection is reaped: the counts after the thread count has stopped
    // changing (threads a library starts late are counted). False when the reaping never came.
    bool Take(const ServiceDaemon& d) {
        if (!d.WaitReaped()) {
            return false;
        }
        int last = -1;
        for (int i = 0; i < 40 && d.ThreadCount() != last; ++i) {
            last = d.ThreadCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        threads = d.ThreadCount();
        fds = d.OpenFdCount();
        return true;
    }
    // Every finished connection is reaped and the daemon is back at the counts it had idle.
    bool BackTo(const ServiceDaemon& d) const {
        return d.WaitReaped() &&
               rpctest::WaitFor([&] { return d.ThreadCount() == threads && d.OpenFdCount() == fds; }, 30000);
    }
};

}  // namespace zvtest

#endif
