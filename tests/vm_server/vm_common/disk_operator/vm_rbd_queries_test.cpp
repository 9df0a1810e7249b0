// The RBD back ends over a real image of the single-node test cluster, against "rbd export" and
// "rbd diff [--from-snap]" as oracles.
#include "disk_operator/vm_rbd_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_ceph_storage_connector.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"

// Checks each query of the RBD back ends against what the rbd tool says of the same image. The
// suite builds image "q" once with two snapshots, and every test opens s2 afresh through a
// connector and an operator, then asks its questions through a VmRbdQueries whose failure reports
// collect in the fixture. The whole-disk bitmaps are compared with the diff extents first; the
// list, single-entry and used queries are then held to those bitmaps, and cluster reads to the
// exported bytes. The last test covers failing and refused calls.
ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;

const uint32_t kCluster = 64u << 10;
const uint64_t kSize = 4 * 1024 * 1024 + 12345;  // a partial last cluster
// Rounds up: 64 full clusters plus 12345 bytes make 65, so the last valid cluster number is 64.
const uint64_t kClusters = (kSize + kCluster - 1) / kCluster;

// Turns byte extents into the clusters they touch, even partly. With data_only, extents that rbd
// reports as not existing (discarded or zeroed) are left out.
std::set<uint64_t> ExtentClusters(const std::vector<CephCluster::Extent>& extents, bool data_only) {
    std::set<uint64_t> out;
    for (const CephCluster::Extent& e : extents) {
        if (data_only && !e.exists) {
            continue;
        }
        // The end is exclusive: an extent at 65536 of length 65536 gives cluster 1 only, since 2 *
        // 65536 is not below 131072.
        for (uint64_t c = e.offset / kCluster; c * kCluster < e.offset + e.length; ++c) {
            out.insert(c);
        }
    }
    return out;
}

std::set<uint64_t> SetBits(const ZvBitmap& b, uint64_t count) {
    std::set<uint64_t> out;
    for (uint64_t i = 0; i < count; ++i) {
        if (b.Test(i)) {
            out.insert(i);
        }
    }
    return out;
}

// One image per test program: data written, snapshot s1, more written and a range discarded,
// snapshot s2 (the backup point), then written again after it.
class RbdQueriesTest : public ::testing::Test {
protected:
    // Returns without an image when the cluster is down; SetUp runs its own check before a test
    // touches "q".
    static void SetUpTestSuite() {
        CephCluster* c = CephCluster::Instance();
        if (!c->Up()) {
            return;
        }
        ZvCephController::SetLogDir(c->WorkDir());
        std::string data(kSize, '\0');
        for (uint64_t off : std::vector<uint64_t>{0, 3 * kCluster + 100, 20 * kCluster, 30 * kCluster, kSize - 10}) {
            // The min keeps the last write inside the string: at kSize - 10 only 10 bytes are
            // filled, not 5000. The data lands in clusters 0, 3, 20, 30 and 64.
            memset(&data[off], 'a', std::min<uint64_t>(5000, kSize - off));
        }
        ASSERT_TRUE(c->Import("q", data));
        ASSERT_EQ(0, c->Rbd({"snap", "create", "rbd/q@s1"}).exit_code);
        // Since s1: a write at cluster 40, cluster 20 discarded, cluster 30 zeroed.
        ASSERT_EQ(0, c->QemuIo("q", {"write -P 0x41 " + std::to_string(40 * kCluster + 7) + " 4k",
                                     "discard " + std::to_string(20 * kCluster) + " 64k",
                                     "write -z " + std::to_string(30 * kCluster) + " 64k"})
                         .exit_code);
        ASSERT_EQ(0, c->Rbd({"snap", "create", "rbd/q@s2"}).exit_code);
        // After the backup point: not part of any answer.
        ASSERT_EQ(0, c->QemuIo("q", {"write -P 0x43 " + std::to_string(50 * kCluster) + " 4k"}).exit_code);
    }

    void SetUp() override {
        ZV_REQUIRE_CEPH();
        cluster_ = CephCluster::Instance();
        ASSERT_EQ(0, connector_.Init(VmStorageConnectorParams(), "admin", cluster_->AdminKeyring(), cluster_->Conf()));
        ASSERT_EQ(0, op_.Init(&connector_, kCluster));
        ASSERT_EQ(0, op_.OpenSnapshotVdisk("rbd/q", 1, "s2"));
    }
    // Undoes SetUp in reverse: the operator was given a pointer to the connector, so the connector
    // goes last.
    void TearDown() override {
        op_.CloseVdisk();
        op_.Destroy();
        connector_.Destroy();
    }

    VmRbdQueries Queries() {
        // The callback captures the fixture and the queries point at op_, so the returned object
        // must not outlive the test.
        return VmRbdQueries(&op_, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); });
    }

    CephCluster* cluster_ = nullptr;
    VmCephStorageConnector connector_;
    VmCephSingleDiskOperator op_;
    std::vector<VmRbdFailure> failures_;
};

TEST_F(RbdQueriesTest, WholeDiskMapsCoverWhatRbdDiffReports) {
    VmRbdQueries q = Queries();
    std::vector<CephCluster::Extent> all;
    std::vector<CephCluster::Extent> since;
    ASSERT_TRUE(cluster_->Diff("q@s2", "", &all));
    ASSERT_TRUE(cluster_->Diff("q@s2", "s1", &since));
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
    EXPECT_EQ(kClusters, bits);
    // Without a diff snapshot a bit means data is present, so only existing extents count.
    EXPECT_EQ(ExtentClusters(all, true), SetBits(bitmap, bits));
    bitmap.Destroy();
    const std::string s1 = "s1";
    ASSERT_EQ(0, q.DiskBitmap(&s1, &bitmap, &bits));
    const std::set<uint64_t> changed = SetBits(bitmap, bits);
    bitmap.Destroy();
    EXPECT_EQ(ExtentClusters(since, false), changed) << "discarded and zeroed clusters count as changed";
    // Fixed cluster numbers, so the check does not rest on the diff oracle alone.
    EXPECT_TRUE(changed.count(20) && changed.count(30) && changed.count(40));
    EXPECT_FALSE(changed.count(50)) << "written after the backup point";
    EXPECT_TRUE(failures_.empty());
}

TEST_F(RbdQueriesTest, ListsAreAnsweredEntryByEntry) {
    VmRbdQueries q = Queries();
    const std::string s1 = "s1";
    ZvBitmap whole;
    uint64_t bits = 0;
    ASSERT_EQ(0, q.DiskBitmap(&s1, &whole, &bits));
    uint8_t* all_items = nullptr;
    uint64_t item_count = 0;
    std::vector<uint64_t> every(kClusters);
    for (uint64_t i = 0; i < kClusters; ++i) {
        every[i] = i;
    }
    // The list is the identity, so all_items can be indexed by cluster number below.
    ASSERT_EQ(0, q.RunItems(&s1, every.data(), kClusters, &all_items, &item_count));
    // Out of order on purpose, with a consecutive run (3, 4, 5), the partial last cluster 64, and
    // 70, which lies past the end. Answers go by position: bit or item i belongs to list[i].
    const std::vector<uint64_t> list = {40, 3, 4, 5, 20, 30, 1, kClusters - 1, kClusters + 5};
    for (const std::string* diff : {static_cast<const std::string*>(nullptr), &s1}) {
        ZvBitmap run;
        ASSERT_EQ(0, q.RunBitmap(diff, list.data(), list.size(), &run, &bits));
        EXPECT_EQ(list.size(), bits);
        uint8_t* items = nullptr;
        ASSERT_EQ(0, q.RunItems(diff, list.data(), list.size(), &items, &item_count));
        ASSERT_EQ(list.size(), item_count);
        ZvBitmap full;
        uint64_t full_bits = 0;
        ASSERT_EQ(0, q.DiskBitmap(diff, &full, &full_bits));
        for (size_t i = 0; i < list.size(); ++i) {
            // Cluster 70 has no bit in the 65-bit map, so this guards the lookups; past the end
            // the expected answer is "not set", not an error.
            const bool in_image = list[i] < kClusters;
            EXPECT_EQ(in_image && full.Test(list[i]), run.Test(i)) << i;
            uint8_t one = 0;
            ASSERT_EQ(0, q.OneItem(diff, list[i], &one));
            EXPECT_EQ(one & 0x01, items[i] & 0x01) << i;
            // all_items was built against s1 and has 65 entries, so it is comparable only for that
            // diff and inside the image.
            if (in_image && diff != nullptr) {
                EXPECT_EQ(all_items[list[i]], items[i]) << i;
            }
            int32_t used = 0;
            ASSERT_EQ(0, q.Used(diff, list[i], &used));
            // Used answers 1 for a set cluster and 2 for any other, past the end included.
            EXPECT_EQ(in_image && full.Test(list[i]) ? 1 : 2, used) << i;
        }
        if (diff != nullptr) {
            // Position 4 of the list is cluster 20.
            EXPECT_NE(0, items[4]) << "the discarded cluster is reported";
        }
        ZvUtil::Free(reinterpret_cast<char*>(items));
        run.Destroy();
        full.Destroy();
    }
    ZvUtil::Free(reinterpret_cast<char*>(all_items));
    whole.Destroy();
    EXPECT_TRUE(failures_.empty());
}

TEST_F(RbdQueriesTest, ClusterDataIsTheSnapshotsBytes) {
    VmRbdQueries q = Queries();
    const std::string image = cluster_->Export("q@s2");
    ASSERT_EQ(kSize, image.size());
    for (uint64_t n : std::vector<uint64_t>{0, 3, 20, 40, kClusters - 1, kClusters + 3}) {
        for (bool typed : {false, true}) {
            char* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, typed ? q.TypedClusterData(n, &data, &length) : q.ClusterData(n, &data, &length));
            ASSERT_EQ(kCluster, length);
            // A read hands over a full cluster even at the end: cluster 64 is 12345 image bytes
            // followed by 53191 zeros, and cluster 68 is all zeros.
            std::string want(kCluster, '\0');
            // Also keeps substr from throwing for a start past the end of the export.
            if (n * kCluster < kSize) {
                std::string part = image.substr(n * kCluster, kCluster);
                want.replace(0, part.size(), part);
            }
            EXPECT_TRUE(std::string(data, length) == want) << n << typed;
            ZvUtil::Free(data);
        }
    }
}

TEST_F(RbdQueriesTest, FailuresAreReportedOnceAndHandNothingOver) {
    VmRbdQueries q = Queries();
    const std::string missing = "nosuch";
    ZvBitmap bitmap;
    uint64_t bits = 0;
    const uint64_t list[] = {1, 2, 9};
    EXPECT_NE(0, q.DiskBitmap(&missing, &bitmap, &bits));
    EXPECT_NE(0, q.RunBitmap(&missing, list, 3, &bitmap, &bits));
    // Starts as a non-null pointer, so the null check after the call proves that RunItems cleared
    // it.
    uint8_t* items = reinterpret_cast<uint8_t*>(&bits);
    uint64_t count = 0;
    EXPECT_NE(0, q.RunItems(&missing, list, 3, &items, &count));
    EXPECT_EQ(nullptr, items);
    uint8_t item = 0;
    EXPECT_NE(0, q.OneItem(&missing, 1, &item));
    int32_t used = 0;
    EXPECT_NE(0, q.Used(&missing, 1, &used));
    // A byte length of 0 shows that neither failed bitmap call filled it.
    EXPECT_EQ(nullptr, bitmap.GetBytesLen() == 0 ? nullptr : &bitmap) << "the caller's bitmap is untouched";
    ASSERT_EQ(5u, failures_.size());
    EXPECT_EQ(VmRbdQuery::kDiskBitmap, failures_[0].query);
    EXPECT_EQ(VmRbdStep::kOperator, failures_[0].step);
    EXPECT_EQ(kSize, failures_[0].image_size);
    EXPECT_EQ(kClusters, failures_[0].count);
    EXPECT_EQ(VmRbdQuery::kRunBitmap, failures_[1].query);
    EXPECT_EQ(1u, failures_[1].first);
    // The list 1, 2, 9 splits into the runs 1-2 and 9; the first one fails, hence first 1 and
    // count 2.
    EXPECT_EQ(2u, failures_[1].count) << "the failing run";
    // Compares addresses: the report carries the caller's own pointer, so it is good only while
    // that string lives.
    EXPECT_EQ(&missing, failures_[2].diff);
    for (const VmRbdFailure& f : failures_) {
        EXPECT_EQ(f.code, failures_[0].code);
    }
    // Argument faults: 4, no report.
    failures_.clear();
    const std::string empty;
    char* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(4, q.DiskBitmap(&empty, &bitmap, &bits));
    EXPECT_EQ(4, q.DiskBitmap(nullptr, nullptr, &bits));
    EXPECT_EQ(4, q.RunBitmap(nullptr, nullptr, 3, &bitmap, &bits));
    EXPECT_EQ(4, q.RunItems(nullptr, list, 3, nullptr, &count));
    EXPECT_EQ(4, q.ClusterData(1, nullptr, &length));
    EXPECT_EQ(4, q.Used(&empty, 1, &used));
    EXPECT_EQ(4, VmRbdQueries(&op_, 0, nullptr).ClusterData(1, &data, &length)) << "cluster size 0";
    EXPECT_TRUE(failures_.empty());
    // A count of 0 is refused by the answer's own allocation, reported.
    EXPECT_EQ(4, q.RunBitmap(nullptr, list, 0, &bitmap, &bits));
    EXPECT_EQ(4, q.RunItems(nullptr, list, 0, &items, &count));
    EXPECT_EQ(2u, failures_.size());
    // No operator and no reporter: the failure shows in the return code alone.
    EXPECT_EQ(3668, VmRbdQueries(nullptr, kCluster, nullptr).ClusterData(1, &data, &length));
}

}  // namespace
