// Winhong disks on Ceph RBD through the running daemon, on the single-node test cluster: the
// daemon's /etc/backup_system/ceph/winhong_kvm holds ceph_east.conf and ceph_west.conf with
// keyrings of their own, east's refused; the request's storage names the cluster. Images are made with rbd import, snapshots and qemu-io
// writes, zero writes and discards on rbd: URLs; rbd export, rbd diff and md5sum say what the
// answers must be.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_rbd.h"
#include "../ostrand_test_unanswerable.h"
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
// Over three 4 MiB objects and not a multiple of any cluster size.
const uint64_t kSize = 13 * M + 4097;

const auto ListBody = ostrandtest::ClusterListBody;

using ostrandtest::Result;

std::vector<bool> Bits(const Ack& a) {
    std::vector<bool> bits;
    EXPECT_EQ(0, Result(a));
    if (!a.ok || a.header.result != 0 || a.body.size() < 16) {
        return bits;
    }
    const uint64_t count = zv_wire::GetU64(a.body.data());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    for (uint64_t i = 0; i < count && 16 + i / 8 < a.body.size(); ++i) {
        bits.push_back((p[i / 8] & (0x80u >> (i % 8))) != 0);
    }
    return bits;
}

using ostrandtest::Pattern;

class KvmDiskRpcServerWinhongCephTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!CephCluster::Instance()->Up()) {
            return;
        }
        daemon_ = new Daemon();
        // The host's /etc/ceph, as the daemon sees it, is a folder of the test's own.
        host_ceph_ = new zvtest::TempDir();
        if (zvtest::RunShell("test -d /etc/ceph").exit_code == 0) {
            daemon_->box.AddBind(host_ceph_->Path(), "/etc/ceph");
        }
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete host_ceph_;
        daemon_ = nullptr;
        host_ceph_ = nullptr;
    }
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        ASSERT_NE(daemon_, nullptr);
        cluster_ = CephCluster::Instance();
        // A well-formed key the cluster does not know.
        refused_key_ = Sh("ceph-authtool --gen-print-key");
        while (!refused_key_.empty() && refused_key_.back() == '\n') {
            refused_key_.pop_back();
        }
        ASSERT_FALSE(refused_key_.empty());
        refused_keyring_ = "[client.admin]\n\tkey = " + refused_key_ + "\n";
    }

    // The daemon's winhong_kvm folder, emptied, then holding `files` (name, content).
    void Folder(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string dir = daemon_->box.EtcDir() + "/ceph/winhong_kvm";
        Sh("rm -rf " + dir + " && mkdir -p " + dir);
        for (const auto& f : files) {
            ASSERT_TRUE(zvtest::WriteFile(dir + "/" + f.first, f.second));
        }
    }
    // East's keyrings are refused; west's is the cluster's own.
    void EastAndWest() {
        const std::string conf = zvtest::ReadFile(cluster_->Conf());
        Folder({{"ceph_east.conf", conf},
                {"ceph_east.keyring", refused_keyring_},
                {"east.client.admin.keyring", refused_keyring_},
                {"ceph_west.conf", conf},
                {"ceph_west.client.admin.keyring", zvtest::ReadFile(cluster_->AdminKeyring())}});
    }

    static OpenRecord Record(const std::string& image, const std::string& snap, uint64_t cluster,
                             const std::string& storage = "west") {
        OpenRecord r;
        r.disk_identity = CephCluster::Pool() + "/" + image;
        r.storage_identity = storage;
        r.snapshot_name = snap;
        r.storage_type = 10;
        r.snapshot_type = 1;
        r.open_flag = snap.empty() ? 2 : 1;
        r.disk_type = 3;
        r.hypervisor_type = 32;
        r.cluster_size = static_cast<uint32_t>(cluster);
        return r;
    }


    static Daemon* daemon_;
    static zvtest::TempDir* host_ceph_;
    CephCluster* cluster_ = nullptr;
    std::string refused_key_;
    std::string refused_keyring_;
};

Daemon* KvmDiskRpcServerWinhongCephTest::daemon_ = nullptr;
zvtest::TempDir* KvmDiskRpcServerWinhongCephTest::host_ceph_ = nullptr;

// Full and incremental backups at two cluster sizes equal what rbd says, east's refused keyrings
// never tried; the backup restored into a fresh image exports equal.
TEST_F(KvmDiskRpcServerWinhongCephTest, BackupsIncrementsAndRecoveryAgreeWithRbd) {
    EastAndWest();
    const size_t log_mark = daemon_->Log().size();
    const std::string image = "winhong-disk-1";
    std::string data = Pattern(kSize, 11);
    std::fill(data.begin() + 4 * M, data.begin() + 8 * M, '\0');
    ASSERT_TRUE(cluster_->Import(image, data));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    QemuIo(image, {"write -P 0x41 " + std::to_string(4 * M + 8 * K) + " 12k", "write -z 64k 64k", "discard 8M 4M",
                   "write -P 0x42 " + std::to_string(kSize - 100) + " 100"});
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s2"});
    const std::string s1 = cluster_->Export(image + "@s1");
    const std::string s2 = cluster_->Export(image + "@s2");
    ASSERT_EQ(kSize, s2.size());
    std::vector<CephCluster::Extent> extents;
    ASSERT_TRUE(cluster_->Diff(image + "@s2", "s1", &extents));

    for (uint64_t cluster : {64 * K, M}) {
        SCOPED_TRACE(cluster);
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, Record(image, "s2", cluster).Body())));
        EXPECT_TRUE(ostrandtest::FullBackup(&c, kSize, static_cast<uint32_t>(cluster), 5) == s2) << "the backup differs from rbd export";

        std::vector<bool> changed = Bits(c.Call(6, std::string("s1")));
        ASSERT_EQ((kSize + cluster - 1) / cluster, changed.size());
        std::set<uint64_t> touched;
        for (const CephCluster::Extent& e : extents) {
            for (uint64_t n = e.offset / cluster; n * cluster < e.offset + e.length; ++n) {
                touched.insert(n);
            }
        }
        for (uint64_t n = 0; n < changed.size(); ++n) {
            const bool differs = s1.compare(n * cluster, cluster, s2, n * cluster, cluster) != 0;
            if (differs) {
                EXPECT_TRUE(changed[n]) << "cluster " << n << " changed but is not marked";
            }
            if (changed[n]) {
                EXPECT_TRUE(touched.count(n)) << "cluster " << n << " marked but rbd diff reports nothing";
            }
        }
        // Changed items agree with the bitmap; the used flags of RBD clusters are always 1.
        std::vector<uint64_t> every(changed.size());
        for (uint64_t n = 0; n < every.size(); ++n) {
            every[n] = n;
        }
        Ack items = c.Call(47, rpctest::Field("s1", 1024) + ListBody(static_cast<uint32_t>(cluster), every));
        ASSERT_EQ(0, Result(items));
        ASSERT_EQ(8 + every.size(), items.body.size());
        for (uint64_t n = 0; n < every.size(); ++n) {
            if (changed[n]) {
                EXPECT_NE(0, items.body[8 + n]) << "cluster " << n;
            }
        }
        Ack used = c.Call(15, U64(every.size() + 5));
        ASSERT_EQ(0, Result(used));
        EXPECT_EQ(1u, zv_wire::GetU32(used.body.data()));
        // Digests of a data cluster and the partial last one, as md5sum says.
        const uint64_t last = (kSize - 1) / cluster;
        for (uint64_t n : {uint64_t(0), last}) {
            Ack md5 = c.Call(13, U64(n));
            ASSERT_EQ(0, Result(md5)) << n;
            std::string bytes(cluster, '\0');
            bytes.replace(0, std::min<uint64_t>(cluster, kSize - n * cluster), s2.substr(n * cluster, cluster));
            zvtest::TempDir tmp;
            zvtest::WriteFile(tmp.File("c"), bytes);
            EXPECT_EQ(Sh("md5sum < " + tmp.File("c")).substr(0, 32), md5.body.substr(0, 32)) << n;
        }
        Ack range = c.Call(32, U64(4 * M - 1000) + U32(100000));
        ASSERT_EQ(0, Result(range));
        EXPECT_TRUE(range.body.substr(8) == s2.substr(4 * M - 1000, 100000));
        // A data cluster, a zero one, a discarded one and the partial last one.
        ostrandtest::ExpectByteAndDigestReads(&c, static_cast<uint32_t>(cluster), s2,
                                              {0, 5 * M / cluster, 9 * M / cluster, last}, 3 * M + 7, 150000);
        ostrandtest::ExpectRequestedBitmapsAgreeWithNative(&c, static_cast<uint32_t>(cluster), kSize, "s1");
        ostrandtest::ExpectListedReadsInAnyOrder(&c, static_cast<uint32_t>(cluster), true, s2);
        EXPECT_EQ(0, Result(c.Call(3)));  // while reads ahead are in flight
    }
    const std::string log = daemon_->Log();
    EXPECT_EQ(std::string::npos, log.find("ceph_east", log_mark)) << "another cluster's files were tried";
    EXPECT_EQ(std::string::npos, log.find(refused_key_)) << "a key reached the log";

    const std::string target = "winhong-disk-restored";
    Rbd({"create", "--size", std::to_string(kSize) + "B", CephCluster::Pool() + "/" + target});
    {
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(2, Record(target, "", M).Body())));
        EXPECT_EQ(3673, Result(c.Call(5)));  // no reads while recovering
        for (uint64_t off = 0; off < kSize; off += M) {
            const std::string piece = s2.substr(off, M);
            ASSERT_EQ(0, Result(c.Call(26, U64(off) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)));
        }
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    EXPECT_TRUE(cluster_->Export(target) == s2) << "the restored image differs from the backup";
}

// Restores into an image one cluster and 1 KiB smaller than the backed-up disk: each write is
// stored whole or refused with nothing stored, and the close says which; a disk of the
// image's size, its last cluster padded, restores exactly.
// An image opened in clusters far larger than the reads: digests and byte ranges read only
// bounded parts of a cluster, so the daemon's peak stays near where it was; the digests are
// md5sum's of the image padded with zeros to the cluster, the range the image's bytes.
TEST_F(KvmDiskRpcServerWinhongCephTest, HugeClustersAreDigestedAndReadInBoundedParts) {
    EastAndWest();
    const std::string image = "winhong-huge-clusters";
    const uint32_t huge = 256 * M;
    const std::string data = Pattern(kSize, 13);
    ASSERT_TRUE(cluster_->Import(image, data));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    zvtest::TempDir tmp;
    ASSERT_TRUE(zvtest::WriteFile(tmp.File("c"), data));
    const std::string want = Sh("truncate -s " + std::to_string(huge) + " " + tmp.File("c") + " && md5sum < " +
                                tmp.File("c")).substr(0, 32);
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Record(image, "s1", huge).Body())));
    // The peak from here on: the kernel starts it again from the resident size.
    Sh("echo 5 > /proc/" + std::to_string(daemon_->pid) + "/clear_refs");
    const uint64_t idle = zvtest::StatusKib(daemon_->pid, "VmHWM");
    Ack one = c.Call(13, U64(0));
    ASSERT_EQ(0, Result(one));
    EXPECT_EQ(want, one.body.substr(0, 32));
    Ack sized = c.Call(35, U32(huge) + U32(0) + U64(0));
    ASSERT_EQ(0, Result(sized));
    EXPECT_EQ(want, sized.body.substr(0, 32));
    Ack listed = c.Call(14, ListBody(huge, {0}));
    ASSERT_EQ(0, Result(listed));
    ASSERT_EQ(8u + 48, listed.body.size());
    EXPECT_EQ(want, listed.body.substr(16, 32));
    Ack range = c.Call(32, U64(4 * M - 1000) + U32(100000));
    ASSERT_EQ(0, Result(range));
    EXPECT_TRUE(range.body.substr(8) == data.substr(4 * M - 1000, 100000));
    const uint64_t peak = zvtest::StatusKib(daemon_->pid, "VmHWM");
    EXPECT_LT(peak, idle + 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
    EXPECT_EQ(0, Result(c.Call(3)));
}

// Whole clusters no answer can carry are refused with 4 before any is read: one cluster whose
// answer would pass 2^31 - 1 bytes (7), one larger than the record its list reserves (8). The
// peak stays where it was, and the open serves on.
TEST_F(KvmDiskRpcServerWinhongCephTest, WholeClustersNoAnswerCarriesAreRefusedBeforeTheyAreRead) {
    EastAndWest();
    const std::string image = "winhong-unanswerable-clusters";
    const std::string data = Pattern(kSize, 14);
    ASSERT_TRUE(cluster_->Import(image, data));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    for (const ostrandtest::UnanswerableCluster& k : ostrandtest::UnanswerableClusters()) {
        SCOPED_TRACE(k.name);
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, Record(image, "s1", k.native).Body())));
        ostrandtest::ExpectRefusedBeforeRead(&c, daemon_->pid, k);
        Ack range = c.Call(32, U64(4 * M - 1000) + U32(100000));
        ASSERT_EQ(0, Result(range));
        EXPECT_TRUE(range.body.substr(8) == data.substr(4 * M - 1000, 100000));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

TEST_F(KvmDiskRpcServerWinhongCephTest, WritesAtTheImageEndAreStoredWholeOrRefused) {
    EastAndWest();
    const uint32_t cluster = 64 * K;
    ostrandtest::ExpectRestoresAtTheEnd(
        daemon_->port,
        ostrandtest::RbdEndTarget(
            cluster_, cluster, [](int n) { return "winhong-end-" + std::to_string(n); },
            [&](const std::string& image) { return Record(image, "", cluster); }));
}

// Folders that cannot connect answer their code, nothing stays open and the daemon serves on.
TEST_F(KvmDiskRpcServerWinhongCephTest, RefusedClientFilesAnswerTheirCode) {
    const std::string image = "winhong-disk-2";
    ASSERT_TRUE(cluster_->Import(image, Pattern(2 * M, 3)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    const std::string conf = zvtest::ReadFile(cluster_->Conf());
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        OpenRecord record;
        int result;
    };
    const OpenRecord good = Record(image, "s1", M);
    OpenRecord missing_snapshot = Record(image, "nope", M);
    OpenRecord zero_cluster = Record(image, "s1", 0);
    const std::vector<Case> cases = {
        {"an empty winhong_kvm folder", {}, good, 4931},
        {"keyrings only", {{"ceph_east.keyring", refused_keyring_}}, good, 4931},
        {"every keyring refused", {{"ceph_east.conf", conf}, {"ceph_east.keyring", refused_keyring_}}, good, 307},
        {"a snapshot the image lacks", {}, missing_snapshot, 311},
        {"cluster size 0", {}, zero_cluster, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.files.empty() && k.result != 4931) {
            EastAndWest();
        } else {
            Folder(k.files);
        }
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        EXPECT_EQ(k.result, Result(c.Call(1, k.record.Body())));
        EXPECT_NE(0, Result(c.Call(5)));
        EastAndWest();
        EXPECT_EQ(0, Result(c.Call(1, good.Body()))) << "the connection did not go on";
        // Unserved queries of an RBD disk on an open connection.
        EXPECT_EQ(3674, Result(c.Call(4)));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

// With several clusters the request's storage chooses one by its whole name, and only keyrings
// that name that cluster as a whole word serve it: c1 never takes c10's keyrings, and an image
// is never opened in another cluster that merely accepts a connection.
TEST_F(KvmDiskRpcServerWinhongCephTest, TheClusterTheRequestNamesIsTheOneOpened) {
    const std::string image = "winhong-disk-4";
    ASSERT_TRUE(cluster_->Import(image, Pattern(M, 9)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    const std::string conf = zvtest::ReadFile(cluster_->Conf());
    const std::string admin = zvtest::ReadFile(cluster_->AdminKeyring());
    Folder({{"ceph_c1.conf", conf},
            {"ceph_c1.keyring", refused_keyring_},
            {"ceph_c10.conf", conf},
            {"ceph_c10.client.admin.keyring", admin},
            {"c10.keyring", admin}});
    struct Case {
        const char* storage;
        int result;
    } cases[] = {{"c1", 307}, {"c10", 0}, {"", 4}, {"c", 4931}, {"C10", 4931}, {"c10.conf", 4931}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.storage);
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        EXPECT_EQ(k.result, Result(c.Call(1, Record(image, "s1", M, k.storage).Body())));
        if (k.result == 0) {
            EXPECT_TRUE(ostrandtest::FullBackup(&c, M, static_cast<uint32_t>(M)) == cluster_->Export(image + "@s1"));
        }
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

// Without the winhong_kvm folder the host's /etc/ceph is read (one configuration: every keyring
// is its own); with the folder there, even empty, /etc/ceph is never looked at.
TEST_F(KvmDiskRpcServerWinhongCephTest, TheHostCephFolderServesOnlyWithoutTheWinhongFolder) {
    if (zvtest::RunShell("test -d /etc/ceph").exit_code != 0) {
        GTEST_SKIP() << "no /etc/ceph on this host to stand in for";
    }
    const std::string image = "winhong-disk-3";
    ASSERT_TRUE(cluster_->Import(image, Pattern(M, 5)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    ASSERT_TRUE(zvtest::WriteFile(host_ceph_->File("ceph.conf"), zvtest::ReadFile(cluster_->Conf())));
    ASSERT_TRUE(zvtest::WriteFile(host_ceph_->File("a.keyring"), refused_keyring_));
    ASSERT_TRUE(zvtest::WriteFile(host_ceph_->File("ceph.client.admin.keyring"),
                                  zvtest::ReadFile(cluster_->AdminKeyring())));
    Sh("rm -rf " + daemon_->box.EtcDir() + "/ceph");
    {
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        EXPECT_EQ(0, Result(c.Call(1, Record(image, "s1", M).Body())));
        EXPECT_TRUE(ostrandtest::FullBackup(&c, M, static_cast<uint32_t>(M)) == cluster_->Export(image + "@s1"));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    Folder({});
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    EXPECT_EQ(4931, Result(c.Call(1, Record(image, "s1", M).Body())));
}

}  // namespace
