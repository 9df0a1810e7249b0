// RBD disks through the running daemon while the cluster's OSD stops answering part-way: the
// connections waiting on it hold up no other, a client that gives up on them leaves no thread
// or descriptor behind, and once the OSD is back the answers are the snapshot's bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_rbd.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_ceph_pause.h"
#include "support/zv_daemon_idle.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ListBody;
using ostrandtest::OpenRecord;
using ostrandtest::Result;
using ostrandtest::Sh;
using rpctest::Ack;
using zvtest::CephCluster;
using zvtest::CephPause;

const uint64_t M = 1024 * 1024;
const uint32_t kCluster = 64 * 1024;
const uint64_t kSize = 24 * M;
const uint64_t kClusters = kSize / kCluster;

class KvmDiskRpcServerCephStallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CephCluster* cluster = CephCluster::Instance();
        if (!cluster->Up()) {
            return;
        }
        daemon_ = new Daemon();
        const std::string pve = daemon_->box.Root() + "/.etc_upper/pve/ceph/store";
        Sh("mkdir -p " + pve);
        ASSERT_TRUE(zvtest::WriteFile(pve + "/ceph.conf", zvtest::ReadFile(cluster->Conf())));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/a.keyring", zvtest::ReadFile(cluster->AdminKeyring()), 0600));
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        data_ = new std::string(ostrandtest::Pattern(kSize, 5));
        ASSERT_TRUE(cluster->Import("vm-100-disk-0", *data_));
        ostrandtest::Rbd({"snap", "create", CephCluster::Pool() + "/vm-100-disk-0@s1"});
        // One disk opened and closed first: the counts are those of a daemon that has used the
        // cluster, taken once its connection to it is shut down.
        {
            Client c;
            ASSERT_TRUE(c.Connect(daemon_->port));
            ASSERT_EQ(0, Result(c.Call(1, Open())));
            ASSERT_EQ(0, Result(c.Call(3)));
        }
        ASSERT_TRUE(idle_.Take(*daemon_));
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        ASSERT_NE(daemon_, nullptr);
    }

    static std::string Open() {
        OpenRecord r;
        r.disk_identity = CephCluster::Pool() + "/vm-100-disk-0";
        r.snapshot_name = "s1";
        r.storage_identity = "store";
        r.storage_type = 10;
        r.disk_type = 3;
        r.snapshot_type = 1;
        r.hypervisor_type = 42;
        r.cluster_size = kCluster;
        return r.Body();
    }
    // A listed read of clusters [first, first + count) checked against the snapshot.
    static void ExpectClusters(const Ack& a, uint64_t first, uint64_t count) {
        ASSERT_EQ(0, Result(a));
        ASSERT_EQ(8 + count * (16 + kCluster), a.body.size());
        for (uint64_t i = 0; i < count; ++i) {
            const size_t at = 8 + i * (16 + kCluster);
            EXPECT_EQ(first + i, zv_wire::GetU64(a.body.data() + at));
            EXPECT_TRUE(a.body.compare(at + 16, kCluster, *data_, (first + i) * kCluster, kCluster) == 0)
                << "cluster " << first + i << " differs";
        }
    }
    static std::vector<uint64_t> Run(uint64_t first, uint64_t count) {
        std::vector<uint64_t> list;
        for (uint64_t n = first; n < first + count; ++n) {
            list.push_back(n);
        }
        return list;
    }
    // Another connection is served at once: its handshake, and a request for which it has no disk.
    static void ExpectOthersServed() {
        Client other;
        ASSERT_TRUE(other.Connect(daemon_->port));
        Ack a = other.Call(5);
        EXPECT_TRUE(a.ok);
        EXPECT_NE(0, Result(a));
    }

    // Every finished connection is reaped and the daemon is back at the counts it had idle.
    static bool BackToIdle() {
        return idle_.BackTo(*daemon_);
    }

    static Daemon* daemon_;
    static std::string* data_;
    static zvtest::DaemonIdle idle_;
};

Daemon* KvmDiskRpcServerCephStallTest::daemon_ = nullptr;
std::string* KvmDiskRpcServerCephStallTest::data_ = nullptr;
zvtest::DaemonIdle KvmDiskRpcServerCephStallTest::idle_;

// The whole-disk bitmap starts reads ahead; with the OSD stopped, a listed read, a read of
// clusters no window holds and the close wait, and other connections are served meanwhile.
// Once the OSD is back every answer is the snapshot's and the close is answered.
TEST_F(KvmDiskRpcServerCephStallTest, WaitsOnAStoppedOsdHoldUpNoOtherConnectionAndEndRightWhenItIsBack) {
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Open())));
    CephPause osd("osd.0");
    ASSERT_TRUE(osd.Stop());
    ASSERT_TRUE(c.Send(5));
    ASSERT_TRUE(c.Send(43, ListBody(kCluster, Run(8, 16))));
    ASSERT_TRUE(c.Send(43, ListBody(kCluster, Run(kClusters - 20, 20))));
    ASSERT_TRUE(c.Send(3));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ExpectOthersServed();
    EXPECT_TRUE(c.peer.SilentFor(1000)) << "answered while the OSD was stopped";
    ExpectOthersServed();

    osd.Resume();
    Ack bitmap = c.peer.ReadAck();
    ASSERT_EQ(0, Result(bitmap));
    EXPECT_EQ(kClusters, zv_wire::GetU64(bitmap.body.data()));
    ExpectClusters(c.peer.ReadAck(), 8, 16);
    ExpectClusters(c.peer.ReadAck(), kClusters - 20, 20);
    EXPECT_EQ(0, Result(c.peer.ReadAck()));
    c.peer.Close();
    EXPECT_TRUE(BackToIdle()) << daemon_->ThreadCount() << " threads, " << daemon_->OpenFdCount() << " descriptors";
}

// Clients that give up while their reads wait on the stopped OSD: once it is back, their threads
// end and the daemon holds as many threads and descriptors as before; a new client then reads
// the snapshot's bytes.
TEST_F(KvmDiskRpcServerCephStallTest, ClientsThatLeaveDuringAStallLeaveNothingBehind) {
    {
        CephPause osd("osd.0");
        std::vector<std::unique_ptr<Client>> gone;
        for (int i = 0; i < 3; ++i) {
            gone.emplace_back(new Client());
            ASSERT_TRUE(gone.back()->Connect(daemon_->port));
            ASSERT_EQ(0, Result(gone.back()->Call(1, Open())));
        }
        ASSERT_TRUE(osd.Stop());
        ASSERT_TRUE(gone[0]->Send(5));
        ASSERT_TRUE(gone[1]->Send(43, ListBody(kCluster, Run(0, 32))));
        ASSERT_TRUE(gone[2]->Send(5));
        ASSERT_TRUE(gone[2]->Send(3));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        gone[0]->peer.Close();
        gone[1]->peer.Reset();
        gone[2]->peer.Close();
        ExpectOthersServed();
    }
    EXPECT_TRUE(BackToIdle()) << daemon_->ThreadCount() << " threads, " << daemon_->OpenFdCount() << " descriptors";

    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Open())));
    ExpectClusters(c.Call(43, ListBody(kCluster, Run(100, 12))), 100, 12);
    EXPECT_EQ(0, Result(c.Call(3)));
    c.peer.Close();
    EXPECT_TRUE(BackToIdle());
}

}  // namespace
