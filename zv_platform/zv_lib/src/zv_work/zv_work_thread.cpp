/*
 * Keeps worker threads registered by uuid, passes reply packets between threads, and reaps workers
 * once they finish. One map leads from task uuid to thread uuid and a second from thread uuid to
 * the object, each under its own mutex, so a lookup by task takes two steps. A registered worker
 * belongs to the manager, which stops, joins and deletes it. The clear thread sweeps the registry
 * periodically for workers whose destroy flag is set. A worker has to pass through InitWorkThread
 * before it is registered, because it is constructed with that flag already set.
 */
#include "zv_work/zv_work_thread.h"

#include <cstdlib>
#include <vector>

#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

// The value of key in a map guarded by mutex, or missing when the key is not there.
template <typename Value>
int FindUnderLock(ZvMutex* mutex, const std::map<std::string, Value>& map, const std::string& key, int missing,
                  Value* out) {
    // The value is copied out while the mutex is held, so the caller needs no lock to use it; when
    // the key is missing, out is left untouched.
    mutex->Lock();
    auto it = map.find(key);
    if (it == map.end()) {
        mutex->Unlock();
        return missing;
    }
    *out = it->second;
    mutex->Unlock();
    return 0;
}

}  // namespace

ZvWorkThreadManager g_work_thread_manager;

ZvWorkThread::ZvWorkThread()
    : destroy_flag_(true), work_thread_manager_(nullptr), client_connection_(nullptr), first_packet_(nullptr),
      first_packet_len_(0), opcode_level_(0), opcode_type_(0), opcode_(0), message_mode_type_(0), source_type_(0),
      aux_value_2_(0), op_id_(0) {}

// Answers that were pushed but not popped, such as one arriving after PopPacket gave up, are still
// owned by the queue and are freed here.
ZvWorkThread::~ZvWorkThread() {
    work_thread_manager_ = nullptr;
    free(first_packet_);
    first_packet_ = nullptr;
    reply_mutex_.Lock();
    for (auto& item : reply_queue_) {
        free(item.data);
    }
    reply_queue_.clear();
    reply_mutex_.Unlock();
}

void ZvWorkThread::InitWorkThread(ZvWorkThreadManager* manager) {
    work_thread_manager_ = manager;
    thread_uuid_ = ZvUtil::GenerateUuidString();
    // Cleared last, with release order, so a thread that reads false with acquire order also sees
    // the manager and uuid set above.
    destroy_flag_.store(false, std::memory_order_release);
}

// On success the queue owns data, which must come from malloc or calloc because it is later
// released with free. On 4 the caller still owns it.
int ZvWorkThread::PushPacket(char* data, int length) {
    if (data == nullptr || length < 1) {
        return 4;
    }
    reply_mutex_.Lock();
    reply_queue_.push_back(_ZV_SEND_ITEM{data, length});
    reply_cond_.Signal();
    reply_mutex_.Unlock();
    return 0;
}

// Hands the oldest packet to the caller, who must free it. Returns 66 when nothing came within the
// timeout, leaving both outputs unchanged.
int ZvWorkThread::PopPacket(char** data, int* length, int timeout) {
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    reply_mutex_.Lock();
    if (reply_queue_.empty()) {
        reply_cond_.TimedWait(reply_mutex_, timeout, 0);
    }
    // Tested again because the wait also ends on timeout, and front() on an empty deque or list is
    // undefined.
    if (reply_queue_.empty()) {
        reply_mutex_.Unlock();
        return 66;
    }
    *data = reply_queue_.front().data;
    *length = reply_queue_.front().length;
    reply_queue_.pop_front();
    reply_mutex_.Unlock();
    return 0;
}

void ZvWorkThread::SetTaskUuid(const std::string& uuid) { task_uuid_ = uuid; }

std::string ZvWorkThread::GetTaskUuid() { return task_uuid_; }

// Queued replies stay until the destructor. Clearing the pointer here makes the destructor's
// second free a harmless free of null.
int ZvWorkThread::Destroy() {
    work_thread_manager_ = nullptr;
    free(first_packet_);
    first_packet_ = nullptr;
    first_packet_len_ = 0;
    return 0;
}

ZvWorkThreadManager::ZvWorkThreadManager() {}

// Joins and deletes no worker: Destroy has to be called for that while the workers can still be
// stopped.
ZvWorkThreadManager::~ZvWorkThreadManager() {}

int ZvWorkThreadManager::AddMapThreadUuidToThreadObj(const std::string& thread_uuid, ZvWorkThread* thread) {
    if (thread_uuid.empty() || thread == nullptr) {
        return 4;
    }
    thread_map_mutex_.Lock();
    auto it = thread_map_.find(thread_uuid);
    // An entry holding a null pointer counts as vacant and is overwritten; a live one is kept and
    // the call returns 37, leaving the new thread with the caller.
    if (it != thread_map_.end() && it->second != nullptr) {
        thread_map_mutex_.Unlock();
        return 37;
    }
    thread_map_[thread_uuid] = thread;
    thread_map_mutex_.Unlock();
    return 0;
}

int ZvWorkThreadManager::AddMapTaskUuidToThreadUuid(const std::string& task_uuid, const std::string& thread_uuid) {
    if (task_uuid.empty() || thread_uuid.empty()) {
        return 4;
    }
    task_map_mutex_.Lock();
    // The first mapping of a task wins: a second thread claiming the same task gets 38 and must
    // wait for the entry to be deleted.
    if (task_map_.count(task_uuid) != 0) {
        task_map_mutex_.Unlock();
        return 38;
    }
    task_map_[task_uuid] = thread_uuid;
    task_map_mutex_.Unlock();
    return 0;
}

int ZvWorkThreadManager::QueryThreadObjFromThreadUuid(const std::string& thread_uuid, ZvWorkThread** thread) {
    if (thread_uuid.empty() || thread == nullptr) {
        return 4;
    }
    return FindUnderLock(&thread_map_mutex_, thread_map_, thread_uuid, 35, thread);
}

int ZvWorkThreadManager::QueryThreadUuidFromTaskUuid(const std::string& task_uuid, std::string* thread_uuid) {
    if (task_uuid.empty() || thread_uuid == nullptr) {
        return 4;
    }
    return FindUnderLock(&task_map_mutex_, task_map_, task_uuid, 36, thread_uuid);
}

// The two mutexes are taken one after the other and not nested. The result tells which step
// failed: 36 for an unknown task, 35 for a task whose thread is already gone.
int ZvWorkThreadManager::QueryThreadObjFromTaskUuid(const std::string& task_uuid, ZvWorkThread** thread) {
    if (task_uuid.empty() || thread == nullptr) {
        return 4;
    }
    std::string thread_uuid;
    int result = QueryThreadUuidFromTaskUuid(task_uuid, &thread_uuid);
    if (result != 0) {
        return result;
    }
    return QueryThreadObjFromThreadUuid(thread_uuid, thread);
}

// Blocks until the thread has ended, so a worker must not call it on its own uuid.
int ZvWorkThreadManager::DelThreadObjByThreadUuid(const std::string& thread_uuid) {
    if (thread_uuid.empty()) {
        return 4;
    }
    thread_map_mutex_.Lock();
    auto it = thread_map_.find(thread_uuid);
    if (it == thread_map_.end()) {
        thread_map_mutex_.Unlock();
        return 35;
    }
    ZvWorkThread* thread = it->second;
    // Erasing under the lock makes this caller the sole deleter: a second call with the same uuid
    // finds nothing and returns 35. Joining after the unlock keeps other lookups from waiting on
    // the dying thread.
    thread_map_.erase(it);
    thread_map_mutex_.Unlock();
    if (thread != nullptr) {
        thread->Exit();
        thread->Join();
        thread->Destroy();
        delete thread;
    }
    return 0;
}

// Returns 0 even if the task or its thread is unknown; the mapping goes last, since it is needed
// to find the thread.
int ZvWorkThreadManager::DelThreadObjByTaskUuid(const std::string& task_uuid) {
    if (task_uuid.empty()) {
        return 4;
    }
    std::string thread_uuid;
    if (QueryThreadUuidFromTaskUuid(task_uuid, &thread_uuid) == 0) {
        DelThreadObjByThreadUuid(thread_uuid);
    }
    task_map_mutex_.Lock();
    task_map_.erase(task_uuid);
    task_map_mutex_.Unlock();
    return 0;
}

int ZvWorkThreadManager::DelThreadUuidByTaskUuid(const std::string& task_uuid) {
    if (task_uuid.empty()) {
        return 4;
    }
    task_map_mutex_.Lock();
    auto it = task_map_.find(task_uuid);
    if (it == task_map_.end()) {
        task_map_mutex_.Unlock();
        return 38;
    }
    task_map_.erase(it);
    task_map_mutex_.Unlock();
    return 0;
}

// Works on a copy because the deletions below take the same mutex and erase from the map, which
// would invalidate the iterator of a direct walk.
int ZvWorkThreadManager::CheckAndDestroy() {
    thread_map_mutex_.Lock();
    std::map<std::string, ZvWorkThread*> copy = thread_map_;
    thread_map_mutex_.Unlock();
    for (auto& entry : copy) {
        if (entry.second == nullptr) {
            DelThreadObjByThreadUuid(entry.first);
            continue;
        }
        if (!entry.second->GetDestroyFlag()) {
            continue;
        }
        // Copied before the deletion below, as the object no longer exists afterwards. An empty
        // uuid means the worker had no task mapping to drop.
        std::string task_uuid = entry.second->GetTaskUuid();
        if (!task_uuid.empty()) {
            DelThreadUuidByTaskUuid(task_uuid);
        }
        DelThreadObjByThreadUuid(entry.first);
        // Logged once the thread is joined and deleted, with all its connection held.
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "thread: %s exit", ZvLogPiece(entry.first));
    }
    copy.clear();
    return 0;
}

// Empties both maps first, so new lookups fail, and then joins outside the lock, where a worker
// that still needs the map can finish.
int ZvWorkThreadManager::Destroy() {
    task_map_mutex_.Lock();
    task_map_.clear();
    task_map_mutex_.Unlock();
    std::vector<ZvWorkThread*> threads;
    thread_map_mutex_.Lock();
    for (auto& entry : thread_map_) {
        if (entry.second != nullptr) {
            threads.push_back(entry.second);
        }
    }
    thread_map_.clear();
    thread_map_mutex_.Unlock();
    for (ZvWorkThread* thread : threads) {
        thread->Exit();
        thread->Join();
        thread->Destroy();
        delete thread;
    }
    return 0;
}

// Includes finished workers that the clear thread has not yet swept.
size_t ZvWorkThreadManager::ThreadCount() {
    thread_map_mutex_.Lock();
    size_t n = thread_map_.size();
    thread_map_mutex_.Unlock();
    return n;
}

ZvWorkClearThread::ZvWorkClearThread(ZvWorkThreadManager* manager) : manager_(manager) {}

ZvWorkClearThread::~ZvWorkClearThread() {}

bool ZvWorkClearThread::Run() {
    // The exit flag is read once per round, so a stop request is noticed only after the current
    // sweep and sleep.
    while (!GetThreadExitFlag()) {
        if (manager_ != nullptr) {
            manager_->CheckAndDestroy();
        }
        ZvUtil::ZvSleep(kClearIntervalSeconds);
    }
    ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "work threads clear thread exit");
    return true;
}
