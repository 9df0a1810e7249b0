// Task-message readers: the reading conventions (numbers as text, required and optional keys,
// lists), the strategies they nest, and the export and backup-copy messages.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/zv_test_frame.h"
#include "zv_netframwork/zv_packet_handler.h"

namespace {

// A view over a normal packet carrying the JSON text; the frame lives as long as the view.
class BodyView {
public:
    // frame_ is built from the text first, and InitPointer then lends its bytes to view_ without
    // copying them. A failed init is recorded as a test failure, yet construction goes on.
    explicit BodyView(const std::string& json) : frame_(zvtest::NormalFrame(json)) {
        EXPECT_EQ(view_.InitPointer(frame_.Data(), frame_.Size()), 0);
    }
    ~BodyView() { view_.Destroy(); }
    const ZvPacketHandler& operator*() const { return view_; }
    const ZvPacketHandler* operator->() const { return &view_; }

private:
    // Has to stay declared ahead of view_: members are built in this order and destroyed in
    // reverse, so the bytes exist before the view points at them and outlast it.
    zvtest::TestFrame frame_;
    ZvPacketHandler view_;
};

// Bad text marks the test as failed and prints the text, but root is still returned and the caller
// carries on with it. The top level may be any JSON value: the tests below also pass in 5, null
// and [1].
Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text;
    return root;
}

// The empty indentation makes jsoncpp write one line with no blanks around colons, which the
// search for "module_type":"4" further down relies on.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Every scalar of the document turned into a JSON string, at every depth.
Json::Value NumbersAsStrings(const Json::Value& value) {
    // Objects and arrays are rebuilt from converted children, so value itself is left alone, and
    // keys and element order are kept.
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string& name : value.getMemberNames()) {
            out[name] = NumbersAsStrings(value[name]);
        }
        return out;
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& element : value) {
            out.append(NumbersAsStrings(element));
        }
        return out;
    }
    return value.isNumeric() ? Json::Value(value.asString()) : value;
}

// The closing brace is left off so that a user can add keys before it. CreateBackupBody appends a
// strategy_group_uuid and the brace, while the variant with a second time strategy appends the
// bare brace and so gets an element without a group. Passed to Parse as it stands, the text would
// fail.
const char kTime[] =
    R"({"strategy_type":1,"mode":2,"days":"1,3","start_time":"02:00","roll_flag":1,"roll_interval":30,)"
    R"("roll_end_time":"05:00","global_id":9)";
// A complete object, unlike kTime. Its speed_limited_value of 6000000000 is above 4294967295, the
// largest unsigned 32-bit number, so a reader that narrowed it would break the comparison with the
// expected text.
const char kSpeed[] =
    R"({"strategy_uuid":"sp-1","strategy_name":"night","strategy_group_uuid":"g","strategy_type":3,)"
    R"("start_time":"22:00","end_time":"06:00","days":"1-5","speed_limited_value":6000000000,"remark":"r",)"
    R"("extra_info":"e"})";

// The baseline that reads with result 0 and that the variants edit. auto_find_sr_flag is 2, which
// makes storage_uuid required. block_size differs between transport (4096) and storage (65536), so
// a mix-up of the two nested objects shows.
std::string CreateBackupBody() {
    return std::string(R"({"task_name":"daily","module_type":4,"task_type":1,"time_strategy_list":[)") + kTime +
           R"(,"strategy_group_uuid":"tg"}],"speed_limit_strategy_list":[)" + kSpeed +
           R"(],"reserved_strategy":{"strategy_type":2,"number":7,"auto_archive_flag":1},)"
           R"("transport_strategy":{"encrypt_flag":1,"compress_flag":2,"speed_limit_flag":1,"max_speed":100,)"
           R"("block_size":4096,"network_uuid":"net"},)"
           R"("storage_strategy":{"deduplication_flag":1,"block_size":65536,"compress_flag":1,"encrypt_flag":2},)"
           R"("auto_find_sr_flag":2,"storage_uuid":"st-1","thread_num":4,"backup_server_ip":"10.1.1.1",)"
           R"("transport_ip_segment":"10.1.1.0/24","gfs_strategy_item_list":[{"level1_type":1,"level2_type":2,)"
           R"("retention_num":3}]})";
}

// The fields of a create-backup record that the body above sets, as one text.
std::string Summary(const ZvCreateBackupTaskMessage& m) {
    // Fields are joined in a fixed order, and each nested record opens with its own letter: T, S,
    // R, X, G or F. List elements follow one another in list order, so a missing, extra or swapped
    // element changes the text just as a wrong value does.
    std::string s = m.task_name + "|" + std::to_string(m.module_type) + "|" + std::to_string(m.task_type);
    for (const ZvTimeStrategyMessage& t : m.time_strategy_list) {
        s += "|T" + std::to_string(t.strategy_type) + "," + std::to_string(t.mode) + "," + t.days + "," +
             t.start_time + "," + std::to_string(t.roll_flag) + "," + std::to_string(t.roll_interval) + "," +
             t.roll_end_time + "," + std::to_string(t.global_id) + "," + t.strategy_group_uuid;
    }
    for (const ZvTaskSpeedLimitStrategy& p : m.speed_limit_strategy_list) {
        s += "|S" + p.strategy_uuid + "," + p.strategy_name + "," + p.strategy_group_uuid + "," +
             std::to_string(p.strategy_type) + "," + p.start_time + "," + p.end_time + "," + p.days + "," +
             std::to_string(p.speed_limited_value) + "," + p.remark + "," + p.extra_info;
    }
    const ZvReservedStrategyMessage& r = m.reserved_strategy;
    s += "|R" + std::to_string(r.strategy_type) + "," + std::to_string(r.number) + "," +
         std::to_string(r.auto_archive_flag);
    const ZvTransportStrategyMessage& t = m.transport_strategy;
    s += "|X" + std::to_string(t.encrypt_flag) + "," + std::to_string(t.compress_flag) + "," +
         std::to_string(t.speed_limit_flag) + "," + std::to_string(t.max_speed) + "," +
         std::to_string(t.block_size) + "," + t.network_uuid;
    const ZvStorageStrategyMessage& g = m.storage_strategy;
    s += "|G" + std::to_string(g.deduplication_flag) + "," + std::to_string(g.block_size) + "," +
         std::to_string(g.compress_flag) + "," + std::to_string(g.encrypt_flag);
    s += "|" + std::to_string(m.auto_find_sr_flag) + "|" + m.storage_uuid + "|" + std::to_string(m.thread_num) +
         "|" + m.backup_server_ip + "|" + m.transport_ip_segment;
    for (const ZvTaskGFSStrategyMessage& f : m.gfs_strategy_item_list) {
        s += "|F" + std::to_string(f.level1_type) + "," + std::to_string(f.level2_type) + "," +
             std::to_string(f.retention_num);
    }
    return s;
}

TEST(ZvTaskMessages, CreateBackupReadsAllKeysAndNumbersMayBeStrings) {
    // Commas also occur inside values: in T1,2,1,3,02:00 the type is 1, the mode 2, the days text
    // is 1,3 and the start time 02:00. Both passes of the loop compare with this one text, which
    // is how number and text forms are shown to read alike.
    const std::string expected =
        "daily|4|1|T1,2,1,3,02:00,1,30,05:00,9,tg|Ssp-1,night,g,3,22:00,06:00,1-5,6000000000,r,e|R2,7,1"
        "|X1,2,1,100,4096,net|G1,65536,1,2|2|st-1|4|10.1.1.1|10.1.1.0/24|F1,2,3";
    const std::string numbers = CreateBackupBody();
    const std::string strings = Compact(NumbersAsStrings(Parse(numbers)));
    // Guards the second pass: if the conversion had left module_type a number, both passes would
    // read the same kind of body and the text form would go untested.
    ASSERT_NE(strings.find("\"module_type\":\"4\""), std::string::npos);
    for (const std::string& body : {numbers, strings}) {
        BodyView view(body);
        ZvCreateBackupTaskMessage record;
        ASSERT_EQ(view->ZvGetCreateBackupTaskMsg(&record), 0) << body;
        EXPECT_EQ(Summary(record), expected);
    }
}

// Create-backup bodies changed one key at a time.
TEST(ZvTaskMessages, CreateBackupVariants) {
    struct Case {
        // name labels failures, change edits the parsed baseline and rc is the expected answer.
        // check may be null; when set it runs for failing cases too, which lets it look at what a
        // reader had stored before it gave up.
        const char* name;
        std::function<void(Json::Value&)> change;
        int rc;
        std::function<void(const ZvCreateBackupTaskMessage&)> check;
    };
    // 28 stands for a required key that is absent or of the wrong kind, 4 for a storage_uuid that
    // is needed but missing or empty. A scalar where the time list belongs reads as an empty list,
    // while an object there, or an element that is no object, gives 28. A thread_num that is
    // absent or empty text keeps the record's value. In max_speed, -1 wraps to 4294967295, but the
    // text 5000000000 stops at 2147483647, the largest signed 32-bit number.
    const std::vector<Case> cases = {
        {"empty time list", [](Json::Value& b) { b["time_strategy_list"] = Json::Value(Json::arrayValue); }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_TRUE(m.time_strategy_list.empty()); }},
        {"no time list", [](Json::Value& b) { b.removeMember("time_strategy_list"); }, 28, nullptr},
        {"time list is an object", [](Json::Value& b) { b["time_strategy_list"] = Parse(R"({"a":1})"); }, 28,
         nullptr},
        {"time element is a number", [](Json::Value& b) { b["time_strategy_list"] = Parse("[5]"); }, 28, nullptr},
        {"time list is a scalar", [](Json::Value& b) { b["time_strategy_list"] = 3; }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_TRUE(m.time_strategy_list.empty()); }},
        {"second time strategy without group",
         [](Json::Value& b) { b["time_strategy_list"].append(Parse(std::string(kTime) + "}")); }, 0,
         [](const ZvCreateBackupTaskMessage& m) {
             ASSERT_EQ(m.time_strategy_list.size(), 2u);
             EXPECT_EQ(m.time_strategy_list[0].strategy_group_uuid, "tg");
             EXPECT_EQ(m.time_strategy_list[1].strategy_group_uuid, "");  // nothing carried over
         }},
        {"speed list is an object", [](Json::Value& b) { b["speed_limit_strategy_list"] = Parse(kSpeed); }, 0,
         [](const ZvCreateBackupTaskMessage& m) {
             // An object in place of this list is passed over with result 0, whereas the same
             // mistake in time_strategy_list gives 28.
             EXPECT_TRUE(m.speed_limit_strategy_list.empty());
             EXPECT_EQ(m.storage_uuid, "st-1");  // reading went on
         }},
        {"speed elements without uuid",
         [](Json::Value& b) {
             Json::Value s = Parse(kSpeed);
             s.removeMember("strategy_uuid");
             b["speed_limit_strategy_list"] = Json::Value(Json::arrayValue);
             b["speed_limit_strategy_list"].append(s);
             b["speed_limit_strategy_list"].append(s);
         },
         0,
         [](const ZvCreateBackupTaskMessage& m) {
             ASSERT_EQ(m.speed_limit_strategy_list.size(), 2u);
             // A UUID in its usual text form has 36 characters, 32 hex digits and 4 hyphens. An id
             // made once and reused for both elements would pass here and fail on the next line.
             EXPECT_EQ(m.speed_limit_strategy_list[0].strategy_uuid.size(), 36u);
             EXPECT_NE(m.speed_limit_strategy_list[0].strategy_uuid, m.speed_limit_strategy_list[1].strategy_uuid);
         }},
        {"second speed element without extra_info",
         [](Json::Value& b) {
             // Appended behind the baseline's complete element, so the first element is read and
             // stored before the second is refused. The result is 28 with one element left in the
             // list: a failed call does not roll the record back.
             Json::Value s = Parse(kSpeed);
             s.removeMember("extra_info");
             b["speed_limit_strategy_list"].append(s);
         },
         28, [](const ZvCreateBackupTaskMessage& m) { EXPECT_EQ(m.speed_limit_strategy_list.size(), 1u); }},
        {"auto choice without storage",
         [](Json::Value& b) {
             b["auto_find_sr_flag"] = 1;
             b.removeMember("storage_uuid");
         },
         0, nullptr},
        {"no auto choice and no storage", [](Json::Value& b) { b.removeMember("storage_uuid"); }, 4, nullptr},
        {"no auto choice and empty storage", [](Json::Value& b) { b["storage_uuid"] = ""; }, 4, nullptr},
        {"thread_num empty text", [](Json::Value& b) { b["thread_num"] = ""; }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_EQ(m.thread_num, 77); }},
        {"thread_num absent", [](Json::Value& b) { b.removeMember("thread_num"); }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_EQ(m.thread_num, 77); }},
        {"max_speed -1", [](Json::Value& b) { b["transport_strategy"]["max_speed"] = -1; }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_EQ(m.transport_strategy.max_speed, 4294967295u); }},
        {"max_speed beyond 32 bits", [](Json::Value& b) { b["transport_strategy"]["max_speed"] = "5000000000"; }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_EQ(m.transport_strategy.max_speed, 2147483647u); }},
        {"transport without encrypt_flag", [](Json::Value& b) { b["transport_strategy"].removeMember("encrypt_flag"); },
         28, nullptr},
        {"reserved strategy is text", [](Json::Value& b) { b["reserved_strategy"] = "x"; }, 28, nullptr},
        {"task_name is an object", [](Json::Value& b) { b["task_name"] = Parse("{}"); }, 28, nullptr},
        {"gfs items of any shape",
         [](Json::Value& b) { b["gfs_strategy_item_list"] = Parse(R"([{},7,{"retention_num":"5","level1_type":[1]}])"); },
         0,
         [](const ZvCreateBackupTaskMessage& m) {
             // None of the three items is refused. {} and 7 yield records whose checked fields are
             // 0, and in the third the text 5 becomes the number 5 while the array given for
             // level1_type reads as 0.
             ASSERT_EQ(m.gfs_strategy_item_list.size(), 3u);
             EXPECT_EQ(m.gfs_strategy_item_list[0].retention_num, 0);
             EXPECT_EQ(m.gfs_strategy_item_list[1].level1_type, 0);
             EXPECT_EQ(m.gfs_strategy_item_list[2].retention_num, 5);
             EXPECT_EQ(m.gfs_strategy_item_list[2].level1_type, 0);
         }},
        {"gfs list is an object", [](Json::Value& b) { b["gfs_strategy_item_list"] = Parse("{}"); }, 0,
         [](const ZvCreateBackupTaskMessage& m) { EXPECT_TRUE(m.gfs_strategy_item_list.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value body = Parse(CreateBackupBody());
        c.change(body);
        BodyView view(Compact(body));
        ZvCreateBackupTaskMessage record;
        // A value the bodies do not contain. It tells a reader that leaves thread_num alone (77
        // stays, as for the absent and the empty-text case) from one that writes 0; the baseline
        // itself would put 4 here.
        record.thread_num = 77;
        EXPECT_EQ(view->ZvGetCreateBackupTaskMsg(&record), c.rc);
        if (c.check) {
            c.check(record);
        }
    }
}

// The password is replaced when encrypt_flag is 1, password_auto_flag is not 1 and password is
// non-empty text. An absent password_auto_flag counts like 2. The last four rows of the table each
// break one condition: the record then keeps its held value and the call still answers 0.
TEST(ZvTaskMessages, StoragePasswordIsDecodedOnlyWhenEncrypted) {
    struct Case {
        const char* fields;
        const char* expected;
    };
    // "c2VjcmV0LXB3" is "secret-pw".
    const Case cases[] = {
        {R"("encrypt_flag":1,"password_auto_flag":2,"password":"c2VjcmV0LXB3")", "secret-pw"},
        {R"("encrypt_flag":1,"password":"c2VjcmV0LXB3")", "secret-pw"},
        {R"("encrypt_flag":2,"password_auto_flag":2,"password":"c2VjcmV0LXB3")", "previous"},
        {R"("encrypt_flag":1,"password_auto_flag":1,"password":"c2VjcmV0LXB3")", "previous"},
        {R"("encrypt_flag":1,"password_auto_flag":2,"password":"")", "previous"},
        {R"("encrypt_flag":1,"password_auto_flag":2,"password":["c2VjcmV0LXB3"])", "previous"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        Json::Value object = Parse(std::string("{") + c.fields + R"(,"compress_flag":1,"deduplication_flag":2,)" +
                                   R"("block_size":"4096","strategy_group_uuid":"sg"})");
        ZvStorageStrategyMessage record;
        record.password = "previous";
        // Both streams are captured around the call because the decoded password must not show up
        // in either. gtest permits one capture per stream at a time, so both have to be collected
        // before the loop comes round again.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZvPacketHandler::ZvGetStorageStrategyInJsonObj(object, &record), 0);
        std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(record.password, c.expected);
        EXPECT_EQ(printed.find("secret"), std::string::npos);
        EXPECT_EQ(record.block_size, 4096);
        EXPECT_EQ(record.strategy_group_uuid, "sg");
    }
    ZvStorageStrategyMessage record;
    EXPECT_EQ(ZvPacketHandler::ZvGetStorageStrategyInJsonObj(Parse(R"({"encrypt_flag":1})"), &record), 28);
    // The empty object would earn 28, so the 4 shows that the record pointer is checked before the
    // keys.
    EXPECT_EQ(ZvPacketHandler::ZvGetStorageStrategyInJsonObj(Parse("{}"), nullptr), 4);
}

TEST(ZvTaskMessages, StrategyReadersOnObjectsOfAnyKind) {
    std::string out;
    EXPECT_EQ(ZvPacketHandler::GetJsonValueByKeyInObj(Parse(R"({"k":2})"), "k", &out), 0);
    EXPECT_EQ(out, "2");
    EXPECT_EQ(ZvPacketHandler::GetJsonValueByKeyInObj(Parse(R"({"k":2})"), "k", nullptr), 4);
    // Each text lacks what the readers need in its own way: an array, a number, null, an object
    // without the key, and a key holding an array or an object. jsoncpp raises an error when a
    // member is looked up by name in an array or a number, so the readers must check the kind
    // before they look.
    for (const char* text : {"[1]", "5", "null", R"({"j":1})", R"({"k":[1]})", R"({"k":{}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ZvPacketHandler::GetJsonValueByKeyInObj(Parse(text), "k", &out), 28);
        ZvTimeStrategyMessage time;
        EXPECT_EQ(ZvPacketHandler::ZvGetTimeStrategyMsgInJsonObj(Parse(text), &time), 28);
        ZvReservedStrategyMessage reserved;
        EXPECT_EQ(ZvPacketHandler::ZvGetReservedStrategyInJsonObj(Parse(text), &reserved), 28);
        BackupCopyRealStorageInfo info;
        EXPECT_EQ(ZvPacketHandler::ZvGetBackupCopyRealStorageInfoInJsonObj(Parse(text), &info), 28);
    }
    ZvTimeStrategyMessage time;
    EXPECT_EQ(time.roll_flag, 2);
    EXPECT_EQ(ZvPacketHandler::ZvGetTimeStrategyMsgInJsonObj(Parse("{}"), nullptr), 4);
    EXPECT_EQ(ZvPacketHandler::ZvGetSpeedLimitStrategyInJsonObj(Parse("{}"), nullptr), 4);
}

TEST(ZvTaskMessages, StartAndSmallMessages) {
    {
        BodyView view(R"({"task_uuid":"t1","backup_mode":"2","auto_start_flag":1})");
        ZvStartBackupTaskMessage record;
        // Seeded to show the difference from thread_num: an absent time_strategy_id overwrites the
        // held 9 with 0, where an absent thread_num leaves the record as it was.
        record.time_strategy_id = 9;
        ASSERT_EQ(view->ZvGetStartBackupTaskMsg(&record), 0);
        EXPECT_EQ(record.task_uuid, "t1");
        EXPECT_EQ(record.backup_mode, 2);
        EXPECT_EQ(record.time_strategy_id, 0);  // absent reads as 0
    }
    {
        BodyView view(R"({"task_uuid":"t1","auto_start_flag":2,"time_strategy_id":[1]})");
        ZvStartRecoveryTaskMessage record;
        record.recovery_mode = 5;
        record.time_strategy_id = 6;
        ASSERT_EQ(view->ZvGetStartRecoveryTaskMsg(&record), 0);
        EXPECT_EQ(record.recovery_mode, 0);
        EXPECT_EQ(record.time_strategy_id, 0);
        EXPECT_EQ(record.auto_start_flag, 2);
        ZvStartBackupTaskMessage backup;
        EXPECT_EQ(view->ZvGetStartBackupTaskMsg(&backup), 28);  // backup_mode is required
    }
    {
        BodyView view(R"({"task_uuid":"t2","time_strategy_id":3,"auto_start_flag":1})");
        ZvStartBackupCopyTaskMessage copy;
        ASSERT_EQ(view->ZvGetStartBackupCopyTaskMsg(&copy), 0);
        EXPECT_EQ(copy.time_strategy_id, 3);
        ZvPauseBackupCopyTaskMessage pause;
        ASSERT_EQ(view->ZvGetPauseBackupCopyTaskMsg(&pause), 0);
        EXPECT_EQ(pause.task_uuid, "t2");
        ZvContinueBackupCopyFetchTaskMessage resume;
        ASSERT_EQ(view->ZvGetContinueBackupCopyFetchTaskMsg(&resume), 0);
        EXPECT_EQ(resume.task_uuid, "t2");
    }
    {
        BodyView view(R"({"task_uuid":"t2","auto_start_flag":1})");
        ZvStartBackupCopyTaskMessage copy;
        EXPECT_EQ(view->ZvGetStartBackupCopyTaskMsg(&copy), 28);  // required here
    }
    {
        BodyView view(R"({"task_uuid_list":["a","b"],"id_list":[3,"4"]})");
        ZvDeleteTaskMessage del;
        // The values from the packet go behind what the record already holds, so a caller that
        // reuses a record has to clear the list first if it wants just the packet's values.
        del.task_uuid_list = {"held"};
        ASSERT_EQ(view->ZvGetDeleteTaskMsg(&del), 0);
        EXPECT_EQ(del.task_uuid_list, (std::vector<std::string>{"held", "a", "b"}));
        ZvDeleteHistoryTaskMessage history;
        EXPECT_EQ(view->ZvGetDeleteHistoryTaskMsg(&history), 28);  // "4" is no integer to the library
        // The 3 was appended before "4" stopped the call, so a 28 can leave a partly filled list
        // behind. Elements of this number list must be JSON integers, although single number
        // fields accept text.
        EXPECT_EQ(history.id_list, std::vector<int32_t>{3});
        ZvDeleteBackupExportTaskMessage export_del;
        ASSERT_EQ(view->ZvGetDeleteBackupExportTaskMsg(&export_del), 0);
        EXPECT_EQ(export_del.task_uuid_list.size(), 2u);
    }
    {
        BodyView view(R"({"task_name":"e","module_type":1,"task_type":"2","storage_uuid":"s","node_uuid":"n"})");
        ZvCreateBackupExportTaskMessage record;
        ASSERT_EQ(view->ZvGetCreateBackupExportTaskMsg(&record), 0);
        EXPECT_EQ(record.task_type, 2);
        EXPECT_EQ(record.node_uuid, "n");
    }
}

// The two sizes are 2 to the power 43 and 42, beyond 32 bits, with one written as a number and the
// other as text. The transport object has no block_size or network_uuid and still reads with
// result 0, so those two keys are optional. speed_limit_strategy_list is left out, which the fetch
// checks at the end of the test depend on.
const char kCopyBody[] =
    R"({"task_uuid":"cu","task_name":"copy","module_type":1,"task_type":5,"time_strategy_list":[],)"
    R"("reserved_strategy":{"strategy_type":1,"number":3,"auto_archive_flag":2},)"
    R"("transport_strategy":{"encrypt_flag":2,"compress_flag":2,"speed_limit_flag":2,"max_speed":0},)"
    R"("target_repository_uuid":"repo","node_uuid":"node","target_storage_type":2,)"
    R"("real_storage_info":{"real_storage_uuid":"rs","real_storage_name":"big","real_storage_type":3,)"
    R"("real_storage_total_size":8796093022208,"real_storage_free_size":"4398046511104"},)"
    R"("strategy_group_uuid":"sg"})";

TEST(ZvTaskMessages, BackupCopyMessages) {
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> change;
        int rc;
        std::function<void(const ZvCreateBackupCopyTaskMessage&)> check;
        const char* printed;
    };
    // The reserved strategy may be absent as a whole, which gives result 0, a false flag and a
    // printed line. Once it is present its own keys are required: without number the answer is 28,
    // and the flag is already true although the nested reading failed.
    const std::vector<Case> cases = {
        {"whole", [](Json::Value&) {}, 0,
         [](const ZvCreateBackupCopyTaskMessage& m) {
             EXPECT_TRUE(m.reserved_strategy_flag);
             EXPECT_EQ(m.reserved_strategy.number, 3);
             EXPECT_EQ(m.real_storage_info.real_storage_total_size, 8796093022208ull);
             EXPECT_EQ(m.real_storage_info.real_storage_free_size, 4398046511104ull);
             EXPECT_EQ(m.real_storage_info.real_storage_name, "big");
             EXPECT_EQ(m.target_storage_type, 2);
             EXPECT_EQ(m.strategy_group_uuid, "sg");
         },
         ""},
        {"no reserved strategy", [](Json::Value& b) { b.removeMember("reserved_strategy"); }, 0,
         [](const ZvCreateBackupCopyTaskMessage& m) {
             EXPECT_FALSE(m.reserved_strategy_flag);
             EXPECT_EQ(m.reserved_strategy.number, 42);  // untouched
         },
         "no reserved strategy\n"},
        {"reserved strategy without number", [](Json::Value& b) { b["reserved_strategy"].removeMember("number"); }, 28,
         [](const ZvCreateBackupCopyTaskMessage& m) { EXPECT_TRUE(m.reserved_strategy_flag); }, ""},
        {"real storage without free size",
         [](Json::Value& b) { b["real_storage_info"].removeMember("real_storage_free_size"); }, 28,
         [](const ZvCreateBackupCopyTaskMessage& m) {
             // What was read ahead of the missing key stays in the record and the missing size is
             // 0, so after a 28 the nested record is partly filled.
             EXPECT_EQ(m.real_storage_info.real_storage_uuid, "rs");
             EXPECT_EQ(m.real_storage_info.real_storage_total_size, 8796093022208ull);
             EXPECT_EQ(m.real_storage_info.real_storage_free_size, 0u);
         },
         ""},
        {"no real storage", [](Json::Value& b) { b.removeMember("real_storage_info"); }, 28, nullptr, ""},
        {"no node", [](Json::Value& b) { b.removeMember("node_uuid"); }, 28, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value body = Parse(kCopyBody);
        c.change(body);
        BodyView view(Compact(body));
        ZvCreateBackupCopyTaskMessage record;
        // The body holds 3, so 42 survives just when the reader leaves the nested record alone.
        record.reserved_strategy.number = 42;
        testing::internal::CaptureStdout();
        EXPECT_EQ(view->ZvGetCreateBackupCopyTaskMsg(&record), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        if (c.check) {
            c.check(record);
        }
        // The modify reader gets the same body and must give the same result code; its record and
        // its output are not compared.
        ZvModifyBackupCopyTaskMessage modify;
        testing::internal::CaptureStdout();
        EXPECT_EQ(view->ZvGetModifyBackupCopyTaskMsg(&modify), c.rc);
        testing::internal::GetCapturedStdout();
    }

    BodyView fetch(kCopyBody);
    ZvModifyBackupCopyFetchTaskMessage modify_fetch;
    modify_fetch.speed_limit_strategy_list.resize(1);
    ASSERT_EQ(fetch->ZvGetModifyBackupCopyFetchTaskMsg(&modify_fetch), 0);
    EXPECT_EQ(modify_fetch.speed_limit_strategy_list.size(), 1u);  // absent list untouched
    EXPECT_EQ(modify_fetch.target_repository_uuid, "repo");
    ZvCreateBackupCopyFetchTaskMessage create_fetch;
    ASSERT_EQ(fetch->ZvGetCreateBackupCopyFetchTaskMsg(&create_fetch), 0);
    EXPECT_EQ(create_fetch.strategy_group_uuid, "sg");
    EXPECT_EQ(create_fetch.task_type, 5);
}

// Every message reader answers 2 without a packet, before it looks at its record, and 4 for a
// missing record.
TEST(ZvTaskMessages, ReadersWithoutPacketOrRecord) {
    typedef std::function<int(const ZvPacketHandler&, bool)> Reader;
// Wraps one member function and its record type in a lambda with a common signature, which lets
// readers with unrelated record types sit in one vector. The record is a local of the lambda, so
// calls share nothing.
#define ZV_READER(method, type) \
    [](const ZvPacketHandler& v, bool with) { type r; return v.method(with ? &r : nullptr); }
    const std::vector<Reader> readers = {
        ZV_READER(ZvGetCreateBackupTaskMsg, ZvCreateBackupTaskMessage),
        ZV_READER(ZvGetStartBackupTaskMsg, ZvStartBackupTaskMessage),
        ZV_READER(ZvGetCreateRecoveryTaskMsg, ZvCreateRecoveryTaskMessage),
        ZV_READER(ZvGetStartRecoveryTaskMsg, ZvStartRecoveryTaskMessage),
        ZV_READER(ZvGetStopTaskMsg, ZvStopTaskMessage),
        ZV_READER(ZvGetDeleteTaskMsg, ZvDeleteTaskMessage),
        ZV_READER(ZvGetDeleteHistoryTaskMsg, ZvDeleteHistoryTaskMessage),
        ZV_READER(ZvGetStartTaskTimeStrategyMsg, ZvStartTaskTimeStrategyMessage),
        ZV_READER(ZvGetCreateBackupExportTaskMsg, ZvCreateBackupExportTaskMessage),
        ZV_READER(ZvGetStartBackupExportTaskMsg, ZvStartBackupExportTaskMessage),
        ZV_READER(ZvGetStopBackupExportTaskMsg, ZvStopBackupExportTaskMessage),
        ZV_READER(ZvGetDeleteBackupExportTaskMsg, ZvDeleteBackupExportTaskMessage),
        ZV_READER(ZvGetCreateBackupCopyTaskMsg, ZvCreateBackupCopyTaskMessage),
        ZV_READER(ZvGetCreateBackupCopyFetchTaskMsg, ZvCreateBackupCopyFetchTaskMessage),
        ZV_READER(ZvGetStartBackupCopyTaskMsg, ZvStartBackupCopyTaskMessage),
        ZV_READER(ZvGetStartBackupCopyFetchTaskMsg, ZvStartBackupCopyFetchTaskMessage),
        ZV_READER(ZvGetModifyBackupCopyTaskMsg, ZvModifyBackupCopyTaskMessage),
        ZV_READER(ZvGetModifyBackupCopyFetchTaskMsg, ZvModifyBackupCopyFetchTaskMessage),
        ZV_READER(ZvGetPauseBackupCopyTaskMsg, ZvPauseBackupCopyTaskMessage),
        ZV_READER(ZvGetPauseBackupCopyFetchTaskMsg, ZvPauseBackupCopyFetchTaskMessage),
        ZV_READER(ZvGetContinueBackupCopyTaskMsg, ZvContinueBackupCopyTaskMessage),
        ZV_READER(ZvGetContinueBackupCopyFetchTaskMsg, ZvContinueBackupCopyFetchTaskMessage),
        ZV_READER(ZvGetDeleteBackupTimePointMsg, ZvDeleteBackupTimepointMessage),
        ZV_READER(ZvGetMarkBackupTimepointMsg, ZvMarkBackupTimepointMessage),
        ZV_READER(ZvGetUnmarkBackupTimepointMsg, ZvUnmarkBackupTimepointMessage),
        ZV_READER(ZvGetCommentBackupTimepointMsg, ZvCommentBackupTimepointMessage),
        ZV_READER(ZvGetDeleteTaskLogMsg, ZvDeleteTaskLogMessage),
        ZV_READER(ZvGetDeleteSystemLogMsg, ZvDeleteSystemLogMessage),
        ZV_READER(ZvGetDeleteTaskAlarmMsg, ZvDeleteTaskAlarmMessage),
        ZV_READER(ZvGetDeleteSystemAlarmMsg, ZvDeleteSystemAlarmMessage),
        ZV_READER(ZvGetSystemLogMsg, ZvSystemLogMessage),
        ZV_READER(ZvGetTaskLogMsg, ZvTaskLogMessage),
    };
#undef ZV_READER
    ZvPacketHandler empty;
    BodyView full(kCopyBody);
    for (size_t i = 0; i < readers.size(); ++i) {
        // A failure names the reader by its place in the list, counted from 0: index 6 is
        // ZvGetDeleteHistoryTaskMsg.
        SCOPED_TRACE(i);
        // Both faults are present here, no packet and no record, and 2 has to win over 4.
        EXPECT_EQ(readers[i](empty, false), 2);
        // This body has no backup_mode, for which ZvGetStartBackupTaskMsg would answer 28; the 4
        // shows that the null record is noticed before that key is missed.
        EXPECT_EQ(readers[i](*full, false), 4);
    }
}

}  // namespace
