#include "zv_common/zv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zv_common/zv_util.h"

// ---- open modes, opening, creating, closing, basic writes ----

namespace {

// Open flags of a mode code; false for an unknown code.
bool FlagsOfMode(int mode, int* flags) {
    switch (mode) {
        case 0:
        case 5:
            *flags = O_RDWR;
            return true;
        case 1:
        case 2:
            *flags = O_RDONLY;
            return true;
        case 3:
        case 4:
            *flags = O_WRONLY;
            return true;
        case 6:
            *flags = O_CREAT | O_RDWR;
            return true;
        case 7:
            *flags = O_CREAT | O_RDONLY;
            return true;
        case 8:
            *flags = O_CREAT | O_WRONLY;
            return true;
        case 9:
            *flags = O_CREAT | O_TRUNC | O_WRONLY;
            return true;
        case 10:
            *flags = O_CREAT | O_APPEND | O_WRONLY;
            return true;
        case 11:
            *flags = O_SYNC | O_WRONLY;
            return true;
        default:
            return false;
    }
}

// The open itself never waits: a path from a request or an image may name a FIFO, whose open
// would hold the connection's thread until some other process opened the far end. Transfers
// on the descriptor block as usual.
int OpenRetryingEintr(const char* path, int flags, mode_t perm) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

// Opens with flags; when the file is created here and exact is set, it gets exactly perm,
// whatever the umask. An existing file keeps its mode.
int OpenWithFlags(const std::string& path, int flags, mode_t perm, bool exact) {
    if (path.empty()) {
        return -1;
    }
    if (!exact || (flags & O_CREAT) == 0) {
        int fd = OpenRetryingEintr(path.c_str(), flags, perm);
        return fd < 0 ? -1 : fd;
    }
    // Tell a new file from an existing one, so that only a new file is given perm.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = OpenRetryingEintr(path.c_str(), flags | O_EXCL, perm);
        if (fd >= 0) {
            if (fchmod(fd, perm) != 0) {
                close(fd);
                unlink(path.c_str());
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        fd = OpenRetryingEintr(path.c_str(), flags & ~O_CREAT, perm);
        if (fd >= 0) {
            return fd;
        }
        if (errno != ENOENT) {
            return -1;
        }
        // Removed between the two opens: try again.
    }
    return -1;
}

// The open flags of a C library stream mode; false for a mode it does not know.
bool FlagsOfStreamMode(const char* mode, int* flags, std::string* fdopen_mode) {
    if (mode == nullptr || mode[0] == '\0') {
        return false;
    }
    bool plus = false;
    bool excl = false;
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == '+') {
            plus = true;
        } else if (*p == 'x') {
            excl = true;
        } else if (*p == ',') {
            break;
        }
    }
    switch (mode[0]) {
        case 'r':
            *flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    if (excl) {
        *flags |= O_EXCL;
    }
    *fdopen_mode = std::string(1, mode[0]) + (plus ? "+" : "");
    return true;
}

// The end of creating a file: its new descriptor closed again, 0; 1 when it did not open.
int CloseCreated(int fd) {
    if (!ZvFile::FileHandleCheck(fd)) {
        if (fd == 0) {
            close(fd);
        }
        return 1;
    }
    ZvFile::CloseFile(fd, false);
    return 0;
}

}  // namespace

int ZvFile::OpenFile(const std::string& path) { return OpenWithFlags(path, O_RDWR, ZV_FILE_CREATE_PERM, false); }

int ZvFile::OpenFile(const std::string& path, int mode) {
    int flags = 0;
    if (!FlagsOfMode(mode, &flags)) {
        return -1;
    }
    return OpenWithFlags(path, flags, ZV_FILE_CREATE_PERM, false);
}

int ZvFile::OpenFile(const std::string& path, int mode, mode_t perm) {
    int flags = 0;
    if (!FlagsOfMode(mode, &flags)) {
        return -1;
    }
    return OpenWithFlags(path, flags, perm & 07777, true);
}

FILE* ZvFile::OpenFile(const std::string& path, const char* mode) {
    int flags = 0;
    std::string fdopen_mode;
    if (path.empty() || !FlagsOfStreamMode(mode, &flags, &fdopen_mode)) {
        return nullptr;
    }
    int fd = OpenWithFlags(path, flags, ZV_FILE_CREATE_PERM, false);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, fdopen_mode.c_str());
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

int ZvFile::CreatFile(const std::string& path) {
    if (FileExist(path) == 0) {
        return 94;
    }
    return CloseCreated(OpenFile(path, ZV_FILE_OPEN_CREATE_RDWR));
}

int ZvFile::CreatFile(const std::string& path, mode_t perm) {
    if (FileExist(path) == 0) {
        return 94;
    }
    return CloseCreated(OpenFile(path, ZV_FILE_OPEN_CREATE_RDWR, perm));
}

bool ZvFile::CloseFile(int fd, bool sync) {
    if (!FileHandleCheck(fd)) {
        return false;
    }
    if (sync) {
        SysncFileSystem(fd);
    }
    // Linux releases the descriptor even when close reports EINTR: never retry it.
    return close(fd) == 0;
}

bool ZvFile::CloseFile(FILE* stream) {
    if (stream == nullptr) {
        return false;
    }
    return fclose(stream) == 0;
}

int ZvFile::SysncFileSystem(int fd) {
    if (FileHandleCheck(fd)) {
        fsync(fd);
    }
    return 0;
}

int ZvFile::Write(int fd, const char* data, int len) {
    if (!FileHandleCheck(fd) || data == nullptr || len <= 0) {
        return -1;
    }
    int done = 0;
    int rest = len;
    ssize_t ret = 0;
    int err = 0;
    while (rest > 0) {
        ret = ::write(fd, data + done, static_cast<size_t>(rest));
        if (ret > 0) {
            done += static_cast<int>(ret);
            rest -= static_cast<int>(ret);
            continue;
        }
        if (ret < 0 && errno == EINTR) {
            continue;
        }
        err = ret < 0 ? errno : 0;
        break;
    }
    if (rest > 0) {
        fprintf(stdout, "ZvFile::Write call failed, data_len:%d, write_ret:%d, last errno:%d\n", rest,
                static_cast<int>(ret), err);
        fflush(stdout);
        return -1;
    }
    return len;
}

bool ZvFile::SeekEnd(int fd) {
    if (!FileHandleCheck(fd)) {
        return false;
    }
    return lseek64(fd, 0, SEEK_END) >= 0;
}

bool ZvFile::SeekEnd(int fd, unsigned long* end) {
    if (!FileHandleCheck(fd)) {
        return false;
    }
    off64_t pos = lseek64(fd, 0, SEEK_END);
    if (pos < 0) {
        return false;
    }
    if (end != nullptr) {
        *end = static_cast<unsigned long>(pos);
    }
    return true;
}

int ZvFile::FileExist(const std::string& path) {
    if (path.empty()) {
        return 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? 0 : 1;
}

int ZvFile::DelFile(const std::string& path) {
    if (path.empty()) {
        return 1;
    }
    return unlink(path.c_str()) == 0 ? 0 : 1;
}

int ZvFile::CreateDir(const std::string& path) { return CreateDir(path, ZV_DIR_CREATE_PERM); }

int ZvFile::CreateDir(const std::string& path, mode_t perm) {
    if (path.empty()) {
        return 4;
    }
    std::string full = ZvUtil::EraseRepeatSlash(path + "/");
    for (size_t i = 1; i < full.size(); ++i) {
        if (full[i] != '/' && full[i] != '\\') {
            continue;
        }
        std::string prefix = full.substr(0, i);
        if (FileExist(prefix) == 0) {
            continue;
        }
        if (mkdir(prefix.c_str(), perm & 07777) != 0) {
            // Another creator may have made it in between: that is as good as ours.
            if (errno != EEXIST || FileExist(prefix) != 0) {
                return 1;
            }
        }
    }
    return 0;
}

// ---- end basic ----
