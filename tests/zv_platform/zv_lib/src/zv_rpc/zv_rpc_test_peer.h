/*
 * Drives an RPC server from the outside, at the level of raw bytes. Small builders make the
 * handshake and request bytes, a client socket sends them and reads the answers, and a session
 * object runs the server side on its own thread. The client starts in plain text, and once TLS has
 * been started its reads and writes go through OpenSSL on the same descriptor. A test usually
 * constructs a session, calls Serve(), connects a client to its port, exchanges bytes, then waits
 * for the thread before reading the recorded results. The counting and waiting helpers let tests
 * compare descriptors and threads before and after.
 */
#ifndef TESTS_ZV_RPC_ZV_RPC_TEST_PEER_H
#define TESTS_ZV_RPC_ZV_RPC_TEST_PEER_H

// A peer that writes the protocol's exact bytes over a real socket, optionally switching to TLS
// (OpenSSL used directly, independent of ZvNetwork), and helpers the RPC tests share.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_rpc/zv_base_rpc_server.h"
#include "zv_test_rpc_server.h"

namespace rpctest {

// Names starting with a dot are skipped, which drops "." and "..". For /proc/self/fd the count
// includes the descriptor opendir itself holds, so compare two counts rather than reading one as
// exact. Returns -1 when the directory cannot be opened.
inline int CountDir(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}
// The test support's port reservations are the test program's, not the code's under test.
inline int OpenFdCount() { return CountDir("/proc/self/fd") - zvtest::ReservedPortDescriptors(); }
// The kernel lists one entry per thread, the calling one included.
inline int ThreadCount() { return CountDir("/proc/self/task"); }

// Waits until pred() holds or timeout_ms passed; the last value of pred().
inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            // The last look after the deadline catches a condition that came true during the final
            // sleep.
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// UINT64_MAX stands for the real size of body. Another value makes the header disagree with what
// follows: announced 100 with body "ab" sends a header promising 100 bytes and then 2.
inline std::string Request(uint16_t type, uint32_t opcode, const std::string& body, uint64_t announced = UINT64_MAX) {
    char head[ZV_RPC_REQUEST_HEADER_LEN];
    ZvRpcRequestHeader h;
    h.type = type;
    h.opcode = opcode;
    h.body_len = announced == UINT64_MAX ? body.size() : announced;
    h.Encode(head);
    return std::string(head, sizeof(head)) + body;
}

// Only bytes 16, 17 and 20 to 23 are filled in; the others stay zero. A negative timeout travels
// as its two's complement bits, so -1 becomes four 0xff bytes.
inline std::string Handshake(uint8_t ssl_flag, int32_t timeout, uint8_t second = 0) {
    std::string p(ZV_RPC_HANDSHAKE_LEN, '\0');
    p[16] = static_cast<char>(ssl_flag);
    p[17] = static_cast<char>(second);
    zv_wire::PutU32(&p[20], static_cast<uint32_t>(timeout));
    return p;
}

inline std::string Le32(int32_t v) {
    std::string s(4, '\0');
    zv_wire::PutU32(&s[0], static_cast<uint32_t>(v));
    return s;
}
inline std::string Le64(int64_t v) {
    std::string s(8, '\0');
    zv_wire::PutU64(&s[0], static_cast<uint64_t>(v));
    return s;
}
// A text in a fixed field, NUL-padded.
inline std::string Field(const std::string& text, size_t len) {
    // resize also cuts: a text of len or more bytes fills the field with no NUL after it.
    std::string s = text;
    s.resize(len, '\0');
    return s;
}

// ok turns true once the header and the whole announced body are in. After a short body the header
// is still decoded and body holds the bytes that came.
struct Ack {
    ZvRpcAckHeader header;
    std::string body;
    bool ok = false;
};

// Key and self-signed certificate for 127.0.0.1, ::1 and localhost, made by openssl req.
struct CertPair {
    zvtest::TempDir dir;
    std::string key;
    std::string cert;
    bool ok = false;
    CertPair() {
        key = dir.File("private_key.pem");
        cert = dir.File("certificate.pem");
        zvtest::CommandResult r = zvtest::RunArgv(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"});
        ok = r.exit_code == 0;
    }
};

// Owns its descriptor and OpenSSL objects and releases them in the destructor, hence no copying. A
// null ssl_ selects plain send and recv; a set one selects SSL_write and SSL_read.
class Peer {
public:
    Peer() = default;
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connect(const std::string& ip, int port) {
        // A colon occurs in IPv6 literals and not in IPv4 ones. Host names are not resolved.
        bool v6 = ip.find(':') != std::string::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return false;
        }
        // With 20 seconds on both directions a silent server makes a call fail instead of hanging
        // the test. They are set before connect so that the send limit bounds the connect as well.
        struct timeval tv = {20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (v6) {
            struct sockaddr_in6 a;
            memset(&a, 0, sizeof(a));
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
            return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }

    // Adopts one end of a socketpair.
    void Adopt(int fd) { fd_ = fd; }
    int Fd() const { return fd_; }

    // Call it on a connected socket at the point where the server expects TLS to begin. ssl_ is
    // set before the TLS handshake runs, so later reads and writes take the TLS branch even when
    // this returned false.
    bool StartTls(const std::string& ca_file) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) {
            return false;
        }
        SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
    }

    // One call may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return instead of a SIGPIPE that would end the
    // test program.
    bool Write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                                        : send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool ReadExact(size_t n, std::string* out) {
        out->assign(n, '\0');
        size_t done = 0;
        while (done < n) {
            ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, &(*out)[done], static_cast<int>(n - done))
                                        : recv(fd_, &(*out)[done], n - done, 0);
            if (r <= 0) {
                // Cut to what arrived, so a caller can still inspect a partial answer.
                out->resize(done);
                return false;
            }
            done += static_cast<size_t>(r);
        }
        return true;
    }

    // One answer: the 24-byte header, then the body it announces.
    Ack ReadAck() {
        Ack ack;
        std::string head;
        if (!ReadExact(ZV_RPC_ACK_HEADER_LEN, &head)) {
            return ack;
        }
        ack.header.Decode(head.data());
        if (ack.header.body_len > 0 && !ReadExact(static_cast<size_t>(ack.header.body_len), &ack.body)) {
            return ack;
        }
        ack.ok = true;
        return ack;
    }

    // True when the server closed the stream (end of stream or reset) within timeout_ms,
    // with nothing (or only a TLS close-notify) before it.
    bool ClosedWithin(int timeout_ms, std::string* extra = nullptr) {
        // The end is fixed once, so a server that keeps sending small pieces cannot stretch the
        // wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) {
                return false;
            }
            // Bytes OpenSSL has already decrypted no longer show on the socket, so poll would wait
            // for them in vain. It is used only when none are pending.
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, left) <= 0) {
                    return false;
                }
            }
            char buf[4096];
            ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf)) : recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
            // Data before the close does not end the wait. A caller that needs a silent close
            // passes extra and checks that it stayed empty.
            if (extra != nullptr) {
                extra->append(buf, static_cast<size_t>(n));
            }
        }
    }

    // Nothing arrives within timeout_ms (and the stream is still open).
    bool SilentFor(int timeout_ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        // End of stream also makes the socket readable, so a closed connection gives false here.
        return poll(&p, 1, timeout_ms) == 0;
    }

    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

    // Closes with a reset instead of an orderly end of stream.
    void Reset() {
        // Linger on with zero seconds makes close drop unsent data and send a reset.
        struct linger lg = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        Close();
    }

    // SSL_free leaves the descriptor open because SSL_set_fd does not hand it over, so it is
    // closed separately. Clearing each member lets the destructor run after an explicit Close() or
    // Reset().
    void Close() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    // Orderly TLS close: close-notify, then the socket.
    void TlsShutdown() {
        if (ssl_ != nullptr) {
            // Sends the close-notify without waiting for the other side's; the descriptor stays
            // open until Close().
            SSL_shutdown(ssl_);
        }
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// count peers, over IPv4 and IPv6 in turn, reset before, during and right after the handshake
// (every other whole one asking for TLS when tls_too); false when one could not connect or write.
inline bool ResetStorm(int port, int count, bool tls_too) {
    for (int i = 0; i < count; ++i) {
        Peer p;
        if (!p.Connect(i % 2 == 0 ? "127.0.0.1" : "::1", port)) {
            return false;
        }
        // The remainder picks the stage: 0 resets right after connecting, 1 after 12 bytes, which
        // end before the TLS flag, and 2 after a whole handshake. With tls_too the whole ones at i
        // = 2, 5, 8 carry the flags 0, 1, 0.
        if ((i % 3 == 1 && !p.Write(Handshake(0, 60).substr(0, 12))) ||
            (i % 3 == 2 && !p.Write(Handshake(tls_too ? i % 2 : 0, 60)))) {
            return false;
        }
        p.Reset();
    }
    return true;
}

// A listener on a loopback address with an ephemeral port, serving one connection per
// Serve() call on its own thread: Init, optional key pair, handshake, request loop, Destroy.
class Session {
public:
    explicit Session(const std::string& ip) : ip_(ip) {
        ZvNetwork::SslLoad();
        // Port 0 lets the kernel choose a free one; getsockname below finds out which.
        listener_.Init(ip, 0, ZvNetwork::ZV_SOCKET_PLAIN);
        listener_.SetReuseAddr();
        listener_.Bind();
        listener_.Listen();
        struct sockaddr_storage a;
        socklen_t len = sizeof(a);
        getsockname(listener_.GetSocket(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~Session() {
        // The thread uses listener_ and network_, so it has to end before the listener goes.
        Join();
        listener_.Destroy();
    }

    int Port() const { return port_; }
    const std::string& Ip() const { return ip_; }

    // Call before Serve(), since the thread reads both strings without a lock. An empty key skips
    // SetSslKey and leaves key_result at -100.
    void SetKeys(const std::string& key, const std::string& cert) {
        key_ = key;
        cert_ = cert;
    }

    void Serve() {
        done_ = false;
        // Join() the previous run before serving again: assigning over a thread that is still
        // joinable ends the program.
        thread_ = std::thread([this] {
            int fd = -1;
            struct sockaddr addr;
            if (listener_.Accept(&addr, &fd) != 0) {
                done_ = true;
                return;
            }
            network_.Init(fd, ZvNetwork::ZV_SOCKET_PLAIN);
            network_.SetRecvTimeout(300);
            init_result = server.Init(&network_);
            if (!key_.empty()) {
                key_result = server.SetSslKey(key_, cert_);
            }
            handshake_result = server.RpcServerHandshake();
            timeout_after_handshake = network_.GetRecvTimeout();
            struct timeval rcv = {0, 0}, snd = {0, 0};
            socklen_t l1 = sizeof(rcv), l2 = sizeof(snd);
            // Read back from the kernel, so a test sees the limits the socket really has and not
            // just the value network_ remembers.
            getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &l1);
            getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &l2);
            so_rcvtimeo = static_cast<int>(rcv.tv_sec);
            so_sndtimeo = static_cast<int>(snd.tv_sec);
            if (handshake_result == 0 || run_loop_after_failed_handshake) {
                loop_result = server.WaitAndHandleRequest();
            }
            server.Destroy();
            // Set last: the result fields are plain ints, and this atomic store makes them
            // readable for a test that has seen Done() return true.
            done_ = true;
        });
    }

    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Done() const { return done_; }
    bool WaitDone(int timeout_ms) {
        return WaitFor([this] { return done_.load(); }, timeout_ms);
    }

    ZvTestRpcServer server;
    bool run_loop_after_failed_handshake = false;
    // -100 marks a step that did not run; loop_result keeps it when a failed handshake skips the
    // request loop.
    int init_result = -100;
    int key_result = -100;
    int handshake_result = -100;
    int loop_result = -100;
    int timeout_after_handshake = -1;
    int so_rcvtimeo = -1;
    int so_sndtimeo = -1;

private:
    std::string ip_;
    ZvNetwork listener_;
    ZvNetwork network_;
    int port_ = 0;
    std::string key_, cert_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

}  // namespace rpctest

#endif
