#ifndef ZV_COMMON_ZV_FILE_H
#define ZV_COMMON_ZV_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Static file and directory functions. A descriptor is valid only when greater than 0.
class ZvFile {
public:
    // ---- open modes, opening, creating, closing, basic writes ----

    // Files are created 0644 (less the umask) unless a caller names owner-only bits; every
    // descriptor and stream is close-on-exec. None of these functions logs.
    static constexpr mode_t ZV_FILE_CREATE_PERM = 0644;
    static constexpr mode_t ZV_DIR_CREATE_PERM = 0755;

    // The open-mode codes of OpenFile(path, mode); requests carry them as plain ints.
    enum ZvFileOpenMode {
        ZV_FILE_OPEN_RDWR = 0,
        ZV_FILE_OPEN_RDONLY = 1,
        ZV_FILE_OPEN_RDONLY_2 = 2,
        ZV_FILE_OPEN_WRONLY = 3,
        ZV_FILE_OPEN_WRONLY_2 = 4,
        ZV_FILE_OPEN_RDWR_2 = 5,
        ZV_FILE_OPEN_CREATE_RDWR = 6,
        ZV_FILE_OPEN_CREATE_RDONLY = 7,
        ZV_FILE_OPEN_CREATE_WRONLY = 8,
        ZV_FILE_OPEN_CREATE_TRUNC_WRONLY = 9,
        ZV_FILE_OPEN_CREATE_APPEND_WRONLY = 10,
        ZV_FILE_OPEN_SYNC_WRONLY = 11,
    };

    static bool FileHandleCheck(int fd) { return fd > 0; }

    // An existing file, read-write; the descriptor or -1.
    static int OpenFile(const std::string& path);
    // By ZvFileOpenMode code; the descriptor or -1 (also for an unknown code).
    static int OpenFile(const std::string& path, int mode);
    // The same; a file this call creates gets exactly perm (for instance 0600 for key material).
    static int OpenFile(const std::string& path, int mode, mode_t perm);
    // A stream by the C library's mode text ("r", "wb", "a+" ...); null on failure.
    static FILE* OpenFile(const std::string& path, const char* mode);

    // 94 when the path exists; else creates it (mode 6) and closes it: 0, or 1 when that failed.
    static int CreatFile(const std::string& path);
    static int CreatFile(const std::string& path, mode_t perm);

    // With sync, the file's data reaches the disk first (fsync). True when the close succeeded.
    static bool CloseFile(int fd, bool sync);
    // False for a null stream or when the final flush or close failed.
    static bool CloseFile(FILE* stream);
    // Flushes fd's data to the disk; always 0.
    static int SysncFileSystem(int fd);

    // Writes all len bytes (retrying short writes and EINTR): len, or -1.
    static int Write(int fd, const char* data, int len);
    static bool SeekEnd(int fd);
    static bool SeekEnd(int fd, unsigned long* end);

    // 0 when the path exists (links followed), 1 when it does not or cannot be tested.
    static int FileExist(const std::string& path);
    // unlink: 0, or 1.
    static int DelFile(const std::string& path);
    // Every missing directory along path ('/' and '\\' separate): 0, 4 for "", 1 on failure.
    static int CreateDir(const std::string& path);
    static int CreateDir(const std::string& path, mode_t perm);

    // ---- end basic ----

    // ---- read loops, positioned transfers, whole files, status, sizes ----

    // ---- end transfers ----

    // ---- directory trees, file-system sizes, file locks ----

    // ---- end directories ----
};

#endif
