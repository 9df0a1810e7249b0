#ifndef ZV_COMMON_ZV_THREAD_H
#define ZV_COMMON_ZV_THREAD_H

#include <pthread.h>

#include <atomic>

// Base of every extra thread. Owner's order: construct, Start; to stop: Exit, Join, delete.
// The destructor neither joins nor cancels.
class ZvThread {
public:
    ZvThread();
    virtual ~ZvThread();

    // The body of the thread; its result is ignored.
    virtual bool Run() = 0;

    bool Start();
    static void* StartRoutine(void* object);
    bool Join();
    bool TimedJoin(int milliseconds);
    bool Detach();
    bool Cancel();
    // Sets the cooperative exit flag; stops nothing by itself.
    void Exit();
    bool GetThreadExitFlag() const;
    // Sleeps in one-second steps, at most `seconds` of them, ending early once Exit was called.
    int InternalSleep(long seconds);

protected:
    bool joinable_;
    std::atomic<bool> exit_flag_;
    pthread_t thread_id_;
    bool has_thread_;
};

#endif
