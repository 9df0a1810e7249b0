#ifndef TESTS_SUPPORT_ZV_SERVICE_DAEMON_H
#define TESTS_SUPPORT_ZV_SERVICE_DAEMON_H

// A service daemon as a real process in a private mount namespace (zv_sandbox.sh): its
// settings file in the sandbox's /etc/backup_system, its run folder, its output and log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"

namespace zvtest {

// A listening socket on 127.0.0.1:port that keeps a service from binding it; -1 on failure.
inline int ListenOnLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServiceDaemon {
public:
    // program names the settings file, the pid file and the log folder.
    ServiceDaemon(const std::string& program, const std::string& binary) : program_(program), binary_(binary) {
        // A TLS client writing to a socket the daemon closed must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        port = FreePort();
    }
    ~ServiceDaemon() { Stop(); }
    ServiceDaemon(const ServiceDaemon&) = delete;
    ServiceDaemon& operator=(const ServiceDaemon&) = delete;

    std::string ConfigPath() const { return box.EtcDir() + "/" + program_ + ".conf.xml"; }
    std::string LogDir() const { return box.Root() + "/log"; }
    void WriteConfigText(const std::string& text) { WriteFile(ConfigPath(), text); }

    // Starts the daemon in the foreground with the given extra arguments.
    void Launch(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {binary_};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = box.Start(argv, box.Root() + "/out", box.Root() + "/err");
    }
    // Runs the program to its end in the sandbox.
    CommandResult RunToEnd(const std::vector<std::string>& args = {}) const {
        std::vector<std::string> argv = {binary_};
        argv.insert(argv.end(), args.begin(), args.end());
        return box.Run(argv);
    }
    void Stop() {
        if (pid > 0) {
            StopProcess(pid);
            pid = -1;
        }
    }
    // True while the process runs; after it ended, its status is kept.
    bool Alive() {
        if (pid <= 0) {
            return false;
        }
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return false;
        }
        return true;
    }
    // Waits for the process to end; its exit status, or -1 when it still runs.
    int WaitExit(int timeout_ms) {
        rpctest::WaitFor([this] { return !Alive(); }, timeout_ms);
        return pid > 0 ? -1 : exit_status;
    }
    std::string Out() const { return ReadFile(box.Root() + "/out"); }
    std::string Err() const { return ReadFile(box.Root() + "/err"); }
    std::string Log() const {
        return RunShell("cat " + LogDir() + "/" + program_ + "/*.log 2>/dev/null").out;
    }
    int OpenFdCount() const {
        return pid > 0 ? rpctest::CountDir(("/proc/" + std::to_string(pid) + "/fd").c_str()) : -1;
    }
    int ThreadCount() const {
        return pid > 0 ? rpctest::CountDir(("/proc/" + std::to_string(pid) + "/task").c_str()) : -1;
    }

    // Waits for the listener on 127.0.0.1:port. The probe that finds it is a connection the
    // daemon accepts and reaps like any other, so WaitReaped waits for it too.
    bool WaitListening(int timeout_ms) {
        if (!WaitForPort(port, timeout_ms)) {
            return false;
        }
        ++probes_;
        return true;
    }

    // Waits until every connection the daemon accepted, but the `open` ones it still serves,
    // is reaped: its thread joined and deleted with all it held, which the reaper logs after
    // the fact (debug log level). The start's probes count as accepted only once the daemon
    // has logged them, so a probe still in the accept queue is never missed. False on time-out.
    bool WaitReaped(int open = 0, int timeout_ms = 30000) const {
        auto count = [](const std::string& text, const std::string& what) {
            int n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
                ++n;
            }
            return n;
        };
        return rpctest::WaitFor(
            [&] {
                const std::string log = Log();
                const int accepted = count(log, "[DEBUG]: accepted a data connection fd: ");
                return accepted >= probes_ && count(log, "[DEBUG]: thread: ") >= accepted - open;
            },
            timeout_ms);
    }
    // The thread count once every finished connection (the start-up wait's probe among them)
    // is reaped; -1 when that did not come.
    int SettledThreadCount(int open = 0) const { return WaitReaped(open) ? ThreadCount() : -1; }
    // The same for descriptors.
    int SettledFdCount(int open = 0) const { return WaitReaped(open) ? OpenFdCount() : -1; }

    Sandbox box;
    int port = 0;
    pid_t pid = -1;
    int exit_status = -1;

private:
    std::string program_;
    std::string binary_;
    int probes_ = 0;
};

// Starts a daemon (its Start) with the address sanitizer handing freed memory back at once
// instead of keeping it in its quarantine, so its peak resident size is what it held together.
template <class Daemon>
bool StartReturningFreedMemory(Daemon* daemon) {
    const char* old = getenv("ASAN_OPTIONS");
    const std::string saved = old != nullptr ? old : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0").c_str(), 1);
    const bool started = daemon->Start();
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    return started;
}

// A line of /proc/PID/status in KiB (VmRSS, VmHWM); 0 when it is not there.
inline uint64_t StatusKib(pid_t pid, const std::string& key) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + key.size() + 2));
}

// A connected client after a plain handshake.
class RpcClient {
public:
    bool Connect(int port, const std::string& ip = "127.0.0.1", bool tls = false, const std::string& ca = "") {
        if (!peer.Connect(ip, port) || !peer.Write(rpctest::Handshake(tls ? 1 : 0, 60))) {
            return false;
        }
        rpctest::Ack hs = peer.ReadAck();
        if (!hs.ok || hs.header.type != 1 || hs.header.opcode != 3) {
            return false;
        }
        return !tls || peer.StartTls(ca);
    }
    bool Send(uint32_t opcode, const std::string& body = "", uint16_t type = 2) {
        return peer.Write(rpctest::Request(type, opcode, body));
    }
    rpctest::Ack Call(uint32_t opcode, const std::string& body = "") {
        if (!Send(opcode, body)) {
            return rpctest::Ack();
        }
        return peer.ReadAck();
    }
    // A request announcing `total` body bytes: body, then zeros up to total, sent in pieces so
    // the client never holds them.
    bool SendPadded(uint32_t opcode, const std::string& body, uint64_t total, uint16_t type = 2) {
        if (!peer.Write(rpctest::Request(type, opcode, body, total))) {
            return false;
        }
        const std::string zeros(1024 * 1024, '\0');
        for (uint64_t left = total - body.size(); left > 0;) {
            const size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
            if (!peer.Write(n == zeros.size() ? zeros : zeros.substr(0, n))) {
                return false;
            }
            left -= n;
        }
        return true;
    }

    rpctest::Peer peer;
};

}  // namespace zvtest

#endif
