// The read-ahead of an RBD snapshot while the cluster's OSD stops answering with windows in
// flight: the reads that wait on them, the close and the forget all end by the connection's
// time-out, nothing is served from a window that did not arrive, and once the OSD is back the
// answers are the snapshot's bytes again.
#include "disk_operator/vm_rbd_read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_ceph_storage_connector.h"
#include "disk_operator/vm_rbd_queries.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_ceph_pause.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_bitmap.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;
using zvtest::CephPause;
typedef std::chrono::steady_clock Clock;

const uint32_t kCluster = 64u << 10;
const uint64_t kSize = 32u << 20;
const uint64_t kClusters = kSize / kCluster;
// The connection's time-out: short, so that a stall ends quickly.
const int kTimeout = 3;
const auto kBound = std::chrono::seconds(kTimeout * 8);

TEST(RbdReadAheadStallTest, WindowsOfAStoppedOsdHoldNoReadOrCloseBeyondTheTimeOutAndServeNothingWrong) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    ZvCephController::SetLogDir(cluster->WorkDir());
    const std::string data = zvtest::RandomBytes(kSize, 21);
    ASSERT_TRUE(cluster->Import("stall", data));
    ASSERT_EQ(0, cluster->Rbd({"snap", "create", "rbd/stall@s1"}).exit_code);

    // The disk's connector finds the connection made here, with its short time-out.
    ZvCephHashController* hash = ZvCephHashController::GetGlobalCephHash();
    ZvCephController* held = nullptr;
    ASSERT_EQ(0, hash->FindOrCreateCephController(CephCluster::Client(), cluster->Keyring(), cluster->Conf(), &held,
                                                  kTimeout));
    VmCephStorageConnector connector;
    ASSERT_EQ(0, connector.Init(VmStorageConnectorParams(), CephCluster::Client(), cluster->Keyring(), cluster->Conf()));
    VmCephSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&connector, kCluster));
    ASSERT_EQ(0, op.OpenSnapshotVdisk("rbd/stall", 1, "s1"));

    std::vector<uint64_t> list;
    for (uint64_t n = 0; n < kClusters; ++n) {
        list.push_back(n);
    }
    std::string got(kCluster, '\0');
    {
        VmRbdReadAhead ahead;
        VmRbdQueries q(&op, kCluster, nullptr, &ahead);
        CephPause osd("osd.0");
        ASSERT_TRUE(osd.Stop());
        auto start = Clock::now();
        q.Follow(kCluster, list.data(), list.size());
        // The first window never arrives: the read is not served from it and fails as a read.
        if (!q.ReadAhead(0, kCluster, &got[0])) {
            EXPECT_EQ(89, op.ReadRawData(kCluster, &got[0], 0));
        } else {
            ADD_FAILURE() << "served while the OSD was stopped";
        }
        EXPECT_LT(Clock::now() - start, kBound);
        // More windows in flight, then the forget and the close.
        q.Follow(kCluster, list.data() + 64, list.size() - 64);
        start = Clock::now();
        ahead.Forget();
        EXPECT_EQ(0, op.CloseVdisk());
        EXPECT_LT(Clock::now() - start, kBound);

        osd.Resume();
        ASSERT_EQ(0, op.OpenSnapshotVdisk("rbd/stall", 1, "s1"));
        for (uint64_t n : {uint64_t(0), uint64_t(70), kClusters - 1}) {
            q.Follow(kCluster, &list[n], list.size() - n);
            if (!q.ReadAhead(n * kCluster, kCluster, &got[0])) {
                ASSERT_EQ(0, op.ReadRawData(kCluster, &got[0], n * kCluster));
            }
            EXPECT_TRUE(got == data.substr(n * kCluster, kCluster)) << "cluster " << n;
        }
        ahead.Forget();
    }
    EXPECT_EQ(0, op.CloseVdisk());
    op.Destroy();
    connector.Destroy();
    hash->DecreaseCephIoRequest(held);
}

}  // namespace
