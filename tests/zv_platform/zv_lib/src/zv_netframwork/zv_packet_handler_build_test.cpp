// Builders of the frame view: documents and frames compared byte for byte with the wire layout.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/zv_test_frame.h"
#include "support/zv_test_text.h"
#include "zv_netframwork/zv_packet_handler.h"

using zvtest::ReadI32;
using zvtest::TestFrame;

namespace {

// Takes a built frame; frees it at the end of the test.
struct Built {
    // Filled by a builder with malloc'ed memory and freed here. Use one object for one successful
    // build: a second would overwrite the pointer before the first buffer is freed. After a failed
    // build it stays null, which free accepts.
    char* data = nullptr;
    int length = 0;
    ~Built() { free(data); }
    // Takes the length explicitly, because frames hold zero padding that would end a C string
    // early. The pointer must not be null.
    std::string Str() const { return std::string(data, static_cast<size_t>(length)); }
};

// Reads one fixed-width text field: cuts out the width, then stops at the first zero byte. A field
// filled to its last byte has no zero, and find then returns npos, which keeps the full width.
std::string Field(const std::string& frame, size_t offset, size_t width) {
    std::string f = frame.substr(offset, width);
    return f.substr(0, f.find('\0'));
}

// A request from W (type 2) to V (type 5), threads S -> T, carried type 9.
TestFrame Request(const std::string& body) {
    TestFrame f = zvtest::NormalFrame(body);
    // Names take 40 bytes each at 16 and 56, followed by integers from 96 on. The two ends have
    // different names and types, so a reply with source and destination mixed up cannot compare
    // equal.
    f.Text(16, 40, "W").Text(56, 40, "V").I32(96, 2).I32(100, 5).I32(104, 9);
    f.Text(120, 40, "user").Text(160, 40, "S").Text(200, 40, "T");
    // The values differ nearly everywhere, so that a field copied to the wrong offset shows up in
    // the byte comparison.
    f.I32(240, 11).I32(244, 12).I32(248, 13).I32(252, 1).I32(256, 15).I32(260, 16);
    return f;
}

// "op_time" must be the time of building, in local time.
void ExpectNow(const std::string& op_time) {
    struct tm parts = {};
    ASSERT_NE(strptime(op_time.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr) << op_time;
    // Lets mktime work out daylight saving for that date. A fixed 0 would put the result an hour
    // off in summer time.
    parts.tm_isdst = -1;
    EXPECT_LE(std::labs(static_cast<long>(mktime(&parts) - time(nullptr))), 5L) << op_time;
}

TEST(ZvPacketBuilders, SystemLogDocument) {
    ZvSystemLogMessage record;
    // An old time on purpose: the builder must ignore it and write the current time.
    record.op_time = "1999-01-01 00:00:00";
    record.description_key = "k";
    std::string text;
    const std::vector<std::string> empty, two = {"a", "b"};
    // No vector and an empty vector must both give a JSON null, not an empty array. The cast gives
    // both list elements one type, without which the loop would not compile.
    for (const std::vector<std::string>* params : {static_cast<const std::vector<std::string>*>(nullptr), &empty}) {
        ASSERT_EQ(ZvPacketHandler::ZvCreateSystemLogJsonStr(record, params, &text), 0);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(text, doc));
        EXPECT_TRUE(doc["description_param"].isNull());
        ExpectNow(doc["op_time"].asString());
        // Keys come out in alphabetical order with a newline at the end. The time is taken from
        // the document itself because it changes with each run; the 2 for the notice flag comes
        // from a record that never set it.
        std::string expected = "{\"agent_uuid\":\"\",\"description_key\":\"k\",\"description_param\":null,"
                               "\"error_code\":0,\"log_level\":0,\"op_time\":\"" +
                               doc["op_time"].asString() + "\",\"op_user_uuid\":\"\",\"write_to_notice_flag\":2}\n";
        EXPECT_EQ(text, expected);
    }
    ASSERT_EQ(ZvPacketHandler::ZvCreateSystemLogJsonStr(record, &two, &text), 0);
    EXPECT_NE(text.find("\"description_param\":[\"a\",\"b\"]"), std::string::npos) << text;
    EXPECT_EQ(ZvPacketHandler::ZvCreateSystemLogJsonStr(record, &two, nullptr), 4);
}

TEST(ZvPacketBuilders, TaskDocumentsDifferInThreeKeys) {
    ZvTaskLogMessage record;
    record.task_uuid = "t";
    record.history_uuid = "h";
    record.module_type = 3;
    record.task_type = 4;
    // Has no frame attached, so the two task builders return 2. The system log builder is static
    // and works without one.
    ZvPacketHandler empty;
    std::string text;
    EXPECT_EQ(empty.ZvCreateFullTaskJsonStr(record, nullptr, &text), 2);
    EXPECT_EQ(empty.ZvCreateTaskLogJsonStr(record, nullptr, &text), 2);
    EXPECT_EQ(ZvPacketHandler::ZvCreateSystemLogJsonStr(ZvSystemLogMessage(), nullptr, &text), 0);

    TestFrame f = Request("{}");
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);
    Json::Value full, log;
    ASSERT_EQ(view.ZvCreateFullTaskJsonStr(record, nullptr, &text), 0);
    ASSERT_TRUE(Json::Reader().parse(text, full));
    ASSERT_EQ(view.ZvCreateTaskLogJsonStr(record, nullptr, &text), 0);
    ASSERT_TRUE(Json::Reader().parse(text, log));
    EXPECT_EQ(text.back(), '\n');
    // The documents share 15 keys. The full one adds module_type and task_type, making 17; the log
    // one adds history_uuid, making 16.
    EXPECT_EQ(full.size(), 17u);
    EXPECT_EQ(log.size(), 16u);
    EXPECT_EQ(full["module_type"].asInt(), 3);
    EXPECT_EQ(full["task_type"].asInt(), 4);
    EXPECT_FALSE(full.isMember("history_uuid"));
    EXPECT_EQ(log["history_uuid"].asString(), "h");
    EXPECT_FALSE(log.isMember("module_type"));
    EXPECT_FALSE(log.isMember("task_type"));
    EXPECT_EQ(view.ZvCreateTaskLogJsonStr(record, nullptr, nullptr), 4);
    view.Destroy();
}

TEST(ZvPacketBuilders, SmallDocuments) {
    std::string text;
    Json::Value message;
    message["k"] = 1;
    // The result flag follows from the code: 0 gives true, anything else tried here gives false.
    ASSERT_EQ(ZvPacketHandler::ZvCreateFullWebSyncJson(0, &message, &text), 0);
    EXPECT_EQ(text, "{\"error_code\":0,\"message\":{\"k\":1},\"result\":true}\n");
    // A failure may come without a message, which is then written as an empty string. A success
    // without one is refused below.
    ASSERT_EQ(ZvPacketHandler::ZvCreateFullWebSyncJson(5, nullptr, &text), 0);
    EXPECT_EQ(text, "{\"error_code\":5,\"message\":\"\",\"result\":false}\n");
    EXPECT_EQ(ZvPacketHandler::ZvCreateFullWebSyncJson(0, nullptr, &text), 4);

    ZvWebToAgentPacketHeaderMessage relay;
    relay.tmp_store_uuid = "X";
    relay.tmp_store_type = 7;
    relay.response_timeout = 30;
    // JSON carried inside JSON as a string, so its quotes are escaped in the document and come
    // back plain when it is read.
    relay.json_data_string = "{\"q\":1}";
    ASSERT_EQ(ZvPacketHandler::ZvCreateWebToAgentPacketDataSection(relay, &text), 0);
    EXPECT_EQ(text, "{\"error_code\":0,\"json_data_string\":\"{\\\"q\\\":1}\",\"response_timeout\":30,"
                    "\"tmp_store_type\":7,\"tmp_store_uuid\":\"X\"}\n");

    // The data section reads back through the relay-header reader.
    TestFrame f = zvtest::NormalFrame(text);
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(f.Data(), f.Size()), 0);
    ZvWebToAgentPacketHeaderMessage back;
    ASSERT_EQ(view.ZvGetWebToAgentPacketHeader(&back), 0);
    EXPECT_EQ(back.tmp_store_uuid + "|" + std::to_string(back.tmp_store_type) + "|" +
                  std::to_string(back.response_timeout) + "|" + back.json_data_string,
              "X|7|30|{\"q\":1}");
    view.Destroy();
    // The type is given as text and still reads as a number. Two keys are missing, so the result
    // is 28.
    TestFrame partial = zvtest::NormalFrame("{\"tmp_store_uuid\":\"Y\",\"tmp_store_type\":\"3\"}");
    ASSERT_EQ(view.InitPointer(partial.Data(), partial.Size()), 0);
    EXPECT_EQ(view.ZvGetWebToAgentPacketHeader(&back), 28);
    // Fields read before the failure are already stored: the record held X and 7 from the round
    // trip and now holds Y and 3. After an error a caller has a partly overwritten record.
    EXPECT_EQ(back.tmp_store_uuid + std::to_string(back.tmp_store_type), "Y3");
    view.Destroy();
}

TEST(ZvPacketBuilders, WebToAgentReaders) {
    std::string out;
    // Starts with two items to show that the reader appends and does not clear the list.
    std::vector<std::string> list = {"one", "two"};
    const std::string data = R"({"a":["x","y"],"z":"z","n":null,"o":{"p":1}})";
    ASSERT_EQ(ZvPacketHandler::ZvGetWebToAgentArrayByKeyFromData(data, "a", &list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"one", "two", "x", "y"}));
    ASSERT_EQ(ZvPacketHandler::ZvGetWebToAgentArrayByKeyFromData(data, "z", &list), 0);
    // A plain string under the key is accepted but adds nothing, so the list stays at four. An
    // object or an absent key gives 28.
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(ZvPacketHandler::ZvGetWebToAgentArrayByKeyFromData(data, "o", &list), 28);
    EXPECT_EQ(ZvPacketHandler::ZvGetWebToAgentArrayByKeyFromData(data, "q", &list), 28);
    // A JSON null counts as present and reads as an empty string with success, unlike an absent
    // key.
    ASSERT_EQ(ZvPacketHandler::ZvGetWebToAgentValueByKeyFromData(data, "n", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ZvPacketHandler::ZvGetWebToAgentValueByKeyFromData(data, "o", &out), 28);
    EXPECT_EQ(ZvPacketHandler::ZvGetWebToAgentValueByKeyFromData("", "a", &out), 4);
    // Malformed text gives 25 and prints one line to stderr, captured here so that it can be
    // counted. Empty input is a bad argument (4) instead.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZvPacketHandler::ZvGetWebToAgentValueByKeyFromData("{oops", "a", &out), 25);
    EXPECT_EQ(zvtest::Lines(testing::internal::GetCapturedStderr()).size(), 1u);
}

TEST(ZvPacketBuilders, LogPacket) {
    const std::string data(100, 'd');
    Built built;
    EXPECT_EQ(ZvPacketHandler::ZvCreateLogPacket("src", "dst", 4, 6, 3, data.data(), 100, &built.data, &built.length),
              4);
    // A refused sub-kind (here 3) leaves the output pointer as it was.
    EXPECT_EQ(built.data, nullptr);
    ASSERT_EQ(ZvPacketHandler::ZvCreateLogPacket("src", "dst", 4, 8, 2, data.data(), 100, &built.data, &built.length),
              0);
    // 120 bytes of header plus 100 of data. The 8 passed in lands at 104, while the 6 at 100 is
    // set by the builder and is no parameter.
    TestFrame expected(220);
    expected.Lengths(false).Kind(4, 2).Text(16, 40, "src").Text(56, 40, "dst").I32(96, 4).I32(100, 6).I32(104, 8);
    expected.Bytes(120, data);
    EXPECT_EQ(zvtest::Hex(built.Str()), zvtest::Hex(expected.Str()));
    // The length at offset 4 leaves out the first 16 bytes: 220 - 16 = 204. The body length has
    // its own field at 108.
    EXPECT_EQ(ReadI32(built.Str(), 4), 204);
    EXPECT_EQ(ReadI32(built.Str(), 108), 100);
    for (int sub_kind : {0, 3}) {
        char* out = nullptr;
        int length = 0;
        EXPECT_EQ(ZvPacketHandler::ZvCreateLogPacket("s", "d", 4, 6, sub_kind, "x", 1, &out, &length), 4);
    }
    char* out = nullptr;
    int length = 0;
    // An empty source name and a body of zero bytes are both bad arguments.
    EXPECT_EQ(ZvPacketHandler::ZvCreateLogPacket("", "d", 4, 6, 1, "x", 1, &out, &length), 4);
    EXPECT_EQ(ZvPacketHandler::ZvCreateLogPacket("s", "d", 4, 6, 1, "x", 0, &out, &length), 4);
}

TEST(ZvPacketBuilders, RepliesAreAddressedBackToTheSender) {
    TestFrame request = Request("{\"q\":1}");
    ZvPacketHandler view;
    ASSERT_EQ(view.InitPointer(request.Data(), request.Size()), 0);

    Built response;
    ASSERT_EQ(view.ZvCreateResponsePacket("{\"r\":2}", 7, &response.data, &response.length), 0);
    TestFrame expected = zvtest::NormalFrame("{\"r\":2}");
    // The reply goes back along the same path: source and destination change places with their
    // types (V/5 to W/2), and so do the threads, S to T becoming T to S. The user and the other
    // numbers are carried over.
    expected.Text(16, 40, "V").Text(56, 40, "W").I32(96, 5).I32(100, 2).I32(104, 9);
    expected.Text(120, 40, "user").Text(160, 40, "T").Text(200, 40, "S");
    expected.I32(240, 11).I32(244, 12).I32(248, 13).I32(252, 1).I32(256, 15).I32(260, 16);
    EXPECT_EQ(zvtest::Hex(response.Str()), zvtest::Hex(expected.Str()));

    Built op_id;
    ASSERT_EQ(view.CreateOpIdPacket(42, &op_id.data, &op_id.length), 0);
    // The header takes 272 bytes and the body 15, counting its newline: 272 + 15 = 287. The id is
    // written as text, not as a number.
    EXPECT_EQ(op_id.length, 287);
    EXPECT_EQ(op_id.Str().substr(272), "{\"op_id\":\"42\"}\n");
    EXPECT_EQ(Field(op_id.Str(), 160, 40), "S");  // threads kept
    EXPECT_EQ(Field(op_id.Str(), 200, 40), "T");
    EXPECT_EQ(ReadI32(op_id.Str(), 268), 15);
    // 287 - 16 = 271, by the same rule as for the log packet.
    EXPECT_EQ(ReadI32(op_id.Str(), 4), 271);
    EXPECT_EQ(Field(op_id.Str(), 56, 40), "W");
    EXPECT_EQ(view.CreateOpIdPacket(0, &op_id.data, &op_id.length), 4);

    Built not_ready;
    ASSERT_EQ(view.CreateServerNotReadyPacket("me", 4, &not_ready.data, &not_ready.length), 0);
    // A header of 120 bytes and no body. The source is the name and type passed in, not the V of
    // the request; the request supplies the destination and the carried type.
    TestFrame ack(120);
    ack.Lengths(false).Kind(1, 2).Text(16, 40, "me").Text(56, 40, "W").I32(96, 4).I32(100, 2).I32(104, 9);
    EXPECT_EQ(zvtest::Hex(not_ready.Str()), zvtest::Hex(ack.Str()));

    Built success;
    ASSERT_EQ(view.CreateHandShakeSuccessPacket("me", 4, "proc", "server", &success.data, &success.length), 0);
    // Two more 40-byte names follow the 120-byte header, hence 200. The second kind number, 1 here
    // and 2 above, tells success from not ready.
    TestFrame ok(200);
    ok.Lengths(false).Kind(1, 1).Text(16, 40, "me").Text(56, 40, "W").I32(96, 4).I32(100, 2).I32(104, 9);
    ok.Text(120, 40, "proc").Text(160, 40, "server");
    EXPECT_EQ(zvtest::Hex(success.Str()), zvtest::Hex(ok.Str()));
    char* out = nullptr;
    int length = 0;
    EXPECT_EQ(view.CreateHandShakeSuccessPacket("me", 4, "proc", "", &out, &length), 4);
    EXPECT_EQ(view.ZvCreateResponsePacket(nullptr, 7, &out, &length), 4);
    view.Destroy();

    // Destroy detached the frame, so the view answers 2 again.
    EXPECT_EQ(view.ZvCreateResponsePacket("x", 1, &out, &length), 2);
    EXPECT_EQ(view.CreateServerNotReadyPacket("me", 4, &out, &length), 2);
    // 200 bytes hold the addresses but not the full 272-byte header. Builders that need the
    // threads and the user fail with 25; the not-ready builder manages with the first part and
    // succeeds.
    TestFrame short_frame(200);
    short_frame.Lengths(false);
    ASSERT_EQ(view.InitPointer(short_frame.Data(), short_frame.Size()), 0);
    EXPECT_EQ(view.ZvCreateResponsePacket("x", 1, &out, &length), 25);
    EXPECT_EQ(view.CreateOpIdPacket(1, &out, &length), 25);
    EXPECT_EQ(view.CreateServerNotReadyPacket("me", 4, &out, &length), 0);
    // The last call succeeded and this pointer is not held by a Built, so it has to be freed by
    // hand.
    free(out);
    view.Destroy();
}

TEST(ZvPacketBuilders, DeleteFilesRequest) {
    Built built;
    // The destination comes before the source in this argument list, the reverse of the log packet
    // builder. Swapping them would compile without complaint.
    ASSERT_EQ(ZvPacketHandler::ZvCreateRemoteDelteFilesPacket("dst", "src", "user", {"/a", "/b c"}, &built.data,
                                                              &built.length),
              0);
    // The trailing newline belongs to the body and counts in its length.
    const std::string body = "{\"delete_file_list\":[\"/a\",\"/b c\"]}\n";
    TestFrame expected = zvtest::NormalFrame(body);
    expected.Text(16, 40, "src").Text(56, 40, "dst").I32(96, 4).I32(100, 4).I32(104, 1000);
    expected.Text(120, 40, "user").I32(240, 1).I32(244, 1000).I32(252, 1).I32(256, 4).I32(260, 3);
    EXPECT_EQ(zvtest::Hex(built.Str()), zvtest::Hex(expected.Str()));
    char* out = nullptr;
    int length = 0;
    // An empty file list is refused, so no request without a target is sent; the same goes for an
    // empty source name.
    EXPECT_EQ(ZvPacketHandler::ZvCreateRemoteDelteFilesPacket("dst", "src", "user", {}, &out, &length), 4);
    EXPECT_EQ(ZvPacketHandler::ZvCreateRemoteDelteFilesPacket("dst", "", "user", {"/a"}, &out, &length), 4);
}

TEST(ZvPacketBuilders, WebToAgentRelay) {
    // The first two body keys name the final receiver, X of type 7. The header still names the
    // relay, V of type 5.
    TestFrame request = Request(R"({"tmp_store_uuid":"X","tmp_store_type":7,"response_timeout":30,"a":1})");
    request.I32(264, 0);
    Built relay;
    int timeout = 0;
    ASSERT_EQ(ZvPacketHandler::ZvPackWebToAgentFullTransmitPacket("mine", "", request.Data(), request.Size(),
                                                                  &relay.data, &relay.length, &timeout),
              0);
    // The time-out is handed to the caller and also stays in the forwarded body.
    EXPECT_EQ(timeout, 30);
    // The addresses trade places: X/7 moves from the body to the header as destination, and the
    // sender W/2 takes its place in the body. The receiver can thus tell whom the answer is for.
    const std::string body = "{\"a\":1,\"response_timeout\":30,\"tmp_store_type\":2,\"tmp_store_uuid\":\"W\"}\n";
    TestFrame expected = zvtest::NormalFrame(body);
    expected.Text(16, 40, "V").Text(56, 40, "X").I32(96, 5).I32(100, 7).I32(104, 9);
    // The threads do not come from the request: they are the first two arguments, here a name and
    // an empty string.
    expected.Text(120, 40, "user").Text(160, 40, "mine").Text(200, 40, "");
    expected.I32(240, 11).I32(244, 12).I32(248, 13).I32(252, 1).I32(256, 15).I32(260, 16);
    EXPECT_EQ(zvtest::Hex(relay.Str()), zvtest::Hex(expected.Str()));

    struct Case {
        const char* body;
        // Above zero, a bare frame of this many bytes is used; zero means that the body is wrapped
        // in a complete request.
        int size;
        int rc;
    };
    // 271 is one byte short of the full header, so it fails with 25, as does a body that is no
    // JSON object. A routing key of the wrong type gives 28, but leaving the routing keys out
    // altogether is accepted.
    const Case cases[] = {
        {"", 271, 25},
        {"not json", 0, 25},
        {"[1]", 0, 25},
        {R"({"tmp_store_type":"seven"})", 0, 28},
        {R"({"tmp_store_uuid":{"x":1}})", 0, 28},
        {R"({"a":1})", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TestFrame f = c.size > 0 ? TestFrame(c.size) : Request(c.body);
        char* out = nullptr;
        int length = 0;
        // Captured to keep parser messages out of the test output; the text is not compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZvPacketHandler::ZvPackWebToAgentFullTransmitPacket("t", "", f.Data(), f.Size(), &out, &length,
                                                                      &timeout),
                  c.rc);
        testing::internal::GetCapturedStderr();
        // Still null in the cases that fail, a real buffer in the last one.
        free(out);
    }
    char* out = nullptr;
    int length = 0;
    // A size of zero is a bad argument (4), not a frame that is too short (25).
    EXPECT_EQ(ZvPacketHandler::ZvPackWebToAgentFullTransmitPacket("t", "", request.Data(), 0, &out, &length,
                                                                  &timeout),
              4);
}

}  // namespace
