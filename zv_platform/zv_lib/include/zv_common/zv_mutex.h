#ifndef ZV_COMMON_ZV_MUTEX_H
#define ZV_COMMON_ZV_MUTEX_H

#include <pthread.h>

// A plain, non-recursive mutex. Callers pair Lock and Unlock on every path.
class ZvMutex {
public:
    ZvMutex();
    ~ZvMutex();
    ZvMutex(const ZvMutex&) = delete;
    ZvMutex& operator=(const ZvMutex&) = delete;

    bool Lock();
    bool TryLock();
    bool Unlock();

    pthread_mutex_t* Native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

#endif
