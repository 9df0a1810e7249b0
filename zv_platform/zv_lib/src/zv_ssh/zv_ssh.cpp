/*
 * Runs commands on a remote host and fetches files from it in two ways: through a libssh2 session
 * inside the process, or by starting the ssh and scp programs. Init only stores the target and
 * login; each operation then makes its own connection and ends it. On the library path SshConnect
 * builds up a ZvSshHandler, the channel calls use it and SshDestroy takes it down, with the
 * session non-blocking and each step bounded by a StepClock. On the program path CommandLine
 * builds the arguments and RunChild runs them, bounded by the same deadline. Both paths check the
 * host against the one shared known-hosts file.
 */
#include "zv_ssh/zv_ssh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_mutex.h"
#include "zv_common/zv_util.h"

extern char** environ;

#define LOG_SOURCE "src/zv_ssh/zv_ssh"

namespace {

// The longest single poll. Loops look at their clock again at least this often while nothing
// arrives.
const int kWaitMilliseconds = 10000;
// A peer that stays silent ends an operation after this long in one step (563, "Ssh2 timeout").
const int kStepLimitSeconds = 300;
const size_t kScpBufferSize = 2097152;
const unsigned int kChannelWindow = 2097152;
const unsigned int kChannelPacket = 32768;

// Guards g_known_hosts_file, which all ZvSsh objects share. Readers take a copy through
// GetKnownHostsFile and never hold the lock while using it.
ZvMutex g_known_hosts_mutex;
std::string g_known_hosts_file = "/root/.ssh/known_hosts";
// Bounds the TCP connect and the banner wait of the ssh and scp programs: a host that takes
// the connection and never answers would hold the work thread for good.
std::atomic<int> g_connect_timeout{30};

typedef std::chrono::steady_clock::time_point Deadline;

// One step's patience: the step limit, or the operation's deadline when that comes first.
class StepClock {
public:
    explicit StepClock(Deadline deadline) : start_(std::chrono::steady_clock::now()), deadline_(deadline) {}
    bool Expired() const {
        auto now = std::chrono::steady_clock::now();
        return now - start_ > std::chrono::seconds(kStepLimitSeconds) || now >= deadline_;
    }
    // Renews only the 300 seconds of the step; the operation's deadline stays where it is.
    void Restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_;
    Deadline deadline_;
};

// Milliseconds until the deadline, at most limit_ms and at least 0.
int MillisecondsLeft(Deadline deadline, int limit_ms) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
        return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Compared in the wide type before the cast: the default deadline is the clock's maximum, and
    // that many milliseconds would not fit an int.
    return left < limit_ms ? static_cast<int>(left) : limit_ms;
}

// Creates the local copy empty. The copies are often keyrings: the file is readable by its
// owner alone whatever an older file at that path allowed (a plain file is replaced by a new
// one, so no reader of the old one sees the copy), and so are the folders made for it.
int OpenLocalCopy(const std::string& local_path) {
    std::string dir = ZvUtil::DirName(local_path);
    if (ZvFile::FileExist(dir) != 0 && ZvFile::CreateDir(dir, 0700) != 0) {
        return -1;
    }
    struct stat st;
    // lstat looks at the path itself and does not follow a link, so only a plain file is removed
    // here.
    if (lstat(local_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(local_path.c_str()) != 0) {
        return -1;
    }
    int fd = ZvFile::OpenFile(local_path, ZvFile::ZV_FILE_OPEN_CREATE_RDWR, 0600);
    // The mode given to open applies only to a file it creates and is reduced by the umask, so it
    // is set again on the descriptor. The truncate covers a path that was not replaced above.
    if (fd > 0 && (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)) {
        ZvFile::CloseFile(fd, false);
        return -1;
    }
    return fd;
}

// An empty value is no target, and one with a leading dash would look like an option on a command
// line.
bool BadTarget(const std::string& value) {
    return value.empty() || value[0] == '-';
}

// A command or path reaches the remote side as a C string: a NUL byte would cut it short, and
// what ran would not be what the caller built.
bool HoldsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Runs argv (no shell) with stdin on /dev/null; the extra environment entry goes to this child
// alone. Standard error is kept apart (never logged or shown): it only tells a refused host key
// from other failures. 86 when the child cannot be started, 563 when it was killed at the
// deadline, else 0 with its raw wait status.
int RunChild(const std::vector<std::string>& argv, const std::string& extra_env, Deadline deadline,
             std::string* output, std::string* errors, int* status) {
    // The parent's environment is copied without any inherited SSHPASS, so the child sees a
    // password only when the caller passes one in extra_env.
    std::vector<std::string> env_text;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, "SSHPASS=", 8) != 0) {
            env_text.push_back(*e);
        }
    }
    if (!extra_env.empty()) {
        env_text.push_back(extra_env);
    }
    std::vector<char*> envp;
    // The pointers are taken once env_text is complete: a vector that still grows would move its
    // strings and leave them dangling. The same holds for argv_copy, and both must live until
    // posix_spawn returns.
    for (auto& e : env_text) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy(argv);
    std::vector<char*> args;
    for (auto& a : argv_copy) {
        args.push_back(&a[0]);
    }
    args.push_back(nullptr);

    int pipes[2][2] = {{-1, -1}, {-1, -1}};  // stdout, stderr
    // The -1 marks a pipe not yet made, so that the clean-up after a failed pipe2 closes only what
    // exists.
    for (auto& p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0) {
            for (auto& q : pipes) {
                if (q[0] >= 0) {
                    close(q[0]);
                    close(q[1]);
                }
            }
            return 86;
        }
    }
    // The child gets /dev/null, the two pipes and nothing else: no descriptor above 2 that some
    // thread opened without close-on-exec (a client socket, an image) reaches ssh or scp.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The actions run in the child in the order they are added. The pipe ends have to be
    // duplicated onto 1 and 2 before everything from 3 up is closed; the duplicates do not inherit
    // close-on-exec.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all_default;
    // The child starts with default handling of all signals but SIGKILL and SIGSTOP, whose
    // handling cannot be changed, and with an empty mask. Otherwise signals ignored or blocked in
    // this process would stay so in ssh.
    sigfillset(&all_default);
    sigdelset(&all_default, SIGKILL);
    sigdelset(&all_default, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    // A group of its own: sshpass's ssh goes with it when the deadline ends the run.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a full path, as CommandLine provides.
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must let go of the write ends, or the reads below would never see the end of the
    // output, even after the child is gone.
    for (auto& p : pipes) {
        close(p[1]);
    }
    if (rc != 0) {
        for (auto& p : pipes) {
            close(p[0]);
        }
        return 86;
    }
    std::string* sinks[2] = {output, errors};
    size_t totals[2] = {0, 0};
    bool open_fds[2] = {true, true};
    bool killed = false;
    bool too_large = false;
    char buf[4096];
    // Both pipes are drained side by side. Reading one to its end first could block the child on
    // the other once that pipe is full.
    while (open_fds[0] || open_fds[1]) {
        pollfd pfds[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (open_fds[i]) {
                pfds[count].fd = pipes[i][0];
                pfds[count].events = POLLIN;
                pfds[count].revents = 0;
                // Remembers which pipe each poll entry stands for, since a finished pipe is left
                // out and the entries shift.
                which[count++] = i;
            }
        }
        int ready = poll(pfds, count, MillisecondsLeft(deadline, kWaitMilliseconds));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            // A poll that returns 0 earlier than the deadline has only used up its 10-second
            // slice, and the loop goes on.
            if (std::chrono::steady_clock::now() >= deadline) {
                // A hung node must not keep the caller (and the locks it holds) for ever.
                kill(-pid, SIGKILL);
                killed = true;
                // sshpass runs ssh in a session of its own, which may hold the pipes a while
                // longer: stop reading; it meets closed pipes or its own time-out.
                break;
            }
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (pfds[k].revents == 0) {
                continue;
            }
            int i = which[k];
            // Read on any event, a hang-up included: remaining data comes out first, and then a
            // read of 0 marks the pipe as finished.
            ssize_t n = read(pipes[i][0], buf, sizeof(buf));
            if (n > 0) {
                totals[i] += static_cast<size_t>(n);
                if (i == 0 && totals[i] > ZvUtil::kOutputMax) {
                    // A host that never stops writing is not held in memory.
                    too_large = true;
                    break;
                }
                // Of standard error only its start tells anything; the rest is drained unkept.
                if (sinks[i] != nullptr && totals[i] <= ZvUtil::kOutputMax) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                }
            } else if (!(n < 0 && errno == EINTR)) {
                open_fds[i] = false;
            }
        }
        // The break above left only the inner loop; this ends the outer one. The negative pid
        // addresses the child's whole group, and both sinks are emptied so that no truncated
        // output is taken for a result.
        if (too_large) {
            kill(-pid, SIGKILL);
            for (std::string* sink : sinks) {
                if (sink != nullptr) {
                    sink->clear();
                }
            }
            break;
        }
    }
    // Closed before the wait: a child that still writes then gets an error or SIGPIPE instead of
    // blocking on a full pipe while waitpid waits for it.
    close(pipes[0][0]);
    close(pipes[1][0]);
    int raw = 0;
    // Reaps the child so that no zombie stays; an interrupted wait is simply repeated.
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            return 86;
        }
    }
    *status = raw;
    if (too_large) {
        ZV_LOG(ZV_LOG_ERROR, ZvUtil::kOutputTooLarge, "remote output exceeds %s bytes, not kept", ZvUtil::kOutputMax);
        return ZvUtil::kOutputTooLarge;
    }
    return killed ? 563 : 0;
}

// What a finished ssh or scp run means: 0, 601 for a host key the known-hosts file does not
// vouch for, else 1.
int ClientOutcome(int status, const std::string& errors) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    // ssh has no exit status of its own for this case, so its message on standard error is
    // searched.
    if (errors.find("Host key verification failed") != std::string::npos) {
        return 601;
    }
    return 1;
}

// scp takes the text before the first colon as the host, so an IPv6 address needs brackets:
// fe80::1 becomes [fe80::1].
std::string ScpHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

ZvSshHandler::~ZvSshHandler() {
    // Normally closed by SshDestroy already; then this does nothing.
    socket.Destroy();
}

// The largest time point stands for no deadline; the limit per step still applies.
ZvSsh::ZvSsh() : port_(22), deadline_(std::chrono::steady_clock::time_point::max()), initialized_(false) {}

ZvSsh::~ZvSsh() {
    Destroy();
}

// Library-wide set-up, to be called once before sessions are used and while no other thread is in
// libssh2. SshGlobalDestroy is its counterpart at the end.
int ZvSsh::SshGlobalInit() {
    int rc = libssh2_init(0);
    if (rc != 0) {
        ZV_LOG(ZV_LOG_ERROR, 1, "libssh2 initialized error, ssl errno:%s", rc);
        return 1;
    }
    return 0;
}

int ZvSsh::SshGlobalDestroy() {
    libssh2_exit();
    return 0;
}

// Takes effect for all objects, from their next host check on.
void ZvSsh::SetKnownHostsFile(const std::string& path) {
    g_known_hosts_mutex.Lock();
    g_known_hosts_file = path;
    g_known_hosts_mutex.Unlock();
}

void ZvSsh::SetConnectTimeout(int seconds) {
    // Used by the ssh and scp programs alone; SshConnect bounds its connect by the step limit and
    // the deadline. Zero and negative values become 1.
    g_connect_timeout = seconds > 0 ? seconds : 1;
}

std::string ZvSsh::GetKnownHostsFile() {
    g_known_hosts_mutex.Lock();
    std::string path = g_known_hosts_file;
    g_known_hosts_mutex.Unlock();
    return path;
}

// Stores the target without connecting, so a wrong host or password shows up only in the first
// operation. Returns 3 when already initialized and 4 for an empty host or user. An empty password
// selects key login on both paths.
int ZvSsh::Init(const std::string& host, int port, const std::string& user, const std::string& password,
                const std::string& public_key_path, const std::string& private_key_path) {
    if (initialized_) {
        return 3;
    }
    if (host.empty() || user.empty()) {
        return 4;
    }
    host_ = host;
    port_ = port;
    user_ = user;
    password_ = password;
    public_key_path_ = public_key_path;
    private_key_path_ = private_key_path;
    initialized_ = true;
    return 0;
}

void ZvSsh::SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

// Operations end their own connections, so there is nothing to close here; after this Init accepts
// a new target.
int ZvSsh::Destroy() {
    initialized_ = false;
    return 0;
}

// Maps libssh2's negative codes onto a range of its own: -1 becomes 555, -9 (time-out) 563, -17
// 571, -18 572, -19 574 and -46 601. The offset changes after -18, so 573 is not produced.
// Anything else, positive values included, becomes 553.
int ZvSsh::ParseSshErrorCode(int error) {
    if (error == 0) {
        return 0;
    }
    if (error >= -17 && error <= -1) {
        return 554 - error;
    }
    if (error == -18) {
        return 572;
    }
    if (error >= -46 && error <= -19) {
        return 555 - error;
    }
    return 553;
}

int ZvSsh::WaitSocket(ZvSshHandler* handler) {
    pollfd pfd;
    pfd.fd = handler->socket.GetSocket();
    pfd.events = 0;
    pfd.revents = 0;
    // Polls only for the directions libssh2 says it is blocked on. Asking for writability each
    // time would return at once on a mostly idle socket and make the retry loops spin.
    int dir = handler->session != nullptr ? libssh2_session_block_directions(handler->session) : 0;
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) {
        pfd.events |= POLLIN;
    }
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
        pfd.events |= POLLOUT;
    }
    return poll(&pfd, 1, MillisecondsLeft(handler->deadline, kWaitMilliseconds));
}

namespace {

// After a would-block result: waits, or says the step has waited long enough.
bool WaitAgain(ZvSshHandler* handler, const StepClock& clock, int (*wait)(ZvSshHandler*)) {
    // The clock is tested before the wait, so a wait is always followed by another try of the
    // call. A step can therefore run over its 300 seconds by up to one poll.
    if (clock.Expired()) {
        return false;
    }
    // The poll's result does not matter: after data, a time-out or an interruption alike, the
    // caller repeats its call, and that call reports the real state.
    wait(handler);
    return true;
}

int LastError(LIBSSH2_SESSION* session) {
    return libssh2_session_last_errno(session);
}

}  // namespace

// The pattern of the library calls in this class: on EAGAIN the same call is repeated with the
// same arguments after a wait, and running out of time is turned into libssh2's own time-out code,
// which maps to 563.
int ZvSsh::Libssh2SessionHandshake(ZvSshHandler* handler) {
    StepClock clock(deadline_);
    int rc = 0;
    while ((rc = libssh2_session_handshake(handler->session, handler->socket.GetSocket())) == LIBSSH2_ERROR_EAGAIN) {
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            break;
        }
    }
    return ParseSshErrorCode(rc);
}

// Returns 0 only when the file holds this host with this very key. An unknown host, a different
// key and a failed check all give 601, as does a file that cannot be read.
int ZvSsh::Libssh2KnownHostCheck(ZvSshHandler* handler) {
    LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(handler->session);
    if (hosts == nullptr) {
        int code = ParseSshErrorCode(LastError(handler->session));
        ZV_LOG(ZV_LOG_ERROR, code, "libssh2 knownhost initialized error");
        return code;
    }
    int result = 601;
    std::string file = GetKnownHostsFile();
    if (file.empty() || libssh2_knownhost_readfile(hosts, file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
        ZV_LOG(ZV_LOG_ERROR, 601, "read known hosts file error, path: %s", ZvLogPiece(file));
        libssh2_knownhost_free(hosts);
        return 601;
    }
    size_t key_length = 0;
    int key_type = 0;
    const char* key = libssh2_session_hostkey(handler->session, &key_length, &key_type);
    if (key == nullptr) {
        result = ParseSshErrorCode(LastError(handler->session));
        ZV_LOG(ZV_LOG_ERROR, result, "libssh2 session hostkey error");
        libssh2_knownhost_free(hosts);
        return result;
    }
    // Tells the library how to compare: host names in plain form, the key as raw bytes, and below
    // the key's type.
    int type_mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
    switch (key_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_SSHRSA;
            break;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_SSHDSS;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_ED25519;
            break;
        default:
            type_mask |= LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
            break;
    }
    libssh2_knownhost* found = nullptr;
    // The port is passed along because known-hosts files list a non-standard port as [host]:port.
    int check = libssh2_knownhost_checkp(hosts, host_.c_str(), port_, key, key_length, type_mask, &found);
    ZV_LOG(ZV_LOG_DEBUG, 0, "Host check: %s, key: %s\n", check,
           ZvLogPiece((found != nullptr && found->key != nullptr) ? found->key : "<none>"));
    // found points into the collection, so it is used in the log above and not after the free
    // below.
    result = check == LIBSSH2_KNOWNHOST_CHECK_MATCH ? 0 : 601;
    libssh2_knownhost_free(hosts);
    return result;
}

int ZvSsh::Libssh2UserauthPassword(ZvSshHandler* handler) {
    StepClock clock(deadline_);
    int rc = 0;
    while ((rc = libssh2_userauth_password(handler->session, user_.c_str(), password_.c_str())) ==
           LIBSSH2_ERROR_EAGAIN) {
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            break;
        }
    }
    return ParseSshErrorCode(rc);
}

int ZvSsh::Libssh2UserauthPublickeyFromfile(ZvSshHandler* handler) {
    StepClock clock(deadline_);
    int rc = 0;
    // With a null public key path libssh2 derives the public key from the private key file.
    const char* public_key = public_key_path_.empty() ? nullptr : public_key_path_.c_str();
    while ((rc = libssh2_userauth_publickey_fromfile(handler->session, user_.c_str(), public_key,
                                                     private_key_path_.c_str(), password_.c_str())) ==
           LIBSSH2_ERROR_EAGAIN) {
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            break;
        }
    }
    return ParseSshErrorCode(rc);
}

int ZvSsh::Libssh2Userauth(ZvSshHandler* handler) {
    // A password takes precedence. The key method runs only when the password is empty, so the
    // passphrase it passes along is empty as well.
    return password_.empty() ? Libssh2UserauthPublickeyFromfile(handler) : Libssh2UserauthPassword(handler);
}

// Brings the handler up in a fixed order: socket, session, handshake, host key check, login. The
// check has to precede the login, or the password would go to a host not yet verified. Each
// failure path calls SshDestroy itself, so callers just return the code.
int ZvSsh::SshConnect(ZvSshHandler* handler) {
    handler->deadline = deadline_;
    if (handler->socket.Init(host_, port_, ZvNetwork::ZV_SOCKET_PLAIN) != 0) {
        ZV_LOG(ZV_LOG_ERROR, -1, "initialize network error, ip:%sport:%s, errno:%s", host_, port_, errno);
        SshDestroy(handler);
        return -1;
    }
    // The connect waits no longer than any other step, nor past the operation's deadline: a
    // host that drops the connection request would otherwise hold the thread for minutes.
    int left_ms = MillisecondsLeft(deadline_, kStepLimitSeconds * 1000);
    if (left_ms <= 0) {
        ZV_LOG(ZV_LOG_ERROR, 563, "connect to ssh server timeout, ip:%sport:%s", host_, port_);
        SshDestroy(handler);
        return 563;
    }
    // Rounded up to whole seconds: 1500 ms gives 2, and 1 ms gives 1 rather than 0.
    int connect_seconds = (left_ms + 999) / 1000;
    // Taken to tell a time-out from a refusal. With 300 seconds allowed, a failure after 299,900
    // ms or more counts as 563 and an earlier one as -1; the 100 ms allow for a wait that ends
    // slightly early.
    const auto connect_start = std::chrono::steady_clock::now();
    if (handler->socket.ConnectTimeOut(connect_seconds) != 0) {
        // Saved at once, before later calls can overwrite errno.
        int err = errno;
        // A connect that waited its whole time is the step's time-out, not a refusal.
        const bool waited = std::chrono::steady_clock::now() - connect_start >=
                            std::chrono::milliseconds(connect_seconds * 1000 - 100);
        ZV_LOG(ZV_LOG_ERROR, waited ? 563 : -1, "connect to ssh server error, ip:%sport:%s, errno:%s",
               host_, port_, err);
        SshDestroy(handler);
        return waited ? 563 : -1;
    }
    handler->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (handler->session == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 554, "libssh2 session initialized error");
        SshDestroy(handler);
        return 554;
    }
    // From here on library calls return EAGAIN instead of blocking, which is what lets the
    // deadline take effect.
    libssh2_session_set_blocking(handler->session, 0);
    int ret = Libssh2SessionHandshake(handler);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 session handshake error");
        SshDestroy(handler);
        return ret;
    }
    ret = Libssh2KnownHostCheck(handler);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 known host check error");
        SshDestroy(handler);
        return ret;
    }
    ret = Libssh2Userauth(handler);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 user auth error");
        SshDestroy(handler);
        return ret;
    }
    return 0;
}

int ZvSsh::Libssh2ChannelClose(ZvSshHandler* handler) {
    StepClock clock(deadline_);
    int rc = 0;
    while ((rc = libssh2_channel_close(handler->channel)) == LIBSSH2_ERROR_EAGAIN) {
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            break;
        }
    }
    // Set even when the close failed, so that SshDestroy does not spend another step on a second
    // try.
    handler->closed = true;
    if (rc != 0) {
        return ParseSshErrorCode(rc);
    }
    // The exit status is meaningful only once the remote side has closed, so it is read after a
    // successful close and left alone otherwise.
    handler->exit_status = libssh2_channel_get_exit_status(handler->channel);
    ZV_LOG(ZV_LOG_DEBUG, 0, "remote exit status: %s", handler->exit_status);
    char* signal_name = nullptr;
    if (libssh2_channel_get_exit_signal(handler->channel, &signal_name, nullptr, nullptr, nullptr, nullptr,
                                        nullptr) == 0 &&
        signal_name != nullptr) {
        handler->exit_signal = true;
        ZV_LOG(ZV_LOG_DEBUG, 0, "Got signal: %s", signal_name);
        // The library allocated the name for the caller, so it goes back through the session's own
        // free.
        libssh2_free(handler->session, signal_name);
    }
    return 0;
}

// Takes the handler down in reverse order: channel, session, socket. Null checks let it handle a
// connection that failed at any stage, and the pointers are cleared so a second call does not free
// twice. The channel belongs to the session and has to go first.
void ZvSsh::SshDestroy(ZvSshHandler* handler) {
    if (handler->channel != nullptr) {
        if (!handler->closed) {
            Libssh2ChannelClose(handler);
        }
        StepClock clock(deadline_);
        while (libssh2_channel_free(handler->channel) == LIBSSH2_ERROR_EAGAIN &&
               WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
        }
        handler->channel = nullptr;
    }
    if (handler->session != nullptr) {
        StepClock clock(deadline_);
        while (libssh2_session_disconnect_ex(handler->session, SSH_DISCONNECT_BY_APPLICATION, "Normal shutdown",
                                             "") == LIBSSH2_ERROR_EAGAIN &&
               WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
        }
        // A fresh clock, so a slow disconnect does not use up the time for the free.
        StepClock free_clock(deadline_);
        int rc = 0;
        while ((rc = libssh2_session_free(handler->session)) == LIBSSH2_ERROR_EAGAIN &&
               WaitAgain(handler, free_clock, &ZvSsh::WaitSocket)) {
        }
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            // Out of time with a channel still open: once the socket is shut, whatever the
            // library still wants to send fails at once, and the session is freed, not leaked.
            shutdown(handler->socket.GetSocket(), SHUT_RDWR);
            // In blocking mode the last free runs to its end instead of returning EAGAIN again.
            libssh2_session_set_blocking(handler->session, 1);
            libssh2_session_free(handler->session);
        }
        handler->session = nullptr;
    }
    // The socket is closed last, because the close and disconnect messages above still travel over
    // it.
    handler->socket.Destroy();
}

int ZvSsh::Libssh2ChannelOpenSession(ZvSshHandler* handler) {
    StepClock clock(deadline_);
    for (;;) {
        // A null channel means either would-block or failure; only the session's last error tells
        // them apart.
        handler->channel = libssh2_channel_open_ex(handler->session, "session", sizeof("session") - 1,
                                                   kChannelWindow, kChannelPacket, nullptr, 0);
        if (handler->channel != nullptr) {
            break;
        }
        int err = LastError(handler->session);
        if (err != LIBSSH2_ERROR_EAGAIN) {
            return ParseSshErrorCode(err);
        }
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            return ParseSshErrorCode(LIBSSH2_ERROR_TIMEOUT);
        }
    }
    // Standard error is not read: dropping it keeps it from filling the window.
    int rc = 0;
    while ((rc = libssh2_channel_handle_extended_data2(handler->channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE)) ==
           LIBSSH2_ERROR_EAGAIN) {
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            break;
        }
    }
    return ParseSshErrorCode(rc);
}

// Only starts the command. Its output is collected by Libssh2ChannelRead and its exit status by
// Libssh2ChannelClose.
int ZvSsh::Libssh2ChannelExec(ZvSshHandler* handler, const std::string& cmd) {
    StepClock clock(deadline_);
    int rc = 0;
    while ((rc = libssh2_channel_exec(handler->channel, cmd.c_str())) == LIBSSH2_ERROR_EAGAIN) {
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            break;
        }
    }
    return ParseSshErrorCode(rc);
}

int ZvSsh::Libssh2ChannelRead(ZvSshHandler* handler, const std::string& cmd, std::string* output) {
    output->clear();
    char buf[1024];
    StepClock clock(deadline_);
    for (;;) {
        ssize_t n = libssh2_channel_read(handler->channel, buf, sizeof(buf));
        if (n > 0) {
            // Tested before the append, so the output never grows past the limit. When it would,
            // the partial text is dropped and its memory released.
            if (output->size() + static_cast<size_t>(n) > ZvUtil::kOutputMax) {
                output->clear();
                output->shrink_to_fit();
                ZV_LOG(ZV_LOG_ERROR, ZvUtil::kOutputTooLarge, "remote output exceeds %s bytes, cmd:%s",
                       ZvUtil::kOutputMax, cmd);
                return ZvUtil::kOutputTooLarge;
            }
            output->append(buf, static_cast<size_t>(n));
            // Each piece of output renews the step limit: a command may run for hours as long as
            // it prints something every few minutes, while a silent one ends after about 300
            // seconds.
            clock.Restart();
            continue;
        }
        if (n == 0) {
            return 0;
        }
        // WaitAgain is reached only for a would-block result; when it gives up, the code becomes
        // the time-out, 563.
        if (n != LIBSSH2_ERROR_EAGAIN || !WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            int code = ParseSshErrorCode(n == LIBSSH2_ERROR_EAGAIN ? LIBSSH2_ERROR_TIMEOUT : static_cast<int>(n));
            ZV_LOG(ZV_LOG_ERROR, code, "libssh2 channel read error, cmd:%s", cmd);
            return code;
        }
    }
}

// Reports connection and read errors only; a remote command that fails still gives 0.
// SshChannelExecChecked reports that as 550.
int ZvSsh::SshChannelExec(const std::string& cmd, std::string* output) { return RunCommand(cmd, output, false); }

int ZvSsh::SshChannelExecChecked(const std::string& cmd, std::string* output) {
    return RunCommand(cmd, output, true);
}

// Runs one command over a connection of its own: connect, open a channel, start, read to the end,
// close. Returns 2 before Init and 4 for a command with a NUL byte.
int ZvSsh::RunCommand(const std::string& cmd, std::string* output, bool checked) {
    if (!initialized_) {
        return 2;
    }
    if (HoldsNul(cmd)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "ssh command holds a NUL byte error");
        return 4;
    }
    // Without a place for the output it is still read to its end, since an unread channel would
    // fill its window and stall the command.
    std::string discard;
    std::string* into = output != nullptr ? output : &discard;
    ZvSshHandler handler;
    int ret = SshConnect(&handler);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 initialize connect error");
        return ret;
    }
    ret = Libssh2ChannelOpenSession(&handler);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 channel open session error");
    } else {
        ret = Libssh2ChannelExec(&handler, cmd);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 channel exec error, cmd:%s", cmd);
        } else {
            ret = Libssh2ChannelRead(&handler, cmd, into);
        }
    }
    if (ret == 0 && checked) {
        // The end of the output and the exit status come before the channel's close.
        bool ended = libssh2_channel_eof(handler.channel) == 1;
        ret = Libssh2ChannelClose(&handler);
        // A run counts as successful only with a proper end of output, exit status 0 and no
        // signal. The output read so far stays with the caller even when the result is 550.
        if (ret == 0 && (!ended || handler.exit_status != 0 || handler.exit_signal)) {
            ZV_LOG(ZV_LOG_ERROR, 550, "remote command failed, exit status: %s, cmd:%s", handler.exit_status,
                   cmd);
            ret = 550;
        }
    }
    SshDestroy(&handler);
    return ret;
}

int ZvSsh::SshChannelExec(const std::string& cmd) {
    // The cast picks the string overload; a bare nullptr would fit the vector overload equally
    // well.
    return SshChannelExec(cmd, static_cast<std::string*>(nullptr));
}

int ZvSsh::SshChannelExec(const std::string& cmd, std::vector<std::string>* lines) {
    std::string output;
    int ret = SshChannelExec(cmd, &output);
    // The lines are filled only on success; on failure the caller's vector is left as it was.
    if (ret == 0 && lines != nullptr) {
        ZvUtil::SplitStringByPattern(output, "\n", *lines);
    }
    return ret;
}

// Opens the remote file for copying and reports the size the host announces. As with opening a
// session, a null channel is explained only by the session's last error.
int ZvSsh::Libssh2ScpRecv2(ZvSshHandler* handler, const std::string& remote_path, int64_t* size) {
    StepClock clock(deadline_);
    libssh2_struct_stat info;
    memset(&info, 0, sizeof(info));
    for (;;) {
        handler->channel = libssh2_scp_recv2(handler->session, remote_path.c_str(), &info);
        if (handler->channel != nullptr) {
            *size = static_cast<int64_t>(info.st_size);
            return 0;
        }
        int err = LastError(handler->session);
        if (err != LIBSSH2_ERROR_EAGAIN) {
            return ParseSshErrorCode(err);
        }
        if (!WaitAgain(handler, clock, &ZvSsh::WaitSocket)) {
            return ParseSshErrorCode(LIBSSH2_ERROR_TIMEOUT);
        }
    }
}

// Copies a remote file over a libssh2 channel in pieces of up to 2 MiB. After a failed transfer
// the local file may be left empty or partly written, so callers have to go by the return code: 0
// means all announced bytes were written.
int ZvSsh::ScpFromRemote(const std::string& remote_path, const std::string& local_path) {
    if (!initialized_) {
        return 2;
    }
    if (remote_path.empty() || local_path.empty() || HoldsNul(remote_path) || HoldsNul(local_path)) {
        return 4;
    }
    ZvSshHandler handler;
    int ret = SshConnect(&handler);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "libssh2 initialize connect error");
        return ret;
    }
    int64_t total = 0;
    ret = Libssh2ScpRecv2(&handler, remote_path, &total);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open remote file error, path: %s", remote_path);
        SshDestroy(&handler);
        return ret;
    }
    // The host names the size: a copy larger than any answer built from it is not taken.
    if (total > static_cast<int64_t>(ZvUtil::kOutputMax)) {
        ZV_LOG(ZV_LOG_ERROR, ZvUtil::kOutputTooLarge, "remote file exceeds %s bytes, path: %s, size: %s",
               ZvUtil::kOutputMax, remote_path, total);
        SshDestroy(&handler);
        return ZvUtil::kOutputTooLarge;
    }
    int fd = OpenLocalCopy(local_path);
    if (fd < 0) {
        ZV_LOG(ZV_LOG_ERROR, 86, "open local file error, path: %s", local_path);
        SshDestroy(&handler);
        return 86;
    }
    char* buf = new (std::nothrow) char[kScpBufferSize];
    if (buf == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 6, "allocate the buf error, errno: %s, len: %s", static_cast<int>(errno), kScpBufferSize);
        ZvFile::CloseFile(fd, false);
        SshDestroy(&handler);
        return 6;
    }
    int64_t got = 0;
    StepClock clock(deadline_);
    // A negative announced size skips the loop and ends as a read error.
    ret = total < 0 ? 89 : 0;
    while (ret == 0 && got < total) {
        // Never asks for more than is left of the announced size, so nothing the channel carries
        // after the file ends up in the copy. Of 5,000,000 bytes at most 2,097,152 are asked for
        // at first, and the last request covers just the rest.
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kScpBufferSize), total - got));
        ssize_t n = libssh2_channel_read(handler.channel, buf, want);
        if (n > 0) {
            int written = ZvFile::Write(fd, buf, static_cast<int>(n));
            if (written != static_cast<int>(n)) {
                ret = 88;
                ZV_LOG(ZV_LOG_ERROR, ret,
                       "read from remote error, got: %s, total: %s, rc: %s, errno: %s, real_write: %s", got, total, n,
                       static_cast<int>(errno), written);
                break;
            }
            got += n;
            // Progress renews the step limit, so a large file may take longer than 300 seconds in
            // all.
            clock.Restart();
            continue;
        }
        if (n == LIBSSH2_ERROR_EAGAIN && WaitAgain(&handler, clock, &ZvSsh::WaitSocket)) {
            continue;
        }
        // The channel ended before the announced size was reached.
        if (n == 0) {
            ret = 89;
        } else if (n == LIBSSH2_ERROR_EAGAIN) {
            ret = ParseSshErrorCode(LIBSSH2_ERROR_TIMEOUT);
        } else {
            ret = ParseSshErrorCode(LastError(handler.session));
            // The session may have no error recorded; 89 keeps such a failure from being returned
            // as 0.
            if (ret == 0) {
                ret = 89;
            }
        }
        ZV_LOG(ZV_LOG_ERROR, ret, "read from remote error, got: %s, total: %s, rc: %s, errno: %s", got, total, n,
               static_cast<int>(errno));
    }
    delete[] buf;
    // The copy is durable before it is reported whole.
    if (!ZvFile::CloseFile(fd, true) && ret == 0) {
        // A failed close counts only when nothing failed before it, so the first error keeps its
        // code.
        ret = 88;
    }
    SshDestroy(&handler);
    return ret;
}

int ZvSsh::ScpToRemote(const std::string&, const std::string&) {
    return 0;
}

int ZvSsh::ScpToRemoteWithCmd(const std::string&, const std::string&) {
    return 0;
}

// ---- command-line path ----

int ZvSsh::CheckCommandTarget(const char* message) const {
    // A user or host starting with "-" would be read by ssh as an option.
    if (BadTarget(host_) || BadTarget(user_)) {
        ZV_LOG(ZV_LOG_ERROR, 4, ZvLogPiece(message));
        return 4;
    }
    // Tested before a program is started, so a missing or unreadable file gives 601 at once, the
    // same code as a refused host key.
    std::string file = GetKnownHostsFile();
    if (file.empty() || access(file.c_str(), R_OK) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 601, ZvLogPiece(message));
        return 601;
    }
    return 0;
}

// Builds the part common to all runs, up to and including the "--"; the caller appends the target
// and then the command or local path.
std::vector<std::string> ZvSsh::CommandLine(bool scp) const {
    std::vector<std::string> argv;
    if (!password_.empty()) {
        // With -e sshpass takes the password from SSHPASS in its environment, so it does not
        // appear among the arguments that process listings show.
        argv = {"/usr/bin/sshpass", "-e"};
    }
    argv.push_back(scp ? "/usr/bin/scp" : "/usr/bin/ssh");
    // ssh takes the port with -p, but for scp that option means keeping file times and modes; its
    // port goes in with -P further down.
    if (!scp) {
        argv.push_back("-p");
        argv.push_back(std::to_string(port_));
    }
    // Only the configured known-hosts file vouches for a host.
    argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + GetKnownHostsFile(),
                             "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                             "ConnectTimeout=" + std::to_string(g_connect_timeout.load())});
    // Batch mode is left out with a password, because it would suppress the very prompt that
    // sshpass answers.
    if (password_.empty()) {
        // Key login with the configured key, never waiting on a prompt.
        argv.insert(argv.end(), {"-o", "BatchMode=yes"});
        if (!private_key_path_.empty()) {
            argv.insert(argv.end(), {"-i", private_key_path_});
        }
    }
    if (scp) {
        argv.push_back("-P");
        argv.push_back(std::to_string(port_));
    }
    // Ends the options, so what the caller appends is read as operands.
    argv.push_back("--");
    return argv;
}

// Runs a command through the ssh program and returns 4 or 601 before starting it when the command
// or target is unfit. A remote command that ends with, say, status 3 still gives 0; only ssh's own
// status 255 is turned into a failure here.
int ZvSsh::SshShellExecWithCmd(const std::string& cmd, std::string* output) {
    static const char kError[] = "ssh shell exec with cmd error";
    if (HoldsNul(cmd)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "ssh command holds a NUL byte error");
        return 4;
    }
    int ret = CheckCommandTarget(kError);
    if (ret != 0) {
        return ret;
    }
    std::vector<std::string> argv = CommandLine(false);
    argv.push_back(user_ + "@" + host_);
    argv.push_back(cmd);
    std::string captured;
    std::string errors;
    int status = 0;
    ret = RunChild(argv, password_.empty() ? std::string() : "SSHPASS=" + password_, deadline_, &captured, &errors,
                   &status);
    // Filled on failure too, so the caller may see what arrived before a time-out; after too much
    // output it is empty.
    if (output != nullptr) {
        *output = captured;
    }
    if (ret == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 255) {
        // ssh's own failure (connection, host key, login): the command never ran.
        ret = ClientOutcome(status, errors);
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, kError);
    }
    return ret;
}

int ZvSsh::SshShellExecWithCmd(const std::string& cmd) {
    return SshShellExecWithCmd(cmd, static_cast<std::string*>(nullptr));
}

int ZvSsh::SshShellExecWithCmd(const std::string& cmd, std::vector<std::string>* lines) {
    std::string output;
    int ret = SshShellExecWithCmd(cmd, &output);
    if (ret == 0 && lines != nullptr) {
        ZvUtil::SplitStringByPattern(output, "\n", *lines);
    }
    return ret;
}

// Fetches a file with the scp program under the same path, host and size rules as ScpFromRemote.
// The local file is created first, so that it has owner-only access before scp writes into it.
int ZvSsh::ScpFromRemoteWithCmd(const std::string& remote_path, const std::string& local_path) {
    static const char kError[] = "scp from remote with cmd exec error";
    if (remote_path.empty() || local_path.empty() || HoldsNul(remote_path) || HoldsNul(local_path)) {
        return 4;
    }
    int ret = CheckCommandTarget(kError);
    if (ret != 0) {
        return ret;
    }
    int fd = OpenLocalCopy(local_path);
    if (fd < 0) {
        ZV_LOG(ZV_LOG_ERROR, 86, "open local file error, path: %s", local_path);
        return 86;
    }
    // Only the empty file is needed; scp opens the path by itself.
    ZvFile::CloseFile(fd, false);
    std::vector<std::string> argv = CommandLine(true);
    argv.push_back(user_ + "@" + ScpHost(host_) + ":" + remote_path);
    argv.push_back(local_path);
    std::string errors;
    int status = 0;
    ret = RunChild(argv, password_.empty() ? std::string() : "SSHPASS=" + password_, deadline_, nullptr, &errors,
                   &status);
    // A time-out and the size code pass through unchanged. Other RunChild failures, such as 86 for
    // a child that did not start, become 1, and a finished run is judged by ClientOutcome as 0,
    // 601 or 1.
    ret = ret == 563 || ret == ZvUtil::kOutputTooLarge ? ret : ret != 0 ? 1 : ClientOutcome(status, errors);
    struct stat st;
    if (ret == 0 && stat(local_path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(ZvUtil::kOutputMax)) {
        // The scp program sets no bound of its own: a copy past it is refused and not left behind.
        ret = ZvUtil::kOutputTooLarge;
        unlink(local_path.c_str());
    }
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, kError);
    }
    return ret;
}
