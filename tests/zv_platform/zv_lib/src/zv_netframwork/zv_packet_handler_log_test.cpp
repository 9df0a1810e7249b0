// Log-packet readers (body at 120) and the timepoint, deletion and GFS-operation readers.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "support/zv_test_frame.h"
#include "support/zv_test_log.h"
#include "support/zv_test_text.h"
#include "zv_netframwork/zv_packet_handler.h"

namespace {

// The folder is set up at the first call and shared from then on. A test that reads the log must
// call this before the code that writes to it.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("packetlogtest");
    return log;
}

// Holds a frame together with a handler attached to it, so a test can build the frame as a
// temporary and still read it later.
class FrameView {
public:
    // Attaches to the member copy, not to the parameter, which may be a temporary that is gone
    // after this statement.
    explicit FrameView(const zvtest::TestFrame& frame) : frame_(frame) {
        EXPECT_EQ(view_.InitPointer(frame_.Data(), frame_.Size()), 0);
    }
    ~FrameView() { view_.Destroy(); }
    // Gives out a const pointer, so tests can reach the const readers but cannot attach another
    // frame or destroy the view.
    const ZvPacketHandler* operator->() const { return &view_; }

private:
    // Declared before the handler, so it is constructed first and destroyed last: the bytes
    // outlive the handler that points at them.
    zvtest::TestFrame frame_;
    ZvPacketHandler view_;
};

const char kSystemLog[] =
    R"({"op_user_uuid":"u1","agent_uuid":"a1","error_code":"17","op_time":"2026-01-02 03:04:05",)"
    R"("description_key":"key.done","description_param":["a","b"],"log_level":3,"write_to_notice_flag":1})";

TEST(ZvLogMessages, SystemLogRecord) {
    FrameView view(zvtest::LogFrame(kSystemLog));
    ZvSystemLogMessage record;
    ASSERT_EQ(view->ZvGetSystemLogMsg(&record), 0);
    EXPECT_EQ(record.op_user_uuid, "u1");
    EXPECT_EQ(record.agent_uuid, "a1");
    // Sent as the text "17" and converted, so a number may arrive in either form.
    EXPECT_EQ(record.error_code, 17);
    EXPECT_EQ(record.op_time, "2026-01-02 03:04:05");
    EXPECT_EQ(record.description_key, "key.done");
    // Not unpacked into a list: the array is written back as JSON text, including the writer's
    // newline.
    EXPECT_EQ(record.description_param, "[\"a\",\"b\"]\n");
    EXPECT_EQ(record.log_level, 3);
    EXPECT_EQ(record.write_to_notice_flag, 1);
    // The body has no such key, so the record keeps its initial value.
    EXPECT_EQ(record.id, -1);

    struct Case {
        const char* remove;
        int rc;
    };
    // Two keys may be missing; the other four tried here give 28. One key is removed per case, so
    // a wrong code points at that key.
    const Case cases[] = {{"agent_uuid", 0}, {"write_to_notice_flag", 0}, {"op_user_uuid", 28},
                          {"error_code", 28}, {"description_param", 28}, {"log_level", 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remove);
        Json::Value body;
        Json::Reader().parse(kSystemLog, body);
        body.removeMember(c.remove);
        FrameView changed(zvtest::LogFrame(Json::FastWriter().write(body)));
        ZvSystemLogMessage fresh;
        // A marker value: if agent_uuid is absent it must survive, not be cleared.
        fresh.agent_uuid = "kept";
        EXPECT_EQ(changed->ZvGetSystemLogMsg(&fresh), c.rc);
        if (c.rc == 0) {
            // With the key removed the flag reads 2; otherwise it is the 1 from the body.
            EXPECT_EQ(fresh.write_to_notice_flag, std::string(c.remove) == "write_to_notice_flag" ? 2 : 1);
            EXPECT_EQ(fresh.agent_uuid, std::string(c.remove) == "agent_uuid" ? "kept" : "a1");
        }
    }
}

TEST(ZvLogMessages, TaskLogKeysAreAllOptional) {
    FrameView view(zvtest::LogFrame(
        R"({"task_uuid":"t","task_name":"n","task_type":2,"op_user_uuid":"u","module_type":"3","submodule_type":4,)"
        R"("error_code":5,"op_time":"ot","description_key":"dk","description_param":{"x":[1]},"log_level":1,)"
        R"("running_flag":1,"write_to_notice_flag":2,"local_task_log_path":"/p","node_uuid":"nd",)"
        R"("storage_uuid":"st","history_uuid":"h","search_key":"ignored"})"));
    ZvTaskLogMessage record;
    ASSERT_EQ(view->ZvGetTaskLogMsg(&record), 0);
    // Joined into one string so that a single comparison covers nine fields; two values swapped
    // between fields would change the order.
    EXPECT_EQ(record.task_uuid + record.task_name + record.op_user_uuid + record.op_time + record.description_key +
                  record.local_task_log_path + record.node_uuid + record.storage_uuid + record.history_uuid,
              "tnuotdk/pndsth");
    EXPECT_EQ(record.description_param, "{\"x\":[1]}\n");
    EXPECT_EQ(record.module_type, 3);
    // 4 + 5 + 1 + 1 = 11.
    EXPECT_EQ(record.submodule_type + record.error_code + record.log_level + record.running_flag, 11);
    // This key is in the body but the reader leaves it alone.
    EXPECT_EQ(record.search_key, "");

    FrameView partial(zvtest::LogFrame(R"({"task_name":"only"})"));
    ZvTaskLogMessage kept;
    // Missing keys leave earlier contents in place, so a reused record can mix old and new values.
    kept.task_uuid = "before";
    ASSERT_EQ(partial->ZvGetTaskLogMsg(&kept), 0);
    EXPECT_EQ(kept.task_uuid, "before");
    EXPECT_EQ(kept.task_name, "only");
}

TEST(ZvLogMessages, ShortAndNonJsonLogPackets) {
    // A header with no body after it. Readers with required keys report 25, while the task reader
    // succeeds and changes nothing, since it has no required keys.
    zvtest::TestFrame bare(120);
    bare.Lengths(false).Kind(4, 2);
    FrameView view(bare);
    std::string text;
    Json::Value value;
    EXPECT_EQ(view->ZvGetLogJsonValueByKey("k", &text), 25);
    EXPECT_EQ(view->ZvGetLogJsonArrayByKey("k", &value), 25);
    ZvSystemLogMessage system;
    EXPECT_EQ(view->ZvGetSystemLogMsg(&system), 25);
    ZvTaskLogMessage task;
    task.task_uuid = "untouched";
    EXPECT_EQ(view->ZvGetTaskLogMsg(&task), 0);
    EXPECT_EQ(task.task_uuid, "untouched");

    FrameView junk(zvtest::LogFrame("<<not json>>"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(junk->ZvGetTaskLogMsg(&task), 0);
    std::vector<std::string> lines = zvtest::Lines(testing::internal::GetCapturedStderr());
    // The body is parsed anew for every key, so one bad packet costs 17 messages.
    EXPECT_EQ(lines.size(), 17u);  // one for each key
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines.at(0).rfind("handle a non-json packet in src/zv_netframwork/zv_packet_handler:", 0), 0u);

    // Comments are allowed; the body ends at its first zero byte; arrays are refused as text.
    FrameView commented(zvtest::LogFrame(std::string("/* c */ {\"k\":[1],\"s\":\"v\"}\0tail", 30)));
    // The explicit length of 30 covers 25 bytes of text, the zero byte and "tail". Without it the
    // string would end at the zero and the cut would not be tested.
    EXPECT_EQ(commented->ZvGetLogJsonValueByKey("s", &text), 0);
    EXPECT_EQ(text, "v");
    EXPECT_EQ(commented->ZvGetLogJsonValueByKey("k", &text), 28);
    EXPECT_EQ(commented->ZvGetLogJsonArrayByKey("k", &value), 0);
    EXPECT_EQ(commented->ZvGetLogJsonArrayByKey("", &value), 4);
    FrameView array(zvtest::LogFrame("[1]"));
    // The body is valid JSON, but an array at the top has no keys, so the lookup gives 28.
    EXPECT_EQ(array->ZvGetLogJsonArrayByKey("k", &value), 28);
}

TEST(ZvLogMessages, TimepointAndDeletionMessages) {
    FrameView view(zvtest::NormalFrame(
        R"({"timepoint_uuids":["p1","p2"],"timepoint_uuid":"p9","remarks":"kept weekly","id_list":[4,5]})"));
    ZvDeleteBackupTimepointMessage del;
    ASSERT_EQ(view->ZvGetDeleteBackupTimePointMsg(&del), 0);
    ZvMarkBackupTimepointMessage mark;
    // Filled beforehand to show that new uuids are appended after the existing ones.
    mark.timepoint_uuids = {"p0"};
    ASSERT_EQ(view->ZvGetMarkBackupTimepointMsg(&mark), 0);
    EXPECT_EQ(mark.timepoint_uuids, (std::vector<std::string>{"p0", "p1", "p2"}));
    ZvCommentBackupTimepointMessage comment;
    ASSERT_EQ(view->ZvGetCommentBackupTimepointMsg(&comment), 0);
    EXPECT_EQ(comment.timepoint_uuid + "|" + comment.remarks, "p9|kept weekly");
    ZvDeleteSystemAlarmMessage alarms;
    ASSERT_EQ(view->ZvGetDeleteSystemAlarmMsg(&alarms), 0);
    EXPECT_EQ(alarms.id_list, (std::vector<int32_t>{4, 5}));

    FrameView lacking(zvtest::NormalFrame(R"({"timepoint_uuid":"p9"})"));
    EXPECT_EQ(lacking->ZvGetCommentBackupTimepointMsg(&comment), 28);
    // Unmarking fills the same record type as marking, and deleting task logs the same one as
    // deleting alarms. Each fails with 28 when its list is missing.
    EXPECT_EQ(lacking->ZvGetUnmarkBackupTimepointMsg(&mark), 28);
    EXPECT_EQ(lacking->ZvGetDeleteTaskLogMsg(&alarms), 28);
}

TEST(ZvLogMessages, GfsOperationItems) {
    Log();
    FrameView view(zvtest::NormalFrame(
        R"({"timepoint_uuid":"tp","item_list":[{"level1_type":1,"flag":"2"},{"level1_type":3}]})"));
    ZvTimepointGFSOpMessage record;
    // The second item has no flag, so the whole read fails, yet the uuid and the first item stay
    // in the record. The half-read item is not added.
    EXPECT_EQ(view->ZvGetTimepointGFSOpMessage(&record), 28);
    EXPECT_EQ(record.timepoint_uuid, "tp");
    ASSERT_EQ(record.item_list.size(), 1u);
    EXPECT_EQ(record.item_list[0].level1_type, 1);
    EXPECT_EQ(record.item_list[0].flag, 2);
    std::string logged = Log().Text();
    // One failure leaves exactly one log line, which names the missing key and the reader.
    EXPECT_EQ(zvtest::Lines(logged).size(), 1u) << logged;
    EXPECT_NE(logged.find("failed to get the value by key, key: flag"), std::string::npos) << logged;
    EXPECT_NE(logged.find("ZvGetTimepointGFSOpMessage"), std::string::npos);

    // A flag of 0 is a proper value and must not be taken for a missing one.
    FrameView whole(zvtest::NormalFrame(R"({"timepoint_uuid":"tp","item_list":[{"level1_type":1,"flag":0}]})"));
    ZvTimepointGFSOpMessage complete;
    ASSERT_EQ(whole->ZvGetTimepointGFSOpMessage(&complete), 0);
    EXPECT_EQ(complete.item_list.size(), 1u);

    ZvPacketHandler empty;
    EXPECT_EQ(empty.ZvGetTimepointGFSOpMessage(nullptr), 4);  // the record is checked first
    EXPECT_EQ(empty.ZvGetTimepointGFSOpMessage(&complete), 2);
    // An object where the list should be is refused, even though it is empty.
    FrameView object_list(zvtest::NormalFrame(R"({"timepoint_uuid":"tp","item_list":{}})"));
    EXPECT_EQ(object_list->ZvGetTimepointGFSOpMessage(&complete), 28);
}

}  // namespace
