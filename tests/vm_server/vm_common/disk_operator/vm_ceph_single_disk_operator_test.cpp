/*
 * Runs the single-disk operator against images in a real test cluster and checks its answers
 * against what the rbd tool imports, exports and diffs. The fixture connects, hands the connector
 * to the operator and undoes both in reverse; a test makes its own image, opens it or one of its
 * snapshots, asks about clusters or moves data, and closes it. The helpers turn image bytes and
 * rbd extents into sets of cluster numbers, which are then looked up in the operator's bitmaps and
 * items. Writes are settled at the close, so content is exported after it.
 */
#include "disk_operator/vm_ceph_single_disk_operator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_storage_connector.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_bitmap.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::RandomBytes;
using zvtest::CephCluster;

// Cluster numbers in these tests are byte offsets divided by this 65536: 2 MiB is cluster 32, 4
// MiB is cluster 64.
const uint32_t kCluster = 64u << 10;

// The search from off may run on into later clusters, so a hit counts only if it lies before this
// cluster's end; npos, the largest value, fails that test too. A partial last cluster is cut to
// the image size: for 3 MiB + 1000 bytes, cluster 48 is 1000 bytes long.
std::set<uint64_t> NonZeroClusters(const std::string& image) {
    std::set<uint64_t> out;
    for (uint64_t off = 0; off < image.size(); off += kCluster) {
        uint64_t n = std::min<uint64_t>(kCluster, image.size() - off);
        if (image.find_first_not_of('\0', off) < off + n) {
            out.insert(off / kCluster);
        }
    }
    return out;
}

// Walks the size of a and compares the same ranges of b, so b must be at least as long as a. Both
// arguments come from snapshots of one image that is not resized.
std::set<uint64_t> DifferingClusters(const std::string& a, const std::string& b) {
    std::set<uint64_t> out;
    for (uint64_t off = 0; off < a.size(); off += kCluster) {
        uint64_t n = std::min<uint64_t>(kCluster, a.size() - off);
        if (memcmp(a.data() + off, b.data() + off, n) != 0) {
            out.insert(off / kCluster);
        }
    }
    return out;
}

// Rounds an extent out to whole clusters. One of 70000 bytes at 70000 ends at 140000: it starts in
// cluster 1, cluster 2 begins at 131072 and is touched, cluster 3 begins at 196608 and is not,
// which gives {1, 2}. An extent that ends exactly on a boundary does not reach the next cluster.
std::set<uint64_t> ExtentClusters(const std::vector<CephCluster::Extent>& extents) {
    std::set<uint64_t> out;
    for (const CephCluster::Extent& e : extents) {
        for (uint64_t c = e.offset / kCluster; c * kCluster < e.offset + e.length; ++c) {
            out.insert(c);
        }
    }
    return out;
}

// Gives each test a connected operator with no image open. The operator works through connector_,
// so the connector is initialised first and destroyed last.
class CephOperatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        cluster_ = CephCluster::Instance();
        ZvCephController::SetLogDir(cluster_->WorkDir());
        ASSERT_EQ(connector_.Init(VmStorageConnectorParams(), CephCluster::Client(), cluster_->Keyring(),
                                  cluster_->Conf()),
                  0);
        ASSERT_EQ(op_.Init(&connector_, kCluster), 0);
    }
    // The result of the close is ignored because many tests have already closed the image, which
    // makes it answer 3668. GoogleTest also calls this after a fatal failure in SetUp, so these
    // calls can meet objects that were not initialised.
    void TearDown() override {
        op_.CloseVdisk();
        op_.Destroy();
        connector_.Destroy();
    }

    // The image is named after the running test, which keeps tests apart in the pool they share.
    std::string Name() { return std::string("o-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
    // Puts the pool in front of whatever it is given, so it serves image names as well as the
    // image@snapshot form used by Snap.
    std::string Id(const std::string& image) { return CephCluster::Pool() + "/" + image; }
    void Snap(const std::string& spec) { ASSERT_EQ(cluster_->Rbd({"snap", "create", Id(spec)}).exit_code, 0); }

    CephCluster* cluster_ = nullptr;
    VmCephStorageConnector connector_;
    VmCephSingleDiskOperator op_;
};

TEST_F(CephOperatorTest, StateAndArgumentChecks) {
    // An operator without Init answers 2 once its arguments pass; a null argument is answered 4
    // even then.
    VmCephSingleDiskOperator fresh;
    uint64_t size = 0;
    EXPECT_EQ(fresh.GetVdiskMeta(4, nullptr), 4) << "the argument is tested before the state";
    EXPECT_EQ(fresh.GetVdiskMeta(4, &size), 2);
    EXPECT_EQ(fresh.OpenVdisk(Id("x"), 1), 2);
    EXPECT_EQ(fresh.Init(nullptr, kCluster), 4);

    std::string image = Name();
    ASSERT_TRUE(cluster_->Import(image, RandomBytes(4096, 1)));
    EXPECT_EQ(op_.CloseVdisk(), 3668);
    EXPECT_EQ(op_.GetVdiskMeta(4, &size), 3668);
    EXPECT_EQ(op_.OpenVdisk("", 1), 4);
    EXPECT_EQ(op_.OpenVdisk(Id("no-such-image"), 1), 311);
    // The image exists and the snapshot does not, yet the code is the same 311 as for a missing
    // image, so a caller cannot tell the two apart by it.
    EXPECT_EQ(op_.OpenSnapshotVdisk(Id(image), 1, "no-such-snap"), 311);
    EXPECT_EQ(op_.GetVdiskMeta(4, &size), 3668) << "a failed open leaves it closed";
    ASSERT_EQ(op_.OpenVdisk(Id(image), 1), 0);
    // A second open is refused even for the same image, and it leaves the first one in place: the
    // calls below still work on it.
    EXPECT_EQ(op_.OpenVdisk(Id(image), 1), 3667);

    int type = 0;
    uint8_t items[4] = {};
    ZvBitmap bitmap;
    uint64_t count = 1;
    EXPECT_EQ(op_.GetVdiskIndexMeta(1, &count, &type), 0);
    EXPECT_EQ(op_.GetVdiskIndexMeta(1002, &count, &type), 3674);
    EXPECT_EQ(op_.GetVdiskIndexMeta(1, nullptr, &type), 4);
    // A null output gives 1 from these two diff calls but 4 from the other calls here, so a caller
    // must not test for a single argument code.
    EXPECT_EQ(op_.GetCephDiffClusterType("s", 0, nullptr), 1);
    EXPECT_EQ(op_.GetCephDiffClusterBitmap("s", 0, nullptr, &count), 1);
    EXPECT_EQ(op_.GetCephRbdDiffClustersFeaturesByStartClusterNum(nullptr, 0, items, 4), 4);
    EXPECT_EQ(op_.GetCephRbdDiffClustersFeaturesByStartClusterNum("s", 0, items, 0), 4);
    EXPECT_EQ(op_.GetCephRbdDiffClusterFeatureByNum("", 0, items), 4);
    EXPECT_EQ(op_.GetVdiskMappedClusterTypeByNum(0, nullptr), 4);
    EXPECT_EQ(op_.CloseVdisk(), 0);
    EXPECT_EQ(op_.CloseVdisk(), 3668);

    // A cluster size of 0 sizes nothing.
    VmCephSingleDiskOperator zero;
    // Init and the open both accept a cluster size of 0; the refusal comes with the first call
    // that has to turn a cluster number into an offset. This operator shares the fixture's
    // connector, so it is closed before TearDown destroys that.
    ASSERT_EQ(zero.Init(&connector_, 0), 0);
    ASSERT_EQ(zero.OpenVdisk(Id(image), 1), 0);
    // The bitmap and count are made valid so that the 4 below can come from the cluster size
    // alone.
    ASSERT_EQ(bitmap.Init(8), 0);
    count = 8;
    EXPECT_EQ(zero.GetVdiskMappedClusterBitmapByNum(0, &bitmap, &count), 4);
    EXPECT_EQ(zero.GetCephRbdClustersFeaturesByStartClusterNum(0, items, 4), 4);
    EXPECT_EQ(zero.GetVdiskMappedClusterTypeByNum(0, &type), 4);
    bitmap.Destroy();
    EXPECT_EQ(zero.CloseVdisk(), 0);
}

TEST_F(CephOperatorTest, SizesAreRoundedToWholeGibibytesOnlyInTheVirtualSize) {
    std::string image = Name();
    // This is 10 GiB plus one byte. Key 4 rounds it up to 11 GiB, while key 6 gives the exact
    // 10737418241.
    ASSERT_EQ(cluster_->Rbd({"create", "--size", "10737418241B", Id(image)}).exit_code, 0);
    ASSERT_EQ(op_.OpenVdisk(Id(image), 1), 0);
    uint64_t size = 0;
    ASSERT_EQ(op_.GetVdiskMeta(4, &size), 0);
    EXPECT_EQ(size, 11ull << 30);
    ASSERT_EQ(op_.GetVdiskMeta(6, &size), 0);
    EXPECT_EQ(size, (10ull << 30) + 1);
    uint32_t cluster = 0;
    // Key 5 is turned down just like the unknown key 77 below. The output type goes with the key:
    // 4 and 6 fill a uint64_t, 1 and 2 an int, 3 a string.
    EXPECT_EQ(op_.GetVdiskMeta(5, &cluster), 3674);
    int value = 0;
    ASSERT_EQ(op_.GetVdiskMeta(2, &value), 0);
    EXPECT_EQ(value, 3);
    ASSERT_EQ(op_.GetVdiskMeta(1, &value), 0);
    EXPECT_EQ(value, 2);
    std::string identity;
    ASSERT_EQ(op_.GetVdiskMeta(3, &identity), 0);
    EXPECT_EQ(identity, Id(image));
    EXPECT_EQ(op_.GetVdiskMeta(77, &value), 3674);
}

TEST_F(CephOperatorTest, AllocationTypesBitmapsItemsAndReadsOfAFullBackup) {
    std::string image = Name();
    // Data in the first MiB and in the last, partial cluster; zeros between.
    const uint64_t size = (3u << 20) + 1000;
    std::string content = RandomBytes(1u << 20, 2) + std::string(size - (1u << 20), '\0');
    content.replace(size - 600, 500, RandomBytes(500, 3));
    ASSERT_TRUE(cluster_->Import(image, content));
    // Confirms that the import kept the bytes before anything is judged by them. Comparing inside
    // ASSERT_TRUE keeps a failure from printing megabytes of binary data.
    ASSERT_TRUE(cluster_->Export(image) == content);
    ASSERT_EQ(op_.OpenVdisk(Id(image), 1), 0);
    const uint64_t clusters = (size + kCluster - 1) / kCluster;
    const uint64_t last = clusters - 1;

    int type = 0;
    ASSERT_EQ(op_.GetVdiskMappedClusterTypeByNum(0, &type), 0);
    EXPECT_EQ(type, 2);
    ASSERT_EQ(op_.GetVdiskMappedClusterTypeByNum(last, &type), 0);
    EXPECT_EQ(type, 2) << "the partial last cluster holds data";
    ASSERT_EQ(op_.GetVdiskMappedClusterTypeByNum(clusters, &type), 0);
    EXPECT_EQ(type, 5) << "past the end";
    uint64_t offset = 0;
    uint32_t length = 0;
    // Cluster 30 lies in the zeros between the two data areas and is still reported as type 2, at
    // its plain offset of 30 * 65536 = 1966080.
    ASSERT_EQ(op_.GetVdiskClusterOffsetAndTypeByNum(30, &type, &offset, &length), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(offset, 30u * kCluster);
    EXPECT_EQ(length, kCluster);
    // Past the end this call says 1 where GetVdiskMappedClusterTypeByNum says 5, so the two type
    // results are not interchangeable.
    ASSERT_EQ(op_.GetVdiskClusterOffsetAndTypeByNum(clusters + 1, &type, &offset, &length), 0);
    EXPECT_EQ(type, 1);

    // The allocation bitmap covers every cluster with data and everything rbd diff reports,
    // and nothing past the end even when asked for more.
    ZvBitmap bitmap;
    // Ten bits more than the image has clusters: bits 49 to 58 must stay clear. Inside the image
    // the checks run one way, so a set bit that neither the content nor rbd diff accounts for is
    // tolerated.
    ASSERT_EQ(bitmap.Init(clusters + 10), 0);
    uint64_t count = clusters + 10;
    ASSERT_EQ(op_.GetVdiskMappedClusterBitmapByNum(0, &bitmap, &count), 0);
    std::vector<CephCluster::Extent> extents;
    ASSERT_TRUE(cluster_->Diff(image, "", &extents));
    ASSERT_FALSE(extents.empty());
    for (uint64_t c : NonZeroClusters(content)) {
        EXPECT_TRUE(bitmap.Test(c)) << c;
    }
    for (uint64_t c : ExtentClusters(extents)) {
        EXPECT_TRUE(bitmap.Test(c)) << c;
    }
    for (uint64_t c = clusters; c < clusters + 10; ++c) {
        EXPECT_FALSE(bitmap.Test(c)) << c;
    }
    bitmap.Destroy();
    ASSERT_EQ(bitmap.Init(4), 0);
    count = 4;
    // Bit 0 now stands for the start cluster, not for cluster 0. A window wholly past the end
    // succeeds with no bits set instead of failing.
    ASSERT_EQ(op_.GetVdiskMappedClusterBitmapByNum(clusters, &bitmap, &count), 0);
    for (unsigned long c = 0; c < 4; ++c) {
        EXPECT_FALSE(bitmap.Test(c));
    }
    bitmap.Destroy();

    std::vector<uint8_t> items(clusters, 0);
    ASSERT_EQ(op_.GetCephRbdClustersFeaturesByStartClusterNum(0, items.data(), clusters), 0);
    EXPECT_EQ(items[0], 0x01);
    EXPECT_EQ(items[last], 0x01);
    uint8_t item = 0;
    ASSERT_EQ(op_.GetCephRbdClusterFeatureByNum(0, &item), 0);
    EXPECT_EQ(item, 0x01);
    // The call succeeds past the end without writing, so callers must preset the item. 0x40
    // differs from both 0 and the 0x01 of a data cluster, so any write would show.
    item = 0x40;
    ASSERT_EQ(op_.GetCephRbdClusterFeatureByNum(clusters, &item), 0);
    EXPECT_EQ(item, 0x40) << "untouched past the end";

    // Reads: the image bytes, zeros after the end.
    std::string got(size + 5000, 'x');
    // The buffer is 5000 bytes longer than the image and filled with x, so a tail that was left
    // alone instead of zeroed would be noticed.
    ASSERT_EQ(op_.ReadRawData(static_cast<uint32_t>(got.size()), &got[0], 0), 0);
    EXPECT_TRUE(got.substr(0, size) == content);
    EXPECT_EQ(got.find_first_not_of('\0', size), std::string::npos);
    got.assign(100, 'x');
    ASSERT_EQ(op_.ReadRawData(100, &got[0], size), 0);
    EXPECT_EQ(got, std::string(100, '\0'));
    ASSERT_EQ(op_.GetVdiskMappedData(100, &got[0], size - 100), 0);
    EXPECT_TRUE(got == content.substr(size - 100));
    // Unlike ReadRawData, which fills with zeros after the end, this call refuses a start beyond
    // it.
    EXPECT_EQ(op_.GetVdiskMappedData(100, &got[0], size + 1), 4);
    ASSERT_EQ(op_.GetVdiskMappedClusterByNum(0, 100, &got[0]), 0);
    EXPECT_TRUE(got == content.substr(0, 100));
}

// The diff snapshot's name comes with the request: a walk against one that is not there logs
// it escaped, so the name can neither end the line nor forge the next one.
TEST_F(CephOperatorTest, AMissingDiffSnapshotIsLoggedEscaped) {
    static zvtest::LogFolder log("cephoperatortest");
    std::string image = Name();
    ASSERT_TRUE(cluster_->Import(image, RandomBytes(1u << 20, 6)));
    Snap(image + "@s1");
    // The snapshot that is opened exists; just the older end of the comparison is missing, so the
    // failure comes from the diff walk and not from the open.
    ASSERT_EQ(op_.OpenSnapshotVdisk(Id(image), 1, "s1"), 0);
    uint8_t item = 0;
    EXPECT_NE(op_.GetCephRbdDiffClusterFeatureByNum("gone\n2026-12-28 00:00:00 forged line", 0, &item), 0);
    const std::string text = log.Text();
    // The doubled backslash makes this the four characters \x0a as they stand in the log. The name
    // is logged under two labels and both must be escaped; the last check looks for a raw line
    // break before the forged text.
    EXPECT_NE(text.find("diff_end: gone\\x0a2026-12-28 00:00:00 forged line"), std::string::npos) << text;
    EXPECT_NE(text.find("snap: gone\\x0a2026-12-28 00:00:00 forged line"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2026-12-28 00:00:00 forged line"), std::string::npos) << text;
}

TEST_F(CephOperatorTest, AnIncrementalBackupSeesEveryChangeSinceTheOlderSnapshot) {
    std::string image = Name();
    const uint64_t size = 16u << 20;
    const uint64_t clusters = size / kCluster;
    ASSERT_TRUE(cluster_->Import(image, RandomBytes(12u << 20, 4) + std::string(4u << 20, '\0')));
    Snap(image + "@s1");
    {
        // Changes through the operator itself: a write, a discarded object, a zeroed range.
        ASSERT_EQ(op_.OpenVdisk(Id(image), 3), 0);
        std::string data = RandomBytes(70000, 5);
        // The 70000 bytes start 5 bytes into cluster 32 and end in cluster 33, so neither cluster
        // is wholly overwritten.
        ASSERT_EQ(op_.WriteRawData(static_cast<uint32_t>(data.size()), data.data(), (2u << 20) + 5), 0);
        // Closing waits for the write and reports its result, so it has landed before a second
        // handle changes the image and before s2 is taken.
        ASSERT_EQ(op_.CloseVdisk(), 0);
        VmCephRbdHandle h;
        ASSERT_EQ(connector_.Open(Id(image), 3, &h), 0);
        // Both librbd calls return the number of bytes handled, not 0, on success. The discard
        // covers clusters 64 to 127 and the zeroing 144 to 146, both in the random part, so the
        // content really changes.
        ASSERT_EQ(rbd_discard(h.image, 4u << 20, 4u << 20), 4 << 20);
        ASSERT_EQ(rbd_write_zeroes(h.image, 9u << 20, 3u * kCluster, 0, 0), static_cast<int>(3 * kCluster));
        ASSERT_EQ(connector_.Close(&h), 0);
    }
    Snap(image + "@s2");
    // The expected set comes from the bytes of the two snapshots, independently of any diff. The
    // two asserts after it make sure that the discard and the zeroing show up there; without them
    // the loops below could pass without testing either.
    std::set<uint64_t> changed = DifferingClusters(cluster_->Export(image + "@s1"), cluster_->Export(image + "@s2"));
    ASSERT_TRUE(changed.count((4u << 20) / kCluster));
    ASSERT_TRUE(changed.count((9u << 20) / kCluster));
    std::vector<CephCluster::Extent> extents;
    ASSERT_TRUE(cluster_->Diff(image + "@s2", "s1", &extents));

    // The newer snapshot is the one opened; the older one is named in each diff call.
    ASSERT_EQ(op_.OpenSnapshotVdisk(Id(image), 1, "s2"), 0);
    ZvBitmap bitmap;
    ASSERT_EQ(bitmap.Init(clusters), 0);
    uint64_t count = clusters;
    ASSERT_EQ(op_.GetCephDiffClusterBitmap("s1", 0, &bitmap, &count), 0);
    for (uint64_t c : changed) {
        EXPECT_TRUE(bitmap.Test(c)) << "changed cluster " << c;
    }
    for (uint64_t c : ExtentClusters(extents)) {
        EXPECT_TRUE(bitmap.Test(c)) << "rbd diff cluster " << c;
    }
    // Clusters 0 and 255 were left alone, so a bitmap that simply marks everything fails here.
    EXPECT_FALSE(bitmap.Test(0));
    EXPECT_FALSE(bitmap.Test(clusters - 1));
    bitmap.Destroy();

    int type = 0;
    ASSERT_EQ(op_.GetCephDiffClusterType("s1", (4u << 20) / kCluster, &type), 0);
    EXPECT_EQ(type, 2) << "a discarded cluster changed";
    // In this call 5 means unchanged since the snapshot, while the mapped type call uses it for a
    // cluster past the end.
    ASSERT_EQ(op_.GetCephDiffClusterType("s1", 0, &type), 0);
    EXPECT_EQ(type, 5);

    std::vector<uint8_t> items(clusters, 0);
    ASSERT_EQ(op_.GetCephRbdDiffClustersFeaturesByStartClusterNum("s1", 0, items.data(), clusters), 0);
    for (uint64_t c : changed) {
        EXPECT_NE(items[c], 0) << "cluster " << c;
    }
    // Cluster 80 is in the middle of the discarded range, and cluster 32 holds the new write: the
    // items tell a change to zeros from a change to data, which the bitmap cannot.
    EXPECT_EQ(items[(5u << 20) / kCluster], 0x02) << "discarded: reads as zeros";
    EXPECT_EQ(items[(2u << 20) / kCluster], 0x01);
    EXPECT_EQ(items[0], 0);
    uint8_t item = 0;
    ASSERT_EQ(op_.GetCephRbdDiffClusterFeatureByNum("s1", (2u << 20) / kCluster, &item), 0);
    EXPECT_EQ(item, 0x01);
    // Cleared first, so that the 0x01 from the previous call cannot be taken for this one's
    // answer.
    item = 0;
    ASSERT_EQ(op_.GetCephRbdDiffClusterFeatureByNum("s1", 1, &item), 0);
    EXPECT_EQ(item, 0);
}

TEST_F(CephOperatorTest, RecoveryWritesLandAndTheirFailuresReachTheClose) {
    std::string image = Name();
    const uint64_t size = 8u << 20;
    ASSERT_EQ(cluster_->Rbd({"create", "--size", "8M", Id(image)}).exit_code, 0);
    std::string expect(size, '\0');
    ASSERT_EQ(op_.OpenVdisk(Id(image), 3), 0);
    // Writes in flight together may land in any order, so each has a range of its own, as the
    // recovery writes of a backup server do.
    std::mt19937 gen(6);
    // Three clusters, the longest write made below, so no two writes overlap. All 40 slots fit:
    // they end at 7864320 of 8388608 bytes. The gaps and the tail stay zero and are compared too.
    const uint64_t slot = 3 * static_cast<uint64_t>(kCluster);
    for (uint64_t i = 0; i < 40 && (i + 1) * slot <= size; ++i) {
        uint64_t off = i * slot;
        std::string data = RandomBytes(kCluster * (1 + gen() % 3), static_cast<unsigned>(i));
        ASSERT_EQ(op_.WriteRawData(static_cast<uint32_t>(data.size()), data.data(), off), 0);
        expect.replace(off, data.size(), data);
    }
    // A 0 from WriteRawData does not yet mean that the data is stored. The close has to come
    // before the export, as it waits for the writes and returns their failure.
    ASSERT_EQ(op_.CloseVdisk(), 0);
    EXPECT_TRUE(cluster_->Export(image) == expect);

    // Opened read-only, every write fails on the cluster: the close says so.
    ASSERT_EQ(op_.OpenVdisk(Id(image), 1), 0);
    std::string data(kCluster, 'w');
    // The write itself still answers 0; the error surfaces as 317 from the close, so a caller that
    // ignores the close's result loses it.
    ASSERT_EQ(op_.WriteRawData(kCluster, data.data(), 0), 0);
    EXPECT_EQ(op_.CloseVdisk(), 317);
    EXPECT_TRUE(cluster_->Export(image) == expect);

    // The next open of the same operator starts clean.
    ASSERT_EQ(op_.OpenVdisk(Id(image), 3), 0);
    ASSERT_EQ(op_.WriteRawData(kCluster, data.data(), 0), 0);
    EXPECT_EQ(op_.CloseVdisk(), 0);
    expect.replace(0, kCluster, data);
    EXPECT_TRUE(cluster_->Export(image) == expect);
}

}  // namespace
