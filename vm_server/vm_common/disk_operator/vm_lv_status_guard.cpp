/*
 * Activates an LVM volume and makes sure its device node is there, and deactivates it again once
 * nothing has it open. Open and Close take a lock file named after the volume, ask LVM for the
 * open count and the active state, act on the answer and drop the lock before returning. The lock
 * keeps the check and the change together against other users of the same lock folder; it does not
 * last while the volume is in use. The activation call, lock folder, waits and log names come from
 * the policy.
 */
#include "disk_operator/vm_lv_status_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

// Returned when the volume is active or its activation was tried, yet no device node showed up.
const int kNodeMissing = 95;

// A leading '-' would read as an option wherever the path reaches a command line.
bool BadPath(const std::string& path) { return path.empty() || path[0] == '-'; }

}  // namespace

VmLvStatusGuard::VmLvStatusGuard(VmLvStatusPolicy policy) : policy_(std::move(policy)) {}

// Folder and name are joined as they are, so lock_dir has to end in a slash: "/run/lv/" and
// "/dev/vg/data" give "/run/lv/data". Volumes of the same name in different groups share one lock.
std::string VmLvStatusGuard::LockPath(const std::string& lv_path) const {
    return policy_.lock_dir + ZvUtil::BaseName(lv_path);
}

bool VmLvStatusGuard::NodeExists(const std::string& path) const { return ZvFile::FileExist(path) == 0; }

void VmLvStatusGuard::WaitOnce() const {
    ZvLvmOperation::ZvUpdateLvmetadCache();
    if (policy_.node_wait_ms > 0) {
        usleep(static_cast<useconds_t>(policy_.node_wait_ms) * 1000u);
    }
}

// On success the caller owns *fd and must hand it to Unlock. Once opening the lock file has been
// tried, a failure leaves -1 there.
int VmLvStatusGuard::Lock(const std::string& lv_path, int* fd, int timeout_s) const {
    if (BadPath(lv_path) || fd == nullptr || policy_.lock_dir.empty()) {
        return 4;
    }
    if (ZvFile::FileExist(policy_.lock_dir) != 0 && ZvFile::CreateDir(policy_.lock_dir, 0755) == 0) {
        chmod(policy_.lock_dir.c_str(), 0755);  // exactly, whatever the umask
    }
    const std::string path = LockPath(lv_path);
    *fd = ZvFile::OpenFile(path, ZvFile::ZV_FILE_OPEN_CREATE_RDWR, 0644);
    if (!ZvFile::FileHandleCheck(*fd)) {
        // errno is read before the log call, which could change it.
        int code = ZvError::ParseSystemErrno(errno);
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, code, policy_.log_source, __LINE__, __FUNCTION__,
                                             "open lock file error, path: %s", VmDiskLogText(path));
        *fd = -1;
        return code;
    }
    int ret = ZvFile::LockFile(*fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, timeout_s);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, policy_.log_source, __LINE__, __FUNCTION__,
                                             "lock file error, path: %s", VmDiskLogText(path));
        ZvFile::CloseFile(*fd, false);
        *fd = -1;
        return ret;
    }
    return 0;
}

int VmLvStatusGuard::Unlock(int fd) {
    if (fd > 0) {
        ZvFile::UnlockFile(fd);
        ZvFile::CloseFile(fd, false);
    }
    return 0;
}

// Call with the status lock held; otherwise another process could change the volume between the
// check and the action.
int VmLvStatusGuard::Decide(const std::string& lv_path) {
    int open_count = 0;
    bool active = false;
    int ret = ZvLvmOperation::CheckLvmOpenTimesAndStatus(lv_path, &open_count, &active);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "check lvm open times and active status", ret,
                                          policy_.log_source, __LINE__, policy_.open_name);
        return ret;
    }
    const std::string shown = VmDiskLogText(lv_path);
    if (active && open_count > 0) {
        if (NodeExists(lv_path)) {
            return 0;
        }
        // Something holds the volume open, so it is not deactivated; activating it again is the
        // one way tried to get the node back.
        int result = policy_.activate(lv_path);
        if (NodeExists(lv_path)) {
            return result;
        }
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, result, policy_.log_source, __LINE__, policy_.open_name,
                                             "already do active, but file not exist, path: %s", shown);
        return kNodeMissing;
    }
    if (active && open_count == 0) {
        // With node_attempts 3 and node_wait_ms 1000 the node is looked for at about 0, 1 and 2
        // seconds, and the deactivation follows after about 3.
        for (int i = 0; i < policy_.node_attempts; ++i) {
            if (NodeExists(lv_path)) {
                return 0;
            }
            ZvLog::GetLogger()->WriteLocalLogNew(
                ZV_LOG_WARN, kNodeMissing, policy_.log_source, __LINE__, policy_.open_name,
                "lv is active, but file not exist, path: %s, wait one second, and try again", shown);
            WaitOnce();
        }
        // Nothing has it open, so a full off-and-on cycle can be tried. The node's presence
        // afterwards decides the outcome, not the codes of these two calls.
        ZvLvmOperation::ZvDeActiveLV(lv_path);
        policy_.activate(lv_path);
        if (NodeExists(lv_path)) {
            return 0;
        }
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, kNodeMissing, policy_.log_source, __LINE__,
                                             policy_.open_name,
                                             "already do deactive and active, but file stil not exist, path: %s",
                                             shown);
        return kNodeMissing;
    }
    if (!active) {
        int result = policy_.activate(lv_path);
        // The node is tested before each wait, so one that appears at once costs no pause; the
        // check after the loop covers the last wait.
        for (int i = 0; i < policy_.node_attempts && !NodeExists(lv_path); ++i) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, result, policy_.log_source, __LINE__,
                                                 policy_.open_name,
                                                 "already do active, but file not exist, path: %s, wait a monment",
                                                 shown);
            WaitOnce();
        }
        if (!NodeExists(lv_path)) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, kNodeMissing, policy_.log_source, __LINE__,
                                                 policy_.open_name,
                                                 "already do deactive and active, but file stil not exist, path: %s",
                                                 shown);
            return kNodeMissing;
        }
        // The activation's own code is passed on, so an existing node does not turn a failed
        // activation into 0.
        return result;
    }
    return 0;  // active with a negative open count: left as it is
}

int VmLvStatusGuard::Open(const std::string& lv_path) {
    // An unset activation is refused here because Decide calls it without a check.
    if (BadPath(lv_path) || !policy_.activate) {
        return 4;
    }
    int fd = -1;
    int ret = Lock(lv_path, &fd, policy_.lock_timeout_s);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, policy_.log_source, __LINE__, policy_.open_name,
                                             "lock lv status lockfile error, lv_path: %s", VmDiskLogText(lv_path));
        return ret;
    }
    int result = Decide(lv_path);
    Unlock(fd);
    return result;
}

int VmLvStatusGuard::Close(const std::string& lv_path) {
    if (BadPath(lv_path)) {
        return 4;
    }
    int fd = -1;
    int ret = Lock(lv_path, &fd, policy_.lock_timeout_s);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, policy_.log_source, __LINE__, policy_.close_name,
                                             "lock lv lockfile error, lv-path: %s", VmDiskLogText(lv_path));
        return ret;
    }
    int open_count = 0;
    bool active = false;
    int result = ZvLvmOperation::CheckLvmOpenTimesAndStatus(lv_path, &open_count, &active);
    if (result != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "check lvm open times and active status", result,
                                          policy_.log_source, __LINE__, policy_.close_name);
    } else {
        // A volume that is still open elsewhere stays active; the close that finds the count at 0
        // takes it down.
        if (active && open_count == 0) {
            ZvLvmOperation::ZvDeActiveLV(lv_path);
        }
        ZvLvmOperation::ZvUpdateLvmetadCache();
    }
    Unlock(fd);
    return result;
}
