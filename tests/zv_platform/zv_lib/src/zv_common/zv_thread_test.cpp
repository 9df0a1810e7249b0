/*
 * Runs real threads against the project's thread, mutex and condition wrappers and checks the
 * boolean each call returns. Worker classes override Run and report through atomics, so the main
 * thread can poll them while a worker is live. The thread tests walk one object through start,
 * join, detach or cancel and check which calls a given state refuses. The lock tests share plain
 * variables that the mutex alone protects. Time limits are loose, so that a slow machine does not
 * fail them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zv_common/zv_cond.h"
#include "zv_common/zv_mutex.h"
#include "zv_common/zv_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts up, then waits for a release signal (or the exit flag) before returning.
class CountingThread : public ZvThread {
public:
    bool Run() override {
        ran.store(true);
        while (!release.load() && !GetThreadExitFlag()) {
            usleep(1000);
        }
        return true;
    }
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
};

// Sleeps through InternalSleep until told to stop.
class SleepingThread : public ZvThread {
public:
    explicit SleepingThread(long seconds) : seconds_(seconds) {}
    bool Run() override {
        started.store(true);
        InternalSleep(seconds_);
        return true;
    }
    std::atomic<bool> started{false};

private:
    long seconds_;
};

TEST(ZvThreadTest, StartJoinAndTheirPreconditions) {
    CountingThread never;
    EXPECT_FALSE(never.Join()) << "never started";
    EXPECT_FALSE(never.TimedJoin(10));
    EXPECT_FALSE(never.Detach());
    EXPECT_FALSE(never.Cancel());

    CountingThread t;
    ASSERT_TRUE(t.Start());
    // A timed join that fails must leave the thread joinable: the Join after the release still has
    // to succeed on this same object.
    EXPECT_FALSE(t.TimedJoin(50)) << "still running: the deadline passes";
    EXPECT_FALSE(t.TimedJoin(-5)) << "a deadline in the past";
    t.release.store(true);
    EXPECT_TRUE(t.Join());
    EXPECT_TRUE(t.ran.load());
    EXPECT_FALSE(t.Join()) << "a second join";

    CountingThread timed;
    ASSERT_TRUE(timed.Start());
    // Released before the timed join, so the worker can leave its polling loop well inside the
    // limit.
    timed.release.store(true);
    EXPECT_TRUE(timed.TimedJoin(5000));
    EXPECT_FALSE(timed.Join());

    EXPECT_EQ(ZvThread::StartRoutine(nullptr), reinterpret_cast<void*>(-1));
}

TEST(ZvThreadTest, DetachedThreadsCannotBeJoined) {
    std::atomic<bool> done{false};
    struct Flagging : ZvThread {
        std::atomic<bool>* done;
        bool Run() override {
            done->store(true);
            return true;
        }
    };
    auto* t = new Flagging;
    // Must be set before Start, because Run may follow this pointer as soon as the thread exists.
    t->done = &done;
    ASSERT_TRUE(t->Start());
    EXPECT_TRUE(t->Detach());
    EXPECT_FALSE(t->Join());
    EXPECT_FALSE(t->TimedJoin(10));
    EXPECT_FALSE(t->Detach());
    // With Join refused, polling the flag is the remaining way to learn that Run got there; the
    // ten-second limit stops a lost thread from hanging the test.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done.load() && Clock::now() < deadline) {
        usleep(1000);
    }
    EXPECT_TRUE(done.load());
    usleep(10000);  // let the detached thread leave Run before its object goes
    delete t;
}

TEST(ZvThreadTest, ExitFlagEndsInternalSleep) {
    // This object is never started: InternalSleep runs on the test's own thread, so the three
    // calls together must take less than a single one-second step.
    SleepingThread zero(0);
    auto t0 = Clock::now();
    EXPECT_EQ(zero.InternalSleep(0), 0);
    EXPECT_EQ(zero.InternalSleep(-3), 0);
    zero.Exit();
    EXPECT_TRUE(zero.GetThreadExitFlag());
    EXPECT_EQ(zero.InternalSleep(10), 0) << "after Exit it returns at once";
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));

    SleepingThread sleeper(10);
    EXPECT_FALSE(sleeper.GetThreadExitFlag());
    ASSERT_TRUE(sleeper.Start());
    // Makes sure Run has begun before Exit is called, so the timing below measures an exit from a
    // running thread.
    while (!sleeper.started.load()) {
        usleep(1000);
    }
    t0 = Clock::now();
    sleeper.Exit();
    EXPECT_TRUE(sleeper.Join());
    // It notices within one one-second step (with room for a loaded machine).
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

TEST(ZvThreadTest, CancelKeepsTheIdUntilJoined) {
    struct Blocking : ZvThread {
        bool Run() override {
            for (;;) {
                sleep(1);  // a cancellation point
            }
            return true;
        }
    };
    // Run has no way out of its loop, so Join can return only if the cancel took effect. A request
    // that arrives before the first sleep stays pending until that cancellation point.
    Blocking t;
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.Cancel());
    EXPECT_TRUE(t.Join());
    EXPECT_FALSE(t.Cancel());
}

TEST(ZvMutexTest, TryLockAndExclusion) {
    ZvMutex m;
    EXPECT_TRUE(m.Lock());
    // Starts at -1, unlike either result, so 0 proves that TryLock ran and was refused. The join
    // comes before Unlock to keep the mutex held during the attempt.
    std::atomic<int> tried{-1};
    std::thread other([&] { tried.store(m.TryLock() ? 1 : 0); });
    other.join();
    EXPECT_EQ(tried.load(), 0) << "held elsewhere: TryLock fails without blocking";
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(m.TryLock());
    EXPECT_TRUE(m.Unlock());

    // Deliberately not atomic: if two threads were ever inside the lock together, increments could
    // be lost and the sum would fall below 160000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                m.Lock();
                ++counter;
                m.Unlock();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(ZvCondTest, SignalWakesATimedWaiterAndTheDeadlineHolds) {
    ZvMutex m;
    ZvCond c;
    bool ready = false;
    bool woke = false;
    std::thread waiter([&] {
        m.Lock();
        // Testing ready under the lock covers a signal sent before the wait begins: the waiter
        // then sees true and skips waiting. After a timeout it breaks out and woke stays false.
        while (!ready) {
            if (!c.TimedWait(m, 10, 0)) {
                break;
            }
        }
        woke = ready;
        m.Unlock();
    });
    usleep(20000);
    m.Lock();
    ready = true;
    EXPECT_TRUE(c.Signal());
    m.Unlock();
    waiter.join();
    EXPECT_TRUE(woke);

    // Nobody signals: false after about 1.5 seconds, not at once.
    m.Lock();
    // The arguments are seconds and milliseconds. 1500 ms is more than a full second, so it has to
    // count as 1 s plus 500 ms; the check allows 100 ms of slack.
    auto t0 = Clock::now();
    EXPECT_FALSE(c.TimedWait(m, 0, 1500));
    auto waited = Clock::now() - t0;
    m.Unlock();
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    // A deadline in the past returns false at once.
    m.Lock();
    EXPECT_FALSE(c.TimedWait(m, -1, -200));
    m.Unlock();

    // Broadcast wakes every untimed waiter.
    int waiting = 0;
    bool go = false;
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            m.Lock();
            // Counted while holding m, which is given up only inside Wait. When the main thread
            // reads 4 under m, all four have therefore reached Wait and the broadcast cannot come
            // too early.
            ++waiting;
            while (!go) {
                c.Wait(m);
            }
            m.Unlock();
            // Incremented after the unlock, so this counter has to be atomic, unlike waiting and
            // go.
            ++woken;
        });
    }
    for (;;) {
        m.Lock();
        bool all = waiting == 4;
        if (all) {
            go = true;
            EXPECT_TRUE(c.Broadcast());
        }
        m.Unlock();
        if (all) {
            break;
        }
        usleep(1000);
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
}

}  // namespace
