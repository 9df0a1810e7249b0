#ifndef ZV_COMMON_ZV_COND_H
#define ZV_COMMON_ZV_COND_H

#include <pthread.h>

#include "zv_common/zv_mutex.h"

// A condition variable; timed waits measure against the real-time clock.
// Wake-ups may be spurious: callers test their own condition again.
class ZvCond {
public:
    ZvCond();
    ~ZvCond();
    ZvCond(const ZvCond&) = delete;
    ZvCond& operator=(const ZvCond&) = delete;

    bool Wait(ZvMutex& mutex);
    // True when woken before now + seconds + milliseconds; false on time-out or error.
    bool TimedWait(ZvMutex& mutex, int seconds, int milliseconds);
    bool Signal();
    bool Broadcast();

private:
    pthread_cond_t cond_;
};

#endif
