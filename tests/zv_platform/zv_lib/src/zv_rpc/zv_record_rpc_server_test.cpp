// A table of declared requests served over a socket pair: the checks before a handler, a JSON
// body decoded before it, failures logged once and answered under the row's error opcode,
// data answers in the row's layout, and the largest body a row takes.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"
#include "zv_rpc/zv_record_rpc_server.h"

namespace {

// Requests enter through Pair::Call, which hands them to TableServer as a received packet. The
// server looks up the opcode in kRows and passes the row to Serve, which runs the row's checks,
// decodes the body and calls the handler; the handler ends in Answer, Reply, Refuse or Unsent, and
// the test reads the outcome from the peer socket and the shared log. LayoutServer skips the table
// and drives SendLayout directly, for payloads that no handler here produces. Replies wait in the
// socket until they are read, so a test must read them in the order of its calls.
struct NumberReq {
    using Value = ZvField<uint64_t, 0>;
    static const size_t kFixed = 8;
};
// A 4-byte count followed by entries of 16 bytes, so a list of two takes 4 + 2 * 16 = 36 bytes.
struct ListReq {
    using Count = ZvField<uint32_t, 0>;
    static const size_t kFixed = 4;
    static const size_t kEntrySize = 16;
};
struct ListEntry {
    using Name = ZvTextField<0, 16>;
};
struct NameReq {
    std::string name;
};

}  // namespace

// A specialization has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed around it. It must also come after NameReq and before the table row that
// first uses Json for that type.
template <>
struct ZvJsonMembers<NameReq> {
    // The root has to be an object: "[]" is answered 119, while "{", which does not parse at all,
    // is answered 25.
    static constexpr ZvJsonParser kParser = ZvJsonParser::kObjectRoot;
    // Logged when the request has no body. A body that arrived but could not be decoded gets the
    // next text instead, and both are logged under this struct's kLogSource, not the server's.
    static constexpr const char* kNoBodyText = "no name error";
    static constexpr const char* kBadBodyText = "read the name error";
    static constexpr const char* kLogSource = "test/names";
    static constexpr ZvJsonMember<NameReq> kList[] = {{"name", ZvJsonText<&NameReq::name>}};
};

namespace {

// The base takes this class as its template argument and works with what it declares: Request
// finds the row, kLogSource is named in the log lines, and kClosedCode is the answer when a row
// needs the resource and ResourceOpen is false.
class TableServer : public ZvRecordRpcServer<TableServer> {
public:
    static const char* const kLogSource;
    static const int kClosedCode = 3668;
    static const Row* Request(int opcode);

    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override {
        const Row* row = Request(opcode);
        // An opcode without a row returns 25 from here, with nothing sent to the peer.
        return row != nullptr ? Serve(*row, body, length) : 25;
    }
    void Destroy() override { ZvBaseRpcServer::Destroy(); }
    bool ResourceOpen() const { return open; }

    // 1: 0 acknowledged, 7 refused with 3000, 8 as a failed send, anything else its value.
    int Number(const ZvRpcBody& body) {
        // The row's body check has already refused anything shorter than 8 bytes, so this read
        // stays inside the body.
        const uint64_t v = body.Get<NumberReq::Value>();
        if (v == 7) {
            // Refuse logs the error, acknowledges it under the row's error opcode and returns its
            // code, here 3000.
            return Refuse(ZvRpcError::Make(3000, __LINE__, "seven refused, value: %s", std::to_string(v)));
        }
        if (v == 8) {
            // Unsent logs the error and returns 34 but acknowledges nothing.
            return Unsent(ZvRpcError::Make(34, __LINE__, "eight unsent"));
        }
        // A nonzero value is still an answer, not a logged failure: 5 is acknowledged as result 5
        // and returned as 5.
        return Answer(static_cast<int>(v));
    }
    // 2: the names of the list, as a name list.
    int Names(const ZvRpcBody& body) {
        ZvRpcReplyData data;
        // The count was checked against the body's length before the handler ran, so every entry
        // read here has arrived.
        for (uint64_t i = 0; i < body.Count(); ++i) {
            data.names.push_back(ListEntry::Name::Get(body.Entry(i)));
        }
        return Reply(data);
    }
    // 3: the decoded name as a text answer.
    int Named(const NameReq& req) {
        ZvRpcReplyData data;
        data.text = "hello " + req.name;
        return Reply(data);
    }
    int Opened(const ZvRpcBody&) { return Answer(0); }

    // Starts closed, so opcode 4 is refused until a test sets this.
    bool open = false;
};

const char* const TableServer::kLogSource = "test/table";

typedef TableServer S;
// After the checks come the error opcode, the reply opcode and the reply layout. Row 3 sends its
// text under 11 and its failures under 9. Rows 1, 2 and 4 have no reply opcode of their own, so
// their successes go under the same opcode as their failures. Row 5 reuses Number under another
// name, which keeps its log lines apart from those of HandleNumber.
constexpr TableServer::Row kRows[] = {
    {1, "HandleNumber", &S::Number, ZvRpcFixedBody<NumberReq>(), {ZV_RPC_CHECK_INIT, ZV_RPC_CHECK_BODY}, 1},
    {2, "HandleNames", &S::Names, ZvRpcCountedBody<ListReq>(), {ZV_RPC_CHECK_BODY_WARNED}, 2, 0,
     ZvRpcReplyLayout::kNameList},
    {3, "HandleNamed", &S::Json<&S::Named>, ZvRpcTextBody(), {}, 9, 11, ZvRpcReplyLayout::kText},
    {4, "HandleOpened", &S::Opened, ZvRpcNoBody(), {ZV_RPC_CHECK_OPEN}, 4},
    {5, "HandleForty", &S::Number, ZvRpcFixedBody<NumberReq>(), {}, 9, 11, ZvRpcReplyLayout::kText},
};

// The returned pointer stays valid, as kRows lives as long as the program. Null means that no row
// has the opcode.
const TableServer::Row* TableServer::Request(int opcode) {
    for (const Row& row : kRows) {
        if (row.opcode == opcode) {
            return &row;
        }
    }
    return nullptr;
}

zvtest::LogFolder& Log() {
    // Built on the first call and then shared by the tests of this process. Each test counts
    // messages that only it causes, so the order of the tests does not matter.
    static zvtest::LogFolder log("zv_record_rpc_server_test");
    return log;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one byte after the start of the last match, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct Pair {
    Pair() {
        // Sets up the log folder before the server can write its first line.
        Log();
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
        EXPECT_EQ(0, server.Init(&network));
        peer.Adopt(sv[1]);
    }
    ~Pair() { server.Destroy(); }
    int Call(int opcode, const std::string& body) {
        // An empty body is passed as a null pointer with length 0, which is how the tests express
        // a request without a body.
        return server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(),
                                             static_cast<int>(body.size()));
    }
    void ExpectAck(int opcode, int result) {
        rpctest::Ack a = peer.ReadAck();
        // A failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(opcode, a.header.opcode);
        EXPECT_EQ(result, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }
    ZvNetwork network;
    TableServer server;
    rpctest::Peer peer;
};

TEST(ZvRecordRpcServerTest, ChecksComeFirstAndFailuresAreLoggedOnceUnderTheRequest) {
    Pair p;
    // Too short for its record: acknowledged 4 under the error opcode, the handler not run.
    EXPECT_EQ(4, p.Call(1, "1234567"));
    p.ExpectAck(1, 4);
    EXPECT_EQ(0, p.Call(1, rpctest::Le64(0)));
    p.ExpectAck(1, 0);
    EXPECT_EQ(5, p.Call(1, rpctest::Le64(5)));
    p.ExpectAck(1, 5);
    EXPECT_EQ(3000, p.Call(1, rpctest::Le64(7)));
    p.ExpectAck(1, 3000);
    // A failed send is logged and returned, never acknowledged.
    EXPECT_EQ(34, p.Call(1, rpctest::Le64(8)));
    // The earlier acknowledgements have all been read by now, so any byte arriving here would
    // belong to the failed send.
    EXPECT_TRUE(p.peer.SilentFor(100));
    const std::string log = Log().Text();
    // One line for each failure, none for the refused body or the answered results.
    // The message stands right after the code, as its format made it.
    EXPECT_EQ(1, Count(log, "]: seven refused, value: 7. test/table:")) << log;
    EXPECT_EQ(1, Count(log, "[ERROR:3000#"));
    EXPECT_EQ(1, Count(log, "eight unsent. test/table:"));
    // The two lines are those for values 7 and 8. The short body, checked by ZV_RPC_CHECK_BODY,
    // and the plain answers 0 and 5 add none.
    EXPECT_EQ(2, Count(log, ":HandleNumber\n")) << log;
    // A resource the row needs: the server's closed code.
    EXPECT_EQ(3668, p.Call(4, ""));
    p.ExpectAck(4, 3668);
    p.server.open = true;
    EXPECT_EQ(0, p.Call(4, ""));
    p.ExpectAck(4, 0);
}

TEST(ZvRecordRpcServerTest, CountedListsAreBoundedByTheBytesThatArrived) {
    Pair p;
    // The 16 b's fill their field without a NUL, so the name must be read by the field's width. A
    // count of 3 needs 4 + 3 * 16 = 52 bytes but only 36 arrive, and 2^32 - 1 comes with no
    // entries at all. A count of 0 is valid and gives an empty list.
    struct Case {
        const char* name;
        std::string body;
        int result;
        std::vector<std::string> names;
    } cases[] = {
        {"no body", "", 4, {}},
        {"count 0", rpctest::Le32(0), 0, {}},
        {"two", rpctest::Le32(2) + rpctest::Field("a", 16) + rpctest::Field(std::string(16, 'b'), 16), 0,
         {"a", std::string(16, 'b')}},
        {"count past the body", rpctest::Le32(3) + rpctest::Field("a", 16) + rpctest::Field("b", 16), 4, {}},
        {"count of 2^32 - 1", rpctest::Le32(-1), 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, p.Call(2, c.body));
        rpctest::Ack a = p.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.opcode);
        EXPECT_EQ(c.result, a.header.result);
        if (c.result == 0) {
            ASSERT_EQ(4 + 1024 * c.names.size() + 1, a.body.size());
            for (size_t i = 0; i < c.names.size(); ++i) {
                EXPECT_EQ(c.names[i], std::string(a.body.c_str() + 4 + 1024 * i));
            }
        }
    }
    // One line for each body answered with 4. Row 2 uses ZV_RPC_CHECK_BODY_WARNED, which logs the
    // refusal.
    EXPECT_EQ(3, Count(Log().Text(), "request body does not fit, opcode: 2, length: "));
}

TEST(ZvRecordRpcServerTest, JsonBodiesAreDecodedBeforeTheHandler) {
    Pair p;
    EXPECT_EQ(0, p.Call(3, "{\"name\":\"x\"}"));
    rpctest::Ack a = p.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(11, a.header.opcode);
    EXPECT_EQ(std::string("hello x\0", 8), a.body);
    // No body, not JSON, a key missing: the decoder's codes under the error opcode, each with
    // the message's text from the message's source.
    const std::pair<std::string, int> bad[] = {{"", 4}, {"{", 25}, {"{}", 28}, {"[]", 119}};
    // Failures go under 9, the row's error opcode, although its text replies go under 11.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.first);
        EXPECT_EQ(b.second, p.Call(3, b.first));
        p.ExpectAck(9, b.second);
    }
    const std::string log = Log().Text();
    EXPECT_EQ(1, Count(log, "no name error. test/names:"));
    // The three are "{", "{}" and "[]"; the empty body is counted by the line before.
    EXPECT_EQ(3, Count(log, "read the name error. test/names:"));
}

// The data answers of each layout, read back byte for byte.
class LayoutServer : public ZvRecordRpcBase {
public:
    int HandleRpcPrivatePacket(int, const char*, int) override { return 0; }
    void Destroy() override { ZvBaseRpcServer::Destroy(); }
    // Replies go under 11, and so do refusals unless the caller passes another error opcode to
    // tell the two apart.
    int Send(ZvRpcReplyLayout layout, const ZvRpcReplyData& data, int error_opcode = 11) {
        return SendLayout(layout, 11, error_opcode, "HandleForty", data);
    }
};

struct LayoutPair {
    LayoutPair() {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
        EXPECT_EQ(0, server.Init(&network));
        peer.Adopt(sv[1]);
    }
    ~LayoutPair() { server.Destroy(); }
    ZvNetwork network;
    LayoutServer server;
    rpctest::Peer peer;
};

TEST(ZvRecordRpcServerTest, NameListsHaveTheirExactSize) {
    struct Case {
        std::vector<std::string> names;
        uint64_t body_len;
    } cases[] = {{{"a", "b", std::string(1023, 'c')}, 3077}, {{}, 5}};
    // A new pair for each case, so no bytes left from one list can be taken for the next. With
    // names a, b and the long one, the slots start at 4, 1028 and 2052, and the closing NUL is
    // byte 3076.
    for (const Case& c : cases) {
        LayoutPair p;
        ZvRpcReplyData data;
        data.names = c.names;
        ASSERT_EQ(0, p.server.Send(ZvRpcReplyLayout::kNameList, data));
        rpctest::Ack a = p.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(11, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
        EXPECT_EQ(0, a.header.reserved);
        ASSERT_EQ(c.body_len, a.header.body_len);
        ASSERT_EQ(c.body_len, a.body.size());
        EXPECT_EQ(c.names.size(), zv_wire::GetU32(a.body.data()));
        for (size_t i = 0; i < c.names.size(); ++i) {
            std::string slot = a.body.substr(4 + 1024 * i, 1024);
            EXPECT_EQ(c.names[i], std::string(slot.c_str()));
            EXPECT_EQ('\0', slot[1023]);
        }
        EXPECT_EQ('\0', a.body.back());
    }
}

TEST(ZvRecordRpcServerTest, TextAndSharePairLayouts) {
    LayoutPair p;
    ZvRpcReplyData text;
    text.text = "{}";
    ASSERT_EQ(0, p.server.Send(ZvRpcReplyLayout::kText, text));
    rpctest::Ack a = p.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(3u, a.header.body_len);
    // The NUL after the text is part of the body and of its length, so two characters give 3
    // bytes.
    EXPECT_EQ(std::string("{}\0", 3), a.body);

    ZvRpcReplyData pair;
    pair.names = {"10.0.0.1", "/export/a"};
    ASSERT_EQ(0, p.server.Send(ZvRpcReplyLayout::kSharePair, pair));
    a = p.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    // Two fields of 1024 bytes, with neither a count before them nor a NUL after them.
    ASSERT_EQ(2048u, a.body.size());
    EXPECT_EQ(rpctest::Field("10.0.0.1", 1024) + rpctest::Field("/export/a", 1024), a.body);
}

TEST(ZvRecordRpcServerTest, PayloadsThatDoNotFitAreRefusedUnderTheFailureOpcode) {
    struct Case {
        const char* name;
        ZvRpcReplyLayout layout;
        ZvRpcReplyData data;
    };
    ZvRpcReplyData long_name;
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
        LayoutPair p;
        // Each payload breaks its layout: a name with no room for its NUL, a pair with one text
        // missing, and a layout that carries no data. Error opcode 9 shows that the refusal does
        // not use the reply opcode.
        EXPECT_EQ(4, p.server.Send(c.layout, c.data, 9));
        rpctest::Ack a = p.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(9, a.header.opcode);
        EXPECT_EQ(4, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }
}

TEST(ZvRecordRpcServerTest, ResultsGoUnderTheReplyOrTheFailureOpcode) {
    Pair p;
    // Both calls are made before either reply is read. Row 5 declares a text layout, yet a bare
    // result is acknowledged with an empty body.
    EXPECT_EQ(0, p.Call(5, rpctest::Le64(0)));
    EXPECT_EQ(3146, p.Call(5, rpctest::Le64(3146)));
    p.ExpectAck(11, 0);
    p.ExpectAck(9, 3146);
}

TEST(ZvRecordRpcServerTest, AFailedDataSendReturnsTheSendsCodeAndSendsNothingMore) {
    LayoutPair p;
    // With the reading end closed, the 1 MiB text cannot be delivered, so the send itself has to
    // fail.
    p.peer.Close();
    ZvRpcReplyData text;
    text.text = std::string(1 << 20, 'j');
    int code = p.server.Send(ZvRpcReplyLayout::kText, text);
    EXPECT_NE(0, code);
    EXPECT_NE(81, code);
}

TEST(ZvRecordRpcServerTest, TheLargestBodyIsTheRowsAndNoneForCodesWithoutOne) {
    // No network or Init is needed, as the limit comes from the table alone.
    TableServer s;
    // A fixed body is limited to its record's 8 bytes, while counted and text bodies may grow to
    // the general maximum. Opcode 4 takes no body and opcode 6 has no row, so both give 0.
    EXPECT_EQ(8u, s.PrivateBodyLimit(1));
    EXPECT_EQ(ZV_RPC_MAX_BODY_LEN, s.PrivateBodyLimit(2));
    EXPECT_EQ(ZV_RPC_MAX_BODY_LEN, s.PrivateBodyLimit(3));
    EXPECT_EQ(0u, s.PrivateBodyLimit(4));
    EXPECT_EQ(0u, s.PrivateBodyLimit(6));
}

}  // namespace
