// A cluster whose OSD or monitor stops answering part-way: every call ends by the connection's
// time-out with its code, and the same cached connection serves again once the peer is back.
#include "zv_storage/zv_ceph_controller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_ceph_cluster.h"
#include "support/zv_ceph_pause.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_ceph_connection_fixture.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;
using zvtest::CephPause;
using zvtest::RandomBytes;
typedef std::chrono::steady_clock Clock;

// Short, so that a stall ends quickly; the bound leaves room for a loaded machine.
const int kTimeout = 3;
// With a time-out of 3 seconds this is 24 seconds; checks that span several calls use multiples of
// it.
const auto kBound = std::chrono::seconds(kTimeout * 8);

// Gives each test an 8 MiB image with known bytes and a snapshot "s1", both made while the cluster
// still answers. Tests stop a daemon only afterwards, and resume it before asking for service
// again.
class CephStallTest : public zvtest::CephConnectionTest {
protected:
    CephStallTest() : CephConnectionTest(kTimeout) {}
    void SetUp() override {
        CephConnectionTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so without
        // this check the lines below would use a missing cluster or connection.
        if (!Connected()) {
            return;
        }
        // Naming the image after the running test keeps the tests' images apart in the shared
        // pool.
        image_ = std::string("img-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        data_ = RandomBytes(8u << 20, 11);
        ASSERT_TRUE(cluster_->Import(image_, data_));
        ASSERT_EQ(cluster_->Rbd({"snap", "create", CephCluster::Pool() + "/" + image_ + "@s1"}).exit_code, 0);
    }
    // Read-only opens the snapshot, otherwise the writable image itself. The caller undoes both
    // steps in reverse: RbdClose first, then DeleteIoCtx.
    void Open(VmCephRbdHandle* h, bool read_only) {
        ASSERT_EQ(ctl_->CreateIoCtx(h->io_ctx, CephCluster::Pool()), 0);
        ASSERT_EQ(read_only ? ctl_->RbdOpenReadOnly(h, image_, "s1") : ctl_->RbdOpen(h, image_, nullptr), 0);
    }
    // The same connection answers the snapshot's bytes again.
    void ExpectServesAgain() {
        ZvCephController* again = nullptr;
        ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf(),
                                                    &again, kTimeout),
                  0);
        // The same pointer proves that the stall did not make the table replace the connection.
        // The lookup took a request of its own, given back at once; the one from SetUp still
        // stands.
        EXPECT_EQ(again, ctl_);
        hash_->DecreaseCephIoRequest(again);
        VmCephRbdHandle h;
        Open(&h, true);
        std::string got(1u << 20, '\0');
        // No test reads or writes the range from 3 MiB to 4 MiB before this, so the bytes cannot
        // come from an earlier read of the test.
        EXPECT_EQ(ctl_->RbdRead(&h, 3u << 20, got.size(), &got[0]), static_cast<int>(got.size()));
        EXPECT_TRUE(got == data_.substr(3u << 20, got.size()));
        EXPECT_EQ(ctl_->RbdClose(&h), 0);
        EXPECT_EQ(ctl_->DeleteIoCtx(h.io_ctx), 0);
    }

    std::string image_;
    std::string data_;
};

// Turns a completion callback into a future the test can wait on with a limit. The object is
// passed as the raw argument, so it must outlive the callback, and a promise accepts only one
// result, so a request may complete just once.
struct ReadDone {
    std::promise<int64_t> result;
    static void Done(int64_t r, void* arg) { static_cast<ReadDone*>(arg)->result.set_value(r); }
    static void Held(int64_t r, ZvRbdHeldBytes* bytes, void* arg) {
        // The callback owns the held bytes and frees them on failure too; deleting a null pointer
        // does nothing.
        delete bytes;
        static_cast<ReadDone*>(arg)->result.set_value(r);
    }
};

TEST_F(CephStallTest, ReadsOfAStoppedOsdEndAtTheTimeOutAndTheConnectionServesWhenItIsBack) {
    VmCephRbdHandle h;
    Open(&h, true);
    std::string got(1u << 20, '\0');
    // A good read before the stop shows that the image works, so the later failures come from the
    // stopped OSD.
    ASSERT_EQ(ctl_->RbdRead(&h, 0, got.size(), &got[0]), static_cast<int>(got.size()));

    CephPause osd("osd.0");
    ASSERT_TRUE(osd.Stop());
    auto start = Clock::now();
    EXPECT_EQ(ctl_->RbdRead(&h, 1u << 20, got.size(), &got[0]), -ETIMEDOUT);
    EXPECT_LT(Clock::now() - start, kBound);

    // Reads in flight, into a buffer and in the client's own buffers, are told their failure.
    std::string buf(1u << 20, '\0');
    ReadDone copied;
    ReadDone held;
    start = Clock::now();
    // A return of 0 means only that the read was accepted; its outcome arrives through the
    // callback. The buffer and both ReadDone objects must stay alive until then.
    ASSERT_EQ(ctl_->RbdAioRead(&h, 2u << 20, buf.size(), &buf[0], ReadDone::Done, &copied), 0);
    ASSERT_EQ(ctl_->RbdAioReadHeld(&h, 4u << 20, 1u << 20, ReadDone::Held, &held), 0);
    auto copied_result = copied.result.get_future();
    auto held_result = held.result.get_future();
    ASSERT_EQ(copied_result.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(held_result.wait_for(kBound), std::future_status::ready);
    EXPECT_LT(copied_result.get(), 0);
    EXPECT_LT(held_result.get(), 0);

    // An open meanwhile fails, and the close of the open image ends.
    VmCephRbdHandle other;
    ASSERT_EQ(ctl_->CreateIoCtx(other.io_ctx, CephCluster::Pool()), 0);
    EXPECT_EQ(ctl_->RbdOpenReadOnly(&other, image_, "s1"), 311);
    EXPECT_EQ(ctl_->DeleteIoCtx(other.io_ctx), 0);
    // Only reads failed on this image, so its close has no lost write to report and returns 0 even
    // while the OSD is stopped.
    EXPECT_EQ(ctl_->RbdClose(&h), 0);
    EXPECT_EQ(ctl_->DeleteIoCtx(h.io_ctx), 0);
    // The clock was restarted before the asynchronous reads, so 72 seconds cover them, the failed
    // open and the closes.
    EXPECT_LT(Clock::now() - start, kBound * 3);

    osd.Resume();
    ExpectServesAgain();
}

TEST_F(CephStallTest, WritesToAStoppedOsdAreReportedAtTheCloseWhichEnds) {
    VmCephRbdHandle h;
    Open(&h, false);
    std::string piece = RandomBytes(64u << 10, 12);
    ASSERT_EQ(ctl_->RbdAioWrite(&h, 0, piece.size(), piece.data()), static_cast<int>(piece.size()));
    // Ending the first write successfully before the stop leaves the second as the only one that
    // can make the close fail.
    ASSERT_EQ(ctl_->AioEnd(&h), 0);

    CephPause osd("osd.0");
    ASSERT_TRUE(osd.Stop());
    auto start = Clock::now();
    int ret = ctl_->RbdAioWrite(&h, 1u << 20, piece.size(), piece.data());
    // The write may be accepted, giving its byte count of 65536, or refused at once with a
    // negative code. Either way the close has to answer 317.
    EXPECT_TRUE(ret == static_cast<int>(piece.size()) || ret < 0) << ret;
    EXPECT_EQ(ctl_->RbdClose(&h), 317);
    // A failed close still lets go of the image and leaves no write pending, so the context can be
    // deleted and the handle is not closed again.
    EXPECT_FALSE(h.HasImage());
    EXPECT_EQ(h.aio_pending, 0u);
    EXPECT_EQ(ctl_->DeleteIoCtx(h.io_ctx), 0);
    EXPECT_LT(Clock::now() - start, kBound * 2);

    osd.Resume();
    ExpectServesAgain();
}

TEST_F(CephStallTest, SnapshotRequestsOfAStoppedOsdAnswerTheirCodesInTime) {
    CephPause osd("osd.0");
    ASSERT_TRUE(osd.Stop());
    auto start = Clock::now();
    uint64_t size = 0;
    std::vector<std::string> names;
    EXPECT_EQ(ctl_->GetRbdSize(CephCluster::Pool(), image_, &size), 311);
    EXPECT_EQ(ctl_->GetRbdSnapshotList(CephCluster::Pool(), image_, &names), 311);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(ctl_->CreateRbdSnapshot(CephCluster::Pool(), image_, "s2"), 311);
    EXPECT_EQ(ctl_->DeleteRbdSnapshot(CephCluster::Pool(), image_, "s1"), 311);
    EXPECT_LT(Clock::now() - start, kBound * 4);

    osd.Resume();
    // The list must hold exactly "s1": neither the timed-out creation of "s2" nor the timed-out
    // deletion of "s1" may have taken effect.
    ASSERT_EQ(ctl_->GetRbdSnapshotList(CephCluster::Pool(), image_, &names), 0);
    EXPECT_EQ(names, std::vector<std::string>({"s1"}));
    ExpectServesAgain();
}

// A stopped monitor: the cached connection goes on reading, a new one fails in time without
// holding up the cached one, and connects once the monitor is back.
TEST_F(CephStallTest, AStoppedMonitorFailsNewConnectionsInTimeAndHoldsUpNoCachedOne) {
    CephPause mon("mon.a");
    ASSERT_TRUE(mon.Stop());
    auto start = Clock::now();
    // The explicit async policy starts the attempt now; a deferred one would run only at get(),
    // after the reads it should overlap. The "admin" client differs from the fixture's, so a new
    // connection is needed.
    auto connect = std::async(std::launch::async, [&] {
        ZvCephController* admin = nullptr;
        int r = hash_->FindOrCreateCephController("admin", cluster_->AdminKeyring(), cluster_->Conf(), &admin,
                                                  kTimeout);
        if (r == 0) {
            hash_->DecreaseCephIoRequest(admin);
        }
        return r;
    });
    VmCephRbdHandle h;
    Open(&h, true);
    std::string got(1u << 20, '\0');
    // This read runs beside the connection attempt, so it would stall if the table stayed locked
    // while connecting.
    EXPECT_EQ(ctl_->RbdRead(&h, 5u << 20, got.size(), &got[0]), static_cast<int>(got.size()));
    EXPECT_TRUE(got == data_.substr(5u << 20, got.size()));
    EXPECT_EQ(ctl_->RbdClose(&h), 0);
    EXPECT_EQ(ctl_->DeleteIoCtx(h.io_ctx), 0);
    ASSERT_EQ(connect.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(connect.get(), 307);
    EXPECT_LT(Clock::now() - start, kBound);

    mon.Resume();
    ZvCephController* admin = nullptr;
    // The same lookup now succeeds, so the failed attempt left nothing in the table that blocks a
    // later one.
    EXPECT_EQ(hash_->FindOrCreateCephController("admin", cluster_->AdminKeyring(), cluster_->Conf(), &admin, kTimeout),
              0);
    if (admin != nullptr) {
        hash_->DecreaseCephIoRequest(admin);
    }
    ExpectServesAgain();
}

}  // namespace
