/*
 * Provides an exclusive file lock in three steps: Open creates the folder and file if needed, Wait
 * takes the lock within wait_s, and Release unlocks and closes. The descriptor lives in the
 * caller's fd and becomes -1 once it is closed.
 */
#include "zv_storage/dsware_volume_lock.h"

#include <cerrno>

#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"

int DswareVolumeLock::Open(const std::string& folder, const std::string& name, int* fd) {
    if (fd == nullptr || folder.empty() || name.empty()) {
        return 4;
    }
    if (ZvFile::FileExist(folder) != 0) {
        // A failure here shows at the open.
        ZvFile::CreateDir(folder, 0700);
    }
    *fd = ZvFile::OpenFile(folder + "/" + name, ZvFile::ZV_FILE_OPEN_CREATE_RDWR, 0600);
    if (!ZvFile::FileHandleCheck(*fd)) {
        int code = ZvError::ParseSystemErrno(errno);
        *fd = -1;
        return code == 0 ? 1 : code;
    }
    return 0;
}

int DswareVolumeLock::Wait(int* fd, int wait_s) {
    if (fd == nullptr || !ZvFile::FileHandleCheck(*fd)) {
        return 4;
    }
    int code = ZvFile::LockFile(*fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, wait_s);
    // A failed wait closes the descriptor, so the caller has to call Open again before another
    // try.
    if (code != 0) {
        ZvFile::CloseFile(*fd, true);
        *fd = -1;
    }
    return code;
}

int DswareVolumeLock::Release(int* fd) {
    if (fd == nullptr) {
        return 4;
    }
    if (ZvFile::FileHandleCheck(*fd)) {
        ZvFile::UnlockFile(*fd);
        ZvFile::CloseFile(*fd, true);
    }
    *fd = -1;
    return 0;
}
