// The socket and TLS layer over loopback (IPv4 and IPv6), with openssl s_server as a TLS peer.
#include "zv_common/zv_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../zv_rpc/zv_rpc_test_peer.h"

namespace {

// Reads the port in host byte order from the socket itself, which is how the tests learn the
// number the kernel picked for port 0. sockaddr_storage has room for either family.
int LocalPort(int fd) {
    struct sockaddr_storage a;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A listener on ip with an ephemeral port.
struct Listener {
    // The order of steps matters: address reuse has to be set before Bind to affect it, and the
    // port is known only once Bind has replaced the 0. A failed step is reported but does not stop
    // the constructor.
    ZvNetwork net;
    int port = 0;
    explicit Listener(const std::string& ip, bool nonblocking = false) {
        EXPECT_EQ(net.Init(ip, 0, ZvNetwork::ZV_SOCKET_PLAIN), 0);
        EXPECT_EQ(net.SetReuseAddr(), 0);
        EXPECT_EQ(net.Bind(), 0);
        EXPECT_EQ(net.Listen(), 0);
        // An empty queue then makes Accept return at once with a code instead of blocking the
        // test.
        if (nonblocking) {
            EXPECT_EQ(net.SetNonBlocking(), 0);
        }
        port = LocalPort(net.GetSocket());
    }
    ~Listener() { net.Destroy(); }
};

// A connected pair: client through ZvNetwork::Connect, server side adopted by Init(fd).
struct Pair {
    // Both ends are closed by the destructor, and the tests may close one earlier, since a second
    // Destroy just reports that nothing is open. Check ok before using the pair.
    ZvNetwork client;
    ZvNetwork server;
    bool ok = false;
    explicit Pair(const std::string& ip) {
        // The listener lives only as long as the constructor; a connection already accepted does
        // not depend on it.
        Listener l(ip);
        // One thread is enough: the kernel completes the connection into the listen queue, so
        // Connect returns before Accept is called.
        ok = client.Init(ip, l.port, ZvNetwork::ZV_SOCKET_PLAIN) == 0 && client.Connect() == 0;
        int fd = -1;
        struct sockaddr addr;
        ok = ok && l.net.Accept(&addr, &fd) == 0 && server.Init(fd, ZvNetwork::ZV_SOCKET_PLAIN) == 0;
    }
    ~Pair() {
        client.Destroy();
        server.Destroy();
    }
};

// Each TEST_P body runs once with the IPv4 and once with the IPv6 loopback address, which arrives
// through GetParam().
class NetworkTest : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Loopback, NetworkTest, ::testing::Values("127.0.0.1", "::1"));

TEST(Network, InitAndArguments) {
    // The object named bad never gets a socket; it shows the answers of an object that was not set
    // up.
    ZvNetwork v4, v6, bad;
    EXPECT_EQ(v4.Init("127.0.0.1", 1, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    EXPECT_EQ(v4.GetFamily(), AF_INET);
    // A second Init on a live object is refused and leaves the first socket in place, as the later
    // calls on v4 show.
    EXPECT_EQ(v4.Init("127.0.0.1", 1, ZvNetwork::ZV_SOCKET_PLAIN), -1);
    EXPECT_EQ(v6.Init("::1", 1, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    EXPECT_EQ(v6.GetFamily(), AF_INET6);
    EXPECT_EQ(bad.Init(-1, ZvNetwork::ZV_SOCKET_PLAIN), -1);
    EXPECT_EQ(bad.Init("", 1, ZvNetwork::ZV_SOCKET_PLAIN), -1);
    EXPECT_EQ(bad.GetSocket(), -1);
    char buf[4];
    // The codes separate two causes: 2 when the object has no socket, 4 when an argument is
    // unusable.
    EXPECT_EQ(bad.Send(buf, 4), 2);
    EXPECT_EQ(bad.Recv(4, buf), 2);
    // v4 is not connected, yet the answer is 4, so the arguments are judged before any transfer is
    // tried.
    EXPECT_EQ(v4.Send(nullptr, 4), 4);
    EXPECT_EQ(v4.Recv(0, buf), 4);
    EXPECT_EQ(v4.SetRecvTimeout(7), 0);
    // Zero and negative limits are refused and leave the stored 7 alone, as GetRecvTimeout
    // confirms below.
    EXPECT_EQ(v4.SetRecvTimeout(0), -1);
    EXPECT_EQ(v4.SetRecvTimeout(-5), -1);
    EXPECT_EQ(v4.GetRecvTimeout(), 7);
    EXPECT_EQ(bad.ServerSslInit("a", "b"), 2);
    EXPECT_EQ(bad.ClientSslInit(), 2);
    EXPECT_EQ(v4.ClientSslInit("", "x"), 4);
    EXPECT_EQ(v4.Destroy(), 0);
    // Destroy answers 0 when it closed something and 1 when nothing was open, so calling it twice
    // does no harm.
    EXPECT_EQ(v4.Destroy(), 1);
    EXPECT_EQ(v6.Destroy(), 0);
    EXPECT_EQ(bad.Destroy(), 1);
}

TEST(Network, IpTexts) {
    EXPECT_TRUE(ZvNetwork::IsIp("10.1.2.3"));
    EXPECT_FALSE(ZvNetwork::IsIp("::1"));
    EXPECT_TRUE(ZvNetwork::IsIpv6("fe80::1"));
    EXPECT_FALSE(ZvNetwork::IsIpv6("10.1.2.3"));
    // Blanks around the address are accepted, blanks inside are not. There must be four non-empty
    // parts up to 255; a leading zero fails in "01" while "00" passes.
    struct {
        const char* text;
        bool ok;
    } cases[] = {{" 10.0.0.1  ", true}, {"10.0.0", false},   {"256.1.1.1", false}, {"1.2.3.4.5", false},
                 {"1..2.3", false},     {"01.2.3.4", false}, {"00.1.2.3", true},   {"", false},
                 {"   ", false},        {"1.2.3.4x", false}, {"1.2. 3.4", false}};
    for (auto& c : cases) {
        EXPECT_EQ(ZvNetwork::IsIpForLowVersionWindows(c.text), c.ok) << c.text;
    }
    int family = 0;
    EXPECT_TRUE(ZvNetwork::GetSaFamily("localhost", family));
    // The machine's name resolution decides which family localhost gets, so either one is right.
    EXPECT_TRUE(family == AF_INET || family == AF_INET6);
}

TEST_P(NetworkTest, AcceptDrainsUntil29) {
    Listener l(GetParam(), true);
    int fd = -1;
    struct sockaddr addr;
    // On a non-blocking listener 29 means that nobody is waiting at the moment; it is not a fault
    // of the listener.
    EXPECT_EQ(l.net.Accept(&addr, &fd), 29);
    // The vector keeps the peers alive, so their connections are still open while the queue is
    // drained.
    std::vector<std::unique_ptr<rpctest::Peer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.emplace_back(new rpctest::Peer());
        ASSERT_TRUE(peers.back()->Connect(GetParam(), l.port));
    }
    int accepted = 0;
    for (;;) {
        int code = l.net.Accept(&addr, &fd);
        if (code != 0) {
            EXPECT_EQ(code, 29);
            break;
        }
        // Close-on-exec keeps an accepted connection from being inherited by programs the process
        // starts.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // Accept hands out a plain descriptor that the caller owns; here no ZvNetwork adopts it,
        // so it is closed by hand.
        close(fd);
        ++accepted;
    }
    EXPECT_EQ(accepted, 5);
}

TEST(Network, V4AndV6WildcardsShareAPort) {
    ZvNetwork v6;
    // A "::" socket that also served IPv4 would claim the port for both families, and the IPv4
    // Bind or one of the Listen calls would fail. Passing therefore requires the IPv6 socket to
    // keep to IPv6.
    ASSERT_EQ(v6.Init("::", 0, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    ASSERT_EQ(v6.SetReuseAddr(), 0);
    ASSERT_EQ(v6.Bind(), 0);
    int port = LocalPort(v6.GetSocket());
    ZvNetwork v4;
    ASSERT_EQ(v4.Init("0.0.0.0", port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    ASSERT_EQ(v4.SetReuseAddr(), 0);
    EXPECT_EQ(v4.Bind(), 0);
    EXPECT_EQ(v4.Listen(), 0);
    EXPECT_EQ(v6.Listen(), 0);
    v4.Destroy();
    v6.Destroy();
}

TEST_P(NetworkTest, TransfersCloseResetAndTimeout) {
    {
        Pair p(GetParam());
        ASSERT_TRUE(p.ok);
        std::string ip;
        // Over loopback both ends have the same address, so both queries must return the
        // parameter, whichever end they look at.
        EXPECT_TRUE(p.server.GetCurrentSocketIP(ip));
        EXPECT_EQ(ip, GetParam());
        EXPECT_TRUE(p.server.GetLoacalScoketIP(ip));
        EXPECT_EQ(ip, GetParam());
        // Three megabytes may not fit into the socket buffers, so the send runs on its own thread
        // while this one receives. Both calls must carry on over many partial transfers to reach
        // the full count.
        std::string big(3 * 1024 * 1024, 'b');
        std::thread sender([&] { EXPECT_EQ(p.client.Send(big.data(), static_cast<int>(big.size())), 0); });
        std::string got(big.size(), '\0');
        EXPECT_EQ(p.server.Recv(static_cast<int>(got.size()), &got[0]), 0);
        sender.join();
        EXPECT_TRUE(got == big);
        // Receive time-out.
        ASSERT_EQ(p.server.SetRecvTimeout(1), 0);
        char c;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(p.server.Recv(1, &c), 31);
        // The limit is given in seconds; 900 ms leaves a little room for timer rounding below the
        // full second.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        // Orderly close.
        shutdown(p.client.GetSocket(), SHUT_WR);
        EXPECT_EQ(p.server.Recv(1, &c), 32);
    }
    {
        Pair p(GetParam());
        ASSERT_TRUE(p.ok);
        // Linger switched on with zero seconds makes the close send a reset instead of an orderly
        // end, so the receiver gets 444 here and not the 32 seen above.
        struct linger lg = {1, 0};
        setsockopt(p.client.GetSocket(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        p.client.Destroy();
        char c;
        EXPECT_EQ(p.server.Recv(1, &c), 444);
    }
    {
        // Sending into a reset connection: an error code, never SIGPIPE (default disposition here).
        struct sigaction old;
        // With a null new action sigaction only reads the setting. The default action for SIGPIPE
        // ends the process, so surviving the sends below proves that the signal is not raised.
        sigaction(SIGPIPE, nullptr, &old);
        EXPECT_EQ(old.sa_handler, SIG_DFL);
        Pair p(GetParam());
        ASSERT_TRUE(p.ok);
        struct linger lg = {1, 0};
        setsockopt(p.client.GetSocket(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        p.client.Destroy();
        // Gives the reset time to arrive, so that the first send already meets it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string data(1000, 'x');
        // The kernel reports a pending reset once and a broken pipe from then on, hence two
        // different codes for two identical calls.
        int first = p.server.Send(data.data(), 1000);
        int second = p.server.Send(data.data(), 1000);
        EXPECT_EQ(first, 32);
        EXPECT_EQ(second, 34);
    }
}

bool NoDelay(int fd) {
    int value = 0;
    socklen_t len = sizeof(value);
    // A failed query counts as "not set", so a bad descriptor cannot pass for a correct one.
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

// Every socket the framework accepts or connects sends small answers at once (no Nagle wait).
TEST_P(NetworkTest, AcceptedAndConnectedSocketsSetNoDelay) {
    Listener l(GetParam());
    // Connect and ConnectTimeOut are separate ways to connect, so each gets a client of its own.
    // Both connections wait in the queue until the loop below accepts them, one per round.
    ZvNetwork plain;
    ASSERT_EQ(plain.Init(GetParam(), l.port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    ASSERT_EQ(plain.Connect(), 0);
    ZvNetwork timed;
    ASSERT_EQ(timed.Init(GetParam(), l.port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    int timeout = 5;
    ASSERT_EQ(timed.ConnectTimeOut(timeout), 0);
    EXPECT_TRUE(NoDelay(plain.GetSocket())) << "Connect";
    EXPECT_TRUE(NoDelay(timed.GetSocket())) << "ConnectTimeOut";
    for (int i = 0; i < 2; ++i) {
        int fd = -1;
        struct sockaddr addr;
        ASSERT_EQ(l.net.Accept(&addr, &fd), 0);
        EXPECT_TRUE(NoDelay(fd)) << "Accept";
        ZvNetwork server;
        ASSERT_EQ(server.Init(fd, ZvNetwork::ZV_SOCKET_PLAIN), 0);
        EXPECT_TRUE(NoDelay(server.GetSocket()));
        server.Destroy();
    }
    // A socket accepted elsewhere and handed over gets it too.
    ZvNetwork late;
    ASSERT_EQ(late.Init(GetParam(), l.port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    ASSERT_EQ(late.Connect(), 0);
    // Accepting directly on the listening socket goes around ZvNetwork::Accept, so the option is
    // still missing. The negative check that follows is the control: without it, the later success
    // would not show that Init sets the option.
    int raw = accept4(l.net.GetSocket(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(raw, 0);
    EXPECT_FALSE(NoDelay(raw));
    ZvNetwork adopted;
    ASSERT_EQ(adopted.Init(raw, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    EXPECT_TRUE(NoDelay(raw));
    // The adopting object owns the descriptor now, so raw needs no close of its own.
    adopted.Destroy();
    late.Destroy();
    plain.Destroy();
    timed.Destroy();
}

TEST_P(NetworkTest, SingleShotTransfers) {
    Pair p(GetParam());
    ASSERT_TRUE(p.ok);
    // Without this the first OriginRecv would wait for data instead of returning 29.
    ASSERT_EQ(p.server.SetNonBlocking(), 0);
    char buf[16];
    int n = -1;
    EXPECT_EQ(p.server.OriginRecv(16, 0, buf, n), 29);
    EXPECT_EQ(p.client.OriginSend("abc", 3, 0, n), 0);
    EXPECT_EQ(n, 3);
    // Arrival is not immediate even over loopback. Peeking waits for the bytes without consuming
    // them, so the read that follows still finds all three.
    rpctest::WaitFor([&] { return p.server.OriginRecv(16, MSG_PEEK, buf, n) == 0; }, 2000);
    EXPECT_EQ(p.server.OriginRecv(16, 0, buf, n), 0);
    // Sixteen bytes were asked for and three came back: a single-shot read returns what is there,
    // unlike Recv, which waits for the full count.
    EXPECT_EQ(n, 3);
    shutdown(p.client.GetSocket(), SHUT_WR);
    rpctest::WaitFor([&] { return p.server.OriginRecv(16, MSG_PEEK, buf, n) != 29; }, 2000);
    // The end of the stream is 22 in the single-shot form, where Recv reports 32.
    EXPECT_EQ(p.server.OriginRecv(16, 0, buf, n), 22);
}

TEST_P(NetworkTest, ConnectFailures) {
    int port = 0;
    {
        // The listener exists only to obtain a port number; leaving the block closes it, so the
        // connects below meet a port where nobody listens.
        Listener l(GetParam());
        port = l.port;
    }
    ZvNetwork refused;
    ASSERT_EQ(refused.Init(GetParam(), port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    int timeout = 2;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(refused.ConnectTimeOut(timeout), -1);
    // A refusal arrives at once, so ConnectTimeOut must return it without waiting out its two
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    refused.Destroy();
    ZvNetwork plain;
    ASSERT_EQ(plain.Init(GetParam(), port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    EXPECT_EQ(plain.Connect(), -1);
    plain.Destroy();

    // Connected with a time-out to a real listener.
    Listener l(GetParam());
    ZvNetwork ok;
    ASSERT_EQ(ok.Init(GetParam(), l.port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    EXPECT_EQ(ok.ConnectTimeOut(timeout), 0);
    ok.Destroy();

    // A socket bound to the port it connects to connects to itself: refused by the check.
    ZvNetwork self;
    // The target is the same closed port. The socket is then bound to it by hand, because
    // otherwise the kernel would pick another source port. With source and destination equal, TCP
    // can complete the connection with itself, and Connect must still answer -1.
    ASSERT_EQ(self.Init(GetParam(), port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    int one = 1;
    // The port was in use a moment ago, and reuse keeps leftovers of that from blocking the bind.
    setsockopt(self.GetSocket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len;
    if (GetParam() == "::1") {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, "::1", &a6->sin6_addr);
        len = sizeof(*a6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a4->sin_addr);
        len = sizeof(*a4);
    }
    ASSERT_EQ(bind(self.GetSocket(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(self.Connect(), -1);
    self.Destroy();
}

// A listener whose accept queue is full drops further SYNs: the connect can only time out.
TEST(Network, ConnectTimeOutExpires) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // A backlog of 0 leaves almost no room in the accept queue, and nothing ever accepts, so a few
    // connections fill it.
    ASSERT_EQ(listen(l, 0), 0);
    int port = LocalPort(l);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // The fillers are non-blocking because some of them never get connected, and a blocking
        // connect would hang the test right here.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(c);
    }
    // Lets the fillers take their places before the measured connect starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ZvNetwork net;
    ASSERT_EQ(net.Init("127.0.0.1", port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
    int timeout = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net.ConnectTimeOut(timeout), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // The upper bound shows that the one-second limit ended the attempt; the kernel's own retries
    // go on for much longer.
    EXPECT_LT(waited, std::chrono::seconds(3));
    net.Destroy();
    for (int c : fillers) {
        close(c);
    }
    close(l);
}

// Server and client TLS over loopback, both through ZvNetwork; the server sends into a TLS
// channel whose peer has vanished and must survive it.
TEST_P(NetworkTest, TlsBothSides) {
    ZvNetwork::SslLoad();
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    Pair p(GetParam());
    ASSERT_TRUE(p.ok);
    p.server.SetRecvTimeout(20);
    p.client.SetRecvTimeout(20);
    int server_result = -1;
    // Each side of the handshake waits for the other, so they need two threads. The result is read
    // only after join, which makes the access to the shared variable orderly.
    std::thread t([&] { server_result = p.server.ServerSslInit(keys.cert, keys.key); });
    EXPECT_EQ(p.client.ClientSslInit(keys.cert, keys.dir.Path()), 0);
    t.join();
    ASSERT_EQ(server_result, 0);
    // A finished handshake turns the object from plain to SSL, and Send and Recv carry encrypted
    // data from then on.
    EXPECT_EQ(p.server.GetSocketType(), ZvNetwork::ZV_SOCKET_SSL);
    EXPECT_EQ(p.client.Send("ping", 4), 0);
    // The fifth byte stays zero and ends the text for the comparison, as Recv fills only four.
    char buf[5] = {0};
    EXPECT_EQ(p.server.Recv(4, buf), 0);
    EXPECT_STREQ(buf, "ping");
    // Close-notify from the client ends the server's receive with 32.
    p.client.Destroy();
    EXPECT_EQ(p.server.Recv(1, buf), 32);
    std::string data(256 * 1024, 'y');
    int code = 0;
    // The first sends can succeed by landing in the socket buffer, so the loop goes on, up to 20
    // times 256 KiB, until the missing peer is noticed.
    for (int i = 0; i < 20 && code == 0; ++i) {
        code = p.server.Send(data.data(), static_cast<int>(data.size()));
    }
    EXPECT_NE(code, 0);
}

// A TLS pair over loopback with the handshake done; ok tells whether it was.
struct TlsPair : Pair {
    // The base class has connected the sockets before the keys are made and the handshake runs.
    // All failures, of the connection, the certificate or either side of TLS, end up in ok.
    rpctest::CertPair keys;
    explicit TlsPair(const std::string& ip) : Pair(ip) {
        ZvNetwork::SslLoad();
        if (!ok || !keys.ok) {
            ok = false;
            return;
        }
        server.SetRecvTimeout(20);
        client.SetRecvTimeout(20);
        int server_result = -1;
        std::thread t([&] { server_result = server.ServerSslInit(keys.cert, keys.key); });
        ok = client.ClientSslInit(keys.cert, keys.dir.Path()) == 0;
        t.join();
        // The server's result may be looked at only after the join, which is why ok is completed
        // in two steps.
        ok = ok && server_result == 0;
    }
};

// Long answers are encrypted and sent on two threads: every byte must still arrive, in order,
// with short messages before and after them in the same record stream.
TEST_P(NetworkTest, LongTlsAnswersArriveWholeAndInOrder) {
    TlsPair p(GetParam());
    ASSERT_TRUE(p.ok);
    // The sizes lie one byte below 512 KiB, exactly on it, one byte above 1 MiB and unevenly above
    // 8 MiB. The final 3 shows that a short answer still works after the longest one.
    const int sizes[] = {512 * 1024 - 1, 512 * 1024, 256 * 1024 * 4 + 1, 8 * 1024 * 1024 + 24 + 7, 3};
    std::string expected;
    std::vector<std::string> answers;
    unsigned seed = 7;
    for (int size : sizes) {
        std::string a(static_cast<size_t>(size), '\0');
        for (char& c : a) {
            // Pseudo-random content makes swapped or repeated pieces visible, which a constant
            // fill would hide. The byte is taken from bit 16 upwards, because the lowest bits of
            // such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        answers.push_back(a);
    }
    std::string received;
    std::thread reader([&] {
        for (const std::string& a : answers) {
            // Head and answer are read as one run of size + 4 bytes, although they were sent by
            // two calls; message borders do not exist in the stream.
            std::string got(a.size() + 4, '\0');
            if (p.client.Recv(static_cast<int>(got.size()), &got[0]) != 0 ||
                p.client.Send("next", 4) != 0) {
                return;
            }
            received += got;
        }
    });
    for (const std::string& a : answers) {
        char next[4];
        // The reader's "next" holds the server back until the whole answer has arrived, so the
        // rounds cannot overlap and a failure is tied to one size.
        if (p.server.Send("head", 4) != 0 || p.server.Send(a.data(), static_cast<int>(a.size())) != 0 ||
            p.server.Recv(4, next) != 0 || std::string(next, 4) != "next") {
            ADD_FAILURE() << "answer of " << a.size() << " bytes";
            break;
        }
        expected += "head" + a;
    }
    reader.join();
    // Comparing inside EXPECT_TRUE keeps a failure from printing some 10 MB of binary data; the
    // two lengths tell how far the transfer got.
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

// A peer that goes away in the middle of a long answer: the send fails, nothing hangs, and the
// connection still closes cleanly.
TEST_P(NetworkTest, LongTlsAnswerToAVanishedPeerFails) {
    TlsPair p(GetParam());
    ASSERT_TRUE(p.ok);
    std::thread closer([&] {
        char first[1024];
        // Waiting for the first bytes makes sure that the answer is under way before the client
        // disappears.
        p.client.Recv(sizeof(first), first);
        p.client.Destroy();
    });
    std::string data(16 * 1024 * 1024, 'z');
    int code = 0;
    // 16 MiB should not fit into the buffers of a connection nobody reads, but the loop repeats
    // the send in case one is taken whole.
    for (int i = 0; i < 8 && code == 0; ++i) {
        code = p.server.Send(data.data(), static_cast<int>(data.size()));
    }
    closer.join();
    EXPECT_EQ(code, 34);
    // A failed send does not close the socket: Destroy still finds it open and answers 0.
    EXPECT_EQ(p.server.Destroy(), 0);
}

// The default-trust client form, with the default trust pointed at the test certificate.
TEST_P(NetworkTest, TlsClientWithDefaultTrust) {
    ZvNetwork::SslLoad();
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    // OpenSSL looks at this variable when it loads the default trust, so it has to be set before
    // ClientSslInit. It is removed only after the join, since changing the environment while
    // another thread may read it is undefined.
    setenv("SSL_CERT_FILE", keys.cert.c_str(), 1);
    Pair p(GetParam());
    ASSERT_TRUE(p.ok);
    p.server.SetRecvTimeout(20);
    p.client.SetRecvTimeout(20);
    int server_result = -1;
    std::thread t([&] { server_result = p.server.ServerSslInit(keys.cert, keys.key); });
    EXPECT_EQ(p.client.ClientSslInit(), 0);
    t.join();
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(server_result, 0);
    EXPECT_EQ(p.client.GetSocketType(), ZvNetwork::ZV_SOCKET_SSL);
}

TEST_P(NetworkTest, TlsFailures) {
    ZvNetwork::SslLoad();
    rpctest::CertPair keys, other;
    ASSERT_TRUE(keys.ok && other.ok);
    {
        Pair p(GetParam());
        ASSERT_TRUE(p.ok);
        // No client takes part here, so unusable files must be reported before the handshake;
        // otherwise the call would wait for a peer that never speaks.
        EXPECT_EQ(p.server.ServerSslInit(keys.dir.File("none.pem"), keys.key), 1);
        EXPECT_EQ(p.server.ServerSslInit(keys.cert, other.key), 1) << "key does not match the certificate";
        EXPECT_EQ(p.server.GetSocketType(), ZvNetwork::ZV_SOCKET_PLAIN);
    }
    {
        // The client trusts another authority: the verification fails on both sides.
        Pair p(GetParam());
        ASSERT_TRUE(p.ok);
        p.server.SetRecvTimeout(20);
        p.client.SetRecvTimeout(20);
        int server_result = -1;
        std::thread t([&] { server_result = p.server.ServerSslInit(keys.cert, keys.key); });
        EXPECT_EQ(p.client.ClientSslInit(other.cert, other.dir.Path()), 1);
        // Closing the client before the join ends the server's handshake, so the thread does not
        // wait for an answer that will not come.
        p.client.Destroy();
        t.join();
        EXPECT_EQ(server_result, 1);
    }
}

// openssl s_server as the independent TLS peer of the client side.
TEST(Network, ClientAgainstOpensslServer) {
    ZvNetwork::SslLoad();
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    int port = zvtest::FreePort();
    int in[2];
    // The pipe becomes the server's standard input. The test keeps the writing end open and sends
    // nothing, so that input neither ends nor delivers data while the client talks.
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = zvtest::ForkTiedToTest();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(in[0], 0);
        dup2(devnull, 1);
        // If the child kept its own copy of the writing end, closing the test's copy later would
        // never produce an end of file.
        close(in[1]);
        execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(port).c_str(), "-cert",
               keys.cert.c_str(), "-key", keys.key.c_str(), static_cast<char*>(nullptr));
        // Reached only when openssl could not be started; _exit leaves the child without running
        // the exit handlers it shares with the test program.
        _exit(127);
    }
    close(in[0]);
    ASSERT_TRUE(zvtest::WaitForPort(port, 10000));
    bool connected = false;
    ZvNetwork net;
    // Up to 100 tries, 50 ms apart, give the server about five seconds. Each try needs a Destroy
    // first, because Init refuses an object that still has a socket; on the first round it finds
    // nothing to close.
    for (int i = 0; i < 100 && !connected; ++i) {
        net.Destroy();
        ASSERT_EQ(net.Init("127.0.0.1", port, ZvNetwork::ZV_SOCKET_PLAIN), 0);
        connected = net.Connect() == 0;
        if (!connected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(connected);
    net.SetRecvTimeout(20);
    // No second thread is needed here, since the other side of the handshake is a separate
    // process.
    EXPECT_EQ(net.ClientSslInit(keys.cert, keys.dir.Path()), 0);
    EXPECT_EQ(net.Send("hello\n", 6), 0);
    net.Destroy();
    close(in[1]);
    zvtest::StopProcess(pid, 500);
}

}  // namespace
