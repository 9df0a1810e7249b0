// The frame view: records at their offsets, minimum sizes, JSON body getters and packers, checked
// against frames laid out byte by byte.
#include "zv_netframwork/zv_packet_handler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/zv_test_frame.h"
#include "support/zv_test_text.h"

using zvtest::TestFrame;

namespace {

// A frame whose every header field holds a distinct value.
TestFrame FullFrame(size_t size) {
    // A 300-byte frame splits into a 16-byte header, the router header up to 120, the module
    // header up to 272 and 28 bytes of body. The calls below take an offset, then for texts the
    // field width, then the value.
    TestFrame f(size);
    f.Lengths(true).Kind(3, 0);
    f.Text(16, 40, "source-uuid").Text(56, 40, "destination-uuid").I32(96, 1).I32(100, 6).I32(104, -7);
    f.Text(120, 40, "user-uuid").Text(160, 40, "source-thread").Text(200, 40, "target-thread");
    f.I32(240, 11).I32(244, 12).I32(248, 13).I32(252, 1).I32(256, 15).I32(260, 16).I32(264, 0);
    return f;
}

TEST(ZvPacketHandlerRecords, FieldsDecodeAtTheirOffsets) {
    TestFrame f = FullFrame(300);
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);

    ZvHeader header;
    ASSERT_EQ(view.GetPacketHeader(&header), 0);
    EXPECT_EQ(header.magic(), 0xFAFBFCFDu);
    // Lengths count what follows their own header: 300 - 16 = 284 here, 300 - 120 = 180 for the
    // router's payload and 300 - 272 = 28 for the module's body.
    EXPECT_EQ(header.length(), 284);
    EXPECT_EQ(header.reserved(), 0);
    EXPECT_EQ(static_cast<unsigned char>(f.Str()[0]), 0xFD);  // little-endian on the wire

    ZvRouterHeader router;
    ASSERT_EQ(view.GetPacketRouterHeader(&router), 0);
    // The record points into the frame and holds no copy of it, so it is usable just as long as
    // the frame's bytes stay in place.
    EXPECT_EQ(router.Data(), f.Data() + 16);
    EXPECT_EQ(router.source_uuid(), "source-uuid");
    EXPECT_EQ(router.destination_uuid(), "destination-uuid");
    EXPECT_EQ(router.source_type(), 1);
    EXPECT_EQ(router.destination_type(), 6);
    EXPECT_EQ(router.carried_type(), -7);
    EXPECT_EQ(router.payload_length(), 180);
    EXPECT_EQ(router.packet_kind(), 3);
    EXPECT_EQ(router.sub_kind(), 0);

    ZvModuleHeader module;
    ASSERT_EQ(view.GetPacketModuleHeader(&module), 0);
    EXPECT_EQ(module.Data(), f.Data() + 120);
    EXPECT_EQ(module.op_user_uuid(), "user-uuid");
    EXPECT_EQ(module.source_thread_uuid(), "source-thread");
    EXPECT_EQ(module.target_thread_uuid(), "target-thread");
    EXPECT_EQ(module.message_mode_type(), 11);
    EXPECT_EQ(module.aux_value_1(), 12);
    EXPECT_EQ(module.aux_value_2(), 13);
    EXPECT_EQ(module.opcode_level(), 1);
    EXPECT_EQ(module.opcode_type(), 15);
    EXPECT_EQ(module.opcode(), 16);
    EXPECT_EQ(module.body_length(), 28);
    view.Destroy();
}

TEST(ZvPacketHandlerRecords, TextFieldsStayInsideTheirField) {
    // A field filled to its last byte has no terminator: the next field must not run into it.
    TestFrame f = FullFrame(272);
    // The two fields touch at offset 56, so reading the first one up to a zero byte would give 80
    // or more characters. The accessor has to stop at the field width of 40.
    f.Text(16, 40, std::string(40, 'a')).Text(56, 40, std::string(40, 'b'));
    ZvRouterHeader router;
    ASSERT_EQ(ZvPacketHandler::GetPacketRouterHeader(f.Data(), f.Size(), &router), 0);
    EXPECT_EQ(router.source_uuid(), std::string(40, 'a'));
    EXPECT_EQ(router.destination_uuid(), std::string(40, 'b'));
}

TEST(ZvPacketHandlerRecords, HandshakeAckAndCreateConnectionRecords) {
    // 456 bytes are the fixed part, and the 14 behind it have room for the additional JSON. The
    // handshake record begins at 120, the place where a normal frame has its module header.
    TestFrame hs(470);
    hs.Lengths(false).Kind(2, 9);
    hs.Text(120, 40, "proc").I32(160, 77).Text(204, 64, "Linux").Text(268, 64, "Debian 12").Text(332, 20, "64");
    // The length 10 is given so that the embedded zero byte gets into the frame: 7 characters of
    // JSON, the zero and two stray letters.
    hs.Text(352, 64, "host-a").Text(416, 40, "node").Bytes(456, std::string("{\"k\":1}\0zz", 10));
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(hs.Data(), hs.Size()), 0);
    ZvHandShakePacket handshake;
    ASSERT_EQ(view.GetPacketHandshakeData(&handshake), 0);
    EXPECT_EQ(handshake.process_uuid(), "proc");
    EXPECT_EQ(handshake.handshake_value(), 77);
    EXPECT_EQ(handshake.aux_uuid(), "");
    EXPECT_EQ(handshake.os_type(), "Linux");
    EXPECT_EQ(handshake.os_version(), "Debian 12");
    EXPECT_EQ(handshake.process_type(), "64");
    EXPECT_EQ(handshake.host_name(), "host-a");
    EXPECT_EQ(handshake.node_uuid(), "node");
    std::string json;
    ASSERT_EQ(view.GetPacketHandshakeAdditionalJson(&json), 0);
    EXPECT_EQ(json, "{\"k\":1}");  // cut at the first zero byte
    view.Destroy();

    // No byte follows the fixed part. That is no error: the call answers 0 and replaces the old
    // text with an empty one.
    TestFrame exact(456);
    ASSERT_EQ(view.InitPointer(exact.Data(), exact.Size()), 0);
    json = "old";
    ASSERT_EQ(view.GetPacketHandshakeAdditionalJson(&json), 0);
    EXPECT_EQ(json, "");
    view.Destroy();

    // 448 is 272 plus a 176-byte message. The two flags are single bytes at 272 and 273, and the
    // 32-bit timeout follows at 276.
    TestFrame conn(448);
    conn.Lengths(true).Kind(3, 0);
    conn.Bytes(272, std::string("\x01\x02", 2)).I32(276, 30).Text(280, 40, "task").Text(320, 40, "rpc-conn");
    conn.Text(360, 40, "10.0.0.1").Text(400, 40, "10.0.0.2").I32(440, 9000).I32(444, 9001);
    ZvRpcCreateConnectionMessage message;
    ASSERT_EQ(ZvPacketHandler::ZvGetRpcCreateConnMessage(conn.Data(), conn.Size(), &message), 0);
    EXPECT_EQ(message.ssl_flag(), 1);
    EXPECT_EQ(message.flag(), 2);
    EXPECT_EQ(message.receive_timeout(), 30);
    EXPECT_EQ(message.task_uuid(), "task");
    EXPECT_EQ(message.rpc_connection_uuid(), "rpc-conn");
    EXPECT_EQ(message.server_address_1(), "10.0.0.1");
    EXPECT_EQ(message.server_address_2(), "10.0.0.2");
    EXPECT_EQ(message.port_1(), 9000);
    EXPECT_EQ(message.port_2(), 9001);

    TestFrame ack(280);
    // An ack body is two 32-bit numbers, the result at 272 and the reserved one behind it, which
    // gives the minimum of 280 used in the size table.
    ack.Lengths(true).I32(272, -5);
    ZvCommonAckHeader ack_header;
    ASSERT_EQ(ZvPacketHandler::GetCommonAckHeader(ack.Data(), ack.Size(), &ack_header), 0);
    EXPECT_EQ(ack_header.result(), -5);
    EXPECT_EQ(ack_header.reserved(), 0);
}

// Each getter against frames one byte short of its record, exactly its size, and empty.
TEST(ZvPacketHandlerRecords, MinimumFrameSizes) {
    struct Case {
        const char* name;
        int minimum;
        std::function<int(const ZvPacketHandler&)> view_form;
        std::function<int(const char*, int)> static_form;
        // With good data and length 0, the ack and create-connection getters treat the length as a
        // bad argument and answer 4; the others treat it as a short frame and answer 25.
        bool static_refuses_empty;
    };
    // The minimum is where the record ends: 16 for the header, 16 + 104 = 120 for the router, 120
    // + 152 = 272 for the module, 120 + 336 = 456 for the handshake. The ack adds 8 and create
    // connection 176 to the 272. The body getter needs no body, just the headers in front of it.
    const std::vector<Case> cases = {
        {"header", 16, [](const ZvPacketHandler& v) { ZvHeader r; return v.GetPacketHeader(&r); },
         [](const char* d, int n) { ZvHeader r; return ZvPacketHandler::GetPacketHeader(d, n, &r); }, false},
        {"router", 120, [](const ZvPacketHandler& v) { ZvRouterHeader r; return v.GetPacketRouterHeader(&r); },
         [](const char* d, int n) { ZvRouterHeader r; return ZvPacketHandler::GetPacketRouterHeader(d, n, &r); },
         false},
        {"module", 272, [](const ZvPacketHandler& v) { ZvModuleHeader r; return v.GetPacketModuleHeader(&r); },
         [](const char* d, int n) { ZvModuleHeader r; return ZvPacketHandler::GetPacketModuleHeader(d, n, &r); },
         false},
        {"handshake", 456,
         [](const ZvPacketHandler& v) { ZvHandShakePacket r; return v.GetPacketHandshakeData(&r); },
         [](const char* d, int n) { ZvHandShakePacket r; return ZvPacketHandler::GetPacketHandshakeData(d, n, &r); },
         false},
        {"body", 272,
         [](const ZvPacketHandler& v) { const char* b; int n; return v.GetCommonPacketData(&b, &n); },
         [](const char* d, int n) { const char* b; int m; return ZvPacketHandler::GetCommonPacketData(d, n, &b, &m); },
         false},
        {"ack", 280, [](const ZvPacketHandler& v) { ZvCommonAckHeader r; return v.GetCommonAckHeader(&r); },
         [](const char* d, int n) { ZvCommonAckHeader r; return ZvPacketHandler::GetCommonAckHeader(d, n, &r); },
         true},
        {"create connection", 448,
         [](const ZvPacketHandler& v) { ZvRpcCreateConnectionMessage r; return v.ZvGetRpcCreateConnMessage(&r); },
         [](const char* d, int n) {
             ZvRpcCreateConnectionMessage r;
             return ZvPacketHandler::ZvGetRpcCreateConnMessage(d, n, &r);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Short frames live in exact-size heap blocks, so a read past their end is caught.
        std::vector<char> shorter(c.minimum - 1), exact(c.minimum);
        ZvPacketHandler view;
        ASSERT_EQ(view.InitPointer(shorter.data(), static_cast<int>(shorter.size())), 0);
        EXPECT_EQ(c.view_form(view), 25);
        view.Destroy();
        ASSERT_EQ(view.InitPointer(exact.data(), static_cast<int>(exact.size())), 0);
        // These frames are all zero bytes, magic number included, and are still accepted: the
        // getters check the size and not the content.
        EXPECT_EQ(c.view_form(view), 0);
        view.Destroy();
        EXPECT_EQ(c.view_form(view), 2);  // no frame

        EXPECT_EQ(c.static_form(shorter.data(), c.minimum - 1), 25);
        EXPECT_EQ(c.static_form(exact.data(), c.minimum), 0);
        EXPECT_EQ(c.static_form(nullptr, c.minimum), 4);
        EXPECT_EQ(c.static_form(exact.data(), 0), c.static_refuses_empty ? 4 : 25);
    }
    ZvPacketHandler view;
    // This view has no frame either, yet the answer is 4, so the record pointer is checked first
    // here. The task-message readers do it the other way round and answer 2.
    EXPECT_EQ(view.GetPacketHeader(nullptr), 4);
    EXPECT_EQ(ZvPacketHandler::GetPacketModuleHeader(nullptr, 300, nullptr), 4);
}

TEST(ZvPacketHandlerLife, InitDestroyAndCopies) {
    TestFrame f = zvtest::NormalFrame(std::string(28, 'x'));
    ZvPacketHandler view;
    // A refused init leaves the view unused, as the valid InitPointer after these three shows by
    // succeeding.
    EXPECT_EQ(view.InitPointer(nullptr, 10), 4);
    EXPECT_EQ(view.InitPointer(f.Data(), 0), 4);
    EXPECT_EQ(view.InitCopy(f.Data(), -1), 4);
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);
    EXPECT_EQ(view.GetBuffer(), f.Data());
    EXPECT_EQ(view.InitPointer(f.Data(), f.Size()), 3);
    EXPECT_EQ(view.InitCopy(f.Data(), f.Size()), 3);
    EXPECT_EQ(view.InitNormal(), 3);
    EXPECT_EQ(view.Destroy(), 0);
    EXPECT_EQ(f.Str().size(), 300u);  // the borrowed frame is untouched

    ASSERT_EQ(view.InitCopy(f.Data(), f.Size()), 0);
    EXPECT_NE(view.GetBuffer(), f.Data());
    // A copied frame gets one zero byte behind it, which GetSize counts: 300 + 1 = 301. The body
    // of a copy is thus followed by a zero even when the frame has none.
    EXPECT_EQ(view.GetSize(), 301);
    EXPECT_EQ(view.GetBuffer()[300], '\0');
    char* copy = nullptr;
    int copy_length = 0;
    // The caller owns the block and releases it with free, so CopyPacket must keep allocating with
    // malloc or a relative of it. The copied length is 301 too, terminator included.
    ASSERT_EQ(view.CopyPacket(&copy, &copy_length), 0);
    EXPECT_EQ(copy_length, 301);
    EXPECT_EQ(std::string(copy, 300), f.Str());
    free(copy);
    EXPECT_EQ(view.CopyPacket(nullptr, &copy_length), 4);

    std::vector<char> target(300, '\x55');
    EXPECT_EQ(view.CopyModuleHeader(target.data(), 271, 5), 4);
    // Copies the module header to the same offset in the target, bytes 120 to 271, with the last
    // four, the body length at 268, replaced by the given 5. That is why the comparison below
    // covers 148 bytes and not 152.
    ASSERT_EQ(view.CopyModuleHeader(target.data(), 300, 5), 0);
    EXPECT_EQ(std::string(target.data() + 120, 148), f.Str().substr(120, 148));
    EXPECT_EQ(zvtest::ReadI32(std::string(target.data(), 300), 268), 5);
    EXPECT_EQ(target[119], '\x55');  // nothing before the module header
    EXPECT_EQ(target[272], '\x55');
    view.Destroy();

    EXPECT_EQ(view.CopyPacket(&copy, &copy_length), 2);
    EXPECT_EQ(view.CopyModuleHeader(target.data(), 300, 5), 2);
    ASSERT_EQ(view.InitNormal(), 0);
    EXPECT_EQ(view.GetSize(), 0);
    view.Destroy();
    TestFrame small(200);
    // The target is large enough, but a 200-byte frame ends inside the module header (120 to 271),
    // so the fault is the frame's and the answer 25, not 4.
    ASSERT_EQ(view.InitPointer(small.Data(), small.Size()), 0);
    EXPECT_EQ(view.CopyModuleHeader(target.data(), 300, 5), 25);
    view.Destroy();
}

TEST(ZvPacketHandlerJson, ValuesByKey) {
    TestFrame f = zvtest::NormalFrame(
        R"({"a":1,"b":true,"c":null,"r":1.5,"s":"text","o":{"x":1},"l":[1,"x"],"t":["p",2,true],"n":-3})");
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);
    struct Case {
        const char* key;
        int rc;
        const char* text;
    };
    // Scalars come out as text: true as "true", 1.5 as "1.5", and null as empty text with result
    // 0. A null value is therefore told from a missing key by the result: d is not in the body and
    // gives 28, as do the object o and the array l, and in those cases the output keeps its old
    // text.
    const Case cases[] = {
        {"a", 0, "1"},  {"b", 0, "true"},  {"c", 0, ""}, {"r", 0, "1.5"}, {"s", 0, "text"},
        {"n", 0, "-3"}, {"d", 28, "keep"}, {"o", 28, "keep"}, {"l", 28, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string out = "keep";
        EXPECT_EQ(view.GetJsonValueByKey(c.key, &out), c.rc);
        EXPECT_EQ(out, c.text);
        out = "keep";
        EXPECT_EQ(ZvPacketHandler::GetJsonValueByKey(f.Data(), f.Size(), c.key, &out), c.rc);
        EXPECT_EQ(out, c.text);
    }

    Json::Value member;
    ASSERT_EQ(view.GetJsonObjByKey("o", &member), 0);
    EXPECT_EQ(member["x"].asInt(), 1);
    EXPECT_EQ(view.GetJsonObjByKey("zz", &member), 28);

    // Lists append to what the caller already holds.
    std::vector<std::string> texts = {"held1", "held2"};
    ASSERT_EQ(view.GetJsonArrayByKey("t", &texts), 0);
    EXPECT_EQ(texts, (std::vector<std::string>{"held1", "held2", "p", "2", "true"}));
    std::vector<int32_t> numbers = {7, 8};
    EXPECT_EQ(view.GetJsonArrayByKey("l", &numbers), 28);  // 1 appended, then "x" refused
    EXPECT_EQ(numbers, (std::vector<int32_t>{7, 8, 1}));
    numbers.clear();
    EXPECT_EQ(view.GetJsonArrayByKey("a", &numbers), 0);  // a scalar is an empty list
    EXPECT_TRUE(numbers.empty());
    EXPECT_EQ(view.GetJsonArrayByKey("o", &numbers), 28);
    EXPECT_EQ(view.GetJsonArrayByKey("missing", &texts), 28);
    EXPECT_EQ(ZvPacketHandler::GetJsonArrayByKey(f.Data(), f.Size(), "t", &texts), 0);
    EXPECT_EQ(texts.size(), 8u);

    std::map<std::string, std::vector<std::string>> map;
    EXPECT_EQ(view.GetJsonMap("o", &map), 0);
    EXPECT_EQ(ZvPacketHandler::GetJsonMap(nullptr, 0, "", nullptr), 0);
    EXPECT_TRUE(map.empty());
    view.Destroy();
}

TEST(ZvPacketHandlerJson, ArgumentAndBodyChecks) {
    ZvPacketHandler empty;
    std::string out;
    std::vector<std::string> list;
    Json::Value value;
    // The first three calls carry two faults at once, no frame and a bad argument, so the answer
    // tells which check comes first. The list getter differs from the other two, and a change of
    // order would change the code a caller sees.
    EXPECT_EQ(empty.GetJsonValueByKey("", nullptr), 2);  // no frame comes first
    EXPECT_EQ(empty.GetJsonObjByKey("", nullptr), 2);
    EXPECT_EQ(empty.GetJsonArrayByKey("", &list), 4);  // the arguments come first
    EXPECT_EQ(empty.GetJsonArrayByKey("k", &list), 2);

    TestFrame f = zvtest::NormalFrame(R"({"k":"v"})");
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);
    EXPECT_EQ(view.GetJsonValueByKey("", &out), 4);
    EXPECT_EQ(view.GetJsonObjByKey("k", nullptr), 4);
    EXPECT_EQ(ZvPacketHandler::GetJsonValueByKey(nullptr, 300, "k", &out), 4);
    EXPECT_EQ(ZvPacketHandler::GetJsonObjByKey(f.Data(), f.Size(), "", &value), 4);
    view.Destroy();

    // A frame of exactly 272 bytes has no body to parse.
    TestFrame bare(272);
    bare.Lengths(true);
    ASSERT_EQ(view.InitPointer(bare.Data(), bare.Size()), 0);
    const char* body = nullptr;
    // Starts at -1 so that the 0 below is known to have been written. The body getter accepts a
    // body of no length, while the JSON getters answer 25 for it.
    int body_length = -1;
    ASSERT_EQ(view.GetCommonPacketData(&body, &body_length), 0);
    EXPECT_EQ(body_length, 0);
    EXPECT_EQ(view.GetJsonValueByKey("k", &out), 25);
    EXPECT_EQ(view.GetJsonArrayByKey("k", &list), 25);
    view.Destroy();

    // The body ends at its first zero byte; a top-level array or number has no keys.
    TestFrame zero = zvtest::NormalFrame(std::string("{\"k\":\"v\"}\0garbage", 17));
    // The body is 17 bytes: 9 of JSON, the zero, and 7 that would make the text invalid if the
    // parser were handed the whole length.
    EXPECT_EQ(ZvPacketHandler::GetJsonValueByKey(zero.Data(), zero.Size(), "k", &out), 0);
    EXPECT_EQ(out, "v");
    // These bodies are valid JSON, so the answer is 28 for a key not found and not 25 for a body
    // that cannot be parsed.
    for (const char* body_text : {"[1,2]", "42", "\"k\""}) {
        TestFrame other = zvtest::NormalFrame(body_text);
        EXPECT_EQ(ZvPacketHandler::GetJsonValueByKey(other.Data(), other.Size(), "k", &out), 28) << body_text;
        EXPECT_EQ(ZvPacketHandler::GetJsonArrayByKey(other.Data(), other.Size(), "k", &list), 28) << body_text;
    }
}

TEST(ZvPacketHandlerJson, NonJsonBodyWritesOneLinePerCall) {
    TestFrame f = zvtest::NormalFrame("not json {");
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);
    std::string out;
    Json::Value value;
    std::vector<int32_t> ids;
    testing::internal::CaptureStderr();
    EXPECT_EQ(view.GetJsonValueByKey("k", &out), 25);
    EXPECT_EQ(view.GetJsonObjByKey("k", &value), 25);
    EXPECT_EQ(view.GetJsonArrayByKey("k", &ids), 25);
    std::vector<std::string> lines = zvtest::Lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("handle a non-json packet in src/zv_netframwork/zv_packet_handler:", 0), 0u) << line;
        EXPECT_GT(atoi(line.c_str() + line.rfind(':') + 1), 0) << line;
    }
    view.Destroy();

    // Nesting deeper than the reader allows is refused, not a crash.
    TestFrame deep = zvtest::NormalFrame(std::string(100000, '['));
    testing::internal::CaptureStderr();
    // jsoncpp gives up past its nesting limit, 1000 by default, by throwing. 100000 open brackets
    // go far beyond that, and the getter must turn this into the same 25 and single line as other
    // bad text.
    EXPECT_EQ(ZvPacketHandler::GetJsonObjByKey(deep.Data(), deep.Size(), "k", &value), 25);
    EXPECT_EQ(zvtest::Lines(testing::internal::GetCapturedStderr()).size(), 1u);
}

TEST(ZvPacketHandlerPack, HeadersMatchTheByteLayout) {
    std::vector<char> buffer(300, 0);
    char* b = buffer.data();
    ASSERT_EQ(ZvPacketHandler::PackHeader(b, 300, 284, 0, 0xFAFBFCFDu), 0);
    ASSERT_EQ(ZvPacketHandler::PackRouterHeader(b, 300, 180, "source-uuid", "destination-uuid", 1, 6, -7, 3, 0), 0);
    // Arguments do not follow the byte order: 13, passed behind the opcode, is aux_value_2 and
    // lands at 248, ahead of the opcode fields 1, 15 and 16 at 252 to 260.
    ASSERT_EQ(ZvPacketHandler::PackModuleHeader(b, 300, 28, "user-uuid", 11, 12, 1, 15, 16, 13, "source-thread",
                                                "target-thread"),
              0);
    // The packed bytes are compared with the hand-laid frame, which ties packers and getters to
    // one layout. Hex keeps a failure readable; the 28 body bytes are left out, as these packers
    // do not write them.
    EXPECT_EQ(zvtest::Hex(std::string(b, 272)), zvtest::Hex(FullFrame(300).Str().substr(0, 272)));

    // Packing over old bytes clears each field first.
    memset(b + 16, 'z', 256);
    // The bytes from 16 to 271 are now z, so a packer that copied a short text without clearing
    // the rest of its 40 bytes would leave z behind source-uuid.
    ASSERT_EQ(ZvPacketHandler::PackRouterHeader(b, 300, 180, "source-uuid", "destination-uuid", 1, 6, -7, 3, 0), 0);
    ASSERT_EQ(ZvPacketHandler::PackModuleHeader(b, 300, 28, "user-uuid", 11, 12, 1, 15, 16, 13, "source-thread",
                                                "target-thread"),
              0);
    EXPECT_EQ(std::string(b, 272), FullFrame(300).Str().substr(0, 272));

    EXPECT_EQ(ZvPacketHandler::PackHeader(nullptr, 300, 0, 0, 0), 4);
    // One byte less than the header's end is refused with 4: 15, 119 and 271 against 16, 120 and
    // 272. The getters answer 25 for the same shortage.
    EXPECT_EQ(ZvPacketHandler::PackHeader(b, 15, 0, 0, 0), 4);
    EXPECT_EQ(ZvPacketHandler::PackRouterHeader(b, 119, 0, "", "", 0, 0, 0, 0, 0), 4);
    EXPECT_EQ(ZvPacketHandler::PackModuleHeader(b, 271, 0, "", 0, 0, 0, 0, 0, 0, "", ""), 4);

    // A text longer than its field is cut to the field; the next field is not touched.
    ASSERT_EQ(ZvPacketHandler::PackRouterHeader(b, 300, 0, std::string(50, 'L'), "d", 0, 0, 0, 0, 0), 0);
    // 50 letters are cut to 40 with no zero byte at the end, which is why the accessors must read
    // by field width.
    EXPECT_EQ(std::string(b + 16, 40), std::string(40, 'L'));
    EXPECT_EQ(std::string(b + 56, 2), std::string("d\0", 2));
}

TEST(ZvPacketHandlerPack, HandshakeBodies) {
    std::vector<char> buffer(470, 0);
    ASSERT_EQ(ZvPacketHandler::PackHandShakePacket(buffer.data(), 470, "proc", "", "Linux", "Debian 12", "64",
                                                   "host-a", 77, "node"),
              0);
    // The first 120 bytes stay zero in the expected frame, because this packer writes from 120
    // onward and leaves the headers to other calls. The 14 bytes past 456 stay zero as well.
    TestFrame expected(470);
    expected.Text(120, 40, "proc").I32(160, 77).Text(204, 64, "Linux").Text(268, 64, "Debian 12");
    expected.Text(332, 20, "64").Text(352, 64, "host-a").Text(416, 40, "node");
    EXPECT_EQ(std::string(buffer.data(), 470), expected.Str());
    EXPECT_EQ(ZvPacketHandler::PackHandShakePacket(buffer.data(), 470, "", "", "", "", "", "", 0, ""), 4);
    EXPECT_EQ(ZvPacketHandler::PackHandShakePacket(buffer.data(), 455, "p", "", "", "", "", "", 0, ""), 4);

    // The filler would show through in the last 4 bytes of the first field and the last 20 of the
    // second if they were not cleared. 200 is 120 plus two fields of 40, the least the packer
    // accepts.
    std::vector<char> ack(200, '\x55');
    const std::string process(36, 'p'), server(20, 's');
    ASSERT_EQ(ZvPacketHandler::PackHandShakeSuccessPacket(ack.data(), 200, process, server), 0);
    EXPECT_EQ(std::string(ack.data() + 120, 40), process + std::string(4, '\0'));
    EXPECT_EQ(std::string(ack.data() + 160, 40), server + std::string(20, '\0'));
    ZvHandShakeSuccessPacket success(ack.data());
    EXPECT_EQ(success.process_uuid(), process);
    EXPECT_EQ(success.server_uuid(), server);
    EXPECT_EQ(ZvPacketHandler::PackHandShakeSuccessPacket(ack.data(), 200, process, ""), 4);
    EXPECT_EQ(ZvPacketHandler::PackHandShakeSuccessPacket(ack.data(), 199, process, server), 4);
}

TEST(ZvPacketHandlerPack, CommonDataStaysInsideTheBuffer) {
    std::vector<char> buffer(280, '\x55');
    const std::string body = "12345678";
    // 280 bytes leave room for 8 behind the headers. Unlike a long header text, a body that does
    // not fit is refused whole and not cut.
    EXPECT_EQ(ZvPacketHandler::PackCommonData(buffer.data(), 280, "123456789", 9), 4);
    EXPECT_EQ(buffer[272], '\x55');  // nothing written
    EXPECT_EQ(ZvPacketHandler::PackCommonData(buffer.data(), 280, nullptr, 8), 4);
    EXPECT_EQ(ZvPacketHandler::PackCommonData(buffer.data(), 280, body.data(), 0), 4);
    EXPECT_EQ(ZvPacketHandler::PackCommonData(buffer.data(), 271, body.data(), 1), 4);
    ASSERT_EQ(ZvPacketHandler::PackCommonData(buffer.data(), 280, body.data(), 8), 0);
    EXPECT_EQ(std::string(buffer.data() + 272, 8), body);

    // A frame built by the packers reads back through the view.
    const std::string json = R"({"op":"go","n":5})";
    // The text has 17 characters, so total is 289 and the three lengths passed below are 273, 169
    // and 17, each counted from the end of its own header.
    int total = 272 + static_cast<int>(json.size());
    std::vector<char> frame(total, 0);
    ASSERT_EQ(ZvPacketHandler::PackHeader(frame.data(), total, total - 16, 0, 0xFAFBFCFDu), 0);
    ASSERT_EQ(ZvPacketHandler::PackRouterHeader(frame.data(), total, total - 120, "s", "d", 1, 2, 3, 3, 0), 0);
    ASSERT_EQ(ZvPacketHandler::PackModuleHeader(frame.data(), total, total - 272, "u", 0, 0, 1, 2, 3, 0, "", ""), 0);
    ASSERT_EQ(ZvPacketHandler::PackCommonData(frame.data(), total, json.data(), static_cast<int>(json.size())), 0);
    EXPECT_EQ(std::string(frame.data(), total), zvtest::NormalFrame(json)
                                                     .Text(16, 40, "s").Text(56, 40, "d").I32(96, 1).I32(100, 2)
                                                     .I32(104, 3).Text(120, 40, "u").I32(252, 1).I32(256, 2)
                                                     .I32(260, 3).Str());
    ZvPacketHandler view;
    ASSERT_EQ(view.InitCopy(frame.data(), total), 0);
    std::string out;
    ASSERT_EQ(view.GetJsonValueByKey("n", &out), 0);
    EXPECT_EQ(out, "5");
    view.Destroy();
}

}  // namespace
