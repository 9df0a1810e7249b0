// Directory trees, file-system sizes and file locks of ZvFile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

// readdir lists both names; a recursive walk that followed them would go back into the same
// directory or up into its parent.
bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The next entry other than "." and ".."; nullptr at the end, with *failed telling whether
// reading the directory failed.
struct dirent* NextEntry(DIR* dir, bool* failed) {
    for (;;) {
        // readdir answers nullptr both at the end and on an error, and leaves errno alone at the
        // end. Without this reset an old errno would turn a normal end into a failure.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            *failed = errno != 0;
            return nullptr;
        }
        if (!IsDotEntry(entry->d_name)) {
            return entry;
        }
    }
}

// Deletes everything below the open directory dir_fd (closed here); true when all is gone.
bool DeleteEntries(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds, so here it must be closed by
        // hand. After success closedir closes it together with the stream.
        close(dir_fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        bool failed = false;
        struct dirent* entry = NextEntry(dir, &failed);
        if (entry == nullptr) {
            ok = !failed;
            break;
        }
        struct stat st;
        // A link is looked at as itself, so one that points to a directory is unlinked below like
        // a file and its target stays untouched.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile: nothing left to delete
            }
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // Opened without following links, so a directory swapped for a link is never entered.
            int child = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The order matters: the child must be emptied before unlinkat can remove it.
            // DeleteEntries closes child on every path, and the test for a negative value keeps it
            // from being called without a descriptor.
            if (child < 0 || !DeleteEntries(child) || unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0) {
                ok = false;
                break;
            }
        } else if (unlinkat(dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

// Adds up st_size, not the disk blocks in use, and leaves out the directories' own sizes: a file
// of 100 bytes plus a subdirectory with one of 50 gives 150. stat follows links, so a link counts
// with the size of its target.
long TreeSize(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long total = 0;
    for (;;) {
        bool failed = false;
        struct dirent* entry = NextEntry(dir, &failed);
        if (entry == nullptr) {
            if (failed) {
                total = -1;
            }
            break;
        }
        std::string child = path + "/" + entry->d_name;
        struct stat st;
        long size;
        if (stat(child.c_str(), &st) != 0) {
            struct stat lst;
            if (errno == ENOENT && lstat(child.c_str(), &lst) != 0 && errno == ENOENT) {
                continue;  // vanished while the directory was read (a dangling link still counts)
            }
            // One entry that can't be measured makes the whole answer -1, at each level up to the
            // caller, rather than a sum that is too small.
            size = -1;
        } else if (S_ISDIR(st.st_mode)) {
            size = TreeSize(child);
        } else {
            size = static_cast<long>(st.st_size);
        }
        if (size < 0) {
            total = -1;
            break;
        }
        total += size;
    }
    closedir(dir);
    return total;
}

long WholeSeconds() {
    // Monotonic, so a step of the wall clock neither ends a wait early nor stretches it.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

}  // namespace

// An empty directory gives 0; -1 stands for an empty path or a tree that could not be read in
// full.
long ZvFile::GetDirSize(const std::string& path) {
    if (path.empty()) {
        return -1;
    }
    return TreeSize(path);
}

// Returns 0 when the tree is gone and 1 otherwise, which includes a path that did not exist. After
// a failure part of the tree may already be deleted, since the walk stops at the first entry it
// can't remove.
int ZvFile::DeleteDir(const std::string& path) {
    if (path.empty()) {
        return 1;
    }
    // A link named as the tree is not followed: its target belongs to someone else.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    if (!DeleteEntries(fd)) {
        return 1;
    }
    return rmdir(path.c_str()) == 0 ? 0 : 1;
}

// The names come without their directory and in the order readdir gives, unsorted. If reading
// fails halfway the answer is false, yet names keeps what was read up to then.
bool ZvFile::ScanDir(const std::string& path, std::vector<std::string>* names) {
    if (path.empty() || names == nullptr) {
        return false;
    }
    names->clear();
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool ok = true;
    for (;;) {
        bool failed = false;
        struct dirent* entry = NextEntry(dir, &failed);
        if (entry == nullptr) {
            ok = !failed;
            break;
        }
        names->push_back(entry->d_name);
    }
    closedir(dir);
    return ok;
}

// False also means the directory could not be read, so it does not prove that there are entries.
bool ZvFile::DirIsEmpty(const std::string& path) {
    std::vector<std::string> names;
    return ScanDir(path, &names) && names.empty();
}

namespace {

bool FsStatus(const std::string& path, struct statvfs* fs) {
    return !path.empty() && statvfs(path.c_str(), fs) == 0;
}

}  // namespace

long ZvFile::GetFsTotalSize(const std::string& path) {
    struct statvfs fs;
    if (!FsStatus(path, &fs)) {
        return -1;
    }
    return static_cast<long>(fs.f_bsize * fs.f_blocks);
}

// Blocks reserved for root count as used, because f_bavail leaves them out: with 1000 blocks, 250
// free and 200 of those open to ordinary users, the answer covers 800 blocks. Used and available
// thus add up to the total.
long ZvFile::GetFsUsedSize(const std::string& path) {
    struct statvfs fs;
    if (!FsStatus(path, &fs)) {
        return -1;
    }
    return static_cast<long>(fs.f_bsize * (fs.f_blocks - fs.f_bavail));
}

long ZvFile::GetFsAvailableSize(const std::string& path) {
    struct statvfs fs;
    if (!FsStatus(path, &fs)) {
        return -1;
    }
    return static_cast<long>(fs.f_bsize * fs.f_bavail);
}

// LOCK_NB makes flock answer at once instead of waiting. The lock belongs to the open file, not to
// the number, so a duplicate of fd shares it.
int ZvFile::TryLockFile(int fd, int type) {
    int op = LOCK_NB;
    if (type == ZV_FILE_LOCK_SHARED) {
        op |= LOCK_SH;
    } else if (type == ZV_FILE_LOCK_EXCLUSIVE) {
        op |= LOCK_EX;
    }
    if (flock(fd, op) == 0) {
        return 0;
    }
    return ZvError::ParseSystemErrno(errno);
}

// Polls TryLockFile until it succeeds, fails for good or the time is up, which gives 1. The clock
// is checked before each try and in whole seconds: with timeout_s 5 a try is still made at a
// difference of 5, and 6 ends the wait.
int ZvFile::LockFile(int fd, int type, int timeout_s) {
    long start = WholeSeconds();
    for (;;) {
        if (WholeSeconds() - start > static_cast<long>(timeout_s)) {
            return 1;
        }
        int ret = TryLockFile(fd, type);
        int err = errno;
        if (ret == 0) {
            return 0;
        }
        // These two answers of TryLockFile are worth another try; a different one is handed to the
        // caller at once.
        if (ret == 351 || ret == 381) {
            ZvUtil::ZvSleep(1);
            continue;
        }
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "can't lock the file, errno: %s", err);
        return ret;
    }
}

void ZvFile::UnlockFile(int fd) { flock(fd, LOCK_UN); }
