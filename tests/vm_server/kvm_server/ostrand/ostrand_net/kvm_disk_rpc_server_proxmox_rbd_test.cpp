// Proxmox VE disks on Ceph RBD through the running daemon: the Ceph client files lie where
// Proxmox VE keeps them (the sandbox's /etc/pve/ceph/<storage id>/, one keyring refused and one
// good), images and snapshots are made on the single-node test cluster with rbd and qemu-io
// (writes, zero writes, discards). rbd export and rbd diff say what the answers must be.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_rbd.h"
#include "../ostrand_test_writes.h"
#include "support/zv_ceph_cluster.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using ostrandtest::QemuIo;
using ostrandtest::Rbd;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;
using zvtest::CephCluster;

const uint64_t K = 1024;
const uint64_t M = 1024 * K;
const uint32_t kCluster = 64 * K;
// Over three 4 MiB objects and not a multiple of the cluster size.
const uint64_t kSize = 13 * M + 4097;
const uint64_t kClusters = (kSize + kCluster - 1) / kCluster;
const int32_t kProxmox = 42;

using ostrandtest::Result;

using ostrandtest::ListBody;

std::vector<bool> Bits(const Ack& a) {
    std::vector<bool> bits;
    EXPECT_EQ(0, Result(a));
    if (Result(a) != 0 || a.body.size() < 16) {
        return bits;
    }
    const uint64_t count = zv_wire::GetU64(a.body.data());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    for (uint64_t i = 0; i < count && 16 + i / 8 < a.body.size(); ++i) {
        bits.push_back((p[i / 8] & (0x80u >> (i % 8))) != 0);
    }
    EXPECT_EQ(count, bits.size());
    return bits;
}

std::vector<uint8_t> Items(const Ack& a, size_t count) {
    std::vector<uint8_t> items;
    EXPECT_EQ(0, Result(a));
    if (Result(a) == 0 && a.body.size() == count + 8) {
        items.assign(a.body.begin() + 8, a.body.end());
    }
    EXPECT_EQ(count, items.size());
    return items;
}

using ostrandtest::Pattern;

std::set<uint64_t> Differing(const std::string& a, const std::string& b) {
    std::set<uint64_t> out;
    for (uint64_t off = 0; off < a.size(); off += kCluster) {
        if (a.compare(off, kCluster, b, off, kCluster) != 0) {
            out.insert(off / kCluster);
        }
    }
    return out;
}

std::set<uint64_t> Touched(const std::vector<CephCluster::Extent>& extents, bool data_only) {
    std::set<uint64_t> out;
    for (const CephCluster::Extent& e : extents) {
        for (uint64_t n = e.offset / kCluster; (!data_only || e.exists) && n * kCluster < e.offset + e.length; ++n) {
            out.insert(n);
        }
    }
    return out;
}

class KvmDiskRpcServerProxmoxRbdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CephCluster* cluster = CephCluster::Instance();
        if (!cluster->Up()) {
            return;
        }
        daemon_ = new Daemon();
        refused_key_ = Sh("ceph-authtool --gen-print-key");
        refused_key_ = refused_key_.substr(0, refused_key_.find('\n'));
        const std::string conf = zvtest::ReadFile(cluster->Conf());
        const std::string refused = "[client.admin]\n\tkey = " + refused_key_ + "\n";
        const std::string good = zvtest::ReadFile(cluster->AdminKeyring());
        // What the sandbox shows as /etc/pve/ceph: one folder per storage.
        const std::string pve = daemon_->box.Root() + "/.etc_upper/pve/ceph";
        Sh("mkdir -p " + pve + "/store-good " + pve + "/store-refused " + pve + "/store-keysonly");
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-good/ceph.conf", conf));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-good/ceph.conf.bak", "[global]\nmon_host = 127.0.0.2:1\n"));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-good/a.keyring", refused, 0600));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-good/b.keyring", good, 0600));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-refused/ceph.conf", conf));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-refused/a.keyring", refused, 0600));
        ASSERT_TRUE(zvtest::WriteFile(pve + "/store-keysonly/b.keyring", good, 0600));
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        good_key_ = good.substr(good.find("key = ") + 6, 40);
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        ASSERT_NE(daemon_, nullptr);
        cluster_ = CephCluster::Instance();
    }

    static OpenRecord Record(const std::string& image, const std::string& snap, const std::string& storage) {
        OpenRecord r;
        r.disk_identity = CephCluster::Pool() + "/" + image;
        r.snapshot_name = snap;
        r.storage_identity = storage;
        r.storage_type = 10;
        r.disk_type = 3;
        r.snapshot_type = 1;
        r.hypervisor_type = kProxmox;
        r.cluster_size = kCluster;
        return r;
    }
    // An image with data and holes, snapshot s1, then writes, a zero write and a discard, and
    // snapshot s2 (the backup point); a write after s2 belongs to no answer.
    void MakeImage(const std::string& image) {
        std::string data = Pattern(kSize, 11);
        std::fill(data.begin() + 4 * M, data.begin() + 8 * M, '\0');
        std::fill(data.begin() + M, data.begin() + M + 200 * K, '\0');
        ASSERT_TRUE(cluster_->Import(image, data));
        Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
        QemuIo(image, {"write -P 0x41 " + std::to_string(4 * M + 8 * K) + " 12k", "write -z 64k 64k",
                       "discard 8M 4M", "write -P 0x42 " + std::to_string(kSize - 100) + " 100"});
        Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s2"});
        QemuIo(image, {"write -P 0x43 0 1M"});
    }

    // The marked clusters of the allocation bitmap, read in batches (request 8, or 43) and laid
    // out in place.
    std::string Backup(Client* c, int request = 8) {
        std::vector<bool> bits = Bits(c->Call(5));
        EXPECT_EQ(kClusters, bits.size());
        std::string out(kSize, '\0');
        std::vector<uint64_t> marked;
        for (uint64_t i = 0; i < bits.size(); ++i) {
            if (bits[i]) {
                marked.push_back(i);
            }
        }
        for (size_t first = 0; first < marked.size(); first += 9) {
            std::vector<uint64_t> list(marked.begin() + first, marked.begin() + std::min(marked.size(), first + 9));
            Ack a = c->Call(request, ListBody(kCluster, list));
            EXPECT_EQ(0, Result(a));
            size_t at = 8;
            for (size_t i = 0; i < list.size() && Result(a) == 0 && at + 16 <= a.body.size(); ++i) {
                const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
                EXPECT_EQ(kCluster, len);
                const uint64_t off = list[i] * kCluster;
                const uint64_t keep = std::min<uint64_t>(len, kSize - off);
                out.replace(off, keep, a.body.substr(at + 16, keep));
                at += 16 + len;
            }
        }
        return out;
    }

    static Daemon* daemon_;
    static std::string refused_key_;
    static std::string good_key_;
    CephCluster* cluster_ = nullptr;
};

Daemon* KvmDiskRpcServerProxmoxRbdTest::daemon_ = nullptr;
std::string KvmDiskRpcServerProxmoxRbdTest::refused_key_;
std::string KvmDiskRpcServerProxmoxRbdTest::good_key_;

// A full backup at s2 equals rbd export; the changes since s1 cover every differing cluster and
// equal what rbd diff --from-snap reports (discards and zero writes included); lists are
// answered entry by entry; the bitmaps at requested sizes count the image's size as the native
// ones do; the refused keyring is passed over with one line and no key logged.
TEST_F(KvmDiskRpcServerProxmoxRbdTest, BackupsAgreeWithRbdExportAndDiff) {
    const std::string image = "vm-100-disk-0";
    MakeImage(image);
    const std::string s1 = cluster_->Export(image + "@s1");
    const std::string s2 = cluster_->Export(image + "@s2");
    ASSERT_EQ(kSize, s2.size());
    std::vector<CephCluster::Extent> since;
    std::vector<CephCluster::Extent> all;
    ASSERT_TRUE(cluster_->Diff(image + "@s2", "s1", &since));
    ASSERT_TRUE(cluster_->Diff(image + "@s2", "", &all));

    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Record(image, "s2", "store-good").Body())));
    EXPECT_TRUE(Backup(&c) == s2) << "the full backup differs from rbd export";
    std::vector<bool> allocated = Bits(c.Call(5));
    const std::set<uint64_t> data = Touched(all, true);
    for (uint64_t n = 0; n < allocated.size(); ++n) {
        EXPECT_EQ(data.count(n) != 0, allocated[n]) << "cluster " << n;
    }

    std::vector<bool> changed = Bits(c.Call(6, std::string("s1")));
    ASSERT_EQ(kClusters, changed.size());
    const std::set<uint64_t> touched = Touched(since, false);
    for (uint64_t n : Differing(s1, s2)) {
        EXPECT_TRUE(changed[n]) << "cluster " << n << " changed but not marked";
    }
    for (uint64_t n = 0; n < changed.size(); ++n) {
        EXPECT_EQ(touched.count(n) != 0, changed[n]) << "cluster " << n << " against rbd diff --from-snap";
    }
    EXPECT_TRUE(changed[(8 * M) / kCluster]) << "a discarded cluster counts as changed";

    // A list that is not consecutive: bit i answers list entry i.
    const std::vector<uint64_t> list = {130, 1, 2, 64, 65, 3, kClusters - 1, 200, 128};
    std::vector<bool> listed = Bits(c.Call(18, rpctest::Field("s1", 1024) + ListBody(kCluster, list)));
    ASSERT_EQ(list.size(), listed.size());
    std::vector<bool> listed_all = Bits(c.Call(16, ListBody(kCluster, list)));
    ASSERT_EQ(list.size(), listed_all.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(changed[list[i]], listed[i]) << "entry " << i;
        EXPECT_EQ(allocated[list[i]], listed_all[i]) << "entry " << i;
    }
    std::vector<uint8_t> items = Items(c.Call(47, rpctest::Field("s1", 1024) + ListBody(kCluster, list)), list.size());
    std::vector<uint8_t> items_all = Items(c.Call(45, ListBody(kCluster, list)), list.size());
    for (size_t i = 0; i < items.size() && i < items_all.size(); ++i) {
        EXPECT_EQ(changed[list[i]], items[i] != 0) << "entry " << i;
        EXPECT_EQ(allocated[list[i]], (items_all[i] & 0x01) != 0) << "entry " << i;
    }
    Ack used = c.Call(15, U64(70));
    EXPECT_EQ(0, Result(used));
    // At requested sizes the bitmaps count the image's own size too, not a whole GiB.
    ostrandtest::ExpectRequestedBitmapsAgreeWithNative(&c, kCluster, kSize, "s1");
    ostrandtest::ExpectListedReadsInAnyOrder(&c, kCluster, true, s2);
    EXPECT_EQ(0, c.Call(3).header.result);  // while reads ahead are in flight

    const std::string log = daemon_->Log();
    EXPECT_EQ(1, ostrandtest::Count(log, "connect to rados error, try next")) << log;
    EXPECT_NE(std::string::npos, log.find("store-good/a.keyring"));
    EXPECT_EQ(std::string::npos, log.find(refused_key_)) << "a keyring reached the log";
    EXPECT_EQ(std::string::npos, log.find(good_key_)) << "a keyring reached the log";
}

// A recovery writes the image head (the backup's snapshot name is not used); rbd export of the
// head then equals what was written.
TEST_F(KvmDiskRpcServerProxmoxRbdTest, RecoveryWritesTheImageHead) {
    const std::string target = "vm-101-disk-0";
    Rbd({"create", "--size", std::to_string(kSize) + "B", CephCluster::Pool() + "/" + target});
    Rbd({"snap", "create", CephCluster::Pool() + "/" + target + "@s2"});
    const std::string want = Pattern(kSize, 5);
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    OpenRecord r = Record(target, "s2", "store-good");
    r.open_flag = 2;
    ASSERT_EQ(0, Result(c.Call(2, r.Body())));
    EXPECT_EQ(3673, Result(c.Call(5))) << "no reads while open for recovery";
    for (uint64_t off = 0; off < kSize; off += M) {
        const std::string piece = want.substr(off, M);
        ASSERT_EQ(0, Result(c.Call(26, U64(off) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)));
    }
    EXPECT_EQ(0, Result(c.Call(3)));
    EXPECT_TRUE(cluster_->Export(target) == want) << "the restored image differs";
    EXPECT_EQ(std::string(kSize, '\0'), cluster_->Export(target + "@s2")) << "the snapshot took a write";
}

// Restores into an image one cluster and 1 KiB smaller than the backed-up disk: each write is
// stored whole or refused with nothing stored, and the close says which; a disk of the
// image's size, its last cluster padded, restores exactly.
TEST_F(KvmDiskRpcServerProxmoxRbdTest, WritesAtTheImageEndAreStoredWholeOrRefused) {
    ostrandtest::ExpectRestoresAtTheEnd(
        daemon_->port, ostrandtest::RbdEndTarget(
                           cluster_, kCluster, [](int n) { return "vm-2" + std::to_string(10 + n) + "-disk-0"; },
                           [](const std::string& image) {
                               OpenRecord r = Record(image, "", "store-good");
                               r.open_flag = 2;
                               return r;
                           }));
}

// Backups read by cluster (8) and by bytes (43) answer the snapshot, read ahead or not; a
// restore into the image between two backups is what the next backup reads at its new
// snapshot, on the same connection.
TEST_F(KvmDiskRpcServerProxmoxRbdTest, BackupsAfterARestoreReadTheRestoredImage) {
    const std::string image = "vm-103-disk-0";
    MakeImage(image);
    const std::string s2 = cluster_->Export(image + "@s2");
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    for (int request : {43, 8}) {
        ASSERT_EQ(0, Result(c.Call(1, Record(image, "s2", "store-good").Body())));
        EXPECT_TRUE(Backup(&c, request) == s2) << "request " << request << " differs from rbd export";
        // Reads no window serves: an unmarked cluster, bytes off the cluster grid, digests.
        Ack hole = c.Call(43, ListBody(kCluster, {70}));
        ASSERT_EQ(0, Result(hole));
        EXPECT_EQ(std::string(kCluster, '\0'), hole.body.substr(hole.body.size() - kCluster));
        Ack bytes = c.Call(32, U64(3 * M + 7) + U32(100));
        ASSERT_EQ(0, Result(bytes));
        EXPECT_EQ(s2.substr(3 * M + 7, 100), bytes.body.substr(bytes.body.size() - 100));
        zvtest::TempDir tmp;
        for (uint64_t n : {uint64_t(0), (kSize - 1) / kCluster}) {
            std::string want = s2.substr(n * kCluster, kCluster);
            want.resize(kCluster, '\0');
            ASSERT_TRUE(zvtest::WriteFile(tmp.File("c"), want));
            Ack md5 = c.Call(13, U64(n));
            ASSERT_EQ(0, Result(md5)) << n;
            EXPECT_EQ(zvtest::Md5sumOf(tmp.File("c")), md5.body.substr(0, 32)) << "digest of cluster " << n;
        }
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    std::string want = Pattern(kSize, 9);
    std::fill(want.begin() + 2 * M, want.begin() + 7 * M, '\0');
    OpenRecord r = Record(image, "s2", "store-good");
    r.open_flag = 2;
    ASSERT_EQ(0, Result(c.Call(2, r.Body())));
    for (uint64_t off = 0; off < kSize; off += M) {
        const std::string piece = want.substr(off, M);
        ASSERT_EQ(0, Result(c.Call(26, U64(off) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)));
    }
    EXPECT_EQ(0, Result(c.Call(3)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s3"});
    ASSERT_TRUE(cluster_->Export(image + "@s3") == want);
    for (int request : {43, 8}) {
        ASSERT_EQ(0, Result(c.Call(1, Record(image, "s3", "store-good").Body())));
        EXPECT_TRUE(Backup(&c, request) == want) << "request " << request << " after the restore";
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

// Bad opens answer their code, leave nothing open (the daemon's descriptors return to what they
// were), and the connection goes on to a good open.
TEST_F(KvmDiskRpcServerProxmoxRbdTest, BadOpensAnswerTheirCodeAndHoldNothing) {
    const std::string image = "vm-102-disk-0";
    ASSERT_TRUE(cluster_->Import(image, Pattern(2 * M, 3)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    const OpenRecord good = Record(image, "s1", "store-good");
    {
        Client warm;
        ASSERT_TRUE(warm.Connect(daemon_->port));
        ASSERT_EQ(0, Result(warm.Call(1, good.Body())));
        EXPECT_EQ(0, Result(warm.Call(3)));
    }
    const int fds = daemon_->SettledFdCount();
    struct Case {
        const char* name;
        OpenRecord record;
        int want;  // -1: any failure
    };
    auto with = [&](std::function<void(OpenRecord*)> f) {
        OpenRecord r = good;
        f(&r);
        return r;
    };
    const Case cases[] = {
        {"folder without a configuration", with([](OpenRecord* r) { r->storage_identity = "store-keysonly"; }), 95},
        {"a storage id that leaves the folder", with([](OpenRecord* r) { r->storage_identity = "../store-good"; }), 95},
        {"a storage id of dots", with([](OpenRecord* r) { r->storage_identity = ".."; }), 95},
        {"every keyring refused", with([](OpenRecord* r) { r->storage_identity = "store-refused"; }), -1},
        {"missing image", with([](OpenRecord* r) { r->disk_identity = "rbd/vm-102-disk-9"; }), -1},
        {"missing snapshot", with([](OpenRecord* r) { r->snapshot_name = "nope"; }), -1},
        {"cluster size 0", with([](OpenRecord* r) { r->cluster_size = 0; }), 4},
        {"open mode 5", with([](OpenRecord* r) { r->open_flag = 5; }), 3673},
        {"empty disk identity", with([](OpenRecord* r) { r->disk_identity = ""; }), 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        Ack a = c.Call(1, k.record.Body());
        ASSERT_TRUE(a.ok);
        if (k.want < 0) {
            EXPECT_NE(0, a.header.result);
        } else {
            EXPECT_EQ(k.want, a.header.result);
        }
        EXPECT_NE(0, Result(c.Call(5)));
        ASSERT_EQ(0, Result(c.Call(1, good.Body())));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    {
        SCOPED_TRACE("a diff snapshot that does not exist");
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, good.Body())));
        EXPECT_NE(0, Result(c.Call(6, std::string("nosuch"))));
        EXPECT_NE(0, Result(c.Call(47, rpctest::Field("nosuch", 1024) + ListBody(kCluster, {0, 1}))));
        EXPECT_EQ(kClusters > 0, !Bits(c.Call(5)).empty()) << "the disk stays open and usable";
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    {
        SCOPED_TRACE("open mode 3 connects and opens nothing");
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        OpenRecord r = good;
        r.open_flag = 3;
        ASSERT_EQ(0, Result(c.Call(1, r.Body())));
        EXPECT_EQ(3673, Result(c.Call(5)));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    ASSERT_TRUE(daemon_->WaitReaped());
    ASSERT_TRUE(rpctest::WaitFor([&] { return daemon_->OpenFdCount() <= fds; }, 10000))
        << daemon_->OpenFdCount() << " descriptors, " << fds << " before";
}

}  // namespace
