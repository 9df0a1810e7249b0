// The reply layouts and the data-reply procedure, read back byte for byte from a socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"
#include "zv_rpc/zv_declared_rpc_server.h"

namespace {

// Tests build a Pair, call SendReply or SendResult on the server end and, unless the peer was
// closed first, read the acknowledgements from the other end. It all runs on one thread, so a
// reply waits in the socket until ReadAck takes it, and replies come back in the order they were
// sent. The returned code is checked apart from the header's result, because the caller sees the
// one and the client the other. The packet handler is a stub that no test calls.
class Server : public ZvDeclaredRpcServer {
public:
    int HandleRpcPrivatePacket(int, const char*, int) override { return 0; }
    void Destroy() override { ZvDeclaredRpcServer::Destroy(); }
};

// A server on one end of a socket pair; the test reads the other end.
struct Pair {
    Pair() {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
        EXPECT_EQ(0, server.Init(&network));
        peer.Adopt(sv[1]);
    }
    // This body runs before the members are destroyed, so the server shuts down while its network
    // still exists.
    ~Pair() { server.Destroy(); }
    ZvNetwork network;
    Server server;
    rpctest::Peer peer;
};

// Data and successes go out under 11. A failure goes out under failure_opcode, or also under 11
// when that is left at 0.
ZvRpcRequestDecl Decl(ZvRpcReplyLayout layout, int failure_opcode = 0) {
    return {41, "HandleForty", ZvRpcBodyDecl::Text(), 11, layout, failure_opcode};
}

uint32_t U32At(const std::string& s, size_t at) { return zv_wire::GetU32(s.data() + at); }

TEST(ZvDeclaredRpcServerTest, NameListsHaveTheirExactSize) {
    struct Case {
        std::vector<std::string> names;
        uint64_t body_len;
    } cases[] = {{{"a", "b", std::string(1023, 'c')}, 3077}, {{}, 5}};
    // The body is a 4-byte count, 1024 bytes for each name and a closing NUL: 4 + 3 * 1024 + 1 =
    // 3077, and 4 + 1 = 5 for an empty list.
    for (const Case& c : cases) {
        Pair p;
        ZvRpcReplyData data;
        data.names = c.names;
        ASSERT_EQ(0, p.server.SendReply(Decl(ZvRpcReplyLayout::kNameList), data));
        rpctest::Ack a = p.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(11, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
        EXPECT_EQ(0, a.header.reserved);
        ASSERT_EQ(c.body_len, a.header.body_len);
        ASSERT_EQ(c.body_len, a.body.size());
        EXPECT_EQ(c.names.size(), U32At(a.body, 0));
        for (size_t i = 0; i < c.names.size(); ++i) {
            std::string slot = a.body.substr(4 + 1024 * i, 1024);
            EXPECT_EQ(c.names[i], std::string(slot.c_str()));
            // The 1023-byte name fills its slot up to this byte, which must stay NUL for the name
            // to be readable as a C string.
            EXPECT_EQ('\0', slot[1023]);
        }
        EXPECT_EQ('\0', a.body.back());
    }
}

TEST(ZvDeclaredRpcServerTest, TextAndSharePairLayouts) {
    Pair p;
    ZvRpcReplyData text;
    text.text = "{}";
    ASSERT_EQ(0, p.server.SendReply(Decl(ZvRpcReplyLayout::kText), text));
    rpctest::Ack a = p.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(3u, a.header.body_len);
    EXPECT_EQ(std::string("{}\0", 3), a.body);

    ZvRpcReplyData pair;
    pair.names = {"10.0.0.1", "/export/a"};
    ASSERT_EQ(0, p.server.SendReply(Decl(ZvRpcReplyLayout::kSharePair), pair));
    a = p.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(2048u, a.body.size());
    EXPECT_EQ(rpctest::Field("10.0.0.1", 1024) + rpctest::Field("/export/a", 1024), a.body);
}

TEST(ZvDeclaredRpcServerTest, PayloadsThatDoNotFitAreRefusedUnderTheFailureOpcode) {
    struct Case {
        const char* name;
        ZvRpcReplyLayout layout;
        ZvRpcReplyData data;
    };
    ZvRpcReplyData long_name;
    // One byte more than the longest name that fits, as the slot must also hold a NUL. The valid
    // "ok" before it must not be sent either.
    long_name.names = {"ok", std::string(1024, 'x')};
    ZvRpcReplyData one_text;
    one_text.names = {"server only"};
    const Case cases[] = {
        {"name of 1024 bytes", ZvRpcReplyLayout::kNameList, long_name},
        {"share pair of one text", ZvRpcReplyLayout::kSharePair, one_text},
        {"acknowledgement layout", ZvRpcReplyLayout::kAck, ZvRpcReplyData()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        EXPECT_EQ(4, p.server.SendReply(Decl(c.layout, 9), c.data));
        // The first thing to arrive is the refusal with an empty body, so the payload is checked
        // before any of it is written.
        rpctest::Ack a = p.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(9, a.header.opcode);
        EXPECT_EQ(4, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }
}

TEST(ZvDeclaredRpcServerTest, ResultsGoUnderTheReplyOrTheFailureOpcode) {
    Pair p;
    EXPECT_EQ(0, p.server.SendResult(Decl(ZvRpcReplyLayout::kText, 9), 0));
    EXPECT_EQ(3146, p.server.SendResult(Decl(ZvRpcReplyLayout::kText, 9), 3146));
    EXPECT_EQ(28, p.server.SendResult(Decl(ZvRpcReplyLayout::kAck), 28));
    // Opcode and result of each call above, in order. The 28 goes under 11 because its declaration
    // has no failure opcode.
    const int expected[][2] = {{11, 0}, {9, 3146}, {11, 28}};
    for (const auto& e : expected) {
        rpctest::Ack a = p.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(e[0], a.header.opcode);
        EXPECT_EQ(e[1], a.header.result);
    }
}

TEST(ZvDeclaredRpcServerTest, AFailedDataSendReturnsTheSendsCodeAndSendsNothingMore) {
    Pair p;
    p.peer.Close();
    ZvRpcReplyData text;
    text.text = std::string(1 << 20, 'j');
    int code = p.server.SendReply(Decl(ZvRpcReplyLayout::kText), text);
    // Which code comes back is left open; it only has to differ from 0 and 81.
    EXPECT_NE(0, code);
    EXPECT_NE(81, code);
}

}  // namespace
