// The assembled service over real loopback sockets and threads: many connections at once, each
// on its own work thread, reaped after the connection ends, with nothing left behind.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../zv_rpc/zv_rpc_test_peer.h"
#include "zv_test_service.h"

using rpctest::Ack;
using rpctest::Handshake;
using rpctest::Peer;
using rpctest::Request;

namespace {

const char* IpOf(int i) { return i % 2 == 0 ? "127.0.0.1" : "::1"; }

TEST(WorkService, TwoHundredConnectionsServedInParallelAndReaped) {
    const int kPeers = 200;
    // Sanitizer runtimes start a helper thread with the first thread of the process.
    std::thread([] {}).join();
    int fds_before = rpctest::OpenFdCount();
    int tasks_before = rpctest::ThreadCount();
    {
        ZvTestService service;
        service.rendezvous.target = kPeers;
        ASSERT_EQ(service.Start(), 0);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < kPeers; ++i) {
            peers.emplace_back(new Peer());
            ASSERT_TRUE(peers.back()->Connect(IpOf(i), service.Port())) << i;
            ASSERT_TRUE(peers.back()->Write(Handshake(0, 30)));
        }
        // Each request waits in its handler until all of them are in flight: only threads
        // serving in parallel can answer 0.
        for (auto& p : peers) {
            ASSERT_TRUE(p->Write(Request(2, 7, "")));
        }
        for (int i = 0; i < kPeers; ++i) {
            Ack hs = peers[i]->ReadAck();
            ASSERT_TRUE(hs.ok) << i;
            EXPECT_EQ(hs.header.opcode, 3);
            Ack a = peers[i]->ReadAck();
            ASSERT_TRUE(a.ok) << i;
            EXPECT_EQ(a.header.opcode, 7);
            EXPECT_EQ(a.header.result, 0) << "request " << i << " was not served in parallel";
        }
        EXPECT_EQ(service.WorkManager().ThreadCount(), static_cast<size_t>(kPeers));
        EXPECT_GE(rpctest::ThreadCount(), tasks_before + kPeers);
        for (auto& p : peers) {
            p->Close();
        }
        EXPECT_TRUE(rpctest::WaitFor([&] { return service.WorkManager().ThreadCount() == 0; }, 10000))
            << service.WorkManager().ThreadCount() << " threads not reaped";
        service.Stop();
    }
    EXPECT_TRUE(rpctest::WaitFor([&] { return rpctest::ThreadCount() == tasks_before; }, 5000))
        << rpctest::ThreadCount() << " vs " << tasks_before;
    EXPECT_EQ(rpctest::OpenFdCount(), fds_before);
}

TEST(WorkService, ConnectionClosingDuringHandshakeEndsItsThread) {
    int fds_before = rpctest::OpenFdCount();
    ZvTestService service;
    ASSERT_EQ(service.Start(), 0);
    // Half the peers send part of the handshake and close, half reset without a byte.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 6; ++i) {
        peers.emplace_back(new Peer());
        ASSERT_TRUE(peers.back()->Connect(IpOf(i), service.Port()));
    }
    ASSERT_TRUE(rpctest::WaitFor([&] { return service.WorkManager().ThreadCount() == 6; }, 5000));
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            peers[i]->Write(std::string(7, '\x01'));
            peers[i]->Close();
        } else {
            peers[i]->Reset();
        }
    }
    EXPECT_TRUE(rpctest::WaitFor([&] { return service.WorkManager().ThreadCount() == 0; }, 8000));
    service.Stop();
    EXPECT_EQ(rpctest::OpenFdCount(), fds_before);
}

TEST(WorkService, LoopKeepsServingWhileConnectionsStall) {
    ZvTestService service;
    ASSERT_EQ(service.Start(), 0);
    Peer silent;  // never sends its handshake
    ASSERT_TRUE(silent.Connect("127.0.0.1", service.Port()));
    Peer half;  // stalls inside a request body
    ASSERT_TRUE(half.Connect("::1", service.Port()));
    ASSERT_TRUE(half.Write(Handshake(0, 30)));
    ASSERT_TRUE(half.ReadAck().ok);
    ASSERT_TRUE(half.Write(Request(2, 1, "abc", 1000)));
    for (int round = 0; round < 10; ++round) {
        Peer p;
        ASSERT_TRUE(p.Connect(IpOf(round), service.Port()));
        ASSERT_TRUE(p.Write(Handshake(0, 30)));
        ASSERT_TRUE(p.ReadAck().ok);
        ASSERT_TRUE(p.Write(Request(2, 1, "ping" + std::to_string(round))));
        Ack a = p.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.body, "ping" + std::to_string(round));
    }
    EXPECT_TRUE(rpctest::WaitFor([&] { return service.WorkManager().ThreadCount() == 2; }, 8000));
    silent.Close();
    half.Close();
    EXPECT_TRUE(rpctest::WaitFor([&] { return service.WorkManager().ThreadCount() == 0; }, 8000));
    service.Stop();
}

}  // namespace
