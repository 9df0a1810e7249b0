// OpenStack disks on Ceph RBD through the running daemon: images made as Cinder and Nova make
// them on the single-node test cluster (rbd import, snapshots, qemu-io writes, zero writes and
// discards on rbd: URLs), opened with the back-end JSON a backup server carries. rbd export,
// rbd diff and md5sum say what the answers must be.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_rbd.h"
#include "../ostrand_test_unanswerable.h"
#include "../ostrand_test_writes.h"
#include "support/zv_ceph_cluster.h"
#include "zv_common/zv_network.h"
#include "zv_module/vm/vm_kvm_util.h"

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
const uint64_t kGiB = 1024 * M;
// Over three 4 MiB objects and not a multiple of any cluster size.
const uint64_t kSize = 13 * M + 4097;

std::string ListBody(uint32_t count, uint32_t size, const std::vector<uint64_t>& list) {
    std::string b = U32(count) + U32(size);
    for (uint64_t k : list) {
        b += U64(k);
    }
    return b;
}

using ostrandtest::Result;

// Bits of a bitmap answer.
std::vector<bool> Bits(const Ack& a) {
    std::vector<bool> bits;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(0, Result(a));
    if (!a.ok || a.header.result != 0 || a.body.size() < 16) {
        return bits;
    }
    uint64_t count = zv_wire::GetU64(a.body.data());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    for (uint64_t i = 0; i < count && 16 + i / 8 < a.body.size(); ++i) {
        bits.push_back((p[i / 8] & (0x80u >> (i % 8))) != 0);
    }
    EXPECT_EQ(count, bits.size());
    return bits;
}

using ostrandtest::Pattern;

std::string FsidOf(const std::string& conf) {
    size_t at = conf.find("fsid = ");
    if (at == std::string::npos) {
        return "";
    }
    size_t end = conf.find('\n', at);
    return conf.substr(at + 7, end - at - 7);
}

// Clusters of `cluster` bytes where two exports differ.
std::set<uint64_t> Differing(const std::string& a, const std::string& b, uint64_t cluster) {
    std::set<uint64_t> out;
    for (uint64_t off = 0; off < std::max(a.size(), b.size()); off += cluster) {
        std::string x = off < a.size() ? a.substr(off, cluster) : "";
        std::string y = off < b.size() ? b.substr(off, cluster) : "";
        if (x != y) {
            out.insert(off / cluster);
        }
    }
    return out;
}

std::vector<uint8_t> Items(const Ack& a, size_t count) {
    std::vector<uint8_t> items;
    EXPECT_EQ(0, Result(a));
    if (a.ok && a.header.result == 0 && a.body.size() == count + 8) {
        items.assign(a.body.begin() + 8, a.body.end());
    }
    EXPECT_EQ(count, items.size());
    return items;
}

class KvmDiskRpcServerOpenstackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!CephCluster::Instance()->Up()) {
            return;
        }
        daemon_ = new Daemon();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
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

    // The back-end JSON of a Cinder RBD volume (user from rbd_user) or a Nova RBD image.
    std::string Json(bool nova, const std::string& user, const std::string& keyring_text = "",
                     const std::string& conf_text = "") const {
        const std::string conf = conf_text.empty() ? zvtest::ReadFile(cluster_->Conf()) : conf_text;
        const std::string keyring = keyring_text.empty() ? zvtest::ReadFile(cluster_->Keyring()) : keyring_text;
        KvmVmDisk disk;
        disk.is_nova = nova;
        if (nova) {
            disk.nova_backend_info.images_type = "rbd";
            disk.nova_backend_info.ceph_config = conf;
            disk.nova_backend_info.ceph_keyring = keyring;
            disk.nova_backend_info.ceph_fsid = FsidOf(conf);
            disk.nova_backend_info.ceph_username = user;
        } else {
            disk.cinder_backend_info.volume_driver = "cinder.volume.drivers.rbd.RBDDriver";
            disk.cinder_backend_info.key_value_list = {{"rbd_user", user}};
            disk.cinder_backend_info.ceph_config = conf;
            disk.cinder_backend_info.ceph_keyring = keyring;
            disk.cinder_backend_info.ceph_fsid = FsidOf(conf);
        }
        std::string json;
        KvmUtil::CreateBackendConnParamsJsonString(disk, &json);
        return json;
    }

    OpenRecord Record(const std::string& image, const std::string& snap, uint32_t cluster, bool nova = false,
                      int32_t hypervisor = 14) const {
        OpenRecord r;
        r.disk_identity = CephCluster::Pool() + "/" + image;
        r.snapshot_id = snap;
        r.snapshot_name = snap;
        r.storage_type = 14;
        r.snapshot_type = 1;
        r.open_flag = snap.empty() ? 2 : 1;
        r.disk_type = 3;
        r.hypervisor_type = hypervisor;
        r.cluster_size = cluster;
        r.has_extra = true;
        r.extra = Json(nova, CephCluster::Client());
        return r;
    }


    // A full backup at the open snapshot: the allocation bitmap, then the marked clusters in
    // batches, laid out in an image-sized buffer.
    std::string Backup(Client* c, uint32_t cluster, uint64_t size) {
        std::vector<bool> bits = Bits(c->Call(5));
        const uint64_t rounded = (size + kGiB - 1) / kGiB * kGiB;
        EXPECT_EQ(rounded / cluster, bits.size());
        std::string out(size, '\0');
        std::vector<uint64_t> marked;
        for (uint64_t i = 0; i < bits.size(); ++i) {
            if (bits[i]) {
                EXPECT_LT(i * cluster, size) << "a cluster past the image end is marked";
                marked.push_back(i);
            }
        }
        const size_t batch = 7;
        for (size_t first = 0; first < marked.size(); first += batch) {
            std::vector<uint64_t> list(marked.begin() + first, marked.begin() + std::min(marked.size(), first + batch));
            const uint32_t n = static_cast<uint32_t>(list.size());
            Ack a = c->Call(8, ListBody(n, cluster, list));
            EXPECT_EQ(0, Result(a));
            size_t at = 8;
            for (size_t i = 0; i < list.size() && a.ok && at + 16 <= a.body.size(); ++i) {
                EXPECT_EQ(list[i], zv_wire::GetU64(a.body.data() + at));
                const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
                EXPECT_EQ(cluster, len);
                const uint64_t off = list[i] * cluster;
                out.replace(off, std::min<uint64_t>(len, size - off), a.body.substr(at + 16, std::min<uint64_t>(len, size - off)));
                at += 16 + len;
            }
        }
        return out;
    }

    static Daemon* daemon_;
    CephCluster* cluster_ = nullptr;
};

Daemon* KvmDiskRpcServerOpenstackTest::daemon_ = nullptr;

// Full and incremental backups equal what rbd says, for Cinder and Nova JSON, at two cluster
// sizes; a decoy whose name extends the volume's is never opened; the backup restored through
// the write requests into a fresh volume exports equal.
TEST_F(KvmDiskRpcServerOpenstackTest, BackupIncrementAndRecoveryAgreeWithRbd) {
    const std::string uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string vol = "volume-" + uuid;
    std::string data = Pattern(kSize, 7);
    // Holes: a zero object and a zero run inside the first object.
    std::fill(data.begin() + 4 * M, data.begin() + 8 * M, '\0');
    std::fill(data.begin() + 1 * M, data.begin() + 1 * M + 200 * K, '\0');
    ASSERT_TRUE(cluster_->Import(vol, data));
    ASSERT_TRUE(cluster_->Import(vol + "-old", Pattern(kSize, 9)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s1"});
    QemuIo(vol, {"write -P 0x41 " + std::to_string(4 * M + 8 * K) + " 12k", "write -z 64k 64k",
                 "discard 8M 4M", "write -P 0x42 " + std::to_string(kSize - 100) + " 100"});
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s2"});
    const std::string s1 = cluster_->Export(vol + "@s1");
    const std::string s2 = cluster_->Export(vol + "@s2");
    ASSERT_EQ(kSize, s1.size());
    ASSERT_EQ(kSize, s2.size());
    std::vector<CephCluster::Extent> extents;
    ASSERT_TRUE(cluster_->Diff(vol + "@s2", "s1", &extents));
    std::vector<CephCluster::Extent> since_creation;
    ASSERT_TRUE(cluster_->Diff(vol + "@s2", "", &since_creation));

    struct Case {
        uint32_t cluster;
        bool nova;
        int32_t hypervisor;
    };
    for (const Case& k : {Case{64 * K, false, 14}, Case{M, true, 37}, Case{M, false, 22}}) {
        SCOPED_TRACE(std::to_string(k.cluster) + (k.nova ? " nova" : " cinder"));
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, Record(vol, "s2", k.cluster, k.nova, k.hypervisor).Body())));
        const std::string full = Backup(&c, k.cluster, kSize);
        EXPECT_TRUE(full == s2) << "full backup differs from rbd export";

        // Changed clusters cover every cluster whose content differs, and stay inside rbd diff's extents.
        std::vector<bool> changed = Bits(c.Call(6, std::string("s1")));
        std::set<uint64_t> touched;
        for (const CephCluster::Extent& e : extents) {
            for (uint64_t n = e.offset / k.cluster; n * k.cluster < e.offset + e.length; ++n) {
                touched.insert(n);
            }
        }
        for (uint64_t n : Differing(s1, s2, k.cluster)) {
            ASSERT_LT(n, changed.size());
            EXPECT_TRUE(changed[n]) << "cluster " << n << " changed but not marked";
        }
        for (uint64_t n = 0; n < changed.size(); ++n) {
            if (changed[n]) {
                EXPECT_TRUE(touched.count(n)) << "cluster " << n << " marked but rbd diff reports nothing";
            }
        }
        // Index items of every cluster, since creation and since s1, as rbd diff says.
        std::vector<uint64_t> every(changed.size());
        for (uint64_t n = 0; n < every.size(); ++n) {
            every[n] = n;
        }
        const uint32_t n_all = static_cast<uint32_t>(every.size());
        EXPECT_EQ(CephCluster::IndexItems(since_creation, n_all, k.cluster), Items(c.Call(45, ListBody(n_all, k.cluster, every)), n_all));
        EXPECT_EQ(CephCluster::IndexItems(extents, n_all, k.cluster),
                  Items(c.Call(47, rpctest::Field("s1", 1024) + ListBody(n_all, k.cluster, every)), n_all));

        // A list with runs, gaps and a repeat answers cluster by cluster, as the whole-disk map.
        std::vector<bool> all = Bits(c.Call(5));
        const std::vector<uint64_t> list = {0, 1, 2, 5, 3, 12, 13, 12, 100000};
        std::vector<bool> listed = Bits(c.Call(16, ListBody(static_cast<uint32_t>(list.size()), 0, list)));
        ASSERT_EQ(list.size(), listed.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i] < all.size() && all[list[i]], listed[i]) << "cluster " << list[i];
        }

        // Digests of a data cluster, the partial last one and one past the end, as md5sum says.
        const uint64_t last = (kSize - 1) / k.cluster;
        for (uint64_t n : {uint64_t(0), last, last + 1}) {
            Ack md5 = c.Call(13, U64(n));
            ASSERT_EQ(0, Result(md5)) << n;
            std::string bytes(k.cluster, '\0');
            if (n * k.cluster < kSize) {
                bytes.replace(0, std::min<uint64_t>(k.cluster, kSize - n * k.cluster),
                              s2.substr(n * k.cluster, k.cluster));
            }
            zvtest::TempDir tmp;
            zvtest::WriteFile(tmp.File("c"), bytes);
            EXPECT_EQ(Sh("md5sum < " + tmp.File("c")).substr(0, 32), md5.body.substr(0, 32)) << n;
        }
        // Byte reads at the image end: the last byte, then 4 past it.
        Ack tail = c.Call(32, U64(kSize - 1) + U32(1));
        ASSERT_EQ(0, Result(tail));
        EXPECT_EQ(s2.substr(kSize - 1), tail.body.substr(tail.body.size() - 1));
        EXPECT_EQ(4, Result(c.Call(32, U64(kSize + 1) + U32(1))));
        // A data cluster, a zero one, a discarded one and the partial last one.
        ostrandtest::ExpectByteAndDigestReads(&c, k.cluster, s2, {0, 5 * M / k.cluster, 9 * M / k.cluster, last},
                                              3 * M + 7, 150000);
        // The bitmaps count the size rounded up to a whole GiB at every cluster size.
        ostrandtest::ExpectRequestedBitmapsAgreeWithNative(&c, k.cluster, (kSize + kGiB - 1) / kGiB * kGiB, "s1");
        ostrandtest::ExpectListedReadsInAnyOrder(&c, k.cluster, true, s2);
        EXPECT_EQ(0, Result(c.Call(3)));  // while reads ahead are in flight
    }

    // Recovery of the s2 backup into a fresh volume through the raw write requests.
    const std::string target = "volume-2c5e28ba-2fa1-11d2-883f-0016d3cca427";
    Rbd({"create", "--size", std::to_string(kSize) + "B", CephCluster::Pool() + "/" + target});
    {
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(2, Record(target, "", M).Body())));
        for (uint64_t off = 0; off < kSize; off += M) {
            const std::string piece = s2.substr(off, M);
            if (piece.find_first_not_of('\0') == std::string::npos) {
                continue;
            }
            ASSERT_EQ(0, Result(c.Call(26, U64(off) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)));
        }
        EXPECT_EQ(0, Result(c.Call(3)));
    }
    EXPECT_TRUE(cluster_->Export(target) == s2) << "restored volume differs from the backup";
}

// Refused opens answer their code and the connection goes on to a good open.
TEST_F(KvmDiskRpcServerOpenstackTest, RefusedOpensAnswerTheirCode) {
    const std::string vol = "volume-3d6e28ba-2fa1-11d2-883f-0016d3cca427";
    ASSERT_TRUE(cluster_->Import(vol, Pattern(2 * M, 3)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s1"});
    struct Case {
        const char* what;
        OpenRecord record;
        int result;
    };
    std::vector<Case> cases;
    cases.push_back({"empty snapshot id", Record(vol, "", M), 4});
    cases.back().record.open_flag = 1;
    cases.push_back({"missing snapshot", Record(vol, "nope", M), 311});
    cases.push_back({"missing image", Record("volume-4f7e28ba-2fa1-11d2-883f-0016d3cca427", "s1", M), 311});
    cases.push_back({"cluster size 0", Record(vol, "s1", 0), 4});
    cases.push_back({"open flag 0", Record(vol, "s1", M), 4});
    cases.back().record.open_flag = 0;
    cases.push_back({"open flag 4", Record(vol, "s1", M), 4});
    cases.back().record.open_flag = 4;
    cases.push_back({"recovery at a snapshot", Record(vol, "s1", M), 4});
    cases.back().record.open_flag = 2;
    cases.push_back({"not JSON", Record(vol, "s1", M), 4});
    cases.back().record.extra = "{\"is_nova\":";
    cases.push_back({"nova image not on rbd", Record(vol, "s1", M, true), 4});
    {
        std::string json = cases.back().record.extra;
        size_t at = json.find("\"rbd\"");
        ASSERT_NE(at, std::string::npos);
        cases.back().record.extra = json.replace(at, 5, "\"qcow2\"");
    }
    cases.push_back({"wrong keyring", Record(vol, "s1", M), 307});
    cases.back().record.extra =
        Json(false, CephCluster::Client(), "[client.test]\n\tkey = AQBrX2Vm0000000000000000000000000000000==\n");
    for (const Case& k : cases) {
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        // Request 1 carries the open flag and the snapshot id as sent.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(k.result, Result(c.Call(1, k.record.Body()))) << k.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << k.what;
        EXPECT_EQ(0, Result(c.Call(1, Record(vol, "s1", M).Body()))) << k.what << ": connection did not go on";
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

// While one connection holds a volume open, a second open of the same cluster and user with a
// wrong key is refused at once with the key error: it is never handed the open connection, and
// it leaves the open's client files as they were; the first open goes on reading. A
// configuration that names an admin socket, a log file and a plugin folder of the test's own
// leaves them as they were.
TEST_F(KvmDiskRpcServerOpenstackTest, AnotherKeyBesideALiveOpenIsRefusedAndTheOpenReadsOn) {
    const std::string vol = "volume-5c6e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string data = Pattern(2 * M, 5);
    ASSERT_TRUE(cluster_->Import(vol, data));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s1"});
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir.File("victim.asok"), "a host file\n"));
    ASSERT_TRUE(zvtest::WriteFile(dir.File("victim.log"), "a host log\n"));
    ASSERT_EQ(0, zvtest::RunArgv({"mkdir", dir.File("plugins")}).exit_code);
    const std::string before = zvtest::RunShell("ls -lR --time-style=full-iso " + dir.Path()).out;
    const std::string conf = zvtest::ReadFile(cluster_->Conf()) + "\n[client.test]\nadmin_socket = " +
                             dir.File("victim.asok") + "\nlog_file = " + dir.File("victim.log") +
                             "\nplugin_dir = " + dir.File("plugins") + "\nerasure_code_dir = " + dir.File("plugins") +
                             "\n";
    OpenRecord first = Record(vol, "s1", M);
    first.extra = Json(false, CephCluster::Client(), "", conf);
    Client a;
    ASSERT_TRUE(a.Connect(daemon_->port));
    ASSERT_EQ(0, Result(a.Call(1, first.Body())));
    const std::string files = daemon_->box.EtcDir() + "/lan_free_ceph";
    const std::string listing = zvtest::RunShell("ls -l --time-style=full-iso " + files).out;

    OpenRecord second = Record(vol, "s1", M);
    second.extra = Json(false, CephCluster::Client(), "[client.test]\n\tkey = " + Sh("ceph-authtool --gen-print-key"));
    Client b;
    ASSERT_TRUE(b.Connect(daemon_->port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(307, Result(b.Call(1, second.Body())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(0, Result(b.Call(3)));

    // The first open reads on: both clusters of the image, as rbd exports them.
    Ack read = a.Call(8, ListBody(2, M, {0, 1}));
    ASSERT_EQ(0, Result(read));
    ASSERT_EQ(8 + 2 * (16 + M), read.body.size());
    EXPECT_TRUE(read.body.substr(8 + 16, M) == data.substr(0, M));
    EXPECT_TRUE(read.body.substr(8 + 16 + M + 16, M) == data.substr(M, M));
    EXPECT_EQ(0, Result(a.Call(3)));
    // The refused open wrote a keyring of its own beside the first open's files.
    const std::string after = zvtest::RunShell("ls -l --time-style=full-iso " + files).out;
    std::istringstream old_lines(listing);
    for (std::string line; std::getline(old_lines, line);) {
        if (line.compare(0, 6, "total ") != 0) {
            EXPECT_NE(std::string::npos, after.find(line)) << line << " changed:\n" << after;
        }
    }
    EXPECT_EQ(before, zvtest::RunShell("ls -lR --time-style=full-iso " + dir.Path()).out);
    EXPECT_EQ("a host file\n", zvtest::ReadFile(dir.File("victim.asok")));
    EXPECT_EQ("a host log\n", zvtest::ReadFile(dir.File("victim.log")));
}

// Empty runs, an empty or unknown diff identity and a header request each answer their code on
// an open disk, and the connection goes on serving it.
TEST_F(KvmDiskRpcServerOpenstackTest, BadQueriesAnswerTheirCode) {
    const std::string vol = "volume-7cae28ba-2fa1-11d2-883f-0016d3cca427";
    ASSERT_TRUE(cluster_->Import(vol, Pattern(3 * M, 5)));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s1"});
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Record(vol, "s1", M).Body())));
    struct Case {
        const char* what;
        int opcode;
        std::string body;
        int result;
    };
    const std::vector<Case> cases = {
        {"header of an rbd image", 4, "", 3674},
        {"empty cluster list", 16, ListBody(0, 0, {}), 4},
        {"empty index run", 45, ListBody(0, M, {}), 4},
        {"empty diff identity", 47, rpctest::Field("", 1024) + ListBody(1, M, {0}), 4},
        {"no such snapshot to diff from", 6, std::string("gone"), 316},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.result, Result(c.Call(k.opcode, k.body))) << k.what;
        std::vector<bool> bits = Bits(c.Call(5));
        ASSERT_EQ(1024u, bits.size()) << k.what;
        EXPECT_TRUE(bits[0] && bits[2] && !bits[3]) << k.what;
    }
    EXPECT_EQ(0, Result(c.Call(3)));
}

// Whole clusters no answer can carry are refused with 4 before any is read: one cluster whose
// answer would pass 2^31 - 1 bytes (7), one larger than the record its list reserves (8). The
// peak stays where it was, and the open serves on.
TEST_F(KvmDiskRpcServerOpenstackTest, WholeClustersNoAnswerCarriesAreRefusedBeforeTheyAreRead) {
    const std::string vol = "volume-5d1e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string data = Pattern(3 * M, 6);
    ASSERT_TRUE(cluster_->Import(vol, data));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s1"});
    for (const ostrandtest::UnanswerableCluster& k : ostrandtest::UnanswerableClusters()) {
        SCOPED_TRACE(k.name);
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, Record(vol, "s1", k.native).Body())));
        ostrandtest::ExpectRefusedBeforeRead(&c, daemon_->pid, k);
        Ack range = c.Call(32, U64(M - 1000) + U32(5000));
        ASSERT_EQ(0, Result(range));
        EXPECT_TRUE(range.body.substr(8) == data.substr(M - 1000, 5000));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

// A restore whose writes the image stops taking (shrunk under it) is never answered as done:
// the failed write, every later one and the close answer a code.
TEST_F(KvmDiskRpcServerOpenstackTest, FailedQueuedWritesFailTheRestore) {
    const std::string vol = "volume-6b9e28ba-2fa1-11d2-883f-0016d3cca427";
    Rbd({"create", "--size", "8M", CephCluster::Pool() + "/" + vol});
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(2, Record(vol, "", M).Body())));
    const std::string piece(64 * K, 'r');
    ASSERT_EQ(0, Result(c.Call(26, U64(0) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)));
    Rbd({"resize", "--allow-shrink", "--size", "1M", CephCluster::Pool() + "/" + vol});
    // The open image learns the new size from the cluster's header notice, which a loaded
    // cluster may deliver late: the deadline bounds the cluster, not the daemon.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        failed = Result(c.Call(26, U64(6 * M) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)) != 0;
    }
    ASSERT_TRUE(failed) << "writes past the shrunk end kept succeeding";
    EXPECT_NE(0, Result(c.Call(26, U64(0) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece)));
    EXPECT_NE(0, Result(c.Call(3)));
}

// A queued write that the cluster fails after it was answered (the daemon's client fenced off,
// as a failover does) fails every later write and the close: the restore is never answered
// as done, and the log says which write failed.
TEST_F(KvmDiskRpcServerOpenstackTest, AQueuedWriteFailedLaterFailsLaterWritesAndTheClose) {
    // A daemon of its own: the fenced connection stays cached for the daemon's life.
    Daemon own;
    ASSERT_TRUE(own.Start()) << own.Err();
    const std::string vol = "volume-5d9e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string spec = CephCluster::Pool() + "/" + vol;
    cluster_->Rbd({"rm", spec});
    Rbd({"create", "--size", "8M", spec});
    Client c;
    ASSERT_TRUE(c.Connect(own.port));
    ASSERT_EQ(0, Result(c.Call(2, Record(vol, "", M).Body())));
    const std::string piece(64 * K, 'q');
    const std::string write = U64(0) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece;
    ASSERT_EQ(0, Result(c.Call(26, write)));
    // The open image's watcher is the daemon's client.
    const std::string status = cluster_->Rbd({"status", spec}).out;
    const size_t at = status.find("watcher=");
    ASSERT_NE(std::string::npos, at) << status;
    const std::string client = status.substr(at + 8, status.find(' ', at) - at - 8);
    zvtest::CommandResult fence =
        zvtest::RunArgv({"ceph", "-c", cluster_->Conf(), "osd", "blocklist", "add", client});
    ASSERT_EQ(0, fence.exit_code) << fence.err;
    int answered = 0;
    int failed = 0;
    // The fence reaches the object store with a new cluster map, late on a loaded cluster:
    // the deadline bounds the cluster, not the daemon.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (failed == 0 && std::chrono::steady_clock::now() < deadline) {
        failed = Result(c.Call(26, write));
        answered += failed == 0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(317, failed) << "writes of a fenced client kept succeeding";
    EXPECT_GE(answered, 1) << "no write was queued before the failure came back";
    EXPECT_EQ(317, Result(c.Call(26, write)));
    EXPECT_EQ(317, Result(c.Call(3)));
    EXPECT_NE(std::string::npos, own.Log().find("aio write error")) << "the failed write is not logged";
}

// Restores into a volume one cluster and 1 KiB smaller than the backed-up disk: each write is
// stored whole or refused with nothing stored, and the close says which; a disk of the
// volume's size, its last cluster padded, restores exactly.
TEST_F(KvmDiskRpcServerOpenstackTest, WritesAtTheVolumeEndAreStoredWholeOrRefused) {
    const uint32_t cluster = 64 * K;
    ostrandtest::ExpectRestoresAtTheEnd(
        daemon_->port, ostrandtest::RbdEndTarget(
                           cluster_, cluster,
                           [](int n) {
                               char uuid[40];
                               snprintf(uuid, sizeof(uuid), "%08x-2fa1-11d2-883f-0016d3cca427", 0x7e000000u + n);
                               return std::string("volume-") + uuid;
                           },
                           [&](const std::string& volume) { return Record(volume, "", cluster); }));
}

// 1 GiB + 1 byte at 1 MiB clusters: the bitmap counts the rounded size, the byte in the last
// cluster is served, the clusters past it read as zeros.
TEST_F(KvmDiskRpcServerOpenstackTest, OneByteOverAGibibyte) {
    const std::string vol = "volume-5a8e28ba-2fa1-11d2-883f-0016d3cca427";
    const uint64_t size = kGiB + 1;
    Rbd({"create", "--size", std::to_string(size) + "B", CephCluster::Pool() + "/" + vol});
    QemuIo(vol, {"write -P 0x5a 0 4k", "write -P 0x77 " + std::to_string(kGiB) + " 1"});
    Rbd({"snap", "create", CephCluster::Pool() + "/" + vol + "@s1"});
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Record(vol, "s1", M).Body())));
    std::vector<bool> bits = Bits(c.Call(5));
    ASSERT_EQ(2048u, bits.size());
    for (uint64_t n = 0; n < bits.size(); ++n) {
        EXPECT_EQ(n == 0 || n == 1024, bits[n]) << n;
    }
    Ack last = c.Call(8, ListBody(2, M, {1024, 1025}));
    ASSERT_EQ(0, Result(last));
    ASSERT_EQ(8 + 2 * (16 + M), last.body.size());
    EXPECT_EQ(std::string("\x77") + std::string(M - 1, '\0'), last.body.substr(8 + 16, M));
    EXPECT_EQ(std::string(M, '\0'), last.body.substr(8 + 16 + M + 16, M));
    Ack md5 = c.Call(13, U64(2047));
    ASSERT_EQ(0, Result(md5));
    EXPECT_EQ(Sh("head -c 1048576 /dev/zero | md5sum").substr(0, 32), md5.body.substr(0, 32));
    EXPECT_EQ(4, Result(c.Call(32, U64(size + 1) + U32(1))));
    EXPECT_EQ(0, Result(c.Call(3)));
}

}  // namespace
