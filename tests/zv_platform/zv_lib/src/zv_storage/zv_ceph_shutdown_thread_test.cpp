/*
 * Checks against a running Ceph cluster that a released connection leaves the cache at once, while
 * closing it is left to a background thread. The fixture opens and releases one connection first,
 * then records the process's thread count as the baseline. The tests obtain connections through
 * the cache, release them, drain or stop the shut-down thread and compare the thread count with
 * that baseline, since a connection that was not closed still shows up as extra threads. The cache
 * and the shut-down thread outlive a single test, so a test has to leave both empty for the next
 * one.
 */
#include "zv_storage/zv_ceph_shutdown_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../zv_rpc/zv_rpc_test_peer.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"
#include "zv_storage/zv_ceph_controller.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;

const int kTimeout = 20;

// A cluster connection runs a dozen threads of its own until it is shut down.
using rpctest::ThreadCount;

class CephShutdownThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        cluster_ = CephCluster::Instance();
        ZvCephController::SetLogDir(cluster_->WorkDir());
        hash_ = ZvCephHashController::GetGlobalCephHash();
        // Whatever the client library starts once per process is started before the count.
        ZvCephController* warm = Connect(CephCluster::Client(), cluster_->Keyring());
        ASSERT_NE(warm, nullptr);
        hash_->DecreaseCephIoRequest(warm);
        ZvCephShutdownThread::Global()->Drain();
        ZvCephShutdownThread::Global()->Stop();
        // Drain and Stop have to come before this reading: a connection still closing, or the
        // shut-down thread itself, would raise the baseline and hide a leak of the same size.
        idle_threads_ = ThreadCount();
        ASSERT_GT(idle_threads_, 0);
    }

    ZvCephController* Connect(const std::string& client, const std::string& keyring) {
        // Stays null when the open fails. The helper records the failure but cannot end the test,
        // so callers check for null before using the result.
        ZvCephController* c = nullptr;
        EXPECT_EQ(hash_->FindOrCreateCephController(client, keyring, cluster_->Conf(), &c, kTimeout), 0) << client;
        return c;
    }
    // The threads of the process once every released connection is shut down.
    int ThreadsAfterDrain() {
        ZvCephShutdownThread::Global()->Drain();
        // The shut-down thread leaves its loop before it is joined by the next post or Stop.
        for (int i = 0; i < 500 && ThreadCount() > idle_threads_; ++i) {
            // At most 500 waits of 10 ms, so a leaked thread costs about five seconds and then
            // shows up in the returned count.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ThreadCount();
    }

    CephCluster* cluster_ = nullptr;
    ZvCephHashController* hash_ = nullptr;
    int idle_threads_ = 0;
};

TEST_F(CephShutdownThreadTest, TheLastReleaseLeavesTheCacheAtOnceAndIsShutDownAfter) {
    ZvCephController* first = Connect(CephCluster::Client(), cluster_->Keyring());
    ASSERT_NE(first, nullptr);
    EXPECT_GT(ThreadCount(), idle_threads_);
    hash_->DecreaseCephIoRequest(first);
    // Out of the cache at once: the next open connects afresh, whether or not the first one is
    // shut down yet.
    EXPECT_EQ(hash_->Size(), 0u);
    ZvCephController* second = Connect(CephCluster::Client(), cluster_->Keyring());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(hash_->Size(), 1u);
    uint64_t size = 0;
    // A missing image is answered with 311, which shows that the second connection works even if
    // the first is still being closed.
    EXPECT_EQ(second->GetRbdSize(CephCluster::Pool(), "no-such-image", &size), 311);
    hash_->DecreaseCephIoRequest(second);
    EXPECT_EQ(hash_->Size(), 0u);
    EXPECT_EQ(ThreadsAfterDrain(), idle_threads_);
}

TEST_F(CephShutdownThreadTest, StopShutsDownEverythingReleasedAndALaterReleaseStillEnds) {
    // Three different client and keyring pairs, the empty pair among them, give three separate
    // cache entries.
    std::vector<ZvCephController*> held = {Connect(CephCluster::Client(), cluster_->Keyring()),
                                           Connect("admin", cluster_->AdminKeyring()),
                                           Connect("", "")};
    for (ZvCephController* c : held) {
        ASSERT_NE(c, nullptr);
    }
    EXPECT_EQ(hash_->Size(), 3u);
    for (ZvCephController* c : held) {
        hash_->DecreaseCephIoRequest(c);
    }
    EXPECT_EQ(hash_->Size(), 0u);
    // No Drain comes first: Stop itself has to finish the queued releases, and the count is
    // compared straight away without polling.
    ZvCephShutdownThread::Global()->Stop();
    EXPECT_EQ(ThreadCount(), idle_threads_);

    ZvCephController* later = Connect(CephCluster::Client(), cluster_->Keyring());
    ASSERT_NE(later, nullptr);
    hash_->DecreaseCephIoRequest(later);
    ZvCephShutdownThread::Global()->Stop();
    EXPECT_EQ(ThreadCount(), idle_threads_);
}

TEST_F(CephShutdownThreadTest, ConcurrentOpensAndReleasesAllEnd) {
    const std::string image = "shutdown-concurrent";
    ASSERT_EQ(cluster_->Rbd({"create", "--size", "4M", CephCluster::Pool() + "/" + image}).exit_code, 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                // Each thread is admin in two of its six rounds, so both cache keys are opened and
                // released by several threads at once.
                const bool admin = (t + round) % 3 == 0;
                ZvCephController* c = nullptr;
                if (hash_->FindOrCreateCephController(admin ? "admin" : CephCluster::Client(),
                                                      admin ? cluster_->AdminKeyring() : cluster_->Keyring(),
                                                      cluster_->Conf(), &c, kTimeout) != 0) {
                    ++failures;
                    continue;
                }
                uint64_t size = 0;
                if (c->GetRbdSize(CephCluster::Pool(), image, &size) != 0 || size != (4u << 20)) {
                    ++failures;
                }
                // Also reached when the size was wrong; skipping the release would keep the entry
                // cached and make the later size check fail too.
                hash_->DecreaseCephIoRequest(c);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(hash_->Size(), 0u);
    EXPECT_EQ(ThreadsAfterDrain(), idle_threads_);
}

}  // namespace
