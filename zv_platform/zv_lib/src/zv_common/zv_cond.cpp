/*
 * Wraps a POSIX condition variable for use with ZvMutex. The caller must hold the mutex when
 * waiting and test its condition again after waking, since wake-ups can be spurious.
 */
#include "zv_common/zv_cond.h"

#include <time.h>

ZvCond::ZvCond() { pthread_cond_init(&cond_, nullptr); }

ZvCond::~ZvCond() { pthread_cond_destroy(&cond_); }

bool ZvCond::Wait(ZvMutex& mutex) { return pthread_cond_wait(&cond_, mutex.Native()) == 0; }

bool ZvCond::TimedWait(ZvMutex& mutex, int seconds, int milliseconds) {
    struct timespec deadline;
    // The default condition attributes measure deadlines on this clock.
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        return false;
    }
    long long sec = static_cast<long long>(deadline.tv_sec) + seconds;
    long long nsec = static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(milliseconds) * 1000000LL;
    // Carries whole seconds: 900 ms plus 250 ms becomes one second and 150 ms.
    sec += nsec / 1000000000LL;
    nsec %= 1000000000LL;
    // A negative millisecond argument can leave a negative remainder, which pthread_cond_timedwait
    // would reject.
    if (nsec < 0) {
        nsec += 1000000000LL;
        sec -= 1;
    }
    deadline.tv_sec = static_cast<time_t>(sec);
    deadline.tv_nsec = static_cast<long>(nsec);
    return pthread_cond_timedwait(&cond_, mutex.Native(), &deadline) == 0;
}

bool ZvCond::Signal() { return pthread_cond_signal(&cond_) == 0; }

bool ZvCond::Broadcast() { return pthread_cond_broadcast(&cond_) == 0; }
