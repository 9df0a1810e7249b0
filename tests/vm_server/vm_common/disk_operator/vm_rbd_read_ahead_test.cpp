// The read-ahead of the RBD back ends over a real image of the single-node test cluster, with
// "rbd export" of the backup's snapshot as the oracle: every read form, in any order, answers
// the snapshot's bytes whether or not the windows read ahead succeed.
#include "disk_operator/vm_rbd_read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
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

// The snapshot's operator, watched. Its asynchronous reads can fail (junk written first), be
// refused or be held back; a call that must wait for the reads in flight (a plain read, a
// bitmap, a write, the close) counts an overlap when one still runs.
class WatchedOperator : public VmCephSingleDiskOperator {
public:
    int fail_every = 0;    // each fail_every-th read started ends with junk and 89
    int refuse_every = 0;  // each refuse_every-th read is refused at the start
    int hold_ms = 0;       // each read ends this much later
    // While held, reads past this offset end only after Release: a loaded machine cannot end
    // them before a test looks at them in flight.
    void HoldReadsPast(uint64_t offset) {
        std::lock_guard<std::mutex> lock(held_mutex_);
        held_past_ = offset;
        holding_ = true;
    }
    // Ends the held reads on a thread of their own, each hold_ms later, as if the image had
    // answered them.
    void Release() {
        std::vector<std::pair<VmReadCompletion*, int>> held;
        {
            std::lock_guard<std::mutex> lock(held_mutex_);
            holding_ = false;
            held.swap(held_);
        }
        JoinReleased();
        released_ = std::thread([held] {
            for (const auto& h : held) {
                h.first->Complete(h.second);
            }
        });
    }
    void JoinReleased() {
        if (released_.joinable()) {
            released_.join();
        }
    }
    ~WatchedOperator() override { JoinReleased(); }
    std::atomic<int> started{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::atomic<uint64_t> bytes{0};

    bool copies_only = false;  // no read hands librbd's buffers over: all go into the ring

    int StartReadRawData(uint32_t length, char* buffer, uint64_t offset, VmReadCompletion* done) override {
        const int n = ++started;
        if (refuse_every != 0 && n % refuse_every == 0) {
            return 89;
        }
        bytes += length;
        Relay* relay = new Relay(this, done, nullptr, buffer, length, offset, fail_every != 0 && n % fail_every == 0);
        ++in_flight;
        const int ret = VmCephSingleDiskOperator::StartReadRawData(length, buffer, offset, relay);
        if (ret != 0) {
            --in_flight;
            delete relay;
        }
        return ret;
    }
    int StartReadHeld(uint32_t length, uint64_t offset, VmHeldReadCompletion* done) override {
        if (copies_only) {
            return 334;
        }
        const int n = ++started;
        if (refuse_every != 0 && n % refuse_every == 0) {
            return 89;
        }
        bytes += length;
        Relay* relay = new Relay(this, nullptr, done, nullptr, length, offset, fail_every != 0 && n % fail_every == 0);
        ++in_flight;
        const int ret = VmCephSingleDiskOperator::StartReadHeld(length, offset, relay);
        if (ret != 0) {
            --in_flight;
            delete relay;
        }
        return ret;
    }
    int ReadRawData(uint32_t length, char* buffer, uint64_t offset) override {
        Check();
        return VmCephSingleDiskOperator::ReadRawData(length, buffer, offset);
    }
    int GetVdiskMappedClusterBitmapByNum(uint64_t start, ZvBitmap* bitmap, uint64_t* count) override {
        Check();
        return VmCephSingleDiskOperator::GetVdiskMappedClusterBitmapByNum(start, bitmap, count);
    }
    int GetCephDiffClusterBitmap(const char* snapshot, uint64_t start, ZvBitmap* bitmap, uint64_t* count) override {
        Check();
        return VmCephSingleDiskOperator::GetCephDiffClusterBitmap(snapshot, start, bitmap, count);
    }
    std::atomic<int> walk_reads{0};  // reads started while the last walk ran
    bool fail_walk = false;          // the walk runs, then answers 316
    int WalkClusterBitmap(const char* snapshot, ZvBitmap* bitmap, uint64_t* count, VmWalkObserver* found) override {
        Check();
        const int before = started.load();
        const int ret = VmCephSingleDiskOperator::WalkClusterBitmap(snapshot, bitmap, count, found);
        walk_reads = started.load() - before;
        return fail_walk ? 316 : ret;
    }
    int WriteRawData(uint32_t length, const char* data, uint64_t offset) override {
        Check();
        return VmCephSingleDiskOperator::WriteRawData(length, data, offset);
    }
    int CloseVdisk() override {
        Check();
        return VmCephSingleDiskOperator::CloseVdisk();
    }

private:
    // Between the read and its caller: into the caller's buffer (done) or handing librbd's
    // buffers over (held_done).
    struct Relay final : VmReadCompletion, VmHeldReadCompletion {
        Relay(WatchedOperator* o, VmReadCompletion* d, VmHeldReadCompletion* hd, char* b, uint32_t l, uint64_t at,
              bool f)
            : op(o), done(d), held_done(hd), buffer(b), length(l), offset(at), fail(f) {}
        void CompleteHeld(int code, std::unique_ptr<ZvRbdHeldBytes> held) override {
            pieces = std::move(held);
            Complete(code);
        }
        void Complete(int code) override {
            if (!released && op->Held(this, code)) {
                return;
            }
            if (op->hold_ms != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(op->hold_ms));
            }
            if (fail) {
                if (buffer != nullptr) {
                    memset(buffer, 0x77, length);
                }
                pieces.reset();
                code = 89;
            }
            WatchedOperator* o = op;
            VmReadCompletion* d = done;
            VmHeldReadCompletion* hd = held_done;
            std::unique_ptr<ZvRbdHeldBytes> held = std::move(pieces);
            delete this;
            --o->in_flight;
            if (hd != nullptr) {
                hd->CompleteHeld(code, std::move(held));
            } else {
                d->Complete(code);
            }
        }
        WatchedOperator* op;
        VmReadCompletion* done;
        VmHeldReadCompletion* held_done;
        std::unique_ptr<ZvRbdHeldBytes> pieces;
        char* buffer;
        uint32_t length;
        uint64_t offset;
        bool fail;
        bool released = false;
    };
    bool Held(Relay* relay, int code) {
        std::lock_guard<std::mutex> lock(held_mutex_);
        if (!holding_ || relay->offset <= held_past_) {
            return false;
        }
        relay->released = true;  // its next Complete is the release
        held_.emplace_back(relay, code);
        return true;
    }
    std::mutex held_mutex_;
    bool holding_ = false;
    uint64_t held_past_ = 0;
    std::vector<std::pair<VmReadCompletion*, int>> held_;
    std::thread released_;
    void Check() {
        if (in_flight.load() != 0) {
            ++overlaps;
        }
    }
};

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
        std::vector<std::string> writes;
        for (uint64_t n : {5, 6, 120, 200, 201, 202, 300}) {
            writes.push_back("write -P " + std::to_string(n % 200 + 20) + " " + std::to_string(n * kCluster + 100) +
                             " 9000");
        }
        ASSERT_EQ(0, c->QemuIo("ra", writes).exit_code);
        ASSERT_EQ(0, c->Rbd({"snap", "create", "rbd/ra@s1"}).exit_code);
        ASSERT_EQ(0, c->QemuIo("ra", {"write -P 0x5a 0 " + std::to_string(kSize)}).exit_code);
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

    // `order` in listed reads of `per` entries of `request` bytes, each announced first, then
    // read entry by entry from the read-ahead (the operator where it does not serve) and, at
    // the native size, through the cluster read too.
    void ReadListed(VmRbdQueries& q, VmSingleDiskOperatorInterface* op, uint32_t request,
                    const std::vector<uint64_t>& order, size_t per, const std::string& context) {
        for (size_t first = 0; first < order.size(); first += per) {
            const std::vector<uint64_t> part(order.begin() + first,
                                             order.begin() + std::min(order.size(), first + per));
            q.Follow(request, part.data(), part.size());
            for (uint64_t n : part) {
                const uint64_t at = n * request;
                ASSERT_LT(at, kSize) << context;
                const uint32_t inside = static_cast<uint32_t>(std::min<uint64_t>(request, kSize - at));
                std::string bytes(inside, '\x01');
                if (!q.ReadAhead(at, inside, &bytes[0])) {
                    ASSERT_EQ(0, op->ReadRawData(inside, &bytes[0], at)) << context;
                }
                EXPECT_TRUE(bytes == image_.substr(at, inside)) << context << " listed cluster " << n;
                if (request == kCluster) {
                    char* data = nullptr;
                    uint32_t length = 0;
                    ASSERT_EQ(0, q.ClusterData(n, &data, &length)) << context;
                    EXPECT_TRUE(std::string(data, length) == Want(n)) << context << " cluster " << n;
                    ZvUtil::Free(data);
                }
            }
        }
    }
    void OpenWatched(WatchedOperator* op) {
        ASSERT_EQ(0, op->Init(&connector_, kCluster));
        ASSERT_EQ(0, op->OpenSnapshotVdisk("rbd/ra", 1, "s1"));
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

// Listed reads in any order, diverging from the kept marks, at other cluster sizes: the
// windows follow each list and every answer is the snapshot's. Read in order, nothing is read
// twice; no plain read, bitmap or close ever runs beside a read ahead.
TEST_F(RbdReadAheadTest, ListedReadsInAnyOrderAreTheSnapshotsBytes) {
    WatchedOperator op;
    OpenWatched(&op);
    VmRbdReadAhead ahead;
    VmRbdQueries q(&op, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); }, &ahead);
    const std::string s0 = "s0";
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, q.DiskBitmap(&s0, &bitmap, &bits));
    const std::vector<uint64_t> changed = Marked(bitmap, bits);
    bitmap.Destroy();
    ASSERT_FALSE(changed.empty());
    const uint64_t unasked = op.bytes.load();  // what the walk of the changes read ahead, never asked for
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
    const std::vector<uint64_t> marked = Marked(bitmap, bits);
    bitmap.Destroy();

    ReadListed(q, &op, kCluster, marked, 40, "the marks in order");
    EXPECT_LE(op.bytes.load() - unasked, kSize) << "a backup in order read something twice";
    EXPECT_LT(op.started.load(), static_cast<int>(marked.size()) / 8) << "clusters were not read in windows";

    std::vector<uint64_t> every;
    for (uint64_t n = 0; n < kClusters; ++n) {
        every.push_back(n);
    }
    const std::vector<uint64_t> backwards(marked.rbegin(), marked.rend());
    std::vector<uint64_t> shuffled = marked;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    shuffled.insert(shuffled.begin() + 7, {shuffled[2], shuffled[2], 0, kClusters - 1, 101, shuffled[6]});
    std::vector<uint64_t> again(marked.begin(), marked.begin() + 90);
    again.insert(again.end(), marked.begin() + 20, marked.begin() + 60);
    std::vector<uint64_t> quarters;  // 256 KiB clusters
    for (uint64_t n = 0; n * 4 * kCluster < kSize; ++n) {
        quarters.push_back(n);
    }
    std::vector<uint64_t> sixteenths;  // 16 KiB clusters of the marked ones, last first in each
    for (uint64_t n : marked) {
        for (uint64_t k = 4; k-- > 0;) {
            if ((n * 4 + k) * (kCluster / 4) < kSize) {
                sixteenths.push_back(n * 4 + k);
            }
        }
    }
    const struct {
        const char* name;
        uint32_t request;
        const std::vector<uint64_t>* order;
        size_t per;
    } cases[] = {
        {"every cluster, unmarked ones too", kCluster, &every, 32},
        {"backwards", kCluster, &backwards, 25},
        {"shuffled with repeats", kCluster, &shuffled, 16},
        {"a list read again from an earlier cluster", kCluster, &again, 30},
        {"the changes since s0, after the whole bitmap", kCluster, &changed, 8},
        {"clusters of 256 KiB", 4 * kCluster, &quarters, 10},
        {"clusters of 16 KiB", kCluster / 4, &sixteenths, 100},
    };
    for (const auto& c : cases) {
        ReadListed(q, &op, c.request, *c.order, c.per, c.name);
    }
    EXPECT_EQ(0, op.overlaps.load()) << "a call ran beside a read ahead";
    EXPECT_TRUE(failures_.empty());
    ahead.Forget();
    EXPECT_EQ(0, op.in_flight.load());
    EXPECT_EQ(0, op.CloseVdisk());
    op.Destroy();
}

// Asynchronous reads that fail after writing junk, or are refused at the start, change no
// answer: the cluster is read alone, nothing is reported, and nothing runs beside it.
TEST_F(RbdReadAheadTest, FailedAsynchronousReadsLeaveTheAnswersAsTheyWere) {
    const struct {
        const char* name;
        int fail_every;
        int refuse_every;
        bool copies;  // read into the ring, not handed over
    } cases[] = {
        {"every read fails", 1, 0, false},
        {"every other read fails", 2, 0, false},
        {"every third read fails", 3, 0, false},
        {"every other read is refused", 0, 2, false},
        {"every other read into the ring fails", 2, 0, true},
        {"every other read into the ring is refused", 0, 2, true},
    };
    for (const auto& c : cases) {
        WatchedOperator op;
        OpenWatched(&op);
        op.copies_only = c.copies;
        op.fail_every = c.fail_every;
        op.refuse_every = c.refuse_every;
        VmRbdReadAhead ahead;
        VmRbdQueries q(&op, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); }, &ahead);
        ZvBitmap bitmap;
        uint64_t bits = 0;
        ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
        std::vector<uint64_t> marked = Marked(bitmap, bits);
        bitmap.Destroy();
        ReadListed(q, &op, kCluster, marked, 40, c.name);
        std::shuffle(marked.begin(), marked.end(), std::mt19937(11));
        ReadListed(q, &op, kCluster, marked, 16, std::string(c.name) + ", shuffled");
        EXPECT_GT(op.started.load(), 0) << c.name;
        EXPECT_EQ(0, op.overlaps.load()) << c.name << ": a call ran beside a read ahead";
        EXPECT_TRUE(failures_.empty()) << c.name;
        ahead.Forget();
        EXPECT_EQ(0, op.CloseVdisk());
        op.Destroy();
    }
}

// Listed reads that take their bytes where the windows hold them, each slice kept until the
// whole list is read: in a ring far smaller than the image, later windows must never be read
// into what is still lent, whatever the order and whether window reads fail.
TEST_F(RbdReadAheadTest, LentSlicesKeepTheirBytesUntilReleased) {
    const struct {
        const char* name;
        uint32_t request;
        int fail_every;
        size_t per;
        bool shuffled;
        int lent_share;  // at least 1/lent_share of the clusters are lent
        bool copies;     // read into the ring, not handed over
    } cases[] = {
        {"the marks in order", kCluster, 0, 40, false, 2, false},
        {"longer lists than the bound holds", kCluster, 0, 200, false, 8, false},
        {"shuffled", kCluster, 0, 30, true, 2, false},
        {"clusters of 16 KiB", kCluster / 4, 0, 300, false, 2, false},
        {"every third window read fails", kCluster, 3, 40, false, 2, false},
        {"the marks in order, into the ring", kCluster, 0, 40, false, 2, true},
        {"longer lists than the ring holds", kCluster, 0, 200, false, 8, true},
        {"shuffled, into the ring", kCluster, 0, 30, true, 2, true},
        {"clusters of 16 KiB, into the ring", kCluster / 4, 0, 300, false, 2, true},
        {"every third window read into the ring fails", kCluster, 3, 40, false, 2, true},
    };
    for (const auto& c : cases) {
        WatchedOperator op;
        OpenWatched(&op);
        op.copies_only = c.copies;
        op.fail_every = c.fail_every;
        VmRbdReadAhead ahead(VmRbdReadAhead::WindowReader(), 4u << 20);
        VmRbdQueries q(&op, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); }, &ahead);
        ZvBitmap bitmap;
        uint64_t bits = 0;
        ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
        std::vector<uint64_t> order;
        for (uint64_t n : Marked(bitmap, bits)) {
            for (uint64_t k = 0; k < kCluster / c.request; ++k) {
                if ((n * kCluster + k * c.request) < kSize) {
                    order.push_back(n * (kCluster / c.request) + k);
                }
            }
        }
        bitmap.Destroy();
        if (c.shuffled) {
            std::shuffle(order.begin(), order.end(), std::mt19937(3));
        }
        int lent = 0;
        for (size_t first = 0; first < order.size(); first += c.per) {
            const std::vector<uint64_t> part(order.begin() + first, order.begin() + std::min(order.size(), first + c.per));
            q.Follow(c.request, part.data(), part.size());
            std::vector<const char*> slices;
            std::vector<std::string> copies;
            for (uint64_t n : part) {
                const uint64_t at = n * c.request;
                const uint32_t inside = static_cast<uint32_t>(std::min<uint64_t>(c.request, kSize - at));
                const char* where = nullptr;
                if (ahead.ServeSlice(&op, at, inside, &where)) {
                    slices.push_back(where);
                    copies.emplace_back();
                    ++lent;
                    continue;
                }
                std::string bytes(inside, '\x01');
                if (!q.ReadAhead(at, inside, &bytes[0])) {
                    ASSERT_EQ(0, op.ReadRawData(inside, &bytes[0], at)) << c.name;
                }
                slices.push_back(nullptr);
                copies.push_back(bytes);
            }
            for (size_t i = 0; i < part.size(); ++i) {
                const uint64_t at = part[i] * c.request;
                const size_t inside = static_cast<size_t>(std::min<uint64_t>(c.request, kSize - at));
                const std::string got = slices[i] != nullptr ? std::string(slices[i], inside) : copies[i];
                EXPECT_TRUE(got == image_.substr(at, inside)) << c.name << ": cluster " << part[i];
            }
            ahead.Release();
        }
        EXPECT_GT(lent, static_cast<int>(order.size()) / c.lent_share) << c.name << ": few slices were lent";
        EXPECT_EQ(0, op.overlaps.load()) << c.name << ": a call ran beside a read ahead";
        EXPECT_TRUE(failures_.empty()) << c.name;
        ahead.Forget();
        EXPECT_EQ(0, op.in_flight.load()) << c.name;
        EXPECT_EQ(0, op.CloseVdisk());
        op.Destroy();
    }
}

// A whole-disk bitmap's walk starts the reads of what it finds before the bitmap is answered;
// whatever is read next, and whether those reads fail or are still running at the close, every
// answer is the snapshot's. A walk that fails leaves nothing read ahead.
TEST_F(RbdReadAheadTest, ABitmapsWalkReadsAheadWhatItFinds) {
    const std::string s0 = "s0";
    const struct {
        const char* name;
        const std::string* diff;
        int fail_every;
        int hold_ms;        // the reads end this much later
        const char* reads;  // "marks": the marks in order; "tail": only the last ones; "close": none
    } cases[] = {
        {"the marks in order", nullptr, 0, 0, "marks"},
        {"the changes since s0 in order", &s0, 0, 0, "marks"},
        {"every other read fails", nullptr, 2, 0, "marks"},
        {"only the last marks are read", nullptr, 0, 0, "tail"},
        {"closed while the reads run", nullptr, 0, 20, "close"},
    };
    for (const auto& c : cases) {
        WatchedOperator op;
        OpenWatched(&op);
        op.fail_every = c.fail_every;
        op.hold_ms = c.hold_ms;
        VmRbdReadAhead ahead;
        VmRbdQueries q(&op, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); }, &ahead);
        ZvBitmap bitmap;
        uint64_t bits = 0;
        ASSERT_EQ(0, q.DiskBitmap(c.diff, &bitmap, &bits)) << c.name;
        const std::vector<uint64_t> marked = Marked(bitmap, bits);
        bitmap.Destroy();
        ASSERT_FALSE(marked.empty()) << c.name;
        EXPECT_GT(op.walk_reads.load(), 0) << c.name << ": the walk started no read";
        const std::string reads = c.reads;
        if (reads == "marks") {
            ReadListed(q, &op, kCluster, marked, 40, c.name);
            if (c.fail_every == 0) {
                EXPECT_LE(op.bytes.load(), kSize) << c.name << ": something was read twice";
            }
        } else if (reads == "tail") {
            const std::vector<uint64_t> tail(marked.end() - std::min<size_t>(marked.size(), 10), marked.end());
            ReadListed(q, &op, kCluster, tail, 4, c.name);
        } else {
            EXPECT_GT(op.in_flight.load(), 0) << c.name << ": no read ran past the bitmap";
        }
        ahead.Forget();  // what the close calls first
        EXPECT_EQ(0, op.in_flight.load()) << c.name;
        EXPECT_EQ(0, op.CloseVdisk()) << c.name;
        EXPECT_EQ(0, op.overlaps.load()) << c.name << ": a call ran beside a read ahead";
        EXPECT_TRUE(failures_.empty()) << c.name;
        op.Destroy();
    }

    WatchedOperator op;
    OpenWatched(&op);
    op.fail_walk = true;
    VmRbdReadAhead ahead;
    VmRbdQueries q(&op, kCluster, [this](const VmRbdFailure& f) { failures_.push_back(f); }, &ahead);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(316, q.DiskBitmap(nullptr, &bitmap, &bits));
    EXPECT_GT(op.walk_reads.load(), 0) << "the failed walk started no read";
    EXPECT_EQ(0, op.in_flight.load()) << "a failed walk left reads running";
    ASSERT_EQ(1u, failures_.size());
    EXPECT_EQ(VmRbdStep::kOperator, failures_[0].step);
    std::string got(kCluster, '\0');
    EXPECT_FALSE(ahead.Serve(0, kCluster, &got[0])) << "a failed walk's reads served a read";
    failures_.clear();
    op.fail_walk = false;
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
    const std::vector<uint64_t> marked = Marked(bitmap, bits);
    bitmap.Destroy();
    ReadListed(q, &op, kCluster, marked, 40, "after a failed walk");
    ahead.Forget();
    EXPECT_EQ(0, op.CloseVdisk());
    EXPECT_EQ(0, op.overlaps.load()) << "a call ran beside a read ahead";
    EXPECT_TRUE(failures_.empty());
    op.Destroy();
}

// Reads held back in flight: a new bitmap, Forget (what the close and a write call first) and
// the close itself find them all ended, and a write after them is read back.
TEST_F(RbdReadAheadTest, ABitmapACloseOrAWriteWaitsForTheReadsInFlight) {
    WatchedOperator op;
    OpenWatched(&op);
    op.hold_ms = 20;
    VmRbdReadAhead ahead;
    VmRbdQueries q(&op, kCluster, nullptr, &ahead);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));
    const std::vector<uint64_t> marked = Marked(bitmap, bits);
    bitmap.Destroy();
    std::string got(kCluster, '\0');
    op.HoldReadsPast(marked[0] * kCluster);
    q.Follow(kCluster, marked.data(), marked.size());
    const bool served = q.ReadAhead(marked[0] * kCluster, kCluster, &got[0]);
    const int in_flight = op.in_flight.load();
    op.Release();
    ASSERT_TRUE(served);
    EXPECT_GT(in_flight, 0) << "nothing was read ahead";
    ASSERT_EQ(0, q.DiskBitmap(nullptr, &bitmap, &bits));  // the new bitmap waits
    bitmap.Destroy();
    q.Follow(kCluster, marked.data(), marked.size());
    ASSERT_TRUE(q.ReadAhead(marked[0] * kCluster, kCluster, &got[0]));
    EXPECT_TRUE(got == Want(marked[0]));
    ahead.Forget();
    EXPECT_EQ(0, op.in_flight.load()) << "Forget left reads running";
    EXPECT_EQ(0, op.CloseVdisk());
    EXPECT_EQ(0, op.overlaps.load()) << "a bitmap or the close ran beside a read ahead";
    op.Destroy();

    // A head written while reads of it were in flight: the write waits, and is read back.
    ASSERT_TRUE(cluster_->Import("rw-flight", image_));
    WatchedOperator head;
    ASSERT_EQ(0, head.Init(&connector_, kCluster));
    ASSERT_EQ(0, head.OpenSnapshotVdisk("rbd/rw-flight", 3, ""));
    head.hold_ms = 20;
    VmRbdQueries w(&head, kCluster, nullptr, &ahead);
    const std::vector<uint64_t>& first = marked;  // several windows
    head.HoldReadsPast(first[0] * kCluster);
    w.Follow(kCluster, first.data(), first.size());
    const bool head_served = w.ReadAhead(first[0] * kCluster, kCluster, &got[0]);
    const int head_in_flight = head.in_flight.load();
    head.Release();
    ASSERT_TRUE(head_served);
    EXPECT_GT(head_in_flight, 0) << "nothing was read ahead";
    ahead.Forget();
    const std::string fresh(kCluster, 'W');
    ASSERT_EQ(0, head.WriteRawData(kCluster, fresh.data(), first[1] * kCluster));
    EXPECT_EQ(0, head.overlaps.load()) << "the write ran beside a read ahead";
    ASSERT_EQ(0, head.CloseVdisk());  // waits for the queued write
    ASSERT_EQ(0, head.OpenSnapshotVdisk("rbd/rw-flight", 3, ""));
    w.Follow(kCluster, first.data(), first.size());
    ASSERT_TRUE(w.ReadAhead(first[1] * kCluster, kCluster, &got[0]));
    EXPECT_TRUE(got == fresh) << "the rewrite was not read back";
    ahead.Forget();
    EXPECT_EQ(0, head.CloseVdisk());
    head.Destroy();
}

}  // namespace
