/*
 * Wraps C library calls, zlib's inflate and process spawning in small functions that answer with
 * plain codes. The four byte-moving functions refuse unusable arguments, then loop over short and
 * interrupted transfers, so apart from a read that meets end of file a caller sees the full length
 * or an error. Pread and Pwrite take their own offset, while Read and Write continue from the file
 * position that Lseek64 can set. No state is kept between calls, and the caller owns the
 * descriptors and blocks it receives.
 */
#include "disk_operator/vm_disk_compat.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace vm_disk_compat {

int Malloc(uint64_t size, char** out) {
    if (size == 0 || out == nullptr) {
        return 4;
    }
    *out = static_cast<char*>(calloc(1, size));
    return *out == nullptr ? 6 : 0;
}

void Free(void* p) { free(p); }

// Compares whole 8-byte words, then the leftover bytes: 20 bytes take two words and four single
// steps. An empty buffer counts as zero.
bool IsZero(const char* buffer, uint64_t length) {
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, buffer + i, 8);
        if (word != 0) {
            return false;
        }
    }
    for (; i < length; ++i) {
        if (buffer[i] != 0) {
            return false;
        }
    }
    return true;
}

std::string NumToStr(uint64_t value) { return std::to_string(value); }
std::string NumToStrSigned(int64_t value) { return std::to_string(value); }

std::string PtrToStr(const void* p) {
    if (p == nullptr) {
        return "0";
    }
    std::ostringstream out;
    out << p;
    return out.str();
}

int OpenFile(const std::string& path, int mode) {
    int flags;
    switch (mode) {
        case 0: case 5: flags = O_RDWR; break;
        case 1: case 2: flags = O_RDONLY; break;
        case 3: case 4: flags = O_WRONLY; break;
        case 6: flags = O_RDWR | O_CREAT; break;
        case 7: flags = O_RDWR | O_CREAT; break;
        case 8: flags = O_WRONLY | O_CREAT; break;
        case 9: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 10: flags = O_WRONLY | O_CREAT | O_APPEND; break;
        case 11: flags = O_WRONLY | O_SYNC; break;
        default: return -1;
    }
    int fd;
    do {
        // The 0644 permissions, narrowed by the umask, matter only when modes 6 to 10 create the
        // file.
        fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Answers 0 for a path that exists and 1 for a stat failure of whatever kind, including a dangling
// link or a directory that may not be searched.
int FileExist(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? 0 : 1;
}

// An answer below length means end of file: 4096 bytes asked at offset 4000 of a 5000-byte file
// give 1000. An error after some bytes still answers -1, so the partial count is lost.
int64_t Pread(int fd, char* buffer, uint64_t length, uint64_t offset) {
    if (fd <= 0 || buffer == nullptr || length == 0) {
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t Pwrite(int fd, const char* data, uint64_t length, uint64_t offset) {
    if (fd <= 0 || data == nullptr || length == 0) {
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // A write that moves nothing would leave done unchanged and repeat forever, so it counts
        // as a failure, and success means the full length.
        if (n == 0) {
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t Read(int fd, char* buffer, uint64_t length) {
    if (fd <= 0 || buffer == nullptr || length == 0) {
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t Write(int fd, const char* data, uint64_t length) {
    if (fd <= 0 || data == nullptr || length == 0) {
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool Lseek64(int fd, uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int ZLibDecompress(char* out, uint64_t out_length, const char* in, uint64_t in_length) {
    // zlib counts its buffers in 32-bit fields, so longer lengths would be cut by the casts below.
    if (out == nullptr || in == nullptr || out_length == 0 || in_length == 0 ||
        out_length > UINT32_MAX || in_length > UINT32_MAX) {
        return 1;
    }
    z_stream strm;
    memset(&strm, 0, sizeof(strm));
    // The negative value selects raw deflate, and 12 gives a window of 2^12 = 4096 bytes.
    if (inflateInit2(&strm, -12) != Z_OK) {
        return 1;
    }
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    strm.avail_in = static_cast<uInt>(in_length);
    strm.next_out = reinterpret_cast<Bytef*>(out);
    strm.avail_out = static_cast<uInt>(out_length);
    int ret = inflate(&strm, Z_FINISH);
    uint64_t produced = out_length - strm.avail_out;
    inflateEnd(&strm);
    // Z_BUF_ERROR is accepted because a full output buffer can stop inflate before the stream's
    // end; the length test then decides, so 60000 bytes where 65536 were expected still answer 1.
    if ((ret == Z_STREAM_END || ret == Z_BUF_ERROR) && produced == out_length) {
        return 0;
    }
    return 1;
}

int RunCapture(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty() || output == nullptr) {
        return 4;
    }
    output->clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return 86;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits blocked and ignored signals, so the mask is emptied and SIGPIPE is put back
    // to its default action.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must go, or the read loop below would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return 86;
    }
    char buf[4096];
    // The pipe is drained before waiting, since a child blocked on a full pipe would never exit.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Collects the child so that no zombie stays; its exit status is dropped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace vm_disk_compat
