// The RPC frame over real loopback sockets: handshake, request loop and its end conditions,
// public opcodes 4 and 5, answer builders, TLS (with openssl s_client as an independent peer),
// and bad input that must end only its own connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "zv_rpc_test_peer.h"

// Weak, so the address is null when no sanitizer runtime is linked. Callers test the name before
// calling it and skip their memory checks without it.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

using rpctest::Ack;
using rpctest::Handshake;
using rpctest::Peer;
using rpctest::Request;
using rpctest::Session;

namespace {

// Carries nothing but the address: each test builds its own Session and Peer, since the handshake
// and loop results it checks belong to one connection.
class RpcServerTest : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Loopback, RpcServerTest, ::testing::Values("127.0.0.1", "::1"));

// Takes the type as well, because private answers (type 2) are checked here beside public ones
// (type 1). The ASSERT returns from this helper alone, so the calling test goes on after a lost
// answer.
void ExpectAck(const Ack& ack, int type, int opcode, int result, uint64_t body_len = 0) {
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(ack.header.type, type);
    EXPECT_EQ(ack.header.opcode, opcode);
    EXPECT_EQ(ack.header.reserved, 0);
    EXPECT_EQ(ack.header.result, result);
    EXPECT_EQ(ack.header.body_len, body_len);
}

TEST_P(RpcServerTest, HandshakeAnswersAndTimeouts) {
    // Flags 0, 2 and 255 all leave the stream plain; the TLS tests use 1. A time-out of 0 or below
    // becomes 300 seconds, a positive one is taken as sent.
    struct Case {
        uint8_t ssl_flag;
        int32_t timeout;
        int expect_timeout;
    } cases[] = {{0, 60, 60}, {2, 0, 300}, {0, -5, 300}, {255, 7, 7}};
    for (const Case& c : cases) {
        Session s(GetParam());
        s.Serve();
        Peer p;
        ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
        ASSERT_TRUE(p.Write(Handshake(c.ssl_flag, c.timeout, 9)));
        ExpectAck(p.ReadAck(), 1, 3, 0);
        // The stream stays plain: a private request is answered in clear.
        ASSERT_TRUE(p.Write(Request(2, 40, "")));
        ExpectAck(p.ReadAck(), 2, 40, 0);
        p.Close();
        s.Join();
        EXPECT_EQ(s.handshake_result, 0);
        EXPECT_EQ(s.loop_result, 32);
        // The effective value is checked in the server and in both socket options, since a
        // time-out kept in one place alone would not bound both receiving and sending.
        EXPECT_EQ(s.timeout_after_handshake, c.expect_timeout);
        EXPECT_EQ(s.so_rcvtimeo, c.expect_timeout);
        EXPECT_EQ(s.so_sndtimeo, c.expect_timeout);
        EXPECT_EQ(s.server.GetConnParam().second_flag, 9);
        // The stored parameter stays as the peer sent it: for the -5 row this is -5 while the
        // effective time-out is 300.
        EXPECT_EQ(s.server.GetConnParam().timeout, c.timeout);
    }
}

TEST_P(RpcServerTest, HandshakeTimeoutTakesEffect) {
    Session s(GetParam());
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    // Taken before the handshake is written, so the measured wait covers the whole idle second.
    // The bound of 0.9 leaves room for timer granularity.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Write(Handshake(0, 1)));
    ExpectAck(p.ReadAck(), 1, 3, 0);
    EXPECT_TRUE(p.ClosedWithin(5000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.Join();
    // A receive that timed out ends the loop with 31, where an orderly close gives 32.
    EXPECT_EQ(s.loop_result, 31);
    EXPECT_GE(waited, 0.9);
}

TEST_P(RpcServerTest, UpdateTimeoutOpcode) {
    Session s(GetParam());
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    // Asks for 0, which means 300 seconds, so a close within 5 seconds at the end can come only
    // from the changes made below.
    ASSERT_TRUE(p.Write(Handshake(0, 0)));
    ExpectAck(p.ReadAck(), 1, 3, 0);
    ASSERT_TRUE(p.Write(Request(1, 5, rpctest::Le32(0))));
    ExpectAck(p.ReadAck(), 1, 5, 4);
    // A negative value is echoed as the result itself, while zero gives 4. Neither ends the
    // connection, as the next requests are still answered.
    ASSERT_TRUE(p.Write(Request(1, 5, rpctest::Le32(-1))));
    ExpectAck(p.ReadAck(), 1, 5, -1);
    ASSERT_TRUE(p.Write(Request(1, 5, "ab")));  // too short: treated as no body
    ExpectAck(p.ReadAck(), 1, 5, 4);
    ASSERT_TRUE(p.Write(Request(1, 5, rpctest::Le32(30))));
    ExpectAck(p.ReadAck(), 1, 5, 0);
    ASSERT_TRUE(p.Write(Request(1, 5, rpctest::Le32(1))));
    ExpectAck(p.ReadAck(), 1, 5, 0);
    // The new one-second time-out ends the idle connection.
    EXPECT_TRUE(p.ClosedWithin(5000));
    s.Join();
    EXPECT_EQ(s.loop_result, 31);
    EXPECT_EQ(s.server.GetConnParam().timeout, 1);
}

TEST_P(RpcServerTest, RequestLoopDispatch) {
    Session s(GetParam());
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    ASSERT_TRUE(p.Write(Handshake(0, 0)));
    ExpectAck(p.ReadAck(), 1, 3, 0);
    // Opcode 4 with a body: read, dropped, unanswered; opcode 12: unanswered; then served on.
    ASSERT_TRUE(p.Write(Request(1, 4, std::string(10, 'x'))));
    ASSERT_TRUE(p.Write(Request(1, 12, "")));
    ASSERT_TRUE(p.Write(Request(1, 99, "zz")));
    ASSERT_TRUE(p.Write(Request(2, 1, "hello")));
    // The first answer to arrive is the echo's, which shows that the three requests before it were
    // dropped without one and that their bodies were consumed, or this header would be misread.
    Ack echo = p.ReadAck();
    ExpectAck(echo, 2, 1, 0, 5);
    EXPECT_EQ(echo.body, "hello");
    // A zero-length private request reaches the handler with a null body.
    ASSERT_TRUE(p.Write(Request(2, 55, "")));
    ExpectAck(p.ReadAck(), 2, 55, 0);
    // Set on the server thread and read on this one, hence the atomics. Reading them after the
    // answer has arrived ensures the handler has already run.
    EXPECT_TRUE(s.server.last_body_null.load());
    EXPECT_EQ(s.server.last_length.load(), 0);
    // Private result 3000 is carried; the loop goes on.
    ASSERT_TRUE(p.Write(Request(2, 3, "")));
    ExpectAck(p.ReadAck(), 2, 3, 3000);
    // A handler returning 81 ends the loop with 0.
    ASSERT_TRUE(p.Write(Request(2, 2, "")));
    EXPECT_TRUE(p.ClosedWithin(5000));
    s.Join();
    // 0 marks an end asked for by the handler, unlike 32 for a peer that closed.
    EXPECT_EQ(s.loop_result, 0);
}

// Every way the request loop ends, with what the peer sees.
TEST_P(RpcServerTest, FailureTable) {
    // A row with neither flag leaves the connection open, so the server has to end it by itself.
    // The length limit sits between 2147483647, which a later test shows is accepted, and
    // 2147483648, refused here with 6. The TLS bytes are built with an explicit length because the
    // literal holds NUL bytes that would cut it short.
    struct Case {
        const char* name;
        std::string after_handshake;
        bool close_after;
        bool reset_after;
        int expect_loop;
    } cases[] = {
        {"peer closed between requests", "", true, false, 32},
        {"type neither 1 nor 2", Request(3, 1, ""), false, false, 25},
        {"TLS record where a request is due",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(5, '\x11'), false, false, 25},
        {"body longer than the limit", Request(2, 1, "", 2147483648ULL), false, false, 6},
        {"body receive failed", Request(2, 1, "0123456789", 100), true, false, 32},
        {"short header then close", std::string(10, '\x01'), true, false, 32},
        {"connection reset", "", false, true, 444},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(GetParam());
        s.Serve();
        Peer p;
        ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
        ASSERT_TRUE(p.Write(Handshake(0, 10)));
        ExpectAck(p.ReadAck(), 1, 3, 0);
        if (!c.after_handshake.empty()) {
            ASSERT_TRUE(p.Write(c.after_handshake));
        }
        if (c.reset_after) {
            // A reset reaches the server as an error and gives 444; an ordinary end of stream
            // gives 32.
            p.Reset();
        } else if (c.close_after) {
            // Closes the sending half alone, so this side can still read and notice an answer that
            // should not be there.
            p.ShutdownWrite();
        }
        if (!c.reset_after) {
            std::string extra;
            // The 8-second limit is below the 10-second time-out of the handshake, so the close
            // must come from the bad input and not from an idle receive.
            EXPECT_TRUE(p.ClosedWithin(8000, &extra));
            EXPECT_EQ(extra, "") << "no answer is sent";
        }
        s.Join();
        EXPECT_EQ(s.handshake_result, 0);
        EXPECT_EQ(s.loop_result, c.expect_loop);
    }
}

TEST_P(RpcServerTest, HandshakeFailures) {
    {
        SCOPED_TRACE("handshake packet not received");
        Session s(GetParam());
        s.Serve();
        Peer p;
        ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
        // Shorter than a handshake packet. The half-close then tells the server that no more will
        // come, while the failure answer can still be read here.
        ASSERT_TRUE(p.Write(std::string(10, '\0')));
        p.ShutdownWrite();
        // A failed handshake is answered under opcode 1 with the receive error as its result; an
        // accepted one uses opcode 3.
        ExpectAck(p.ReadAck(), 1, 1, 32);
        s.Join();
        EXPECT_EQ(s.handshake_result, 32);
    }
    {
        SCOPED_TRACE("TLS asked, no key pair named");
        Session s(GetParam());
        s.Serve();
        Peer p;
        ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
        ASSERT_TRUE(p.Write(Handshake(1, 5)));
        // The acceptance goes out before TLS is set up, so the peer sees result 0 even though the
        // missing keys then fail the handshake with 1.
        ExpectAck(p.ReadAck(), 1, 3, 0);
        std::string extra;
        EXPECT_TRUE(p.ClosedWithin(5000, &extra));
        EXPECT_EQ(extra, "") << "no second answer";
        s.Join();
        EXPECT_EQ(s.handshake_result, 1);
        EXPECT_EQ(s.loop_result, -100);
    }
}

TEST(RpcServerSocketpair, AnswerCannotBeSent) {
    // A Unix stream pair: once the peer end is closed every send fails, deterministically.
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::string hs = Handshake(0, 0);
        // The handshake is queued in the pair before this end closes, so the server can still read
        // it in full and fails at the first thing it sends.
        ASSERT_EQ(write(sv[1], hs.data(), hs.size()), static_cast<ssize_t>(hs.size()));
        close(sv[1]);
        ZvNetwork net;
        ASSERT_EQ(net.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN), 0);
        ZvTestRpcServer server;
        ASSERT_EQ(server.Init(&net), 0);
        EXPECT_EQ(server.RpcServerHandshake(), 81);
        server.Destroy();
    }
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ZvNetwork net;
        ASSERT_EQ(net.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN), 0);
        ZvTestRpcServer server;
        EXPECT_EQ(server.SendAckHeader(2, 7, 3000), 2) << "not initialised";
        ASSERT_EQ(server.Init(&net), 0);
        // A second Init is refused with 3 and leaves the first in force, as the send below shows.
        EXPECT_EQ(server.Init(&net), 3);
        // On success this returns the result it was given, not 0, and 81 when the send fails.
        // BuildAndSendAckHeader differs: it returns 0 once the header is out.
        EXPECT_EQ(server.SendAckHeader(2, 7, 3000), 3000);
        Peer p;
        p.Adopt(sv[1]);
        Ack a = p.ReadAck();
        ExpectAck(a, 2, 7, 3000);
        // Builders: every header has a zero reserved word.
        EXPECT_EQ(server.BuildAndSendAckHeader(9, 17), 0);
        ExpectAck(p.ReadAck(), 2, 9, 17);
        // Empty text is refused before anything is sent, so the next answer read is the one for
        // the JSON text.
        EXPECT_EQ(server.BuildAndSendAckMsg(8, ""), 4);
        EXPECT_EQ(server.BuildAndSendAckMsg(8, "{\"a\":1}"), 0);
        Ack msg = p.ReadAck();
        // Seven characters and the closing NUL make a body of 8.
        ExpectAck(msg, 2, 8, 0, 8);
        EXPECT_EQ(msg.body, std::string("{\"a\":1}\0", 8));
        char buf[24];
        // Filled with a pattern so that a header field left unwritten would show up as something
        // other than the expected zero.
        memset(buf, 0x55, sizeof(buf));
        // A type that is neither 1 nor 2 is refused with 4. The valid call below writes a full
        // 24-byte header into the buffer without sending it.
        EXPECT_EQ(server.BuildFullAckHeader(3, 1, 0, buf), 4);
        EXPECT_EQ(server.BuildFullAckHeader(1, 6, 40, buf), 0);
        ZvRpcAckHeader h;
        h.Decode(buf);
        EXPECT_EQ(h.type, 1);
        EXPECT_EQ(h.opcode, 6);
        EXPECT_EQ(h.reserved, 0);
        EXPECT_EQ(h.result, 0);
        EXPECT_EQ(h.body_len, 40u);
        p.Close();
        // The peer end is now gone, so the same call that returned 3000 reports the failed send.
        EXPECT_EQ(server.SendAckHeader(2, 7, 3000), 81);
        EXPECT_NE(server.BuildAndSendAckHeader(9, 17), 0);
        server.Destroy();
        server.Destroy();  // the second one does nothing
        // Destroy puts the server back to its state before Init, where sending answers 2.
        EXPECT_EQ(server.SendAckHeader(2, 7, 0), 2);
    }
}

TEST(RpcServerKeys, SetSslKey) {
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    ZvTestRpcServer server;
    EXPECT_EQ(server.SetSslKey("", keys.cert), 4);
    EXPECT_EQ(server.SetSslKey(keys.key, keys.cert), 0);
    // With either file missing the pair is refused as a whole, and the pair set before stays in
    // place, as the last two checks show.
    EXPECT_EQ(server.SetSslKey(keys.key, keys.dir.File("missing.pem")), 95);
    EXPECT_EQ(server.SetSslKey(keys.dir.File("missing.pem"), keys.cert), 95);
    EXPECT_EQ(server.GetConnParam().private_key_path, keys.key);
    EXPECT_EQ(server.GetConnParam().certificate_path, keys.cert);
}

TEST_P(RpcServerTest, TlsSession) {
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    Session s(GetParam());
    // Keys are given before Serve because the server needs them during the handshake on its own
    // thread.
    s.SetKeys(keys.key, keys.cert);
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    ASSERT_TRUE(p.Write(Handshake(1, 20)));
    ExpectAck(p.ReadAck(), 1, 3, 0);  // in clear, before any TLS byte
    // Started only after the clear answer has been read to its end; otherwise that answer would be
    // taken for TLS bytes.
    ASSERT_TRUE(p.StartTls(keys.cert));
    ASSERT_TRUE(p.Write(Request(1, 5, rpctest::Le32(25))));
    ExpectAck(p.ReadAck(), 1, 5, 0);
    // A TLS record carries at most 16384 bytes of plaintext, so this body needs at least 19
    // records each way and the server has to assemble it over many reads.
    std::string big(300000, 'q');
    ASSERT_TRUE(p.Write(Request(2, 1, big)));
    Ack echo = p.ReadAck();
    ExpectAck(echo, 2, 1, 0, big.size());
    EXPECT_EQ(echo.body, big);
    p.TlsShutdown();  // close-notify ends the loop as an orderly close
    EXPECT_TRUE(p.ClosedWithin(5000));
    s.Join();
    EXPECT_EQ(s.key_result, 0);
    EXPECT_EQ(s.handshake_result, 0);
    EXPECT_EQ(s.loop_result, 32);
}

TEST_P(RpcServerTest, TlsPeerSendsGarbageInsteadOfClientHello) {
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    Session s(GetParam());
    s.SetKeys(keys.key, keys.cert);
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    ASSERT_TRUE(p.Write(Handshake(1, 20)));
    ExpectAck(p.ReadAck(), 1, 3, 0);
    // The server has agreed to TLS and now waits for a ClientHello; 64 letters are not a TLS
    // record. It must give up within 8 seconds, well under its 20-second time-out.
    ASSERT_TRUE(p.Write(std::string(64, 'G')));
    EXPECT_TRUE(p.ClosedWithin(8000));
    s.Join();
    EXPECT_EQ(s.handshake_result, 1);
}

// A peer that stops reading and vanishes in the middle of a large answer: the send fails, the
// loop ends at its next receive, and the process survives (no SIGPIPE).
TEST_P(RpcServerTest, PeerVanishesMidAnswer) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        rpctest::CertPair keys;
        ASSERT_TRUE(keys.ok);
        Session s(GetParam());
        if (tls) {
            s.SetKeys(keys.key, keys.cert);
        }
        s.Serve();
        Peer p;
        ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
        ASSERT_TRUE(p.Write(Handshake(tls ? 1 : 0, 20)));
        ExpectAck(p.ReadAck(), 1, 3, 0);
        if (tls) {
            ASSERT_TRUE(p.StartTls(keys.cert));
        }
        // With 8 MiB to echo and just 1000 bytes read, the peer is reset while most of the answer
        // is still to be delivered.
        std::string big(8 * 1024 * 1024, 'v');
        ASSERT_TRUE(p.Write(Request(2, 1, big)));
        std::string first;
        ASSERT_TRUE(p.ReadExact(1000, &first));
        p.Reset();
        // A bounded wait, so a server stuck in its send shows up as a failure here before the
        // join.
        ASSERT_TRUE(s.WaitDone(15000));
        s.Join();
        // Which code comes out depends on where the reset catches the server and on whether TLS is
        // in between, so several are accepted.
        EXPECT_TRUE(s.loop_result == 0 || s.loop_result == 444 || s.loop_result == 32 || s.loop_result == 33)
            << s.loop_result;
    }
}

TEST_P(RpcServerTest, AnnouncedBodyWithNoBytesHoldsNoMemory) {
    Session s(GetParam());
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    ASSERT_TRUE(p.Write(Handshake(0, 2)));
    ExpectAck(p.ReadAck(), 1, 3, 0);
    // Client and server share this process, so the counter covers both sides; a difference is used
    // to leave out what the test itself already holds.
    size_t before = __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
    ASSERT_TRUE(p.Write(Request(2, 1, "abc", 2147483647ULL)));
    // Long enough for the server to read the header and reserve memory for it, yet below the
    // 2-second time-out, so the request is still pending when measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (__sanitizer_get_current_allocated_bytes) {
        size_t during = __sanitizer_get_current_allocated_bytes();
        EXPECT_LT(during, before + 16 * 1024 * 1024) << "memory taken for bytes that never came";
    }
    EXPECT_TRUE(p.ClosedWithin(8000));
    s.Join();
    // 31 and not 6: the announced length was accepted, and the loop ended because the other bytes
    // never arrived in time.
    EXPECT_EQ(s.loop_result, 31);
}

// A body longer than its request takes is read and dropped, never held: the handler sees what
// the request takes, the next request is framed as sent, and memory stays flat meanwhile.
TEST_P(RpcServerTest, BodiesPastTheirRequestsBoundAreDroppedUnheld) {
    Session s(GetParam());
    // Set before Serve, while no server thread is running that could read the table.
    s.server.body_limits[1] = 16;   // the echo takes 16 bytes
    s.server.body_limits[40] = 0;   // takes none
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
    ASSERT_TRUE(p.Write(Handshake(0, 0)));
    ExpectAck(p.ReadAck(), 1, 3, 0);
    std::string big(48 * 1024 * 1024, '\0');
    // A repeating alphabet instead of one letter, so the echo can be shown to hold the first 16
    // bytes, a to p, and not some later stretch.
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    // Half the body of a request that takes none, a pause, then the rest.
    const std::string head = Request(2, 40, big);
    // Taken after both 48 MiB strings exist, so they count in the baseline. The half passed to
    // Write is a temporary, freed at the end of its statement, and does not disturb the
    // measurement.
    const size_t before = __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
    ASSERT_TRUE(p.Write(head.substr(0, head.size() / 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (__sanitizer_get_current_allocated_bytes) {
        // About 24 MiB have been sent by now, so a server that kept them would overshoot the 4 MiB
        // of slack by far.
        EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + 4 * 1024 * 1024);
    }
    ASSERT_TRUE(p.Write(head.substr(head.size() / 2)));
    ExpectAck(p.ReadAck(), 2, 40, 0);
    EXPECT_EQ(s.server.last_length.load(), 0);
    EXPECT_TRUE(s.server.last_body_null.load());
    // The echo answers the 16 bytes it takes.
    ASSERT_TRUE(p.Write(Request(2, 1, big.substr(0, 1024 * 1024))));
    Ack echo = p.ReadAck();
    ExpectAck(echo, 2, 1, 0, 16);
    EXPECT_EQ(echo.body, big.substr(0, 16));
    // Public requests: the keep-alive takes nothing, the time-out change four bytes.
    ASSERT_TRUE(p.Write(Request(1, 4, big.substr(0, 8 * 1024 * 1024))));
    // The first four bytes set 60 seconds and the megabyte behind them is dropped; the stray bytes
    // do not turn the request into a failure.
    ASSERT_TRUE(p.Write(Request(1, 5, rpctest::Le32(60) + std::string(1024 * 1024, 'x'))));
    ExpectAck(p.ReadAck(), 1, 5, 0);
    EXPECT_EQ(s.server.GetConnParam().timeout, 60);
    // A body under the 16-byte limit comes back whole, and its correct framing shows that the
    // large bodies before it were consumed to the last byte.
    ASSERT_TRUE(p.Write(Request(2, 1, "hello")));
    Ack tail = p.ReadAck();
    ExpectAck(tail, 2, 1, 0, 5);
    EXPECT_EQ(tail.body, "hello");
    p.Close();
    s.Join();
    EXPECT_EQ(s.loop_result, 32);
}

TEST_P(RpcServerTest, GarbagePeersLeaveNoDescriptor) {
    // Counted before any session exists. Each round's Session and Peer go out of scope with the
    // loop body, so the final count must be equal.
    int fds_before = rpctest::OpenFdCount();
    // Fixed, so the same junk is sent for each address and on every run.
    unsigned seed = 12345;
    for (int round = 0; round < 20; ++round) {
        Session s(GetParam());
        s.Serve();
        Peer p;
        ASSERT_TRUE(p.Connect(GetParam(), s.Port()));
        std::string junk;
        int n = 1 + static_cast<int>(rand_r(&seed) % 200);
        for (int i = 0; i < n; ++i) {
            junk += static_cast<char>(rand_r(&seed) & 0xff);
        }
        // Even rounds feed the junk to the handshake itself; odd rounds put a valid handshake
        // first so that the junk reaches the request loop.
        if (round % 2 == 1) {
            junk = Handshake(0, 3) + junk;
        }
        // The result is ignored because the server may close while the junk is still on its way.
        p.Write(junk);
        p.ShutdownWrite();
        // Answers are allowed here, for example to a broken handshake; what counts is that the
        // connection ends.
        EXPECT_TRUE(p.ClosedWithin(8000, nullptr));
        s.Join();
    }
    EXPECT_EQ(rpctest::OpenFdCount(), fds_before);
}

// openssl s_client is an independent TLS peer. It cannot send the plain handshake itself, so a
// relay does that part and then passes bytes through untouched.
TEST(RpcServerOpenssl, SClientThroughRelay) {
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    Session s("127.0.0.1");
    s.SetKeys(keys.key, keys.cert);
    s.Serve();

    int relay = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is 0 after the memset, so the kernel picks a free one, which getsockname then reads
    // back.
    ASSERT_EQ(bind(relay, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Listening before the client starts lets its connection queue even if the relay thread has
    // not reached accept yet.
    ASSERT_EQ(listen(relay, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(relay, reinterpret_cast<sockaddr*>(&a), &len);
    int relay_port = ntohs(a.sin_port);

    std::atomic<bool> handshake_ok{false};
    // Captures locals by reference, so the thread has to be joined before any of them goes away.
    std::thread pump([&] {
        int client = accept(relay, nullptr, nullptr);
        Peer up;
        if (client < 0 || !up.Connect("127.0.0.1", s.Port())) {
            return;
        }
        up.Write(Handshake(1, 20));
        // The clear answer is consumed here and not passed on; s_client would take it for the
        // start of the TLS stream.
        Ack ack = up.ReadAck();
        handshake_ok = ack.ok && ack.header.opcode == 3 && ack.header.result == 0;
        struct pollfd fds[2] = {{client, POLLIN, 0}, {up.Fd(), POLLIN, 0}};
        char buf[16384];
        for (;;) {
            // Ten seconds without traffic also end the relay, so a stalled session cannot block
            // the join for good.
            if (poll(fds, 2, 10000) <= 0) {
                break;
            }
            bool stop = false;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
                    // End of stream or an error on either side stops both directions; closing the
                    // client socket then lets s_client finish.
                    if (n <= 0) {
                        stop = true;
                        break;
                    }
                    // The index 1 - i picks the opposite socket. MSG_NOSIGNAL keeps a side that
                    // has already closed from killing the test process with SIGPIPE.
                    send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                }
            }
            if (stop) {
                break;
            }
        }
        close(client);
    });

    zvtest::TempDir work;
    // The third request has type 3, which ends the loop unanswered. That is needed because
    // -ign_eof keeps s_client running after its input is used up, until the server closes.
    std::string input = Request(1, 5, rpctest::Le32(40)) + Request(2, 77, "") + Request(3, 0, "");
    ASSERT_TRUE(zvtest::WriteFile(work.File("in.bin"), input));
    // Certificate errors are made fatal and the IP address is checked, so any output also shows
    // that the certificate was accepted. The 20-second limit stops a client that hangs.
    zvtest::CommandResult r = zvtest::RunShell(
        "timeout 20 openssl s_client -quiet -nocommands -ign_eof -verify_return_error -CAfile " + keys.cert +
        " -verify_ip 127.0.0.1 -connect 127.0.0.1:" + std::to_string(relay_port) + " < " + work.File("in.bin"));
    pump.join();
    close(relay);
    s.Join();
    EXPECT_TRUE(handshake_ok);
    // Exactly two headers of 24 bytes each; the type 3 request adds nothing.
    ASSERT_EQ(r.out.size(), 48u) << r.err;
    ZvRpcAckHeader first, second;
    first.Decode(r.out.data());
    // The second header starts right behind the first, as the opcode 5 answer has no body.
    second.Decode(r.out.data() + 24);
    EXPECT_EQ(first.type, 1);
    EXPECT_EQ(first.opcode, 5);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(second.type, 2);
    EXPECT_EQ(second.opcode, 77);
    EXPECT_EQ(s.handshake_result, 0);
    EXPECT_EQ(s.loop_result, 25);
}

TEST(RpcServerState, NotInitialised) {
    ZvTestRpcServer server;
    EXPECT_EQ(server.RpcServerHandshake(), 2);
    EXPECT_EQ(server.WaitAndHandleRequest(), 2);
    // A refused Init leaves the server uninitialised: the builders below still return 2.
    EXPECT_EQ(server.Init(nullptr), 4);
    char buf[24];
    EXPECT_EQ(server.BuildAckHeader(1, 0, buf), 2);
    EXPECT_EQ(server.BuildAndSendAckMsg(1, "x"), 2);
    // Calling Destroy without a successful Init must be harmless too.
    server.Destroy();
}

}  // namespace
