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

    // Status record of FileStat; field 2 is never set by it.
    struct FsStat {
        FsStat() : size(0), reserved(0), kind(0), change_time(0), modify_time(0), access_time(0) {}
        int64_t size;
        int64_t reserved;
        int kind;  // 2 directory, 1 anything else
        int64_t change_time;
        int64_t modify_time;
        int64_t access_time;
    };

    // Loops until len bytes moved or end of file; -1 on bad arguments or a failure (logged).
    static int Read(int fd, char* buf, int len);
    static int Pread(int fd, char* buf, int len, unsigned long offset);
    static int Pwrite(int fd, const char* data, int len, unsigned long offset);
    // One system call each, no retry.
    static int OriginalRead(int fd, char* buf, int len);
    static int OriginalWrite(int fd, const char* data, int len);
    // Big-endian 32-bit values and single bytes.
    static unsigned int Read32(int fd);
    static void Write32(int fd, unsigned int value);
    static int Getc(int fd);
    static void Putc(int fd, int c);

    static int Read(FILE* stream, char* buf, int len);
    static int Write(FILE* stream, const char* data, int len);
    static unsigned int Read32(FILE* stream);
    static void Write32(FILE* stream, unsigned int value);
    static int Getc(FILE* stream);
    static void Putc(FILE* stream, int c);

    static bool Lseek64(int fd, unsigned long offset);
    static long Ltell64(int fd);
    static bool Fseek64(FILE* stream, unsigned long offset);
    static unsigned long Ftell64(FILE* stream);

    // 0, 4 (empty path), 92 (no status); *stat untouched on failure.
    static int FileStat(const std::string& path, FsStat* stat);
    static bool SetFileCreateTime(const std::string& path, long time);
    static long GetFileSize(const std::string& path);
    static long GetFileSize(int fd);
    // Size by seeking to the end: block devices report their size this way.
    static long GetFileSizeBySeek(const std::string& path);

    // 0, 4, 95 (from missing), 96 (rename failed).
    static int FileRename(const std::string& from, const std::string& to);
    static int Truncate(const std::string& path, long len);
    static int Ftruncate(int fd, long len);
    // 0, or 1 when path is no symbolic link or cannot be read.
    static int GetLinkPath(const std::string& path, std::string* target);

    // Replaces the content whole (temporary file, fsync, rename): 0, 4, 86, 88. A new file gets
    // perm (0644 by default); an existing one keeps its owner, and its mode unless perm is
    // owner-only (0600 for key material): such a file ends at exactly perm.
    static int SaveFileContent(const std::string& path, const std::string& text);
    static int SaveFileContent(const std::string& path, const std::string& text, mode_t perm);
    // The file as text up to its first zero byte: 0, 4, 6, 86, 89.
    static int GetFileContent(const std::string& path, std::string* content);
    // Copies from into to (created with from's permission bits, or emptied): 0, 4, 6, 86, 88, 89.
    static int FileCopy(const std::string& from, const std::string& to);

    // ---- end transfers ----

    // ---- directory trees, file-system sizes, file locks ----

    enum ZvFileLockType { ZV_FILE_LOCK_SHARED = 1, ZV_FILE_LOCK_EXCLUSIVE = 2 };

    // Total size of the files below path at any depth (links followed), -1 when not measurable.
    static long GetDirSize(const std::string& path);
    // Deletes the tree without following symbolic links: 0, or 1 at the first failure.
    static int DeleteDir(const std::string& path);
    // Entry names except "." and "..", in directory order.
    static bool ScanDir(const std::string& path, std::vector<std::string>* names);
    static bool DirIsEmpty(const std::string& path);
    // -1 for an empty path or when the file system's status cannot be read.
    static long GetFsTotalSize(const std::string& path);
    static long GetFsUsedSize(const std::string& path);
    static long GetFsAvailableSize(const std::string& path);
    // flock locks of the open file: one attempt (0, or 340 + errno, 351 when busy elsewhere), and
    // attempts once a second until locked, failed otherwise than busy, or timeout_s passed (1).
    static int TryLockFile(int fd, int type);
    static int LockFile(int fd, int type, int timeout_s);
    static void UnlockFile(int fd);

    // ---- end directories ----
};

#endif
