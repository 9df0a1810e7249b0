#ifndef TESTS_OSTRAND_OSTRAND_TEST_DAEMON_H
#define TESTS_OSTRAND_OSTRAND_TEST_DAEMON_H

// The disk service as a real process in a private mount namespace, and a client that speaks
// its wire format (handshake, 16-byte request headers, 24-byte answer headers).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"

namespace ostrandtest {

using rpctest::Ack;
using rpctest::Peer;

// Settings file text; an empty value leaves the element out.
struct Settings {
    std::string listen_ip = "127.0.0.1";
    std::string listen_ipv6 = "::1";
    std::string listen_port;
    std::string log_dir;
    std::string run_dir = "/run";
    std::string log_num = "3";
    std::string log_level = "debug";
    std::string first;  // raw XML put before every other setting
    std::string extra;  // raw XML appended inside the root

    std::string Xml() const {
        std::string x = "<?xml version=\"1.0\"?>\n<ostrand>\n" + first;
        auto add = [&x](const char* tag, const std::string& v) {
            if (!v.empty()) {
                x += std::string("  <") + tag + ">" + v + "</" + tag + ">\n";
            }
        };
        add("listen_ip", listen_ip);
        add("listen_ipv6", listen_ipv6);
        add("listen_port", listen_port);
        add("log_dir", log_dir);
        add("run_dir", run_dir);
        add("log_num", log_num);
        add("log_level", log_level);
        x += extra;
        x += "</ostrand>\n";
        return x;
    }
};

class Daemon {
public:
    Daemon() {
        // A TLS client writing to a socket the daemon closed must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        port = zvtest::FreePort();
        settings.listen_port = std::to_string(port);
        settings.log_dir = box.Root() + "/log";
    }
    ~Daemon() { Stop(); }

    std::string ConfigPath() const { return box.EtcDir() + "/ostrand.conf.xml"; }
    void WriteConfig() { zvtest::WriteFile(ConfigPath(), settings.Xml()); }
    void WriteConfigText(const std::string& text) { zvtest::WriteFile(ConfigPath(), text); }

    // Starts the daemon in the foreground with the given extra arguments.
    void Launch(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {ZV_OSTRAND_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = box.Start(argv, box.Root() + "/out", box.Root() + "/err");
    }
    // Writes the settings, starts and waits for the IPv4 listener.
    bool Start() {
        WriteConfig();
        Launch();
        return zvtest::WaitForPort(port, 20000);
    }
    void Stop() {
        if (pid > 0) {
            zvtest::StopProcess(pid);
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
    std::string Out() const { return zvtest::ReadFile(box.Root() + "/out"); }
    std::string Err() const { return zvtest::ReadFile(box.Root() + "/err"); }
    std::string Log() const {
        zvtest::CommandResult r = zvtest::RunShell("cat " + box.Root() + "/log/ostrand/*.log 2>/dev/null");
        return r.out;
    }
    int OpenFdCount() const {
        return pid > 0 ? rpctest::CountDir(("/proc/" + std::to_string(pid) + "/fd").c_str()) : -1;
    }

    zvtest::Sandbox box;
    Settings settings;
    int port = 0;
    pid_t pid = -1;
    int exit_status = -1;
};

// Runs a shell line that must succeed; its output.
inline std::string Sh(const std::string& line) {
    zvtest::CommandResult r = zvtest::RunShell(line);
    EXPECT_EQ(0, r.exit_code) << line << "\n" << r.err;
    return r.out;
}

// Little-endian words of a request body.
inline std::string U32(uint32_t v) { return rpctest::Le32(static_cast<int32_t>(v)); }
inline std::string U64(uint64_t v) { return rpctest::Le64(static_cast<int64_t>(v)); }

// Counts occurrences of a text.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A connected client after a plain handshake.
class Client {
public:
    bool Connect(int port, const std::string& ip = "127.0.0.1", bool tls = false, const std::string& ca = "") {
        if (!peer.Connect(ip, port) || !peer.Write(rpctest::Handshake(tls ? 1 : 0, 60))) {
            return false;
        }
        Ack hs = peer.ReadAck();
        if (!hs.ok || hs.header.type != 1 || hs.header.opcode != 3) {
            return false;
        }
        return !tls || peer.StartTls(ca);
    }
    bool Send(uint32_t opcode, const std::string& body = "", uint16_t type = 2) {
        return peer.Write(rpctest::Request(type, opcode, body));
    }
    Ack Call(uint32_t opcode, const std::string& body = "") {
        if (!Send(opcode, body)) {
            return Ack();
        }
        return peer.ReadAck();
    }

    Peer peer;
};

// The open record of requests 1 and 2.
struct OpenRecord {
    std::string disk_identity;
    std::string snapshot_name;
    std::string snapshot_id;
    std::string storage_identity;
    int32_t storage_type = 1;
    int32_t snapshot_type = 2;
    int32_t open_flag = 1;
    int32_t disk_type = 2;
    int32_t hypervisor_type = 4;
    uint32_t cluster_size = 65536;
    uint64_t disk_size = 0;
    int32_t reserved = 0;
    bool has_extra = false;
    std::string extra;

    std::string Body() const {
        std::string b = rpctest::Field(disk_identity, 1024) + rpctest::Field(snapshot_name, 1024) +
                        rpctest::Field(snapshot_id, 1024) + rpctest::Field(storage_identity, 1024);
        b += rpctest::Le32(storage_type) + rpctest::Le32(snapshot_type) + rpctest::Le32(open_flag) +
             rpctest::Le32(disk_type) + rpctest::Le32(hypervisor_type) + rpctest::Le32(static_cast<int32_t>(cluster_size)) +
             rpctest::Le64(static_cast<int64_t>(disk_size)) + rpctest::Le32(reserved) + rpctest::Le32(has_extra ? 1 : 0);
        if (has_extra) {
            b += extra;
        }
        return b;
    }
};

}  // namespace ostrandtest

#endif
