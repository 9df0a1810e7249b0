/*
 * Opens or adopts one stream socket per object and moves bytes over it, either plainly or through
 * OpenSSL. One of the two Init calls has to come first; a client then connects, while a server
 * binds, listens and accepts. A TLS init call runs the handshake and sets socket_type_, by which
 * Send and Recv pick their path. TLS bytes pass through a custom BIO, so that a long answer can be
 * diverted to a send pipe. Destroy ends the TLS session, closes the socket and readies the object
 * for another Init.
 */
#include "zv_common/zv_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "zv_common/zv_log.h"
#include "zv_common/zv_time.h"
#include "zv_tls_send_pipe.h"

#define LOG_SOURCE "src/zv_common/zv_network"

namespace {

long NowRealSeconds() { return ZvTime::Now(ZvTime::REAL_TIME).ToSecond(); }

// getaddrinfo rather than the non-reentrant host lookup: many work threads resolve at once.
bool LookupFirst(const std::string& host, int family, struct sockaddr_storage* out, socklen_t* out_len,
                 int* out_family) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Without a socket type the resolver would list the same address once per type; only the first
    // entry is used here.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    // An address that does not fit leaves out and out_len untouched although the lookup still
    // returns true, so a caller should start with a length of 0.
    if (out != nullptr && out_len != nullptr && result->ai_addrlen <= sizeof(*out)) {
        memset(out, 0, sizeof(*out));
        memcpy(out, result->ai_addr, result->ai_addrlen);
        *out_len = result->ai_addrlen;
    }
    if (out_family != nullptr) {
        *out_family = result->ai_family;
    }
    freeaddrinfo(result);
    return true;
}

// A socket BIO whose writes carry MSG_NOSIGNAL: OpenSSL's own socket BIO uses write(), and a
// peer that vanishes during a TLS answer would otherwise raise SIGPIPE in the daemon.
// While a long answer is sent, its records go to the send pipe instead of the socket.
struct SockBioState {
    // Borrowed from the ZvNetwork that owns it; the BIO never closes it.
    int fd;
    ZvTlsSendPipe* pipe;
};

// Null between the creation of the BIO and AttachSocket, and again after its destruction.
SockBioState* SockBioData(BIO* bio) { return static_cast<SockBioState*>(BIO_get_data(bio)); }

// Without state the result is -1, which makes send and recv fail with EBADF rather than touch some
// other descriptor.
int SockBioFd(BIO* bio) { return SockBioData(bio) != nullptr ? SockBioData(bio)->fd : -1; }

// The most plaintext one TLS record can carry. An answer of 16384 bytes fits in one record and is
// sent uncorked; 16385 bytes need two and are corked.
const int kTlsRecordMax = 16384;
// Answers from this size on are sent through the send pipe; shorter ones cost less sent directly.
const int kPipedAnswer = 512 * 1024;
// 262144 bytes have room for 15 full records of 16384 bytes together with their headers and tags,
// so one recv can fetch that many.
const size_t kClientReadBuffer = 256 * 1024;
// Every TLS 1.3 suite stays on offer; the server's order prefers the cheapest bulk cipher, since
// whole disks go through it.
const char* const kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// On a blocking socket EAGAIN also reports that the timeout set by SetRecvTimeout ran out, so a
// retryable error is not limited to non-blocking use.
bool Retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A peer that ends the connection without a close_notify (most clients do) ends it as orderly as
// one that sends it, and as a plain peer's end of stream: OpenSSL 3 reports that as an
// "unexpected eof" error, older versions as a syscall error without errno.
bool PeerEndedStream(int ssl_error) {
    if (ssl_error == SSL_ERROR_ZERO_RETURN) {
        return true;
    }
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (ssl_error == SSL_ERROR_SSL) {
        // Peeking leaves the entry in the queue, so a later PrintSslErrors can still show it.
        unsigned long e = ERR_peek_error();
        return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    }
#endif
    // This test works only if the error queue and errno were cleared before the SSL call, as
    // SslRecv does. A leftover from an earlier call would turn an orderly end into a failure.
    return ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0;
}

// Request and answer protocol: a short answer must leave at once, not wait for the peer's
// delayed acknowledgement of the one before it.
void SetNoDelay(int fd) {
    int one = 1;
    // The result is ignored because a refusal costs only latency, not correctness.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Holds back partial segments while one answer is handed to TLS record by record, so the
// answer leaves in full segments; uncorking sends the tail at once.
void SetCork(int fd, bool on) {
    int value = on ? 1 : 0;
    // On Linux the cork takes precedence over TCP_NODELAY while it is set, so both options can be
    // active on the same socket.
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

// The result of one plain send or recv call for OriginSend and OriginRecv.
// A plain send that moved nothing: 0 to try again (interrupted), else its code.
int PlainSendFailure(int err) {
    std::cout << "rpc send error no:" << err << std::endl;
    if (err == EINTR) {
        return 0;
    }
    // A send timeout (EAGAIN) falls under 34 here, whereas SslSend reports a retryable stop as 31.
    return err == ECONNRESET ? 32 : 34;
}

int PlainIoResult(ssize_t n, const char* what) {
    // For a receive this is the peer's end of stream; a call with length 0 also ends up here.
    if (n == 0) {
        return 22;
    }
    if (n < 0) {
        // errno must still be that of the send or recv, so nothing that could change it may be put
        // between that call and this one.
        if (errno == EINTR) {
            return 30;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 29;
        }
        std::cerr << what << " error:" << errno << std::endl;
        return 1;
    }
    return 0;
}

int SockBioWrite(BIO* bio, const char* data, int length) {
    // A retry flag left from an earlier call would make SSL_get_error report a hard failure as
    // WANT_WRITE.
    BIO_clear_retry_flags(bio);
    ZvTlsSendPipe* pipe = SockBioData(bio) != nullptr ? SockBioData(bio)->pipe : nullptr;
    if (pipe != nullptr) {
        // The pipe takes a block entirely or fails, so there is no partial count to return.
        // Success means only that the pipe accepted the bytes; an error in sending them can
        // surface later, from the Destroy call in SslSend.
        if (pipe->Write(data, static_cast<size_t>(length))) {
            return length;
        }
        if (Retryable(errno)) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
    ssize_t n = send(SockBioFd(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // The flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it OpenSSL treats
    // -1 as a fatal system error.
    if (n < 0 && Retryable(errno)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int SockBioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    // Reads go to the socket even while a send pipe is attached, since the pipe replaces only the
    // write direction. A result of 0 is passed on without a retry flag, which OpenSSL takes as end
    // of stream.
    ssize_t n = recv(SockBioFd(bio), data, static_cast<size_t>(length), 0);
    if (n < 0 && Retryable(errno)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

int SockBioPuts(BIO* bio, const char* text) { return SockBioWrite(bio, text, static_cast<int>(strlen(text))); }

long SockBioCtrl(BIO* bio, int cmd, long, void* ptr) {
    switch (cmd) {
    // OpenSSL flushes its BIO during the handshake and fails if the answer is not positive. This
    // BIO buffers nothing itself, so there is nothing to do but report success.
    case BIO_CTRL_FLUSH:
        return 1;
    // Lets OpenSSL's own descriptor queries, such as SSL_get_fd, work on this BIO.
    case BIO_C_GET_FD:
        if (ptr != nullptr) {
            *static_cast<int*>(ptr) = SockBioFd(bio);
        }
        return SockBioFd(bio);
    default:
        return 0;
    }
}

int SockBioCreate(BIO* bio) {
    BIO_set_data(bio, nullptr);
    // OpenSSL refuses reads and writes on a BIO marked uninitialised; AttachSocket sets the mark
    // once the state is in place.
    BIO_set_init(bio, 0);
    return 1;
}

int SockBioDestroy(BIO* bio) {
    if (bio == nullptr) {
        return 0;
    }
    // Frees the state but leaves the descriptor open: Destroy of ZvNetwork closes it, and a failed
    // handshake must not take the socket away from its owner.
    delete SockBioData(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* SockBioMethod() {
    // The method table is built once per process, under the thread-safe initialisation of a local
    // static, because BIO type indexes come from a small pool. It is shared by the BIOs of all
    // connections and is never freed. If its creation fails, the null result is kept and
    // AttachSocket fails from then on.
    static BIO_METHOD* method = [] {
        // The descriptor flag in the type lets OpenSSL find this BIO when it looks for one that is
        // backed by a file descriptor.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "zv nosignal socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, SockBioWrite);
            BIO_meth_set_read(m, SockBioRead);
            BIO_meth_set_puts(m, SockBioPuts);
            BIO_meth_set_ctrl(m, SockBioCtrl);
            BIO_meth_set_create(m, SockBioCreate);
            BIO_meth_set_destroy(m, SockBioDestroy);
        }
        return m;
    }();
    return method;
}

bool AttachSocket(SSL* ssl, int fd) {
    BIO_METHOD* method = SockBioMethod();
    if (method == nullptr) {
        return false;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        return false;
    }
    // From here the BIO owns the state, which SockBioDestroy deletes.
    BIO_set_data(bio, new SockBioState{fd, nullptr});
    BIO_set_init(bio, 1);
    // The same BIO serves both directions. OpenSSL then takes over a single reference, so SSL_free
    // releases it exactly once and no BIO_free is due here.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

// Diverts the written records to the pipe, or back to the socket when pipe is null. The BIO only
// borrows the pipe, so it has to be detached before the pipe is shut down.
void SetSendPipe(SSL* ssl, ZvTlsSendPipe* pipe) {
    BIO* bio = SSL_get_wbio(ssl);  // always the socket BIO of AttachSocket
    if (bio != nullptr && SockBioData(bio) != nullptr) {
        SockBioData(bio)->pipe = pipe;
    }
}

// A client waits for its answers in blocking receives and never polls its socket, so records
// may be read ahead: one recv then takes many records instead of two calls a record.
void SetClientReadAhead(SSL_CTX* ctx) {
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kClientReadBuffer);
}

void PrintSslErrors() {
    // Printing also empties the calling thread's error queue, so these entries do not leak into
    // the next SSL call.
    ERR_print_errors_fp(stdout);
    fflush(stdout);
}

}  // namespace

ZvNetwork::ZvNetwork()
    : port_(0), socket_(0), ssl_ctx_(nullptr), ssl_(nullptr), family_(0), socket_type_(ZV_SOCKET_PLAIN),
      recv_timeout_(0), initialized_(false) {}

// Closes no socket and frees no TLS session: the owner has to call Destroy before the object goes
// away.
ZvNetwork::~ZvNetwork() = default;

// Sets up OpenSSL once per process, however many threads call it. It should run before other
// OpenSSL use, because the library otherwise initialises itself on first use with its default
// options, which these flags are meant to replace.
void ZvNetwork::SslLoad() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_NO_LOAD_CONFIG,
                            nullptr);
        // Creates the shared BIO method up front instead of on the first connection.
        SockBioMethod();
    });
}

// Creates a socket for a host and port without connecting or binding it. A literal address decides
// the family by itself; a name is resolved just for its family here, and again for its address
// when connecting. On failure it returns -1 and leaves the members unchanged. An object already
// initialised is refused until Destroy, which keeps its open socket from being overwritten.
int ZvNetwork::Init(const std::string& host, int port, SocketType type) {
    if (initialized_ || host.empty()) {
        return -1;
    }
    int family = 0;
    if (IsIp(host)) {
        family = AF_INET;
    } else if (IsIpv6(host)) {
        family = AF_INET6;
    } else if (!GetSaFamily(host, family)) {
        return -1;
    }
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could pass the socket on.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::cerr << "socket create function call failed, error no:" << errno << std::endl;
        return -1;
    }
    socket_ = fd;
    family_ = family;
    host_ = host;
    port_ = port;
    socket_type_ = type;
    initialized_ = true;
    return 0;
}

// Adopts an existing descriptor, such as one from Accept. After success Destroy will close it;
// after -1 it still belongs to the caller. The host stays empty, so Bind and both connect calls
// refuse such an object.
int ZvNetwork::Init(int fd, SocketType type) {
    if (initialized_ || fd < 0) {
        return -1;
    }
    struct sockaddr_storage local;
    socklen_t len = sizeof(local);
    memset(&local, 0, sizeof(local));
    // If the family cannot be read it stays 0, and the address queries further down then return
    // false.
    family_ = 0;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) == 0) {
        family_ = local.ss_family;
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    // TCP_NODELAY applies to TCP only, so a descriptor of another family, such as a local socket,
    // is left alone.
    if (family_ == AF_INET || family_ == AF_INET6) {
        SetNoDelay(fd);
    }
    socket_ = fd;
    socket_type_ = type;
    host_.clear();
    port_ = 0;
    initialized_ = true;
    return 0;
}

// The constructor leaves socket_ at 0, itself a valid descriptor number, so the flag and not the
// value tells whether a socket exists.
int ZvNetwork::GetSocket() const { return initialized_ ? socket_ : -1; }

int ZvNetwork::SetReuseAddr() {
    if (!initialized_) {
        return -1;
    }
    int one = 1;
    // With IPV6_V6ONLY the IPv6 listener leaves the IPv4 side of the port free, so a separate IPv4
    // socket can bind the same port. Both options act at bind time and have to be set before Bind.
    if (family_ == AF_INET6 && setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        return -1;
    }
    if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        return -1;
    }
    return 0;
}

// Sets the same limit for receiving and sending, in whole seconds; zero and negative values are
// refused, so a limit once set cannot be removed here.
int ZvNetwork::SetRecvTimeout(int seconds) {
    if (!initialized_ || seconds <= 0) {
        return -1;
    }
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        return -1;
    }
    if (setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        return -1;
    }
    // Kept because RunSslHandshake and SslRecv derive their own retry limits from it; it is stored
    // only after the socket accepted both options.
    recv_timeout_ = seconds;
    return 0;
}

int ZvNetwork::SetNonBlocking() {
    if (!initialized_) {
        return -1;
    }
    int on = 1;
    return ioctl(socket_, FIONBIO, &on) == 0 ? 0 : -1;
}

int ZvNetwork::SetBlocking() {
    if (!initialized_) {
        return -1;
    }
    int off = 0;
    return ioctl(socket_, FIONBIO, &off) == 0 ? 0 : -1;
}

int ZvNetwork::SetKeepAlive(int& idle, int& interval, int& count) {
    if (!initialized_) {
        return -1;
    }
    return SetKeepAlive(socket_, idle, interval, count);
}

// Idle and interval are in seconds, count is a number of probes. With 60, 10 and 3, a silent dead
// peer is noticed after about 60 + 3 * 10 = 90 seconds. The references are only read. The chain
// stops at the first refusal, leaving the options already set in force.
int ZvNetwork::SetKeepAlive(int fd, int& idle, int& interval, int& count) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
        return -1;
    }
    return 0;
}

bool ZvNetwork::GetSaFamily(const std::string& host, int& family) {
    if (host.empty()) {
        return false;
    }
    int found = 0;
    // With no family asked for, the resolver's order decides: a name with both kinds of address
    // gets the family of its first entry, and a later connect stays with that family.
    if (!LookupFirst(host, AF_UNSPEC, nullptr, nullptr, &found)) {
        return false;
    }
    family = found;
    return true;
}

int ZvNetwork::Bind() {
    if (!initialized_ || host_.empty()) {
        return -1;
    }
    if (family_ == AF_INET) {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        // Only literal addresses can be bound: a host name passes Init but fails here, since no
        // lookup is made.
        if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
            return -1;
        }
        return bind(socket_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
    }
    if (family_ == AF_INET6) {
        struct sockaddr_in6 addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port_));
        if (inet_pton(AF_INET6, host_.c_str(), &addr.sin6_addr) != 1) {
            return -1;
        }
        return bind(socket_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
    }
    return -1;
}

int ZvNetwork::Listen() {
    if (!initialized_) {
        return -1;
    }
    return listen(socket_, kListenHalfConnectSize) == 0 ? 0 : -1;
}

// Returns 0 with a new descriptor that the caller owns, 29 when no connection is pending, and 1 on
// other errors or a null fd.
int ZvNetwork::Accept(struct sockaddr* address, int* fd) {
    if (fd == nullptr) {
        return 1;
    }
    for (;;) {
        socklen_t len = address != nullptr ? sizeof(struct sockaddr) : 0;
        // On Linux the accepted socket does not inherit non-blocking mode, so it starts out
        // blocking even when the listener is not.
        int accepted = accept4(socket_, address, address != nullptr ? &len : nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            SetNoDelay(accepted);
            *fd = accepted;
            return 0;
        }
        // A connection that was reset while queued, or a signal, must not stop the drain of an
        // edge-triggered listener: the next pending connection is still there.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 29 : 1;
    }
}

int ZvNetwork::BuildRemoteAddress(struct sockaddr_storage* address, socklen_t* length) {
    memset(address, 0, sizeof(*address));
    struct sockaddr_storage found;
    socklen_t found_len = 0;
    if (family_ == AF_INET) {
        // A literal address skips the resolver. When the lookup of a name fails, looked_up is
        // false, and the inet_pton below then rejects the name, which gives the -1.
        bool looked_up = !IsIp(host_) && LookupFirst(host_, AF_INET, &found, &found_len, nullptr);
        struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(address);
        if (looked_up) {
            memcpy(address, &found, found_len);
        } else if (inet_pton(AF_INET, host_.c_str(), &in->sin_addr) != 1) {
            return -1;
        }
        // The lookup was made without a service, so its port is 0; family and port have to be
        // filled in after the copy, not before it.
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port_));
        *length = sizeof(struct sockaddr_in);
        return 0;
    }
    if (family_ == AF_INET6) {
        bool looked_up = !IsIpv6(host_) && LookupFirst(host_, AF_INET6, &found, &found_len, nullptr);
        struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(address);
        if (looked_up) {
            memcpy(address, &found, found_len);
        } else if (inet_pton(AF_INET6, host_.c_str(), &in6->sin6_addr) != 1) {
            return -1;
        }
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port_));
        *length = sizeof(struct sockaddr_in6);
        return 0;
    }
    return -1;
}

// Connecting to a local port nobody listens on can make the kernel pick that same port as the
// source, and TCP then joins the socket to itself. With target port 40000 and local port 40000
// this returns false. Only the ports are compared, and when the local address cannot be read the
// connection is accepted.
bool ZvNetwork::CheckSelfConnect(const char* function) {
    struct sockaddr_storage local;
    socklen_t len = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(socket_, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) {
        return true;
    }
    int local_port = 0;
    if (local.ss_family == AF_INET) {
        local_port = ntohs(reinterpret_cast<struct sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
        local_port = ntohs(reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port);
    }
    if (local_port == port_) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 20, "connection to %s abnormal,peer port:%s,local port:%s", ZvLogPiece(host_),
                  port_, local_port);
        return false;
    }
    return true;
}

int ZvNetwork::Connect() {
    if (!initialized_ || host_.empty()) {
        return -1;
    }
    struct sockaddr_storage address;
    socklen_t length = 0;
    if (BuildRemoteAddress(&address, &length) != 0 ||
        connect(socket_, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        std::cerr << "connect function call failed, error no:" << errno << std::endl;
        return -1;
    }
    // Set once the connection stands, so that small requests leave without waiting.
    SetNoDelay(socket_);
    return CheckSelfConnect("Connect") ? 0 : -1;
}

// Connects with a limit in seconds: the socket goes non-blocking so that connect returns at once,
// poll waits for the outcome, and blocking mode is restored because the later transfers rely on
// blocking calls with timeouts.
int ZvNetwork::ConnectTimeOut(int& timeout) {
    if (!initialized_ || host_.empty()) {
        return -1;
    }
    if (SetNonBlocking() != 0) {
        return -1;
    }
    struct sockaddr_storage address;
    socklen_t length = 0;
    if (BuildRemoteAddress(&address, &length) != 0) {
        return -1;
    }
    std::string port_text = std::to_string(port_);
    // A connect that succeeds at once, as can happen on the local host, skips the wait entirely.
    if (connect(socket_, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            return -1;
        }
        // poll rather than select: descriptors of 1024 and above are common in a busy daemon.
        struct pollfd pfd;
        pfd.fd = socket_;
        pfd.events = POLLIN | POLLOUT;
        pfd.revents = 0;
        // 5 seconds become 5000 milliseconds. Zero or a negative value polls without waiting, so a
        // connection still in progress then counts as timed out; a negative value passed straight
        // to poll would wait forever.
        int ready = poll(&pfd, 1, timeout > 0 ? timeout * 1000 : 0);
        if (ready < 0) {
            ZV_LOG_AS("ConnectTimeOut", ZV_LOG_ERROR, 20, "connect to %s:%s select error", ZvLogPiece(host_),
                      ZvLogPiece(port_text));
            return -1;
        }
        if (ready == 0) {
            ZV_LOG_AS("ConnectTimeOut", ZV_LOG_ERROR, 20, "connect to %s:%s timeout", ZvLogPiece(host_),
                      ZvLogPiece(port_text));
            return -1;
        }
        // A failed connect makes the socket writable as well, so readiness alone proves nothing;
        // SO_ERROR holds the real outcome.
        if ((pfd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            int so_error = 0;
            socklen_t so_len = sizeof(so_error);
            if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
                std::string text = strerror(errno);
                ZV_LOG_AS("ConnectTimeOut", ZV_LOG_ERROR, 20, "getsockopt(SO_ERROR): %s", ZvLogPiece(text));
                return -1;
            }
            if (so_error != 0) {
                std::string text = strerror(so_error);
                ZV_LOG_AS("ConnectTimeOut", ZV_LOG_ERROR, 20, "connect error:%s", ZvLogPiece(text));
                return -1;
            }
        }
    }
    if (SetBlocking() != 0) {
        return -1;
    }
    SetNoDelay(socket_);
    return CheckSelfConnect("ConnectTimeOut") ? 0 : -1;
}

void ZvNetwork::FreeSsl() {
    if (ssl_ != nullptr) {
        // OpenSSL reports an error when asked to shut down during a handshake, so close_notify is
        // sent only on an established session. It is called once, without waiting for the peer's
        // own close_notify.
        if (SSL_is_init_finished(ssl_)) {
            SSL_shutdown(ssl_);
        }
        // Also releases the socket BIO and its state, but not the descriptor, so the socket
        // remains usable until Destroy.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ssl_ctx_ != nullptr) {
        SSL_CTX_free(ssl_ctx_);
        ssl_ctx_ = nullptr;
    }
}

// Returns 0 on success, else the SSL_get_error code. A receive timeout on the socket shows up as
// WANT_READ and the handshake is resumed, until the elapsed seconds reach recv_timeout_ minus
// kSocketTimeoutCount.
int ZvNetwork::RunSslHandshake(bool server) {
    long start = NowRealSeconds();
    for (;;) {
        // SSL_get_error also consults the thread's error queue, so an old entry would distort the
        // verdict on this attempt.
        ERR_clear_error();
        errno = 0;
        int ret = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
        if (ret == 1) {
            return 0;
        }
        int err = SSL_get_error(ssl_, ret);
        if (err == SSL_ERROR_WANT_READ && NowRealSeconds() - start < recv_timeout_ - kSocketTimeoutCount) {
            continue;
        }
        return err;
    }
}

// Builds the context and session, then answers the client's handshake. Returns 0 on success, 2
// before Init and 1 on failure; a failure frees the TLS objects but leaves the socket open for the
// caller to destroy.
int ZvNetwork::ServerSslInit(const std::string& certificate_file, const std::string& private_key_file) {
    if (!initialized_) {
        return 2;
    }
    const char* failure = nullptr;
    ERR_clear_error();
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    if (ssl_ctx_ != nullptr) {
        SSL_CTX_set_options(ssl_ctx_, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    if (ssl_ctx_ == nullptr) {
        failure = "SSL_CTX_new error ";
    } else if (SSL_CTX_set_ciphersuites(ssl_ctx_, kTls13Suites) != 1) {
        failure = "SSL_CTX_set_ciphersuites error ";
    } else if (SSL_CTX_use_certificate_file(ssl_ctx_, certificate_file.c_str(), SSL_FILETYPE_PEM) <= 0) {
        failure = "SSL_CTX_use_certificate_file error ";
    } else if (SSL_CTX_use_PrivateKey_file(ssl_ctx_, private_key_file.c_str(), SSL_FILETYPE_PEM) <= 0) {
        failure = "SSL_CTX_use_PrivateKey_file error ";
    } else if (SSL_CTX_check_private_key(ssl_ctx_) != 1) {
        failure = "SSL_CTX_check_private_key error ";
    } else if ((ssl_ = SSL_new(ssl_ctx_)) == nullptr || !AttachSocket(ssl_, socket_)) {
        failure = "SSL_new error ";
    }
    if (failure != nullptr) {
        PrintSslErrors();
        std::cerr << failure << std::endl;
        FreeSsl();
        return 1;
    }
    int err = RunSslHandshake(true);
    if (err != 0) {
        // Saved first, because freeing the session and printing may change errno.
        int saved_errno = errno;
        FreeSsl();
        PrintSslErrors();
        std::cerr << "SSL_accept error, errno: " << err << " err:" << saved_errno << " socket: " << socket_
                  << std::endl;
        return 1;
    }
    // Changed only after the handshake, as from this moment Send and Recv go through the session.
    socket_type_ = ZV_SOCKET_SSL;
    return 0;
}

// Verifies the server against the system's default trust store; the overload below takes its own
// CA file and directory instead.
int ZvNetwork::ClientSslInit() {
    if (!initialized_) {
        return 2;
    }
    ERR_clear_error();
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx_ == nullptr) {
        PrintSslErrors();
        std::cerr << "SSL_CTX_new error " << std::endl;
        return 1;
    }
    SetClientReadAhead(ssl_ctx_);
    SSL_CTX_set_default_verify_paths(ssl_ctx_);
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ssl_ctx_);
    if (ssl_ == nullptr || !AttachSocket(ssl_, socket_)) {
        PrintSslErrors();
        std::cerr << "SSL_new error " << std::endl;
        FreeSsl();
        return 1;
    }
    // An address literal is matched against the certificate's IP entries, a name against its host
    // names. Only a name is sent as server name indication, which does not permit literal
    // addresses. These have to be set before the handshake, which performs the check.
    if (IsIp(host_) || IsIpv6(host_)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else if (!host_.empty()) {
        SSL_set1_host(ssl_, host_.c_str());
        SSL_set_tlsext_host_name(ssl_, host_.c_str());
    }
    int err = RunSslHandshake(false);
    if (err != 0 || SSL_get_verify_result(ssl_) != X509_V_OK) {
        int saved_errno = errno;
        FreeSsl();
        PrintSslErrors();
        std::cerr << "SSL_connect error, err: " << err << " errno:" << saved_errno << " socket: " << socket_
                  << std::endl;
        return 1;
    }
    socket_type_ = ZV_SOCKET_SSL;
    return 0;
}

int ZvNetwork::ClientSslInit(const std::string& ca_file, const std::string& ca_path) {
    if (!initialized_) {
        return 2;
    }
    // Both locations are required, and 4 is returned before any TLS object exists.
    if (ca_file.empty() || ca_path.empty()) {
        return 4;
    }
    ERR_clear_error();
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx_ == nullptr) {
        PrintSslErrors();
        std::cerr << "SSL_CTX_new error " << std::endl;
        return 1;
    }
    SetClientReadAhead(ssl_ctx_);
    if (SSL_CTX_load_verify_locations(ssl_ctx_, ca_file.c_str(), ca_path.c_str()) != 1) {
        FreeSsl();
        PrintSslErrors();
        std::cerr << "SSL_CTX_load_verify_locations error " << std::endl;
        return 1;
    }
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ssl_ctx_);
    if (ssl_ == nullptr || !AttachSocket(ssl_, socket_)) {
        PrintSslErrors();
        std::cerr << "SSL_new error " << std::endl;
        FreeSsl();
        return 1;
    }
    if (IsIp(host_) || IsIpv6(host_)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else if (!host_.empty()) {
        SSL_set1_host(ssl_, host_.c_str());
        SSL_set_tlsext_host_name(ssl_, host_.c_str());
    }
    ERR_clear_error();
    errno = 0;
    // Unlike the overload above, this makes a single attempt, so a receive timeout during the
    // handshake ends it.
    int ret = SSL_connect(ssl_);
    if (ret != 1 || SSL_get_verify_result(ssl_) != X509_V_OK) {
        // SSL_get_error has a meaning only for a failed call, hence 0 when the handshake itself
        // succeeded and just the verification result was bad.
        int err = ret == 1 ? 0 : SSL_get_error(ssl_, ret);
        int saved_errno = errno;
        FreeSsl();
        PrintSslErrors();
        std::cerr << "SSL_connect error, err: " << err << " errno:" << saved_errno << " socket: " << socket_
                  << std::endl;
        return 1;
    }
    socket_type_ = ZV_SOCKET_SSL;
    return 0;
}

int ZvNetwork::Send(const char* buffer, int length) {
    if (!initialized_) {
        return 2;
    }
    return socket_type_ == ZV_SOCKET_SSL ? SslSend(buffer, length) : CommonSend(buffer, length);
}

int ZvNetwork::Recv(int length, char* buffer) {
    if (!initialized_) {
        return 2;
    }
    return socket_type_ == ZV_SOCKET_SSL ? SslRecv(length, buffer) : CommonRecv(length, buffer);
}

// Sends the whole buffer or returns an error code. If 100 bytes are asked for and send takes 60,
// the next call starts at offset 60 with 40 left. The count sent before a failure is not reported,
// so a caller cannot resume the message.
int ZvNetwork::CommonSend(const char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return 4;
    }
    int done = 0;
    while (done < length) {
        ssize_t n = send(socket_, buffer + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        const int code = PlainSendFailure(errno);
        if (code != 0) {
            return code;
        }
    }
    return 0;
}

// Makes one successful sendmsg, which may stop in the middle of a piece; the caller advances by
// *sent. With pieces of 10 and 1000 bytes and *sent at 300, the rest starts at byte 290 of the
// second piece. *sent is written only on success, and a TLS socket is refused because this would
// bypass encryption.
int ZvNetwork::SendGathered(const struct iovec* pieces, int count, size_t* sent) {
    if (!initialized_ || socket_type_ == ZV_SOCKET_SSL || pieces == nullptr || count <= 0 || sent == nullptr) {
        return 4;
    }
    struct msghdr msg = {};
    // The cast only satisfies the msghdr type; sendmsg does not modify the array.
    msg.msg_iov = const_cast<struct iovec*>(pieces);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t n = sendmsg(socket_, &msg, MSG_NOSIGNAL);
        if (n > 0) {
            *sent = static_cast<size_t>(n);
            return 0;
        }
        const int code = PlainSendFailure(errno);
        if (code != 0) {
            return code;
        }
    }
}

// Sends the whole buffer through TLS. The order at the end matters: the pipe is detached and
// finished first, then the cork is removed, so that the last partial segment leaves after all
// records were handed to the socket.
int ZvNetwork::SslSend(const char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return 4;
    }
    if (ssl_ == nullptr) {
        return 34;
    }
    // An answer of more than one record goes out corked.
    const bool cork = length > kTlsRecordMax;
    if (cork) {
        SetCork(socket_, true);
    }
    // A long answer is encrypted here while a second thread sends what is already encrypted.
    bool piped = false;
    if (length >= kPipedAnswer) {
        // Created on the first long answer and kept for later ones; each use is bracketed by its
        // own Init and Destroy.
        if (!send_pipe_) {
            send_pipe_.reset(new ZvTlsSendPipe());
        }
        piped = send_pipe_->Init(socket_);
        // If the pipe cannot start, the answer is simply sent directly through the socket.
        if (piped) {
            SetSendPipe(ssl_, send_pipe_.get());
        }
    }
    int result = 0;
    int done = 0;
    while (done < length) {
        ERR_clear_error();
        int n = SSL_write(ssl_, buffer + done, length - done);
        if (n > 0) {
            done += n;
            continue;
        }
        int err = SSL_get_error(ssl_, n);
        // On a blocking socket this means that the timeout expired. The loop gives up instead of
        // retrying, and the bytes already sent are not reported.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            result = 31;
        } else {
            result = err == SSL_ERROR_ZERO_RETURN ? 32 : 34;
        }
        break;
    }
    if (piped) {
        SetSendPipe(ssl_, nullptr);
        int failed = send_pipe_->Destroy();
        // SSL_write succeeds once the pipe has taken the records, so a send error may become known
        // only here. An error already found by the loop is kept, as it came first.
        if (result == 0 && failed != 0) {
            result = Retryable(failed) ? 31 : 34;
        }
    }
    if (cork) {
        SetCork(socket_, false);
    }
    return result;
}

// Fills the buffer with exactly length bytes or returns a code: 32 when the peer closed, even in
// mid-message, 31 on a timeout, 444 on a reset and 33 otherwise.
int ZvNetwork::CommonRecv(int length, char* buffer) {
    if (buffer == nullptr || length <= 0) {
        return 4;
    }
    int done = 0;
    while (done < length) {
        ssize_t n = recv(socket_, buffer + done, static_cast<size_t>(length - done), 0);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            return 32;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 31;
        }
        return errno == ECONNRESET ? 444 : 33;
    }
    return 0;
}

int ZvNetwork::SslRecv(int length, char* buffer) {
    if (buffer == nullptr || length <= 0) {
        return 4;
    }
    if (ssl_ == nullptr) {
        return 33;
    }
    long start = NowRealSeconds();
    int done = 0;
    while (done < length) {
        ERR_clear_error();
        // Both the EINTR test below and PeerEndedStream read errno, so it must not carry a value
        // from an earlier call.
        errno = 0;
        int n = SSL_read(ssl_, buffer + done, length - done);
        if (n > 0) {
            done += n;
            continue;
        }
        // An interrupted read is repeated until the elapsed seconds reach recv_timeout_ minus
        // kSocketTimeoutCount. The clock starts before the first read and covers the whole
        // message, not each piece.
        if (errno == EINTR) {
            if (NowRealSeconds() - start >= recv_timeout_ - kSocketTimeoutCount) {
                return 31;
            }
            continue;
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            return 31;
        }
        return PeerEndedStream(err) ? 32 : 33;
    }
    return 0;
}

// Makes a single send attempt and leaves partial results to the caller. sent receives the raw
// return value, so it can be 0 or negative. The flags apply to a plain socket only.
int ZvNetwork::OriginSend(const char* buffer, int length, int flags, int& sent) {
    if (socket_type_ == ZV_SOCKET_SSL && ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        sent = SSL_write(ssl_, buffer, length);
        if (sent == 0) {
            return 22;
        }
        if (sent < 0) {
            switch (SSL_get_error(ssl_, sent)) {
            case SSL_ERROR_SSL:
            case SSL_ERROR_SYSCALL:
                return errno == EAGAIN ? 29 : 34;
            case SSL_ERROR_WANT_READ:
            // To continue after this 29, OpenSSL by default expects the same buffer and length
            // again, because part of the record may already have been written.
            case SSL_ERROR_WANT_WRITE:
                return 29;
            case SSL_ERROR_ZERO_RETURN:
                return 32;
            default:
                return 34;
            }
        }
        return 0;
    }
    ssize_t n = send(socket_, buffer, static_cast<size_t>(length > 0 ? length : 0), flags | MSG_NOSIGNAL);
    sent = static_cast<int>(n);
    return PlainIoResult(n, "send");
}

// The receiving counterpart of OriginSend: one read that may return fewer bytes than asked for,
// with 22 when nothing more comes and 29 when the caller should try again.
int ZvNetwork::OriginRecv(int length, int flags, char* buffer, int& received) {
    if (socket_type_ == ZV_SOCKET_SSL && ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        received = SSL_read(ssl_, buffer, length);
        if (received == 0) {
            return 22;
        }
        if (received < 0) {
            switch (SSL_get_error(ssl_, received)) {
            case SSL_ERROR_SYSCALL:
                return errno == EAGAIN ? 29 : 33;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                return 29;
            case SSL_ERROR_ZERO_RETURN:
                return 32;
            default:
                return 33;
            }
        }
        return 0;
    }
    // A negative length is turned into 0 here, since the cast to size_t would make it a huge
    // number.
    ssize_t n = recv(socket_, buffer, static_cast<size_t>(length > 0 ? length : 0), flags);
    received = static_cast<int>(n);
    return PlainIoResult(n, "recv");
}

// Gives the address of the peer, not of this side, as it asks getpeername; it therefore works only
// on a connected socket. ip is left unchanged on failure.
bool ZvNetwork::GetCurrentSocketIP(std::string& ip) {
    if (!initialized_) {
        return false;
    }
    if (family_ == AF_INET) {
        struct sockaddr_in addr;
        socklen_t len = sizeof(addr);
        if (getpeername(socket_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
            std::cerr << "get socket ip failed in " << "GetCurrentSocketIP" << ":" << __LINE__ << std::endl;
            return false;
        }
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
        ip = text;
        return true;
    }
    if (family_ == AF_INET6) {
        struct sockaddr_in6 addr;
        socklen_t len = sizeof(addr);
        if (getpeername(socket_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
            std::cerr << "get socket ip failed in " << "GetCurrentSocketIP" << ":" << __LINE__ << std::endl;
            return false;
        }
        // 46 bytes hold the longest textual IPv6 address with its terminator.
        char text[46] = {0};
        if (inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
        ip = text;
        return true;
    }
    return false;
}

// Gives this side's address. A socket bound to the wildcard address reports that wildcard until it
// is connected.
bool ZvNetwork::GetLoacalScoketIP(std::string& ip) {
    if (!initialized_) {
        return false;
    }
    if (family_ == AF_INET) {
        struct sockaddr_in addr;
        socklen_t len = sizeof(addr);
        if (getsockname(socket_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
            std::cerr << "get local socket ip failed " << std::endl;
            return false;
        }
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
        ip = text;
        return true;
    }
    if (family_ == AF_INET6) {
        struct sockaddr_in6 addr;
        socklen_t len = sizeof(addr);
        if (getsockname(socket_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
            std::cerr << "get local socket ip failed" << std::endl;
            return false;
        }
        char text[46] = {0};
        if (inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
        ip = text;
        return true;
    }
    return false;
}

bool ZvNetwork::IsIp(const std::string& text) {
    struct in_addr addr;
    // inet_pton wants all four decimal fields, so a short form such as 127.1 is not an address
    // here and Init would treat it as a host name.
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool ZvNetwork::IsIpv6(const std::string& text) {
    struct in6_addr addr;
    // The address has to stand bare: ::1 matches, while the bracketed form [::1] does not.
    return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool ZvNetwork::IsIpForLowVersionWindows(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        return false;
    }
    size_t end = text.find_last_not_of(' ');
    std::string ip = text.substr(begin, end - begin + 1);
    if (ip.size() > 99) {
        return false;
    }
    int dots = 0;
    size_t i = 0;
    while (i < ip.size()) {
        if (ip[i] < '0' || ip[i] > '9') {
            return false;
        }
        size_t field_start = i;
        long value = 0;
        while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9') {
            value = value * 10 + (ip[i] - '0');
            // Checked after each digit, so value never grows past 2559 and cannot overflow: 256 is
            // rejected at its third digit.
            if (value > 255) {
                return false;
            }
            ++i;
        }
        // Rejects a leading zero such as 01, which some parsers read as octal. A field that is
        // zero passes, even when written as 00.
        if (value > 0 && ip[field_start] == '0') {
            return false;
        }
        if (i == ip.size()) {
            break;
        }
        if (ip[i] != '.') {
            return false;
        }
        // A dot has to be followed by a digit, which rules out both "1.2.3." and "1..2".
        if (i + 1 >= ip.size() || ip[i + 1] < '0' || ip[i + 1] > '9') {
            return false;
        }
        if (++dots > 3) {
            return false;
        }
        ++i;
    }
    // Fewer fields end the loop normally, so 1.2.3 arrives here with two dots and is rejected.
    return dots == 3;
}

// Releases everything the object holds. A repeated call returns 1 without touching the descriptor
// number, which the system may already have given to another connection.
int ZvNetwork::Destroy() {
    if (!initialized_) {
        return 1;
    }
    if (socket_ <= 0) {
        return -1;
    }
    if (socket_type_ == ZV_SOCKET_SSL) {
        if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
            // The close-notify is a courtesy: never wait on a peer that stopped reading.
            int off = 1;
            // FIONBIO switches non-blocking mode on for a non-zero value, and the variable holds 1
            // despite its name.
            ioctl(socket_, FIONBIO, &off);
        }
        // Has to precede close, since SSL_shutdown still writes to the socket.
        FreeSsl();
        // A close_notify that could not be sent may leave errors in the thread's queue, where they
        // would confuse the next connection handled by this thread.
        ERR_clear_error();
    } else if (ssl_ != nullptr || ssl_ctx_ != nullptr) {
        FreeSsl();
    }
    close(socket_);
    host_.clear();
    port_ = 0;
    socket_ = -1;
    recv_timeout_ = 0;
    initialized_ = false;
    return 0;
}
