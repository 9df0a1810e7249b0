#ifndef TESTS_SUPPORT_ZV_FRAME_PEER_H
#define TESTS_SUPPORT_ZV_FRAME_PEER_H

#include <string>

namespace zvtest {

// The far end of a framed-packet connection on loopback: listens on a free port, accepts one
// connection, sends raw bytes as the test cuts them and reads whole frames back. Blocking calls
// with time-outs, used from the test's own thread.
class FramePeer {
public:
    // Listens on ip (an IPv4 loopback address).
    explicit FramePeer(const std::string& ip = "127.0.0.1");
    ~FramePeer();
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    int Port() const { return port_; }
    // A connected, non-blocking client socket to this peer (the side under test), or -1.
    int ConnectClient();
    // Waits for the connection the client made; false after timeout_ms.
    bool Accept(int timeout_ms);
    bool Send(const std::string& bytes);
    // One frame by its header's length; false when none came whole within timeout_ms.
    bool ReadFrame(std::string* frame, int timeout_ms);
    // Whatever arrives within timeout_ms (empty when nothing does); eof set when the other end closed.
    std::string ReadAvailable(int timeout_ms, bool* eof);
    // Shrinks the peer's receive buffer so the other side's sends stall.
    void SetReceiveBuffer(int bytes);
    void CloseConnection();
    // Hands the accepted connection's descriptor to the caller, who closes it.
    int TakeConnection();

private:
    bool ReadExactly(char* out, size_t n, int timeout_ms);

    std::string ip_;
    int listen_fd_;
    int conn_fd_;
    int port_;
};

}  // namespace zvtest

#endif
