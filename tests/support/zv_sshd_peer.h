#ifndef TESTS_SUPPORT_ZV_SSHD_PEER_H
#define TESTS_SUPPORT_ZV_SSHD_PEER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/zv_test_support.h"

namespace zvtest {

// An OpenSSH server on a free 127.0.0.1 port with throw-away ed25519 host and user keys, run in a
// sandbox whose private /etc holds a random root password. Stopped by its pid.
// What a test may change about the server.
struct SshdOptions {
    int port = 0;                                            // 0: a free port
    std::vector<std::string> config_lines;                   // appended to sshd_config
    std::vector<std::pair<std::string, std::string>> binds;  // source, target inside its sandbox
};

class SshdPeer {
public:
    SshdPeer() = default;
    ~SshdPeer() { Stop(); }
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    // Prepares everything and waits until the port accepts; false (with a reason) otherwise.
    bool Start(std::string* why);
    bool Start(const SshdOptions& options, std::string* why);
    void Stop();

    int Port() const { return port_; }
    const std::string& Password() const { return password_; }
    std::string User() const { return "root"; }
    std::string Host() const { return "127.0.0.1"; }
    std::string File(const std::string& name) const { return dir_.File(name); }
    // The server's key for 127.0.0.1:port; another key for it; the key for another port.
    std::string KnownHosts() const { return File("known_hosts"); }
    std::string WrongKeyKnownHosts() const { return File("known_hosts_wrong"); }
    std::string UnknownHostKnownHosts() const { return File("known_hosts_unknown"); }
    std::string PrivateKey() const { return File("id_ed25519"); }
    std::string PublicKey() const { return File("id_ed25519.pub"); }

private:
    TempDir dir_;
    std::unique_ptr<Sandbox> sandbox_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string password_;
};

}  // namespace zvtest

#endif
