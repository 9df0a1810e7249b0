// Connection threads of a service: the handshake, the request loop and their end.
#include "zv_work/zv_rpc_work_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_test_rpc_server.h"

namespace {

class TestRpcWorkThread : public ZvRpcWorkThread {
public:
    TestRpcWorkThread() : ZvRpcWorkThread(&server, "zv_rpc_work_thread_test") {}
    ZvTestRpcServer server;
};

// Connections that end at the same moment: every thread gives its memory back at once, and
// in a process whose heap nothing has trimmed yet. Each test runs in a process of its own.
TEST(ZvRpcWorkThreadTest, ConnectionsEndingTogetherAllFinish) {
    const int kConnections = 32;
    ZvWorkThreadManager manager;
    std::vector<std::unique_ptr<rpctest::Peer>> peers;
    std::vector<ZvRpcWorkThread*> threads;
    for (int i = 0; i < kConnections; ++i) {
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        peers.emplace_back(new rpctest::Peer());
        peers.back()->Adopt(pair[0]);
        TestRpcWorkThread* thread = new TestRpcWorkThread();
        ASSERT_EQ(0, thread->Init(&manager, pair[1]));
        ASSERT_TRUE(thread->Start());
        ASSERT_EQ(0, manager.AddMapThreadUuidToThreadObj(thread->GetThreadUuid(), thread));
        threads.push_back(thread);
    }
    for (auto& peer : peers) {
        ASSERT_TRUE(peer->Write(rpctest::Handshake(0, 60)));
        rpctest::Ack hs = peer->ReadAck();
        ASSERT_TRUE(hs.ok);
        EXPECT_EQ(3, hs.header.opcode);
    }
    // Every thread is in its request loop now; all of them see the end of stream together.
    peers.clear();
    EXPECT_TRUE(rpctest::WaitFor(
        [&] {
            for (ZvRpcWorkThread* thread : threads) {
                if (!thread->GetDestroyFlag()) {
                    return false;
                }
            }
            return true;
        },
        20000));
    EXPECT_EQ(0, manager.CheckAndDestroy());
    EXPECT_EQ(0u, manager.ThreadCount());
}

}  // namespace
