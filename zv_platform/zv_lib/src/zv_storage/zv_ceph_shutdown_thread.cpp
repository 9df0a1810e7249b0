#include "zv_storage/zv_ceph_shutdown_thread.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

#include "zv_storage/zv_ceph_controller.h"

namespace {

ZvMutex g_instance_mutex;
ZvCephShutdownThread* g_instance = nullptr;

// Connections still being shut down when the process ends are finished first: the client
// library's own statics go after this.
void StopAtExit() { ZvCephShutdownThread::Global()->Stop(); }

}  // namespace

ZvCephShutdownThread* ZvCephShutdownThread::Global() {
    g_instance_mutex.Lock();
    if (g_instance == nullptr) {
        // Never deleted: connections may be posted until the process ends.
        g_instance = new ZvCephShutdownThread();
    }
    ZvCephShutdownThread* instance = g_instance;
    g_instance_mutex.Unlock();
    return instance;
}

void ZvCephShutdownThread::Post(ZvCephController* controller) {
    if (controller == nullptr) {
        return;
    }
    std::thread ended;
    mutex_.Lock();
    queue_.push_back(controller);
    if (!running_) {
        // The last thread has left its loop: it only has to be joined.
        ended = std::move(thread_);
        try {
            thread_ = std::thread([this] { Run(); });
            thread_pid_ = getpid();
            running_ = true;
            if (!exit_hook_) {
                exit_hook_ = std::atexit(StopAtExit) == 0;
            }
        } catch (const std::system_error&) {
            queue_.pop_back();
        }
    }
    const bool queued = running_;
    mutex_.Unlock();
    if (ended.joinable()) {
        ended.join();
    }
    if (!queued) {
        ZvCephHashController::ShutDown(controller);
    }
}

void ZvCephShutdownThread::Drain() {
    mutex_.Lock();
    while (running_) {
        done_.Wait(mutex_);
    }
    mutex_.Unlock();
}

void ZvCephShutdownThread::Stop() {
    Drain();
    mutex_.Lock();
    std::thread thread;
    // A forked child has no thread of its parent's to join.
    if (thread_pid_ == getpid()) {
        thread = std::move(thread_);
    }
    mutex_.Unlock();
    if (thread.joinable()) {
        thread.join();
    }
}

void ZvCephShutdownThread::Run() {
    mutex_.Lock();
    while (!queue_.empty()) {
        ZvCephController* controller = queue_.front();
        queue_.pop_front();
        mutex_.Unlock();
        ZvCephHashController::ShutDown(controller);
        mutex_.Lock();
    }
    running_ = false;
    done_.Broadcast();
    mutex_.Unlock();
}
