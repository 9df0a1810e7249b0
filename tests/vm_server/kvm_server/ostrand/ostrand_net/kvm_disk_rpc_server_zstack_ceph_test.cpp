// ZStack disks on Ceph through the running daemon: the cluster's configuration and keyrings
// are fetched from a monitor over SSH (a real sshd on loopback whose /etc/ceph holds the
// files of the test cluster), its host key checked against the daemon's known-hosts file.
// The fetched files are the monitor's, readable by the service alone; a second open reuses
// them without SSH; bad extra texts, storage names and host keys answer a clear code, and
// neither the password nor the extra text reaches the log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_rbd.h"
#include "../ostrand_test_writes.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_sshd_peer.h"
#include "support/zv_step_hold.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ListBody;
using ostrandtest::OpenRecord;
using ostrandtest::QemuIo;
using ostrandtest::Rbd;
using ostrandtest::Sh;
using rpctest::Ack;
using zvtest::CephCluster;

const int32_t kZStack = 26;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Monitor(const std::string& host, int port, const std::string& user, const std::string& password) {
    std::string quoted;
    for (char c : password) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return "{\"host_name\": \"" + host + "\", \"ssh_port\": " + std::to_string(port) + ", \"ssh_username\": \"" +
           user + "\", \"ssh_password\": \"" + quoted + "\"}";
}

class KvmDiskRpcServerZStackCephTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        monitor_etc_ = new zvtest::TempDir();
        CephCluster* cluster = CephCluster::Instance();
        // The monitor's /etc/ceph: the cluster's configuration, its admin keyring, the
        // restricted client's keyring and a file that is no keyring.
        if (cluster->Up()) {
            Sh("cp " + cluster->Conf() + " " + monitor_etc_->File("ceph.conf") + " && cp " + cluster->AdminKeyring() +
               " " + monitor_etc_->File("ceph.client.admin.keyring") + " && cp " + cluster->Keyring() + " " +
               monitor_etc_->File("ceph.client.test.keyring") + " && echo x > " + monitor_etc_->File("rbdmap") +
               // A name with a control character is never fetched.
               " && touch \"$(printf '" + monitor_etc_->File("bad") + "\\001.keyring')\"");
            // The image the download tests open.
            const std::string spec = CephCluster::Pool() + "/zstack-files";
            cluster->Rbd({"rm", spec});
            EXPECT_EQ(0, cluster->Rbd({"create", "--size", "4M", spec}).exit_code);
            EXPECT_EQ(0, cluster->Rbd({"snap", "create", spec + "@backup-1"}).exit_code);
        } else {
            Sh("printf '[global]\\nmon host = 127.0.0.1:1\\n' > " + monitor_etc_->File("ceph.conf") +
               " && printf '[client.admin]\\n\\tkey = AQA=\\n' > " + monitor_etc_->File("ceph.client.admin.keyring"));
        }
        sshd_ = new zvtest::SshdPeer();
        zvtest::SshdOptions options;
        options.binds.push_back({monitor_etc_->Path(), "/etc/ceph"});
        std::string why;
        ASSERT_TRUE(sshd_->Start(options, &why)) << why;
        daemon_ = new Daemon();
        daemon_->settings.extra = "  <known_hosts_file>" + sshd_->KnownHosts() + "</known_hosts_file>\n";
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete sshd_;
        delete monitor_etc_;
        daemon_ = nullptr;
        sshd_ = nullptr;
        monitor_etc_ = nullptr;
    }

    static std::string Local(const std::string& name) { return daemon_->box.EtcDir() + "/ceph/zstack/" + name; }
    static std::string GoodMonitor() {
        return Monitor(sshd_->Host(), sshd_->Port(), sshd_->User(), sshd_->Password());
    }
    static std::string Extra(const std::vector<std::string>& monitors) {
        std::string list;
        for (const std::string& m : monitors) {
            list += (list.empty() ? "" : ", ") + m;
        }
        return "{\"ext_info\": {\"mon_list\": [" + list + "]}}";
    }
    static OpenRecord Record(const std::string& storage, const std::string& extra) {
        OpenRecord r;
        r.disk_identity = CephCluster::Pool() + "/zstack-files";
        r.snapshot_name = "backup-1";
        r.storage_identity = storage;
        r.storage_type = 14;
        r.hypervisor_type = kZStack;
        r.has_extra = true;
        r.extra = extra;
        return r;
    }
    // The open's answer; the connection stays usable.
    static int OpenResult(const OpenRecord& r) {
        Client c;
        EXPECT_TRUE(c.Connect(daemon_->port));
        Ack a = c.Call(1, r.Body());
        EXPECT_TRUE(a.ok);
        c.Call(3);
        return a.header.result;
    }

    static zvtest::TempDir* monitor_etc_;
    static zvtest::SshdPeer* sshd_;
    static Daemon* daemon_;
};

zvtest::TempDir* KvmDiskRpcServerZStackCephTest::monitor_etc_ = nullptr;
zvtest::SshdPeer* KvmDiskRpcServerZStackCephTest::sshd_ = nullptr;
Daemon* KvmDiskRpcServerZStackCephTest::daemon_ = nullptr;

TEST_F(KvmDiskRpcServerZStackCephTest, FilesComeFromTheFirstMonitorThatLetsUsIn) {
    const std::string sid = "c0ffee00storage";
    // The first monitor refuses the password; the second lets us in.
    const std::string wrong = Monitor(sshd_->Host(), sshd_->Port(), sshd_->User(), "not-the-password");
    OpenRecord r = Record(sid, Extra({wrong, GoodMonitor()}));
    OpenResult(r);
    EXPECT_EQ(zvtest::ReadFile(monitor_etc_->File("ceph.conf")), zvtest::ReadFile(Local(sid + "_ceph.conf")));
    // The keyrings in the monitor's listing order (ls sorts by name).
    EXPECT_EQ(zvtest::ReadFile(monitor_etc_->File("ceph.client.admin.keyring")),
              zvtest::ReadFile(Local(sid + "_keyring0")));
    if (CephCluster::Instance()->Up()) {
        EXPECT_EQ(zvtest::ReadFile(monitor_etc_->File("ceph.client.test.keyring")),
                  zvtest::ReadFile(Local(sid + "_keyring1")));
    }
    EXPECT_EQ(0700u, ModeOf(daemon_->box.EtcDir() + "/ceph/zstack"));
    for (const std::string& name : {sid + "_ceph.conf", sid + "_keyring0", sid + ".lock"}) {
        EXPECT_EQ(0600u, ModeOf(Local(name))) << name;
    }
    // No temporary file is left beside them.
    EXPECT_EQ("", Sh("ls -a " + Local("") + " | grep -v -e '^\\.*$' -e '^" + sid + "' || true"));
    const std::string log = daemon_->Log();
    EXPECT_EQ(std::string::npos, log.find(sshd_->Password()));
    EXPECT_EQ(std::string::npos, log.find("not-the-password"));
    EXPECT_EQ(std::string::npos, log.find("ext_info"));
    if (CephCluster::Instance()->Up()) {
        EXPECT_NE(std::string::npos, log.find("skip remote keyring with an unusable name"));
    }
    const std::string key = Sh("sed -n 's/.*key = //p' " + monitor_etc_->File("ceph.client.admin.keyring"));
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(std::string::npos, log.find(key.substr(0, key.size() - 1))) << "a key reached the log";

    // A second open reuses the files: with a monitor list that could not log in, the same
    // answer as the first open, and the files stay those of the first download.
    const std::string conf_before = zvtest::ReadFile(Local(sid + "_ceph.conf"));
    const int first = OpenResult(r);
    if (CephCluster::Instance()->Up()) {
        EXPECT_EQ(0, first) << "the fetched files do not connect";
    }
    EXPECT_EQ(first, OpenResult(Record(sid, Extra({Monitor("127.0.0.1", 1, "root", "x")}))));
    EXPECT_EQ(conf_before, zvtest::ReadFile(Local(sid + "_ceph.conf")));
}

// The service killed while it puts a fetched keyring in place, then started again on the same
// folders: the download was not complete, so the next open fetches again and is served, and
// no copy of the keyring it was writing stays behind.
TEST_F(KvmDiskRpcServerZStackCephTest, AKillWhileAKeyringIsPutInPlaceLeavesNoCopyAndIsFetchedAgain) {
    ZV_REQUIRE_CEPH();
    const std::string sid = "deadbeefstorage";
    Daemon d;
    d.settings.extra = "  <known_hosts_file>" + sshd_->KnownHosts() + "</known_hosts_file>\n";
    const std::string marker = d.box.Root() + "/held";
    const std::string dir = d.box.EtcDir() + "/ceph/zstack/";
    {
        zvtest::RenameHold hold(sid + "_keyring1", marker);
        d.WriteConfig();
        d.Launch();
    }
    ASSERT_TRUE(d.WaitListening(20000)) << d.Err();
    Client first;
    ASSERT_TRUE(first.Connect(d.port));
    ASSERT_TRUE(first.Send(1, Record(sid, Extra({GoodMonitor()})).Body()));
    ASSERT_TRUE(zvtest::RenameHold::Reached(marker, 60000)) << d.Log();
    ASSERT_EQ(0, kill(d.pid, SIGKILL));
    ASSERT_EQ(128 + SIGKILL, d.WaitExit(10000));
    // The first keyring is in place, the second written beside its name, the configuration not yet.
    EXPECT_EQ(sid + ".lock\n" + sid + "_keyring0\n",
              Sh("LC_ALL=C ls -A " + dir + " | grep -v '^\\.' || true"));
    EXPECT_EQ("1\n", Sh("LC_ALL=C ls -A " + dir + " | grep -c '^\\." + sid + "_keyring1\\.' || true"));

    d.Launch();
    ASSERT_TRUE(d.WaitListening(20000)) << d.Err();
    EXPECT_EQ(std::to_string(d.pid), zvtest::ReadFile(d.box.RunDir() + "/ostrand.pid").c_str());
    Client again;
    ASSERT_TRUE(again.Connect(d.port));
    Ack a = again.Call(1, Record(sid, Extra({GoodMonitor()})).Body());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(0, a.header.result);
    again.Call(3);
    EXPECT_EQ(sid + ".lock\n" + sid + "_ceph.conf\n" + sid + "_keyring0\n" + sid + "_keyring1\n",
              Sh("LC_ALL=C ls -A " + dir))
        << "the fetched files alone, no copy of any";
    EXPECT_EQ(zvtest::ReadFile(monitor_etc_->File("ceph.client.test.keyring")),
              zvtest::ReadFile(dir + sid + "_keyring1"));
    for (const std::string& name : {sid + "_ceph.conf", sid + "_keyring0", sid + "_keyring1"}) {
        EXPECT_EQ(0600u, ModeOf(dir + name)) << name;
    }
    EXPECT_EQ(0700u, ModeOf(dir));
}

// A keyring the monitor cannot give whole (cat fails on it) makes that monitor's download
// incomplete: nothing of it is kept, and the next open asks again rather than reusing half a
// download. Once the monitor gives every file, the open is served from them.
TEST_F(KvmDiskRpcServerZStackCephTest, AnIncompleteDownloadLeavesNothingToReuse) {
    const std::string sid = "d00dfeedstorage";
    const std::string unreadable = monitor_etc_->File("ceph.client.b.keyring");
    Sh("mkdir " + unreadable);
    const int refused = OpenResult(Record(sid, Extra({GoodMonitor()})));
    EXPECT_NE(0, refused);
    EXPECT_EQ("", Sh("ls -A " + Local("") + " | grep '^" + sid + "' | grep -v '\\.lock$' || true"));
    EXPECT_NE(std::string::npos, daemon_->Log().find("get remote keyring content erro"));
    Sh("rmdir " + unreadable);
    const int served = OpenResult(Record(sid, Extra({GoodMonitor()})));
    if (CephCluster::Instance()->Up()) {
        EXPECT_EQ(0, served);
    }
    EXPECT_EQ(zvtest::ReadFile(monitor_etc_->File("ceph.conf")), zvtest::ReadFile(Local(sid + "_ceph.conf")));
    EXPECT_EQ(0600u, ModeOf(Local(sid + "_keyring0")));
}

// A keyring name from the monitor's listing reaches the lines of its fetch command escaped:
// a backslash in it never passes for an escape of ours.
TEST_F(KvmDiskRpcServerZStackCephTest, AMonitorsKeyringNamesAreEscapedInTheirLines) {
    const struct {
        const char* sid;
        const char* name;   // as the monitor lists it
        const char* shown;  // as the line shows it
        const char* make;   // what makes its fetch fail or come back empty
        const char* line;
    } cases[] = {
        {"e5ca9e0000storage", "e\\x0a.keyring", "e\\x5cx0a.keyring", "touch", "skip empty remote keyring"},
        {"e5ca9e0001storage", "f\\x0a.keyring", "f\\x5cx0a.keyring", "mkdir", "get remote keyring content erro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string planted = monitor_etc_->File(c.name);
        Sh(std::string(c.make) + " '" + planted + "'");
        const size_t mark = daemon_->Log().size();
        OpenResult(Record(c.sid, Extra({GoodMonitor()})));
        Sh("rm -rf '" + planted + "'");
        std::vector<std::string> lines;
        std::string added = daemon_->Log().substr(mark);
        for (size_t pos = 0, end = 0; pos < added.size(); pos = end + 1) {
            end = added.find('\n', pos);
            end = end == std::string::npos ? added.size() : end;
            if (added.find(c.line, pos) < end) {
                lines.push_back(added.substr(pos, end - pos));
            }
        }
        ASSERT_EQ(lines.size(), 1u) << added;
        EXPECT_NE(std::string::npos, lines[0].find(std::string(", cmd: cat '/etc/ceph/") + c.shown + "'. "))
            << lines[0];
        EXPECT_EQ(std::string::npos, lines[0].find(c.name)) << lines[0];
    }
}

uint64_t Bits(const Ack& a) { return a.body.size() >= 8 ? zv_wire::GetU64(a.body.data()) : 0; }
TEST_F(KvmDiskRpcServerZStackCephTest, RbdBackupsReadWhatRbdExportsAndDiffs) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    const uint32_t kMiB = 1 << 20;
    const uint64_t size = 10 * kMiB + 4096;  // a partial last cluster
    const std::string image = "zstack-volume";
    const std::string spec = CephCluster::Pool() + "/" + image;
    cluster->Rbd({"rm", spec});
    Rbd({"create", "--size", std::to_string(size) + "B", spec});
    QemuIo(image, {"write -P 1 0 3M", "write -P 2 7M 64k", "write -P 3 10M 4096"});
    Rbd({"snap", "create", spec + "@s1"});
    QemuIo(image, {"write -P 4 1M 4k", "discard 2M 1M", "write -P 5 5M 2M"});
    Rbd({"snap", "create", spec + "@s2"});
    QemuIo(image, {"write -P 6 0 10M"});  // after the backup's snapshot: not read

    const std::string sid = "rbdstorage";
    OpenRecord r = Record(sid, Extra({GoodMonitor()}));
    r.disk_identity = spec;
    r.snapshot_name = "s2";
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, c.Call(1, r.Body()).header.result);
    Ack header = c.Call(4);
    ASSERT_EQ(104u, header.body.size());
    EXPECT_EQ(1ull << 30, zv_wire::GetU64(header.body.data() + 24)) << "the size rounds up to a whole GiB";
    EXPECT_EQ(20u, zv_wire::GetU32(header.body.data() + 20));

    const std::string want = cluster->Export(image + "@s2");
    ASSERT_EQ(size, want.size());
    Ack bitmap = c.Call(5);
    ASSERT_EQ(0, bitmap.header.result);
    const uint64_t count = (size + kMiB - 1) / kMiB;
    ASSERT_EQ(count, Bits(bitmap));
    std::string got(count * kMiB, '\0');
    for (uint64_t i = 0; i < count; ++i) {
        if (!ostrandtest::BitmapBit(bitmap, i)) {
            EXPECT_EQ(std::string(std::min<uint64_t>(kMiB, size - i * kMiB), '\0'), want.substr(i * kMiB, kMiB))
                << "cluster " << i << " holds data but is not marked";
            continue;
        }
        Ack a = c.Call(8, ListBody(kMiB, {i}));
        ASSERT_EQ(0, a.header.result) << i;
        got.replace(i * kMiB, kMiB, a.body.substr(8 + 16, kMiB));
    }
    got.resize(size);
    EXPECT_TRUE(got == want) << "the backup differs from rbd export";
    // A byte range across a cluster edge and the image end.
    Ack range = c.Call(32, ostrandtest::U64(size - 8192) + ostrandtest::U32(8192));
    ASSERT_EQ(0, range.header.result);
    EXPECT_TRUE(range.body.substr(8) == want.substr(size - 8192));
    // Clusters with data, discarded (2) and never written (3), the partial last one.
    ostrandtest::ExpectByteAndDigestReads(&c, kMiB, want, {0, 2, 3, 5, 10}, 3 * kMiB - 5, 2 * kMiB + 10);
    // In the volume's 1 MiB clusters and in smaller ones a backup server may choose.
    ostrandtest::ExpectListedReadsInAnyOrder(&c, kMiB, true, want);
    ostrandtest::ExpectListedReadsInAnyOrder(&c, 64 * 1024, false, want);

    // Changes since s1 cover every extent rbd diff names, discards included.
    std::vector<CephCluster::Extent> extents;
    ASSERT_TRUE(cluster->Diff(image + "@s2", "s1", &extents));
    ASSERT_FALSE(extents.empty());
    Ack diff = c.Call(6, "s1");
    ASSERT_EQ(0, diff.header.result);
    ASSERT_EQ(count, Bits(diff));
    std::vector<bool> changed(count, false);
    for (const CephCluster::Extent& e : extents) {
        for (uint64_t k = e.offset / kMiB; k * kMiB < e.offset + e.length; ++k) {
            changed[k] = true;
        }
    }
    for (uint64_t i = 0; i < count + 3; ++i) {
        const bool marked = i < count && changed[i];
        if (i < count) {
            EXPECT_EQ(marked, ostrandtest::BitmapBit(diff, i)) << "cluster " << i;
        }
        // Past the end nothing changed.
        Ack one = c.Call(17, rpctest::Field("s1", 1024) + ostrandtest::U64(i));
        ASSERT_EQ(0, one.header.result);
        EXPECT_EQ(marked ? 1 : 2, static_cast<int>(zv_wire::GetU32(one.body.data()))) << i;
    }
    // Digests are computed: the MD5 of each 1 MiB cluster, the last one padded with zeros.
    std::string padded = want;
    padded.resize(count * kMiB, '\0');
    zvtest::WriteFile(cluster->WorkDir() + "/zstack.raw", padded);
    const std::string md5s = Sh("split -b 1048576 --filter=md5sum " + cluster->WorkDir() + "/zstack.raw | cut -c1-32");
    std::string list = ostrandtest::U32(static_cast<uint32_t>(count)) + ostrandtest::U32(kMiB);
    for (uint64_t i = 0; i < count; ++i) {
        list += ostrandtest::U64(i);
    }
    Ack digests = c.Call(14, list);
    ASSERT_EQ(0, digests.header.result);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(md5s.substr(i * 33, 32), digests.body.substr(8 + 48 * i + 8, 32)) << "cluster " << i;
    }
    // At requested sizes the bitmaps count the image's own size too.
    ostrandtest::ExpectRequestedBitmapsAgreeWithNative(&c, kMiB, size, "s1");
    EXPECT_EQ(0, c.Call(3).header.result);

    // A restore writes the image's head, which then exports as the backup.
    const std::string target = "zstack-restored";
    const std::string target_spec = CephCluster::Pool() + "/" + target;
    cluster->Rbd({"rm", target_spec});
    Rbd({"create", "--size", std::to_string(size) + "B", target_spec});
    OpenRecord w = Record(sid, Extra({GoodMonitor()}));
    w.disk_identity = target_spec;
    w.snapshot_name.clear();
    w.open_flag = 2;
    ASSERT_EQ(0, c.Call(2, w.Body()).header.result);
    EXPECT_EQ(3673, c.Call(5).header.result);
    for (uint64_t at = 0; at < size; at += kMiB) {
        const std::string piece = want.substr(at, kMiB);
        ASSERT_EQ(0, c.Call(26, ostrandtest::U64(at) + ostrandtest::U32(0) +
                                    ostrandtest::U32(static_cast<uint32_t>(piece.size())) + piece)
                         .header.result)
            << at;
    }
    EXPECT_EQ(0, c.Call(3).header.result);
    EXPECT_TRUE(cluster->Export(target) == want) << "the restored image differs from the backup";
}

// Restores into an image one cluster and 1 KiB smaller than the backed-up disk: each write is
// stored whole or refused with nothing stored, and the close says which; a disk of the
// image's size, its last cluster padded, restores exactly.
TEST_F(KvmDiskRpcServerZStackCephTest, WritesAtTheImageEndAreStoredWholeOrRefused) {
    ZV_REQUIRE_CEPH();
    ostrandtest::ExpectRestoresAtTheEnd(
        daemon_->port, ostrandtest::RbdEndTarget(
                           CephCluster::Instance(), 1 << 20,  // the clusters of every ZStack RBD disk
                           [](int n) { return "zstack-end-" + std::to_string(n); },
                           [](const std::string& image) {
                               OpenRecord w = Record("rbdstorage", Extra({GoodMonitor()}));
                               w.disk_identity = CephCluster::Pool() + "/" + image;
                               w.snapshot_name.clear();
                               w.open_flag = 2;
                               return w;
                           }));
}

TEST_F(KvmDiskRpcServerZStackCephTest, TheRbdHeaderRoundsUpToAWholeGiBNeverBelowTheImage) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    const uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
    const struct {
        uint64_t size;
        uint64_t header;
    } cases[] = {{10 * kGiB, 10 * kGiB}, {10 * kGiB + kMiB, 11 * kGiB}, {10 * kGiB + kMiB + 1, 11 * kGiB}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size);
        const std::string spec = CephCluster::Pool() + "/zstack-sized";
        cluster->Rbd({"rm", spec});
        ASSERT_EQ(0, cluster->Rbd({"create", "--size", std::to_string(k.size) + "B", spec}).exit_code);
        ASSERT_EQ(0, cluster->Rbd({"snap", "create", spec + "@backup-1"}).exit_code);
        OpenRecord r = Record("rbdstorage", Extra({GoodMonitor()}));
        r.disk_identity = spec;
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, c.Call(1, r.Body()).header.result);
        Ack header = c.Call(4);
        ASSERT_EQ(104u, header.body.size());
        EXPECT_EQ(0x514649FBu, zv_wire::GetU32(header.body.data()));
        EXPECT_EQ(3u, zv_wire::GetU32(header.body.data() + 4));
        EXPECT_EQ(k.header, zv_wire::GetU64(header.body.data() + 24));
        EXPECT_EQ(4u, zv_wire::GetU32(header.body.data() + 96));
        EXPECT_EQ(104u, zv_wire::GetU32(header.body.data() + 100));
        EXPECT_EQ(0, c.Call(3).header.result);
        cluster->Rbd({"snap", "purge", spec});
    }
}

TEST_F(KvmDiskRpcServerZStackCephTest, BadInputAnswersAClearCodeAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::string storage;
        std::string extra;
        int want;
    };
    const std::string good = GoodMonitor();
    const Case cases[] = {
        {"empty extra text", "bad0", "", 119},
        {"not JSON", "bad1", "{ext_info: [", 119},
        {"no ext_info", "bad2", "{\"other\": 1}", 339},
        {"empty ext_info", "bad3", "{\"ext_info\": {}}", 339},
        {"ext_info as text", "bad4", "{\"ext_info\": \"x\"}", 339},
        {"empty monitor list", "bad5", Extra({}), 4366},
        {"no monitor list", "bad6", "{\"ext_info\": {\"other\": 1}}", 4366},
        {"a port given as text", "bad7",
         Extra({"{\"host_name\": \"127.0.0.1\", \"ssh_port\": \"22\", \"ssh_username\": \"root\"}"}), 119},
        {"a monitor entry that is text", "bad8", Extra({"\"127.0.0.1\""}), 119},
        {"the top level is an array", "bad9", "[1]", 119},
        {"a monitor without a host", "bad10", Extra({"{\"ssh_port\": 22, \"ssh_username\": \"root\"}"}), 4},
        {"a storage identity with a slash", "../../escape", Extra({good}), 4},
        {"a storage identity of ..", "..", Extra({good}), 4},
        {"an empty storage identity", "", Extra({good}), 4},
    };
    OpenResult(Record("bad0", ""));  // the daemon's own descriptors settle
    const int fds = daemon_->SettledFdCount();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.want, OpenResult(Record(k.storage, k.extra)));
        if (!k.storage.empty() && k.storage.find('/') == std::string::npos && k.storage != "..") {
            EXPECT_NE(0, zvtest::RunShell("test -e " + Local(k.storage + "_ceph.conf")).exit_code);
        }
    }
    EXPECT_NE(0, zvtest::RunShell("test -e " + daemon_->box.EtcDir() + "/escape_ceph.conf").exit_code);
    // No lock file or connection is left open by a failed download.
    EXPECT_TRUE(daemon_->WaitReaped());
    EXPECT_TRUE(rpctest::WaitFor([&] { return daemon_->OpenFdCount() <= fds; }, 5000))
        << daemon_->OpenFdCount() << " descriptors, " << fds << " before";
    EXPECT_EQ(std::string::npos, daemon_->Log().find("ext_info\":"));
}

TEST_F(KvmDiskRpcServerZStackCephTest, AMonitorWhoseHostKeyIsNotKnownIsNeverAsked) {
    struct Case {
        const char* name;
        std::string known_hosts;
    };
    const Case cases[] = {
        {"a different key for the host", sshd_->WrongKeyKnownHosts()},
        {"the host missing from the file", sshd_->UnknownHostKnownHosts()},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Daemon d;
        d.settings.extra = "  <known_hosts_file>" + k.known_hosts + "</known_hosts_file>\n";
        ASSERT_TRUE(d.Start()) << d.Err();
        const std::string sid = "hostkey" + std::to_string(n++);
        Client c;
        ASSERT_TRUE(c.Connect(d.port));
        Ack a = c.Call(1, Record(sid, Extra({GoodMonitor()})).Body());
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(601, a.header.result);
        EXPECT_NE(0, zvtest::RunShell("test -e " + d.box.EtcDir() + "/ceph/zstack/" + sid + "_ceph.conf").exit_code);
        EXPECT_EQ(std::string::npos, d.Log().find(sshd_->Password()));
        // The daemon serves on.
        EXPECT_TRUE(c.Call(3).ok);
    }
}

}  // namespace
