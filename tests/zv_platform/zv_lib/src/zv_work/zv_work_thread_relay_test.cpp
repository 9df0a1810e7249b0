// A work thread serving one framed packet that came on a client connection: its routing fields,
// the operation-id answer, the relay to a store and back through the reply queue, and the
// refusals of the reverse-connection request. The peer is a frame peer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/zv_event_loop.h"
#include "support/zv_frame_peer.h"
#include "support/zv_test_frame.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_network.h"
#include "zv_common/zv_wire.h"
#include "zv_netframwork/zv_client_connection.h"
#include "zv_netframwork/zv_conn_manager.h"
#include "zv_work/zv_work_thread.h"

using zvtest::ReadI32;
using zvtest::TestFrame;

namespace {

zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("workrelaytest");
    return log;
}

// Runs one of the thread's methods as its body.
class ServingThread : public ZvWorkThread {
public:
    std::function<int(ServingThread*)> body;
    std::atomic<int> result{-1};
    bool Run() override {
        result = body(this);
        MarkFinished();
        return true;
    }
};

class Fixture {
public:
    Fixture() : conn_(new ZvClientConnection(&threads_)) { EXPECT_TRUE(loop_.Attach(&peer_, conn_)); }
    ~Fixture() { threads_.Destroy(); }
    // A registered thread holding frame as its first packet.
    ServingThread* Thread(const TestFrame& frame, int* rc) {
        auto* t = new ServingThread();
        TestFrame copy = frame;
        *rc = t->Init(&threads_, conn_, copy.Data(), copy.Size());
        if (*rc == 0) {
            threads_.AddMapThreadUuidToThreadObj(t->GetThreadUuid(), t);
        }
        return t;
    }
    zvtest::FramePeer& Peer() { return peer_; }
    ZvClientConnection* Connection() { return conn_; }

private:
    ZvWorkThreadManager threads_;
    zvtest::FramePeer peer_;
    zvtest::EventLoopThread loop_;
    ZvClientConnection* conn_;
};

// A request from W (type 1) to V (type 5).
TestFrame Request(const std::string& body) {
    TestFrame f = zvtest::NormalFrame(body);
    f.Text(16, 40, "W").Text(56, 40, "V").I32(96, 1).I32(100, 5).I32(104, 9);
    f.Text(120, 40, "user-1").Text(160, 40, "S").I32(240, 11).I32(248, 13).I32(252, 1).I32(256, 15).I32(260, 16);
    return f;
}

TEST(ZvWorkThreadRelay, InitKeepsTheRoutingFields) {
    Log();
    Fixture fx;
    int rc = -1;
    ServingThread* t = fx.Thread(Request(R"({"task_uuid":"abc"})"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(t->GetTaskUuid(), "abc");
    EXPECT_EQ(t->GetOpUserUuid(), "user-1");
    EXPECT_EQ(t->GetFirstPacketLength(), Request(R"({"task_uuid":"abc"})").Size() + 1);
    EXPECT_EQ(t->GetOpcodeLevel(), 1);
    EXPECT_EQ(t->GetOpcodeType(), 15);
    EXPECT_EQ(t->GetOpcode(), 16);
    EXPECT_EQ(t->GetMessageModeType(), 11);
    EXPECT_EQ(t->GetSourceType(), 1);
    EXPECT_EQ(t->GetAuxValue2(), 13);
    EXPECT_EQ(t->GetDestroyFlag(), false);
    EXPECT_EQ(t->GetThreadUuid().size(), 36u);

    TestFrame bare(272);
    bare.Lengths(true);
    ServingThread* empty = fx.Thread(bare, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(empty->GetTaskUuid(), "");

    for (int size : {270, 271}) {
        std::unique_ptr<ServingThread> short_one(fx.Thread(TestFrame(size), &rc));
        EXPECT_EQ(rc, 25) << size;
        EXPECT_EQ(short_one->GetFirstPacketLength(), 0);
    }
    ServingThread lone;
    EXPECT_EQ(lone.Init(nullptr, fx.Connection(), "x", 1), 4);
    EXPECT_EQ(lone.Init(nullptr, nullptr, nullptr, 0), 4);
    EXPECT_EQ(lone.ParsePacketInternal(), 1);
    EXPECT_EQ(lone.SendOpId(), 2);
}

TEST(ZvWorkThreadRelay, OperationIdOnlyForNodeTypeOne) {
    Fixture fx;
    int rc = -1;
    ServingThread* t = fx.Thread(Request("{}"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(t->SendOpId(), 2);  // no operation id yet
    t->SetOpId(42);
    ASSERT_EQ(t->SendOpId(), 0);
    std::string frame;
    ASSERT_TRUE(fx.Peer().ReadFrame(&frame, 3000));
    EXPECT_EQ(frame.substr(272), "{\"op_id\":\"42\"}\n");
    EXPECT_EQ(frame.substr(56, 1), "W");

    ServingThread* other = fx.Thread(Request("{}").I32(96, 3), &rc);
    ASSERT_EQ(rc, 0);
    other->SetOpId(42);
    EXPECT_EQ(other->SendOpId(), 0);
    bool eof = false;
    EXPECT_EQ(fx.Peer().ReadAvailable(300, &eof), "");  // nothing sent

    EXPECT_EQ(t->RemoteSystemOpLog(3, "", nullptr, 0, 2), 4);
    EXPECT_EQ(t->RemoteSystemOpLog(3, "key", nullptr, 0, 2), 4);  // the manager has no own uuid
}

TEST(ZvWorkThreadRelay, RelayToTheStoreAndBack) {
    Log();
    Fixture fx;
    int rc = -1;
    ServingThread* t = fx.Thread(
        Request(R"({"tmp_store_uuid":"X","tmp_store_type":7,"response_timeout":10,"a":1})"), &rc);
    ASSERT_EQ(rc, 0);
    t->body = [](ServingThread* self) { return self->HandleWebToAgentPacket(); };
    ASSERT_TRUE(t->Start());

    std::string out;
    ASSERT_TRUE(fx.Peer().ReadFrame(&out, 5000));
    EXPECT_EQ(out.substr(56, 2), std::string("X\0", 2));
    EXPECT_EQ(ReadI32(out, 100), 7);
    EXPECT_EQ(out.substr(160, 36), t->GetThreadUuid());
    EXPECT_EQ(out.substr(272), "{\"a\":1,\"response_timeout\":10,\"tmp_store_type\":1,\"tmp_store_uuid\":\"W\"}\n");

    // The store answers the thread; the answer goes back to the first sender named in it.
    TestFrame answer = zvtest::NormalFrame(R"({"tmp_store_uuid":"W","tmp_store_type":1,"b":2})");
    answer.Text(16, 40, "X").Text(56, 40, "V").I32(96, 7).I32(100, 5).Text(200, 40, t->GetThreadUuid());
    ASSERT_TRUE(fx.Peer().Send(answer.Str()));
    ASSERT_TRUE(fx.Peer().ReadFrame(&out, 5000));
    EXPECT_EQ(out.substr(56, 2), std::string("W\0", 2));
    EXPECT_EQ(ReadI32(out, 100), 1);
    EXPECT_EQ(out.substr(272), "{\"b\":2,\"tmp_store_type\":7,\"tmp_store_uuid\":\"X\"}\n");
    ASSERT_TRUE(t->Join());
    EXPECT_EQ(t->result, 0);
}

TEST(ZvWorkThreadRelay, UnansweredRelayEndsWithTimeout) {
    Log();
    Fixture fx;
    int rc = -1;
    ServingThread* t = fx.Thread(Request(R"({"tmp_store_uuid":"X","tmp_store_type":7,"response_timeout":1})"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(t->HandleWebToAgentPacket(), 66);
    std::string out;
    EXPECT_TRUE(fx.Peer().ReadFrame(&out, 3000));  // the request did go out
    EXPECT_NE(Log().Text().find("wait for response packet timeout"), std::string::npos);

    ServingThread* not_json = fx.Thread(Request("no json"), &rc);
    ASSERT_EQ(rc, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(not_json->HandleWebToAgentPacket(), 25);
    testing::internal::GetCapturedStderr();
}

TEST(ZvWorkThreadRelay, ShortReverseConnectionRequestIsAnswered) {
    Log();
    Fixture fx;
    int rc = -1;
    TestFrame request = Request("");
    TestFrame short_request(400);
    short_request.Bytes(0, request.Str()).Lengths(true);
    ServingThread* t = fx.Thread(short_request, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(t->HandleRpcCreateConnRequestOpcode(), 25);
    std::string out;
    ASSERT_TRUE(fx.Peer().ReadFrame(&out, 3000));
    ASSERT_EQ(out.size(), 280u);
    EXPECT_EQ(ReadI32(out, 272), 25);
    EXPECT_EQ(out.substr(56, 1), "W");
    EXPECT_EQ(out.substr(200, 1), "S");  // addressed to the requesting thread
}

// The whole path: a framed create-connection request reaches a work thread in a real process,
// which reads the client configuration of its sandbox, connects back to the stand-in backup
// server, answers the requester and serves file requests until the server goes away.
TEST(ZvWorkThreadRelay, ReverseConnectionEndToEnd) {
    zvtest::Sandbox box;
    // The configured server stands on another loopback address than the one the request names.
    ASSERT_TRUE(zvtest::WriteFile(box.EtcDir() + "/corlan.conf.xml",
                                  "<config><server_ip>127.0.0.2</server_ip></config>\n"));
    ASSERT_EQ(zvtest::RunShell("mkdir -p " + box.Root() + "/opt").exit_code, 0);
    box.AddBind(box.Root() + "/opt", "/opt");
    zvtest::TempDir files;

    zvtest::FramePeer peer;
    zvtest::FramePeer backup_server("127.0.0.2");
    ASSERT_GT(backup_server.Port(), 0);
    zvtest::CommandResult probe;
    std::thread runner(
        [&] { probe = box.Run({std::string(ZV_PROBE_DIR) + "/zv_work_relay_probe", std::to_string(peer.Port())}); });
    ASSERT_TRUE(peer.Accept(20000));

    TestFrame request = Request("");
    TestFrame create(448);
    create.Bytes(0, request.Str().substr(0, 272)).Lengths(true);
    create.Bytes(272, std::string("\x02\x02", 2)).I32(276, 20).Text(280, 40, "task-1").Text(320, 40, "rpc-1");
    create.Text(360, 40, "127.0.0.1").Text(400, 40, "192.0.2.1").I32(440, backup_server.Port()).I32(444, 9);
    ASSERT_TRUE(peer.Send(create.Str()));

    ASSERT_TRUE(backup_server.Accept(20000));
    ZvNetwork server;
    ASSERT_EQ(server.Init(backup_server.TakeConnection(), ZvNetwork::ZV_SOCKET_PLAIN), 0);
    server.SetRecvTimeout(20);
    std::string handshake(64, '\0');
    ASSERT_EQ(server.Recv(64, &handshake[0]), 0);
    EXPECT_EQ(handshake.substr(24, 6), std::string("rpc-1\0", 6));
    std::string ack(16, '\0');
    ASSERT_EQ(server.Send(ack.data(), 16), 0);

    // The requester hears status 0 once the handshake was accepted.
    std::string reply;
    ASSERT_TRUE(peer.ReadFrame(&reply, 20000));
    ASSERT_EQ(reply.size(), 280u);
    EXPECT_EQ(ReadI32(reply, 272), 0);
    EXPECT_EQ(reply.substr(56, 1), "W");

    // A file request over the reverse connection.
    std::string path = files.File("made/by/rpc");
    std::string mkdir(16, '\0');
    zv_wire::PutU32(&mkdir[0], 11);
    zv_wire::PutU64(&mkdir[8], path.size() + 1);
    mkdir += path + std::string(1, '\0');
    ASSERT_EQ(server.Send(mkdir.data(), static_cast<int>(mkdir.size())), 0);
    char answer[16];
    ASSERT_EQ(server.Recv(16, answer), 0);
    EXPECT_EQ(zv_wire::GetU32(answer), 11u);
    EXPECT_EQ(zv_wire::GetU32(answer + 4), 0u);
    EXPECT_EQ(zvtest::RunShell("test -d " + path).exit_code, 0);

    server.Destroy();  // the backup server goes away: the thread ends
    runner.join();
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_NE(probe.out.find("result "), std::string::npos) << probe.out;
    EXPECT_EQ(probe.out.find("result 0\n"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("status_files 0"), std::string::npos) << probe.out;
}

}  // namespace
