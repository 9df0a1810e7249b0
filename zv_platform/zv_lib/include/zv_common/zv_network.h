#ifndef ZV_COMMON_ZV_NETWORK_H
#define ZV_COMMON_ZV_NETWORK_H

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <memory>
#include <string>

// One TCP endpoint: a socket of either family with an optional TLS channel on top.
// Set-up calls (Init, Bind, Listen, Connect, option setters) answer 0 or -1 and leave errno;
// transfers, Accept and the TLS set-ups answer catalogue codes. One thread uses an object at a time.
// The destructor releases nothing: Destroy closes the socket and frees the TLS handles.
class ZvTlsSendPipe;

class ZvNetwork {
public:
    enum SocketType { ZV_SOCKET_PLAIN = 0, ZV_SOCKET_SSL = 1 };

    static const int kListenHalfConnectSize = 1024;
    // Seconds kept in hand below the receive time-out when TLS reads and handshakes are retried.
    static const int kSocketTimeoutCount = 5;

    ZvNetwork();
    ~ZvNetwork();
    ZvNetwork(const ZvNetwork&) = delete;
    ZvNetwork& operator=(const ZvNetwork&) = delete;

    // Once per process, before any thread starts.
    static void SslLoad();

    int Init(const std::string& host, int port, SocketType type);
    // Adopts a connected or accepted descriptor.
    int Init(int fd, SocketType type);
    int GetSocket() const;

    int SetReuseAddr();
    // Sets the receive and the send time-out.
    int SetRecvTimeout(int seconds);
    int SetNonBlocking();
    int SetBlocking();
    int SetKeepAlive(int& idle, int& interval, int& count);
    static int SetKeepAlive(int fd, int& idle, int& interval, int& count);
    static bool GetSaFamily(const std::string& host, int& family);

    int Bind();
    int Listen();
    // 0 and the new descriptor, 29 when nothing is pending, 1 on any other failure.
    int Accept(struct sockaddr* address, int* fd);
    int Connect();
    int ConnectTimeOut(int& timeout);

    int ServerSslInit(const std::string& certificate_file, const std::string& private_key_file);
    int ClientSslInit();
    int ClientSslInit(const std::string& ca_file, const std::string& ca_path);

    // Whole-buffer transfers: 0 only when every byte moved.
    int Send(const char* buffer, int length);
    int Recv(int length, char* buffer);
    int CommonSend(const char* buffer, int length);
    int SslSend(const char* buffer, int length);
    int CommonRecv(int length, char* buffer);
    int SslRecv(int length, char* buffer);
    // Plain sockets: the first bytes of count pieces in one send, *sent how many (at least
    // one); a failure answers as CommonSend's (32 reset, else 34), 4 on a TLS socket.
    int SendGathered(const struct iovec* pieces, int count, size_t* sent);

    // One attempt each, for callers that drive their own readiness loop.
    int OriginSend(const char* buffer, int length, int flags, int& sent);
    int OriginRecv(int length, int flags, char* buffer, int& received);

    bool GetCurrentSocketIP(std::string& ip);
    bool GetLoacalScoketIP(std::string& ip);

    static bool IsIp(const std::string& text);
    static bool IsIpv6(const std::string& text);
    static bool IsIpForLowVersionWindows(const std::string& text);

    int Destroy();

    bool IsInitialized() const { return initialized_; }
    int GetFamily() const { return family_; }
    SocketType GetSocketType() const { return socket_type_; }
    int GetRecvTimeout() const { return recv_timeout_; }

private:
    int BuildRemoteAddress(struct sockaddr_storage* address, socklen_t* length);
    bool CheckSelfConnect(const char* function);
    void FreeSsl();
    int RunSslHandshake(bool server);

    std::string host_;
    int port_;
    int socket_;
    SSL_CTX* ssl_ctx_;
    SSL* ssl_;
    int family_;
    SocketType socket_type_;
    int recv_timeout_;
    bool initialized_;
    // Made on the first long TLS answer, kept for the next ones.
    std::unique_ptr<ZvTlsSendPipe> send_pipe_;
};

#endif
