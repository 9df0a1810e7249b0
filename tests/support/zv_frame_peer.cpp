/*
 * Plays the remote end of a TCP connection on loopback for a single test thread. ConnectClient
 * makes the socket for the side under test, Accept then fills conn_fd_, and the send and read
 * calls work on that descriptor until it is closed or taken away. Each read waits in poll first,
 * so a silent other side costs a time-out and not a hang.
 */
#include "support/zv_frame_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zvtest {

namespace {

// A hang-up or socket error also counts as readable, which lets the caller's recv find out about
// it.
bool WaitReadable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

sockaddr_in Loopback(const std::string& ip, int port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    return addr;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. If a step
// fails, port_ stays 0.
FramePeer::FramePeer(const std::string& ip) : ip_(ip), listen_fd_(-1), conn_fd_(-1), port_(0) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(ip_, 0);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
}

FramePeer::~FramePeer() {
    CloseConnection();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

int FramePeer::ConnectClient() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(ip_, port_);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    // Made non-blocking only after connect, so that connect finishes here and does not return
    // EINPROGRESS.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool FramePeer::Accept(int timeout_ms) {
    if (!WaitReadable(listen_fd_, timeout_ms)) {
        return false;
    }
    conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
}

bool FramePeer::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result, where SIGPIPE
        // would kill the test program.
        ssize_t n = send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FramePeer::ReadExactly(char* out, size_t n, int timeout_ms) {
    size_t done = 0;
    while (done < n) {
        // The time-out starts anew for each piece that arrives.
        if (!WaitReadable(conn_fd_, timeout_ms)) {
            return false;
        }
        ssize_t got = recv(conn_fd_, out + done, n - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool FramePeer::ReadFrame(std::string* frame, int timeout_ms) {
    char header[16];
    if (!ReadExactly(header, sizeof(header), timeout_ms)) {
        return false;
    }
    uint32_t length = 0;
    // Bytes 4 to 7 hold the body length, lowest byte first: 10 01 00 00 in hex gives 0x110, or
    // 272, so the whole frame is 288 bytes.
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(header[4 + i]);
    }
    // Checked before the resize, so a garbled header cannot ask for more than 64 MiB.
    if (length > (64u << 20)) {
        return false;
    }
    frame->assign(header, sizeof(header));
    frame->resize(16 + length);
    return length == 0 || ReadExactly(&(*frame)[16], length, timeout_ms);
}

std::string FramePeer::ReadAvailable(int timeout_ms, bool* eof) {
    std::string out;
    *eof = false;
    char buf[65536];
    // The full time-out applies only until the first bytes come; after that a gap of 50 ms ends
    // the read.
    while (WaitReadable(conn_fd_, out.empty() ? timeout_ms : 50)) {
        ssize_t got = recv(conn_fd_, buf, sizeof(buf), 0);
        if (got <= 0) {
            *eof = true;
            break;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

void FramePeer::SetReceiveBuffer(int bytes) {
    setsockopt(conn_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

int FramePeer::TakeConnection() {
    int fd = conn_fd_;
    // Forgotten here so that the destructor does not close a descriptor the caller now owns.
    conn_fd_ = -1;
    return fd;
}

void FramePeer::CloseConnection() {
    if (conn_fd_ >= 0) {
        close(conn_fd_);
        conn_fd_ = -1;
    }
}

}  // namespace zvtest
