/*
 * Holds one pthread mutex per object; failed calls return false, which for TryLock includes a
 * mutex already held.
 */
#include "zv_common/zv_mutex.h"

ZvMutex::ZvMutex() { pthread_mutex_init(&mutex_, nullptr); }

ZvMutex::~ZvMutex() { pthread_mutex_destroy(&mutex_); }

bool ZvMutex::Lock() { return pthread_mutex_lock(&mutex_) == 0; }

bool ZvMutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

bool ZvMutex::Unlock() { return pthread_mutex_unlock(&mutex_) == 0; }
