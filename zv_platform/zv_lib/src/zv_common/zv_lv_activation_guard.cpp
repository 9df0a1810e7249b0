/*
 * Opens and closes logical volumes for several holders, activating a volume on demand and
 * deactivating it after its last use here. Open takes the volume's lock, lets Decide bring up the
 * device node, then opens the device and records the descriptor in g_held. Close takes the same
 * lock, drops one descriptor and, after the last one, gives back an activation this process made.
 * The policy supplies the activation calls, hooks, waits and lock folder, so callers vary the
 * behaviour without changing the sequence.
 */
#include "zv_common/zv_lv_activation_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

const int kNodeMissing = 95;
// Returned when the wait for the lock within this process times out.
const int kLockBusy = 1;

bool BadPath(const std::string& path) { return path.empty() || path[0] == '-'; }

// The activations this process holds, by volume path: each holder's descriptor of the device,
// and whether the first of them activated the volume.
struct Held {
    std::vector<int> fds;
    bool own = false;
};
// Guards the map only, for short lookups and updates; it is not held while a volume is activated
// or deactivated.
std::mutex g_held_mutex;
std::map<std::string, Held> g_held;

// The lock of a volume path within this process, for policies without a lock folder.
std::mutex g_path_mutex;
std::condition_variable g_path_freed;
std::set<std::string> g_locked_paths;

// Waits up to timeout_s for the path to become free, then claims it. The predicate is checked
// first, so a free path is taken without waiting, and spurious wakeups do no harm.
bool LockInProcess(const std::string& path, int timeout_s) {
    std::unique_lock<std::mutex> lock(g_path_mutex);
    if (!g_path_freed.wait_for(lock, std::chrono::seconds(timeout_s),
                               [&path] { return g_locked_paths.count(path) == 0; })) {
        return false;
    }
    g_locked_paths.insert(path);
    return true;
}

void UnlockInProcess(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        g_locked_paths.erase(path);
    }
    // Waiters for different paths share one condition variable, so all are woken; waking a single
    // one could pick a thread whose path is still locked.
    g_path_freed.notify_all();
}

// The volume's lock for one open or close: the policy's lock file, or this process's own.
class ZvLvVolumeLock {
public:
    ZvLvVolumeLock(const ZvLvActivationGuard& guard, const ZvLvActivationPolicy& policy, const std::string& path)
        : path_(path), in_process_(policy.lock_dir.empty()) {
        if (in_process_) {
            code_ = LockInProcess(path, policy.lock_timeout_s) ? 0 : kLockBusy;
        } else {
            code_ = guard.Lock(path, &fd_, policy.lock_timeout_s);
        }
    }
    // Releases only what was obtained: a non-zero code means there is no lock to give back.
    ~ZvLvVolumeLock() {
        if (code_ != 0) {
            return;
        }
        if (in_process_) {
            UnlockInProcess(path_);
        } else {
            ZvLvActivationGuard::Unlock(fd_);
        }
    }
    // A copy would release the same lock twice.
    ZvLvVolumeLock(const ZvLvVolumeLock&) = delete;
    ZvLvVolumeLock& operator=(const ZvLvVolumeLock&) = delete;
    int Code() const { return code_; }

private:
    std::string path_;
    bool in_process_;
    int fd_ = -1;
    int code_ = 0;
};

}  // namespace

void ZvLvActivationPolicy::RefreshCache() { ZvLvmOperation::ZvUpdateLvmetadCache(); }

// A policy without these steps: WaitOnce and Close skip their null hooks, and Decide checks for
// the node just once after activating an inactive volume.
ZvLvActivationPolicy ZvLvActivationPolicy::Unrefreshed() {
    ZvLvActivationPolicy p;
    p.on_node_wait = nullptr;
    p.after_close = nullptr;
    p.wait_after_activation = false;
    return p;
}

// Only deactivate and status get defaults. There is none for activate, and Open returns 4 without
// it.
ZvLvActivationGuard::ZvLvActivationGuard(ZvLvActivationPolicy policy) : policy_(std::move(policy)) {
    if (!policy_.deactivate) {
        policy_.deactivate = &ZvLvmOperation::ZvDeActiveLV;
    }
    if (!policy_.status) {
        policy_.status = &ZvLvmOperation::CheckLvmOpenTimesAndStatus;
    }
}

// The folder and the base name are joined as they are, so lock_dir has to end in "/": "/run/lv/"
// with "/dev/vg0/data" gives "/run/lv/data".
std::string ZvLvActivationGuard::LockPath(const std::string& lv_path) const {
    return policy_.lock_dir + ZvUtil::BaseName(lv_path);
}

bool ZvLvActivationGuard::NodeExists(const std::string& path) const { return ZvFile::FileExist(path) == 0; }

// One pause between two looks at the node: first the hook, then the sleep. A node_wait_ms of 200
// becomes 200000 microseconds; zero or less means no sleep.
void ZvLvActivationGuard::WaitOnce() const {
    if (policy_.on_node_wait) {
        policy_.on_node_wait();
    }
    if (policy_.node_wait_ms > 0) {
        usleep(static_cast<useconds_t>(policy_.node_wait_ms) * 1000u);
    }
}

// Takes the exclusive file lock and hands the descriptor to the caller, who passes it to Unlock.
// Returns 4 for unusable arguments; on a failed open or lock *fd is -1 and nothing stays open.
int ZvLvActivationGuard::Lock(const std::string& lv_path, int* fd, int timeout_s) const {
    if (BadPath(lv_path) || fd == nullptr || policy_.lock_dir.empty()) {
        return 4;
    }
    if (ZvFile::FileExist(policy_.lock_dir) != 0 && ZvFile::CreateDir(policy_.lock_dir, 0755) == 0) {
        chmod(policy_.lock_dir.c_str(), 0755);  // exactly, whatever the umask
    }
    const std::string path = LockPath(lv_path);
    *fd = ZvFile::OpenFile(path, ZvFile::ZV_FILE_OPEN_CREATE_RDWR, 0644);
    if (!ZvFile::FileHandleCheck(*fd)) {
        int code = ZvError::ParseSystemErrno(errno);
        ZV_LOG_FROM(policy_.log_source, ZV_LOG_ERROR, code, "open lock file error, path: %s", path);
        *fd = -1;
        return code;
    }
    int ret = ZvFile::LockFile(*fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, timeout_s);
    if (ret != 0) {
        ZV_LOG_FROM(policy_.log_source, ZV_LOG_ERROR, ret, "lock file error, path: %s", path);
        ZvFile::CloseFile(*fd, false);
        *fd = -1;
        return ret;
    }
    return 0;
}

int ZvLvActivationGuard::Unlock(int fd) {
    if (fd > 0) {
        ZvFile::UnlockFile(fd);
        ZvFile::CloseFile(fd, false);
    }
    return 0;
}

// Brings the device node into being according to the volume's status. *activated is set only where
// the volume was found inactive, which later tells Open and Close whether the activation is theirs
// to undo.
int ZvLvActivationGuard::Decide(const std::string& lv_path, bool* activated) {
    // Under this policy an existing node ends the decision without a status query.
    if (policy_.present_node_is_enough && NodeExists(lv_path)) {
        return 0;
    }
    if (policy_.before_open_status) {
        policy_.before_open_status();
    }
    int open_count = 0;
    bool active = false;
    int ret = policy_.status(lv_path, &open_count, &active);
    if (ret != 0) {
        zv_log::Line(ZV_LOG_ERROR, ret, policy_.log_source, __LINE__, policy_.open_name,
                     "check lvm open times and active status");
        return ret;
    }
    if (active && open_count > 0) {
        if (NodeExists(lv_path)) {
            return 0;
        }
        // Somebody has the volume open, so it is not deactivated; activating again is the only
        // attempt to get the node back.
        int result = policy_.activate(lv_path);
        if (NodeExists(lv_path)) {
            return policy_.activation_result_counts ? result : 0;
        }
        zv_log::Line(ZV_LOG_ERROR, result, policy_.log_source, __LINE__, policy_.open_name,
                     "already do active, but file not exist, path: %s", lv_path);
        return kNodeMissing;
    }
    if (active && open_count == 0) {
        // With node_attempts at 3 the node is looked for up to three times, with a pause after
        // each miss, before the volume is cycled.
        for (int i = 0; i < policy_.node_attempts; ++i) {
            if (NodeExists(lv_path)) {
                return 0;
            }
            zv_log::Line(ZV_LOG_WARN, kNodeMissing, policy_.log_source, __LINE__, policy_.open_name,
                         "lv is active, but file not exist, path: %s, wait one second, and try again",
                         lv_path);
            WaitOnce();
        }
        // Possible here because the open count was 0. Both results are ignored and the node alone
        // decides. *activated stays false: the volume was active before, so Close will leave it
        // active.
        policy_.deactivate(lv_path);
        policy_.activate(lv_path);
        if (NodeExists(lv_path)) {
            return 0;
        }
        zv_log::Line(ZV_LOG_ERROR, kNodeMissing, policy_.log_source, __LINE__, policy_.open_name,
                     "already do deactive and active, but file stil not exist, path: %s", lv_path);
        return kNodeMissing;
    }
    // The flag is set before the activation is tried, so that Open also cleans up when the call
    // fails or no node appears.
    if (!active) {
        *activated = true;
        int result = policy_.activate(lv_path);
        for (int i = 0; policy_.wait_after_activation && i < policy_.node_attempts && !NodeExists(lv_path); ++i) {
            zv_log::Line(ZV_LOG_ERROR, result, policy_.log_source, __LINE__, policy_.open_name,
                         "already do active, but file not exist, path: %s, wait a monment", lv_path);
            WaitOnce();
        }
        if (!NodeExists(lv_path)) {
            if (policy_.wait_after_activation) {
                zv_log::Line(ZV_LOG_ERROR, kNodeMissing, policy_.log_source, __LINE__, policy_.open_name,
                             "already do deactive and active, but file stil not exist, path: %s", lv_path);
            } else {
                zv_log::Line(ZV_LOG_ERROR, result, policy_.log_source, __LINE__, policy_.open_name,
                             "already do active, but file not exist, path: %s", lv_path);
            }
            return kNodeMissing;
        }
        return policy_.activation_result_counts ? result : 0;
    }
    return 0;  // active with a negative open count: left as it is
}

// Undoes an activation after a failed Open. The status is read afresh, and the volume is left
// alone if it is not active or has been opened by someone meanwhile.
void ZvLvActivationGuard::GiveBackFailed(const std::string& lv_path) {
    int open_count = 0;
    bool active = false;
    if (policy_.status(lv_path, &open_count, &active) == 0 && active && open_count == 0) {
        policy_.deactivate(lv_path);
        if (policy_.after_deactivate) {
            policy_.after_deactivate();
        }
    }
}

// Returns 0 with a new descriptor registered for the path, so each successful Open needs its own
// Close. Returns 4 for a bad path or a missing activate call, otherwise the code of the step that
// failed.
int ZvLvActivationGuard::Open(const std::string& lv_path) {
    if (BadPath(lv_path) || !policy_.activate) {
        return 4;
    }
    ZvLvVolumeLock lock(*this, policy_, lv_path);
    if (lock.Code() != 0) {
        zv_log::Line(ZV_LOG_ERROR, lock.Code(), policy_.log_source, __LINE__, policy_.open_name,
                     "lock lv status lockfile error, lv_path: %s", lv_path);
        return lock.Code();
    }
    // The registry mutex is released before Decide, so a slow activation does not block the
    // bookkeeping of other volumes.
    bool held;
    {
        std::lock_guard<std::mutex> registry(g_held_mutex);
        auto it = g_held.find(lv_path);
        held = it != g_held.end() && !it->second.fds.empty();
    }
    // A volume held here is active and open already; only a node that went is decided again.
    bool activated = false;
    int ret = held && NodeExists(lv_path) ? 0 : Decide(lv_path, &activated);
    int fd = -1;
    // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise hold
    // the device open after Close.
    if (ret == 0) {
        // The holder's own open of the device: from here on the volume counts as in use.
        fd = open(lv_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // ENOENT means the node vanished after the check, so it is reported with the same code
            // as a node that never appeared.
            ret = errno == ENOENT ? kNodeMissing : ZvError::ParseSystemErrno(errno);
            zv_log::Line(ZV_LOG_ERROR, ret, policy_.log_source, __LINE__, policy_.open_name,
                         "open lv device error, path: %s", lv_path);
        }
    }
    if (ret != 0) {
        if (activated) {
            GiveBackFailed(lv_path);
        }
        return ret;
    }
    std::lock_guard<std::mutex> registry(g_held_mutex);
    Held& entry = g_held[lv_path];
    // Only the first holder decides ownership. If it activated the volume, a second Open arrives
    // with activated false, and own must stay true for the last Close to deactivate.
    if (entry.fds.empty()) {
        entry.own = activated;
    }
    entry.fds.push_back(fd);
    return 0;
}

// Ends one holder's use. A path with no holder here goes through the status check and hooks too,
// but own stays false, so it is never deactivated.
int ZvLvActivationGuard::Close(const std::string& lv_path) {
    if (BadPath(lv_path)) {
        return 4;
    }
    ZvLvVolumeLock lock(*this, policy_, lv_path);
    if (lock.Code() != 0) {
        zv_log::Line(ZV_LOG_ERROR, lock.Code(), policy_.log_source, __LINE__, policy_.close_name,
                     "lock lv lockfile error, lv-path: %s", lv_path);
        return lock.Code();
    }
    bool own = false;
    {
        std::lock_guard<std::mutex> registry(g_held_mutex);
        auto it = g_held.find(lv_path);
        if (it != g_held.end() && !it->second.fds.empty()) {
            // Closed before the status is read, because this process's own descriptor would
            // otherwise count as a use and keep the open count above 0.
            close(it->second.fds.back());
            it->second.fds.pop_back();
            if (!it->second.fds.empty()) {
                return 0;  // another holder here still uses the volume
            }
            own = it->second.own;
            g_held.erase(it);
        }
    }
    if (policy_.before_close_status) {
        policy_.before_close_status();
    }
    int open_count = 0;
    bool active = false;
    int result = policy_.status(lv_path, &open_count, &active);
    if (result != 0) {
        zv_log::Line(ZV_LOG_ERROR, result, policy_.log_source, __LINE__, policy_.close_name,
                     "check lvm open times and active status");
        return result;
    }
    // Only an activation this process made is given back.
    if (own && active && open_count == 0) {
        // Reached only with an open count of 0, so a volume still opened by another process stays
        // active even if this one activated it.
        policy_.deactivate(lv_path);
        if (policy_.after_deactivate) {
            policy_.after_deactivate();
        }
    }
    if (policy_.after_close) {
        policy_.after_close();
    }
    return 0;
}
