// The read-ahead of the RBD back ends over a real image of the single-node test cluster, with
// "rbd export" of the backup's snapshot as the oracle: every read form, in any order, answers
// the snapshot's bytes whether or not the windows read ahead succeed.
#include "disk_operator/vm_rbd_read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_ceph_storage_connector.h"
#include "disk_operator/vm_rbd_queries.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;

const uint32_t kCluster = 64u << 10;
// Several windows and a partial last cluster.
const uint64_t kSize = (24u << 20) + 12345;
const uint64_t kClusters = (kSize + kCluster - 1) / kCluster;

std::string Url(CephCluster* c, const std::string& image) {
    return ZvUtil::ShellQuote("rbd:rbd/" + image + ":conf=" + c->Conf() + ":id=admin:keyring=" + c->AdminKeyring());
}

// Holes of every shape: single clusters, a run longer than a window, the tail of an object.
bool Hole(uint64_t n) { return n % 7 == 3 || (n >= 100 && n < 180) || (n >= 250 && n < 256); }

std::vector<uint64_t> Marked(const ZvBitmap& b, uint64_t count) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < count; ++i) {
        if (b.Test(i)) {
            out.push_back(i);
        }
    }
    return out;
}

// Image "ra": varied bytes with holes, snapshot s0; clusters rewritten, snapshot s1 (the backup
// point); then the whole head rewritten, which no answer may show.
class RbdReadAheadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CephCluster* c = CephCluster::Instance();
        if (!c->Up()) {
            return;
        }
        ZvCephController::SetLogDir(c->WorkDir());
        std::string data(kSize, '\0');
        std::mt19937 gen(7);
        for (uint64_t n = 0; n < kClusters; ++n) {
            if (Hole(n)) {
                continue;
            }
            const uint64_t end = std::min<uint64_t>(kSize, (n + 1) * kCluster);
            for (uint64_t i = n * kCluster; i < end; i += 4) {
                const uint32_t v = gen() | 1;  // never a zero block: imports stay dense where data is
                memcpy(&data[i], &v, std::min<uint64_t>(4, end - i));
            }
        }
        ASSERT_TRUE(c->Import("ra", data));
        ASSERT_EQ(0, c->Rbd({"snap", "create", "rbd/ra@s0"}).exit_code);
        std::string line = "qemu-io -f raw";
        for (uint64_t n : {5, 6, 120, 200, 201, 202, 300}) {
            line += " -c " + ZvUtil::ShellQuote("write -P " + std::to_string(n % 200 + 20) + " " +
                                                std::to_string(n * kCluster + 100) + " 9000");
        }
        ASSERT_EQ(0, zvtest::RunShell(line + " " + Url(c, "ra") + " >/dev/null").exit_code);
        ASSERT_EQ(0, c->Rbd({"snap", "create", "rbd/ra@s1"}).exit_code);
        ASSERT_EQ(0, zvtest::RunShell("qemu-io -f raw -c 'write -P 0x5a 0 " + std::to_string(kSize) + "' " +
                                      Url(c, "ra") + " >/dev/null").exit_code);
        image_ = c->Export("ra@s1");
    }

    void SetUp() override {
        ZV_REQUIRE_CEPH();
        ASSERT_EQ(kSize, image_.size());
        cluster_ = CephCluster::Instance();
        ASSERT_EQ(0, connector_.Init(VmStorageConnectorParams(), "admin", cluster_->AdminKeyring(), cluster_->Conf()));
        ASSERT_EQ(0, op_.Init(&connector_, kCluster));
        ASSERT_EQ(0, op_.OpenSnapshotVdisk("rbd/ra", 1, "s1"));
    }
    void TearDown() override {
        op_.CloseVdisk();
        op_.Destroy();
        connector_.Destroy();
    }

    VmRbdQueries Queries(VmRbdReadAhead* ahead) {
        return VmRbdQueries(&op_, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); }, ahead);
    }
    // Cluster n of the snapshot, zeros past its end.
    static std::string Want(uint64_t n) {
        std::string want(kCluster, '\0');
        if (n * kCluster < kSize) {
            const std::string part = image_.substr(n * kCluster, kCluster);
            want.replace(0, part.size(), part);
        }
        return want;
    }
    // Cluster n through every read form: both cluster reads, and the byte read of what lies
    // inside the image (the read-ahead first, the operator where it does not serve).
    void ExpectCluster(VmRbdQueries& q, uint64_t n, const std::string& context) {
        const std::string want = Want(n);
        for (bool typed : {false, true}) {
            char* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, typed ? q.TypedClusterData(n, &data, &length) : q.ClusterData(n, &data, &length))
                << context << " cluster " << n;
            ASSERT_EQ(kCluster, length);
            EXPECT_TRUE(std::string(data, length) == want) << context << " cluster " << n << " typed " << typed;
            ZvUtil::Free(data);
        }
        if (n * kCluster < kSize) {
            const uint32_t inside = static_cast<uint32_t>(std::min<uint64_t>(kCluster, kSize - n * kCluster));
            std::string bytes(inside, '\x01');
            if (!q.ReadAhead(n * kCluster, inside, &bytes[0])) {
                ASSERT_EQ(0, op_.ReadRawData(inside, &bytes[0], n * kCluster));
            }
            EXPECT_TRUE(bytes == want.substr(0, inside)) << context << " byte read of cluster " << n;
        }
    }

    static std::string image_;
    CephCluster* cluster_ = nullptr;
    VmCephStorageConnector connector_;
    VmCephSingleDiskOperator op_;
    std::vector<VmRbdFailure> failures_;
};

std::string RbdReadAheadTest::image_;

// A backup reads its bitmap's clusters in order and lays them out: that is rbd export of the
// snapshot, read in windows rather than cluster by cluster. Any other order, the unmarked
// clusters, repeats and clusters past the end read the same bytes.
TEST_F(RbdReadAheadTest, ReadsInAnyOrderAreTheSnapshotsBytes) {
    std::atomic<int> windows{0};
    VmRbdReadAhead ahead([&windows](VmSingleDiskOperatorInterface* op, uint32_t len, char* buf, uint64_t off) {
        ++windows;
        return op->ReadRawData(len, buf, off);
    });
    VmRbdQueries q = Queries(&ahead);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
    ASSERT_EQ(kClusters, bits);
    const std::vector<uint64_t> marked = Marked(bitmap, bits);
    bitmap.Destroy();
    ASSERT_GT(marked.size(), kClusters / 2);
    std::string backup(kSize, '\0');
    for (uint64_t n : marked) {
        char* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(0, q.ClusterData(n, &data, &length));
        const uint64_t keep = std::min<uint64_t>(length, kSize - n * kCluster);
        backup.replace(n * kCluster, keep, data, keep);
        ZvUtil::Free(data);
    }
    EXPECT_TRUE(backup == image_) << "the backup differs from rbd export";
    EXPECT_GT(windows.load(), 0);
    EXPECT_LT(windows.load(), static_cast<int>(marked.size()) / 8) << "clusters were not read in windows";

    std::vector<uint64_t> every;
    for (uint64_t n = 0; n < kClusters + 2; ++n) {
        every.push_back(n);
    }
    std::vector<uint64_t> backwards(marked.rbegin(), marked.rend());
    std::vector<uint64_t> shuffled = marked;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    shuffled.insert(shuffled.begin() + 10, {shuffled[3], shuffled[3], 0, kClusters - 1, kClusters + 9, 101});
    const std::string s0 = "s0";
    const struct {
        const char* name;
        const std::string* diff;
        const std::vector<uint64_t>* order;
    } cases[] = {
        {"in order", nullptr, &marked},
        {"every cluster", nullptr, &every},
        {"backwards", nullptr, &backwards},
        {"shuffled with repeats", nullptr, &shuffled},
        {"changed since s0, every cluster", &s0, &every},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, q.DiskBitmap(c.diff, &bitmap, &bits)) << c.name;
        bitmap.Destroy();
        for (uint64_t n : *c.order) {
            ExpectCluster(q, n, c.name);
        }
    }
    EXPECT_TRUE(failures_.empty());
}

// Window reads that fail, leave junk behind or fail now and then change no answer: the cluster
// is read alone, and nothing is reported.
TEST_F(RbdReadAheadTest, FailedWindowReadsLeaveTheAnswersAsTheyWere) {
    const struct {
        const char* name;
        int every;  // the calls that fail: each every-th
    } cases[] = {{"every window fails", 1}, {"every other window fails", 2}, {"every third window fails", 3}};
    for (const auto& c : cases) {
        std::atomic<int> calls{0};
        const int every = c.every;
        VmRbdReadAhead ahead([&calls, every](VmSingleDiskOperatorInterface* op, uint32_t len, char* buf,
                                             uint64_t off) {
            const int call = ++calls;
            int ret = op->ReadRawData(len, buf, off);
            if (call % every == 0) {
                memset(buf, 0x77, len);
                ret = 89;
            }
            return ret;
        });
        VmRbdQueries q = Queries(&ahead);
        ZvBitmap bitmap;
        uint64_t bits = 0;
        ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
        const std::vector<uint64_t> marked = Marked(bitmap, bits);
        bitmap.Destroy();
        for (uint64_t n : marked) {
            ExpectCluster(q, n, c.name);
        }
        ExpectCluster(q, 0, c.name);  // back to the start after the windows ran out
        EXPECT_GT(calls.load(), 0) << c.name;
        EXPECT_TRUE(failures_.empty()) << c.name;
    }
}

// Only what Keep was given is read ahead; Forget (the close, a write) drops every window, and
// a read after it comes from the image as it is then. A head rewritten after the marks were
// kept is read back as written once they are forgotten.
TEST_F(RbdReadAheadTest, AReadAfterARewriteOfTheHeadSeesTheNewBytes) {
    ASSERT_TRUE(cluster_->Import("rw", image_));
    VmCephSingleDiskOperator head;
    ASSERT_EQ(0, head.Init(&connector_, kCluster));
    ASSERT_EQ(0, head.OpenSnapshotVdisk("rbd/rw", 3, ""));
    VmRbdReadAhead ahead;
    VmRbdQueries q(&head, kCluster, nullptr, &ahead);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
    bitmap.Destroy();
    char* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(0, q.ClusterData(0, &data, &length));
    EXPECT_TRUE(std::string(data, length) == Want(0));
    ZvUtil::Free(data);
    std::string fresh(kCluster, 'R');
    std::string got(kCluster, '\0');
    EXPECT_TRUE(ahead.Serve(1, kCluster, &got[0])) << "cluster 1 was read ahead with cluster 0";
    ahead.Forget();
    ASSERT_EQ(0, head.WriteRawData(kCluster, fresh.data(), kCluster));
    ASSERT_EQ(0, head.CloseVdisk());  // waits for the queued write
    ASSERT_EQ(0, head.OpenSnapshotVdisk("rbd/rw", 3, ""));
    EXPECT_FALSE(ahead.Serve(1, kCluster, &got[0])) << "forgotten marks served a read";
    ASSERT_EQ(0, q.ClusterData(1, &data, &length));
    EXPECT_TRUE(std::string(data, length) == fresh) << "the rewrite was not read back";
    ZvUtil::Free(data);
    EXPECT_EQ(0, head.CloseVdisk());
    head.Destroy();
}

}  // namespace
