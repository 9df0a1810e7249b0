// Requests 29, 34 and 38 through the running daemon while the cluster's OSD stops answering
// part-way: they hold up no other connection, clients that give up on them leave no thread or
// descriptor behind, and once the OSD is back they finish as they would have.

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../velmora_test_ceph.h"
#include "../velmora_test_daemon.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_ceph_pause.h"
#include "support/zv_daemon_idle.h"

// Stops one OSD of a shared test cluster, sends requests to one shared daemon process and checks
// what it does before and after the OSD resumes. The suite set-up starts the daemon, creates two
// images, makes one warm-up request and only then records the idle counts, which BackToIdle
// compares with at the end of a test. Both tests use the same daemon and images, so a snapshot
// that one of them makes remains for the other.
ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using rpctest::Ack;
using velmoratest::Client;
using velmoratest::Daemon;
using zvtest::CephCluster;
using zvtest::CephPause;

class VelmoraCephStallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CephCluster* cluster = CephCluster::Instance();
        // Without a cluster the set-up ends here with daemon_ still null, which is why SetUp puts
        // its cluster check ahead of the null check.
        if (!cluster->Up()) {
            return;
        }
        daemon_ = new Daemon();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        ceph_.ReadTexts(*cluster);
        const size_t at = ceph_.conf.find("fsid = ");
        ASSERT_NE(std::string::npos, at);
        // The 7 is the length of "fsid = ", and the value runs to the end of its line. With the
        // key at 10 and the line feed at 53, 53 - 10 - 7 gives the 36 characters of a UUID.
        ceph_.fsid = ceph_.conf.substr(at + 7, ceph_.conf.find('\n', at) - at - 7);
        for (const char* image : {"stall_a", "stall_b"}) {
            zvtest::CommandResult r = cluster->Rbd({"create", "--size", "16M", CephCluster::Pool() + "/" + image});
            ASSERT_EQ(0, r.exit_code) << r.err;
        }
        // One request first: the counts are those of a daemon that has used the cluster, taken
        // once its connection to it is shut down.
        {
            Client c;
            ASSERT_TRUE(c.Connect(daemon_->port));
            ASSERT_EQ(0, c.Call(38, ceph_.ImageBody("rbd/stall_a")).header.result);
        }
        ASSERT_TRUE(idle_.Take(*daemon_));
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        ASSERT_NE(daemon_, nullptr);
    }

    static std::string Snaps(const std::string& image) {
        return CephCluster::Instance()->Rbd({"snap", "ls", CephCluster::Pool() + "/" + image}).out;
    }
    // Another connection is served at once: a request refused before any cluster is reached.
    static void ExpectOthersServed() {
        // A connection of its own is needed, because those of the test still have requests
        // outstanding.
        Client other;
        ASSERT_TRUE(other.Connect(daemon_->port));
        Ack a = other.Call(38, ceph_.ImageBody("rbd/stall_a", ceph_.Access("../../../tmp/evil")));
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(4, a.header.result);
    }
    static bool BackToIdle() {
        return idle_.BackTo(*daemon_);
    }

    static Daemon* daemon_;
    static velmoratest::CephRequests ceph_;
    static zvtest::DaemonIdle idle_;
};

Daemon* VelmoraCephStallTest::daemon_ = nullptr;
velmoratest::CephRequests VelmoraCephStallTest::ceph_;
zvtest::DaemonIdle VelmoraCephStallTest::idle_;

TEST_F(VelmoraCephStallTest, RequestsWaitingOnAStoppedOsdHoldUpNoOtherConnectionAndFinishWhenItIsBack) {
    Client snap;
    Client size;
    ASSERT_TRUE(snap.Connect(daemon_->port));
    ASSERT_TRUE(size.Connect(daemon_->port));
    CephPause osd("osd.0");
    ASSERT_TRUE(osd.Stop());
    ASSERT_TRUE(snap.Send(29, ceph_.SnapBody("bk", {"stall_a", "stall_b"})));
    ASSERT_TRUE(size.Send(38, ceph_.ImageBody("rbd/stall_b")));
    // The pause gives the daemon time to take up both requests, so that they are waiting on the
    // OSD when the other connection is tried.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ExpectOthersServed();
    EXPECT_TRUE(snap.peer.SilentFor(1000)) << "answered while the OSD was stopped";
    // This check can be short, since the request has already been outstanding through the sleep
    // and the wait before it.
    EXPECT_TRUE(size.peer.SilentFor(10)) << "answered while the OSD was stopped";
    ExpectOthersServed();

    osd.Resume();
    EXPECT_EQ(0, snap.peer.ReadAck().header.result);
    Ack a = size.peer.ReadAck();
    EXPECT_EQ(0, a.header.result);
    // The image was created with 16M, and 16 * 1024 * 1024 is 16777216.
    EXPECT_NE(std::string::npos, a.body.find("16777216")) << a.body;
    // The spaces on both sides make this match a whole column of the table, not a longer name that
    // contains "bk".
    EXPECT_NE(std::string::npos, Snaps("stall_a").find(" bk "));
    EXPECT_NE(std::string::npos, Snaps("stall_b").find(" bk "));
    // Both clients are still in scope, so they have to be closed before the counts can return to
    // the idle ones.
    snap.peer.Close();
    size.peer.Close();
    EXPECT_TRUE(BackToIdle()) << daemon_->ThreadCount() << " threads, " << daemon_->OpenFdCount() << " descriptors";
}

TEST_F(VelmoraCephStallTest, ClientsThatLeaveDuringAStallLeaveNothingBehind) {
    {
        // There is no Resume call in this test: the OSD comes back when osd goes out of scope. It
        // is declared before the clients, so it is destroyed after them and they are gone while
        // the OSD is still stopped.
        CephPause osd("osd.0");
        std::vector<std::unique_ptr<Client>> gone;
        for (int i = 0; i < 3; ++i) {
            gone.emplace_back(new Client());
            ASSERT_TRUE(gone.back()->Connect(daemon_->port));
        }
        ASSERT_TRUE(osd.Stop());
        ASSERT_TRUE(gone[0]->Send(29, ceph_.SnapBody("left", {"stall_a"})));
        ASSERT_TRUE(gone[1]->Send(34, ceph_.ImageBody("rbd/stall_a")));
        ASSERT_TRUE(gone[2]->Send(38, ceph_.ImageBody("rbd/stall_b")));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        gone[0]->peer.Close();
        gone[1]->peer.Reset();
        gone[2]->peer.Close();
        ExpectOthersServed();
    }
    EXPECT_TRUE(BackToIdle()) << daemon_->ThreadCount() << " threads, " << daemon_->OpenFdCount() << " descriptors";
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    // The snapshot "left" can only come from the first client's request, which therefore ran to
    // its end after that client had closed. Waiting for idle first gives it the time to do so.
    Ack a = c.Call(34, ceph_.ImageBody("rbd/stall_a"));
    EXPECT_EQ(0, a.header.result);
    EXPECT_NE(std::string::npos, a.body.find("left")) << "the request went on without its client: " << a.body;
}

}  // namespace
