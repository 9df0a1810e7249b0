// Read and write loops, positioned transfers, status, sizes and whole-file functions of ZvFile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"

#define LOG_SOURCE "src/zv_common/zv_file"

namespace {

// The largest piece GetFileContent and FileCopy move in one call. It keeps the length within an
// int, which is what Read and Write take, however long the file is.
const int kChunk = 4 * 1024 * 1024;

// Descriptor 0 counts as invalid throughout. A function that opens a file itself must therefore
// still close a 0 it was given, or the descriptor leaks.
inline bool ValidFd(int fd) { return fd > 0; }


// "a.conf" gives ".", "/a.conf" gives "/" and "/etc/a.conf" gives "/etc".
std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// A rename survives a power loss only once the directory itself is on disk. Errors are ignored
// here, as the new file is already in place by then.
void FsyncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Files whose content is an interface of the kernel: written in place, never replaced.
bool IsKernelFile(const std::string& path) {
    // The type of the file system decides, not the path, so such a file is recognised wherever it
    // is mounted. If statfs fails, the file is treated as an ordinary one.
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) {
        return false;
    }
    const long kSysfs = 0x62656572;
    const long kProc = 0x9fa0;
    const long kCgroup2 = 0x63677270;
    const long kDebugfs = 0x64626720;
    long type = static_cast<long>(fs.f_type);
    return type == kSysfs || type == kProc || type == kCgroup2 || type == kDebugfs;
}

// SaveFileContent's copy of `base` is ".<base>.<6 letters or digits>.zv": a name only it
// makes. A base too long for the mark gets the copy name without it, which is never swept.
const char kCopyMark[] = ".zv";
// sizeof counts the closing zero byte as well, hence the 1 taken off: the mark is 3 characters
// long.
const size_t kCopyMarkLen = sizeof(kCopyMark) - 1;

// The 8 stands for the two dots and the six random characters. With a NAME_MAX of 255 a base of up
// to 244 characters fits.
bool MarkFits(const std::string& base) { return base.size() + 8 + kCopyMarkLen <= NAME_MAX; }

// For base "a.conf" head is 8, the length of ".a.conf.", and ".a.conf.Xy12Z9.zv" matches with 8 +
// 6 + 3 = 17 characters. The length is tested first, so the later indexes stay inside name.
bool IsCopyNameOf(const std::string& name, const std::string& base) {
    const size_t head = base.size() + 2;
    if (name.size() != head + 6 + kCopyMarkLen || name[0] != '.' || name.compare(1, base.size(), base) != 0 ||
        name[head - 1] != '.' || name.compare(head + 6, kCopyMarkLen, kCopyMark) != 0) {
        return false;
    }
    for (size_t i = head; i < head + 6; ++i) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // above 127 can be.
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    return true;
}

// Removes the copies of `base` that a writer killed before its rename left in dir. A live
// writer holds its copy locked until it is in place, so only a dead one's can be locked here.
void RemoveDeadCopies(const std::string& dir, const std::string& base, uid_t owner) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return;
    }
    // The names are gathered before anything is deleted, so the directory does not change under
    // readdir.
    std::vector<std::string> names;
    for (struct dirent* e = readdir(folder); e != nullptr; e = readdir(folder)) {
        if (IsCopyNameOf(e->d_name, base)) {
            names.push_back(e->d_name);
        }
    }
    closedir(folder);
    for (const std::string& name : names) {
        const std::string path = (dir == "/" ? "" : dir) + "/" + name;
        // The name may belong to something else by now: O_NONBLOCK keeps the open of a FIFO from
        // hanging, and O_NOFOLLOW refuses a link.
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat held;
        struct stat named;
        // A copy goes only if it is a regular file of this user or of the target's owner, its lock
        // is free, and the path still names the file that was opened. The last test comes after
        // the lock, because a writer may have renamed its copy away in between.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && (held.st_uid == geteuid() || held.st_uid == owner) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            unlink(path.c_str());
        }
        close(fd);
    }
}

// A new copy for the target, locked; -1 when none can be made.
int CreateLockedCopy(const std::string& temp, int suffix_len, std::string* temp_buf) {
    // A save that swept in the instant between the create and the lock took the copy: another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        *temp_buf = temp;
        // mkostemps writes the chosen characters over the X's in the buffer, which is why each
        // attempt starts again from temp. suffix_len tells it how many characters after the X's to
        // leave alone.
        int fd = mkostemps(&(*temp_buf)[0], suffix_len, O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        if (!ValidFd(fd)) {
            // Descriptor 0 is no valid handle here; keep the file but take another number.
            int other = fcntl(fd, F_DUPFD_CLOEXEC, 1);
            close(fd);
            fd = other;
            if (fd < 0) {
                unlink(temp_buf->c_str());
                return -1;
            }
        }
        // Busy means a sweep holds it and is removing it. Where the file system has no locks,
        // nothing is swept there either, and the copy goes on unlocked.
        const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat st;
        // A link count of 0 means a sweep removed the file before the lock was taken here. Such a
        // copy has no name left that could be renamed onto the target.
        if (!busy && fstat(fd, &st) == 0 && st.st_nlink > 0) {
            return fd;
        }
        close(fd);
    }
    return -1;
}

// Writes over the file's own bytes; create_mode >= 0 creates a missing file with that mode.
int SaveInPlace(const std::string& path, const std::string& text, int create_mode) {
    // Without O_CREAT a missing file makes the open fail, which is reported as 86; 88 stands for a
    // failed write or close.
    int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (create_mode >= 0 ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, create_mode >= 0 ? create_mode : 0);
    if (fd < 0) {
        return 86;
    }
    int ret = ZvFile::Pwrite(fd, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size()) ? 0 : 88;
    // close can be the first call to report a write error, so its answer counts too, but it does
    // not replace an earlier one.
    if (close(fd) != 0 && ret == 0) {
        ret = 88;
    }
    return ret;
}

// Reads until len bytes are in, the end of the file, or an error other than EINTR; read_at(dest,
// count, done) reads once. The bytes read, or -1 with the length still unread, the call's answer
// and errno of the failure.
template <typename ReadAt>
int ReadFully(char* buf, int len, ReadAt read_at, int* left, ssize_t* last, int* err) {
    int done = 0;
    while (done < len) {
        // With len 10 and a first answer of 4, the next call asks for 6 bytes at buf + 4 and is
        // told that 4 are done.
        ssize_t n = read_at(buf + done, static_cast<size_t>(len - done), done);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            // The end of the file is no error: the caller gets fewer bytes than asked for, or 0.
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        *left = len - done;
        *last = n;
        *err = errno;
        return -1;
    }
    return done;
}

}  // namespace

// Loops over partial reads, so a count below len means the end of the file was reached. -1 is a
// bad argument or a read error, and only the latter is logged.
int ZvFile::Read(int fd, char* buf, int len) {
    if (!ValidFd(fd) || buf == nullptr || len <= 0) {
        return -1;
    }
    int left = 0;
    ssize_t n = 0;
    int err = 0;
    int done = ReadFully(
        buf, len, [fd](char* dest, size_t count, int) { return read(fd, dest, count); }, &left, &n, &err);
    if (done < 0) {
        ZV_LOG_AS("Read", ZV_LOG_ERROR, 89, "read file error, handle:%s, data_len:%s, read_ret:%s, errno:%s",
                  static_cast<long long>(fd), static_cast<long long>(left), static_cast<long long>(n),
                  static_cast<long long>(err));
    }
    return done;
}

// Like Read, but from a given offset and without moving the file position, so calls on one
// descriptor don't disturb each other's place.
int ZvFile::Pread(int fd, char* buf, int len, unsigned long offset) {
    if (!ValidFd(fd) || buf == nullptr || len <= 0) {
        return -1;
    }
    int left = 0;
    ssize_t n = 0;
    int err = 0;
    int done = ReadFully(
        buf, len,
        [fd, offset](char* dest, size_t count, int already) {
            return pread(fd, dest, count, static_cast<off_t>(offset + static_cast<unsigned long>(already)));
        },
        &left, &n, &err);
    if (done < 0) {
        // Where the failing call started, not where the caller's request did: offset 100, len 10
        // and 6 bytes left give 104.
        unsigned long at = offset + static_cast<unsigned long>(len - left);
        ZV_LOG_AS("Pread", ZV_LOG_ERROR, 89,
                  "pread file error, handle:%s, offset:%s, data_len:%s, read_ret:%s, errno:%s",
                  static_cast<long long>(fd), at, static_cast<long long>(left), static_cast<long long>(n),
                  static_cast<long long>(err));
    }
    return done;
}

// All or nothing for the caller: the answer is len or -1, though after -1 some of the bytes may
// already be in the file.
int ZvFile::Pwrite(int fd, const char* data, int len, unsigned long offset) {
    if (!ValidFd(fd) || data == nullptr || len <= 0) {
        return -1;
    }
    int done = 0;
    while (done < len) {
        unsigned long at = offset + static_cast<unsigned long>(done);
        ssize_t n = pwrite(fd, data + done, static_cast<size_t>(len - done), static_cast<off_t>(at));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 does not set errno, so 0 is logged instead of a stale value.
        int err = n < 0 ? errno : 0;
        ZV_LOG_AS("Pwrite", ZV_LOG_ERROR, 88,
                  "pwrite file error, handle:%s, offset:%s, data_len:%s, write_ret:%s, errno:%s",
                  static_cast<long long>(fd), at, static_cast<long long>(len - done), static_cast<long long>(n),
                  static_cast<long long>(err));
        return -1;
    }
    return len;
}

// A single system call: no loop, no retry after EINTR and no log. The count may be short before
// the end of the file, and 0 means the end.
int ZvFile::OriginalRead(int fd, char* buf, int len) {
    if (!ValidFd(fd) || buf == nullptr || len <= 0) {
        return -1;
    }
    ssize_t n = read(fd, buf, static_cast<size_t>(len));
    return n < 0 ? -1 : static_cast<int>(n);
}

// Also a single call, so the caller must handle a short count. Unlike in OriginalRead, a result of
// 0 is turned into -1.
int ZvFile::OriginalWrite(int fd, const char* data, int len) {
    if (!ValidFd(fd) || data == nullptr || len <= 0) {
        return -1;
    }
    ssize_t n = write(fd, data, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}

// The first byte is the highest: 00 00 01 02 gives 258. Bytes that could not be read stay zero, so
// a result of 0 does not tell a stored zero from the end of the file.
unsigned int ZvFile::Read32(int fd) {
    unsigned char b[4] = {0, 0, 0, 0};
    Read(fd, reinterpret_cast<char*>(b), 4);
    return (static_cast<unsigned int>(b[0]) << 24) | (static_cast<unsigned int>(b[1]) << 16) |
           (static_cast<unsigned int>(b[2]) << 8) | static_cast<unsigned int>(b[3]);
}

void ZvFile::Write32(int fd, unsigned int value) {
    if (!ValidFd(fd)) {
        return;
    }
    // Highest byte first, whatever the byte order of the machine, to match Read32.
    char b[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                 static_cast<char>(value)};
    Write(fd, b, 4);
}

// Gives 0 to 255. At the end of the file the answer is 0, not the EOF of the C library.
int ZvFile::Getc(int fd) {
    unsigned char c = 0;
    Read(fd, reinterpret_cast<char*>(&c), 1);
    return c;
}

void ZvFile::Putc(int fd, int c) {
    if (!ValidFd(fd)) {
        return;
    }
    // Only the low eight bits are written: 0x141 goes out as 0x41.
    char b = static_cast<char>(c & 0xFF);
    Write(fd, &b, 1);
}

// Returns what fread delivered. A short count or 0 may be the end of the file or an error; feof
// and ferror on the stream tell which.
int ZvFile::Read(FILE* stream, char* buf, int len) {
    if (stream == nullptr || buf == nullptr || len <= 0) {
        return -1;
    }
    return static_cast<int>(fread(buf, 1, static_cast<size_t>(len), stream));
}

// The bytes may still sit in the stream's buffer on return, so a full count does not mean they
// have reached the file.
int ZvFile::Write(FILE* stream, const char* data, int len) {
    if (stream == nullptr || data == nullptr || len <= 0) {
        return -1;
    }
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(len), stream));
}

// The same byte order as the descriptor version, so a number written through one can be read
// through the other.
unsigned int ZvFile::Read32(FILE* stream) {
    unsigned char b[4] = {0, 0, 0, 0};
    Read(stream, reinterpret_cast<char*>(b), 4);
    return (static_cast<unsigned int>(b[0]) << 24) | (static_cast<unsigned int>(b[1]) << 16) |
           (static_cast<unsigned int>(b[2]) << 8) | static_cast<unsigned int>(b[3]);
}

void ZvFile::Write32(FILE* stream, unsigned int value) {
    char b[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                 static_cast<char>(value)};
    Write(stream, b, 4);
}

int ZvFile::Getc(FILE* stream) {
    unsigned char c = 0;
    Read(stream, reinterpret_cast<char*>(&c), 1);
    return c;
}

void ZvFile::Putc(FILE* stream, int c) {
    char b = static_cast<char>(c & 0xFF);
    Write(stream, &b, 1);
}

bool ZvFile::Lseek64(int fd, unsigned long offset) {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        printf("ZvFile::Lseek call failed, error no:%u\n", static_cast<unsigned int>(errno));
        return false;
    }
    return true;
}

// Moving by 0 from the current place changes nothing and returns the position, or -1 where there
// is none, as on a pipe.
long ZvFile::Ltell64(int fd) { return static_cast<long>(lseek(fd, 0, SEEK_CUR)); }

bool ZvFile::Fseek64(FILE* stream, unsigned long offset) {
    if (stream == nullptr) {
        return false;
    }
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Failure is the largest unsigned long, both for a null stream and for a -1 from ftello, which
// converts to the same value.
unsigned long ZvFile::Ftell64(FILE* stream) {
    if (stream == nullptr) {
        return static_cast<unsigned long>(-1);
    }
    return static_cast<unsigned long>(ftello(stream));
}

// Follows links. kind is 2 for a directory and 1 for everything else, devices included.
// change_time is the last change of the inode, not the creation. Returns 4 for bad arguments and
// 92 when stat fails.
int ZvFile::FileStat(const std::string& path, FsStat* st) {
    if (path.empty() || st == nullptr) {
        return 4;
    }
    struct stat s;
    if (stat(path.c_str(), &s) != 0) {
        return 92;
    }
    st->size = static_cast<int64_t>(s.st_size);
    st->kind = S_ISDIR(s.st_mode) ? 2 : 1;
    st->change_time = static_cast<int64_t>(s.st_ctime);
    st->modify_time = static_cast<int64_t>(s.st_mtime);
    st->access_time = static_cast<int64_t>(s.st_atime);
    return 0;
}

bool ZvFile::SetFileCreateTime(const std::string& path, long) { return !path.empty(); }

long ZvFile::GetFileSize(const std::string& path) {
    struct stat s;
    if (path.empty() || stat(path.c_str(), &s) != 0) {
        return -1;
    }
    return static_cast<long>(s.st_size);
}

long ZvFile::GetFileSize(int fd) {
    struct stat s;
    if (fstat(fd, &s) != 0) {
        return -1;
    }
    return static_cast<long>(s.st_size);
}

// Seeking to the end also measures a block device, for which st_size is 0. Unlike GetFileSize it
// has to open the file, so it needs read permission.
long ZvFile::GetFileSizeBySeek(const std::string& path) {
    if (path.empty()) {
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!ValidFd(fd)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end < 0 ? -1 : static_cast<long>(end);
}

// 95 means the source was not found, 96 that the rename itself failed, as it does across file
// systems. An existing target file is replaced.
int ZvFile::FileRename(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        return 4;
    }
    if (FileExist(from) != 0) {
        return 95;
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        return 96;
    }
    return 0;
}

// Works both ways: a len beyond the end extends the file with zero bytes.
int ZvFile::Truncate(const std::string& path, long len) {
    if (path.empty() || truncate(path.c_str(), static_cast<off_t>(len)) != 0) {
        return -1;
    }
    return 0;
}

int ZvFile::Ftruncate(int fd, long len) {
    if (!ValidFd(fd) || len < 0) {
        return -1;
    }
    return ftruncate(fd, static_cast<off_t>(len)) == 0 ? 0 : -1;
}

int ZvFile::GetLinkPath(const std::string& path, std::string* target) {
    if (path.empty() || target == nullptr) {
        return 1;
    }
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0) {
        return 1;
    }
    // readlink adds no closing zero, so the length must come from n. The text is the link's own,
    // which may be relative to the directory of the link.
    target->assign(buf, static_cast<size_t>(n));
    return 0;
}

int ZvFile::SaveFileContent(const std::string& path, const std::string& text) {
    return SaveFileContent(path, text, ZV_FILE_CREATE_PERM);
}

// An ordinary file is replaced by a finished copy: create and lock it, set owner and mode, write,
// sync, rename. Readers see the old content or the new, not a mixture. Returns 4 for bad
// arguments, 86 when no file can be opened or created and 88 when writing it fails.
int ZvFile::SaveFileContent(const std::string& path, const std::string& text, mode_t perm) {
    // The size is passed on as an int, hence the upper limit. An empty text is refused here, and
    // Pwrite would reject a length of 0 as well.
    if (path.empty() || text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return 4;
    }
    // A link is replaced at its target, never turned into a file of its own.
    std::string target = path;
    struct stat lst;
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            // A dangling link: its target is created, as an open through the link would.
            return SaveInPlace(path, text, static_cast<int>(perm & 0777));
        }
        target = resolved;
        free(resolved);
    }

    struct stat st;
    // st holds values only when exists is true, so each later use of it has to be guarded by
    // exists.
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || IsKernelFile(target))) {
        return SaveInPlace(target, text, -1);
    }

    // The copy is made in the target's own directory, because rename can't cross from one file
    // system to another. "/etc/a.conf" gives the template "/etc/.a.conf.XXXXXX.zv".
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string dir = DirOf(target);
    const bool marked = MarkFits(base);
    std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX" + (marked ? kCopyMark : "");
    if (marked) {
        // The target's owner is passed along because a writer may have died after it gave its copy
        // to that owner.
        RemoveDeadCopies(dir, base, exists ? st.st_uid : geteuid());
    }
    std::string temp_buf;
    int fd = CreateLockedCopy(temp, marked ? static_cast<int>(kCopyMarkLen) : 0, &temp_buf);
    if (fd < 0) {
        return 86;
    }
    // An owner-only perm is a secret's: it holds whatever mode an older file had (an earlier
    // install's 0644 openrc or keyring must not stay readable by everyone).
    const bool secret = (perm & 077) == 0;
    // A perm of 0600 wins over an existing 0644, while a perm of 0644 leaves an existing 0640 as
    // it is, since 0644 grants bits to others and so marks no secret.
    mode_t mode = exists && !secret ? (st.st_mode & 07777) : (perm & 07777);
    int ret = 0;
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Only root can hand the file back to its owner; others keep the file as theirs.
        ret = geteuid() == 0 ? 88 : 0;
    }
    // The mode is set after the owner, as a chown can clear the set-id bits, and before the write,
    // so the text is never in a file with the wrong mode. fsync must come before the rename, or a
    // power loss could leave the target's name on an empty file.
    if (ret != 0 || fchmod(fd, mode) != 0 ||
        Pwrite(fd, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size()) || fsync(fd) != 0) {
        ret = 88;
    }
    // The lock outlives this close until the copy is in place.
    const int lock_fd = ret == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 1) : -1;
    if (close(fd) != 0 && ret == 0) {
        ret = 88;
    }
    if (ret == 0 && rename(temp_buf.c_str(), target.c_str()) != 0) {
        ret = 88;
    }
    if (ret != 0) {
        // The target has not been touched at this point, so dropping the copy leaves the old
        // content in force.
        unlink(temp_buf.c_str());
    }
    if (lock_fd >= 0) {
        close(lock_fd);
    }
    if (ret != 0) {
        return ret;
    }
    FsyncDir(dir);
    return 0;
}

// content is cleared before the file is opened, so after 86, 6 or 89 it is empty rather than old.
// The size taken at the start limits what is read; bytes appended meanwhile are left out.
int ZvFile::GetFileContent(const std::string& path, std::string* content) {
    if (path.empty() || content == nullptr) {
        return 4;
    }
    content->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!ValidFd(fd)) {
        if (fd == 0) {
            close(fd);
        }
        return 86;
    }
    long size = GetFileSize(fd);
    if (size < 0) {
        size = 0;
    }
    // The extra byte makes the request at least 1 for an empty file, and calloc's zeros mark the
    // end of the text after a short read.
    char* buf = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
    if (buf == nullptr) {
        close(fd);
        return 6;
    }
    int ret = 0;
    long pos = 0;
    while (pos < size) {
        long rest = size - pos;
        // A file of 10 MiB is read in pieces of 4, 4 and 2 MiB.
        int chunk = rest < kChunk ? static_cast<int>(rest) : kChunk;
        if (Read(fd, buf + pos, chunk) < 0) {
            ret = 89;
            break;
        }
        // A short read leaves zeros behind it: the content is a text.
        pos += chunk;
    }
    if (ret == 0) {
        // The content ends at the first zero byte: of "ab", a zero byte and "cd" only "ab" is
        // returned.
        content->assign(buf, strnlen(buf, static_cast<size_t>(size)));
    }
    free(buf);
    close(fd);
    return ret;
}

// Copies as many bytes as the source had when it was opened. On 88 or 89 the target stays behind
// with what was written so far; it is not removed.
int ZvFile::FileCopy(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        return 4;
    }
    // The buffer comes first, so that a lack of memory is noticed before the target is emptied.
    char* buf = static_cast<char*>(malloc(kChunk));
    if (buf == nullptr) {
        return 6;
    }
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (!ValidFd(in) || fstat(in, &st) != 0) {
        if (in >= 0) {
            close(in);
        }
        free(buf);
        return 86;
    }
    // The copy is emptied first (an old longer tail would corrupt it) and never more open than from.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (!ValidFd(out)) {
        if (out >= 0) {
            close(out);
        }
        close(in);
        free(buf);
        return 86;
    }
    long size = static_cast<long>(st.st_size);
    long done = 0;
    int ret = 0;
    while (done < size) {
        long rest = size - done;
        int chunk = rest < kChunk ? static_cast<int>(rest) : kChunk;
        // Read comes back short only at the end of the file, so a different count means an error
        // or a source that shrank meanwhile.
        if (Read(in, buf, chunk) != chunk) {
            ret = 89;
            break;
        }
        if (Write(out, buf, chunk) != chunk) {
            ret = 88;
            break;
        }
        done += chunk;
    }
    // EINVAL and EROFS are what fsync answers for targets that can't be synced, such as a pipe, so
    // they don't fail the copy.
    if (fsync(out) != 0 && ret == 0 && errno != EINVAL && errno != EROFS) {
        ret = 88;
    }
    if (close(out) != 0 && ret == 0) {
        ret = 88;
    }
    close(in);
    free(buf);
    return ret;
}
