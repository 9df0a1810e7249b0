// Work threads, their registry and the reaper.
#include "zv_work/zv_work_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/zv_test_support.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace {

// Outcome of one TestThread, kept outside it so a test can still read the counts after the thread
// object is deleted. The fields are atomic because the thread, the reaper and the test touch them
// concurrently.
struct Record {
    std::atomic<int> destroyed{0};
    std::atomic<int> deleted{0};
    std::atomic<bool> run_finished{false};
    std::atomic<bool> deleted_before_run_end{false};
    std::string log_dir;  // when set, the destructor looks for its own exit line there
    std::atomic<bool> exit_logged_before_delete{false};
};

// A work thread that sleeps for run_ms and records its life in a Record. With init false it stays
// as constructed: no uuid, and the destroy flag already set.
class TestThread : public ZvWorkThread {
public:
    TestThread(Record* record, int run_ms, bool init) : record_(record), run_ms_(run_ms) {
        if (init) {
            InitWorkThread(&g_work_thread_manager);
        }
    }
    ~TestThread() override {
        // Catches a delete that did not wait for Run: the flag is set near the end of Run, so a
        // destructor that finds it false came too early.
        if (!record_->run_finished.load()) {
            record_->deleted_before_run_end = true;
        }
        // The exit line is expected only after the object is gone, so finding it from inside the
        // destructor means it was logged too soon. The uuid is still readable because the base
        // part is destroyed after this body.
        if (!record_->log_dir.empty() &&
            zvtest::RunShell("cat " + record_->log_dir + "/*/*.log").out.find("thread: " + GetThreadUuid() + " exit") !=
                std::string::npos) {
            record_->exit_logged_before_delete = true;
        }
        record_->deleted++;
    }
    bool Run() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(run_ms_));
        // Gives the thread the same task key that the test enters in the manager by hand.
        if (!task_.empty()) {
            SetTaskUuid(task_);
        }
        // Set before MarkFinished, since the reaper may act as soon as the destroy flag is up.
        record_->run_finished = true;
        if (!GetThreadUuid().empty()) {
            MarkFinished();
        }
        return true;
    }
    int Destroy() override {
        record_->destroyed++;
        return ZvWorkThread::Destroy();
    }
    std::string task_;

private:
    Record* record_;
    int run_ms_;
};

// Polls every 20 ms. The predicate is tried before the clock, so a condition that already holds
// succeeds even with ms 0, and a failure can come slightly after the limit.
bool WaitFor(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(WorkThread, ReapedWithinAPassAndTaskMappingRemoved) {
    zvtest::TempDir logs;
    static VmServerError describer;
    // The logger is shared by the whole process. If something else has initialised it, own_log
    // stays false and the log checks are skipped, because the lines would not be in this folder.
    bool own_log = !ZvLog::GetLogger()->IsInitialized() &&
                   ZvLog::GetLogger()->Init("zvtest", logs.Path(), &describer, true, 1, "debug");
    ZvWorkThreadManager manager;
    Record r;
    if (own_log) {
        r.log_dir = logs.Path();
    }
    TestThread* t = new TestThread(&r, 0, true);
    EXPECT_FALSE(t->GetDestroyFlag());
    EXPECT_EQ(t->GetThreadUuid().size(), 36u);
    t->task_ = "task-1";
    ASSERT_EQ(manager.AddMapTaskUuidToThreadUuid("task-1", t->GetThreadUuid()), 0);
    // A second mapping for the same task is refused and the first one stays, which the lookup
    // below confirms by still finding t.
    EXPECT_EQ(manager.AddMapTaskUuidToThreadUuid("task-1", "x"), 38);
    ASSERT_TRUE(t->Start());
    ASSERT_EQ(manager.AddMapThreadUuidToThreadObj(t->GetThreadUuid(), t), 0);
    EXPECT_EQ(manager.AddMapThreadUuidToThreadObj(t->GetThreadUuid(), t), 37);
    ZvWorkThread* found = nullptr;
    EXPECT_EQ(manager.QueryThreadObjFromTaskUuid("task-1", &found), 0);
    EXPECT_EQ(found, t);

    // Copied now because t is deleted by the reaper before the log is searched for this uuid.
    std::string thread_uuid_of_reaped = t->GetThreadUuid();
    // Finished before the reaper starts, so its first pass, at once, takes it.
    ASSERT_TRUE(WaitFor([&] { return t->GetDestroyFlag(); }, 30000));
    ZvWorkClearThread clear(&manager);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(clear.Start());
    EXPECT_TRUE(WaitFor([&] { return manager.ThreadCount() == 0; }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    // The map lets go of the thread before the reaper joins, destroys and deletes it.
    EXPECT_TRUE(WaitFor([&] { return r.destroyed == 1 && r.deleted == 1; }, 5000));
    EXPECT_EQ(r.destroyed, 1);
    EXPECT_EQ(r.deleted, 1);
    std::string thread_uuid;
    // Reaping the thread must also drop its task entry, otherwise the task would point to a
    // deleted object.
    EXPECT_EQ(manager.QueryThreadUuidFromTaskUuid("task-1", &thread_uuid), 36);
    std::string uuid_line = "thread: " + thread_uuid_of_reaped + " exit";
    auto stop = std::chrono::steady_clock::now();
    clear.Exit();
    EXPECT_TRUE(clear.Join());
    // The exit is seen on the next wake: one 3 s sleep, with room for a loaded machine's
    // scheduling, and still short of a second pass.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(5500));
    if (own_log) {
        std::string text = zvtest::RunShell("cat " + logs.Path() + "/*/*.log").out;
        // The second search starts one character past the first hit, so it finds only a repeated
        // line.
        size_t first = text.find(uuid_line);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(uuid_line, first + 1), std::string::npos) << "logged once";
        EXPECT_FALSE(r.exit_logged_before_delete) << "logged once the thread is gone";
        EXPECT_NE(text.find("work threads clear thread exit"), std::string::npos);
        ZvLog::GetLogger()->Destroy();
    }
}

TEST(WorkThread, UnfinishedFlagIsJoinedBeforeDelete) {
    // A thread whose initialisation failed keeps the flag set from construction; the reaper must
    // still wait for its Run before deleting it.
    ZvWorkThreadManager manager;
    Record r;
    // Run takes 300 ms while the flag is set from the start, so CheckAndDestroy meets a thread
    // that looks finished but is still running. Only a join keeps the delete from coming first.
    TestThread* t = new TestThread(&r, 300, false);
    EXPECT_TRUE(t->GetDestroyFlag());
    ASSERT_TRUE(t->Start());
    // The thread has no uuid of its own, and an empty key is refused, so the test supplies one.
    ASSERT_EQ(manager.AddMapThreadUuidToThreadObj("manual", t), 0);
    EXPECT_EQ(manager.CheckAndDestroy(), 0);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_FALSE(r.deleted_before_run_end);
}

// The codes tell the cases apart: 4 for an empty key or null pointer, 35 for an unknown thread, 36
// for a task lookup without an entry and 38 for deleting a task entry that does not exist.
TEST(WorkThread, RegistryErrors) {
    ZvWorkThreadManager manager;
    ZvWorkThread* found = nullptr;
    std::string uuid;
    EXPECT_EQ(manager.AddMapThreadUuidToThreadObj("", nullptr), 4);
    EXPECT_EQ(manager.DelThreadObjByThreadUuid("nope"), 35);
    EXPECT_EQ(manager.DelThreadObjByThreadUuid(""), 4);
    EXPECT_EQ(manager.QueryThreadObjFromThreadUuid("nope", &found), 35);
    EXPECT_EQ(manager.QueryThreadObjFromThreadUuid("nope", nullptr), 4);
    EXPECT_EQ(manager.QueryThreadUuidFromTaskUuid("nope", &uuid), 36);
    EXPECT_EQ(manager.DelThreadUuidByTaskUuid("nope"), 38);
    // The mapping is accepted although no thread "th" is registered. The lookup then gets past the
    // task step and fails at the thread step, hence 35 and not 36.
    EXPECT_EQ(manager.AddMapTaskUuidToThreadUuid("t", "th"), 0);
    EXPECT_EQ(manager.QueryThreadObjFromTaskUuid("t", &found), 35);
    // Succeeds without a thread object behind the mapping and removes the mapping, so the next
    // lookup returns 36.
    EXPECT_EQ(manager.DelThreadObjByTaskUuid("t"), 0);
    EXPECT_EQ(manager.QueryThreadUuidFromTaskUuid("t", &uuid), 36);
    // Destroy joins and deletes what is left.
    Record r;
    // The 100 ms run is normally still going when Destroy is called, so this covers a live thread
    // and not just a finished one.
    TestThread* t = new TestThread(&r, 100, true);
    ASSERT_TRUE(t->Start());
    ASSERT_EQ(manager.AddMapThreadUuidToThreadObj(t->GetThreadUuid(), t), 0);
    EXPECT_EQ(manager.Destroy(), 0);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_EQ(manager.ThreadCount(), 0u);
}

// The queue works without the thread being started, so the object can live on the stack here. The
// Record is declared first and so outlives it.
TEST(WorkThread, ReplyQueue) {
    Record r;
    TestThread t(&r, 0, true);
    char* data = nullptr;
    int len = 0;
    EXPECT_EQ(t.PushPacket(nullptr, 10), 4);
    char* one = static_cast<char*>(malloc(1));
    // A refused push does not take the buffer, so the caller still has to free it.
    EXPECT_EQ(t.PushPacket(one, 0), 4);
    free(one);
    auto start = std::chrono::steady_clock::now();
    // The wait is given in seconds: with 2, an empty queue returns 66 after about 2000 ms, and the
    // bounds allow for timer slack.
    EXPECT_EQ(t.PopPacket(&data, &len, 2), 66);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));

    char* item = static_cast<char*>(malloc(10));
    EXPECT_EQ(t.PushPacket(item, 10), 0);
    EXPECT_EQ(t.PopPacket(&data, &len, 2), 0);
    // The same pointer comes out that went in. Ownership moves to the queue on a successful push
    // and to the caller on a pop, which is why buffers come from malloc and are freed here.
    EXPECT_EQ(data, item);
    EXPECT_EQ(len, 10);
    free(data);

    // A push from another thread wakes a waiting pop.
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        t.PushPacket(static_cast<char*>(malloc(3)), 3);
    });
    // The push comes after about 200 ms, well inside the 5 s limit, so a pop that missed it would
    // return 66.
    EXPECT_EQ(t.PopPacket(&data, &len, 5), 0);
    EXPECT_EQ(len, 3);
    free(data);
    // Joined before t leaves scope, because the pusher uses t by reference.
    pusher.join();
    // Items still queued are freed with the thread.
    t.PushPacket(static_cast<char*>(malloc(5)), 5);
}

}  // namespace
