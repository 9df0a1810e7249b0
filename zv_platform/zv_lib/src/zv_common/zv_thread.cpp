/*
 * Wraps one POSIX thread in an object whose Run method is the thread's body. Start hands the
 * object itself to StartRoutine, so it must outlive the thread. has_thread_ says whether there is
 * a thread to join, detach or cancel, and a successful Join, TimedJoin or Detach clears it. Exit
 * only sets a flag, which the running code has to look at.
 */
#include "zv_common/zv_thread.h"

#include <time.h>
#include <unistd.h>

ZvThread::ZvThread() : joinable_(true), exit_flag_(false), thread_id_(), has_thread_(false) {}

ZvThread::~ZvThread() {}

bool ZvThread::Start() {
    pthread_t id;
    if (pthread_create(&id, nullptr, &ZvThread::StartRoutine, this) != 0) {
        return false;
    }
    thread_id_ = id;
    has_thread_ = true;
    return true;
}

void* ZvThread::StartRoutine(void* object) {
    if (object == nullptr) {
        return reinterpret_cast<void*>(-1);
    }
    static_cast<ZvThread*>(object)->Run();
    return nullptr;
}

bool ZvThread::Join() {
    if (!has_thread_ || !joinable_) {
        return false;
    }
    if (pthread_join(thread_id_, nullptr) != 0) {
        return false;
    }
    has_thread_ = false;
    return true;
}

bool ZvThread::TimedJoin(int milliseconds) {
    if (!has_thread_ || !joinable_) {
        return false;
    }
    struct timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        return false;
    }
    // The deadline is absolute and tv_nsec must stay below 1000000000, so the surplus is carried:
    // 1500 ms from 10 s 700000000 ns gives 11 s 1200000000 ns, then 12 s 200000000 ns.
    long long sec = static_cast<long long>(deadline.tv_sec) + milliseconds / 1000;
    long long nsec = static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(milliseconds % 1000) * 1000000LL;
    sec += nsec / 1000000000LL;
    nsec %= 1000000000LL;
    // Only a negative wait gets here: -1500 ms from 10 s 200000000 ns leaves 9 s and -300000000
    // ns, which becomes 8 s 700000000 ns.
    if (nsec < 0) {
        nsec += 1000000000LL;
        sec -= 1;
    }
    deadline.tv_sec = static_cast<time_t>(sec);
    deadline.tv_nsec = static_cast<long>(nsec);
    if (pthread_timedjoin_np(thread_id_, nullptr, &deadline) != 0) {
        return false;
    }
    has_thread_ = false;
    return true;
}

bool ZvThread::Detach() {
    if (!has_thread_) {
        return false;
    }
    if (pthread_detach(thread_id_) != 0) {
        return false;
    }
    has_thread_ = false;
    joinable_ = false;
    return true;
}

bool ZvThread::Cancel() {
    if (!has_thread_) {
        return false;
    }
    return pthread_cancel(thread_id_) == 0;
}

void ZvThread::Exit() { exit_flag_.store(true); }

bool ZvThread::GetThreadExitFlag() const { return exit_flag_.load(); }

int ZvThread::InternalSleep(long seconds) {
    // Sleeping one second at a time lets an Exit take effect within about a second.
    for (long step = 0; !exit_flag_.load() && step < seconds; ++step) {
        sleep(1);
    }
    return 0;
}
