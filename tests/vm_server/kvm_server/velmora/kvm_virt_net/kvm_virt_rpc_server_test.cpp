// The host service's request table, spoken to over a real socket by a client that writes
// exact bytes: acknowledgements, dropped codes, public requests and bad input.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../velmora_test_daemon.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"

namespace {

using rpctest::Ack;
using rpctest::Field;
using rpctest::Le32;
using velmoratest::Client;
using velmoratest::Daemon;

// The exact 24 bytes of an acknowledgement.
std::string AckBytes(int type, int opcode, int result) {
    char raw[ZV_RPC_ACK_HEADER_LEN];
    ZvRpcAckHeader h;
    h.type = type;
    h.opcode = opcode;
    h.result = result;
    h.Encode(raw);
    return std::string(raw, sizeof(raw));
}

// Reads one answer's first 24 bytes as they are.
std::string ReadRaw(rpctest::Peer* peer) {
    std::string raw;
    return peer->ReadExact(ZV_RPC_ACK_HEADER_LEN, &raw) ? raw : std::string();
}

using VelmoraRequestTest = velmoratest::SharedDaemonTest;

TEST_F(VelmoraRequestTest, AcknowledgedRequestsAnswerUnderTheirReplyOpcodeWhateverTheBody) {
    std::mt19937 random(7);
    std::string big(100000, '\0');
    for (char& c : big) {
        c = static_cast<char>(random());
    }
    const std::vector<std::string> bodies = {"", std::string("x", 1), big};
    for (int opcode = 1; opcode <= 28; ++opcode) {
        if (opcode == 2) {
            continue;
        }
        int reply = opcode == 10 || opcode == 11 ? 9 : opcode == 17 ? 16 : opcode;
        for (const std::string& body : bodies) {
            SCOPED_TRACE("opcode " + std::to_string(opcode) + ", body " + std::to_string(body.size()));
            ASSERT_TRUE(client_.Send(opcode, body));
            EXPECT_EQ(AckBytes(2, reply, 0), ReadRaw(&client_.peer));
        }
    }
}

TEST_F(VelmoraRequestTest, DisconnectAndUnassignedCodesGetNoAnswerAndTheConnectionStays) {
    const uint32_t dropped[] = {2, 0, 44, 0xffffffffu, 1000, 2, 0x80000000u};
    for (uint32_t opcode : dropped) {
        SCOPED_TRACE(opcode);
        ASSERT_TRUE(client_.Send(opcode, "body"));
        EXPECT_TRUE(client_.peer.SilentFor(200));
        ASSERT_TRUE(client_.Send(5));
        EXPECT_EQ(AckBytes(2, 5, 0), ReadRaw(&client_.peer));
    }
    // Authentication may come again, at any point.
    ASSERT_TRUE(client_.Send(1));
    EXPECT_EQ(AckBytes(2, 1, 0), ReadRaw(&client_.peer));
}

// A body longer than its request takes is read past, never held: three peers each sending
// 256 MiB to a request that takes none leave the daemon's peak where it was.
TEST(VelmoraBodyBoundTest, LongBodiesAreReadPastNotHeld) {
    const char* old = getenv("ASAN_OPTIONS");
    const std::string saved = old != nullptr ? old : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0").c_str(), 1);
    Daemon daemon;
    const bool started = daemon.Start();
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_TRUE(started) << daemon.Err();
    {
        Client warm;
        ASSERT_TRUE(warm.Connect(daemon.port));
        ASSERT_TRUE(warm.Send(5));
        EXPECT_EQ(AckBytes(2, 5, 0), ReadRaw(&warm.peer));
    }
    const uint64_t idle = zvtest::StatusKib(daemon.pid, "VmHWM");
    std::vector<std::thread> peers;
    for (uint32_t opcode : {1u, 3u, 12u}) {
        peers.emplace_back([&daemon, opcode] {
            Client c;
            ASSERT_TRUE(c.Connect(daemon.port));
            ASSERT_TRUE(c.SendPadded(opcode, "", 256ULL * 1024 * 1024));
            EXPECT_EQ(AckBytes(2, opcode, 0), ReadRaw(&c.peer));
            ASSERT_TRUE(c.Send(5));
            EXPECT_EQ(AckBytes(2, 5, 0), ReadRaw(&c.peer));
        });
    }
    for (std::thread& t : peers) {
        t.join();
    }
    const uint64_t peak = zvtest::StatusKib(daemon.pid, "VmHWM");
    EXPECT_LT(peak, idle + 32 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
}

TEST(VelmoraRequestTableTest, EveryDeclaredRequestHasItsOwnJob) {
    for (const auto& row : KvmVirtRpcServer::Requests()) {
        SCOPED_TRACE(row.opcode);
        EXPECT_NE(&KvmVirtRpcServer::HandleNotSupported, row.handler);
    }
}

TEST_F(VelmoraRequestTest, RecordBodiesTooShortForTheirCountAreRefusedWith4) {
    struct Case {
        int opcode;
        std::string body;
    } cases[] = {
        {39, ""},
        {39, Le32(0) + Le32(2) + Field("lv", 256)},
        {40, Le32(0)},
        {40, Le32(0) + Le32(0x7fffffff)},
        {33, Field("type", 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        ASSERT_TRUE(client_.Send(c.opcode, c.body));
        EXPECT_EQ(AckBytes(2, c.opcode, 4), ReadRaw(&client_.peer));
    }
}

TEST_F(VelmoraRequestTest, PublicRequestsAreServedByTheFramework) {
    // Time-out change.
    ASSERT_TRUE(client_.Send(5, Le32(30), 1));
    Ack a = client_.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(1, a.header.type);
    EXPECT_EQ(5, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    // Remote-file requests on a file of the test.
    const std::string path = daemon_->box.Root() + "/remote_file";
    ASSERT_TRUE(zvtest::WriteFile(path, "0123456789"));
    ASSERT_TRUE(client_.Send(11, path + std::string(1, '\0'), 1));
    a = client_.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(1, a.header.type);
    EXPECT_EQ(11, a.header.opcode);
    ASSERT_EQ(8u, a.body.size());
    EXPECT_EQ(10u, zv_wire::GetU64(a.body.data()));
    ASSERT_TRUE(client_.Send(6, path + std::string(1, '\0'), 1));
    a = client_.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(6, a.header.opcode);
    EXPECT_EQ(zvtest::Md5sumOf(path), std::string(a.body.c_str()));
    ASSERT_TRUE(client_.Send(11, daemon_->box.Root() + "/none" + std::string(1, '\0'), 1));
    EXPECT_EQ(95, client_.peer.ReadAck().header.result);
}

TEST_F(VelmoraRequestTest, BadConnectionsEndAloneAndTheServiceKeepsServing) {
    const int fds = daemon_->SettledFdCount(1);  // this test's own client is open
    std::mt19937 random(11);
    std::vector<std::string> streams = {
        rpctest::Request(3, 5, ""),                               // bad request type
        rpctest::Request(2, 5, "abc", 100),                       // lying length, then gone
        rpctest::Request(2, 39, "", 0x7fffffffULL),               // announced, never sent
        std::string(7, '\x02'),                                   // half a header
        rpctest::Request(1, 7, std::string(10, 'a')),             // public request with a short body
    };
    for (int i = 0; i < 20; ++i) {
        std::string garbage(static_cast<size_t>(random() % 400), '\0');
        for (char& c : garbage) {
            c = static_cast<char>(random());
        }
        streams.push_back(garbage);
    }
    for (const std::string& s : streams) {
        Client bad;
        ASSERT_TRUE(bad.Connect(daemon_->port));
        bad.peer.Write(s);
        // Vanishes without reading what comes back.
    }
    // The daemon is alive and answers.
    ASSERT_TRUE(client_.Send(3));
    EXPECT_EQ(AckBytes(2, 3, 0), ReadRaw(&client_.peer));
    EXPECT_TRUE(daemon_->Alive());
    // Every bad connection's socket is closed again once its thread is reaped.
    EXPECT_TRUE(daemon_->WaitReaped(1));
    EXPECT_TRUE(rpctest::WaitFor([&] { return daemon_->OpenFdCount() <= fds; }, 15000))
        << daemon_->OpenFdCount() << " open, " << fds << " before";
}

}  // namespace

namespace {

// Remote files that are FIFOs, and a device without end to digest, are answered at once, and
// the connection's thread ends with the connection: nothing waits for a peer at a FIFO's far
// end or reads on for good.
TEST(VelmoraRemoteFileTest, FifosAreAnsweredAtOnce) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    const int threads = d.SettledThreadCount();
    const std::string fifo = d.box.Root() + "/remote.fifo";
    ASSERT_EQ(0, zvtest::RunShell("mkfifo " + fifo).exit_code);
    auto open = [&fifo](int32_t mode) { return Field(fifo, 1024) + Field("f", 44) + Le32(mode); };
    struct Case {
        const char* what;
        uint32_t opcode;
        std::string body;
        int result;
    } const cases[] = {
        {"open read-only", 7, open(2), 0},
        {"open write-only, no reader", 7, open(3), 86},
        {"open read and write", 7, open(0), 0},
        {"digest", 6, fifo + std::string(1, '\0'), 86},
        {"digest of a device without end", 6, std::string("/dev/zero", 10), 86},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        ASSERT_TRUE(c.Connect(d.port));
        ASSERT_TRUE(c.Send(k.opcode, k.body, 1));
        ASSERT_FALSE(c.peer.SilentFor(5000)) << "the request waits at the FIFO";
        Ack a = c.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(1, a.header.type);
        EXPECT_EQ(static_cast<int>(k.opcode), a.header.opcode);
        EXPECT_EQ(k.result, a.header.result);
    }
    EXPECT_TRUE(d.WaitReaped());
    EXPECT_TRUE(rpctest::WaitFor([&] { return d.ThreadCount() == threads; }, 10000))
        << d.ThreadCount() << " threads, " << threads << " idle";
}

}  // namespace
