// The host service's request table, spoken to over a real socket by a client that writes
// exact bytes: acknowledgements, dropped codes, public requests and bad input.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../velmora_test_daemon.h"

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

TEST_F(VelmoraRequestTest, RequestsWhoseJobIsNotBuiltAcknowledge3146) {
    const std::string json = "{\"host_ip\":\"\",\"vm_uuid\":\"u\"}";
    const std::vector<int> pending = {35, 36, 37, 41};
    for (int opcode : pending) {
        SCOPED_TRACE(opcode);
        std::string body = json;
        Ack a = client_.Call(opcode, body);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(opcode == 41 ? 9 : opcode, a.header.opcode);
        EXPECT_EQ(3146, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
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
    int fds = daemon_->OpenFdCount();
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
    EXPECT_TRUE(rpctest::WaitFor([&] { return daemon_->OpenFdCount() <= fds; }, 15000))
        << daemon_->OpenFdCount() << " open, " << fds << " before";
}

}  // namespace
