#include "support/zv_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace zvtest {

namespace {

std::string TmpBase() {
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

}  // namespace

// Tests mask system folders (the sandbox hides /run and /etc/backup_system): their own files
// never live there, whatever $TMPDIR says.
TempDir::TempDir() : TempDir(ScratchBaseOutside({"/etc", "/run", "/dev", "/proc", "/sys"})) {}

namespace {

// Folders of live TempDirs, for a program that ends without running destructors: a sanitizer
// report, an abort or a termination signal would otherwise leave them behind. Slots are
// atomics so the handlers read them without a lock; each slot names its owner, so a forked
// child that dies never removes its parent's folders.
struct LiveFolder {
    std::atomic<char*> path{nullptr};
    std::atomic<pid_t> owner{0};
};
constexpr int kLiveFolders = 512;
LiveFolder g_live[kLiveFolders];
struct sigaction g_previous[NSIG];

void RemoveLiveFolders() {
    const pid_t self = getpid();
    for (LiveFolder& folder : g_live) {
        char* path = folder.path.load();
        if (path == nullptr || folder.owner.load() != self) {
            continue;
        }
        pid_t child = fork();
        if (child == 0) {
            char rm[] = "/bin/rm";
            char flags[] = "-rf";
            char end[] = "--";
            char* argv[] = {rm, flags, end, path, nullptr};
            execv(rm, argv);
            _exit(127);
        }
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

void OnFatalSignal(int sig) {
    // Only where the signal would end the program anyway; a handler of the code under test
    // keeps the signal, and the folders.
    if (g_previous[sig].sa_handler == SIG_DFL) {
        RemoveLiveFolders();
    }
    sigaction(sig, &g_previous[sig], nullptr);
    raise(sig);
}

}  // namespace

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

void WatchForAbnormalEnd() {
    static bool installed = [] {
        if (__sanitizer_set_death_callback != nullptr) {
            __sanitizer_set_death_callback(RemoveLiveFolders);
        }
        for (int sig : {SIGABRT, SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction action;
            memset(&action, 0, sizeof(action));
            action.sa_handler = OnFatalSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            struct sigaction previous;
            if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
                g_previous[sig] = previous;
                sigaction(sig, &action, nullptr);
            }
        }
        return true;
    }();
    (void)installed;
}

void RememberLive(const std::string& path) {
    char* copy = strdup(path.c_str());
    for (LiveFolder& folder : g_live) {
        char* none = nullptr;
        if (folder.path.compare_exchange_strong(none, copy)) {
            folder.owner.store(getpid());
            return;
        }
    }
    free(copy);  // more folders than slots: these few go only with their destructors
}

void ForgetLive(const std::string& path) {
    for (LiveFolder& folder : g_live) {
        char* held = folder.path.load();
        if (held != nullptr && path == held && folder.path.compare_exchange_strong(held, nullptr)) {
            free(held);
            return;
        }
    }
}

}  // namespace

TempDir::TempDir(const std::string& base) {
    WatchForAbnormalEnd();
    if (base.empty()) {
        fprintf(stderr, "no folder for test files outside the ones the test masks\n");
        abort();
    }
    std::string tmpl = base + "/zvtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        fprintf(stderr, "cannot make a test folder under %s: %s\n", base.c_str(), strerror(errno));
        abort();
    }
    path_ = buf.data();
    RememberLive(path_);
}

bool OutsideAll(const std::string& path, const std::vector<std::string>& folders) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    std::string p(real);
    free(real);
    for (const std::string& folder : folders) {
        char* resolved = realpath(folder.c_str(), nullptr);
        std::string f = resolved != nullptr ? resolved : folder;
        free(resolved);
        if (f == "/" || p == f || p.compare(0, f.size() + 1, f + "/") == 0) {
            return false;
        }
    }
    return true;
}

std::string ScratchBaseOutside(const std::vector<std::string>& masked) {
    for (const std::string& base : {TmpBase(), std::string("/var/tmp")}) {
        if (OutsideAll(base, masked)) {
            return base;
        }
    }
    return "";
}

bool UseScratchOutside(const std::vector<std::string>& masked) {
    std::string base = ScratchBaseOutside(masked);
    return !base.empty() && setenv("TMPDIR", base.c_str(), 1) == 0;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        RunArgv({"rm", "-rf", "--", path_});
        ForgetLive(path_);
    }
}

pid_t ForkTiedToTest() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // A parent that died before the prctl took effect sends no signal: the child goes itself.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 4096; ++fd) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    return 0;
}

namespace {

// An exception that body lets out ends the child as it ends a daemon: no handler is in between.
bool RunWithoutHandler(const std::function<bool()>& body) noexcept { return body(); }

}  // namespace

int WaitStatusWithTasksLimited(int tasks, const std::function<bool()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // A user nothing else runs as: the limit counts this child's tasks alone.
        const uid_t id = static_cast<uid_t>(40000 + getpid() % 20000);
        const struct rlimit limit = {static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
            _exit(2);
        }
        _exit(RunWithoutHandler(body) ? 0 : 1);
    }
    int status = -1;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

namespace {

void ReadAll(int fd, std::string* into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            into->append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

CommandResult RunArgv(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(in_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    // Built before the fork: a child of a threaded process must not allocate.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The calling thread waits for the child, so it outlives it.
    pid_t pid = ForkTiedToTest();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::thread writer([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        close(in_pipe[1]);
    });
    std::thread err_reader([&] { ReadAll(err_pipe[0], &result.err); });
    ReadAll(out_pipe[0], &result.out);
    err_reader.join();
    writer.join();
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = DecodeStatus(status);
    return result;
}

CommandResult RunShell(const std::string& command_line) {
    return RunArgv({"/bin/sh", "-c", command_line});
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    fchmod(fd, static_cast<mode_t>(mode));
    return close(fd) == 0;
}

std::string Md5sumOf(const std::string& path) {
    CommandResult r = RunArgv({"md5sum", "--", path});
    return r.out.substr(0, 32);
}

bool HaveTool(const std::string& name) {
    return RunShell("command -v '" + name + "' >/dev/null 2>&1").exit_code == 0;
}

// The sandbox's own folder must not lie under what it mounts over (see zv_sandbox.sh): under a
// $TMPDIR such as /run/user/0 it moves to /var/tmp. The common bind targets count too.
Sandbox::Sandbox() : dir_(ScratchBaseOutside({"/etc", "/run", "/dev", "/usr", "/opt", "/mnt", "/root/.ssh"})) {
    mkdir(EtcDir().c_str(), 0755);
    mkdir(RunDir().c_str(), 0755);
}

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace

Sandbox::~Sandbox() {
    if (!kThreadSanitizer) {
        return;
    }
    DIR* dir = opendir(dir_.Path().c_str());
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, 5, "tsan.") == 0) {
            ADD_FAILURE() << "ThreadSanitizer report of a process in the sandbox (" << name << "):\n"
                          << ReadFile(dir_.File(name));
        }
    }
    closedir(dir);
}

void Sandbox::AddBind(const std::string& source, const std::string& target) {
    std::ofstream out(dir_.Path() + "/binds", std::ios::app);
    out << source << " " << target << "\n";
}

std::string Sandbox::AddOverlay(const std::string& target) {
    std::ofstream out(dir_.Path() + "/overlays", std::ios::app);
    out << target << "\n";
    const std::string upper = dir_.Path() + "/overlay" + target;
    RunArgv({"mkdir", "-p", upper});
    return upper;
}

std::vector<std::string> Sandbox::Wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {std::string(ZV_TEST_SUPPORT_DIR) + "/zv_sandbox.sh", dir_.Path(), "--"};
    if (kThreadSanitizer) {
        const char* options = getenv("TSAN_OPTIONS");
        full.push_back("env");
        full.push_back("TSAN_OPTIONS=" + std::string(options != nullptr ? options : "") + " log_path=" +
                       dir_.File("tsan"));
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

CommandResult Sandbox::Run(const std::vector<std::string>& argv, const std::string& input) const {
    return RunArgv(Wrap(argv), input);
}

pid_t Sandbox::Start(const std::vector<std::string>& argv, const std::string& out_file,
                     const std::string& err_file) const {
    std::vector<std::string> full = Wrap(argv);
    // Built before the fork: a child of a threaded process must not allocate.
    std::vector<char*> args;
    for (const auto& a : full) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ForkTiedToTest();
    if (pid == 0) {
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int StopProcess(pid_t pid, int grace_ms) {
    if (pid <= 0) {
        return -1;
    }
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return DecodeStatus(status);
        }
        if (r < 0) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return DecodeStatus(status);
}

bool WaitForPort(int port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

std::atomic<int> g_reserved_ports{0};

}  // namespace

int ReservedPortDescriptors() { return g_reserved_ports.load(); }

bool ReservePort(int port) {
    // An abstract socket named by the port, kept open until the program ends: it needs no
    // file, and goes with the program however it ends.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "zvtest-port-%d", port);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return false;
    }
    ++g_reserved_ports;
    return true;
}

int FreePort() {
    // Candidates stay bound while the next is asked for, so the kernel offers another port
    // each time rather than the one some other program holds.
    std::vector<int> held;
    int first = 0;
    int chosen = 0;
    for (int i = 0; i < 64 && chosen == 0; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        held.push_back(fd);
        // The chosen candidate stays bound for the program's life (below): with the address
        // reusable and never listening, the program's service can still bind and listen there.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            break;
        }
        const int port = ntohs(addr.sin_port);
        if (first == 0) {
            first = port;
        }
        if (ReservePort(port)) {
            chosen = port;
        }
    }
    // Until the service binds it, a closed candidate is a free port the kernel offers to any
    // program that asks for one, and that program's bind would take it from the service.
    if (chosen != 0) {
        held.pop_back();
        ++g_reserved_ports;
    }
    for (int fd : held) {
        close(fd);
    }
    // With every offered port reserved elsewhere, a free one is still better than none.
    return chosen != 0 ? chosen : first;
}

}  // namespace zvtest
