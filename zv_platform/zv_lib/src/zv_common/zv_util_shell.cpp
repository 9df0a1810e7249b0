// Shell execution and host facts of ZvUtil.
//
// Every command line runs as /bin/sh -c TEXT through posix_spawn, never through system() or
// popen(): the child gets an empty signal mask, default dispositions (the daemons block or ignore
// SIGPIPE, which would otherwise reach every tool) and no descriptor above 2, whatever a library
// of the daemon left open without close-on-exec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

extern char** environ;

#define LOG_SOURCE "src/zv_common/zv_util"

namespace {

// "operation time out error"
const int kCommandTimedOut = 3267;

// fgets semantics of a 1024-byte buffer: a piece ends after a line break, at 1023 bytes or at the
// end of the output; a NUL drops itself and the rest of its piece.
const size_t kPieceMax = 1023;

class PieceSplitter {
public:
    template <typename Emit>
    void Feed(const char* data, size_t len, Emit emit) {
        while (len > 0) {
            size_t take = len < kPieceMax - current_.size() ? len : kPieceMax - current_.size();
            const char* nl = static_cast<const char*>(memchr(data, '\n', take));
            if (nl != nullptr) {
                take = static_cast<size_t>(nl - data) + 1;
            }
            current_.append(data, take);
            if (nl != nullptr || current_.size() == kPieceMax) {
                Flush(emit);
            }
            data += take;
            len -= take;
        }
    }

    template <typename Emit>
    void Finish(Emit emit) {
        if (!current_.empty()) {
            Flush(emit);
        }
    }

private:
    template <typename Emit>
    void Flush(Emit emit) {
        size_t nul = current_.find('\0');
        if (nul != std::string::npos) {
            current_.resize(nul);
        }
        emit(current_);
        current_.clear();
    }

    std::string current_;
};

// A started /bin/sh child; out_fd is the read end of its standard output when captured.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int error = 0;  // errno when it could not be started
};

// Starts path with argv (searched on PATH when search is set); own_group puts the child at the
// head of a process group of its own, so that it can be killed with everything it started.
Child SpawnProgram(const char* path, const std::vector<const char*>& argv, bool search, bool capture,
                   bool own_group = false) {
    Child child;
    int pipe_fds[2] = {-1, -1};
    if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_default;
    sigfillset(&all_default);
    sigdelset(&all_default, SIGKILL);
    sigdelset(&all_default, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    if (capture) {
        // dup2 clears close-on-exec on the copy; closefrom then drops every other descriptor.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    char* const* args = const_cast<char* const*>(argv.data());
    int rc = search ? posix_spawnp(&child.pid, path, &actions, &attr, args, environ)
                    : posix_spawn(&child.pid, path, &actions, &attr, args, environ);

    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (capture) {
        close(pipe_fds[1]);
    }
    if (rc != 0) {
        child.pid = -1;
        child.error = rc;
        if (capture) {
            close(pipe_fds[0]);
        }
        return child;
    }
    child.out_fd = capture ? pipe_fds[0] : -1;
    return child;
}

// exec reads every text up to its first NUL: a command or argument holding one would run as
// a shorter text than the one its caller built and checked. Such a child is never started.
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }
Child Unstarted() {
    ZV_LOG(ZV_LOG_ERROR, 4, "a command holding a NUL byte is not run");
    Child child;
    child.error = EINVAL;
    return child;
}

Child SpawnShell(const std::string& command, bool capture, bool own_group = false) {
    if (HoldsNul(command)) {
        return Unstarted();
    }
    return SpawnProgram("/bin/sh", {"sh", "-c", command.c_str(), nullptr}, false, capture, own_group);
}

// The raw wait status, -1 when the child cannot be waited for.
int WaitChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

// Runs the line and returns its wait status, -1 when it could not be started or waited for.
int RunShell(const std::string& command) {
    Child child = SpawnShell(command, false);
    if (child.pid < 0) {
        return -1;
    }
    return WaitChild(child.pid);
}

// Reads the child's output to its end into sink(data, len); closes the pipe, reaps the child and
// returns its raw wait status. Past ZvUtil::kOutputMax bytes the reading stops, the child is
// killed and *too_large is set: the sink has then seen a part of the output only.
template <typename Sink>
int DrainAndReap(Child& child, Sink sink, bool* too_large) {
    static const size_t kChunk = 64 * 1024;
    std::vector<char> buf(kChunk);
    size_t total = 0;
    *too_large = false;
    for (;;) {
        ssize_t n = read(child.out_fd, buf.data(), buf.size());
        if (n > 0) {
            total += static_cast<size_t>(n);
            if (total > ZvUtil::kOutputMax) {
                *too_large = true;
                break;
            }
            sink(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    close(child.out_fd);
    child.out_fd = -1;
    if (*too_large) {
        // What it started meets the closed pipe; the shell itself may ignore that.
        kill(child.pid, SIGKILL);
        ZV_LOG(ZV_LOG_ERROR, ZvUtil::kOutputTooLarge, "command output exceeds %s bytes, not kept",
               ZvUtil::kOutputMax);
    }
    return WaitChild(child.pid);
}

// The child's output as one text, cut into pieces as the line form cuts it; the wait status.
// An output past the bound leaves the text empty.
int CaptureText(Child& child, std::string* output, bool* too_large) {
    PieceSplitter splitter;
    auto append = [output](const std::string& piece) { output->append(piece); };
    int status =
        DrainAndReap(child, [&](const char* data, size_t len) { splitter.Feed(data, len, append); }, too_large);
    splitter.Finish(append);
    if (*too_large) {
        output->clear();
        output->shrink_to_fit();
    }
    return status;
}

// Reads the child's output and reaps it by the deadline: true with its wait status, false when
// the deadline came first or the output passed the bound (*too_large set, the text left empty);
// then the pipe is closed and the child not reaped.
bool DrainAndReapBy(Child& child, std::chrono::steady_clock::time_point deadline, std::string* output,
                    int* status, bool* too_large) {
    PieceSplitter splitter;
    auto append = [output](const std::string& piece) { output->append(piece); };
    char buf[16 * 1024];
    bool open = true;
    size_t total = 0;
    *too_large = false;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd pfd = {child.out_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count() < 1000 ? left.count() : 1000));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        ssize_t n = read(child.out_fd, buf, sizeof(buf));
        if (n > 0) {
            total += static_cast<size_t>(n);
            if (total > ZvUtil::kOutputMax) {
                *too_large = true;
                break;
            }
            splitter.Feed(buf, static_cast<size_t>(n), append);
        } else if (n == 0 || errno != EINTR) {
            open = false;
        }
    }
    close(child.out_fd);
    child.out_fd = -1;
    splitter.Finish(append);
    if (*too_large) {
        output->clear();
        output->shrink_to_fit();
    }
    if (open) {
        return false;
    }
    for (;;) {
        int wait_status = 0;
        pid_t r = waitpid(child.pid, &wait_status, WNOHANG);
        if (r == child.pid) {
            *status = wait_status;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(10 * 1000);
    }
}

// First piece of text split at sep by the library's split rule: empty pieces become one blank.
bool FirstPiece(const std::string& text, char sep, std::string* piece) {
    if (text.empty()) {
        return false;
    }
    size_t pos = text.find(sep);
    *piece = text.substr(0, pos);
    if (piece->empty()) {
        *piece = " ";
    }
    return true;
}

}  // namespace

int ZvUtil::ZvDoSystemCommand(const std::string& command, int* status) {
    if (command.empty() || status == nullptr) {
        return 4;
    }
    *status = RunShell(command);
    return 0;
}

int ZvUtil::ZvDoSystemCommandWithDetail(const std::string& command, std::string* output) {
    int status = -1;
    return ZvDoSystemCommandWithDetail(command, output, &status);
}

int ZvUtil::ZvDoSystemCommandWithDetail(const std::string& command, std::string* output, int* status) {
    if (command.empty() || output == nullptr || status == nullptr) {
        return 4;
    }
    *status = -1;
    output->clear();
    Child child = SpawnShell(command, true);
    if (child.pid < 0) {
        ZV_LOG(ZV_LOG_ERROR, 86, "popen error, errno: %s", child.error);
        return 86;
    }
    bool too_large = false;
    *status = CaptureText(child, output, &too_large);
    return too_large ? kOutputTooLarge : 0;
}

int ZvUtil::ZvDoSystemCommandWithDeadline(const std::string& command, int seconds, std::string* output,
                                          int* status) {
    if (command.empty() || seconds <= 0 || output == nullptr || status == nullptr) {
        return 4;
    }
    *status = -1;
    output->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Child child = SpawnShell(command, true, true);
    if (child.pid < 0) {
        ZV_LOG(ZV_LOG_ERROR, 86, "popen error, errno: %s", child.error);
        return 86;
    }
    bool too_large = false;
    if (DrainAndReapBy(child, deadline, output, status, &too_large)) {
        return 0;
    }
    // A tool stuck in the kernel may outlive even SIGKILL for a while: its reaping is left to a
    // thread of its own, never to the caller.
    kill(-child.pid, SIGKILL);
    pid_t pid = child.pid;
    try {
        std::thread([pid] { WaitChild(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: reaped now if already gone, else left; the caller is not held.
        int ended = 0;
        waitpid(pid, &ended, WNOHANG);
    }
    *status = -1;
    if (too_large) {
        ZV_LOG(ZV_LOG_ERROR, kOutputTooLarge, "command output exceeds %s bytes, not kept", kOutputMax);
        return kOutputTooLarge;
    }
    ZV_LOG(ZV_LOG_ERROR, kCommandTimedOut, "command timed out after %s seconds", seconds);
    return kCommandTimedOut;
}

int ZvUtil::ZvDoProgramWithDetail(const std::vector<std::string>& args, std::string* output) {
    int status = -1;
    return ZvDoProgramWithDetail(args, output, &status);
}

int ZvUtil::ZvDoProgramWithDetail(const std::vector<std::string>& args, std::string* output, int* status) {
    if (args.empty() || args[0].empty() || output == nullptr || status == nullptr) {
        return 4;
    }
    *status = -1;
    output->clear();
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    bool nul = false;
    for (const auto& arg : args) {
        nul = nul || HoldsNul(arg);
    }
    Child child = nul ? Unstarted() : SpawnProgram(args[0].c_str(), argv, args[0].find('/') == std::string::npos, true);
    if (child.pid < 0) {
        return 86;
    }
    bool too_large = false;
    *status = CaptureText(child, output, &too_large);
    return too_large ? kOutputTooLarge : 0;
}

int ZvUtil::ZvDoSystemCommandWithDetail(const std::string& command, std::vector<std::string>* lines) {
    if (command.empty() || lines == nullptr) {
        return 4;
    }
    lines->clear();
    Child child = SpawnShell(command, true);
    if (child.pid < 0) {
        return 86;
    }
    PieceSplitter splitter;
    auto push = [lines](const std::string& piece) { lines->push_back(piece); };
    bool too_large = false;
    DrainAndReap(child, [&](const char* data, size_t len) { splitter.Feed(data, len, push); }, &too_large);
    splitter.Finish(push);
    if (too_large) {
        lines->clear();
        lines->shrink_to_fit();
        return kOutputTooLarge;
    }
    return 0;
}

int ZvUtil::ZvDoSystemCommandCloseFd(const std::string& command) {
    if (command.empty()) {
        return 4;
    }
    // The spawned shell closes every descriptor from 3 up before it runs (as ZvCloseAllFd would).
    int status = RunShell(command);
    return status == 0 ? 0 : 1;
}

bool ZvUtil::ZvDoSystemCheckExitStatus(const std::string& command) {
    int status = RunShell(command);
    if (status == -1) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ZvUtil::ZvCloseAllFd() {
    int limit = 1024;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = static_cast<int>(rl.rlim_cur);
    }
    for (int fd = 3; fd < limit; ++fd) {
        close(fd);
    }
    return 0;
}

int ZvUtil::DoShellCommand(std::string command, std::string* output) {
    if (command.empty() || output == nullptr) {
        return 0;
    }
    Child child = SpawnShell(command, true);
    if (child.pid < 0) {
        return 0;
    }
    const size_t before = output->size();
    bool too_large = false;
    DrainAndReap(child, [output](const char* data, size_t len) { output->append(data, len); }, &too_large);
    if (too_large) {
        output->resize(before);
        return 0;
    }
    return 1;
}

std::string ZvUtil::GetHostName() {
    char name[256];
    memset(name, 0, sizeof(name));
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return "";
    }
    return std::string(name);
}

std::string ZvUtil::GetOSType() { return "Linux"; }

std::string ZvUtil::GetOSVersion() {
    const char* kIssueFirstLine = "cat /etc/issue | awk 'NR==1'";
    std::string command;
    if (ZvFile::FileExist("/etc/lsb-release") == 0) {
        command = "cat /etc/lsb-release | awk -F '=' '{if($1~/DISTRIB_DESCRIPTION/)print $2}'";
    } else if (ZvFile::FileExist("/etc/redhat-release") == 0) {
        command = "cat /etc/redhat-release";
    } else if (ZvFile::FileExist("/etc/kylin-release") == 0) {
        command = "cat /etc/kylin-release";
    } else {
        command = kIssueFirstLine;
    }
    std::string output;
    DoShellCommand(command, &output);
    if (output.empty()) {
        DoShellCommand(ZvFile::FileExist("/etc/redhat-release") == 0 ? "cat /etc/redhat-release" : kIssueFirstLine, &output);
    }
    std::string line;
    if (!FirstPiece(output, '\n', &line)) {
        return "";
    }
    std::string version;
    FirstPiece(line, '\\', &version);
    return version;
}

std::string ZvUtil::GetOsMachineGUID() {
    FILE* file = fopen("/sys/class/dmi/id/product_uuid", "re");
    if (file == nullptr) {
        return "";
    }
    char line[256];
    memset(line, 0, sizeof(line));
    std::string result;
    if (fgets(line, sizeof(line), file) != nullptr) {
        size_t len = strlen(line);
        if (len >= 2) {
            result.assign(line, len - 1);
        }
    }
    fclose(file);
    return result;
}

std::string ZvUtil::GetSMBIOSUUID() { return GetOsMachineGUID(); }

int ZvUtil::GetProcessId() { return static_cast<int>(getpid()); }

std::string ZvUtil::GetProcessType() { return "64 bit"; }

int ZvUtil::GetLocalIpList(std::vector<std::string>* ipv4_list, std::vector<std::string>* ipv6_list) {
    if (ipv4_list == nullptr || ipv6_list == nullptr) {
        return 4;
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return 0;
    }
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name != nullptr && strcmp(entry->ifa_name, "lo") == 0) {
            continue;
        }
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN];
        memset(text, 0, sizeof(text));
        if (entry->ifa_addr->sa_family == AF_INET) {
            const struct sockaddr_in* in4 = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text)) != nullptr) {
                ipv4_list->push_back(text);
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr &&
                strncmp(text, "fe80", 4) != 0) {
                ipv6_list->push_back(text);
            }
        }
    }
    freeifaddrs(list);
    return 0;
}

int ZvUtil::ZvOSEnvInit() { return 1; }

void ZvUtil::ZvOSEnvCleanup() {}
